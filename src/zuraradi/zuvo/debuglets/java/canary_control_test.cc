/*
 * Drives the canary control with a hand-moved clock, a real callbacks monitor and a bridge that
 * logs its calls and refuses as many as a test asks. The fixture ties these together and collects
 * the failure statuses, so a test moves the time, runs an approval pass and compares the two logs.
 * The cases cover the age limit, slow and stuck callbacks, duplicate ids, retries and completion.
 */
#include "zuraradi/zuvo/debuglets/java/canary_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

constexpr int32_t kMaxCallMillis = 5000;
constexpr int32_t kMinCanaryMillis = 35000;

// A bridge that records the canary calls and fails the next ones it is told to.
class CanaryRecordingBridge : public Bridge {
 public:
  bool Bind(ClassPathLookup*) override { return true; }
  void Shutdown() override {}
  bool RegisterDebuggee(bool*, const DebuggeeLabels&) override { return false; }
  HubResult ListActiveBreakpoints(std::vector<std::unique_ptr<BreakpointModel>>*) override {
    return HubResult::kFail;
  }
  void EnqueueBreakpointUpdate(std::unique_ptr<BreakpointModel>) override {}
  void TransmitBreakpointUpdates() override {}
  bool HasPendingMessages() const override { return false; }
  bool RegisterBreakpointCanary(const std::string& id) override {
    calls.push_back("register " + id);
    // Set to 2, the counter makes two calls fail (2, then 1) and the third succeed (0); it then
    // goes negative and later calls keep succeeding. Registrations and approvals draw on the same
    // counter.
    return failures-- <= 0;
  }
  bool ApproveBreakpointCanary(const std::string& id) override {
    calls.push_back("approve " + id);
    return failures-- <= 0;
  }
  bool IsEnabled(bool*) override { return false; }

  int failures = 0;  // the next calls that fail
  std::vector<std::string> calls;
};

struct CanaryFixture {
  // The flag is global, so its former value is kept and put back by the destructor; otherwise one
  // test's minimum would leak into the next.
  CanaryFixture() : saved_min(FLAGS_min_canary_duration_ms) {
    FLAGS_min_canary_duration_ms = kMinCanaryMillis;
  }
  ~CanaryFixture() { FLAGS_min_canary_duration_ms = saved_min; }

  // Registers `id`, recording its failure in `failures`.
  bool Register(const std::string& id) {
    return canaries.RegisterBreakpointCanary(
        id, [this, id](std::unique_ptr<StatusMessageModel> status) {
          failures.push_back(id + ": " + status->description.format);
          EXPECT(status->is_error);
          EXPECT(status->refers_to == StatusMessageModel::Reference::kUnspecified);
          EXPECT(status->description.parameters.empty());
        });
  }

  const int32_t saved_min;
  int64_t now_ms = 100000;
  // The clock reads now_ms through the fixture, so adding to now_ms moves time for the monitor and
  // the canaries alike.
  CallbacksMonitor monitor{kMaxCallMillis, [this] { return now_ms; }};
  CanaryRecordingBridge bridge;
  // Declared after the monitor and the bridge, so it is destroyed before the two objects it points
  // to.
  CanaryControl canaries{&monitor, &bridge};
  std::vector<std::string> failures;
};

TEST_CASE("A canary is approved once it is old enough, and only then") {
  CanaryFixture f;
  REQUIRE(f.Register("c1"));
  // Age 34999, one millisecond short: the pass must not reach the bridge.
  f.now_ms += kMinCanaryMillis - 1;
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.bridge.calls == std::vector<std::string>{"register c1"});
  f.now_ms += 1;  // exactly the minimum
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.bridge.calls == std::vector<std::string>{"register c1", "approve c1"});
  f.canaries.ApproveHealtyBreakpoints();  // approved canaries are forgotten
  EXPECT_EQ(f.bridge.calls.size(), 2u);
  EXPECT(f.failures.empty());
}

TEST_CASE("A long callback during its period fails a canary; one before it does not") {
  ::testing::LogRecords log({"canary_control.cc"});
  CanaryFixture f;
  CallbacksMonitor::CallHandle slow = f.monitor.RegisterCall("T");
  // 5001 ms, just over the limit the monitor was given.
  f.now_ms += kMaxCallMillis + 1;
  f.monitor.CompleteCall(slow);  // before the canaries: no harm
  // Separates the end of the slow call (105001) from the registration (105002), so the two do not
  // share a timestamp.
  f.now_ms += 1;
  REQUIRE(f.Register("early"));
  f.now_ms += 10;
  slow = f.monitor.RegisterCall("T");
  f.now_ms += kMaxCallMillis + 1;
  f.monitor.CompleteCall(slow);
  // The canary is now older than the minimum, so only the slow call inside its period can keep it
  // from being approved.
  f.now_ms += kMinCanaryMillis;
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.failures == std::vector<std::string>{
                           "early: " + CanaryControl::CanaryFailedStatus()->description.format});
  // The double space is part of the logged text and has to match.
  EXPECT(log.Take() == std::vector<std::string>{
                           "W Long or stuck callbacks detected during canary  breakpoint period "
                           "early"});
  EXPECT_EQ(CanaryControl::CanaryFailedStatus()->description.format.rfind(
                "The snapshot canary has failed and the snapshot cancelled. Please try again at a "
                "later time. If the issue persist please contact the ",
                0),
            0u);
  f.canaries.ApproveHealtyBreakpoints();  // failed canaries are forgotten
  EXPECT_EQ(f.failures.size(), 1u);

  REQUIRE(f.Register("late"));  // registered after the slow call completed
  f.now_ms += kMinCanaryMillis;
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT_EQ(f.bridge.calls.back(), "approve late");
}

TEST_CASE("A stuck callback fails every due canary") {
  CanaryFixture f;
  CallbacksMonitor::CallHandle stuck = f.monitor.RegisterCall("stuck");
  REQUIRE(f.Register("a"));
  REQUIRE(f.Register("b"));
  // Brings "a" and "b" to exactly the minimum age, while "young", registered next, has age 0 and
  // must be neither failed nor approved.
  f.now_ms += kMinCanaryMillis;
  REQUIRE(f.Register("young"));
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.failures.size() == 2u);
  // The canaries are kept in a map ordered by id, so "a" fails before "b".
  EXPECT_EQ(f.failures[0].substr(0, 2), "a:");
  EXPECT_EQ(f.failures[1].substr(0, 2), "b:");
  f.monitor.CompleteCall(stuck);
}

TEST_CASE("Registering a canary: a duplicate id, and the backend refusing three times") {
  ::testing::LogRecords log({"canary_control.cc"});
  CanaryFixture f;
  REQUIRE(f.Register("c1"));
  EXPECT_FALSE(f.Register("c1"));
  EXPECT(log.Take() == std::vector<std::string>{"E Breakpoint c1 already registered for canary"});

  f.bridge.failures = 2;
  EXPECT(f.Register("c2"));  // the third attempt succeeds
  // All three attempts are used up and the counter is back at 0, so the next registration of c3
  // succeeds at once.
  f.bridge.failures = 3;
  EXPECT_FALSE(f.Register("c3"));
  EXPECT_EQ(std::count(f.bridge.calls.begin(), f.bridge.calls.end(), "register c3"), 3);
  EXPECT(f.Register("c3"));  // not kept after the refusals: it registers again
  f.now_ms += kMinCanaryMillis;
  // Drops the registration calls, leaving just the approvals to compare, which come in id order.
  f.bridge.calls.clear();
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.bridge.calls == std::vector<std::string>{"approve c1", "approve c2", "approve c3"});
}

TEST_CASE("An approval the backend refuses three times is retried on the next pass") {
  CanaryFixture f;
  REQUIRE(f.Register("c1"));
  f.now_ms += kMinCanaryMillis;
  f.bridge.failures = 3;
  f.canaries.ApproveHealtyBreakpoints();
  // One registration and three refused approvals make 4 calls; the next pass adds the successful
  // fifth, and the pass after that finds nothing left.
  EXPECT_EQ(f.bridge.calls.size(), 4u);
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT_EQ(f.bridge.calls.size(), 5u);
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT_EQ(f.bridge.calls.size(), 5u);
  EXPECT(f.failures.empty());
}

TEST_CASE("A completed breakpoint's canary is forgotten") {
  CanaryFixture f;
  REQUIRE(f.Register("c1"));
  f.canaries.BreakpointCompleted("c1");
  // Completing an id that has no canary has no effect.
  f.canaries.BreakpointCompleted("absent");
  f.now_ms += kMinCanaryMillis;
  f.canaries.ApproveHealtyBreakpoints();
  EXPECT(f.bridge.calls == std::vector<std::string>{"register c1"});
}

}  // namespace
}  // namespace zuraradi::zuvo
