// The agent interface: profiling modes and their log table, the predicates,
// the base startProfiling and the building of the process's agent.
#include "ZRA_Agent.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobalTestAccess.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_TelemetryCollectors.h"

namespace {

typedef ZRA_ProfilingModes PM;

const PM::Flag ALL_FLAGS[] = {PM::LATENCY, PM::CPU,        PM::MEMORY, PM::TELEMETRY,
                              PM::API,     PM::EXCEPTIONS, PM::IO,     PM::LIVEOBJECT};

// Renders the modes through the log item's stream operator and returns the item's text, so the
// table can be compared without writing a log file.
std::string tableOf(const PM& modes) {
  ZRA_LogItem item(ZRA_Logger::LL_INFO);
  item << modes;
  return item.text();
}

// The table as a reader sees it, rows in bit order.
std::string expectedTable(const std::vector<const char*>& status) {
  // Each name is padded to ten characters so that every row lines up under the "|    Mode    |"
  // header.
  const char* names[] = {"LATENCY   ", "CPU       ", "MEMORY    ", "TELEMETRY ",
                         "API       ", "EXCEPTIONS", "IO        ", "LIVEOBJECT"};
  std::string text =
      "\n"
      "    Profiling modes\n"
      "-----------------------\n"
      "|    Mode    | Status |\n"
      "-----------------------\n";
  // status must hold eight entries, in bit order. Each status is padded to six characters: "on"
  // gets four spaces and "off" gets three. For example, "on" for LATENCY gives "| LATENCY    | on
  // |".
  for (size_t i = 0; i < 8; ++i) {
    std::string cell = status[i];
    text += std::string("| ") + names[i] + " | " + cell + std::string(6 - cell.size(), ' ') + " |\n";
  }
  text += "-----------------------\n";
  return text;
}


}  // namespace

// Each flag is set alone as the mask 1 << bit. It must turn on only its own flag, and name() must
// give its text.
TEST(ProfilingModes, FlagsSitAtTheirBits) {
  struct Case {
    PM::Flag flag;
    unsigned bit;
    const char* name;
  } cases[] = {
      {PM::LATENCY, 0, "LATENCY"}, {PM::CPU, 1, "CPU"},
      {PM::MEMORY, 2, "MEMORY"},   {PM::TELEMETRY, 3, "TELEMETRY"},
      {PM::API, 4, "API"},         {PM::EXCEPTIONS, 5, "EXCEPTIONS"},
      {PM::IO, 6, "IO"},           {PM::LIVEOBJECT, 7, "LIVEOBJECT"},
  };
  for (const Case& c : cases) {
    PM modes(ACE_UINT64(1) << c.bit);
    // Every flag is checked against all eight, so a flag that also read a neighbour's bit would
    // fail here.
    for (PM::Flag other : ALL_FLAGS) EXPECT_EQ(modes.isOn(other), other == c.flag) << c.name << " vs " << other;
    EXPECT_STREQ(PM::name(c.flag), c.name);
  }
  // A default-constructed set of modes has the value 0.
  EXPECT_EQ(PM().value(), 0u);
}

TEST(ProfilingModes, SetAndAddBuildTheMask) {
  // Bits set one by one as a start request's profile details give them:
  // (key - 1) mod 64 for each detail whose value is not 0.
  struct Case {
    std::vector<std::pair<unsigned, bool>> bits;
    ACE_UINT64 mask;
  } cases[] = {
      {{}, 0},
      {{{1, true}, {2, false}, {7, true}}, 0x82},  // CPU, MEMORY off, LIVEOBJECT
      {{{6, true}}, 0x40},                         // INSTRUMENTATION is the IO flag
      {{{63, true}}, ACE_UINT64(1) << 63},         // UNDEFINED
      {{{0, true}, {2, true}, {4, true}}, 0x15},
      {{{3, true}, {3, false}}, 0},    // cleared again
      {{{64, true}, {200, true}}, 0},  // beyond the mask: nothing
  };
  // Each case starts from an empty mask and applies set(bit, on) in order, so a later false clears
  // an earlier true. For example, {1, on}, {2, off}, {7, on} leaves bits 1 and 7, which is 0x02 |
  // 0x80 = 0x82.
  for (const Case& c : cases) {
    PM modes;
    for (auto& bit : c.bits) modes.set(bit.first, bit.second);
    EXPECT_EQ(modes.value(), c.mask) << std::hex << c.mask;
  }

  PM modes;
  // set(mask) replaces the whole mask, while add(mask) ORs into it. So 0x15 plus 0x82 gives 0x97,
  // adding 0x01 (already set) leaves 0x97, and set(0x02) drops every other bit.
  modes.set(ACE_UINT64(0x15));
  EXPECT_EQ(modes.value(), 0x15u);
  modes.add(0x82);
  EXPECT_EQ(modes.value(), 0x97u);
  modes.add(0x01);
  EXPECT_EQ(modes.value(), 0x97u);
  modes.set(ACE_UINT64(0x02));
  EXPECT_EQ(modes.value(), 0x02u);
}

// 0x15 is bits 0, 2 and 4, so LATENCY, MEMORY and API read "on". Bit 63 has no row of its own, so
// 1<<63 | 0x40 shows only IO as on.
TEST(ProfilingModes, LogTableHasOneRowPerFlag) {
  struct Case {
    ACE_UINT64 value;
    std::vector<const char*> status;
  } cases[] = {
      {0x15, {"on", "off", "on", "off", "on", "off", "off", "off"}},
      {0, {"off", "off", "off", "off", "off", "off", "off", "off"}},
      {0xFF, {"on", "on", "on", "on", "on", "on", "on", "on"}},
      {0x82, {"off", "on", "off", "off", "off", "off", "off", "on"}},
      {ACE_UINT64(1) << 63 | 0x40, {"off", "off", "off", "off", "off", "off", "on", "off"}},
  };
  // On failure the mask is printed in hex next to the two tables.
  for (const Case& c : cases) EXPECT_EQ(tableOf(PM(c.value)), expectedTable(c.status)) << std::hex << c.value;
}

TEST(Agent, NewAgentProfilesNothing) {
  // Both agents are built under JVM_VERSION_8.
  JvmVersionScope jvm8(JVM_VERSION_8);
  ZRA_Agent withoutCollectors(0);
  ZRA_Agent base;
  // An agent built with the argument 0 and a default-built one must start out alike: no modes,
  // every predicate false, and zero counters.
  for (ZRA_Agent* agent : {&withoutCollectors, &base}) {
    EXPECT_EQ(agent->m_profiling_modes.value(), 0u);
    EXPECT_FALSE(agent->isHeapMonitorEnabled());
    EXPECT_FALSE(agent->isArrInstrumentationEnabled());
    EXPECT_FALSE(agent->isIOMonitorEnabled());
    EXPECT_FALSE(agent->isExceptionMonitorEnabled());
    EXPECT_FALSE(agent->isAPIMonitorEnabled());
    EXPECT_FALSE(agent->isCPUMonitorEnabled());
    EXPECT_FALSE(agent->useTraps());
    EXPECT_EQ(agent->gcCount.value(), 0u);
    EXPECT_EQ(agent->loadedClassCount.value(), 0u);
    EXPECT_EQ(agent->sampledLiveObjectsCount.value(), 0u);
    EXPECT_TRUE(agent->loadClassRequests.empty());
  }
  // Only the base agent owns collectors, monitor and trap handler; no thread runs yet.
  EXPECT_EQ(withoutCollectors.m_fast_telemetry_collector, nullptr);
  // The agent built with 0 has neither a fast collector nor a trap handler, while the
  // default-built one has every collector, the API monitor and the trap handler.
  EXPECT_EQ(withoutCollectors.m_trap_handler, nullptr);
  EXPECT_NE(base.m_fast_telemetry_collector, nullptr);
  EXPECT_NE(base.m_slow_telemetry_collector, nullptr);
  EXPECT_NE(base.m_os_telemetry_collector, nullptr);
  EXPECT_NE(base.m_single_telemetry_collector, nullptr);
  EXPECT_NE(base.m_api_profilling_monitor, nullptr);
  EXPECT_NE(base.m_trap_handler, nullptr);
}

// The expected results are read off the cases. A heap wish with no mode bits enables nothing. The
// instrumentation wish turns on the IO monitor even with a zero mask, while the IO bit alone does
// not. Array instrumentation needs MEMORY on JVM 8. Exceptions and CPU follow their mode bits
// alone, as 0xFF with no wishes shows. useTraps follows profile_heap_via_traps_only.
TEST(Agent, PredicatesCombineWishesAndModes) {
  struct Case {
    const char* what;
    bool heap, instrumentation, api, traps;
    ACE_UINT64 modes;
    ACE_INT32 jvm;
    bool heapMon, arr, io, exceptions, apiMon, cpu, useTraps;
  } cases[] = {
      {"wishes without modes", true, true, true, false, 0, 8, false, false, true, false, false, false, false},
      {"modes without wishes", false, false, false, false, 0xFF, 8, false, false, false, true, false, true, false},
      {"memory on JVM 8", true, false, false, false, 1 << PM::MEMORY, 8, true, true, false, false, false, false, false},
      {"memory on JVM 11", true, false, false, false, 1 << PM::MEMORY, 11, true, false, false, false, false, false,
       false},
      {"memory on JVM 17", true, false, false, false, 1 << PM::MEMORY, 17, true, false, false, false, false, false,
       false},
      {"IO bit alone", false, false, false, false, 1 << PM::IO, 8, false, false, false, false, false, false, false},
      {"api", false, false, true, false, 1 << PM::API, 11, false, false, false, false, true, false, false},
      {"exceptions and cpu", false, false, false, false, (1 << PM::EXCEPTIONS) | (1 << PM::CPU), 11, false, false,
       false, true, false, true, false},
      {"traps", false, false, false, true, 0, 11, false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh agent under its own JVM version, and set(c.modes) replaces the whole
    // mask.
    JvmVersionScope jvm(c.jvm);
    ZRA_Agent agent(0);
    agent.enable_heap_profiling = c.heap;
    agent.enable_instrumentation = c.instrumentation;
    agent.enable_api_profiling = c.api;
    agent.profile_heap_via_traps_only = c.traps;
    agent.m_profiling_modes.set(c.modes);
    EXPECT_EQ(agent.isHeapMonitorEnabled(), c.heapMon) << c.what;
    EXPECT_EQ(agent.isArrInstrumentationEnabled(), c.arr) << c.what;
    EXPECT_EQ(agent.isIOMonitorEnabled(), c.io) << c.what;
    EXPECT_EQ(agent.isExceptionMonitorEnabled(), c.exceptions) << c.what;
    EXPECT_EQ(agent.isAPIMonitorEnabled(), c.apiMon) << c.what;
    EXPECT_EQ(agent.isCPUMonitorEnabled(), c.cpu) << c.what;
    EXPECT_EQ(agent.useTraps(), c.useTraps) << c.what;
  }
}

TEST(Agent, StartProfilingKeepsTheLastModesAndLogsThem) {
  zra_test::TempDir logs;
  // The log lines are read back from the temporary folder given in ZRA_LOG_FILE_PATH.
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");

  ZRA_Agent agent(0);
  agent.enable_heap_profiling = true;
  ZRA_Agent::SessionParams params;
  params.sessionId = "s1";
  // The first start stores 0x15. Its MEMORY bit, together with the heap wish, turns on the heap
  // monitor.
  EXPECT_TRUE(agent.startProfiling(PM(0x15), nullptr, params));
  EXPECT_EQ(agent.m_profiling_modes.value(), 0x15u);
  EXPECT_TRUE(agent.isHeapMonitorEnabled());
  // A second start replaces the modes instead of adding to them. Only CPU (0x02) is left, so the
  // heap monitor goes off and the CPU monitor comes on.
  agent.startProfiling(PM(0x02), nullptr, params);
  EXPECT_EQ(agent.m_profiling_modes.value(), 0x02u);
  EXPECT_FALSE(agent.isHeapMonitorEnabled());
  EXPECT_TRUE(agent.isCPUMonitorEnabled());

  // A marker line logged last. Waiting for it means the lines from both starts have been written
  // by then.
  ZRA_LOG_INFO("done");
  std::string log = zra_test::waitForLog(logs.path(), "] done");
  // Per start: one line with an empty text, then the table of the stored modes.
  int emptyTexts = 0, tables = 0;
  std::vector<std::string> all = zra_test::lines(log);
  // A startProfiling line ending in "] " has no text of its own. The line after it is counted as
  // an empty text when it starts with "(" and as a table when it is the table's title. Stopping at
  // i + 1 < size keeps the look-ahead in range.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    const std::string& line = all[i];
    if (line.find("ZRA_Agent::startProfiling(") == std::string::npos) continue;
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "] ") != 0) continue;
    if (all[i + 1].rfind("(", 0) == 0) ++emptyTexts;
    if (all[i + 1] == "    Profiling modes") ++tables;
  }
  EXPECT_EQ(emptyTexts, 2) << log;
  EXPECT_EQ(tables, 2) << log;
  // The two tables must both be present, the first start's before the second's.
  size_t table1 = log.find(expectedTable({"on", "off", "on", "off", "on", "off", "off", "off"}));
  size_t table2 = log.find(expectedTable({"off", "on", "off", "off", "off", "off", "off", "off"}));
  ASSERT_NE(table1, std::string::npos) << log;
  ASSERT_NE(table2, std::string::npos) << log;
  EXPECT_LT(table1, table2);
}

namespace {

// Counts calls to build() across the whole test.
int g_builds = 0;

struct CountingBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override {
    ++g_builds;
    // Builds an agent with the argument 0, which carries no collectors, as NewAgentProfilesNothing
    // shows.
    return new ZRA_Agent(0);
  }
};

}  // namespace

// This first expectation holds only while no builder has yet been installed in this process.
TEST(Agent, InstanceIsBuiltOnceByTheInstalledBuilder) {
  // No builder yet: nothing is built, and a later call still may build.
  EXPECT_EQ(ZRA_Agent::instance(), nullptr);
  // Installing the builder lets the next instance() call build, exactly once.
  ZRA_AgentFactory::instance()->setBuilder<CountingBuilder>();
  ZRA_Agent* agent = ZRA_Agent::instance();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(g_builds, 1);
  EXPECT_EQ(ZRA_Agent::instance(), agent);
  // Another builder does not rebuild the agent already built.
  ZRA_AgentFactory::instance()->setBuilder<CountingBuilder>();
  EXPECT_EQ(ZRA_Agent::instance(), agent);
  EXPECT_EQ(g_builds, 1);
}

// One start and one finish act per collection: code 5 then code 6 reach the
// fast collector, the pause is counted once and in both places alike.
TEST(Agent, CollectionPostsOneStartAndOneFinishToTheFastCollector) {
  // The sequence is an unmatched end, two starts and two ends. Only one start/end pair posts and
  // counts, so gcCount is 1 and the queue holds two messages.
  typedef ZRA_FastTelemetryCollectorImpl Fast;
  ZRA_Agent agent(0);
  agent.m_fast_telemetry_collector = std::make_shared<Fast>();
  agent.onGCEnd_CB();  // a finish without a start
  agent.onGCStart_CB();
  agent.onGCStart_CB();  // a second start before the finish
  EXPECT_TRUE(agent.gcActive.value());
  agent.onGCEnd_CB();
  agent.onGCEnd_CB();
  EXPECT_FALSE(agent.gcActive.value());
  EXPECT_EQ(agent.gcCount.value(), 1u);

  // The messages are dequeued in order and cast back to ZRA_Message, so the start comes first and
  // the end second.
  auto* queue = agent.m_fast_telemetry_collector->msg_queue();
  ASSERT_EQ(queue->message_count(), 2u);
  std::vector<ZRA_Message*> posted;
  for (int i = 0; i < 2; ++i) {
    ACE_Message_Block* block = nullptr;
    ASSERT_NE(queue->dequeue_head(block), -1);
    posted.push_back(static_cast<ZRA_Message*>(block));
  }
  EXPECT_EQ(posted[0]->getMessageCode(), Fast::_GC_Start);
  EXPECT_EQ(posted[1]->getMessageCode(), Fast::_GC_End);
  // No JVM here: no heap to read, every figure is unread rather than 0.
  Fast::GCStartPayload start = posted[0]->getPayload<Fast::GCStartPayload>();
  // Each heap figure is optional, and none has a value without a JVM.
  for (const auto& figure : {start.used_heap, start.total_heap, start.old_region_used, start.old_region_total}) {
    EXPECT_FALSE(figure.has_value());
  }
  Fast::GCEndPayload end = posted[1]->getPayload<Fast::GCEndPayload>();
  for (const auto& figure : {end.used_heap, end.total_heap, end.old_region_used, end.old_region_total}) {
    EXPECT_FALSE(figure.has_value());
  }
  EXPECT_FALSE(end.full);
  // gcTotalMicro is the pause in microseconds: a pause of 1 s and 2500 µs gives 1002500.
  EXPECT_EQ(agent.gcTotalMicro.value(),
            static_cast<ACE_UINT64>(end.pause.sec()) * 1000000 + static_cast<ACE_UINT64>(end.pause.usec()));
  const ACE_Time_Value& created = posted[1]->getCreationTime();
  // gcEnd is the end message's creation time in milliseconds: 12 s and 345678 µs give 12345.
  EXPECT_EQ(agent.gcEnd.value(),
            static_cast<ACE_UINT64>(created.sec()) * 1000 + static_cast<ACE_UINT64>(created.usec()) / 1000);
  // Each dequeued block is released here, since the queue no longer holds it.
  for (ZRA_Message* message : posted) message->release();
}

// The class-file-load hook hands a requested class's bytes to the
// session-control task once and touches nothing else; a request whose bytes
// the task refused stays in the set, where the requester finds it unanswered.
TEST(Agent, ClassFileLoadHookPostsOnlyRequestedBytesOnce) {
  ZRA_Agent agent(0);
  ZRA_ProfileOperation control;
  // Building the control task registers it: the global task list must hand back this very object.
  ASSERT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), &control);
  auto* queue = control.msg_queue();
  // Eight bytes whose content only has to come back unchanged in the payload.
  const unsigned char bytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61};
  const jint length = static_cast<jint>(sizeof(bytes));

  struct Case {
    const char* what;
    const char* requested;  // null: no request
    const char* loaded;
    jint length;
    bool collecting;
    size_t posted;
  } cases[] = {
      {"no request", nullptr, "a/A", length, false, 0},
      {"another class while a/A waits", "a/A", "b/B", length, false, 0},
      {"during a collection", "a/A", "a/A", length, true, 0},
      {"no bytes", "a/A", "a/A", 0, false, 0},
      {"the requested class", "a/A", "a/A", length, false, 1},
  };
  // Each case starts from an empty request set with its own collecting state. When nothing is
  // posted, a requested class stays in the set (size 1).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent.loadClassRequests.clear();
    if (c.requested != nullptr) agent.loadClassRequests.insert(c.requested);
    agent.gcActive = c.collecting;
    agent.onClassFileLoad_CB(c.loaded, c.length, bytes);
    ASSERT_EQ(queue->message_count(), c.posted);
    if (c.posted == 0) {
      EXPECT_EQ(agent.loadClassRequests.size(), c.requested != nullptr ? 1u : 0u);
      continue;
    }
    // A posted answer removes its request from the set.
    EXPECT_TRUE(agent.loadClassRequests.empty());
    ACE_Message_Block* block = nullptr;
    ASSERT_NE(queue->dequeue_head(block), -1);
    ZRA_Message* message = static_cast<ZRA_Message*>(block);
    EXPECT_EQ(message->getMessageCode(), ZRA_ProfileOperation::_ClassByteCode);
    auto payload = message->getPayload<ZRA_ProfileOperation::ClassByteCodePayload>();
    // The payload is a tuple of buffer, length and class name. The buffer is compared byte for
    // byte with the bytes passed in.
    ASSERT_EQ(std::get<1>(payload), length);
    EXPECT_EQ(std::string(std::get<0>(payload).get(), length), std::string(reinterpret_cast<const char*>(bytes), length));
    EXPECT_EQ(std::get<2>(payload), "a/A");
    message->release();
    // Answered: a second load of the class posts nothing.
    agent.onClassFileLoad_CB("a/A", length, bytes);
    EXPECT_EQ(queue->message_count(), 0u);
  }

  // A deactivated queue refuses the post, so the request for a/A stays unanswered in the set.
  agent.gcActive = false;
  agent.loadClassRequests = {"a/A"};
  queue->deactivate();
  agent.onClassFileLoad_CB("a/A", length, bytes);
  EXPECT_EQ(agent.loadClassRequests.count("a/A"), 1u);
}

namespace {

// The protections of the mapping holding `address`, as /proc/self/maps shows
// them ("r-xp"), or empty.
std::string protectionOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  // Each maps line begins "start-end perms". %4s reads the four permission characters into the
  // five-byte buffer.
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // The addresses are taken from the line that contains the address.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && at >= start && at < end) return perms;
  }
  return std::string();
}

// Puts back the resolver's fields of VMGlobals.
class ResolverScope {
 public:
  // Saves the four resolver fields of VMGlobals when built and restores them when destroyed, so
  // cases that overwrite them do not leak into later tests.
  ResolverScope()
      : m_version(vm().jvm_version),
        m_type(vm().jvm_type),
        m_target(vm().checked_resolve_jmethod_id),
        m_size(vm().checked_resolve_jmethod_id_size) {}
  ~ResolverScope() {
    vm().jvm_version = m_version;
    vm().jvm_type = m_type;
    vm().checked_resolve_jmethod_id = m_target;
    vm().checked_resolve_jmethod_id_size = m_size;
  }
  static ZRA_AgentGlobal::VMGlobalsRecord& vm() { return ZRA_AgentGlobal::VMGlobals; }

 private:
  ACE_INT32 m_version;
  JVM_Type m_type;
  void* m_target;
  size_t m_size;
};

}  // namespace

// The resolver correction copies its routine onto an executable page only on
// an OpenJDK 8 and only within the target's symbol, puts the protections back
// in every case, and the copy resolves ids wherever it lands.
TEST(Agent, MethodIdResolverIsCorrectedOnlyOnOpenJdk8WithinItsSymbol) {
  // Every case maps two fresh pages filled with FILL and makes them read and execute only, so the
  // correction has to change protections itself before it can write.
  ResolverScope scope;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const unsigned char FILL = 0xCC;  // int3
  struct Case {
    const char* what;
    ACE_INT32 version;
    JVM_Type type;
    bool present;
    size_t symbolSize;
    size_t offset;  // of the target within the first of two pages
    bool patched;
  } cases[] = {
      {"OpenJDK 8", JVM_VERSION_8, OpenJDK, true, 64, 64, true},
      {"across a page end", JVM_VERSION_8, OpenJDK, true, 64, page - 8, true},
      {"exactly the routine's size", JVM_VERSION_8, OpenJDK, true, 20, 200, true},
      {"a symbol too small", JVM_VERSION_8, OpenJDK, true, 19, 64, false},
      {"a symbol of unknown size", JVM_VERSION_8, OpenJDK, true, 0, 64, false},
      {"JDK 17", JVM_VERSION_17, OpenJDK, true, 64, 64, false},
      {"JDK 11", JVM_VERSION_11, OpenJDK, true, 64, 64, false},
      {"an unknown version", -1, OpenJDK, true, 64, 64, false},
      {"Oracle JDK 8", JVM_VERSION_8, OracleJDK, true, 64, 64, false},
      {"no symbol", JVM_VERSION_8, OpenJDK, false, 64, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* pages = static_cast<unsigned char*>(mapped);
    std::memset(pages, FILL, 2 * page);
    ASSERT_EQ(mprotect(pages, 2 * page, PROT_READ | PROT_EXEC), 0);
    unsigned char* target = pages + c.offset;

    ZRA_AgentGlobal::VMGlobalsRecord& vm = ZRA_AgentGlobal::VMGlobals;
    vm.jvm_version = c.version;
    vm.jvm_type = c.type;
    vm.checked_resolve_jmethod_id = c.present ? target : nullptr;
    vm.checked_resolve_jmethod_id_size = c.symbolSize;
    // Returns true only when it wrote the routine.
    EXPECT_EQ(ZRA_Agent::correctMethodIdResolver(), c.patched);

    // Both pages must read back as read and execute, whether the correction was refused or made.
    EXPECT_EQ(protectionOf(pages), "r-xp");
    EXPECT_EQ(protectionOf(pages + page), "r-xp");
    // Nothing outside the routine is touched; refused, nothing at all.
    size_t changed = 0, last = 0;
    // changed counts bytes that differ from FILL, and last holds the highest such index.
    for (size_t i = 0; i < 2 * page; ++i) {
      if (pages[i] != FILL) ++changed, last = i;
    }
    if (!c.patched) {
      EXPECT_EQ(changed, 0u);
    } else {
      EXPECT_LE(last, c.offset + 19);
      typedef void* (*Resolver)(void**);
      // The copied bytes are called directly as a function taking a pointer to a pointer.
      Resolver resolve = reinterpret_cast<Resolver>(target);
      void* zero = nullptr;
      void* below = reinterpret_cast<void*>(4095);
      void* lowest = reinterpret_cast<void*>(4096);
      void* method = &vm;
      // A null argument, a null id or a value below 4096 resolves to null, while 4096 and a real
      // address come back unchanged.
      EXPECT_EQ(resolve(nullptr), nullptr);
      EXPECT_EQ(resolve(&zero), nullptr);
      EXPECT_EQ(resolve(&below), nullptr);
      EXPECT_EQ(resolve(&lowest), lowest);
      EXPECT_EQ(resolve(&method), method);
    }
    // Each case unmaps its own pages.
    munmap(pages, 2 * page);
  }
}

namespace {

// A JVMTI environment whose classes are numbers: tags kept in a map, classes
// from ARRAY on are arrays. Calls to the map are serialised by the count's
// lock alone.
class TagEnv {
 public:
  // Class numbers from 1000 up are arrays, and those below are ordinary classes.
  static constexpr intptr_t ARRAY = 1000;

  TagEnv() {
    // Only three entries of the function table are filled. The rest stay null from the
    // zero-initialised table.
    m_functions.GetTag = [](jvmtiEnv* env, jobject object, jlong* tag) {
      const auto& tags = of(env)->m_tags;
      auto it = tags.find(object);
      *tag = it != tags.end() ? it->second : 0;
      return JVMTI_ERROR_NONE;
    };
    m_functions.SetTag = [](jvmtiEnv* env, jobject object, jlong tag) {
      of(env)->m_tags[object] = tag;
      return JVMTI_ERROR_NONE;
    };
    m_functions.IsArrayClass = [](jvmtiEnv*, jclass klass, jboolean* array) {
      *array = reinterpret_cast<intptr_t>(klass) >= ARRAY ? JNI_TRUE : JNI_FALSE;
      return JVMTI_ERROR_NONE;
    };
    // of() casts the jvmtiEnv pointer back to Env, which works because env is Env's first member.
    m_env.env.functions = &m_functions;
    m_env.owner = this;
  }
  jvmtiEnv* env() { return &m_env.env; }
  static jclass klass(intptr_t n) { return reinterpret_cast<jclass>(n); }
  // Classes and their tags.
  std::map<intptr_t, jlong> tags() const {
    std::map<intptr_t, jlong> out;
    // Converts the object keys back to class numbers for comparison.
    for (const auto& entry : m_tags) out[reinterpret_cast<intptr_t>(entry.first)] = entry.second;
    return out;
  }

 private:
  struct Env {
    jvmtiEnv env;  // first: the environment's address is the holder's
    TagEnv* owner;
  };
  static TagEnv* of(jvmtiEnv* env) { return reinterpret_cast<Env*>(env)->owner; }

  jvmtiInterface_1_ m_functions = {};
  Env m_env;
  std::map<jobject, jlong> m_tags;
};

// Turns class numbers into jclass values through TagEnv::klass.
std::vector<jclass> classes(std::initializer_list<intptr_t> numbers) {
  std::vector<jclass> out;
  for (intptr_t n : numbers) out.push_back(TagEnv::klass(n));
  return out;
}

}  // namespace

// Each loaded class counts once, from the JVM-ready step's answer or from its
// class-load events, in whichever order they come; arrays are left out.
TEST(LoadedClassCount, EachClassCountsOnceWhereverItIsSeen) {
  // ANSWER hands a whole array to preloaded(), the way the JVM-ready step does. EVENTS calls
  // loaded() once per class, the way class-load events do.
  enum Kind { EVENTS, ANSWER };
  struct Step {
    Kind kind;
    std::vector<jclass> classes;
  };
  const intptr_t A = TagEnv::ARRAY;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    ACE_UINT32 count;
  } cases[] = {
      {"the answer alone, arrays left out", {{ANSWER, classes({1, 2, 3, A, A + 1})}}, 3},
      {"events alone; a class loaded through a further loader has its event again",
       {{EVENTS, classes({1, 2})}, {EVENTS, classes({2, 1, 3})}},
       3},
      {"an event before the answer, of a class in it", {{EVENTS, classes({2, 4})}, {ANSWER, classes({1, 2, 3})}}, 4},
      {"an event after the answer, of a class in it", {{ANSWER, classes({1, 2, 3})}, {EVENTS, classes({3, 4})}}, 4},
      {"both sides", {{EVENTS, classes({1})}, {ANSWER, classes({1, 2, A})}, {EVENTS, classes({2, 3, 1})}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagEnv jvmti;
    ZRA_LoadedClassCount count;
    // A fresh environment and counter are used per case, so tags from one case never mark
    // another's classes.
    for (const Step& step : c.steps) {
      if (step.kind == ANSWER) {
        count.preloaded(jvmti.env(), step.classes.data(), static_cast<jint>(step.classes.size()));
      } else {
        for (jclass klass : step.classes) count.loaded(jvmti.env(), klass);
      }
    }
    // The count must equal the number of distinct non-array classes seen, whatever the order of
    // steps.
    EXPECT_EQ(count.value(), c.count);
    // Only the counted classes carry the tag.
    std::map<intptr_t, jlong> tags = jvmti.tags();
    EXPECT_EQ(tags.size(), c.count);
    for (const auto& tag : tags) {
      EXPECT_LT(tag.first, A);
      EXPECT_EQ(tag.second, ZRA_LoadedClassCount::COUNTED_TAG);
    }
  }
}

// Loading threads and the JVM-ready step at once, over the same classes.
TEST(LoadedClassCount, ThreadsAndTheAnswerAtOnceCountEachClassOnce) {
  // Four threads each load every class from 1 to 400 while the main thread answers with the 200
  // odd ones. Every class is thus seen four or five times, yet the count must be exactly 400.
  const intptr_t CLASSES = 400;
  TagEnv jvmti;
  ZRA_LoadedClassCount count;
  std::vector<jclass> answer;
  for (intptr_t n = 1; n <= CLASSES; n += 2) answer.push_back(TagEnv::klass(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (intptr_t n = 1; n <= CLASSES; ++n) count.loaded(jvmti.env(), TagEnv::klass(n));
    });
  }
  // The answer runs on the test thread, alongside the loaders, so it competes with them for the
  // same classes.
  count.preloaded(jvmti.env(), answer.data(), static_cast<jint>(answer.size()));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count.value(), static_cast<ACE_UINT32>(CLASSES));
}
