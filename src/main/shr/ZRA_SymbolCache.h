// Names of Java methods cached by method id, so that a method id is turned
// into its class, name and signature with JVMTI only once. Each entry has a
// life that counted reads use up; the slow telemetry collector's tick evicts
// (releases the names of) entries used up or not read for a long time.
//
// Threads: any JVM-attached thread adds, finds and writes out entries; the
// slow collector's thread runs manage_footprint. The cache's reader-writer
// lock guards the container and the list; each entry's own lock guards its
// names against eviction while they are copied.
#ifndef ZRA_SYMBOL_CACHE_H
#define ZRA_SYMBOL_CACHE_H

#include <ace/Basic_Types.h>
#include <ace/Null_Mutex.h>
#include <ace/RW_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <boost/container/list.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>

class ZRA_JVM_Symbol : private boost::noncopyable {
 public:
  static constexpr ACE_INT16 MAX_READ_ATTEMPTS() { return 10; }
  static constexpr std::chrono::seconds ACCESS_FENCE_SEC() { return std::chrono::seconds(5); }
  static constexpr std::chrono::seconds MAX_KEEP_IN_MEMORY_SEC() { return std::chrono::seconds(600); }

  // The symbol of an id that cannot be resolved: no names, no life.
  static const ZRA_JVM_Symbol sEmpty;

  ZRA_JVM_Symbol(ACE_UINT64 methodId, ACE_INT16 lifeId);
  ZRA_JVM_Symbol(ZRA_JVM_Symbol&& other) noexcept;
  ~ZRA_JVM_Symbol() = default;

  bool operator<(const ZRA_JVM_Symbol& other) const { return methodId < other.methodId; }
  operator ACE_UINT64() const { return methodId; }

  std::weak_ptr<std::string> name() const { return m_name; }
  std::weak_ptr<std::string> signature() const { return m_signature; }
  std::weak_ptr<std::string> class_name() const { return m_clazz; }
  // Setters, used while the symbol is built, before it is shared.
  void name(const char* text) { m_name = std::make_shared<std::string>(text != nullptr ? text : ""); }
  void signature(const char* text) { m_signature = std::make_shared<std::string>(text != nullptr ? text : ""); }
  void class_name(const char* text) { m_clazz = std::make_shared<std::string>(text != nullptr ? text : ""); }

  ACE_INT16 life() const { return m_lifeId.load(); }
  std::chrono::seconds last_access_time() const { return m_last_access_time.load(); }

  // Copies the class signature and the name followed by the signature; a read
  // with eviction enabled more than 5 s after the last counted one uses up
  // one life. An evicted or used-up symbol leaves the outputs as they were.
  void write(std::string* o_class_name, std::string* o_method_signature, bool i_eviction_enabled) const;
  // The same at the time of day `now` (whole seconds).
  void write(std::string* o_class_name, std::string* o_method_signature, bool i_eviction_enabled,
             std::chrono::seconds now) const;

  // Releases the names when the life is used up or the last counted read is
  // more than 600 s before `now`; true when it did.
  bool doEviction(const ACE_Time_Value& now) const;

 private:
  mutable ACE_RW_Mutex m_lock;
  const ACE_UINT64 methodId;
  // Written before the symbol is shared and by doEviction (under m_lock).
  mutable std::shared_ptr<std::string> m_name;
  mutable std::shared_ptr<std::string> m_signature;
  mutable std::shared_ptr<std::string> m_clazz;
  // Concurrent counted reads update both without a lock; the life never
  // goes below 0.
  mutable std::atomic<ACE_INT16> m_lifeId;
  mutable std::atomic<std::chrono::seconds> m_last_access_time;
};

class ZRA_SymbolCache : private boost::noncopyable {
 public:
  typedef std::set<ZRA_JVM_Symbol, std::less<>> SymbolCacheMap;

  // The process's cache, built on first use and never destroyed.
  static ZRA_SymbolCache* instance();

  // Moves the symbol in, or keeps the entry already there for its id; the
  // entry returned stays valid until resetSymbolCache.
  const ZRA_JVM_Symbol* add(ZRA_JVM_Symbol&& symbol);
  // The entry of the id, evicted or not.
  boost::optional<const ZRA_JVM_Symbol*> find(ACE_UINT64 methodId) const;
  // Evicts the entries used up or not read for long. The slow collector's thread.
  void manage_footprint();
  // Bytes held, roughly: 8 per entry and the names of the live ones.
  ACE_UINT64 size() const;
  // Destroys every entry; evicted_count keeps its value.
  void resetSymbolCache();

 private:
  friend class ACE_Singleton<ZRA_SymbolCache, ACE_Null_Mutex>;
  friend class ACE_Unmanaged_Singleton<ZRA_SymbolCache, ACE_Null_Mutex>;
  friend struct ZRA_SymbolCacheTestAccess;
  ZRA_SymbolCache() = default;
  ~ZRA_SymbolCache() = default;

  SymbolCacheMap m_container;
  boost::container::list<unsigned long> m_recent_list;  // ids not yet evicted, oldest first
  ACE_UINT64 evicted_count = 0;
  mutable ACE_RW_Mutex m_lock;
};

#endif
