// Profiles of a live JVM's threads, read back by the reference reader (go tool pprof).
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "javaprofiler/frame_names.h"
#include "javaprofiler/profile_proto_builder.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/profiles/builder.h"

namespace vornel {
namespace javaprofiler {
namespace {

// The environments and class that both test cases share. `foo` is a global reference, so it stays
// valid between test cases, and it keeps the class loaded, on which its method ids depend.
struct Jvm {
  JNIEnv* jni;
  jvmtiEnv* jvmti;
  jclass foo;
};

// The static's initializer runs on the first call only; later calls return the same object. This
// matters because a process can hold just one JVM, so test cases cannot start their own.
const Jvm& TestJvm() {
  static const Jvm jvm = [] {
    ::testing::TestJvmSettings settings;
    settings.class_path = VORNEL_PROFILER_TEST_CLASSES;
    JavaVM* vm = ::testing::TestJvm(settings);
    Jvm j;
    j.jni = ::testing::TestJvmEnv();
    REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&j.jvmti), JVMTI_VERSION_1_2), JNI_OK);
    // JVMTI hands out line tables and source file names only to an environment that has these
    // capabilities. They are added before the class is looked up and any frame is resolved.
    jvmtiCapabilities capabilities = {};
    capabilities.can_get_line_numbers = 1;
    capabilities.can_get_source_file_name = 1;
    REQUIRE_EQ(j.jvmti->AddCapabilities(&capabilities), JVMTI_ERROR_NONE);
    jclass local = j.jni->FindClass("com/example/Foo");
    REQUIRE(local != nullptr);
    // FindClass returns a local reference, which is bound to this thread and its current frame, so
    // the static keeps a global one instead.
    j.foo = static_cast<jclass>(j.jni->NewGlobalRef(local));
    j.jni->DeleteLocalRef(local);
    return j;
  }();
  return jvm;
}

// The standard output of a shell command; the command must succeed.
std::string Run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // The pipe has been read to its end by now, so the command cannot be stuck writing to it. pclose
  // returns the wait status, which is 0 only when the shell exited normally with code 0.
  const int status = pclose(pipe);
  CAPTURE(command);
  CAPTURE(out);
  REQUIRE_EQ(status, 0);
  return out;
}

// javap's line table of one method: (start, line) pairs in class-file order.
std::vector<std::pair<int, int>> JavapLines(const std::string& method_header) {
  const std::string out = Run(std::string(VORNEL_JAVAP) + " -l -cp " +
                              VORNEL_PROFILER_TEST_CLASSES + " com.example.Foo");
  std::vector<std::pair<int, int>> lines;
  // Finds the method by its printed header, then the first table after it. The search does not
  // stop at the next method, so the method asked for must have a table of its own.
  size_t at = out.find(method_header);
  REQUIRE(at != std::string::npos);
  at = out.find("LineNumberTable:\n", at);
  REQUIRE(at != std::string::npos);
  // 17 is the length of "LineNumberTable:\n", so `at` now stands at the first entry.
  at += 17;
  int line, start;
  while (sscanf(out.c_str() + at, " line %d: %d", &line, &start) == 2) {
    lines.emplace_back(start, line);
    at = out.find('\n', at) + 1;
  }
  REQUIRE_FALSE(lines.empty());
  return lines;
}

// Tries each bytecode index from 0 to code_length - 1, not just those where a table entry starts,
// so indexes in the middle of a line's code are covered too.
TEST_CASE("JVM: GetLineNumber agrees with javap's line table") {
  const Jvm& jvm = TestJvm();
  struct Case {
    const char* name;
    const char* signature;
    const char* javap_header;
    int code_length;
  } cases[] = {
      {"branches", "(I)I", "static int branches(int);", 32},
      {"bar", "(ILjava/lang/String;)V", "public static void bar(int, java.lang.String);", 25},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    jmethodID method = jvm.jni->GetStaticMethodID(jvm.foo, c.name, c.signature);
    REQUIRE(method != nullptr);
    const std::vector<std::pair<int, int>> table = JavapLines(c.javap_header);
    for (int bci = 0; bci < c.code_length; ++bci) {
      CAPTURE(bci);
      int expected = -1;
      // The last entry that starts at or before the index wins, which relies on ascending starts.
      // With entries (0, 7) and (4, 8), index 3 expects 7 and index 4 expects 8.
      for (const auto& [start, line] : table) {
        if (start <= bci) expected = line;
      }
      EXPECT_EQ(GetLineNumber(jvm.jvmti, method, bci), expected);
    }
  }
}

std::string WriteTemp(const std::string& name, const std::string& bytes) {
  const char* dir = getenv("TEST_TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." +
                           std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before another process opens it by the returned path. The caller removes the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The reference reader's view of a profile file, runs of spaces made one.
std::string Pprof(const std::string& flags, const std::string& path) {
  // Error output is merged in so that a failing run shows its message in Run's captured text.
  const std::string out = Run("HOME=/tmp go tool pprof " + flags + " " + path + " 2>&1");
  std::string squeezed;
  // pprof pads its columns, so squeezing lets the checks search for text with single spaces.
  // Newlines are kept.
  for (char c : out) {
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
  }
  return squeezed;
}

// One real stack is given twice to a builder of each kind, so merging, scaling and naming are
// checked both in the proto and in what pprof prints.
TEST_CASE("JVM: a parked thread's traces through every builder, read by go tool pprof") {
  const Jvm& jvm = TestJvm();
  JNIEnv* jni = jvm.jni;
  jmethodID bar = jni->GetStaticMethodID(jvm.foo, "bar", "(ILjava/lang/String;)V");
  jmethodID start = jni->GetStaticMethodID(jvm.foo, "start", "()Ljava/lang/Thread;");
  REQUIRE(bar != nullptr);
  REQUIRE(start != nullptr);
  jobject thread = jni->CallStaticObjectMethod(jvm.foo, start);
  REQUIRE(thread != nullptr);
  jclass lock_support = jni->FindClass("java/util/concurrent/locks/LockSupport");
  REQUIRE(lock_support != nullptr);
  jmethodID park = jni->GetStaticMethodID(lock_support, "parkNanos", "(J)V");
  REQUIRE(park != nullptr);

  // Sampled with JVMTI once the thread is parked in bar.
  jvmtiFrameInfo frames[32];
  jint count = 0;
  int bar_index = -1;
  // The new thread needs time to reach its parked state, so its stack is polled every millisecond.
  // Frame 0 is the innermost, so bar's callee is at i - 1, and requiring parkNanos there pins the
  // exact call.
  while (bar_index < 0) {
    REQUIRE_EQ(jvm.jvmti->GetStackTrace(thread, 0, 32, frames, &count), JVMTI_ERROR_NONE);
    for (int i = 0; i < count; ++i) {
      if (frames[i].method == bar && i > 0 && frames[i - 1].method == park) bar_index = i;
    }
    if (bar_index < 0) usleep(1000);
  }
  jfieldID stop = jni->GetStaticFieldID(jvm.foo, "stop", "Z");
  jni->SetStaticBooleanField(jvm.foo, stop, JNI_TRUE);
  std::vector<JVMPI_CallFrame> call_frames;
  for (int i = 0; i < count; ++i) {
    // `lineno` receives a bytecode index here, not a source line; the builders translate it later.
    call_frames.push_back(JVMPI_CallFrame{static_cast<jint>(frames[i].location), frames[i].method});
  }
  // The trace points into `call_frames` without copying, so that vector must stay unchanged while
  // the builders use it.
  JVMPI_CallTrace trace{jni, count, call_frames.data()};
  const int bar_line = GetLineNumber(jvm.jvmti, bar, frames[bar_index].location);
  EXPECT_EQ(bar_line, 11);  // the parkNanos call

  // Two traces of 1500 merge into count 2 and metric 3000. Rate 1 leaves the heap kinds unscaled,
  // CPU is not scaled at all, and contention at rate 10 gives 20 and 30000.
  struct Case {
    std::string kind;
    std::string types;
    int64_t count;
    int64_t metric;
  } cases[] = {
      {"heap", "inuse_objects/count inuse_space/bytes", 2, 3000},
      {"native-heap", "inuse_objects/count inuse_space/bytes", 2, 3000},
      {"cpu", "samples/count cpu/nanoseconds", 2, 3000},
      {"contention", "contentions/count delay/microseconds", 20, 30000},
  };
  for (const Case& c : cases) {
    CAPTURE(c.kind);
    std::unique_ptr<ProfileProtoBuilder> builder;
    if (c.kind == "heap") builder = ProfileProtoBuilder::ForHeap(jni, jvm.jvmti, 1, nullptr);
    if (c.kind == "native-heap") {
      builder = std::make_unique<NativeHeapProfileProtoBuilder>(jni, jvm.jvmti, 1, nullptr);
    }
    if (c.kind == "cpu") {
      builder = std::make_unique<CpuProfileProtoBuilder>(jni, jvm.jvmti, 1000000, 1000, nullptr);
    }
    if (c.kind == "contention") {
      builder = std::make_unique<ContentionProfileProtoBuilder>(jni, jvm.jvmti, 1000000, 10,
                                                                 nullptr);
    }
    ProfileStackTrace traces[2];
    for (ProfileStackTrace& t : traces) {
      t.metric_value = 1500;
      t.trace_and_labels.trace = &trace;
    }
    builder->AddTraces(traces, 2);
    std::unique_ptr<vurevured::profiles::Profile> profile = builder->CreateProto();
    REQUIRE_EQ(profile->sample_size(), 1);
    const auto& values = profile->sample(0).value();
    EXPECT_EQ(std::vector<int64_t>(values.begin(), values.end()),
              (std::vector<int64_t>{c.count, c.metric}));

    std::string gzipped;
    REQUIRE(vurevured::profiles::Builder::Marshal(*profile, &gzipped));
    const std::string plain_path = WriteTemp("profile-" + c.kind, profile->SerializeAsString());
    const std::string gzip_path = WriteTemp("profile-" + c.kind + ".gz", gzipped);
    for (const std::string& path : {plain_path, gzip_path}) {
      CAPTURE(path);
      const std::string raw = Pprof("-raw -symbolize=none", path);
      CAPTURE(raw);
      EXPECT_NE(raw.find(c.types), std::string::npos);
      EXPECT_NE(raw.find(" " + std::to_string(c.count) + " " + std::to_string(c.metric) + ":"),
                std::string::npos);
      // s=10 is the line where bar's code starts, while the frame itself is at the call's line,
      // 11.
      EXPECT_NE(raw.find("com.example.Foo.bar(int, java.lang.String) Foo.java:" +
                         std::to_string(bar_line) + " s=10"),
                std::string::npos);
      const std::string top = Pprof("-top -symbolize=none", path);
      CAPTURE(top);
      EXPECT_NE(top.find("com.example.Foo.bar(int, java.lang.String)"), std::string::npos);
    }
    unlink(plain_path.c_str());
    unlink(gzip_path.c_str());
  }
  // This native thread does not return to Java, which would free its local references, so they are
  // deleted by hand.
  jni->DeleteLocalRef(thread);
  jni->DeleteLocalRef(lock_support);
}

}  // namespace
}  // namespace javaprofiler
}  // namespace vornel
