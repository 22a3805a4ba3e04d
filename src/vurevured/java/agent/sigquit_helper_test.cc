#include "vurevured/java/agent/sigquit_helper.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

std::atomic<int> g_sigquits{0};

void CountSigquit(int) { g_sigquits.fetch_add(1); }

// Waits up to `limit` for at least `count` signals; the number seen.
int AwaitSigquits(int count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_sigquits.load() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return g_sigquits.load();
}

TEST_CASE("SigQuitHelper signals once per period until stopped; a second start changes nothing") {
  struct sigaction counting = {}, previous = {};
  counting.sa_handler = CountSigquit;
  REQUIRE_EQ(sigaction(SIGQUIT, &counting, &previous), 0);
  for (int round = 0; round < 2; ++round) {  // the second round replaces the stopped thread
    CAPTURE(round);
    g_sigquits = 0;
    SigQuitHelper::Start(1);
    SigQuitHelper::Start(3600);  // ignored: the one-second thread keeps running
    EXPECT_GE(AwaitSigquits(2, std::chrono::seconds(30)), 2);
    SigQuitHelper::Stop();
    const int at_stop = g_sigquits.load();
    // The stopped thread was woken: no signal follows, however long one waits for it.
    EXPECT_EQ(AwaitSigquits(at_stop + 1, std::chrono::milliseconds(1500)), at_stop);
  }
  SigQuitHelper::Stop();  // stopping a stopped helper does nothing
  REQUIRE_EQ(sigaction(SIGQUIT, &previous, nullptr), 0);
}

TEST_CASE("SigQuitHelper refuses periods below one second, running or not") {
  SigQuitHelper helper;
  for (int period : {0, -1, -2147483647 - 1}) {
    CAPTURE(period);
    EXPECT_FALSE(helper.StartSigQuitThread(period));
    EXPECT_FALSE(helper.started());
  }
  // A running helper keeps its period: a refused start changes nothing, and says it runs.
  REQUIRE(helper.StartSigQuitThread(3600));
  EXPECT(helper.StartSigQuitThread(0));
  EXPECT(helper.started());
  helper.StopSigQuitThread();
  EXPECT_FALSE(helper.started());
}

}  // namespace
}  // namespace vurevured_java_agent
