#include "vurevured/java/agent/sigquit_helper.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

// Installs `handler` for SIGQUIT while alive.
class ScopedSigquitAction {
 public:
  explicit ScopedSigquitAction(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    REQUIRE_EQ(sigaction(SIGQUIT, &action, &previous_), 0);
  }
  ~ScopedSigquitAction() { sigaction(SIGQUIT, &previous_, nullptr); }

 private:
  struct sigaction previous_ = {};
};

// Whether a thread named as the helper's runs in this process.
bool HelperThreadRuns() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "SIGQUIT_thread") return true;
  }
  return false;
}

TEST_CASE("SigQuitHelper signals once per period until stopped; a second start changes nothing") {
  ScopedSigquitAction counting(CountSigquit);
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
}

TEST_CASE("SigQuitHelper refuses to start while SIGQUIT runs no handler, and stops once it does not") {
  // The default action would end this process at the first signal.
  for (void (*disposition)(int) : {SIG_DFL, SIG_IGN}) {
    ScopedSigquitAction action(disposition);
    SigQuitHelper helper;
    EXPECT_FALSE(helper.StartSigQuitThread(1));
    EXPECT_FALSE(helper.started());
  }
  ScopedSigquitAction counting(CountSigquit);
  g_sigquits = 0;
  SigQuitHelper helper;
  REQUIRE(helper.StartSigQuitThread(1));
  REQUIRE_GE(AwaitSigquits(1, std::chrono::seconds(30)), 1);
  {
    // Ignored, so that a signal sent before the thread notices stays harmless.
    ScopedSigquitAction ignored(SIG_IGN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (HelperThreadRuns() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(HelperThreadRuns());
  }
  // The thread has stopped by itself: no signal follows with the handler back.
  const int after = g_sigquits.load();
  EXPECT_EQ(AwaitSigquits(after + 1, std::chrono::milliseconds(1500)), after);
  helper.StopSigQuitThread();
}

TEST_CASE("SigQuitHelper refuses periods below one second, running or not") {
  ScopedSigquitAction counting(CountSigquit);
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
