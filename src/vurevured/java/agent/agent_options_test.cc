// The option text: items, the table they are matched against, the dumps of the options, the option
// text's sources and the names of the on-exit dumps.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "vurevured/java/agent/agent_entry.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {
namespace {

using Check = std::function<bool(const PersistentData&)>;

// One row of the table. The text goes through ParseOptions on a new PersistentData, logs is the
// complete list of expected records in order, written as a severity letter, a space and the
// message, and check then looks at the fields.
struct Case {
  const char* text;
  std::vector<std::string> logs;
  Check check;
};

// The beginning shared by both stack limit errors. A row appends the rest, so 257 ends in "not be
// larger than 256. Given value: 257" and 0 in "be strictly positive. Given value: 0".
constexpr char kStack[] = "Argument error. Invalid CPU profile stack limit. This must ";

// Rows with a refused value check what remains: cpu_profile_stack_limit:257 keeps 64, and
// heapz:tlab,heapz:foo keeps tlab from the first item. Two rows log an error and still change the
// field: port:0 stores 0, where a bare port leaves -1, and !contentionz turns contentionz off.
TEST_CASE("each option item sets its field or logs its argument error") {
  // A number may have text behind it, so sampling:12abc gives 12, while 99999999999 does not fit a
  // 32-bit int and is refused. An empty item ends the parsing: -codez,,-contentionz turns codez
  // off but leaves contentionz on, and ,-codez leaves codez on.
  const std::vector<Case> cases = {
      {"cpu_profile_stack_limit:256", {}, [](auto& d) { return d.cpu_profile_stack_limit_ == 256; }},
      {"cpu_profile_stack_limit:257",
       {std::string("E ") + kStack + "not be larger than 256. Given value: 257"},
       [](auto& d) { return d.cpu_profile_stack_limit_ == 64; }},
      {"cpu_profile_stack_limit:0",
       {std::string("E ") + kStack + "be strictly positive. Given value: 0"},
       [](auto& d) { return d.cpu_profile_stack_limit_ == 64; }},
      {"cpu_profile_stack_limit:-3",
       {std::string("E ") + kStack + "be strictly positive. Given value: -3"},
       [](auto& d) { return d.cpu_profile_stack_limit_ == 64; }},
      {"cpu_profile_stack_limit",
       {"E Argument error. Expected CPU profile stack limit in option: cpu_profile_stack_limit"},
       [](auto& d) { return d.cpu_profile_stack_limit_ == 64; }},
      {"sampling:12abc", {}, [](auto& d) { return d.heapz_sampling_rate_ == 12; }},
      {"sampling", {"E Argument error. Expected sampling rate in option: sampling"},
       [](auto& d) { return d.heapz_sampling_rate_ == 1 << 21; }},
      {"sampling:x",
       {"E Argument error. Invalid sampling byte rate. This must be a strictly positive integer. "
        "Will start with default rate (2^21 bytes). Given value: x"},
       [](auto& d) { return d.heapz_sampling_rate_ == 1 << 21; }},
      {"cpu_samples:99999999999",
       {"E Argument error. Invalid CPU sampling rate. This must be strictly positive. Given "
        "value: 99999999999"},
       [](auto& d) { return d.cpu_samples_ == 200; }},
      {"cpu_samples:1000", {}, [](auto& d) { return d.cpu_samples_ == 1000; }},
      {"-contentionz", {}, [](auto& d) { return !d.contentionz_; }},
      {"!contentionz", {"E Argument error. Unexpected character before 'contentionz' : !contentionz"},
       [](auto& d) { return !d.contentionz_; }},
      {"--contentionz", {"E Argument error. Unrecognized agent option: --contentionz"},
       [](auto& d) { return d.contentionz_; }},
      {"heapz", {}, [](auto& d) { return d.heapz_type_.load() == PersistentData::kJvm; }},
      {"-heapz,heapz:tlab", {}, [](auto& d) { return d.heapz_type_.load() == PersistentData::kTlab; }},
      {"-heapz", {}, [](auto& d) { return d.heapz_type_.load() == PersistentData::kDisabled; }},
      {"heapz:tlab,heapz:foo",
       {"E Argument error: foo not accepted by heapz. It accepts only jvm."},
       [](auto& d) { return d.heapz_type_.load() == PersistentData::kTlab; }},
      {"dump_heapz_on_exit", {}, [](auto& d) { return d.dump_heapz_on_exit_ == PersistentData::kAll; }},
      {"dump_heapz_on_exit:garbage", {},
       [](auto& d) { return d.dump_heapz_on_exit_ == PersistentData::kGarbage; }},
      {"dump_heapz_on_exit:live,dump_heapz_on_exit:some",
       {"E Argument error: some not accepted by dump_heapz_on_exit. It accepts all, live, native, "
        "and garbage."},
       [](auto& d) { return d.dump_heapz_on_exit_ == PersistentData::kLive; }},
      {"file_location:/a:b", {}, [](auto& d) { return d.file_location_ == "/a:b"; }},
      {"file_location", {"E Argument error. Expected file location in option: file_location"},
       [](auto& d) { return d.file_location_.empty(); }},
      {"port:-5", {}, [](auto& d) { return d.port_ == -5; }},
      {"port:0", {"E Argument error. Invalid C++ server port number: 0"},
       [](auto& d) { return d.port_ == 0; }},
      {"port", {"E Argument error. Expected port number in option: port"},
       [](auto& d) { return d.port_ == -1; }},
      {"codez,,contentionz", {}, [](auto& d) { return d.codez_ && d.contentionz_; }},
      {"-codez,,-contentionz", {}, [](auto& d) { return !d.codez_ && d.contentionz_; }},
      {",-codez", {}, [](auto& d) { return d.codez_; }},
      {"startup_profiling_rate:7,startup_profiling_duration:9,startup_profiling:x", {},
       [](auto& d) {
         // The rate and duration are given ahead of startup_profiling and must survive it. The
         // ":x" behind that name is accepted without a record.
         return d.startup_profiling_ && d.startup_profiling_rate_ == 7 &&
                d.startup_profiling_duration_ == 9;
       }},
      {"startup_profiling_rate:0",
       {"E Argument error. Invalid startup profiling sample rate: 0"},
       [](auto& d) { return !d.startup_profiling_ && d.startup_profiling_rate_ == 100; }},
      {"startup_profiling_duration",
       {"E Argument error. Expected startup profiling duration in option: "
        "startup_profiling_duration"},
       [](auto& d) { return d.startup_profiling_duration_ == 30; }},
      {"gc_event_buffer_size:8", {}, [](auto& d) { return d.gc_event_buffer_size_ == 8; }},
      {"gc_event_buffer_size:-8",
       {"E Argument error. Invalid GC event buffer size. This must be a strictly positive "
        "integer. Will start with default of 1. Given value: -8"},
       [](auto& d) { return d.gc_event_buffer_size_ == 1; }},
      {"gc_event_buffer_size", {"E Argument error. Expected size in option: gc_event_buffer_size"},
       [](auto& d) { return d.gc_event_buffer_size_ == 1; }},
      {"+continuous_profile,-gcz,-histogram,logging,-profilez,-native_heapz,+perf_map,"
       "-event_metric_fetch,-mmapz",
       {},
       [](auto& d) {
         // Continuous profile and perf map are off by default, so the plus sign has to turn them
         // on; the other fields checked here are on by default, so the minus sign has to turn them
         // off. The logging item must merely be accepted without a record.
         return d.continuous_profile_ && !d.gcz_ && !d.histogram_ && !d.profilez_ &&
                !d.native_heapz_ && d.perf_map_ && !d.event_metric_fetch_ && !d.mmapz_;
       }},
      {"logtostderr", {"E Argument error. Unrecognized agent option: logtostderr"},
       [](auto& d) { return !d.logtostderr_; }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // The collector has to exist before the parse. Both it and the data are made anew for each
    // row, so neither records nor field values carry over to the next one.
    testing::LogRecords records({"agent_options.cc"});
    // Both constructor arguments are null because parsing these options uses neither of them.
    PersistentData data(nullptr, nullptr);
    data.ParseOptions(c.text);
    // Whole lists are compared, so a row with an empty list also fails when an unexpected record
    // appears.
    EXPECT_EQ(records.Take(), c.logs);
    EXPECT(c.check(data));
  }
}

// The reset matters when the same object is parsed again: without it a rate or duration from the
// earlier text would stay in force.
TEST_CASE("parsing resets the start-up profile options before the first item") {
  PersistentData data(nullptr, nullptr);
  // The three values differ from the ones expected below (true against false, 1 against 100, 2
  // against 30), so a parse that left a field alone would fail.
  data.startup_profiling_ = true;
  data.startup_profiling_rate_ = 1;
  data.startup_profiling_duration_ = 2;
  // An empty text has no item that could set a field, so the changes can come from the reset
  // alone.
  data.ParseOptions("");
  EXPECT_FALSE(data.startup_profiling_);
  EXPECT_EQ(data.startup_profiling_rate_, 100);
  EXPECT_EQ(data.startup_profiling_duration_, 30);
}

// The dump depends on the order of the option table: a name is listed if its row was compared
// before the match or is the match itself. dump_full_options is absent from the list, so its row
// must come later. Inserting a row ahead of dump_matched_options changes both the list and the
// count.
TEST_CASE("dump_matched_options alone prints the 24 names compared up to its row, sorted") {
  testing::LogRecords records({"agent_options.cc"});
  PersistentData data(nullptr, nullptr);
  data.ParseOptions("dump_matched_options");
  std::vector<std::string> expected;
  // The names stand here in sorted order because the records are compared position by position.
  for (const char* name :
       {"codez", "contentionz", "continuous_profile", "cpu_profile_stack_limit", "cpu_samples",
        "dump_contentionz_on_exit", "dump_heapz_on_exit", "dump_matched_options",
        "event_metric_fetch", "file_location",
        "gc_event_buffer_size", "gcz", "heapz", "histogram", "logging", "mmapz", "native_heapz",
        "perf_map", "port", "profilez", "sampling", "startup_profiling",
        "startup_profiling_duration", "startup_profiling_rate"}) {
    expected.push_back(std::string("I jvmstatagent option: ") + name);
  }
  // Checks the list above rather than the agent, so that an edit to it cannot silently disagree
  // with the count in the test's name.
  EXPECT_EQ(expected.size(), 24u);
  EXPECT_EQ(records.Take(), expected);
}

TEST_CASE("dump_full_options prints every option's value") {
  testing::LogRecords records({"agent_options.cc"});
  PersistentData data(nullptr, nullptr);
  // The dump item stands last, after the five items whose values the expected lines must show,
  // such as port 7 and codez off.
  data.ParseOptions("heapz:tlab,dump_heapz_on_exit:native,file_location:/x,port:7,-codez,"
                    "dump_full_options");
  // Options not named in the text appear with their defaults, for example a stack limit of 64 and
  // a sampling rate of 2097152, which is 2^21. The order of the lines is part of the check.
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "I PersistentData Options:",
                                "I \tHistogram: On",
                                "I \tContinuous profile: Off",
                                "I \tCPU Profile stack limit: 64",
                                "I \tPerf Map: Off",
                                "I \tDebugging: Off",
                                "I \tPort: 7",
                                "I \tEvent Metric Fetch: On",
                                "I \tGC Event Buffer Size: 1",
                                "I \tInit Vornel Logtostderr: Off",
                                "I \tContentionz: On",
                                "I \tCodez: Off",
                                "I \tGCz: On",
                                "I \tProfilez: On",
                                "I \tHeapz: tlab",
                                "I \tMmapz: On",
                                "I \tHeapz Sampling Rate: 2097152",
                                "I \tDump Heapz on Exit: native",
                                "I \tDumping File Location: /x",
                                "I \tNative Heapz: On",
                            }));
}

// Sets an environment variable for the scope; restores the earlier value.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, while an empty string sets it to empty. The
  // old value is copied before the change because setenv may invalidate the pointer that getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      // The last argument, 1, makes setenv replace an existing value; with 0 the earlier value
      // would stay.
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back exactly what was found, so a variable that was not set is removed again rather than
  // left empty.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer without a copy, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Tells an unset variable from one set to an empty text, since old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// A flag that is not empty replaces the argument, so x and f give f. The environment's text is
// then added after a comma, giving f,a. An empty argument gets no leading comma, but a variable
// that is set and empty still adds one, so x becomes "x,".
TEST_CASE("the option text comes from the agent argument, the flag and the environment") {
  // A null argument means that none was passed, and a null env that the variable is not set, which
  // differs from an empty one.
  struct Source {
    const char* argument;
    const char* flag;
    const char* env;
    const char* expected;
  };
  for (const Source& s : {Source{nullptr, "", nullptr, ""}, Source{"", "", "a,b", "a,b"},
                          Source{"x", "", "a,b", "x,a,b"}, Source{"x", "f", nullptr, "f"},
                          Source{"x", "f", "a", "f,a"}, Source{"x", "", "", "x,"}}) {
    CAPTURE(s.expected);
    ScopedEnv env("vurevured_java_agent_Options", s.env);
    // The flag is global to the process, so its value is saved here and put back after the call;
    // otherwise the last row's text would reach later tests.
    const std::string saved = FLAGS_java_agent_launcher_flags;
    FLAGS_java_agent_launcher_flags = s.flag;
    EXPECT_EQ(internal::AgentOptionText(s.argument), s.expected);
    FLAGS_java_agent_launcher_flags = saved;
  }
}

// True when `name` is `prefix` + `base` + "-YYYYMMDD-hhmmss-<pid>.proto.gz".
bool IsDumpName(const std::string& name, const std::string& prefix, const std::string& base) {
  // The pid in the tail is this process's own, so a name matches only in the process that made it.
  const std::string head = prefix + base + "-";
  const std::string tail = "-" + std::to_string(getpid()) + ".proto.gz";
  // The 15 characters are 8 for the day, 1 dash and 6 for the time. Checking the length first
  // keeps the later compares and the indexing within the string.
  if (name.size() != head.size() + 15 + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (size_t i = 0; i < 15; ++i) {
    const char c = name[head.size() + i];
    // Position 8 must be the dash and the other 14 must be digits. The ranges are not checked, so
    // a month of 99 would pass.
    if (i == 8 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

TEST_CASE("FormatFileName: a directory, none, and the undeclared-outputs directory; the pid") {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/dump_names_XXXXXX";
  REQUIRE(mkdtemp(dir) != nullptr);
  PersistentData data(nullptr, nullptr);
  std::string name;
  // The location TEST_UNDECLARED_OUTPUTS_DIR is no path but asks for the directory held in the
  // variable of that name. An empty location gives a name without a directory part.
  struct Case {
    std::string location;
    const char* env;
    std::string prefix;
  };
  for (const Case& c : {Case{dir, nullptr, std::string(dir) + "/"},
                        Case{"", nullptr, ""},
                        Case{"TEST_UNDECLARED_OUTPUTS_DIR", dir, std::string(dir) + "/"}}) {
    CAPTURE(c.location);
    ScopedEnv env("TEST_UNDECLARED_OUTPUTS_DIR", c.env);
    // Set directly, without the option parser, so the test covers just the making of the name.
    data.file_location_ = c.location;
    REQUIRE(data.FormatFileName(&name, "heapz-live"));
    EXPECT(IsDumpName(name, c.prefix, "heapz-live"));
    CAPTURE(name);
  }
  // Created after the loop, so the list below holds only what the failing call logs.
  testing::LogRecords records({"agent_options.cc"});
  ScopedEnv env("TEST_UNDECLARED_OUTPUTS_DIR", nullptr);
  data.file_location_ = "TEST_UNDECLARED_OUTPUTS_DIR";
  // With the variable unset the call must fail and warn, rather than fall back to a name without a
  // directory.
  EXPECT_FALSE(data.FormatFileName(&name, "profile"));
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "W Requested the undeclared output directory but could not find "
                                "it in the environment variables. "}));
  // rmdir removes only an empty directory, which is enough because the test creates no file there.
  rmdir(dir);
}

TEST_CASE("FormatFileName: a location that is not a directory is refused with one error") {
  char dir[] = "/tmp/dump_names_XXXXXX";
  REQUIRE(mkdtemp(dir) != nullptr);
  const std::string file = std::string(dir) + "/plain";
  // The temporary stream is closed at the end of the statement, so the file exists in full before
  // the loop begins.
  std::ofstream(file) << "x";
  PersistentData data(nullptr, nullptr);
  testing::LogRecords records({"agent_options.cc"});
  std::string name;
  // Three refusals must leave a single record, the one for the first location. Neither the missing
  // directory nor the second try of the same file may add another.
  for (const std::string& location : {file, std::string(dir) + "/missing/run", file}) {
    CAPTURE(location);
    data.file_location_ = location;
    EXPECT_FALSE(data.FormatFileName(&name, "profile"));
  }
  EXPECT_EQ(records.Take(), (std::vector<std::string>{"E file_location " + file +
                                                      " is not a directory: no profile is "
                                                      "written on exit"}));
  // The file has to go first, since rmdir fails on a directory that still has an entry.
  unlink(file.c_str());
  rmdir(dir);
}

TEST_CASE("OpenDumpFile reports a file it cannot create with the path and the reason") {
  testing::LogRecords records({"agent_options.cc"});
  std::ofstream file;
  // The parent directory is missing, so creating the file fails with ENOENT, whose text ends the
  // expected record. The directory must not be created on the way.
  const std::string path = "/nonexistent_dir_for_dumps/profile.proto.gz";
  EXPECT_FALSE(PersistentData::OpenDumpFile(path, &file));
  EXPECT_EQ(records.Take(), (std::vector<std::string>{"E Cannot create the profile file " + path +
                                                      ": No such file or directory"}));
}

TEST_CASE("OpenDumpFile writes only a regular file of the process's user, never through a link") {
  // The dumps' names are predictable and their directory may be a shared one (file_location:/tmp):
  // anyone could have made the name a link to another file, a FIFO or a file of their own.
  char pattern[] = "/tmp/dump_file_test.XXXXXX";
  REQUIRE(mkdtemp(pattern) != nullptr);
  const std::string dir = pattern;
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep me\n";
  // The older text has 14 characters and the new dump 9, so a file that was opened without being
  // emptied would show leftovers in the comparison below.
  std::ofstream(dir + "/stale") << "an older dump\n";
  std::ofstream(dir + "/foreign") << "someone else's\n";
  // Giving a file to another user normally needs privileges. Where chown fails, the foreign row is
  // skipped instead of failing the test.
  const bool can_chown = chown((dir + "/foreign").c_str(), geteuid() + 1, getegid()) == 0;
  REQUIRE_EQ(symlink(victim.c_str(), (dir + "/link").c_str()), 0);
  REQUIRE_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  // The error is the part of the record that follows the path. For the FIFO it is the text of
  // ENXIO, which a non-blocking open for writing gives when there is no reader.
  struct Case {
    const char* name;
    bool opens;
    const char* error;  // the reason logged when it does not
  };
  const Case kCases[] = {
      {"fresh", true, ""},
      {"stale", true, ""},
      {"link", false, "it is a symbolic link"},
      {"fifo", false, "No such device or address"},
      {"foreign", false, "it is not a regular file of this process's user"},
  };
  for (const Case& c : kCases) {
    const std::string name = c.name;
    CAPTURE(name);
    if (name == "foreign" && !can_chown) continue;
    const std::string path = dir + "/" + name;
    // In a child: the open of a FIFO for writing would wait for a reader.
    const testing::ChildResult r = testing::RunInChild(
        [&] {
          // Made inside the child, since records logged there are not visible in the parent's
          // memory.
          testing::LogRecords records({"agent_options.cc"});
          std::ofstream file;
          const bool opened = PersistentData::OpenDumpFile(path, &file);
          if (opened) file << "the dump\n";
          // The close has to come before _exit, which runs no destructors: text still in the
          // stream's buffer would be lost and the parent would read an empty file.
          file.close();
          const std::vector<std::string> logged = records.Take();
          const std::vector<std::string> expected =
              opened ? std::vector<std::string>{}
                     : std::vector<std::string>{"E Cannot create the profile file " + path + ": " +
                                                c.error};
          // The exit status carries the verdict to the parent: 0 when both the result and the
          // records are as expected, 1 otherwise.
          _exit(opened == c.opens && logged == expected ? 0 : 1);
        },
        60);
    CAPTURE(r.output);
    // An open that waited for the FIFO's reader would show up here, once the limit of 60 has run
    // out.
    EXPECT_FALSE(r.timed_out);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    if (c.opens) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the dump\n");
    }
  }
  // Read after all rows, so a write through the link is noticed even if the call had reported a
  // refusal.
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me\n");
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}


TEST_CASE("WriteDumpFile removes a dump the file-size limit cut short and says why") {
  // Under `ulimit -f` the JVM ignores SIGXFSZ, so the dump's writes fail with EFBIG.
  char pattern[] = "/tmp/dump_write_test.XXXXXX";
  REQUIRE(mkdtemp(pattern) != nullptr);
  const std::string dir = pattern;
  // 65536 bytes, used both as the limit set in the child and as the base of the sizes below.
  constexpr rlim_t kLimit = 64 * 1024;
  struct Case {
    size_t size;
    bool written;
  };
  // The sizes enclose the limit: 65536 bytes still fit and 65537 do not. The last one, 2621440
  // bytes, runs into the limit long before its end.
  const Case kCases[] = {{100, true}, {kLimit, true}, {kLimit + 1, false}, {40 * kLimit, false}};
  for (const Case& c : kCases) {
    CAPTURE(c.size);
    const std::string path = dir + "/profile-" + std::to_string(c.size) + ".proto.gz";
    const std::string bytes(c.size, 'p');
    const testing::ChildResult r = testing::RunInChild(
        [&] {
          // The signal's default action would kill the child before any write could return an
          // error.
          signal(SIGXFSZ, SIG_IGN);
          // Both the soft and the hard limit are lowered. An unprivileged process cannot raise the
          // hard one again, so this must happen in the child and not in the test process.
          const struct rlimit limit = {kLimit, kLimit};
          // Status 2 sets a failed preparation apart from a wrong result, which is 1.
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
          testing::LogRecords records({"agent_options.cc"});
          // In pieces, as the profiles are written.
          const bool written = PersistentData::WriteDumpFile(path, [&](OutputStream* out) {
            // substr shortens the last piece: 65536 bytes make 65 pieces of 1000 and one of 536.
            // The loop does not look for errors, so WriteDumpFile itself has to notice a failed
            // write.
            for (size_t at = 0; at < bytes.size(); at += 1000) out->Write(bytes.substr(at, 1000));
          });
          const std::vector<std::string> expected =
              c.written ? std::vector<std::string>{}
                        : std::vector<std::string>{"E Cannot write the profile file " + path +
                                                   ": File too large; the partial file is removed"};
          const std::vector<std::string> logged = records.Take();
          // The records end with the child and the status says only whether they matched, so they
          // are printed to help explain a mismatch.
          for (const std::string& line : logged) fprintf(stderr, "%s\n", line.c_str());
          _exit(written == c.written && logged == expected ? 0 : 1);
        },
        60);
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    std::ifstream in(path);
    if (c.written) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    } else {
      // The file must be gone altogether, since a shortened dump left under the final name could
      // be taken for a whole one.
      EXPECT_FALSE(in.is_open());
    }
  }
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
