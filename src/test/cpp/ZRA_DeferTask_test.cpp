/*
 * Exercises ZRA_DeferTask, which runs heap-allocated ZRA_Defer requests on its own named thread
 * once each request's delay has passed. When schedule returns true the task owns the request: it
 * deletes it after its single call, after a call that throws, or on stop or destruction without
 * calling it. When schedule returns false the caller still owns the request. Journal records what
 * ran and when, and CallProbe shows when a request has been deleted. The last tests cover message
 * handling and the task's entry in ZRA_GlobalTasks.
 */
#include "ZRA_DeferTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "TaskTestUtil.h"

using namespace std::chrono;
using zra_test::Journal;

namespace {

// A deferred call that journals itself; `alive` expires when the request is
// deleted (the action holds the only other reference).
struct CallProbe {
  // The probe starts as the only owner of token; journaling moves it into the action's capture, so
  // from then on the request alone keeps the int alive.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // A weak reference keeps nothing alive, so expired() turns true exactly when the request's
  // action, the last owner, is destroyed.
  std::weak_ptr<int> alive = token;
};

// Whoever receives the returned request owns it, normally schedule; journal is captured by
// reference and must outlive the call, while entry and token are copied into the action.
ZRA_Defer* journaling(Journal& journal, const std::string& entry, CallProbe& probe) {
  // Leaves probe.token empty, so calling journaling twice with one probe would capture an empty
  // token the second time.
  std::shared_ptr<int> token = std::move(probe.token);
  return new ZRA_Defer([&journal, entry, token] { journal.add(entry); });
}

}  // namespace

TEST(DeferTask, RequestScheduledRightAfterConstructionRunsOnItsThread) {
  // A fresh task each round places the schedule call at a different moment of the worker thread's
  // start-up; every round's request must still run.
  for (int round = 0; round < 20; ++round) {
    auto task = std::make_shared<ZRA_DeferTask>();
    Journal journal;
    std::atomic<pid_t> tid{0};
    std::string name;
    ASSERT_TRUE(task->schedule(new ZRA_Defer([&] {
                                 // Read inside the call, so tid and name describe the thread that
                                 // ran the request, not the test's thread.
                                 tid = zra_test::currentTid();
                                 name = zra_test::threadNameOf(tid);
                                 journal.add("ran");
                               }),
                               ACE_Time_Value::zero))
        << "round " << round;
    ASSERT_TRUE(journal.waitCount("ran", 1)) << "round " << round;
    EXPECT_EQ(name, "ZRA_DeferTask");
    EXPECT_NE(tid.load(), zra_test::currentTid());
  }
}

TEST(DeferTask, RequestsRunOnceInDueOrderAfterTheirDelays) {
  auto task = std::make_shared<ZRA_DeferTask>();
  Journal journal;
  CallProbe late, early;
  auto start = zra_test::Clock::now();
  // late is scheduled first with 500 ms and early second with 100 ms, so the journal order below
  // shows that calls follow due time, not scheduling order.
  ASSERT_TRUE(task->schedule(journaling(journal, "late", late), ACE_Time_Value(0, 500000)));
  ASSERT_TRUE(task->schedule(journaling(journal, "early", early), ACE_Time_Value(0, 100000)));
  ASSERT_TRUE(journal.waitCount("late", 1));
  std::vector<std::string> entries = journal.entries();
  ASSERT_EQ(entries, (std::vector<std::string>{"early", "late"}));
  std::vector<zra_test::Clock::time_point> times = journal.times();
  // start is taken before both schedule calls, so each call comes no sooner than its own delay
  // after it: at least 100 ms and at least 500 ms.
  EXPECT_GE(duration_cast<milliseconds>(times[0] - start).count(), 100);
  EXPECT_GE(duration_cast<milliseconds>(times[1] - start).count(), 500);
  EXPECT_TRUE(zra_test::waitFor([&] { return late.alive.expired() && early.alive.expired(); }))
      << "each request is deleted after its call";
  // An extra 100 ms shows that neither request was called a second time.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(journal.entries().size(), 2U) << "one-shot";
}

TEST(DeferTask, ThrowingOrEmptyCallIsLoggedDeletedAndLaterCallsRun) {
  zra_test::LogDir log;
  auto task = std::make_shared<ZRA_DeferTask>();
  Journal journal;
  CallProbe throwing;
  // Moving the token out, capturing a copy, then resetting the local copy leaves the throwing
  // action as the only owner, so throwing.alive follows that request.
  std::shared_ptr<int> token = std::move(throwing.token);
  ASSERT_TRUE(task->schedule(new ZRA_Defer([token] { throw std::runtime_error("expiry failed"); }), ACE_Time_Value::zero));
  token.reset();
  // A default-constructed Action is empty, so calling it throws boost::bad_function_call, whose
  // message is the second log line checked below.
  ASSERT_TRUE(task->schedule(new ZRA_Defer(ZRA_Defer::Action()), ACE_Time_Value(0, 10000)));
  CallProbe after;
  ASSERT_TRUE(task->schedule(journaling(journal, "after", after), ACE_Time_Value(0, 50000)));

  ASSERT_TRUE(journal.waitCount("after", 1));
  EXPECT_TRUE(zra_test::waitFor([&] { return throwing.alive.expired(); }));
  // The empty call is due 10 ms after the throwing one, so waiting for its line also waits past
  // the earlier one; both lines read "Exception in deferred call : " plus the exception's message.
  std::string content = log.waitFor("Exception in deferred call : call to empty boost::function");
  EXPECT_NE(content.find("Exception in deferred call : expiry failed"), std::string::npos) << content;
  EXPECT_NE(content.find("Exception in deferred call : call to empty boost::function"), std::string::npos) << content;
}

TEST(DeferTask, EmptyActionRaisesBadFunctionCall) {
  // call() on an empty action lets boost::bad_function_call out; on a non-empty one it runs the
  // action once and returns 0.
  ZRA_Defer request{ZRA_Defer::Action()};
  EXPECT_THROW(request.call(), boost::bad_function_call);
  int calls = 0;
  ZRA_Defer counting([&calls] { ++calls; });
  EXPECT_EQ(counting.call(), 0);
  EXPECT_EQ(calls, 1);
}

TEST(DeferTask, StopDropsRequestsNotYetDueAndRefusesNewOnes) {
  auto task = std::make_shared<ZRA_DeferTask>();
  Journal journal;
  CallProbe pending, far;
  // Delays of 180 s and 40 days keep both requests waiting when stop runs.
  ASSERT_TRUE(task->schedule(journaling(journal, "pending", pending), ACE_Time_Value(180)));
  // 40 days: a delay beyond 32-bit milliseconds is still just a delay.
  ASSERT_TRUE(task->schedule(journaling(journal, "far", far), ACE_Time_Value(40 * 24 * 3600)));
  // Gives the worker time to take both requests in, so stop meets them already queued.
  std::this_thread::sleep_for(milliseconds(50));
  // stop returns true and deletes both waiting requests without calling them.
  EXPECT_TRUE(task->stop());
  EXPECT_TRUE(pending.alive.expired());
  EXPECT_TRUE(far.alive.expired());
  EXPECT_TRUE(journal.entries().empty());

  CallProbe refused;
  ZRA_Defer* request = journaling(journal, "refused", refused);
  // After stop, schedule returns false and does not take the request, so the test deletes it
  // itself.
  EXPECT_FALSE(task->schedule(request, ACE_Time_Value::zero));
  EXPECT_FALSE(refused.alive.expired()) << "a refused request stays the caller's";
  delete request;
  EXPECT_TRUE(task->stop()) << "a second stop has nothing to do";
}

TEST(DeferTask, DestroyedRightAfterConstruction) {
  for (int round = 0; round < 30; ++round) {
    CallProbe pending;
    Journal journal;
    // The task is created and destroyed inside the timed call, so a destructor that waited out the
    // 60 s delay would exceed the 10 s limit.
    zra_test::mustReturnWithin(seconds(10), "construction and destruction", [&] {
      auto task = std::make_shared<ZRA_DeferTask>();
      task->schedule(journaling(journal, "pending", pending), ACE_Time_Value(60));
    });
    // Passes only if schedule accepted the request and the destroyed task deleted it: the return
    // value is ignored, so a refused request would never be deleted.
    EXPECT_TRUE(pending.alive.expired());
  }
}

TEST(DeferTask, AcceptsAndIgnoresMessages) {
  auto task = std::make_shared<ZRA_DeferTask>();
  // handle returns true for a built message; no other effect is checked.
  EXPECT_TRUE(task->handle(ZRA_Message::build(106)));
}

TEST(DeferTask, RegistersItselfAndLeavesOnlyItsOwnEntry) {
  // Relies on no other ZRA_DeferTask being alive in the process; every earlier test destroys its
  // task before it ends.
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  auto first = std::make_shared<ZRA_DeferTask>();
  EXPECT_EQ(registry->get<ZRA_DeferTask>(), first.get());
  auto second = std::make_shared<ZRA_DeferTask>();
  EXPECT_EQ(registry->get<ZRA_DeferTask>(), first.get()) << "the first registration wins";
  second.reset();
  // Destroying the second task leaves the first task's registration in place.
  EXPECT_EQ(registry->get<ZRA_DeferTask>(), first.get());
  first.reset();
  EXPECT_EQ(registry->get<ZRA_DeferTask>(), nullptr) << "a destroyed task is never handed out";
}
