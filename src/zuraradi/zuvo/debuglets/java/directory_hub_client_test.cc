// The agent's hub client over a local hub directory, through the proxies of its Java classes in
// the binary's JVM. Waiting list calls are ended by Java threads (testdata/LaterAction) that
// write a file or shut the client down after a pause; the results tell which came first.
#include <jni.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

constexpr char kHubProperty[] = "com.vornel.zuvo.hub.dir";

void BindHubProxies() {
  DebuggerTestEnv();
  for (bool (*bind)(jobject) : {jniproxy::BindHubClientWithClassLoader,
                                jniproxy::BindHubClient_ListActiveBreakpointsResultWithClassLoader,
                                jniproxy::BindCravelHubClientV2WithClassLoader}) {
    REQUIRE(bind(GetSystemClassLoader()));
  }
}

// A new hub client made while the hub property is `directory` (unset for null).
JniLocalRef NewHubClient(const char* directory) {
  JNIEnv* env = jni();
  JavaClass system;
  REQUIRE(system.FindWithJNI("java/lang/System"));
  JniLocalRef name = JniToJavaString(kHubProperty);
  if (directory != nullptr) {
    JniLocalRef value = JniToJavaString(directory);
    JniLocalRef previous(env->CallStaticObjectMethod(
        system.get(),
        system.GetStaticMethod("setProperty",
                               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
        name.get(), value.get()));
    REQUIRE_FALSE(env->ExceptionCheck());
  }
  JniLocalRef client = jniproxy::CravelHubClientV2()->NewObject().Release();
  JniLocalRef cleared(env->CallStaticObjectMethod(
      system.get(),
      system.GetStaticMethod("clearProperty", "(Ljava/lang/String;)Ljava/lang/String;"),
      name.get()));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(client != nullptr);
  return client;
}

// One list call: "timeout", or the format and the breakpoints, "v2proto [A, B]".
std::string ListActive(jobject client) {
  ExceptionOr<JniLocalRef> listed = jniproxy::HubClient()->listActiveBreakpoints(client);
  REQUIRE_FALSE(listed.HasException());
  jobject result = listed.GetData().get();
  auto* results = jniproxy::HubClient_ListActiveBreakpointsResult();
  if (results->getIsTimeout(result).GetData()) return "timeout";
  std::string text = results->getFormat(result).GetData() + " [";
  JniLocalRef elements = results->getActiveBreakpoints(result).Release();
  const jsize count = jni()->GetArrayLength(static_cast<jobjectArray>(elements.get()));
  for (jsize i = 0; i < count; ++i) {
    JniLocalRef element(jni()->GetObjectArrayElement(static_cast<jobjectArray>(elements.get()), i));
    text += (i > 0 ? ", " : "") + JniToNativeBlob(element.get());
  }
  return text + "]";
}

// Starts a Java thread that runs LaterAction.<method>(...) after `millis`; returns the thread.
JniLocalRef WriteFileLater(const std::string& path, const std::string& contents, jlong millis) {
  JNIEnv* env = jni();
  JavaClass later;
  REQUIRE(later.FindWithJNI("com/vornel/zuvotest/LaterAction"));
  JniLocalRef java_path = JniToJavaString(path);
  JniLocalRef bytes = JniToByteArray(contents);
  JniLocalRef thread(env->CallStaticObjectMethod(
      later.get(), later.GetStaticMethod("writeFile", "(Ljava/lang/String;[BJ)Ljava/lang/Thread;"),
      java_path.get(), bytes.get(), millis));
  REQUIRE_FALSE(env->ExceptionCheck());
  return thread;
}

JniLocalRef ShutDownLater(jobject client, jlong millis) {
  JNIEnv* env = jni();
  JavaClass later;
  REQUIRE(later.FindWithJNI("com/vornel/zuvotest/LaterAction"));
  JniLocalRef thread(env->CallStaticObjectMethod(
      later.get(),
      later.GetStaticMethod(
          "shutdown", "(Lcom/vornel/zuraradi/zuvo/debuglets/java/HubClient;J)Ljava/lang/Thread;"),
      client, millis));
  REQUIRE_FALSE(env->ExceptionCheck());
  return thread;
}

void Join(jobject thread) { REQUIRE_FALSE(jniproxy::Thread()->join(thread).HasException()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FileNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_CASE("Without a hub directory the hub client is not enabled and exchanges nothing (JVM)") {
  BindHubProxies();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jvmti_agent.cc"});
  JniLocalRef client = NewHubClient(nullptr);
  ExceptionOr<jboolean> enabled = jniproxy::HubClient()->isEnabled(client.get());
  EXPECT_FALSE(enabled.HasException());
  EXPECT_FALSE(enabled.GetData());
  // The missing setting is named; so is a hub directory that is not there.
  EXPECT(log.Take() == std::vector<std::string>{"E No hub directory: the system property "
                                                "com.vornel.zuvo.hub.dir is not set, so the "
                                                "debugger stays disabled"});
  {
    ::testing::TempDir parent;
    const std::string absent = parent.path() + "/absent";
    JniLocalRef absent_client = NewHubClient(absent.c_str());
    EXPECT_FALSE(jniproxy::HubClient()->isEnabled(absent_client.get()).GetData());
    EXPECT(log.Take() ==
           std::vector<std::string>{"E Hub directory " + absent + " does not exist"});
  }
  ExceptionOr<JniLocalRef> listed = jniproxy::HubClient()->listActiveBreakpoints(client.get());
  EXPECT_EQ(GetObjectClassSignature(listed.GetException()), "Ljava/lang/IllegalStateException;");
  JniLocalRef labels = jniproxy::HashMap()->NewObject().Release();
  ExceptionOr<jboolean> registered =
      jniproxy::HubClient()->registerDebuggee(client.get(), labels.get());
  EXPECT_EQ(GetObjectClassSignature(registered.GetException()),
            "Ljava/lang/IllegalStateException;");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE(
    "A directory hub lists its active files, waits for a change, and keeps updates and "
    "canaries as files (JVM)") {
  BindHubProxies();
  ScopedLocalFrame frame(64);
  ::testing::TempDir hub;
  JniLocalRef client = NewHubClient(hub.path().c_str());
  auto* hub_client = jniproxy::HubClient();
  ExceptionOr<jboolean> enabled = hub_client->isEnabled(client.get());
  REQUIRE_FALSE(enabled.HasException());
  EXPECT(enabled.GetData());
  EXPECT(FileNames(hub.path()) == std::vector<std::string>{"active", "canary", "updates"});
  JniLocalRef labels = jniproxy::HashMap()->NewObject().Release();
  EXPECT(hub_client->registerDebuggee(client.get(), labels.get()).GetData());

  // Only the visible .v2proto files count, in name order; the first call answers at once.
  hub.Write("active/b.v2proto", "B");
  hub.Write("active/a.v2proto", "A");
  hub.Write("active/.c.v2proto", "hidden");
  hub.Write("active/notes.txt", "not a breakpoint");
  EXPECT_EQ(ListActive(client.get()), "v2proto [A, B]");

  // A file that appears while the call waits ends the wait (a loaded machine may run the writer
  // only after a wait ran out: the next call then sees the file).
  JniLocalRef writer = WriteFileLater(hub.path() + "/active/c.v2proto", "C", 200);
  std::string listed = ListActive(client.get());
  for (int i = 0; i < 10 && listed == "timeout"; ++i) listed = ListActive(client.get());
  EXPECT_EQ(listed, "v2proto [A, B, C]");
  Join(writer.get());

  // A changed breakpoint is a change of the list.
  hub.Write("active/a.v2proto", "A2");
  EXPECT_EQ(ListActive(client.get()), "v2proto [A2, B, C]");

  // Updates land as one file per breakpoint, the id escaped into one file name.
  const std::string id = "bp/../x \xC3\xA9";
  const std::string escaped = "bp%2F%2E%2E%2Fx%20%C3%A9.v2proto";
  const std::string serialized("\x08\x00\x01", 3);
  EXPECT_FALSE(
      hub_client->transmitBreakpointUpdate(client.get(), "v2proto", id, serialized).HasException());
  EXPECT(FileNames(hub.path() + "/updates") == std::vector<std::string>{escaped});
  EXPECT_EQ(ReadFile(hub.path() + "/updates/" + escaped), serialized);
  // Only the program's user may read what a snapshot captured.
  struct stat update_stat;
  REQUIRE(stat((hub.path() + "/updates/" + escaped).c_str(), &update_stat) == 0);
  EXPECT_EQ(update_stat.st_mode & 0777, 0600u);
  EXPECT_FALSE(
      hub_client->transmitBreakpointUpdate(client.get(), "v2proto", id, "final").HasException());
  EXPECT(FileNames(hub.path() + "/updates") == std::vector<std::string>{escaped});
  EXPECT_EQ(ReadFile(hub.path() + "/updates/" + escaped), "final");

  EXPECT_FALSE(hub_client->registerBreakpointCanary(client.get(), "c1").HasException());
  EXPECT_EQ(ReadFile(hub.path() + "/canary/c1"), "registered\n");
  EXPECT_FALSE(hub_client->approveBreakpointCanary(client.get(), "c1").HasException());
  EXPECT_EQ(ReadFile(hub.path() + "/canary/c1"), "approved\n");

  // Shutdown ends a waiting call before the file written after it could end it.
  JniLocalRef stopper = ShutDownLater(client.get(), 200);
  writer = WriteFileLater(hub.path() + "/active/d.v2proto", "D", 600);
  EXPECT_EQ(ListActive(client.get()), "timeout");
  Join(stopper.get());
  Join(writer.get());
  // After shutdown a list call answers without waiting for, or reading, the directory.
  EXPECT_EQ(ListActive(client.get()), "timeout");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE(
    "A hub directory that its group or others could write or that belongs to another user is "
    "refused (JVM)") {
  BindHubProxies();
  constexpr char kWritableByOthers[] =
      "it is writable by its group or by others, who could plant breakpoints that run code in "
      "the application; only its owner may write it (chmod go-w)";
  ScopedLocalFrame frame(32);
  struct Case {
    const char* name;
    const char* directory;  // relative to the hub; the one made unsafe
    mode_t mode;
    uid_t owner;  // 0: unchanged
    const char* reason;
  };
  const Case kCases[] = {
      {"hub writable by others", "", 0777, 0, kWritableByOthers},
      {"hub writable by its group", "", 0770, 0, kWritableByOthers},
      {"active list writable by others", "/active", 0703, 0, kWritableByOthers},
      {"active list writable by its group", "/active", 0730, 0, kWritableByOthers},
      {"hub of another user", "", 0700, 4242,
       "it belongs to user 4242, not to this process's user"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can hand a directory over
    ::testing::TempDir hub;
    std::filesystem::create_directory(hub.path() + "/active");
    const std::string unsafe = hub.path() + c.directory;
    REQUIRE(chmod(unsafe.c_str(), c.mode) == 0);
    if (c.owner != 0) REQUIRE(chown(unsafe.c_str(), c.owner, c.owner) == 0);
    hub.Write("active/a.v2proto", "planted");
    JniLocalRef client = NewHubClient(hub.path().c_str());
    ::testing::LogRecords log({"jvmti_agent.cc"});
    ExceptionOr<jboolean> enabled = jniproxy::HubClient()->isEnabled(client.get());
    EXPECT_FALSE(enabled.HasException());
    EXPECT_FALSE(enabled.GetData());
    EXPECT(log.Take() ==
           std::vector<std::string>{"E Hub directory " + unsafe + " refused: " + c.reason});
    ExceptionOr<JniLocalRef> listed = jniproxy::HubClient()->listActiveBreakpoints(client.get());
    EXPECT_EQ(GetObjectClassSignature(listed.GetException()), "Ljava/lang/IllegalStateException;");
    EXPECT_FALSE(jni()->ExceptionCheck());
  }
}

// A client of `hub`, which is made a directory only its owner may enter and given the breakpoint
// file a.v2proto ("A") of mode 600.
JniLocalRef PrivateHubClientWithA(::testing::TempDir& hub) {
  REQUIRE(chmod(hub.path().c_str(), 0700) == 0);
  JniLocalRef client = NewHubClient(hub.path().c_str());
  REQUIRE(jniproxy::HubClient()->isEnabled(client.get()).GetData());
  hub.Write("active/a.v2proto", "A");
  REQUIRE(chmod((hub.path() + "/active/a.v2proto").c_str(), 0600) == 0);
  return client;
}

TEST_CASE("A breakpoint file that its group or others could write is left out of the list and "
          "logged once until it is mended (JVM)") {
  BindHubProxies();
  ScopedLocalFrame frame(32);
  ::testing::TempDir hub;
  JniLocalRef client = PrivateHubClientWithA(hub);
  hub.Write("active/b.v2proto", "B");
  const std::string planted = hub.path() + "/active/b.v2proto";
  REQUIRE(chmod(planted.c_str(), 0666) == 0);
  ::testing::LogRecords log({"jvmti_agent.cc"});
  EXPECT_EQ(ListActive(client.get()), "v2proto [A]");
  const std::vector<std::string> refusal = {
      "E Breakpoint file " + planted +
      " refused: it is writable by its group or by others, who could rewrite its condition or "
      "expressions, which run code in the application; only its owner may write it (chmod go-w)"};
  EXPECT(log.Take() == refusal);
  // The next calls look at it again without logging it again.
  hub.Write("active/a.v2proto", "A2");
  EXPECT_EQ(ListActive(client.get()), "v2proto [A2]");
  EXPECT(log.Take().empty());
  // Mended, it is listed.
  REQUIRE(chmod(planted.c_str(), 0600) == 0);
  EXPECT_EQ(ListActive(client.get()), "v2proto [A2, B]");
  EXPECT(log.Take().empty());
  EXPECT_FALSE(jni()->ExceptionCheck());
}

// The calling thread's voluntary context switches so far: how often it has gone to sleep.
long VoluntarySwitches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  FAIL_TEST("no voluntary_ctxt_switches in /proc/thread-self/status");
  return 0;
}

TEST_CASE("A list call that finds no change sleeps through its wait, and a change of a "
          "breakpoint file's mode ends it (JVM)") {
  BindHubProxies();
  ScopedLocalFrame frame(32);
  ::testing::TempDir hub;
  JniLocalRef client = PrivateHubClientWithA(hub);
  EXPECT_EQ(ListActive(client.get()), "v2proto [A]");
  // Nothing changes: the call waits its second out without reading the directory again and again
  // (a read every 50 ms put this thread to sleep some 20 times; a quiet wait sleeps about 3 times,
  // and the bound leaves a loaded machine room for a few more).
  const long before = VoluntarySwitches();
  EXPECT_EQ(ListActive(client.get()), "timeout");
  const long switches = VoluntarySwitches() - before;
  EXPECT_LT(switches, 12);
  // A file made writable by others while a call waits leaves the list (a loaded machine may run
  // the change only after a wait ran out: the next call then sees it).
  const std::string a = hub.path() + "/active/a.v2proto";
  std::thread planter([&a] {
    usleep(200 * 1000);
    chmod(a.c_str(), 0666);
  });
  std::string listed = ListActive(client.get());
  for (int i = 0; i < 10 && listed == "timeout"; ++i) listed = ListActive(client.get());
  planter.join();
  EXPECT_EQ(listed, "v2proto []");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("A breakpoint file that cannot be read is left out of the list, and the others are "
          "listed (JVM)") {
  BindHubProxies();
  ScopedLocalFrame frame(32);
  ::testing::TempDir hub;
  JniLocalRef client = PrivateHubClientWithA(hub);
  // A socket under a breakpoint's name: opening it fails (ENXIO), even for root, as a file of
  // another user's with mode 600 does for anyone else.
  const std::string socket_path = hub.path() + "/active/s.v2proto";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  REQUIRE(socket_path.size() < sizeof(address.sun_path));
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  REQUIRE(fd >= 0);
  REQUIRE(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0);
  ::testing::LogRecords log({"jvmti_agent.cc"});
  EXPECT_EQ(ListActive(client.get()), "v2proto [A]");
  EXPECT(log.Take() == std::vector<std::string>{"E Breakpoint file " + socket_path +
                                                " could not be read: " + strerror(ENXIO)});
  // Still unreadable: not logged again, and the others keep being listed.
  hub.Write("active/b.v2proto", "B");
  REQUIRE(chmod((hub.path() + "/active/b.v2proto").c_str(), 0600) == 0);
  EXPECT_EQ(ListActive(client.get()), "v2proto [A, B]");
  EXPECT(log.Take().empty());
  close(fd);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

}  // namespace
}  // namespace zuraradi::zuvo
