// The debugger in the packed launcher: a program (testdata/com/vornel/debugtarget/) runs with the
// debugger enabled by its two JVM properties and a hub directory of breakpoint files, one process
// per case. The tests write the breakpoints, the program hits them, and the tests read the
// updates the agent wrote back and the program's own report.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/schema/breakpoint_v2.msg.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace vurevured_java_agent {
namespace {

#if !defined(__SANITIZE_THREAD__)

namespace zuvo = zuraradi::zuvo;
namespace v2 = vornel::zuraradi::vesprdebugger::v2;

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::kStay;
using zuraradi_java_launcher::e2e::LogsContain;
using zuraradi_java_launcher::e2e::ReadFile;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;
using zuraradi_java_launcher::e2e::ScratchDir;

const std::string kTargetDir = VORNEL_DEBUG_TARGET_DIR;
const std::string kTargetSources = VORNEL_DEBUG_TARGET_SOURCES;
constexpr char kSourcePackage[] = "com/vornel/debugtarget/";
constexpr char kReadyId[] = "zz-ready";
// A condition costs a few microseconds of CPU a hit: a loop that does nothing else spends most of
// its time on it, more than the default limits allow (a hundredth of a CPU). The cases that hit a
// condition in such a loop raise the limit by property.
constexpr char kTightLoopCost[] = "-Dcom.vornel.zuvo.agent.max_condition_cost=4 ";

// The line of `file` (in the program's sources) that carries the marker "// line:NAME".
int MarkedLine(const std::string& file, const std::string& name) {
  std::ifstream in(kTargetSources + "/" + file);
  REQUIRE(in.good());
  const std::string marker = "// line:" + name;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.size() >= marker.size() &&
        line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
      return number;
    }
  }
  CAPTURE(file);
  CAPTURE(name);
  REQUIRE(false);
  return -1;
}

// A hub directory: the breakpoints the agent lists (active/), its updates (updates/), canary
// states (canary/) and breakpoint files that the program itself moves into the list (spare/).
class Hub {
 public:
  Hub() {
    for (const char* sub : {"active", "updates", "canary", "spare"}) {
      REQUIRE(mkdir((path() + "/" + sub).c_str(), 0700) == 0);
    }
  }

  const std::string& path() const { return dir_.path(); }

  void Add(const zuvo::BreakpointModel& breakpoint, const std::string& sub = "active") const {
    const zuvo::SerializedBreakpoint serialized = zuvo::BreakpointToSerializedProto(breakpoint);
    std::ofstream(path() + "/" + sub + "/" + serialized.id + ".v2proto", std::ios::binary)
        << serialized.data;
  }

  bool HasUpdate(const std::string& id) const {
    return std::filesystem::exists(path() + "/updates/" + id + ".v2proto");
  }

  // The last update the agent sent of breakpoint `id` (which must exist).
  v2::Breakpoint Update(const std::string& id) const {
    REQUIRE(HasUpdate(id));
    v2::Breakpoint update;
    REQUIRE(update.ParseFromString(ReadFile(path() + "/updates/" + id + ".v2proto")));
    return update;
  }

 private:
  ScratchDir dir_;
};

zuvo::BreakpointBuilder At(const std::string& id, const std::string& file,
                           const std::string& marker) {
  zuvo::BreakpointBuilder builder;
  builder.set_id(id).set_location(kSourcePackage + file, MarkedLine(file, marker));
  return builder;
}

// The breakpoint the program hits until its update is there.
std::unique_ptr<zuvo::BreakpointModel> Ready(const std::string& id = kReadyId) {
  return At(id, "DebugTarget.java", "ready").build();
}

// The breakpoint the program hits before it ends, until its update is there: the updates of the
// breakpoints hit before it are there then too.
std::unique_ptr<zuvo::BreakpointModel> Done() {
  return At("zz-done", "DebugTarget.java", "done").build();
}

// Runs the program with the debugger enabled over `hub`; `options` go before "run", `arguments`
// after it.
Run RunTarget(const Hub& hub, const std::string& options, const std::string& arguments,
              const std::string& program = kTargetDir + "/debug_target") {
  return RunCommand("'" + program +
                    "' -Dcom.vornel.zuvo.enable=true -Dcom.vornel.zuvo.disabled_override=true "
                    "-Dcom.vornel.zuvo.hub.dir='" + hub.path() + "' " + options + kStay +
                    "run " + arguments);
}

// The number after `prefix` in the program's output, or -1.
double Reported(const std::string& output, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(prefix + " ([0-9.]+)\n"))) return -1;
  return std::stod(m[1]);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The argument or local `name` of `frame`, or null.
const v2::Variable* FindArgument(const v2::StackFrame& frame, const std::string& name) {
  for (int i = 0; i < frame.arguments_size(); ++i) {
    if (frame.arguments(i).name() == name) return &frame.arguments(i);
  }
  return nullptr;
}
const v2::Variable* FindLocal(const v2::StackFrame& frame, const std::string& name) {
  for (int i = 0; i < frame.locals_size(); ++i) {
    if (frame.locals(i).name() == name) return &frame.locals(i);
  }
  return nullptr;
}

void ExpectValue(const v2::Variable* variable, const std::string& value) {
  REQUIRE(variable != nullptr);
  CAPTURE(variable->name());
  EXPECT_EQ(variable->value(), value);
}

// A final update that captured data: no error status (its text shown otherwise).
void ExpectCapture(const v2::Breakpoint& update) {
  CAPTURE(update.status().description().format());
  EXPECT(update.is_final_state());
  EXPECT_FALSE(update.status().is_error());
  REQUIRE(update.stack_frames_size() > 1);
}

void ExpectCleanRun(const Run& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "main done at "));
  for (const char* sign : {"Check failed", "*** SIG", "hs_err", "Sanitizer", "Exception in"}) {
    CAPTURE(sign);
    EXPECT_FALSE(Contains(run.output, sign));
  }
  EXPECT(LogsContain(run, "INFO", "Attaching Java debuglet"));
  EXPECT(LogsContain(run, "INFO", "Debugger threads terminated"));
}

TEST_CASE("debugger end to end: the executable exports the natives of the debugger's Java side") {
  const Run symbols = RunCommand("nm -D --defined-only '" + kTargetDir + "/debug_target'");
  REQUIRE_EQ(symbols.status, 0);
  for (const char* name : {"Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_info",
                           "Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_warn",
                           "Java_com_vornel_zuraradi_zuvo_debuglets_java_AgentLogger_severe",
                           "Java_com_vornel_zuraradi_zuvo_debuglets_java_Statistician_getStatistics",
                           "Java_com_vornel_zuraradi_zuvo_debuglets_java_CravelHubClientV2_"
                           "readBreakpointFile"}) {
    CAPTURE(name);
    EXPECT(Contains(symbols.output, std::string(" T ") + name + "\n"));
  }
}

// The time of [from, to] (nanoseconds on System.nanoTime's clock) that the JVM spent at the
// safepoints `log` lists: -Xlog:safepoint with the "timenanos" decoration, each line written when
// its safepoint ended and giving its total time.
double SafepointNanosWithin(const std::string& log, double from, double to) {
  static const std::regex kLine(R"(\[([0-9]+)ns\] Safepoint .*Total: ([0-9]+) ns)");
  double within = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    const double ended = std::stod((*it)[1]);
    const double began = ended - std::stod((*it)[2]);
    within += std::max(0.0, std::min(ended, to) - std::max(began, from));
  }
  return within;
}

TEST_CASE("debugger end to end: the safepoint time of an interval is read from the JVM's log") {
  const std::string log =
      "[1000ns] Safepoint \"ChangeBreakpoints\", Time since last: 5 ns, Total: 500 ns\n"
      "[3000ns] Safepoint \"G1CollectFull\", Time since last: 7 ns, Total: 1000 ns\n";
  struct Case {
    double from, to, expected;
  };
  for (const Case& c : {Case{0, 5000, 1500}, Case{700, 2500, 800}, Case{1000, 2000, 0},
                        Case{2500, 2600, 100}, Case{4000, 5000, 0}}) {
    CAPTURE(c.from);
    CAPTURE(c.to);
    EXPECT_EQ(SafepointNanosWithin(log, c.from, c.to), c.expected);
  }
}

TEST_CASE("debugger end to end: a snapshot at the bottom of a deep recursion stops only its thread") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("bottom", "DebugTarget.java", "bottom").build());
  hub.Add(*At("bottom2", "DebugTarget.java", "bottom2").build());
  const std::string safepoints = hub.path() + "/safepoints.log";
  const Run run = RunTarget(hub, "-Xlog:safepoint:file=" + safepoints + ":timenanos ", "recursion");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  const std::string log = ReadFile(safepoints);
  CAPTURE(log);
  // The other thread was free to go on while the breakpoint's thread captured. A thread the
  // capture held would be missing from most of the stall both ways: a long gap in its steps and
  // time it neither ran nor waited for a CPU. Either alone comes from the machine: a thread that
  // waits for a CPU leaves a gap, and what the hypervisor takes from a running thread counts as
  // neither run nor wait. A safepoint holds both threads alike (clearing the breakpoint is one,
  // which may begin before the hitting thread is back in its method): its time counts on neither
  // side. Both snapshots must look held to fail: a hold by the capture shows in each, while a
  // hold of an overloaded machine's making (a lock's holder preempted, time stolen) seldom strikes
  // twice.
  int held_captures = 0;
  for (const std::string tag : {"", " 2"}) {
    const double stall = Reported(run.output, "stall" + tag + " micros");
    const double held = Reported(run.output, "progress" + tag + " held micros");
    const double gap = Reported(run.output, "longest" + tag + " progress gap micros");
    REQUIRE(stall >= 0);
    REQUIRE(held >= 0);  // the program measured it
    const double stall_safepoints =
        SafepointNanosWithin(log, Reported(run.output, "stall" + tag + " from nanos"),
                             Reported(run.output, "stall" + tag + " to nanos")) / 1000;
    const double held_safepoints =
        SafepointNanosWithin(log, Reported(run.output, "progress" + tag + " held from nanos"),
                             Reported(run.output, "progress" + tag + " held to nanos")) / 1000;
    const bool long_gap = gap >= stall / 2;
    const bool long_hold = held - held_safepoints >= (stall - stall_safepoints) / 2;
    MESSAGE("snapshot" << tag << ": the hitting thread stood still for " << stall
                       << " microseconds (" << stall_safepoints
                       << " at safepoints); the other was held for " << held << " ("
                       << held_safepoints << " at safepoints), its longest gap " << gap
                       << std::string(long_gap && long_hold ? ": held" : ""));
    if (long_gap && long_hold) ++held_captures;
  }
  EXPECT_LT(held_captures, 2);
  ExpectCapture(hub.Update("bottom2"));

  const v2::Breakpoint update = hub.Update("bottom");
  ExpectCapture(update);
  // The innermost frames only, as many as --zuvo_max_stack_depth (20) allows.
  EXPECT_EQ(update.stack_frames_size(), 20);
  const v2::StackFrame& bottom = update.stack_frames(0);
  EXPECT(Contains(bottom.function(), "DebugTarget.bottom"));
  EXPECT_EQ(bottom.location().line(), MarkedLine("DebugTarget.java", "bottom"));
  ExpectValue(FindLocal(bottom, "remaining"), "0");
  const v2::Variable* label = FindArgument(bottom, "label");
  REQUIRE(label != nullptr);
  EXPECT(Contains(label->value(), "bottom"));
  // The callers' frames hold their own values.
  for (int i = 1; i <= 3; ++i) {
    CAPTURE(i);
    EXPECT(Contains(update.stack_frames(i).function(), "DebugTarget.recurse"));
    ExpectValue(FindArgument(update.stack_frames(i), "depth"), std::to_string(i));
  }
}

TEST_CASE("debugger end to end: a debugger that suspends every thread at the same line stops the "
          "other thread for the whole stall") {
  const Hub hub;
  const Run run = RunCommand(
      std::string(VORNEL_JDK_HOME) + "/bin/java '-agentpath:" + VORNEL_SUSPENDING_AGENT +
      "=Lcom/vornel/debugtarget/DebugTarget;,bottom," +
      std::to_string(MarkedLine("DebugTarget.java", "bottom")) +
      "' -Ddebugtarget.noready=true -Dcom.vornel.zuvo.hub.dir='" + hub.path() + "' -cp '" +
      kTargetDir + "/debug_target_bare.jar' com.vornel.debugtarget.DebugTarget recursion");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  const double stall = Reported(run.output, "stall micros");
  const double held = Reported(run.output, "progress held micros");
  // The hitting thread's own waits for a CPU lengthen its stall on a loaded machine (a 20 ms hold
  // stood 45.8 ms on two CPUs shared by 15 tests), but hold no thread.
  const double waited = Reported(run.output, "stall waited micros");
  REQUIRE(waited >= 0);
  MESSAGE("the hitting thread stood still for " << stall << " microseconds (" << waited
                                                << " waiting for a CPU); the other was held for "
                                                << held);
  // Missing both ways, as the case above requires a capture not to be, for at least half of the
  // agent's hold (20 ms, testdata/suspending_agent.cc): on a loaded machine the hitting thread's
  // stall also holds the waits of its suspend and resume calls, which hold no thread (a 44 ms
  // stall, none of it counted as waiting for a CPU, held the other thread 20.7 ms).
  constexpr double kAgentHoldMicros = 20000;
  const double holdable = std::min(stall - waited, kAgentHoldMicros);
  EXPECT_GE(Reported(run.output, "longest progress gap micros"), holdable / 2);
  EXPECT_GE(held, holdable / 2);
}

// At a few microseconds a hit, 200,000 hits cost the conditions a second of CPU or more: over
// twice the burst their cost buckets hold (a tenth of the raised limit), so refills run many times.
// Under AddressSanitizer a hit costs twenty times as much or more: a tenth of the hits spends that
// CPU.
#if defined(__SANITIZE_ADDRESS__)
constexpr char kConditionLoop[] = "loop 20000";
#else
constexpr char kConditionLoop[] = "loop 200000";
#endif
TEST_CASE("debugger end to end: a false condition over a second of CPU in hits sends nothing; "
          "i == 777 captures the 777th call") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("never", "DebugTarget.java", "work").set_condition("i == -1").build());
  hub.Add(*At("seven", "DebugTarget.java", "work").set_condition("i == 777").build());
  const Run run = RunTarget(hub, kTightLoopCost, kConditionLoop);
  CAPTURE(run.output);
  ExpectCleanRun(run);
  if (hub.HasUpdate("never")) {
    CAPTURE(hub.Update("never").status().description().format());
    EXPECT_FALSE(hub.HasUpdate("never"));
  }
  const v2::Breakpoint seven = hub.Update("seven");
  ExpectCapture(seven);
  ExpectValue(FindArgument(seven.stack_frames(0), "i"), "777");
}

TEST_CASE("debugger end to end: thirty breakpoints hit on the program's last line all get their "
          "final update before it exits") {
  constexpr int kBreakpoints = 30;
  const Hub hub;
  // Two-digit ids: the agent sets a list's breakpoints in the order of their file names.
  auto id_of = [](int i) { return std::string(i < 10 ? "last0" : "last") + std::to_string(i); };
  for (int i = 0; i < kBreakpoints; ++i) hub.Add(*At(id_of(i), "DebugTarget.java", "work").build());
  // The program runs the line once the last breakpoint is set, then main returns: the snapshots
  // are still queued when the VM dies, and no update was sent before.
  const Run run =
      RunTarget(hub, "", "last 'Activating breakpoint " + id_of(kBreakpoints - 1) + ",'");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  for (int i = 0; i < kBreakpoints; ++i) {
    CAPTURE(id_of(i));
    REQUIRE(hub.HasUpdate(id_of(i)));
    const v2::Breakpoint update = hub.Update(id_of(i));
    ExpectCapture(update);
    ExpectValue(FindArgument(update.stack_frames(0), "i"), "0");
  }
}

TEST_CASE("debugger end to end: log points of 8 threads stay within their quota") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("logger", "DebugTarget.java", "logged")
               .set_action(zuvo::BreakpointModel::Action::kLog)
               .set_log_message_format("thread $0 call $1")
               .set_expressions({"thread", "i"})
               .build());
  const Run run = RunTarget(hub, "", "logpoint 8 3000");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  const double seconds = Reported(run.output, "logpoint seconds");
  REQUIRE(seconds > 0);
  const size_t records = Occurrences(run.output, "LOGPOINT: thread ");
  const size_t pauses = Occurrences(run.output, zuvo::DynamicLogOutOfCallQuota);
  MESSAGE(records << " log records and " << pauses << " pauses in " << seconds << " s");
  EXPECT_GT(records, 0u);
  EXPECT_LE(records, 48 + 6 * static_cast<size_t>(seconds + 1));
  EXPECT_GE(pauses, 1u);
  EXPECT_LE(pauses, 1 + static_cast<size_t>(seconds * 2 + 1));
  EXPECT_FALSE(hub.HasUpdate("logger"));
}

TEST_CASE("debugger end to end: a condition over its cost limit completes at the 32nd hit") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("costly", "DebugTarget.java", "work").set_condition("i == 123456789").build());
  const Run run = RunTarget(hub, "-Dcom.vornel.zuvo.agent.max_condition_cost=0.0000001", "costly");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  EXPECT(Contains(run.output, "completed at hit 32\n"));
  const v2::Breakpoint update = hub.Update("costly");
  EXPECT(update.is_final_state());
  EXPECT(update.status().is_error());
  EXPECT_EQ(static_cast<int>(update.status().refers_to()),
            static_cast<int>(zuvo::StatusMessageModel::Reference::kBreakpointCondition));
  EXPECT_EQ(update.status().description().format(),
            zuvo::ConditionEvaluationCostExceededPerBreakpointLimit);
}

TEST_CASE("debugger end to end: a breakpoint that expires in a second completes as expired") {
  const Hub hub;
  hub.Add(*At("expiring", "DebugTarget.java", "logged")
               .set_expires_in(std::make_unique<zuvo::TimestampModel>(zuvo::TimestampModel{1, 0}))
               .build());
  const Run run = RunTarget(hub, "", "wait expiring");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  MESSAGE("waited " << Reported(run.output, "waited millis") << " ms for the expiry");
  const v2::Breakpoint update = hub.Update("expiring");
  EXPECT(update.is_final_state());
  EXPECT(update.status().is_error());
  EXPECT_EQ(static_cast<int>(update.status().refers_to()),
            static_cast<int>(zuvo::StatusMessageModel::Reference::kBreakpointAge));
  EXPECT_EQ(update.status().description().format(), zuvo::SnapshotExpired);
}

TEST_CASE("debugger end to end: the hub's watch is closed in a process the program executes") {
  const Hub hub;
  hub.Add(*Ready());
  // Started with standard input, output and error alone, as the test process has descriptors of
  // its own open.
  const Run run = RunTarget(
      hub, "", "descriptors",
      "/bin/bash' -c 'for fd in /proc/$$/fd/*; do fd=${fd##*/}; "
      "((fd > 2)) && eval \"exec $fd>&-\"; done; exec \"$0\" \"$@\"' '" +
          kTargetDir + "/debug_target");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  // The program itself opens no socket, inotify instance or random source: those are the hub
  // client's, the watch's inotify descriptor and its wake-up socket pair, and none from writing the
  // update (the JDK's temporary files read a random source, its file channels keep a socket).
  static const std::regex kLine(
      R"(fd [0-9]+ (anon_inode:inotify|socket:\[[0-9]+\]|/dev/u?random) exec=(\w+)\n)");
  int hub_client = 0;
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), kLine), end; it != end; ++it) {
    CAPTURE((*it)[0].str());
    EXPECT_EQ((*it)[2].str(), "closed");
    ++hub_client;
  }
  EXPECT_EQ(hub_client, 3);
  EXPECT(hub.HasUpdate(kReadyId));
}

TEST_CASE("debugger end to end: a breakpoint in a class loaded later is set when it loads") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("later", "LaterLoaded.java", "later").build());
  hub.Add(*Done());
  const Run run = RunTarget(hub, "", "later");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  EXPECT(LogsContain(run, "INFO", "trying to activate pending breakpoint later"));
  const v2::Breakpoint update = hub.Update("later");
  ExpectCapture(update);
  EXPECT(Contains(update.stack_frames(0).function(), "LaterLoaded.run"));
  ExpectValue(FindArgument(update.stack_frames(0), "rounds"), "5");
  ExpectValue(FindLocal(update.stack_frames(0), "round"), "0");
}

TEST_CASE("debugger end to end: a class from the archive that the program's manifest names; lines "
          "without code move to the next line with code; an unreadable breakpoint file is named") {
  const int declaration = MarkedLine("LaterLoaded.java", "run-declaration");
  const int first = MarkedLine("LaterLoaded.java", "run-first");
  const int blank = MarkedLine("LaterLoaded.java", "run-end") + 1;
  const int twice = MarkedLine("LaterLoaded.java", "twice");
  REQUIRE(declaration + 1 == first);
  REQUIRE(twice > blank + 2);  // a comment and an annotation lie between them
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("later", "LaterLoaded.java", "later").build());
  hub.Add(*Done());
  hub.Add(*At("declared", "LaterLoaded.java", "run-declaration").build());
  zuvo::BreakpointBuilder between;
  between.set_id("between").set_location(std::string(kSourcePackage) + "LaterLoaded.java", blank);
  hub.Add(*between.build());
  std::ofstream(hub.path() + "/active/junk.v2proto", std::ios::binary) << "junk";
  const Run run = RunTarget(hub, "", "later", kTargetDir + "/debug_target_split");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  EXPECT(LogsContain(run, "ERROR",
                     "Breakpoint could not be deserialized: " + hub.path() +
                         "/active/junk.v2proto\n"));
  const v2::Breakpoint later = hub.Update("later");
  ExpectCapture(later);
  EXPECT(Contains(later.stack_frames(0).function(), "LaterLoaded.run"));
  ExpectValue(FindArgument(later.stack_frames(0), "rounds"), "5");
  struct Moved {
    const char* id;
    int line;
    const char* function;
  };
  for (const Moved m : {Moved{"declared", first, "LaterLoaded.run"},
                        Moved{"between", twice, "LaterLoaded.twice"}}) {
    CAPTURE(m.id);
    const v2::Breakpoint update = hub.Update(m.id);
    ExpectCapture(update);
    EXPECT_EQ(update.location().line(), m.line);
    EXPECT_EQ(update.stack_frames(0).location().line(), m.line);
    EXPECT(Contains(update.stack_frames(0).function(), m.function));
  }
}

TEST_CASE("debugger end to end: started through a link in another directory, the program finds "
          "the archive its manifest names beside the link's target, as the JVM does") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("later", "LaterLoaded.java", "later").build());
  hub.Add(*Done());
  // No lib/ lies beside the link: the JVM loads LaterLoaded from the target's lib/.
  const ScratchDir links;
  const std::string link = links.path() + "/debug_target_split";
  std::filesystem::create_symlink(std::filesystem::absolute(kTargetDir + "/debug_target_split"),
                                  link);
  const Run run = RunTarget(hub, "", "later", link);
  CAPTURE(run.output);
  ExpectCleanRun(run);
  const v2::Breakpoint later = hub.Update("later");
  ExpectCapture(later);
  EXPECT(Contains(later.stack_frames(0).function(), "LaterLoaded.run"));
  ExpectValue(FindArgument(later.stack_frames(0), "rounds"), "5");
}

TEST_CASE("debugger end to end: a program whose file was removed, or had another file renamed "
          "over it, while it ran reads its classes from the file it runs") {
  struct Case {
    const char* name;
    const char* change;  // shell commands in the program's directory
  };
  for (const Case c : {Case{"removed", "rm prog"},
                       Case{"renamed over", "cp /bin/true other && mv other prog"}}) {
    CAPTURE(c.name);
    const Hub hub;
    const ScratchDir dir;
    std::filesystem::copy_file(kTargetDir + "/debug_target", dir.path() + "/prog");
    // The breakpoints join the list only after the change, which follows the making of the
    // debugger's class path (logged at once): the debugger reads the class path for the first.
    hub.Add(*Ready(), "spare");
    // A call of the program's own method: the debugger reads the method's class file to judge it.
    hub.Add(*At("later", "LaterLoaded.java", "later").set_expressions({"twice(round + 4)"}).build(),
            "spare");
    hub.Add(*Done(), "spare");
    const Run run = RunCommand(
        "cd '" + dir.path() + "' && { ./prog -Dcom.vornel.zuvo.enable=true "
        "-Dcom.vornel.zuvo.disabled_override=true -Dcom.vornel.zuvo.hub.dir='" + hub.path() +
        "' --logbufsecs=0" + kStay + "run later & pid=$!; "
        "until grep -qs 'ClassPathLookup constructor time' \"$VORNEL_LOG_DIR\"/*INFO* || "
        "! kill -0 $pid; do sleep 0.05; done; " + c.change + " && mv '" + hub.path() +
        "'/spare/* '" + hub.path() + "/active/'; wait $pid; }");
    CAPTURE(run.output);
    ExpectCleanRun(run);
    const v2::Breakpoint later = hub.Update("later");
    ExpectCapture(later);
    EXPECT(Contains(later.stack_frames(0).function(), "LaterLoaded.run"));
    ExpectValue(FindArgument(later.stack_frames(0), "rounds"), "5");
    REQUIRE(later.evaluated_expressions_size() == 1);
    CAPTURE(later.evaluated_expressions(0).status().description().format());
    ExpectValue(&later.evaluated_expressions(0), "8");
  }
}

TEST_CASE("debugger end to end: a hub directory that its group may write is refused") {
  const Hub hub;
  REQUIRE(chmod(hub.path().c_str(), 0770) == 0);
  hub.Add(*Ready());
  // The program stays until the agent logged the refusal, which it does after the VM started.
  const Run run = RunTarget(hub, "", "await-log writable");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(LogsContain(run, "ERROR",
                     "Hub directory " + hub.path() +
                         " refused: it is writable by its group or by others"));
  EXPECT_FALSE(LogsContain(run, "INFO", "Attaching Java debuglet"));
  EXPECT_FALSE(hub.HasUpdate(kReadyId));
}

TEST_CASE("debugger end to end: a breakpoint the backend removes is dropped without an update") {
  const Hub hub;
  hub.Add(*Ready());
  hub.Add(*At("removed", "DebugTarget.java", "work").build());
  hub.Add(*Ready("zz-ready2"), "spare");
  const Run run = RunTarget(hub, "", "removed");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  EXPECT(hub.HasUpdate("zz-ready2"));
  EXPECT_FALSE(hub.HasUpdate("removed"));
}

TEST_CASE("debugger end to end: a canary is approved once its minimum duration has passed") {
  struct Case {
    int min_duration_ms;
    int watch_ms;  // how long the program waits for the approval once it saw the registration
    bool approved;
  };
  // The agent approves between two list calls, a second or less apart: a minimum of 3 s shows
  // whether it waited.
  for (const Case c : {Case{3000, 30000, true}, Case{600000, 3000, false}}) {
    CAPTURE(c.min_duration_ms);
    const Hub hub;
    hub.Add(*Ready());
    // The program lists the canary itself once it watches: the canary's period starts after that.
    hub.Add(*At("canary", "DebugTarget.java", "work").set_is_canary(true).build(), "spare");
    const Run run = RunTarget(
        hub, "-Dcom.vornel.zuvo.agent.min_canary_duration_ms=" + std::to_string(c.min_duration_ms),
        "canary canary " + std::to_string(c.watch_ms));
    CAPTURE(run.output);
    ExpectCleanRun(run);
    EXPECT_EQ(Contains(run.output, "canary approved\n"), c.approved);
    if (c.approved) {
      // The program may see the short-lived registered state or not, by the machine's load.
      EXPECT_GE(Reported(run.output, "approved after listed millis"), c.min_duration_ms);
    } else {
      EXPECT(Contains(run.output, "canary registered\n"));
    }
    EXPECT_EQ(ReadFile(hub.path() + "/canary/canary"),
              c.approved ? "approved\n" : "registered\n");
    if (c.approved) ExpectCapture(hub.Update("canary"));
  }
}

TEST_CASE("debugger end to end: by default the internals archive beside the program serves when "
          "the class path lacks the debugger's classes") {
  const Hub hub;
  const ScratchDir dir;
  for (const char* file : {"debug_target_bare", "zuvo_java_agent_internals.jar"}) {
    std::filesystem::copy_file(kTargetDir + "/" + file, dir.path() + "/" + file);
  }
  hub.Add(*Ready());
  hub.Add(*At("seven", "DebugTarget.java", "work").set_condition("i == 777").build());
  const Run run =
      RunTarget(hub, kTightLoopCost, "loop 1000", dir.path() + "/debug_target_bare");
  CAPTURE(run.output);
  ExpectCleanRun(run);
  EXPECT(LogsContain(run, "INFO",
                     "The debugger's Java classes are not on the application's class path: "
                     "loading them from the internals archive beside the agent"));
  EXPECT(LogsContain(run, "INFO",
                     "Loading internals from " + dir.path() + "/zuvo_java_agent_internals.jar"));
  const v2::Breakpoint seven = hub.Update("seven");
  ExpectCapture(seven);
  ExpectValue(FindArgument(seven.stack_frames(0), "i"), "777");

  // Without the archive beside it the same program has no debugger, and says where it looked.
  std::filesystem::remove(dir.path() + "/zuvo_java_agent_internals.jar");
  const Hub empty;
  const Run without = RunTarget(empty, "", "exit", dir.path() + "/debug_target_bare");
  CAPTURE(without.output);
  EXPECT_EQ(without.status, 0);
  EXPECT(LogsContain(without, "ERROR",
                     "Internals could not be initialized: the debugger's Java classes must be in " +
                         dir.path() +
                         "/zuvo_java_agent_internals.jar or on the application's class path"));
}

TEST_CASE("debugger end to end: a hub whose isEnabled throws three times and then answers false") {
  const Hub hub;
  const Run run = RunTarget(hub, "-Dcom.vornel.zuvotest.enabled_failures=3", "enabled-calls 4",
                            kTargetDir + "/debug_target_fakehub");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "isEnabled call 4\n"));
  EXPECT_FALSE(Contains(run.output, "isEnabled call 5\n"));
  EXPECT(LogsContain(run, "INFO", "] Debugger had 3 unsuccessful IsEnabled attempts.\n"));
  EXPECT(LogsContain(run, "WARNING", "] The debugger is disabled on this process.\n"));
  EXPECT_FALSE(LogsContain(run, "INFO", "Attaching Java debuglet"));
  EXPECT(LogsContain(run, "INFO", "Debugger threads terminated"));
}

TEST_CASE("debugger end to end: properties set the debugger's flags only; the VM's exit stops it") {
  const Hub hub;
  hub.Add(*Ready());
  const ScratchDir elsewhere;
  const Run run = RunTarget(hub,
                            "-Dcom.vornel.zuvo.agent.hub_retry_delay_ms=5000 "
                            "-Dcom.vornel.zuvo.agentX=1 -Dcom.vornel.zuvo.agent.log_dir='" +
                                elsewhere.path() + "'",
                            "wait zz-ready");
  CAPTURE(run.output);
  timespec ended;
  clock_gettime(CLOCK_REALTIME, &ended);
  ExpectCleanRun(run);
  MESSAGE("the process ended "
          << ended.tv_sec * 1000 + ended.tv_nsec / 1000000 - Reported(run.output, "main done at")
          << " ms after its main returned");
  EXPECT(LogsContain(run, "INFO",
                     "] Setting flag from system property: FLAG_hub_retry_delay_ms = 5000\n"));
  EXPECT(LogsContain(run, "WARNING",
                     "Ignoring system property com.vornel.zuvo.agent.log_dir: it names no flag of "
                     "the debugger"));
  EXPECT_FALSE(LogsContain(run, "", "agentX"));
  EXPECT(std::filesystem::is_empty(elsewhere.path()));
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
}  // namespace vurevured_java_agent
