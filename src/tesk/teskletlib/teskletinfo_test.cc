// The cluster task's record, read once per process from the environment: every row runs in a
// forked child with its own environment.
#include "tesk/teskletlib/teskletinfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/strings/str_format.h"
#include "tesk/teskletlib/migration_info.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

// Checks the task record by forking a child for each environment and comparing what the child
// prints with the expected lines. RunWithEnvironment sets the variables in the child, runs the
// test's body there and returns the child's "result: " and "log: " lines to the parent, which does
// most of the checking. The order matters: variables, flags and the migration directory must be
// set before the body's first TeskletInfo call, because that call fixes the record. The two parser
// tests need no child, as they depend only on their arguments. Tests that depend on what the
// process did before ask for a fresh process first.
extern char** environ;

namespace tesk {
namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

// Leaves the child with none of the node agent's variables but `env`, and no migration count.
void SetEnvironment(const Env& env) {
  // The names are collected first and removed afterwards, because unsetenv changes the array that
  // this loop walks and could make it skip entries.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // For an entry without "=", find returns npos and substr takes the whole entry as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("TESK_", 0) == 0) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  // These names lack the "TESK_" prefix, so the sweep above leaves them. Inherited from the shell
  // that runs the test, they could change the locality, the host:port log line or the session id.
  for (const char* name :
       {"LOCKSERVICE_LOCALITY", "RUNNING_UNDER_ORVANE", "ORVANE_PELMAR_WORKING_DIR"}) {
    unsetenv(name);
  }
  // This comes after the removal, so that a row's own "TESK_" variables survive. With a name given
  // twice the last value stays. Env holds bare pointers, so their strings must live until this
  // call.
  for (const auto& [name, value] : env) setenv(name, value, 1);
  // A body that needs a migration count sets its own directory later, as the session id test does.
  migration_internal::SetMigrationDirForTesting("/nonexistent/migration");
}

// Runs `body` in a child after SetEnvironment; returns its "result:" token lines and the log
// records of the record's unit ("log: " lines), in order.
std::vector<std::string> RunWithEnvironment(const Env& env, const std::function<void()>& body) {
  // What the body changes, such as variables, flags or the record itself, stays in the child; only
  // its output comes back.
  const testing::ChildResult result = testing::RunInChild([&] {
    SetEnvironment(env);
    // The capture starts before the body, since the record logs while it is being made, at the
    // first operation.
    testing::LogRecords logs({"teskletinfo.cc"});
    body();
    // Records are printed after the body has finished, so in the returned lines every "log: " line
    // follows the "result: " lines, whatever the real order was.
    for (const std::string& line : logs.Take()) fprintf(stderr, "log: %s\n", line.c_str());
  });
  CAPTURE(result.output);
  // A child that ends abnormally fails the test here, so a test of a fatal check has to call
  // RunInChild itself.
  EXPECT(result.exited);
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    // Other output of the child is dropped and cannot upset a comparison. Calling rfind with
    // position 0 tests for a prefix.
    if (line.rfind("log: ", 0) == 0 || line.rfind("result: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Asks the operations one after another in the same process and puts the answers on one line as
// "name=value" tokens separated by spaces. The callers look for single tokens in it.
std::string Summary(uint16_t port) {
  // These start values are ones the operation would not give, so a row that expects "user=" and
  // "index=0" without a handle proves that the out-parameters are written even when there is no
  // user.
  std::string user = "-", job = "-";
  int index = -99;
  const bool under = TeskletInfo::RunningUnderTesklet();
  TeskletInfo::GetTaskInfo(&user, &job, &index);
  ClientTaskInfo info;
  // On false the struct keeps its defaults, which is where "uid=0" and "group=-1/-1/-1" of the row
  // without a handle come from.
  const bool filled = TeskletInfo::GetTaskInfo(&info);
  std::string states;
  for (const auto& [state, count] : info.task_state_count_map) {
    // The map iterates in key order, so "RUNNING:3 DEAD:1" comes out as "DEAD:1,RUNNING:3".
    states += (states.empty() ? "" : ",") + state + ":" + std::to_string(count);
  }
  // A second struct keeps the port lookup apart from the plain record. It can be partly filled on
  // failure: the row with another task's host name expects found=0 together with port=80 and
  // cell=xx.
  ClientTaskInfo located;
  bool found;
  {
    // The Locked operation needs the mutex held. The block releases it before the format call
    // below, where UtsNsEnabled takes the same mutex itself.
    core::MutexLock l(TeskletInfo::DataMutex());
    found = TeskletInfo::GetTaskInfoLocked(port, &located);
  }
  return core::StrFormat(
      "under=%d user=%s job=%s index=%d info=%d uid=%d group=%d/%d/%d states=%s mnt=%d uts=%d "
      "restart=%d failure=%d/%s/%s found=%d port=%d port_name=%s cell=%s locality=%s tns=%s",
      under, user, job, index, filled, info.task_uid, info.instance_group_id,
      info.instance_group_logical_index, info.instance_group_size, states, info.mnt_ns_enabled,
      TeskletInfo::UtsNsEnabled(), info.last_task_restart_time, info.last_task_failure_time,
      info.last_task_failure_state, info.last_task_failure_text, found, located.port,
      located.port_name, located.cell, located.lockservice_locality, located.tns_path);
}

TEST_CASE("TeskletInfo reads the task from the environment (one child per row)") {
  struct Case {
    const char* name;
    Env env;
    // Only the tokens a row is about; the others are not checked.
    std::vector<std::string> want;  // tokens of the summary
    // The complete list of expected records, in order; an empty list means that nothing may be
    // logged.
    std::vector<std::string> logs;
    uint16_t port = 0;
  };
  // Expected once per child, although Summary calls several operations.
  const char* kNoHostports = "log: I : No Tesk task hostports found in the environment";
  // The uid rows show the precedence: "TESK_TASK_UID" wins; then a number before a colon ("j.9:x"
  // gives 9); then a suffix of decimal digits ("0123" gives 123); without a suffix, the handle's
  // number (12345). The hex suffix "0a1f" gives -1. A group with an unset member falls back to the
  // task index as a group of one, 3/0/1, while a negative member makes all three -1. A bad state
  // count empties the record's whole map, although the parser itself keeps the earlier pairs.
  const Case cases[] = {
      {"no handle",
       {},
       {"under=0", "user=", "job=", "index=0", "info=0", "uid=0", "group=-1/-1/-1", "found=0"},
       {}},
      {"prefixed handle with a hex suffix",
       {{"TESK_TASK_HANDLE", "logs.3.my.job.alice.12345.0a1f"}},
       {"under=1", "user=alice", "job=my.job", "index=3", "info=1", "uid=-1", "group=3/0/1",
        "found=0", "port=0"},
       {kNoHostports}},
      {"handle without suffix gives the uid",
       {{"TESK_TASK_HANDLE", "3.my.job.alice.12345"}},
       {"user=alice", "job=my.job", "index=3", "uid=12345"},
       {kNoHostports}},
      {"a suffix of decimal digits is still the suffix",
       {{"TESK_TASK_HANDLE", "3.my.job.alice.12345.0123"}},
       {"user=alice", "job=my.job", "index=3", "uid=123"},
       {kNoHostports}},
      {"the uid variable wins",
       {{"TESK_TASK_HANDLE", "3.my.job.alice.12345"}, {"TESK_TASK_UID", "77"}},
       {"uid=77"},
       {kNoHostports}},
      {"a uid before a colon",
       {{"TESK_TASK_HANDLE", "3.j.9:x.u.5.1a"}},
       {"user=u", "job=j.9:x", "index=3", "uid=9"},
       {kNoHostports}},
      {"installer handle",
       {{"TESK_TASK_HANDLE", "Ibuild.alice.7"}},
       {"user=alice", "job=Ibuild", "index=-1", "uid=7", "group=-1/0/1"},
       {kNoHostports}},
      {"state counts",
       {{"TESK_TASK_HANDLE", "3.j.u.1"}, {"TESK_TASK_STATE_COUNT_MAP", "RUNNING:3 DEAD:1"}},
       {"states=DEAD:1,RUNNING:3"},
       {kNoHostports}},
      {"a state count that is no number",
       {{"TESK_TASK_HANDLE", "3.j.u.1"}, {"TESK_TASK_STATE_COUNT_MAP", "DEAD:1 RUNNING:x"}},
       {"states="},
       {kNoHostports}},
      {"instance group with a negative member",
       {{"TESK_TASK_HANDLE", "3.j.u.1"},
        {"TESK_INSTANCE_GROUP_ID", "2"},
        {"TESK_INSTANCE_GROUP_LOGICAL_INDEX", "0"},
        {"TESK_INSTANCE_GROUP_SIZE", "-4"}},
       {"group=-1/-1/-1"},
       {kNoHostports}},
      {"instance group",
       {{"TESK_TASK_HANDLE", "3.j.u.1"},
        {"TESK_INSTANCE_GROUP_ID", "2"},
        {"TESK_INSTANCE_GROUP_LOGICAL_INDEX", "0"},
        {"TESK_INSTANCE_GROUP_SIZE", "4"}},
       {"group=2/0/4"},
       {kNoHostports}},
      {"instance group with a member unset",
       {{"TESK_TASK_HANDLE", "3.j.u.1"},
        {"TESK_INSTANCE_GROUP_ID", "2"},
        {"TESK_INSTANCE_GROUP_SIZE", "4"}},
       {"group=3/0/1"},
       {kNoHostports}},
      {"booleans and history",
       {{"TESK_TASK_HANDLE", "3.j.u.1"},
        {"TESK_MNT_NS_ENABLED", "Yes"},
        {"TESK_UTS_NS_ENABLED", "on"},
        {"TESK_LAST_TASK_RESTART_TIME", "1700000000x"},
        {"TESK_LAST_TASK_FAILURE_TIME", "12"},
        {"TESK_LAST_TASK_FAILURE_STATE", "DEAD"},
        {"TESK_LAST_TASK_FAILURE_TEXT", "oom"}},
       {"mnt=1", "uts=0", "restart=1700000000", "failure=12/DEAD/oom"},
       {kNoHostports}},
      {"no host:ports under Orvane",
       {{"TESK_TASK_HANDLE", "3.j.u.1"}, {"RUNNING_UNDER_ORVANE", "true"}},
       {"found=0"},
       {"log: I : No Tesk task hostports found in the environment (this is expected because of "
        "running under Orvane)"}},
      {"the longer host name of a port wins",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:80,stats.3.job.alice.xx.tesk.d.t:80"}},
       {"found=1", "port=80", "port_name=stats", "cell=xx", "locality=xx",
        "tns=/tns/xx/tesk/xx/tns/alice/job/3:stats"},
       {},
       80},
      {"the locality is the cell before its dash; the path is in lower case",
       {{"TESK_TASK_HANDLE", "3.Job.Alice.9"},
        {"TESK_TASK_HOSTPORTS", "3.Job.Alice.Ab-cd.tesk.d.t:80"}},
       {"found=1", "port=80", "port_name=", "cell=Ab-cd", "locality=Ab",
        "tns=/tns/ab/tesk/ab-cd/tns/alice/job/3"},
       {}},
      {"the locality variable wins",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"LOCKSERVICE_LOCALITY", "loc"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.ab-cd.tesk.d.t:80"}},
       {"found=1", "locality=loc", "tns=/tns/loc/tesk/ab-cd/tns/alice/job/3"},
       {}},
      {"port above 65535 and the lowest port",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS",
         "3.job.alice.xx.tesk.d.t:70000,3.job.alice.xx.tesk.d.t:90,3.job.alice.xx.tesk.d.t:81"}},
       {"found=1", "port=81"},
       {"log: W : Tesk port exceeds uint16 max: 70000"}},
      {"no valid port",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"}, {"TESK_TASK_HOSTPORTS", "h:abc"}},
       {"found=0", "port=0"},
       {"log: W : Tesk port is not a number: abc", "log: W : hostports with no valid host:ports"}},
      {"an item that is no host:port ends the list",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:82,bad,3.job.alice.xx.tesk.d.t:81"}},
       {"found=1", "port=82"},
       {}},
      {"a port that is not listed",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:80"}},
       {"found=0", "port=0"},
       {"log: E TeskletInfo::GetTaskInfo: Listening port 90 not found."},
       90},
      {"a host name of another task",
       {{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS", "http.4.job.alice.xx.tesk.d.t:80"}},
       {"found=0", "port=80", "port_name=http", "cell=xx", "tns="},
       {"log: E TeskletInfo::GetTaskInfo: Couldn't match DNS name \"http.4.job.alice.xx.tesk.d.t\"",
        "log: E                                   against pattern "
        "\"(?:([^.]+)\\.)?3\\.job\\.alice\\.([^.]+)\\.tesk\\.[^.]+\\.[^.]+\""}},
  };
  // In the host:port rows, 70000 is dropped with a warning, as it exceeds 65535, and port 0 then
  // picks 81 over 90. The item "bad" ends the list, so the 81 after it is not seen and 82 is the
  // lowest. "Ab-cd" gives the locality "Ab", and only the path is put in lower case.
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const std::vector<std::string> lines =
        RunWithEnvironment(c.env, [&c] { fprintf(stderr, "result: %s\n", Summary(c.port).c_str()); });
    std::vector<std::string> logs;
    std::string summary;
    for (const std::string& line : lines) {
      if (line.rfind("log: ", 0) == 0) {
        logs.push_back(line);
      } else {
        // The prefix "result: " is 8 characters long. The added spaces let the first and last
        // tokens match as whole tokens too: "port=8" does not match "port=80", and "tns=" matches
        // only an empty path. If the child printed no result, the summary stays empty and every
        // token fails.
        summary = " " + line.substr(8) + " ";
      }
    }
    CAPTURE(summary);
    for (const std::string& token : c.want) {
      CAPTURE(token);
      EXPECT_NE(summary.find(" " + token + " "), std::string::npos);
    }
    EXPECT(logs == c.logs);
  }
}

TEST_CASE("TeskCell: the cell variable, else the cell of the task's host name (child)") {
  struct Case {
    Env env;
    const char* want;
  };
  // The first row has both sources, and the variable "qq" beats the host name's "xx". The last row
  // has neither and expects an empty cell.
  const Case cases[] = {
      {{{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_CELL", "qq"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:80"}},
       "qq"},
      {{{"TESK_TASK_HANDLE", "3.job.alice.9"},
        {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:80"}},
       "xx"},
      {{{"TESK_TASK_HANDLE", "3.job.alice.9"}}, ""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = RunWithEnvironment(c.env, [] {
      fprintf(stderr, "result: %s\n", TeskletInfo::TeskCell().c_str());
    });
    // Calling front() on an empty vector is undefined, so the test must stop here if the child
    // printed nothing.
    REQUIRE_GE(lines.size(), 1u);
    // The result is the first line because log records are printed after the body; a record about
    // missing host:ports may follow and is not compared.
    EXPECT_EQ(lines.front(), std::string("result: ") + c.want);
  }
}

TEST_CASE("an override of the scaling factor is logged when the record is made (child)") {
  struct Case {
    double value;
    std::vector<std::string> logs;
  };
  // A NaN fails every ordered comparison, so a check such as value >= 0 would miss it; the last
  // row requires that it is logged all the same.
  const Case cases[] = {
      {-1, {}},
      {2.5, {"log: I Using the value of --override_vcu_scaling_factor=2.5"}},
      {std::nan(""), {"log: I Using the value of --override_vcu_scaling_factor=nan"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.value);
    const std::vector<std::string> lines =
        RunWithEnvironment({{"TESK_MILLIVCUS_PER_CPU", "1500"}}, [&c] {
          // This must come before the first operation, which makes the record and logs the
          // override. The parent's flag is untouched.
          FLAGS_override_vcu_scaling_factor = c.value;
          // Two calls with one expected line show that the message belongs to the making of the
          // record, not to each call.
          TeskletInfo::RunningUnderTesklet();
          TeskletInfo::RunningUnderTesklet();
        });
    // The body prints no result, so these lines are log records only.
    EXPECT(lines == c.logs);
  }
}

TEST_CASE("threads asking at once share one record (child, several threads, fresh process)") {
  // The child forks from a process of one thread: any thread an earlier test started (a started
  // thread starts the process's watchers too) would make the child's threads unsupported under
  // ThreadSanitizer.
  if (!testing::RunsInFreshProcess(
          "threads asking at once share one record (child, several threads, fresh process)")) {
    return;
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const std::vector<std::string> lines = RunWithEnvironment(
      {{"TESK_TASK_HANDLE", "3.job.alice.9"},
       {"TESK_TASK_HOSTPORTS", "3.job.alice.xx.tesk.d.t:80"}},
      [] {
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          // No operation has run in this child yet, so the threads compete for the first call and
          // with it for making the record and its host:port map.
          threads.emplace_back([&mismatches] {
            for (int i = 0; i < kRounds; ++i) {
              ClientTaskInfo info;
              // All three operations must agree with the environment in each of the 8 * 200 = 1600
              // rounds; a half-made record would show up as a mismatch.
              const bool ok = TeskletInfo::GetTaskInfo(&info) && info.user == "alice" &&
                              TeskletInfo::TeskCell() == "xx" &&
                              TeskletInfo::RunningUnderTesklet();
              if (!ok) mismatches.fetch_add(1);
            }
          });
        }
        // Joining comes before the count is read and before the vector goes away, since destroying
        // a joinable std::thread terminates the process.
        for (std::thread& t : threads) t.join();
        fprintf(stderr, "result: mismatches=%d\n", mismatches.load());
      });
  // Comparing the whole list also rules out any log record.
  EXPECT(lines == std::vector<std::string>{"result: mismatches=0"});
}

TEST_CASE("TaskHandle without a handle ends the process (child)") {
  const testing::ChildResult result = testing::RunInChild([] {
    SetEnvironment({});
    TeskletInfo::TaskHandle();
  });
  EXPECT(result.Aborted());
  // The expected text includes the source of the checked condition, so renaming c or task_handle
  // in the implementation changes it.
  EXPECT_NE(result.output.find("Check failed: !c->task_handle.empty() : No Tesk task handle found "
                               "in the environment"),
            std::string::npos);
  // The second child shows that the same call returns the handle unchanged when there is one.
  const testing::ChildResult with_handle = testing::RunInChild([] {
    SetEnvironment({{"TESK_TASK_HANDLE", "3.j.u.1"}});
    fprintf(stderr, "%s\n", TeskletInfo::TaskHandle().c_str());
  });
  EXPECT_EQ(with_handle.output, "3.j.u.1\n");
}

TEST_CASE("ParseTaskHandle splits task and installer handles") {
  struct Case {
    const char* handle;
    bool ok;
    const char* core;
    const char* user;
    const char* job;
    int index;
    int64_t number;
  };
  // "3.my.job.alice.12345.0123" could also be read as user "12345" with number 123, but the
  // reading with a suffix wins. "3.j.u.0123" has too few parts for a suffix, so 0123 is the
  // number, read as decimal 123. For the installer handle the core is set to empty and the index
  // to -1, but the number keeps its start value of -7. A handle that matches neither form leaves
  // every out-parameter alone.
  const Case cases[] = {
      {"logs.3.my.job.alice.12345.0a1f", true, "3.my.job.alice.12345", "alice", "my.job", 3,
       12345},
      {"3.my.job.alice.12345", true, "3.my.job.alice.12345", "alice", "my.job", 3, 12345},
      {"3.my.job.alice.12345.0123", true, "3.my.job.alice.12345", "alice", "my.job", 3, 12345},
      {"3.j.u.0123", true, "3.j.u.0123", "u", "j", 3, 123},
      {"Ibuild.alice.7", true, "", "alice", "Ibuild", -1, -7},
      {"build.alice", false, "-", "-", "-", -7, -7},
      {"logs.x.j.u.1", false, "-", "-", "-", -7, -7},
      {"", false, "-", "-", "-", -7, -7},
  };
  for (const Case& c : cases) {
    const std::string handle = c.handle;
    CAPTURE(handle);
    // The start values "-" and -7 appear in the table wherever an out-parameter must not be
    // written.
    std::string core = "-", user = "-", job = "-";
    int index = -7;
    int64_t number = -7;
    EXPECT_EQ(TeskletInfo::ParseTaskHandle(c.handle, &core, &user, &job, &index, &number), c.ok);
    EXPECT_EQ(core, c.core);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(job, c.job);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(number, c.number);
    // Null out-parameters are skipped.
    EXPECT_EQ(TeskletInfo::ParseTaskHandle(c.handle, nullptr, nullptr, nullptr, nullptr, nullptr),
              c.ok);
  }
}

TEST_CASE("the handle patterns are built only when a text could match (fresh process)") {
  // A child forked after an earlier test parsed a handle would inherit its built patterns.
  if (!testing::RunsInFreshProcess(
          "the handle patterns are built only when a text could match (fresh process)")) {
    return;
  }
  struct Case {
    const char* name;
    Env env;
    const char* parsed;  // given to ParseTaskHandle after the record is read; null: nothing
    bool built;
  };
  // In the second row the task handle, the allocation handle and the parsed text all lack a dot,
  // so nothing may be built. The last row shows that a direct parse builds patterns even when the
  // record had no use for them.
  const Case cases[] = {
      {"outside a task", {}, nullptr, false},
      {"texts without a dot",
       {{"TESK_TASK_HANDLE", "task"}, {"TESK_ALLOC_HANDLE", "alloc"}},
       "Ibuild",
       false},
      {"a task's handle", {{"TESK_TASK_HANDLE", "3.j.u.1"}}, nullptr, true},
      {"an allocation's handle", {{"TESK_ALLOC_HANDLE", "a.u.1.2"}}, nullptr, true},
      {"a handle parsed outside a task", {}, "Ibuild.alice.7", true},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const std::vector<std::string> lines = RunWithEnvironment(c.env, [&c] {
      // Called only for its effect: it makes the record and looks up a port, so any pattern these
      // need is built before the question below.
      Summary(0);
      if (c.parsed != nullptr) {
        TeskletInfo::ParseTaskHandle(c.parsed, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      fprintf(stderr, "result: built=%d\n", teskletinfo_internal::AnyHandlePatternBuilt());
    });
    // Rows with a task handle also log that host:ports are missing; only the result line counts
    // here.
    std::vector<std::string> results;
    for (const std::string& line : lines) {
      if (line.rfind("result: ", 0) == 0) results.push_back(line);
    }
    EXPECT(results == std::vector<std::string>{c.built ? "result: built=1" : "result: built=0"});
  }
}

TEST_CASE("ParseTaskStateCountMap keeps the pairs before a bad count") {
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, int> want;
  };
  // 4294967295 is the largest unsigned 32-bit number, so it is accepted and becomes -1 when stored
  // as an int, whereas the text "-1" is refused. Two spaces in a row are skipped, and the later
  // "A:2" replaces "A:1". Parsing stops at "B:x", so "C:3" is not stored. A state without a colon
  // fails, but an empty text succeeds with no pairs.
  const Case cases[] = {
      {"RUNNING:3 DEAD:1", true, {{"DEAD", 1}, {"RUNNING", 3}}},
      {"A:1  A:2", true, {{"A", 2}}},
      {"A:1 B:x C:3", false, {{"A", 1}}},
      {"A:4294967295", true, {{"A", -1}}},
      {"A:-1", false, {}},
      {"", true, {}},
      {"A", false, {}},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    CAPTURE(text);
    std::map<std::string, int> counts;
    EXPECT_EQ(TeskletInfo::ParseTaskStateCountMap(c.text, &counts), c.ok);
    EXPECT(counts == c.want);
  }
}

void WriteMigrationCount(const std::string& dir, uint32_t count) {
  // There is no O_TRUNC: the four bytes are overwritten in place, so the file is not empty between
  // two counts and a reader that has it open or mapped sees the new value.
  const int fd = open((dir + "/count").c_str(), O_WRONLY | O_CREAT, 0644);
  REQUIRE(fd >= 0);
  REQUIRE_EQ(pwrite(fd, &count, sizeof count, 0), static_cast<ssize_t>(sizeof count));
  close(fd);
}

TEST_CASE("GetTaskInfo reads the session id after each migration, keeping it on failure (child)") {
  char dir_template[] = "/tmp/teskletinfo_testXXXXXX";
  const std::string dir = mkdtemp(dir_template);
  mkdir((dir + "/work").c_str(), 0755);
  // Written before the fork, so the child starts from a count of 1 and each later write stands for
  // one migration.
  WriteMigrationCount(dir, 1);
  // A named string, because Env keeps only the pointer and the text must last until the child has
  // called setenv.
  const std::string work = dir + "/work";
  const std::vector<std::string> lines = RunWithEnvironment(
      {{"TESK_TASK_HANDLE", "3.j.u.1"}, {"ORVANE_PELMAR_WORKING_DIR", work.c_str()}}, [&] {
        // Replaces the nonexistent directory that SetEnvironment has just set, and so must come
        // before the first report.
        migration_internal::SetMigrationDirForTesting(dir);
        auto report = [](const char* step) {
          ClientTaskInfo info;
          const bool ok = TeskletInfo::GetTaskInfo(&info);
          std::string uid = info.pelmar_session_uid;
          // Writes a trailing newline as a visible "\n": a real one would split the result line,
          // and the test must show that the id keeps it.
          if (!uid.empty() && uid.back() == '\n') uid = uid.substr(0, uid.size() - 1) + "\\n";
          fprintf(stderr, "result: %s ok=%d uid=[%s]\n", step, ok, uid.c_str());
        };
        // The reports trace the rule that only a changed count causes a new read. Count 2 finds no
        // file, so the id stays empty. The file then appears, but the count is still 2 and it is
        // not read. Count 3 reads "s-1". The change to "s-2" goes unseen without a migration, and
        // count 4 finds the file gone, so "s-1" is kept.
        report("missing");
        WriteMigrationCount(dir, 2);
        report("missing again");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next report.
        std::ofstream(dir + "/session.uid") << "s-1\n";
        report("not migrated");
        WriteMigrationCount(dir, 3);
        report("migrated");
        std::ofstream(dir + "/session.uid") << "s-2";
        report("not migrated");
        unlink((dir + "/session.uid").c_str());
        WriteMigrationCount(dir, 4);
        report("gone");
      });
  // Only the last step logs an error, when there is an id to keep; the two early reads without a
  // file are silent. No record about missing host:ports is expected either, since this form of
  // GetTaskInfo does not need them.
  const std::vector<std::string> want = {
      "result: missing ok=1 uid=[]",
      "result: missing again ok=1 uid=[]",
      "result: not migrated ok=1 uid=[]",
      "result: migrated ok=1 uid=[s-1\\n]",
      "result: not migrated ok=1 uid=[s-1\\n]",
      "result: gone ok=1 uid=[s-1\\n]",
      "log: E Keeping the previous Pelmar session id: INTERNAL: can't read 'session.uid' - started "
      "or restored by old Pelmar code?",
  };
  EXPECT(lines == want);
  // The parent removes the directory once the child has ended, including the files the child made
  // there.
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace tesk
