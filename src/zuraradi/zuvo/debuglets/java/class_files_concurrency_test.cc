// The class-files cache, the constant pool and a method's steps used from eight threads at once.
#include <jni.h>

#include <atomic>
#include <barrier>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_bytes_writer.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;

// Room for a local reference to every class the test JVM has loaded.
constexpr int kConcurrentLoadedClasses = 8192;
using testing::ScopedLocalFrame;

constexpr int kClassFileThreadCount = 8;

// Runs `body(thread index)` on kClassFileThreadCount threads attached to the JVM, all at once.
template <typename Body>
void OnEightAttachedThreads(Body body) {
  // A JNIEnv belongs to one thread, so only the JavaVM is shared and each thread attaches to get
  // its own.
  JavaVM* vm = nullptr;
  REQUIRE(jni()->GetJavaVM(&vm) == JNI_OK);
  std::atomic<int> failed_attaches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClassFileThreadCount; ++t) {
    threads.emplace_back([&, t] {
      JNIEnv* env = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        // Counted here and checked after the joins, on the thread that runs the test.
        ++failed_attaches;
        return;
      }
      // Set before the body so that jni() works inside it on this thread, and cleared before the
      // detach, after which the env must not be used.
      set_thread_jni(env);
      body(t);
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
  }
  // The lambdas hold references to locals of this function and of the caller, so all threads must
  // end before it returns.
  for (std::thread& thread : threads) thread.join();
  REQUIRE(failed_attaches.load() == 0);
}

JNIEnv* ConcurrencyTestEnv() {
  JNIEnv* env = DebuggerTestEnv();
  if (jniproxy::ClassPathLookup() == nullptr) {
    REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
  }
  return env;
}

constexpr uint8_t kInvokeStaticOpcode = 0xb8;

TEST_CASE("A method's steps built by eight threads at once are published once") {
  // iconst_1, istore_0 ... a long run of plain instructions, then return.
  std::vector<int> values;
  // Each pair is two one-byte instructions, so the code is 4000 bytes long before the return that
  // follows at offset 4000.
  for (int i = 0; i < 2000; ++i) values.insert(values.end(), {0x04, 0x3b});
  values.push_back(0xb1);
  testing::ClassBytes bytes;
  bytes.Method(0x0008, "m", "()V", testing::ClassFileCode(values));
  const std::string data = bytes.Build(61);
  JvmClassIndexer indexer;
  for (int round = 0; round < 20; ++round) {
    // A new ClassFile per round starts without built steps, so each of the 20 rounds repeats the
    // race for the first build.
    ClassFile file(&indexer, data);
    REQUIRE(file.Initialize());
    const ClassFile::Method& method = file.methods()[0];
    std::barrier start(kClassFileThreadCount);
    std::vector<const ClassFile::Method::Step*> seen(kClassFileThreadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClassFileThreadCount; ++t) {
      // These threads are not attached to the JVM; the instructions of this method have no
      // constant pool operands to resolve.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes only its own element, so the vector needs no lock.
        seen[t] = method.GetSteps();
      });
    }
    for (std::thread& thread : threads) thread.join();
    REQUIRE(seen[0] != nullptr);
    // Equal pointers, not just equal contents, show that all callers got the one published array.
    for (int t = 1; t < kClassFileThreadCount; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(method.GetSteps(), seen[0]);
    // Steps are indexed by code offset: 4001 bytes make 4000 the last index, that of the return,
    // and 3999 that of the last istore_0.
    const int last = static_cast<int>(values.size()) - 1;
    EXPECT(seen[0][last].plain);
    EXPECT_EQ(seen[0][last].opcode, 0xb1);
    EXPECT_EQ(seen[0][last - 1].opcode, 0x36);  // istore_0 in its explicit form
    EXPECT_EQ(seen[0][last - 1].next_instruction_offset, last);
  }
}

TEST_CASE("One method entry resolved from eight threads at once yields one reference (JVM)") {
  ConcurrencyTestEnv();
  ScopedLocalFrame frame(kConcurrentLoadedClasses);  // the indexer lists every loaded class
  JvmClassIndexer indexer;
  indexer.Initialize();
  JavaClass string_class;
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  for (int round = 0; round < 10; ++round) {
    // Loaded anew each round, so the pool entry has not been resolved by an earlier one.
    std::unique_ptr<ClassFile> file = ClassFile::Load(&indexer, string_class.get());
    REQUIRE(file != nullptr);
    // String.valueOf(int) calls Integer.toString(int): the entry of that invokestatic.
    const ClassFile::Method* value_of = file->FindMethod(true, "valueOf", "(I)Ljava/lang/String;");
    REQUIRE(value_of != nullptr);
    ByteSource code = value_of->code();
    int index = -1;
    // Scans raw bytes rather than instructions, which is enough for a method whose first 0xb8 byte
    // is the call itself. The bound keeps both index bytes after the opcode inside the code.
    for (int offset = 0; offset + 2 < code.size(); ++offset) {
      if (code.data()[offset] == kInvokeStaticOpcode) {
        index = code.ReadUInt16BE(offset + 1);
        break;
      }
    }
    // Constant pool indexes start at 1, and -1 means that the scan found no call.
    REQUIRE(index > 0);
    std::barrier start(kClassFileThreadCount);
    std::vector<const ConstantPool::MethodRef*> seen(kClassFileThreadCount);
    OnEightAttachedThreads([&](int t) {
      start.arrive_and_wait();
      seen[t] = file->constant_pool()->GetMethod(index);
    });
    REQUIRE(seen[0] != nullptr);
    EXPECT(seen[0]->is_found);
    EXPECT_EQ(seen[0]->metadata.value.name, "toString");
    // One shared pointer means that the racing resolutions ended in a single entry, which the
    // later call from this thread also gets.
    for (int t = 1; t < kClassFileThreadCount; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(file->constant_pool()->GetMethod(index), seen[0]);
  }
  indexer.Cleanup();
}

TEST_CASE("Eight threads loading twenty classes share one cache entry per class (JVM)") {
  ConcurrencyTestEnv();
  ScopedLocalFrame frame(64);
  const char* const names[] = {
      "java/lang/String", "java/lang/Integer", "java/lang/Long", "java/lang/Short",
      "java/lang/Byte", "java/lang/Character", "java/lang/Boolean", "java/lang/Double",
      "java/lang/Float", "java/lang/Math", "java/lang/StringBuilder", "java/lang/Object",
      "java/util/ArrayList", "java/util/HashMap", "java/util/LinkedList", "java/util/TreeMap",
      "java/util/HashSet", "java/util/Arrays", "java/util/Collections", "java/util/Objects"};
  constexpr int kClassCount = sizeof(names) / sizeof(names[0]);
  std::vector<jobject> classes;
  for (const char* name : names) {
    JavaClass cls;
    REQUIRE(cls.FindWithJNI(name));
    // Local references are valid only on the thread that made them; the worker threads need global
    // ones.
    classes.push_back(jni()->NewGlobalRef(cls.get()));
  }
  JvmClassIndexer indexer;
  {
    // The limit of 64 MiB is meant to hold all twenty class files, since the checks below need the
    // entries to stay cached after their handles are gone.
    ClassFilesCache cache(&indexer, 64 << 20);
    std::vector<std::vector<const ClassFile*>> files(kClassFileThreadCount,
                                                     std::vector<const ClassFile*>(kClassCount));
    std::vector<int> loads(kClassFileThreadCount);
    std::barrier start(kClassFileThreadCount);
    OnEightAttachedThreads([&](int t) {
      start.arrive_and_wait();
      // Holds every handle until the body ends, which is before the thread gives up its env and
      // detaches.
      std::vector<std::unique_ptr<ClassFilesCache::Handle>> held;
      for (int i = 0; i < kClassCount; ++i) {
        // Thread 0 starts at class 0, thread 1 at 3 and thread 7 at 21 % 20 = 1, so the threads
        // both collide on classes and load different ones.
        const int c = (i + t * 3) % kClassCount;  // the threads start at different classes
        bool loaded = false;
        held.push_back(cache.GetOrLoad(classes[c], &loaded));
        files[t][c] = held.back() != nullptr ? held.back()->class_file() : nullptr;
        loads[t] += loaded ? 1 : 0;
      }
    });
    int total_loads = 0;
    for (int t = 0; t < kClassFileThreadCount; ++t) total_loads += loads[t];
    // Each class is parsed at least once, but threads that race for the same class may each report
    // a load, so the sum can exceed twenty.
    EXPECT(total_loads >= kClassCount);
    for (int c = 0; c < kClassCount; ++c) {
      CAPTURE(names[c]);
      REQUIRE(files[0][c] != nullptr);
      for (int t = 1; t < kClassFileThreadCount; ++t) EXPECT_EQ(files[t][c], files[0][c]);
      // The worker threads have released their handles, so this takes an idle entry back into use;
      // it must still be the same object.
      std::unique_ptr<ClassFilesCache::Handle> cached = cache.Get(classes[c]);
      REQUIRE(cached != nullptr);
      EXPECT_EQ(cached->class_file(), files[0][c]);
    }
  }
  for (jobject cls : classes) jni()->DeleteGlobalRef(cls);
  indexer.Cleanup();
}

}  // namespace
}  // namespace zuraradi::zuvo
