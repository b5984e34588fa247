/*
 * Keeps one ZRA_JVM_Symbol per method id, each with shared class, name and signature strings, a
 * life counter and a last-access second. Eviction-enabled reads through write() lower the life by
 * one at most once per access fence. manage_footprint() walks the ids in insertion order and drops
 * the strings of entries that are out of life or idle too long, while the entries themselves stay
 * in the container. Each symbol's read-write lock stops a copy from racing that reset.
 */
#include "ZRA_SymbolCache.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>

const ZRA_JVM_Symbol ZRA_JVM_Symbol::sEmpty(0, 0);

namespace {

std::chrono::seconds timeOfDay() { return std::chrono::seconds(ACE_OS::gettimeofday().sec()); }

}  // namespace

ZRA_JVM_Symbol::ZRA_JVM_Symbol(ACE_UINT64 id, ACE_INT16 lifeId)
    : methodId(id),
      m_name(std::make_shared<std::string>()),
      m_signature(std::make_shared<std::string>()),
      m_clazz(std::make_shared<std::string>()),
      m_lifeId(lifeId),
      m_last_access_time(std::chrono::seconds(0)) {}

// Atomics cannot be moved, so their values are loaded; the source is left with null strings, which
// write() treats as evicted.
ZRA_JVM_Symbol::ZRA_JVM_Symbol(ZRA_JVM_Symbol&& other) noexcept
    : methodId(other.methodId),
      m_name(std::move(other.m_name)),
      m_signature(std::move(other.m_signature)),
      m_clazz(std::move(other.m_clazz)),
      m_lifeId(other.m_lifeId.load()),
      m_last_access_time(other.m_last_access_time.load()) {}

void ZRA_JVM_Symbol::write(std::string* o_class_name, std::string* o_method_signature,
                           bool i_eviction_enabled) const {
  write(o_class_name, o_method_signature, i_eviction_enabled, timeOfDay());
}

void ZRA_JVM_Symbol::write(std::string* o_class_name, std::string* o_method_signature, bool i_eviction_enabled,
                           std::chrono::seconds now) const {
  // Unlocked early exit: the outputs stay untouched when the symbol is dead.
  if (m_lifeId.load() <= 0) return;
  {
    ACE_Read_Guard<ACE_RW_Mutex> guard(m_lock);
    // Evicted meanwhile: the names are gone.
    if (m_lifeId.load() <= 0 || !m_name || !m_signature || !m_clazz) return;
    if (o_class_name != nullptr) *o_class_name = *m_clazz;
    if (o_method_signature != nullptr) *o_method_signature = *m_name + *m_signature;
  }
  // The stamp starts at 0, so the first eviction-enabled read always passes the fence: it stamps
  // the time and costs one life. Later reads within the fence cost nothing.
  if (i_eviction_enabled && now - m_last_access_time.load() > ACCESS_FENCE_SEC()) {
    m_last_access_time.store(now);
    // Concurrent reads must not take the life below 0.
    ACE_INT16 life = m_lifeId.load();
    while (life > 0 && !m_lifeId.compare_exchange_weak(life, static_cast<ACE_INT16>(life - 1))) {
    }
  }
}

// A live symbol that was never stamped, or was stamped within the keep limit, stays; e.g. life 2
// with stamp 0 is kept, while life 0 is evicted at any time.
bool ZRA_JVM_Symbol::doEviction(const ACE_Time_Value& now) const {
  std::chrono::seconds at(now.sec());
  std::chrono::seconds last = m_last_access_time.load();
  if (m_lifeId.load() > 0 && (last.count() == 0 || at - last <= MAX_KEEP_IN_MEMORY_SEC())) {
    return false;
  }
  ACE_Write_Guard<ACE_RW_Mutex> guard(m_lock);
  m_name.reset();
  m_signature.reset();
  m_clazz.reset();
  m_lifeId.store(0);
  return true;
}

// Unmanaged: the slow telemetry collector trims it until the process ends.
ZRA_SymbolCache* ZRA_SymbolCache::instance() {
  return ACE_Unmanaged_Singleton<ZRA_SymbolCache, ACE_Null_Mutex>::instance();
}

// A duplicate id leaves the stored symbol in place and returns it; only new ids join the recent
// list, so manage_footprint() visits each once.
const ZRA_JVM_Symbol* ZRA_SymbolCache::add(ZRA_JVM_Symbol&& symbol) {
  ACE_Write_Guard<ACE_RW_Mutex> guard(m_lock);
  ACE_UINT64 id = symbol;
  auto placed = m_container.insert(std::move(symbol));
  if (placed.second) m_recent_list.push_back(static_cast<unsigned long>(id));
  return &*placed.first;
}

boost::optional<const ZRA_JVM_Symbol*> ZRA_SymbolCache::find(ACE_UINT64 methodId) const {
  ACE_Read_Guard<ACE_RW_Mutex> guard(m_lock);
  auto it = m_container.find(methodId);
  if (it == m_container.end()) return boost::none;
  return &*it;
}

// Holds the write lock for the whole walk, so add() and find() wait; ids whose entry is kept or
// missing stay in the list for the next pass.
void ZRA_SymbolCache::manage_footprint() {
  ACE_Write_Guard<ACE_RW_Mutex> guard(m_lock);
  ACE_Time_Value now = ACE_OS::gettimeofday();
  ACE_UINT64 evicted = 0;
  for (auto it = m_recent_list.begin(); it != m_recent_list.end();) {
    auto entry = m_container.find(static_cast<ACE_UINT64>(*it));
    if (entry != m_container.end() && entry->doEviction(now)) {
      it = m_recent_list.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  evicted_count += evicted;
}

// An estimate: 8 bytes per entry plus its string lengths, e.g. class "A", name "run", signature
// "()V" gives 8+1+3+3 = 15; evicted entries add only the 8.
ACE_UINT64 ZRA_SymbolCache::size() const {
  ACE_Read_Guard<ACE_RW_Mutex> guard(m_lock);
  ACE_UINT64 bytes = 0;
  for (const ZRA_JVM_Symbol& symbol : m_container) {
    bytes += sizeof(ACE_UINT64);
    // Evicted entries hold no names.
    auto name = symbol.name().lock();
    auto signature = symbol.signature().lock();
    auto clazz = symbol.class_name().lock();
    if (name) bytes += name->size();
    if (signature) bytes += signature->size();
    if (clazz) bytes += clazz->size();
  }
  return bytes;
}

// Pointers returned by add() and find() no longer refer to stored symbols; evicted_count is kept.
void ZRA_SymbolCache::resetSymbolCache() {
  ACE_Write_Guard<ACE_RW_Mutex> guard(m_lock);
  m_container.clear();
  m_recent_list.clear();
}
