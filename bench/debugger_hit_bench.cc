// Breakpoint hits: a loop calls a method doing about 20 µs of compiled work, and the breakpoint is
// on the loop's next line (debugger_hit/HitLoop.java). Each row is a process; the program prints
// the mean time of one call (or, for a snapshot, the longest and the first call). Rows: the
// packed program without the monitoring agent; with the debugger enabled and no breakpoint; a log
// point out of its quota and a false condition (on a local variable, and on a static field), on 1
// thread and on every CPU; a snapshot (its one hit). Beside them the JDK's java: plain, with a
// JVMTI agent whose breakpoint callback does nothing (the JVM's floor) or only reads the local
// variable of the condition (GetLocalLong: the JVM's floor for a condition on a local, on 1
// thread and on every CPU), and under JDWP through a JDI client (a SUSPEND_NONE breakpoint; for
// the snapshot a SUSPEND_EVENT_THREAD one on the snapshot's line that reads every frame and its
// variables before resuming).
//
// Printed: µs added per hit against the matching plain run, the cost of one thread-CPU clock read,
// and the ratios with their goals: idle agent at most 1.02 times no agent; a hit at most 1.3 times
// no agent per call (a false condition on a local on 1 thread and on every CPU) and at most 0.5
// times JDWP's added time; a snapshot at most 0.2 times JDWP's mean read-and-resume (the snapshot's
// longest call, the least of its runs', and its first call, which holds the hit, against the idle
// agent's). The work's size is measured once and given to every run, and the rows of per-call
// means run in turn, each run with a hub of its own.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace {

namespace zuvo = zuraradi::zuvo;

const std::string kDir = VORNEL_DEBUGGER_HIT_DIR;
const std::string kJava = std::string(VORNEL_JDK_HOME) + "/bin/java";

int MarkedLine(const std::string& name) {
  const int line = bench::MarkedSourceLine(VORNEL_DEBUGGER_HIT_SOURCE, name);
  if (line == 0) {
    fprintf(stderr, "no line marked %s\n", name.c_str());
    exit(1);
  }
  return line;
}

// The numbers printed after each of `keys` by the command, -1 for a missing one (the output
// shown).
std::vector<double> RunOnceKeys(const std::string& command, const std::vector<std::string>& keys) {
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::vector<double>(keys.size(), -1);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  std::vector<double> values;
  for (const std::string& key : keys) {
    const size_t at = output.find(key + " ");
    if (at == std::string::npos) {
      fprintf(stderr, "no \"%s\" in the output of %s:\n%s\n", key.c_str(), command.c_str(),
              output.c_str());
      values.push_back(-1);
    } else {
      values.push_back(atof(output.c_str() + at + key.size() + 1));
    }
  }
  return values;
}

double RunOnce(const std::string& command, const std::string& key) {
  return RunOnceKeys(command, {key})[0];
}

// The longest and the first call of a program's runs.
struct TimedCalls {
  std::vector<double> longest, first;

  // Adds the two numbers of one run (exits on a missing one).
  void Add(const std::vector<double>& values) {
    if (values[0] < 0 || values[1] < 0) exit(1);
    longest.push_back(values[0]);
    first.push_back(values[1]);
  }
  // A run's longest call is often one the host held for some milliseconds while the thread was on
  // its processor (no switch of it in the scheduler's trace, and as often without the agent):
  // such a pause falls in some runs, at any call, while a pause the program's agent causes falls
  // in every run. The least of the runs' longest calls is the pause every run has.
  double LeastLongest() const { return *std::min_element(longest.begin(), longest.end()); }
  double MedianLongest() const { return bench::Median(longest); }
  double MedianFirst() const { return bench::Median(first); }
};

double Median(const std::string& command, const std::string& key, int runs) {
  std::vector<double> values;
  for (int i = 0; i < runs; ++i) {
    const double value = RunOnce(command, key);
    if (value < 0) exit(1);
    values.push_back(value);
  }
  return bench::Median(values);
}

// A hub directory with the ready breakpoint and `breakpoint` (when given), removed at the end.
class BenchHub {
 public:
  explicit BenchHub(const zuvo::BreakpointModel* breakpoint) : dir_("debugger_hit") {
    path_ = dir_.path();
    for (const char* sub : {"active", "updates", "canary"}) {
      mkdir((path_ + "/" + sub).c_str(), 0700);
    }
    zuvo::BreakpointBuilder ready;
    ready.set_id("zz-ready").set_location("com/vornel/bench/HitLoop.java", MarkedLine("ready"));
    Add(*ready.build());
    if (breakpoint != nullptr) Add(*breakpoint);
  }

  // The packed program's options for this hub.
  std::string Options() const {
    return "-Dcom.vornel.zuvo.enable=true -Dcom.vornel.zuvo.disabled_override=true "
           "-Dcom.vornel.zuvo.hub.dir=" + path_ + " -Dbench.ready=" + path_ +
           "/updates/zz-ready.v2proto";
  }

 private:
  void Add(const zuvo::BreakpointModel& model) {
    const zuvo::SerializedBreakpoint serialized = zuvo::BreakpointToSerializedProto(model);
    std::ofstream(path_ + "/active/" + serialized.id + ".v2proto", std::ios::binary)
        << serialized.data;
  }

  bench::ScratchDir dir_;
  std::string path_;
};

// The work's rounds for every run once sized (" -Dbench.rounds=N"): the rows then compare the
// same work, not each process's own sizing of it on a machine whose load varies.
std::string work_rounds;

std::string Ours(const std::string& options, int threads, long calls, const char* mode) {
  return "'" + kDir + "/hit_loop' --uid= " + options + work_rounds + " run " +
         std::to_string(threads) + " " + std::to_string(calls) + " " + mode;
}

// A row of the packed program's per-call means: its breakpoint (none for the idle agent) and
// options, or no agent at all.
struct MeanRow {
  bool agent;
  const zuvo::BreakpointModel* breakpoint;
  std::string options;
  int threads;
};

// The median per-call mean of each row, the rows run in turn `runs` times: a machine whose load
// drifts over the minutes of a bench meets every row alike, where rows run one after another
// compared one row's quiet minute with another's busy one. Each run has a hub of its own, so
// that every run waits for the ready breakpoint's hit: with the ready update of the run before,
// the loop starts before the agent has armed the breakpoint under test, and its first calls go
// unhit.
std::vector<double> InterleavedMeans(const std::vector<MeanRow>& rows, long calls, int runs) {
  std::vector<std::vector<double>> values(rows.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t r = 0; r < rows.size(); ++r) {
      const MeanRow& row = rows[r];
      double value;
      if (row.agent) {
        const BenchHub hub(row.breakpoint);
        value = RunOnce(Ours(hub.Options() + row.options, row.threads, calls, "mean"),
                        "per call ns");
      } else {
        value = RunOnce(Ours(row.options, row.threads, calls, "mean"), "per call ns");
      }
      if (value < 0) exit(1);
      values[r].push_back(value);
    }
  }
  std::vector<double> medians;
  for (const std::vector<double>& row : values) medians.push_back(bench::Median(row));
  return medians;
}

std::string Plain(const std::string& options, int threads, long calls, const char* mode) {
  return kJava + " " + options + work_rounds + " -cp '" + kDir +
         "/hit_loop.jar' com.vornel.bench.HitLoop " + std::to_string(threads) + " " +
         std::to_string(calls) + " " + mode;
}

// A free loopback port (free when asked).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The program under JDWP with the JDI client attached (`policy`: "none" or "snapshot") and its
// breakpoint on the line marked `line`, the program run in `mode`.
std::string UnderJdwp(const std::string& policy, const char* line, long calls, const char* mode) {
  const std::string scratch = "/tmp/debugger_hit_jdwp_" + std::to_string(getpid());
  const std::string port = std::to_string(FreePort());
  const std::string ready = scratch + "/ready";
  const std::string listening = scratch + "/listening";
  return "rm -rf " + scratch + "; mkdir -p " + scratch + "; " + kJava + " -cp '" + kDir +
         "/jdi' JdiHit " + port + " " + std::to_string(MarkedLine(line)) + " " + policy + " " +
         ready + " " + listening + " & while [ ! -e " + listening + " ]; do sleep 0.05; done; " +
         Plain("-agentlib:jdwp=transport=dt_socket,server=n,suspend=y,address=127.0.0.1:" + port +
                   " -Dbench.ready=" + ready,
               1, calls, mode) +
         "; wait; rm -rf " + scratch;
}

// Nanoseconds of one read of the calling thread's CPU clock.
double ThreadClockReadNanos() {
  constexpr int kReads = 1000000;
  timespec now;
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      bench::DoNotOptimize(now);
    }
    rounds.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
            .count() /
        kReads);
  }
  return bench::Median(rounds);
}

void Goal(const char* what, double ratio, double goal) {
  printf("  %-58s %6.3f (goal at most %.2f%s)\n", what, ratio, goal, ratio <= goal ? "" : ", MISSED");
}

}  // namespace

int main() {
  // The packed program's logs go to a directory of the bench's own, removed at the end.
  const bench::ScratchDir logs("debugger_hit_logs");
  if (!logs.path().empty()) setenv("VORNEL_LOG_DIR", logs.path().c_str(), 1);
  const char* runs_text = getenv("DEBUGGER_HIT_RUNS");
  const int runs = runs_text != nullptr ? atoi(runs_text) : 3;
  constexpr long kCalls = 30000;      // about 0.6 s a thread
  constexpr long kJdwpCalls = 5000;   // JDWP's snapshot costs far more a hit
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int threads = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  const int hit = MarkedLine("hit");

  zuvo::BreakpointBuilder logpoint;
  logpoint.set_id("log")
      .set_location("com/vornel/bench/HitLoop.java", hit)
      .set_action(zuvo::BreakpointModel::Action::kLog)
      .set_log_message_format("call $0")
      .set_expressions({"c"});
  zuvo::BreakpointBuilder condition;
  condition.set_id("condition")
      .set_location("com/vornel/bench/HitLoop.java", hit)
      .set_condition("c == -1");
  // The same on a static field: JDK 17 reads a local variable through a VM operation (a
  // safepoint) at every hit, a static field through JNI without one.
  zuvo::BreakpointBuilder static_condition;
  static_condition.set_id("static_condition")
      .set_location("com/vornel/bench/HitLoop.java", hit)
      .set_condition("sink == -1");
  zuvo::BreakpointBuilder snapshot;
  snapshot.set_id("snapshot").set_location("com/vornel/bench/HitLoop.java", MarkedLine("timed"));
  const std::unique_ptr<zuvo::BreakpointModel> log_model = logpoint.build();
  const std::unique_ptr<zuvo::BreakpointModel> condition_model = condition.build();
  const std::unique_ptr<zuvo::BreakpointModel> static_condition_model = static_condition.build();
  const std::unique_ptr<zuvo::BreakpointModel> snapshot_model = snapshot.build();
  // The condition stays armed over every hit: its cost limit is raised out of the way.
  const std::string raised_cost = " -Dcom.vornel.zuvo.agent.max_condition_cost=100";
  const std::string no_agent = "--java_agent_in_launcher=false";

  const double rounds = Median(Plain("", 1, 0, "rounds"), "work rounds", runs);
  work_rounds = " -Dbench.rounds=" + std::to_string(static_cast<long>(rounds));
  const std::vector<double> one_thread = InterleavedMeans(
      {{false, nullptr, no_agent, 1},
       {true, nullptr, "", 1},
       {true, log_model.get(), "", 1},
       {true, condition_model.get(), raised_cost, 1},
       {true, static_condition_model.get(), raised_cost, 1}},
      kCalls, runs);
  const double base_1 = one_thread[0], idle = one_thread[1], log_1 = one_thread[2],
               cond_1 = one_thread[3], static_1 = one_thread[4];
  const std::vector<double> every_cpu = InterleavedMeans(
      {{false, nullptr, no_agent, threads},
       {true, log_model.get(), "", threads},
       {true, condition_model.get(), raised_cost, threads},
       {true, static_condition_model.get(), raised_cost, threads}},
      kCalls, runs);
  const double base_n = every_cpu[0], log_n = every_cpu[1], cond_n = every_cpu[2],
               static_n = every_cpu[3];
  const std::vector<std::string> timed_keys = {"longest call ns", "first call ns"};
  TimedCalls timed_idle, timed_snapshot;
  // More runs for the longest call: the least of them is what every run has.
  const int longest_runs = std::max(runs, 7);
  // The idle agent's runs and the snapshot's alternate, so that both meet the machine alike, and
  // each has a hub of its own, so that both wait for the ready breakpoint's hit: with the ready
  // update of the run before, the loop starts without waiting for the agent to arm anything.
  for (int i = 0; i < longest_runs; ++i) {
    {
      const BenchHub hub(nullptr);
      timed_idle.Add(RunOnceKeys(Ours(hub.Options(), 1, kCalls, "longest"), timed_keys));
    }
    const BenchHub hub(snapshot_model.get());  // a snapshot completes at its first hit
    timed_snapshot.Add(RunOnceKeys(Ours(hub.Options(), 1, kCalls, "longest"), timed_keys));
  }
  const double java = Median(Plain("", 1, kCalls, "mean"), "per call ns", runs);
  const double nop = Median(Plain("'-agentpath:" + std::string(VORNEL_DEBUGGER_HIT_NOP_AGENT) +
                                      "=Lcom/vornel/bench/HitLoop;,loop," + std::to_string(hit) +
                                      "'",
                                  1, kCalls, "mean"),
                            "per call ns", runs);
  // A local read costs the JVM a VM operation at every hit: fewer calls keep the row short.
  const double nop_read =
      Median(Plain("'-agentpath:" + std::string(VORNEL_DEBUGGER_HIT_NOP_AGENT) +
                       "=Lcom/vornel/bench/HitLoop;,loop," + std::to_string(hit) + ",c'",
                   1, kJdwpCalls, "mean"),
             "per call ns", runs);
  // The same on every CPU: each read stops every thread at a safepoint, so reads from several
  // threads queue behind one another.
  const double java_n = Median(Plain("", threads, kJdwpCalls, "mean"), "per call ns", runs);
  const double nop_read_n =
      Median(Plain("'-agentpath:" + std::string(VORNEL_DEBUGGER_HIT_NOP_AGENT) +
                       "=Lcom/vornel/bench/HitLoop;,loop," + std::to_string(hit) + ",c'",
                   threads, kJdwpCalls, "mean"),
             "per call ns", runs);
  const double jdwp = Median(UnderJdwp("none", "hit", kCalls, "mean"), "per call ns", runs);
  // JDWP's read-and-resume on our snapshot's line, in the same loop: it reads the same frames and
  // variables as our capture does (the breakpoint's method and main).
  const double java_timed = Median(Plain("", 1, kCalls, "longest"), "per call ns", runs);
  const double jdwp_snapshot =
      Median(UnderJdwp("snapshot", "timed", kJdwpCalls, "longest"), "per call ns", runs);

  auto us = [](double nanos) { return nanos / 1000; };
  printf("debugger hit (a call of about 20 µs, medians of %d runs, %d threads for the rows on "
         "every CPU)\n", runs, threads);
  printf("  no agent: %.2f µs a call (1 thread), %.2f µs (%d threads); plain java %.2f µs\n",
         us(base_1), us(base_n), threads, us(java));
  printf("  µs added per hit: idle agent %.3f; log point out of quota %.3f (1 thread), %.3f "
         "(%d threads)\n",
         us(idle - base_1), us(log_1 - base_1), us(log_n - base_n), threads);
  printf("  µs added per hit: false condition on a local %.3f (1 thread), %.3f (%d threads); on "
         "a static field %.3f (1 thread), %.3f (%d threads)\n",
         us(cond_1 - base_1), us(cond_n - base_n), threads, us(static_1 - base_1),
         us(static_n - base_n), threads);
  printf("  µs added per hit: nop JVMTI callback %.3f; JDWP SUSPEND_NONE %.3f; JDWP read and "
         "resume %.3f; our snapshot (its one hit) %.1f\n",
         us(nop - java), us(jdwp - java), us(jdwp_snapshot - java_timed),
         us(timed_snapshot.LeastLongest() - timed_idle.LeastLongest()));
  printf("  our snapshot's longest call, the least of %d runs: %.1f µs (idle agent's %.1f); "
         "medians %.1f (idle agent's %.1f)\n",
         longest_runs, us(timed_snapshot.LeastLongest()), us(timed_idle.LeastLongest()),
         us(timed_snapshot.MedianLongest()), us(timed_idle.MedianLongest()));
  printf("  our snapshot's hit alone (the first call, which holds it, against the idle agent's "
         "first): %.1f µs added\n",
         us(timed_snapshot.MedianFirst() - timed_idle.MedianFirst()));
  printf("  µs added per hit: JVMTI callback reading the local (GetLocalLong) %.3f (1 thread), "
         "%.3f (%d threads), so false condition on a local / that read: %.3f (1 thread), %.3f "
         "(%d threads)\n",
         us(nop_read - java), us(nop_read_n - java_n), threads,
         (cond_1 - base_1) / (nop_read - java), (cond_n - base_n) / (nop_read_n - java_n),
         threads);
  printf("  one thread-CPU clock read: %.3f µs\n", us(ThreadClockReadNanos()));
  const double jdwp_added = jdwp - java;
  Goal("idle agent / no agent", idle / base_1, 1.02);
  Goal("log point hit / no agent, per call", log_1 / base_1, 1.3);
  Goal("false condition (local) hit / no agent, per call", cond_1 / base_1, 1.3);
  Goal(("false condition (local) hit / no agent, per call, " + std::to_string(threads) +
        " threads").c_str(),
       cond_n / base_n, 1.3);
  Goal("false condition (static field) hit / no agent, per call", static_1 / base_1, 1.3);
  Goal("log point added / JDWP added", (log_1 - base_1) / jdwp_added, 0.5);
  Goal("false condition (local) added / JDWP added", (cond_1 - base_1) / jdwp_added, 0.5);
  Goal("false condition (static field) added / JDWP added", (static_1 - base_1) / jdwp_added,
       0.5);
  Goal("snapshot added / JDWP read-and-resume added",
       (timed_snapshot.LeastLongest() - timed_idle.LeastLongest()) / (jdwp_snapshot - java_timed),
       0.2);
  Goal("snapshot's hit (first call) added / JDWP read-and-resume added",
       (timed_snapshot.MedianFirst() - timed_idle.MedianFirst()) / (jdwp_snapshot - java_timed),
       0.2);
  return 0;
}
