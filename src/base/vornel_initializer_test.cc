/*
 * Exercises the initialiser registry: run order, runs on demand, fatal errors, the running-module
 * set, waiting between threads and reports of slow runs. Most registered functions append their
 * name to one shared list, which a test empties before a run and compares afterwards. Cases that
 * abort, set flags or use the shared "module" type run in a child process and answer through its
 * exit status or output. The objects are never deleted, because the registry keeps pointers to
 * them.
 */
#include "base/vornel_initializer.h"

#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/init_vornel_flags.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/synchronization/mutex.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using Tag = VornelInitializer::StaticString;

// Each registered function appends its own name; registries are process-wide, so every test uses
// a type of its own.
std::vector<std::string> run_order;
// Guards run_order, which registered functions append to and TakeOrder() empties.
core::Mutex run_order_lock;

// Listed in byte-wise order. Tests pick names by index through Make<I>(), so inserting an entry
// shifts the names they use.
constexpr const char* kNames[] = {"FLAGS_fibers", "adler32", "file", "localfile",
                                  "mem",          "zeta",    "zz_deep"};

// The registry takes a plain function pointer without arguments, so the name comes in as a
// template argument, with one function per index.
template <size_t I>
void Record() {
  core::MutexLock lock(&run_order_lock);
  run_order.push_back(kNames[I]);
}

template <size_t I>
VornelInitializer* Make(const char* type) {
  return new VornelInitializer(Tag(), type, kNames[I], &Record<I>);
}

// Takes the dependent first, the reverse of the argument order of
// REGISTER_MODULE_INITIALIZER_SEQUENCE. The constructor does all the work, so a temporary is
// enough.
void Depend(const char* type, VornelInitializer* after, VornelInitializer* before) {
  VornelInitializer::DependencyRegisterer(Tag(), type, after->name(), after,
                                          VornelInitializer::Dependency(before->name(), before));
}

// Swapping leaves the shared list empty, so a call whose result is dropped serves as a reset.
std::vector<std::string> TakeOrder() {
  core::MutexLock lock(&run_order_lock);
  std::vector<std::string> order;
  order.swap(run_order);
  return order;
}

TEST_CASE("Initialisers run in byte-wise name order with dependencies first, depth first") {
  const char* type = "order";
  VornelInitializer* flags = Make<0>(type);
  VornelInitializer* adler = Make<1>(type);
  VornelInitializer* file = Make<2>(type);
  VornelInitializer* localfile = Make<3>(type);
  VornelInitializer* mem = Make<4>(type);
  VornelInitializer* zeta = Make<5>(type);
  VornelInitializer* deep = Make<6>(type);
  Depend(type, adler, zeta);
  Depend(type, file, mem);
  // Declared after "mem" yet expected to run before it, since dependencies are sorted by name and
  // not kept in declaration order.
  Depend(type, file, localfile);
  Depend(type, mem, deep);
  TakeOrder();

  // The sweep runs "FLAGS_fibers", then reaches "adler32", which pulls in "zeta", then "file",
  // which pulls in "localfile" and "mem". The remaining names are already done when the sweep gets
  // to them.
  VornelInitializer::RunInitializers(Tag(), type);
  // Upper case sorts first; "zz_deep" runs inside "file"'s dependency "mem".
  EXPECT_EQ(TakeOrder(), (std::vector<std::string>{"FLAGS_fibers", "zeta", "adler32", "localfile",
                                                   "zz_deep", "mem", "file"}));
  for (VornelInitializer* init : {flags, adler, file, localfile, mem, zeta, deep}) {
    EXPECT(init->done());
  }

  // Nothing runs twice.
  VornelInitializer::RunInitializers(Tag(), type);
  file->Require();
  EXPECT(TakeOrder().empty());

  // A type nobody mentioned does nothing.
  VornelInitializer::RunInitializers(Tag(), "never_mentioned");
}

TEST_CASE("Require runs one initialiser after its own dependencies only") {
  const char* type = "require";
  VornelInitializer* flags = Make<0>(type);
  VornelInitializer* file = Make<2>(type);
  VornelInitializer* mem = Make<4>(type);
  VornelInitializer* deep = Make<6>(type);
  Depend(type, file, mem);
  Depend(type, mem, deep);
  TakeOrder();

  // Goes down from "file" through "mem" to "zz_deep", and the functions run on the way back up.
  file->Require();
  EXPECT_EQ(TakeOrder(), (std::vector<std::string>{"zz_deep", "mem", "file"}));
  // This name sorts first, so it would have run if Require() swept the whole type.
  EXPECT_FALSE(flags->done());
  VornelInitializer::RunInitializers(Tag(), type);
  EXPECT_EQ(TakeOrder(), (std::vector<std::string>{"FLAGS_fibers"}));
}

TEST_CASE("Registry errors end the process with their texts (child process)") {
  struct Case {
    const char* what;
    void (*body)();
    const char* text;
  };
  // The bodies capture nothing, because they must convert to plain function pointers.
  static const Case kCases[] = {
      {"cycle",
       [] {
         VornelInitializer* a = Make<1>("cycle");
         VornelInitializer* b = Make<2>("cycle");
         Depend("cycle", a, b);
         Depend("cycle", b, a);
         // "adler32" sorts first and becomes active, "file" is entered as its dependency and leads
         // back, so the message names "adler32".
         VornelInitializer::RunInitializers(Tag(), "cycle");
       },
       "Check failed: !init->is_active_ : Cycle involving initializer 'adler32'of type cycle"},
      {"two objects, one name",
       [] {
         Make<1>("dup");
         // A second object at another address, caught by the pointer comparison.
         Make<1>("dup");
       },
       "There is more than one initializer with name 'adler32'"},
      {"one object constructed twice",
       [] {
         alignas(VornelInitializer) static char storage[sizeof(VornelInitializer)];
         new (storage) VornelInitializer(Tag(), "twice", "x", &Record<0>);
         // The same storage gives the same address, so the pointer comparison passes and the
         // constructed flag has to catch it.
         new (storage) VornelInitializer(Tag(), "twice", "x", &Record<0>);
       },
       "Check failed: !idata->initializer_obj_constructed : Multiple occurrences of initializer "
       "'x'"},
      {"dependency never linked",
       [] {
         VornelInitializer* a = Make<1>("missing");
         VornelInitializer::DependencyRegisterer(
             Tag(), "missing", a->name(), a, VornelInitializer::Dependency("ghost", nullptr));
         // The sweep reaches "adler32" first, whose edge to "ghost" is fatal. An unneeded "ghost"
         // entry would merely be skipped.
         VornelInitializer::RunInitializers(Tag(), "missing");
       },
       ": Wow! We've managed to attempt to run initializer 'ghost' of type missing before it has "
       "been registered via its global VornelInitializer object constructor execution."},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.what);
    testing::ChildResult result = testing::RunInChild(c.body);
    EXPECT(result.Aborted());
    EXPECT_NE(result.output.find(c.text), std::string::npos);
    CAPTURE(result.output);
  }
}

TEST_CASE("A dependency whose unit is absent is fatal only when it is needed (child process)") {
  testing::ChildResult result = testing::RunInChild([] {
    VornelInitializer* a = Make<1>("lazy_missing");
    VornelInitializer* b = Make<2>("lazy_missing");
    VornelInitializer::DependencyRegisterer(Tag(), "lazy_missing", b->name(), b,
                                            VornelInitializer::Dependency("ghost", nullptr));
    // Only "file" depends on "ghost", so "adler32" can run although the type holds an entry
    // without an object.
    a->Require();
    // A distinct status shows that the condition held; a body that simply returns ends with 0, as
    // other cases expect.
    if (a->done() && !b->done()) _exit(3);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 3);
}

TEST_CASE("Repeated dependencies and late registrations log errors and do no harm") {
  const char* type = "repeat";
  VornelInitializer* file = Make<2>(type);
  VornelInitializer* mem = Make<4>(type);
  testing::ChildResult result = testing::RunInChild([&] {
    Depend(type, file, mem);
    Depend(type, file, mem);
    Depend(type, file, mem);
    TakeOrder();
    VornelInitializer::RunInitializers(Tag(), type);
    // Three declarations leave one edge, and "mem" runs once.
    if (TakeOrder() != std::vector<std::string>{"mem", "file"}) _exit(4);
    VornelInitializer* late = Make<5>(type);
    // The first two are done, so this second sweep runs just the late one.
    VornelInitializer::RunInitializers(Tag(), type);
    if (TakeOrder() != std::vector<std::string>{"zeta"} || !late->done()) _exit(5);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  const std::string repeated = "Repeated dependency declaration to run 'mem' before 'file'";
  size_t count = 0;
  for (size_t pos = result.output.find(repeated); pos != std::string::npos;
       pos = result.output.find(repeated, pos + 1)) {
    ++count;
  }
  // The first declaration is accepted silently, so three of them log two messages.
  EXPECT_EQ(count, 2u);
  EXPECT_NE(result.output.find("Registering initializer 'zeta' too late: some initializers of "
                               "type 'repeat' have executed"),
            std::string::npos);
  CAPTURE(result.output);
}

// The running-module set, seen from inside the functions.
std::vector<std::set<std::string_view>> seen_running;

// Runs as a registered function. The query takes the registry lock, which works because that lock
// is released during the call.
void SeeRunning() {
  std::set<std::string_view> running;
  VornelInitializerGetModuleRunning(&running);
  seen_running.push_back(running);
}

TEST_CASE("The running-module set names a module only while its own function runs (child)") {
  testing::ChildResult result = testing::RunInChild([] {
    auto* inner = new VornelInitializer(Tag(), "module", "set_inner", &SeeRunning);
    auto* outer = new VornelInitializer(Tag(), "module", "set_outer", &SeeRunning);
    VornelInitializer::DependencyRegisterer(Tag(), "module", "set_outer", outer,
                                            VornelInitializer::Dependency("set_inner", inner));
    auto* other = new VornelInitializer(Tag(), "other", "set_other", &SeeRunning);
    outer->Require();
    other->Require();
    std::set<std::string_view> after;
    VornelInitializerGetModuleRunning(&after);
    // While "set_inner" runs, "set_outer" is active but not yet in the set, as it is added after
    // its dependencies. The third set is empty because the type "other" is not tracked.
    const std::vector<std::set<std::string_view>> want = {{"set_inner"}, {"set_outer"}, {}};
    if (seen_running != want || !after.empty()) _exit(6);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("Another thread waits while one thread runs initialisers of the type") {
  const char* type = "threads";
  // Static, so that the lambdas below can use them without captures and still convert to function
  // pointers.
  static core::Notification entered, release;
  static std::atomic<bool> second_ran{false};
  static std::atomic<bool> first_finished{false};
  auto* first = new VornelInitializer(Tag(), type, "first", [] {
    entered.Notify();
    release.WaitForNotification();
    first_finished = true;
  });
  auto* second = new VornelInitializer(Tag(), type, "second", [] {
    // Checks the order from inside the second function, so it does not depend on the timing of the
    // main thread.
    EXPECT(first_finished.load());
    second_ran = true;
  });
  std::thread runner([&] { first->Require(); });
  // Makes sure "first" is inside its function, and so holds the run lock, before the other thread
  // starts.
  entered.WaitForNotification();
  std::thread requirer([&] { second->Require(); });
  // The requirer cannot pass the run lock while "first" runs.
  usleep(50 * 1000);
  // The pause gives a wrongly admitted thread time to show itself; a slow machine cannot make this
  // check fail.
  EXPECT_FALSE(second_ran.load());
  // Has to come before the joins, since "first" does not return until it is notified.
  release.Notify();
  runner.join();
  requirer.join();
  EXPECT(second_ran.load());
}

TEST_CASE("A slow initialiser reports Finished as INFO once logging is on (child process)") {
  testing::ChildResult result = testing::RunInChild([] {
    core::InitializeLog();
    core::SetStderrThreshold(core::LogSeverity::kInfo);
    // Sleeps well above the 101 ms limit, so the report does not hang on small timing differences.
    auto* slow = new VornelInitializer(Tag(), "timing", "slow", [] { usleep(150 * 1000); });
    auto* quiet = new VornelInitializer(Tag(), "timing", "quiet_slow", [] {
      usleep(150 * 1000);
    });
    auto* fast = new VornelInitializer(Tag(), "timing", "fast", [] {});
    slow->Require();
    fast->Require();
    // Set only after "slow" has reported, so "quiet_slow", which sleeps as long, differs from it
    // just by the flag.
    core::SetFlag(&FLAGS_silent_init, true);
    quiet->Require();
  });
  EXPECT(result.exited);
  EXPECT_NE(result.output.find("Finished      timing:slow in "), std::string::npos);
  // Both absent names rely on a verbosity below 4, where their Finished lines would otherwise
  // appear.
  EXPECT_EQ(result.output.find("timing:fast"), std::string::npos);
  EXPECT_EQ(result.output.find("timing:quiet_slow"), std::string::npos);
  CAPTURE(result.output);
}

}  // namespace
