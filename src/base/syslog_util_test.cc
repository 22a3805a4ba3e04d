// System-log records sent to sockets the tests own, and the daily mark files checked in children
// that see a private, empty /tmp.
#include "base/syslog_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"
#include "testing/unix_listener.h"

namespace {

using testing::UniqueAbstractAddress;
using testing::UnixListener;

// Writes `text` to a file.
bool WriteSyslogTestFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write, and a failed flush
  // counts as a failure too.
  return fclose(f) == 0 && ok;
}

// The whole text goes out in one write, as the kernel requires for the id maps; a short write
// counts as a failure.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Gives the calling (child) process a mount name space of its own with an empty tmpfs on /tmp, so
// that mark files of the real /tmp stay untouched. As root a mount name space suffices; otherwise
// a user name space maps the user to itself. Ends the child with status 90 when neither works.
void EnterPrivateTmp() {
  // The ids are read before unshare, because in a new user name space without a map getuid and
  // getgid return the overflow id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    // The order matters: an unprivileged process may write gid_map only after setgroups has been
    // denied. Each map line covers one id, for example "1000 1000 1", so getuid gives the same
    // number as before and the mark directory keeps its name.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) +
                                                 " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) +
                                                 " 1")) {
      _exit(90);
    }
  }
  // Makes all mounts private first; with shared propagation the tmpfs below would also appear over
  // the parent's /tmp.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(92);
}

// Must match the name that IsTimeToSyslog builds, since the tests inspect and alter that directory
// directly.
std::string MarkDirectory() { return "/tmp/initvornel_syslog_dir." + std::to_string(getuid()); }

// Sets a flag for its lifetime.
template <typename T>
class ScopedSyslogFlag {
 public:
  // The old value is saved in the initializer list, before the body overwrites it.
  ScopedSyslogFlag(core::Flag<T>* flag, T value) : flag_(flag), saved_(core::GetFlag(*flag)) {
    core::SetFlag(flag_, value);
  }
  // Restores the value from construction, however often the flag was set in between.
  ~ScopedSyslogFlag() { core::SetFlag(flag_, saved_); }

 private:
  core::Flag<T>* flag_;
  T saved_;
};

TEST_CASE("A datagram peer gets the message without its NUL, a stream peer with it") {
  struct Case {
    const char* name;
    int type;
    bool abstract;
    const char* received;
    // An explicit length is needed because "hello\0" holds a NUL, at which a plain C string would
    // end.
    size_t received_length;
  };
  const Case cases[] = {
      {"datagram, abstract", SOCK_DGRAM, true, "hello", 5},
      {"stream, abstract", SOCK_STREAM, true, "hello\0", 6},
      {"datagram, path", SOCK_DGRAM, false, "hello", 5},
      {"stream, path", SOCK_STREAM, false, "hello\0", 6},
  };
  char dir[] = "/tmp/vornel_syslog_testXXXXXX";
  REQUIRE(mkdtemp(dir) != nullptr);
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string address =
        c.abstract ? UniqueAbstractAddress("syslog_peer") : std::string(dir) + "/socket";
    // Created anew in each round, so that one listener is gone before the next binds; both path
    // cases use the same socket file name.
    UnixListener listener(c.type, address);
    // A listener takes two messages in turn, one for each mode, which must arrive alike.
    for (const bool blocking : {false, true}) {
      EXPECT(base::internal::SendUnixSocketMessage(address.c_str(), "hello", blocking));
      const std::optional<std::string> got = listener.Take();
      REQUIRE(got.has_value());
      EXPECT_EQ(*got, std::string(c.received, c.received_length));
    }
  }
  rmdir(dir);
}

TEST_CASE("A socket address may have 108 bytes, not 109; no peer means no connection") {
  const std::string base = UniqueAbstractAddress("long");
  // Pads the unique name up to exactly 108 bytes, the "@" included.
  const std::string at_limit = base + std::string(108 - base.size(), 'x');
  const std::string over_limit = at_limit + "x";
  UnixListener listener(SOCK_DGRAM, at_limit);
  EXPECT(base::internal::SendUnixSocketMessage(at_limit.c_str(), "m", false));
  // Taking the message here empties the listener, so the later check can tell whether the longer
  // address reached it.
  EXPECT_EQ(listener.Take(), std::optional<std::string>("m"));
  // Cut to 108 bytes it would reach the listener above; it must fail instead.
  EXPECT_FALSE(base::internal::SendUnixSocketMessage(over_limit.c_str(), "m", false));
  EXPECT_FALSE(listener.Take().has_value());
  EXPECT_FALSE(base::internal::SendUnixSocketMessage(
      UniqueAbstractAddress("nobody_listens").c_str(), "m", false));
}

TEST_CASE("SendSyslog sends to the address the flag names, read from its own copy") {
  UnixListener first(SOCK_DGRAM, UniqueAbstractAddress("syslog_first"));
  UnixListener second(SOCK_STREAM, UniqueAbstractAddress("syslog_second"));
  {
    // The later SetFlag calls change the same flag; this object still puts back the value from
    // before the test when the block ends.
    const ScopedSyslogFlag<std::string> flag(&FLAGS_syslog_util_log_sockaddr, first.address());
    EXPECT(SendSyslog("<11>one", false));
    // Setting the flag runs the update callback, so the next SendSyslog must already use the new
    // address.
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, second.address());
    EXPECT(SendSyslog("<11>two", true));
    // Nobody listens at the next address: the record is dropped and said to be.
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, UniqueAbstractAddress("syslog_nobody"));
    EXPECT_FALSE(SendSyslog("<11>three", false));
  }
  EXPECT_EQ(first.Take(), std::optional<std::string>("<11>one"));
  // Seven characters and the NUL that a stream peer receives, hence 8.
  EXPECT_EQ(second.Take(), std::optional<std::string>(std::string("<11>two", 8)));
  // The first listener got nothing after the flag moved on.
  EXPECT_FALSE(first.Take().has_value());
}

TEST_CASE("Tool-log values are quoted and escaped unless already formatted or of the key os") {
  ToolLogProtoMap map;
  // Two values under one key: they must come out as two fields in this order, not as one that
  // replaces the other.
  ToolLogProtoMapInsert(&map, "name", "a \"b\"\\c");
  ToolLogProtoMapInsert(&map, "name", "second\nline");
  // Opens with a quote but never closes it; the first character alone decides that it is kept.
  ToolLogProtoMapInsert(&map, "formatted", "\"kept as is");
  ToolLogProtoMapInsert(&map, "message", "{ x: 1 }");
  ToolLogProtoMapInsert(&map, "os", "LINUX_OS");
  ToolLogProtoMapInsert(&map, "count", int64_t{-42});
  ToolLogProtoMapInsert(&map, "empty", "");
  // The keys come out sorted, not in insertion order: count, empty, formatted, message, name, os.
  // The newline in the second name was escaped on insertion, so it shows as a backslash and an n.
  EXPECT_EQ(base::internal::GetToolLogProtoString(map),
            " count:-42 empty:\"\" formatted:\"kept as is message:{ x: 1 } name:\"a \\\"b\\\"\\\\c\""
            " name:\"second\\nline\" os:LINUX_OS");
  // A newline inside a value that was stored unchanged becomes a blank.
  ToolLogProtoMap raw;
  ToolLogProtoMapInsert(&raw, "message", "{ a\nb }");
  EXPECT_EQ(base::internal::GetToolLogProtoString(raw), " message:{ a b }");
}

TEST_CASE("Defaults fill only the keys the caller did not give") {
  ToolLogProtoMap given;
  ToolLogProtoMapInsert(&given, "language", "java");
  ToolLogProtoMapInsert(&given, "uid", int64_t{7});
  // The clock is read on both sides of the call, as the second may change in between; the stamp
  // must lie within the two.
  const time_t before = time(nullptr);
  const ToolLogProtoMap record = base::internal::AddDefaultsToProtoMap(given);
  const time_t after = time(nullptr);
  // Same buffer size and call as in AddDefaultsToProtoMap, so that a long host name would be cut
  // alike.
  char host[1024] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(record.at("language"), std::vector<std::string>{"\"java\""});
  EXPECT_EQ(record.at("uid"), std::vector<std::string>{"7"});
  EXPECT_EQ(record.at("host_name"), std::vector<std::string>{"\"" + std::string(host) + "\""});
  EXPECT_EQ(record.at("tool_type"), std::vector<std::string>{"\"cmdline\""});
  EXPECT_EQ(record.at("logger"), std::vector<std::string>{"\"syslog_cpp\""});
  EXPECT_EQ(record.at("os"), std::vector<std::string>{"LINUX_OS"});
  REQUIRE_EQ(record.at("log_timestamp").size(), 1u);
  const long stamp = std::stol(record.at("log_timestamp")[0]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The two given keys and the five defaults; a further default would have to be counted here.
  EXPECT_EQ(record.size(), 7u);
  EXPECT_EQ(base::internal::AddDefaultsToProtoMap({}).at("uid"),
            std::vector<std::string>{std::to_string(getuid())});
}

// The mark-file checks, as a transcript of results that the parent compares.
TEST_CASE("Mark files: one record a day per log path, a private 0700 directory, no links "
          "(child, private /tmp)") {
  // The child only records results, and the parent compares the whole transcript, so a mismatch
  // shows every step. The steps build on each other's marks and modes, so their order matters.
  const testing::ChildResult r = testing::RunInChild([] {
    EnterPrivateTmp();
    const std::string dir = MarkDirectory();
    std::string log;
    auto note = [&log](const char* what, bool value) {
      log += std::string(what) + "=" + (value ? "1" : "0") + "\n";
    };
    // Quoted, as the map stores it; IsTimeToSyslog gets the stored form, so the quotes become part
    // of the mark's name.
    const std::string quoted_path = "\"/a b/c\"";
    note("first", IsTimeToSyslog(quoted_path, 86400));
    note("again", IsTimeToSyslog(quoted_path, 86400));
    // Both quotes and both slashes turn into "_", while the blank stays.
    const std::string mark = dir + "/__a b_c_";
    note("mark named", access(mark.c_str(), F_OK) == 0);
    note("other path", IsTimeToSyslog("\"/other\"", 86400));
    struct stat st;
    note("mark file mode 0644", stat(mark.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644);
    // A mark older than the period is renewed.
    const struct timespec old_times[2] = {{time(nullptr) - 86401, 0}, {time(nullptr) - 86401, 0}};
    // The age is 86401 seconds, one more than the period, because a mark of exactly 86400 would
    // still block.
    utimensat(AT_FDCWD, mark.c_str(), old_times, 0);
    note("after a day", IsTimeToSyslog(quoted_path, 86400));
    // Refused again, which shows that the call before moved the mark's time to now.
    note("renewed", IsTimeToSyslog(quoted_path, 86400));
    // Only the permission bits count; set-id and sticky bits are ignored.
    chmod(dir.c_str(), 07700);
    // Mode 07700 masked with 0777 leaves 0700, so the directory is still accepted.
    note("set-id bits", IsTimeToSyslog("\"/setid\"", 86400));
    chmod(dir.c_str(), 0755);
    note("mode 0755", IsTimeToSyslog("\"/open\"", 86400));
    // The directory is checked before the mark is opened, so a refusal leaves no file behind.
    note("no mark in 0755", access((dir + "/__open_").c_str(), F_OK) == 0);
    chmod(dir.c_str(), 0700);
    // A link to a good directory in place of the directory.
    rename(dir.c_str(), "/tmp/real_marks");
    note("link made", symlink("/tmp/real_marks", dir.c_str()) == 0);
    // The link's target has the right owner and mode, so only the lstat check on the link itself
    // can refuse it.
    note("linked directory", IsTimeToSyslog("\"/linked\"", 86400));
    unlink(dir.c_str());
    // Puts the real directory back in place, as the next steps need one that is accepted.
    rename("/tmp/real_marks", dir.c_str());
    // A mark file that is an old link is not followed: its target keeps its bytes.
    WriteSyslogTestFile("/tmp/target", "keep");
    const std::string linked_mark = dir + "/_victim_";
    note("mark link made", symlink("/tmp/target", linked_mark.c_str()) == 0);
    // Ages the link itself, not its target. Without this the fresh link would already block by its
    // time, and the refusal to follow it at open would go untested.
    utimensat(AT_FDCWD, linked_mark.c_str(), old_times, AT_SYMLINK_NOFOLLOW);
    note("linked mark", IsTimeToSyslog("\"victim\"", 86400));
    note("target kept", testing::ReadFile("/tmp/target") == "keep");
    // Sent to stderr in one piece, which the parent reads as the child's output.
    fputs(log.c_str(), stderr);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  // Also catches a child that stopped with 90, 91 or 92 because it could not get its private /tmp.
  REQUIRE_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output,
            "first=1\nagain=0\nmark named=1\nother path=1\nmark file mode 0644=1\n"
            "after a day=1\nrenewed=0\nset-id bits=1\nmode 0755=0\nno mark in 0755=0\n"
            "link made=1\nlinked directory=0\nmark link made=1\nlinked mark=0\n"
            "target kept=1\n");
}

TEST_CASE("The start-up record goes to the system log once a day, without argv (child, private "
          "/tmp)") {
  // An abstract address does not live in the file system, so the child still reaches this listener
  // after its /tmp is replaced.
  UnixListener syslog(SOCK_DGRAM, UniqueAbstractAddress("startup_syslog"));
  const testing::ChildResult r = testing::RunInChild([&] {
    EnterPrivateTmp();
    // Set in the child process only, so the parent's flag needs no restoring.
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, syslog.address());
    ToolLogProtoMap map;
    ToolLogProtoMapInsert(&map, "log_path", "/x/tool");
    ToolLogProtoMapInsert(&map, "build_timestamp", int64_t{1700000000});
    ToolLogProtoMapInsert(&map, "argv", "/x/tool");
    ToolLogProtoMapInsert(&map, "argv", "--secret");
    SyslogOnStart(map);
    // The mark left by the call before blocks this one.
    SyslogOnStart(map);
    // Another log path has its own mark, so this record goes out.
    SyslogOnStart("/y/other", "java");
    SyslogOnStart(ToolLogProtoMap{});  // no log path: nothing
    // A mark directory open to others stops every record.
    chmod(MarkDirectory().c_str(), 0755);
    // A new log path, so only the directory's mode can hold this record back.
    SyslogOnStart("/z/third", "cpp");
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  const std::optional<std::string> first = syslog.Take();
  REQUIRE(first.has_value());
  CAPTURE(*first);
  const std::string host = testing::RunCommand("hostname | tr -d '\\n'");
  // Two blanks follow the event tag: one is added after it and the other begins the first field.
  // The time stamp is matched by a wildcard, since it varies.
  EXPECT(testing::Matches("<38>ToolLogProto event_type:\"start_up\"  build_timestamp:1700000000 "
                          "host_name:\"" + host + "\" language:\"cpp\" log_path:\"/x/tool\" "
                          "log_timestamp:* logger:\"syslog_cpp\" os:LINUX_OS "
                          "tool_type:\"cmdline\" uid:" + std::to_string(getuid()),
                          *first));
  // Neither of the two argv values may appear, nor the key.
  EXPECT_EQ(first->find("argv"), std::string::npos);
  const std::optional<std::string> second = syslog.Take();
  REQUIRE(second.has_value());
  EXPECT(testing::Matches("<38>ToolLogProto *language:\"java\" log_path:\"/y/other\" *", *second));
  // Exactly two records arrived, so the repeat, the empty map and the call after the mode change
  // sent nothing.
  EXPECT_FALSE(syslog.Take().has_value());
}

TEST_CASE("The corporate path sends the whole record to the tool-log daemon, else falls back "
          "(child, private /tmp)") {
  UnixListener syslog(SOCK_DGRAM, UniqueAbstractAddress("corp_syslog"));
  UnixListener daemon(SOCK_STREAM, UniqueAbstractAddress("corp_daemon"));
  const testing::ChildResult r = testing::RunInChild([&] {
    EnterPrivateTmp();
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, syslog.address());
    // Takes the daemon path whatever the host's name is.
    core::SetFlag(&FLAGS_syslog_util_force_corp_for_testing, true);
    core::SetFlag(&FLAGS_syslog_util_toollog_sockaddr, daemon.address());
    ToolLogProtoMap map;
    ToolLogProtoMapInsert(&map, "log_path", "/x/corp");
    ToolLogProtoMapInsert(&map, "argv", "arg1");
    SyslogOnStart(map);
    // No mark file: the daemon's records are not limited.
    fprintf(stderr, "marks=%d|", access(MarkDirectory().c_str(), F_OK) == 0 ? 1 : 0);
    // Nobody listens here, so the connection fails and the next call must fall back to the system
    // log.
    core::SetFlag(&FLAGS_syslog_util_toollog_sockaddr, UniqueAbstractAddress("no_daemon"));
    // Passes the rate limit although it repeats the log path, because the record sent to the
    // daemon left no mark.
    SyslogOnStart(map);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  // Also proves that the child got its private /tmp, as it would otherwise have stopped before
  // printing this.
  EXPECT_EQ(r.output, "marks=0|");
  const std::optional<std::string> to_daemon = daemon.Take();
  REQUIRE(to_daemon.has_value());
  // A stream peer: the record ends in its NUL.
  REQUIRE_FALSE(to_daemon->empty());
  EXPECT_EQ(to_daemon->back(), '\0');
  // The daemon's record has neither priority nor event tag, and it keeps argv. The prefix ends in
  // a blank and the first field begins with one, hence the two.
  EXPECT(testing::Matches("ToolLogProto  argv:\"arg1\" host_name:*log_path:\"/x/corp\" *",
                          to_daemon->substr(0, to_daemon->size() - 1)));
  EXPECT_FALSE(daemon.Take().has_value());
  const std::optional<std::string> fallback = syslog.Take();
  REQUIRE(fallback.has_value());
  // The record that comes by the fallback has the priority again, as every system-log record at
  // start-up does.
  EXPECT(testing::Matches("<38>ToolLogProto *log_path:\"/x/corp\"*", *fallback));
  EXPECT_FALSE(syslog.Take().has_value());
}

}  // namespace
