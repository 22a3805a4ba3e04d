// The agent's current-debugger handle under concurrent use: event handlers on several JVM threads
// copy it while the worker's side enables and drops debuggers.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

namespace zuraradi::zuvo {
namespace {

// A backend the test never starts.
class UnusedHandleBridge : public Bridge {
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
  bool RegisterBreakpointCanary(const std::string&) override { return false; }
  bool ApproveBreakpointCanary(const std::string&) override { return false; }
  bool IsEnabled(bool*) override { return false; }
};

// Counts the compiled-method unloads that reached a debugger.
class CountingHandleCallStack : public JvmEvalCallStack {
 public:
  void JvmtiOnCompiledMethodUnload(jmethodID, const void*) override { ++unloads; }
  std::atomic<int64_t> unloads{0};
};

TEST_CASE("Handlers on many threads use debuggers that are enabled and dropped meanwhile (JVM)") {
  testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE(jni()->GetJavaVM(&vm) == JNI_OK);
  JvmInternals internals;
  auto call_stack = std::make_unique<CountingHandleCallStack>();
  CountingHandleCallStack* counted = call_stack.get();
  JvmtiAgent agent(
      &internals, std::move(call_stack), {}, std::make_unique<UnusedHandleBridge>(),
      [] { return JniLocalRef(); }, [] { return JniLocalRef(); },
      [](ClassPathLookup*, DebuggeeLabels*) { return std::unique_ptr<DataVisibilityPolicy>(); },
      false, false);
  agent.OnLoad();

  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> held{0};  // handler calls that found a debugger through their own copy
  std::atomic<int> attach_failures{0};
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&] {
      JNIEnv* env = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        ++attach_failures;
        return;
      }
      set_thread_jni(env);
      int code = 0;
      const auto method = reinterpret_cast<jmethodID>(&code);
      while (!stop.load()) {
        agent.JvmtiOnCompiledMethodUnload(method, &code);
        agent.JvmtiOnClassLoad(nullptr, nullptr);
        std::shared_ptr<Debugger> mine = agent.debugger();
        if (mine != nullptr) {
          mine->JvmtiOnCompiledMethodUnload(method, &code);
          ++held;
        }
      }
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
  }

  std::vector<std::weak_ptr<Debugger>> made;
  for (int round = 0; round < 12; ++round) {
    agent.EnableDebugger(true);
    made.push_back(agent.debugger());
    REQUIRE_FALSE(made.back().expired());
    // Let the handlers reach this debugger before it is dropped (a minute at most).
    const int64_t before = counted->unloads.load();
    for (int i = 0; i < 60000 && counted->unloads.load() < before + 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    agent.EnableDebugger(false);
  }
  stop = true;
  for (std::thread& handler : handlers) handler.join();

  EXPECT_EQ(attach_failures.load(), 0);
  EXPECT(agent.debugger() == nullptr);
  EXPECT_GT(held.load(), 0);
  // Every debugger went with the last handler that held it.
  for (const std::weak_ptr<Debugger>& debugger : made) EXPECT(debugger.expired());
  // Nothing reaches a dropped debugger.
  const int64_t after = counted->unloads.load();
  int code = 0;
  agent.JvmtiOnCompiledMethodUnload(reinterpret_cast<jmethodID>(&code), &code);
  EXPECT_EQ(counted->unloads.load(), after);
}

}  // namespace
}  // namespace zuraradi::zuvo
