// The dump streams and the agent's helpers.
#include "vurevured/java/agent/output_stream.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/test.h"
#include "util/java/scoped_local_ref.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/test_agent_jvm.h"
#include "zuraradi/java/launcher/tls_access.h"

namespace vurevured_java_agent {
namespace {

// Makes an object through its class's no-argument constructor and returns a local reference that
// the caller must delete.
jobject NewObject(JNIEnv* env, const char* class_name) {
  jclass clazz = env->FindClass(class_name);
  REQUIRE(clazz != nullptr);
  jobject object = env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "()V"));
  env->DeleteLocalRef(clazz);
  REQUIRE(object != nullptr);
  return object;
}

// The message of the pending exception of class `class_name` (cleared); "" when none or another.
std::string TakeException(JNIEnv* env, const char* class_name) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) return "";
  // Cleared before the lookups below, because JNI forbids most calls, FindClass among them, while
  // an exception is pending.
  env->ExceptionClear();
  jclass expected = env->FindClass(class_name);
  std::string message;
  if (env->IsInstanceOf(pending, expected)) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    auto text = static_cast<jstring>(env->CallObjectMethod(
        pending, env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;")));
    const char* chars = env->GetStringUTFChars(text, nullptr);
    message = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(throwable);
  }
  env->DeleteLocalRef(expected);
  env->DeleteLocalRef(pending);
  return message;
}

// Reads back what a ByteArrayOutputStream has collected. The string is sized from the array first,
// so the region copy fills it exactly and zero bytes survive.
std::string ToBytes(JNIEnv* env, jobject baos) {
  jclass clazz = env->GetObjectClass(baos);
  auto array = static_cast<jbyteArray>(
      env->CallObjectMethod(baos, env->GetMethodID(clazz, "toByteArray", "()[B")));
  std::string out(env->GetArrayLength(array), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()),
                          reinterpret_cast<jbyte*>(out.data()));
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(clazz);
  return out;
}

// The sample holds zero and non-ASCII bytes, so a path that stopped at a NUL or converted
// characters would change the result. The count stays at 12 after the empty write.
TEST_CASE("JVM: a JavaOutputStream hands each write to Java as one array, also an empty one") {
  JNIEnv* env = AgentJvmEnv();
  jobject baos = NewObject(env, "java/io/ByteArrayOutputStream");
  JavaOutputStream stream(env);
  REQUIRE(stream.Initialize(baos));
  EXPECT(env->IsSameObject(stream.GetJavaOutputStream(), baos));
  const std::string bytes("\x00\x01\xfe\xff profile", 12);
  EXPECT(stream.Write(bytes));
  EXPECT(stream.Write(""));
  EXPECT_EQ(ToBytes(env, baos), bytes);
  EXPECT_EQ(stream.bytes_written(), 12);
  env->DeleteLocalRef(baos);

  // An unconnected pipe refuses every write, even of nothing: the empty write reached Java.
  jobject pipe = NewObject(env, "java/io/PipedOutputStream");
  JavaOutputStream refused(env);
  REQUIRE(refused.Initialize(pipe));
  EXPECT_FALSE(refused.WriteJBytes(nullptr, 0));
  EXPECT(env->ExceptionCheck());
  // The pending exception has to go before the next write, which makes JNI calls of its own.
  env->ExceptionClear();
  EXPECT_FALSE(refused.Write("abc"));
  env->ExceptionClear();
  // Neither the empty write nor the three bytes of "abc" were accepted, so the count never left 0.
  EXPECT_EQ(refused.bytes_written(), 0);
  env->DeleteLocalRef(pipe);
}

// A string is a valid object of the wrong class, so the instance check fails and the exact message
// must reach Java.
TEST_CASE("JVM: a JavaOutputStream over an object that is no OutputStream throws for Java") {
  JNIEnv* env = AgentJvmEnv();
  jstring text = env->NewStringUTF("not a stream");
  JavaOutputStream stream(env);
  EXPECT_FALSE(stream.Initialize(text));
  EXPECT_EQ(TakeException(env, "java/lang/IllegalArgumentException"),
            "OutputStream::Initialize was given a jobject that is not a java.io.OutputStream!");
  env->DeleteLocalRef(text);
}

TEST_CASE("a NativeOutputStream counts every write and reports the file's failures") {
  char path[] = "/tmp/native_stream_XXXXXX";
  const int fd = mkstemp(path);
  REQUIRE(fd >= 0);
  // Only the unique name is wanted from mkstemp; the stream opens the path itself.
  close(fd);
  {
    NativeOutputStream stream;
    stream.file().open(path, std::ios::out);
    EXPECT(stream.Write(std::string("ab\0c", 4)));
    const jbyte more[] = {'x', 'y'};
    EXPECT(stream.WriteJBytes(more, 2));
    // Four bytes from the string, its NUL included, and two from the array make 6.
    EXPECT_EQ(stream.bytes_written(), 6);
  }
  // The stream's scope has ended by now, so its destructor has flushed and closed the file before
  // it is read.
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  EXPECT_EQ(contents.str(), std::string("ab\0cxy", 6));
  unlink(path);

  NativeOutputStream unopened;
  EXPECT_FALSE(unopened.Write("lost"));
  // Nothing reached a file, yet the four bytes of "lost" are counted: this sink counts attempts.
  EXPECT_EQ(unopened.bytes_written(), 4);
}

// Runs in a child because the fatal log aborts the process, which would take the other tests with
// it.
TEST_CASE("asking a NativeOutputStream for its Java stream ends the process (child)") {
  const testing::ChildResult r = testing::RunInChild([] {
    NativeOutputStream stream;
    const OutputStream& base = stream;
    base.GetJavaOutputStream();
  });
  EXPECT(r.Aborted());
  EXPECT(r.output.find("GetJavaOutputStream called on non-JavaOutputStream") != std::string::npos);
}

TEST_CASE("GetArgv0 keeps at most size - 2 characters and reports the length it kept") {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string word;
  std::getline(cmdline, word, '\0');
  const int32_t n = static_cast<int32_t>(word.size());
  // Keeps n + 1 above 3, so the sizes around the word's length stay apart from the tiny ones.
  REQUIRE_GT(n, 2);
  struct Case {
    int32_t size;
    int32_t length;  // expected length; the text is the word's first `length` characters
  };
  // The expected length is the smaller of n and size - 2, and never below 0: size 3 keeps one
  // character, n + 1 drops the last one, and n + 2 is the first size that holds the whole word.
  for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{n + 1, n - 1}, Case{n + 2, n},
                        Case{n + 3, n}, Case{4096, n}}) {
    CAPTURE(c.size);
    // The filler is not zero, so the terminator checked below must have been written by the call;
    // the -1 does the same for the length.
    std::string buf(c.size, '#');
    int32_t length = -1;
    AgentHelperFunctions::GetArgv0(buf.data(), c.size, &length);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buf[c.size - 1], '\0');
    // Below 3 bytes nothing is read: only the last byte changes.
    if (c.size >= 3) EXPECT_EQ(std::string(buf.c_str()), word.substr(0, c.length));
  }
}

TEST_CASE("the JNI slot is the launcher block's where it can hold it, else the agent's own") {
  using zuraradi_java_launcher::TlsAccess;
  TlsAccess::Init();
  REQUIRE(reinterpret_cast<void*>(TlsAccess::get_tls_fn_) != nullptr);  // this binary has one
  const auto saved_fn = TlsAccess::get_tls_fn_;
  const uint64_t saved_len = TlsAccess::len_;
  // A made-up address that the test only compares and never dereferences.
  JNIEnv* const fake = reinterpret_cast<JNIEnv*>(0x1234);
  auto* block_slot =
      reinterpret_cast<JNIEnv**>(static_cast<char*>(saved_fn()) + TlsAccess::jni_offset_);
  JNIEnv* const saved_env = AgentHelperFunctions::CurrentJniEnv();

  AgentHelperFunctions::SetCurrentJniEnv(fake);
  EXPECT_EQ(*block_slot, fake);
  EXPECT_EQ(AgentHelperFunctions::CurrentJniEnv(), fake);

  struct Unusable {
    void* (*fn)();
    uint64_t len;
  };
  // No block function, a function without a block, a block too short for the slot.
  for (const Unusable& u : {Unusable{nullptr, saved_len},
                            Unusable{[]() -> void* { return nullptr; }, saved_len},
                            Unusable{saved_fn, TlsAccess::jni_offset_}}) {
    TlsAccess::get_tls_fn_ = u.fn;
    TlsAccess::len_ = u.len;
    // The agent's own slot must start empty in each round, which is why the loop's last step sets
    // it back to null.
    EXPECT(AgentHelperFunctions::CurrentJniEnv() == nullptr);
    JNIEnv* const own = reinterpret_cast<JNIEnv*>(0x5678);
    AgentHelperFunctions::SetCurrentJniEnv(own);
    EXPECT_EQ(AgentHelperFunctions::CurrentJniEnv(), own);
    EXPECT_EQ(*block_slot, fake);  // the block was left alone
    // Starts as a non-null value, so the null seen afterwards can only have come from the new
    // thread's read.
    JNIEnv* other_thread = own;
    std::thread([&other_thread] { other_thread = AgentHelperFunctions::CurrentJniEnv(); }).join();
    EXPECT(other_thread == nullptr);  // the slot is per thread
    AgentHelperFunctions::SetCurrentJniEnv(nullptr);
  }
  // The function and length go back first, so that the saved environment is stored in the
  // launcher's block, where it was read from, and replaces the fake there.
  TlsAccess::get_tls_fn_ = saved_fn;
  TlsAccess::len_ = saved_len;
  AgentHelperFunctions::SetCurrentJniEnv(saved_env);
}

}  // namespace
}  // namespace vurevured_java_agent
