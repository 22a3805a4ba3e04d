#include "vurevured/java/agent/perf_map.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/test.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

std::string TempDir() {
  char pattern[] = "/tmp/perf_map_test.XXXXXX";
  REQUIRE(mkdtemp(pattern) != nullptr);
  return pattern;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST_CASE("The perf map opens only a regular file of the effective user, never through a link") {
  const std::string dir = TempDir();
  const std::string target = dir + "/target";
  WriteFile(target, "keep me\n");
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"fresh", true}, {"old", true}, {"link", false}, {"dir", false}, {"foreign", false}};
  WriteFile(dir + "/old", "stale contents\n");
  REQUIRE_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  REQUIRE_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
  WriteFile(dir + "/foreign", "someone else's\n");
  const bool can_chown = chown((dir + "/foreign").c_str(), geteuid() + 1, getegid()) == 0;
  for (const Case& c : cases) {
    CAPTURE(c.name);
    if (std::string(c.name) == "foreign" && !can_chown) continue;
    const std::string path = dir + "/" + c.name;
    FILE* file = internal::OpenPerfMapAt(path.c_str());
    EXPECT_EQ(file != nullptr, c.opens);
    if (file == nullptr) continue;
    fputs("x\n", file);
    fclose(file);
    EXPECT_EQ(Contents(path), "x\n");  // truncated first
    struct stat st;
    REQUIRE_EQ(stat(path.c_str(), &st), 0);
    if (std::string(c.name) == "fresh") EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(Contents(target), "keep me\n");
  // Another user's map is left as it was (not truncated by the refused open). A user who cannot
  // give a file away has no such file: the case did not run.
  if (can_chown) EXPECT_EQ(Contents(dir + "/foreign"), "someone else's\n");
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_CASE("The perf map's lines follow a map that another writer put in its place") {
  const std::string dir = TempDir();
  const std::string path = dir + "/map";
  FILE* file = internal::OpenPerfMapAt(path.c_str());
  REQUIRE(file != nullptr);
  fputs("1000 10 a.First.method\n", file);
  fflush(file);
  // The JVM's own map, written over ours from the start of the file, longer than what we wrote.
  const std::string jvm = "0x0000000000001000 0x0000000000000010 void a.First.method()\n"
                          "0x0000000000002000 0x0000000000000020 vtable chunks\n";
  WriteFile(path, jvm);
  fputs("3000 30 a.Later.method\n", file);
  fclose(file);
  EXPECT_EQ(Contents(path), jvm + "3000 30 a.Later.method\n");
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_CASE("The perf map refuses a FIFO without waiting for its reader (child process)") {
  // Anyone may make /tmp/perf-PID.map a FIFO before the program starts; an open for writing would
  // wait until someone reads it.
  const std::string dir = TempDir();
  const std::string fifo = dir + "/fifo";
  REQUIRE_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const testing::ChildResult r = testing::RunInChild(
      [&] { _exit(internal::OpenPerfMapAt(fifo.c_str()) == nullptr ? 0 : 1); }, 60);
  CAPTURE(r.output);
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_CASE("A perf map line that cannot be written whole is cut off again, and said once "
          "(child process)") {
  // The file-size limit (SIGXFSZ ignored, as the JVM ignores it) stands for a full /tmp: a line
  // across it is written in part, and the lines after it fail until the limit is raised, as
  // space comes back.
  const std::string dir = TempDir();
  const std::string path = dir + "/map";
  const std::string first = "7f0000001000 40 a.First.method\n";
  const testing::ChildResult r = testing::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    FILE* file = internal::OpenPerfMapAt(path.c_str());
    if (file == nullptr) _exit(2);
    internal::AppendPerfMapLine(file, first);
    struct rlimit limit = {static_cast<rlim_t>(first.size() + 10), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    internal::AppendPerfMapLine(file, "7f0000002000 80 a.Cut.method\n");
    internal::AppendPerfMapLine(file, "7f0000003000 80 a.Lost.method\n");
    limit.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    internal::AppendPerfMapLine(file, "7f0000004000 20 a.Later.method\n");
    _exit(0);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  EXPECT_EQ(Contents(path), first + "7f0000004000 20 a.Later.method\n");
  const std::string said = "Cannot write the perf map " + path + ": File too large";
  const size_t at = r.output.find(said);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(r.output.find(said, at + 1), std::string::npos);
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_CASE("JVM: a perf map line names a nested class's method with dots") {
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  jvmtiEnv* jvmti = nullptr;
  REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2), JNI_OK);
  jclass nested = env->FindClass("com/vornel/agenttest/TraceProbe$Nested");
  REQUIRE(nested != nullptr);
  jmethodID hot = env->GetStaticMethodID(nested, "hot", "(I)I");
  REQUIRE(hot != nullptr);
  const std::string dir = TempDir();
  const std::string path = dir + "/map";
  FILE* file = internal::OpenPerfMapAt(path.c_str());
  REQUIRE(file != nullptr);
  internal::WritePerfMapEntry(file, jvmti, hot, 0x1a0, reinterpret_cast<void*>(0x7f00abcd0000));
  internal::WritePerfMapEntry(file, jvmti, hot, 16, reinterpret_cast<void*>(0x10));
  // Not fclose'd yet: each line is flushed as it is written.
  const std::string text = Contents(path);
  EXPECT_EQ(text,
            "7f00abcd0000 1a0 com.vornel.agenttest.TraceProbe.Nested.hot\n"
            "10 10 com.vornel.agenttest.TraceProbe.Nested.hot\n");
  // Names outside ASCII are written in UTF-8, a supplementary letter (U+1D49E) as one
  // four-byte sequence where the JVM names it by its two surrogates.
  jclass letters = env->FindClass("com/vornel/agenttest/TraceProbe$\xED\xA0\xB5\xED\xB2\x9E");
  REQUIRE(letters != nullptr);
  jmethodID named = env->GetStaticMethodID(letters, "h\xC3\xA9\xED\xA0\xB5\xED\xB2\x9E", "(I)I");
  REQUIRE(named != nullptr);
  internal::WritePerfMapEntry(file, jvmti, named, 8, reinterpret_cast<void*>(0x20));
  EXPECT_EQ(Contents(path).substr(text.size()),
            "20 8 com.vornel.agenttest.TraceProbe.\xF0\x9D\x92\x9E.h\xC3\xA9\xF0\x9D\x92\x9E\n");
  fclose(file);
  env->DeleteLocalRef(letters);
  env->DeleteLocalRef(nested);
  REQUIRE_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
