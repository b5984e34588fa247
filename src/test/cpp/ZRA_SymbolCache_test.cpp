// The method-symbol cache: lives used up by counted reads, eviction, and reads
// that race with eviction.
#include "ZRA_SymbolCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestUtil.h"

using std::chrono::seconds;

// Gives the tests a cache of their own: fresh() builds a ZRA_SymbolCache with a deleter that
// deletes it, so size and eviction counts start from an empty cache rather than the shared
// instance, and evicted() reads its evicted_count.
struct ZRA_SymbolCacheTestAccess {
  static std::unique_ptr<ZRA_SymbolCache, void (*)(ZRA_SymbolCache*)> fresh() {
    return {new ZRA_SymbolCache(), [](ZRA_SymbolCache* c) { delete c; }};
  }
  static ACE_UINT64 evicted(const ZRA_SymbolCache& cache) { return cache.evicted_count; }
};

namespace {

// Builds a symbol that starts with MAX_READ_ATTEMPTS() lives, which these tests expect to be 10;
// the class name defaults to "Lzra/Main;", which is 10 characters and counts toward cache sizes.
ZRA_JVM_Symbol symbol(ACE_UINT64 id, const char* name = "run", const char* sig = "()V",
                      const char* clazz = "Lzra/Main;") {
  ZRA_JVM_Symbol s(id, ZRA_JVM_Symbol::MAX_READ_ATTEMPTS());
  s.name(name);
  s.signature(sig);
  s.class_name(clazz);
  return s;
}

// Converts chrono seconds since the epoch into the ACE_Time_Value that doEviction takes.
ACE_Time_Value at(seconds s) { return ACE_Time_Value(static_cast<time_t>(s.count())); }

}  // namespace

TEST(SymbolCache, WriteCopiesClassAndNameWithSignature) {
  ZRA_JVM_Symbol s = symbol(1, "compute", "(ILjava/lang/String;)J", "Lzra/fixtures/Methods;");
  std::string clazz = "old";
  std::string method = "old";
  // false makes this an uncounted read: it copies the strings but uses no life.
  s.write(&clazz, &method, false);
  EXPECT_EQ(clazz, "Lzra/fixtures/Methods;");
  // The method output is the name followed directly by the signature.
  EXPECT_EQ(method, "compute(ILjava/lang/String;)J");
  EXPECT_EQ(s.life(), 10) << "reads without eviction use no life";
  EXPECT_EQ(static_cast<ACE_UINT64>(s), 1u);
}

TEST(SymbolCache, CountedReadsOncePerFiveSeconds) {
  ZRA_JVM_Symbol s = symbol(1);
  std::string clazz;
  std::string method;
  // A fixed start second keeps the fence arithmetic independent of the real clock.
  seconds start(1700000000);
  // One read a second for a minute: a life every 6 s (more than 5 s apart).
  for (int i = 0; i < 60; ++i) s.write(&clazz, &method, true, start + seconds(i));
  // The counted reads fall at 0, 6, 12 ... 54 s, ten in all, so every life is spent; each read at
  // 1 to 5 s after a counted one uses nothing.
  EXPECT_EQ(s.life(), 0);
  clazz = "kept";
  s.write(&clazz, &method, true, start + seconds(100));
  EXPECT_EQ(clazz, "kept") << "a used-up symbol leaves the outputs";

  ZRA_JVM_Symbol t = symbol(2);
  t.write(&clazz, &method, true, start);
  t.write(&clazz, &method, true, start + seconds(5));
  EXPECT_EQ(t.life(), 9) << "exactly 5 s later is within the fence";
  t.write(&clazz, &method, true, start + seconds(6));
  EXPECT_EQ(t.life(), 8);
  // The read at +5 s left the last access at start; had it moved it, the read at +6 s would be
  // only 1 s later and use no life.
  EXPECT_EQ(t.last_access_time(), start + seconds(6));
}

// A symbol is evicted when it was last read more than 600 s before now or has no life left; one
// never read keeps its entry.
TEST(SymbolCache, EvictionRules) {
  seconds now(1700000000);
  struct Case {
    const char* name;
    int countedReads;   // at now - 1000 + 6 * i
    seconds lastRead;   // a further counted read, or 0
    bool evicted;
  } cases[] = {
      {"never read", 0, seconds(0), false},
      {"read just now", 0, now, false},
      {"read 600 s ago", 0, now - seconds(600), false},
      {"read 601 s ago", 0, now - seconds(601), true},
      {"life used up", 10, seconds(0), true},
  };
  for (const Case& c : cases) {
    ZRA_JVM_Symbol s = symbol(1);
    std::string clazz;
    std::string method;
    // Reads 6 s apart each use a life, so ten of them use up all 10.
    for (int i = 0; i < c.countedReads; ++i) s.write(&clazz, &method, true, now - seconds(1000) + seconds(6 * i));
    if (c.lastRead.count() != 0) s.write(&clazz, &method, true, c.lastRead);
    EXPECT_EQ(s.doEviction(at(now)), c.evicted) << c.name;
    // Eviction releases the name, so the weak reference to it expires.
    EXPECT_EQ(s.name().expired(), c.evicted) << c.name;
    if (c.evicted) {
      EXPECT_EQ(s.life(), 0) << c.name;
      clazz = "kept";
      s.write(&clazz, &method, true, now);
      EXPECT_EQ(clazz, "kept") << c.name;
    }
  }
}

TEST(SymbolCache, AddFindAndSameIdKeepsTheFirst) {
  auto cache = ZRA_SymbolCacheTestAccess::fresh();
  // add returns a pointer to the stored entry; adding a second symbol with the same id returns
  // that same pointer and leaves the first name in place.
  const ZRA_JVM_Symbol* first = cache->add(symbol(42, "first"));
  const ZRA_JVM_Symbol* second = cache->add(symbol(42, "second"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first->name().lock(), "first");
  auto found = cache->find(42);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, first);
  EXPECT_FALSE(cache->find(43));
  // 8 per entry plus the names: "first" "()V" "Lzra/Main;".
  EXPECT_EQ(cache->size(), 8u + 5 + 3 + 10);
}

TEST(SymbolCache, ManageFootprintEvictsUsedUpEntriesAndCounts) {
  auto cache = ZRA_SymbolCacheTestAccess::fresh();
  seconds long_ago(1000);  // far more than 600 s before today
  const ZRA_JVM_Symbol* unread = cache->add(symbol(1));
  const ZRA_JVM_Symbol* stale = cache->add(symbol(2));
  const ZRA_JVM_Symbol* usedUp = cache->add(symbol(3));
  std::string clazz;
  std::string method;
  stale->write(&clazz, &method, true, long_ago);
  // Ten counted reads 6 s apart, from 100 s to 46 s before now: all lives used, yet recent enough
  // that only the life rule evicts it.
  for (int i = 0; i < 10; ++i) usedUp->write(&clazz, &method, true, seconds(std::time(nullptr)) - seconds(100 - 6 * i));
  ASSERT_EQ(usedUp->life(), 0);

  cache->manage_footprint();
  // Only stale and usedUp go; unread was never read, so it is kept.
  EXPECT_EQ(ZRA_SymbolCacheTestAccess::evicted(*cache), 2u);
  EXPECT_FALSE(unread->name().expired());
  EXPECT_TRUE(stale->name().expired());
  EXPECT_TRUE(usedUp->name().expired());
  EXPECT_TRUE(cache->find(2)) << "evicted entries stay findable";
  // All three entries keep their 8, but only unread still holds its names: 3 + 3 + 10.
  EXPECT_EQ(cache->size(), 3u * 8 + 3 + 3 + 10);

  cache->manage_footprint();
  EXPECT_EQ(ZRA_SymbolCacheTestAccess::evicted(*cache), 2u) << "an evicted entry is not counted twice";
  // The reset empties the entries and size but leaves the eviction count as it was.
  cache->resetSymbolCache();
  EXPECT_FALSE(cache->find(1));
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(ZRA_SymbolCacheTestAccess::evicted(*cache), 2u);
}

TEST(SymbolCache, EmptySymbolWritesNothing) {
  std::string clazz = "kept";
  std::string method = "kept";
  // sEmpty has id 0 and leaves both outputs untouched.
  ZRA_JVM_Symbol::sEmpty.write(&clazz, &method, true);
  EXPECT_EQ(clazz, "kept");
  EXPECT_EQ(method, "kept");
  EXPECT_EQ(static_cast<ACE_UINT64>(ZRA_JVM_Symbol::sEmpty), 0u);
}

// Counted reads racing with each other and with eviction: the life never
// goes below 0 and no read goes through a released name.
TEST(SymbolCache, ConcurrentReadsAndEviction) {
  for (int round = 0; round < 100; ++round) {
    // One life only, so the three readers compete for it while the evictor, at a time far past 600
    // s after any read, evicts at once.
    ZRA_JVM_Symbol s(round + 1, 1);
    s.name("n");
    s.signature("()V");
    s.class_name("LC;");
    // All four threads spin on go so they start together and overlap as much as possible.
    std::atomic<bool> go(false);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&s, &go, t] {
        while (!go.load()) std::this_thread::yield();
        std::string clazz;
        std::string method;
        // Reads by one thread are 10 s apart, so each would use a life if any remained.
        for (int i = 0; i < 50; ++i) s.write(&clazz, &method, true, seconds(1000 + 10 * (i + t)));
      });
    }
    std::thread evictor([&s, &go] {
      while (!go.load()) std::this_thread::yield();
      s.doEviction(ACE_Time_Value(1000000));
    });
    go = true;
    for (auto& r : readers) r.join();
    evictor.join();
    EXPECT_GE(s.life(), 0);
  }
}

// The slow telemetry collector trims the cache until the process ends, also
// while its exit handlers run.
TEST(SymbolCache, OutlivesTheExitHandlers) {
  ZRA_SymbolCache* cache = ZRA_SymbolCache::instance();
  const ZRA_JVM_Symbol* added = cache->add(symbol(7, "kept"));
  // The check runs through zra_test::statusAfterExitHandlers and passes only if the same instance
  // still finds entry 7 with its name "kept"; the test expects status 0.
  int status = zra_test::statusAfterExitHandlers([&] {
    ZRA_SymbolCache* again = ZRA_SymbolCache::instance();
    auto found = again->find(7);
    return again == cache && found && *found == added && *added->name().lock() == "kept";
  });
  EXPECT_EQ(status, 0);
}
