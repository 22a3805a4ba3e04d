// The contention monitor against scripted JNI and JVMTI environments: no JVM.
#include "vurevured/java/agent/contentionz_monitor.h"

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "javaprofiler/testing/fake_jvmti.h"
#include "testing/test.h"
#include "util/java/jni_helper.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::fakes::FakeJvmti;
using vornel::javaprofiler::fakes::FakeMethod;

// A JVM, JNI and JVMTI environment over FakeJvmti (which names methods for the profile builder),
// adding the JVMTI clock, the asynchronous walker, and JNI classes: a method's class is its
// FakeMethod's address, FindClass answers from `classes`, and IsAssignableFrom from `supers`.
struct ContentionFakes {
  // The table entries below are captureless lambdas turned into plain function pointers, so they
  // cannot carry `this` and reach the fixture through this pointer. One fixture can be live at a
  // time: the constructor overwrites the pointer and the destructor nulls it.
  static ContentionFakes* current;
  // With `per_thread_clock`, each thread reads its own clock, which only it advances.
  static thread_local jlong thread_now;

  // Must stay declared before the two function tables below, whose initializers copy from it;
  // members are initialized in declaration order.
  FakeJvmti base;
  // GetASGCT() returns a reference to a shared hook. Its value is saved here, before the
  // constructor body installs the fake walker, and the destructor puts it back.
  const ASGCTType saved_walker = JStackTrace::GetASGCT();
  jlong now = 1'000'000;
  bool per_thread_clock = false;
  // Any value but JVMTI_ERROR_NONE makes GetTime fail.
  jvmtiError time_error = JVMTI_ERROR_NONE;
  std::vector<JVMPI_CallFrame> walk;  // what the walker reports
  std::map<std::string, jclass> classes;
  std::set<std::pair<jclass, jclass>> supers;  // (class, a class it is assignable to)
  jboolean runtime_is_at_least_9 = JNI_TRUE;
  std::set<std::pair<jobject, jclass>> instances;  // (object, a class it is an instance of)
  int global_refs = 0;  // made and not deleted
  int find_class_calls = 0;
  std::map<jobject, jclass> object_classes;  // GetObjectClass answers null for other objects
  std::function<void()> on_find_class;  // run once, at the next FindClass
  // Read before the constructor body replaces it. Because the value belongs to a thread, the
  // fixture has to be destroyed on the thread that built it.
  JNIEnv* saved_thread_env = util::java::JniHelper::GetThreadLocalJniEnvNoAlloc();

  // A copy of the base table, so that overriding entries in the constructor leaves the base's own
  // table alone, while entries not overridden still lead to the base's functions.
  jvmtiInterface_1_ jvmti_functions = *base.jvmti()->functions;
  _jvmtiEnv jvmti = {};
  JNINativeInterface_ jni_functions = *base.jni()->functions;
  JNIEnv_ jni = {};
  JNIInvokeInterface_ vm_functions = {};
  JavaVM_ vm = {};

  ContentionFakes() {
    current = this;
    jvmti_functions.GetTime = [](jvmtiEnv*, jlong* out) {
      // A failed read returns without writing `*out`, so a caller that ignores the error keeps
      // whatever its variable held.
      if (current->time_error != JVMTI_ERROR_NONE) return current->time_error;
      *out = current->per_thread_clock ? thread_now : current->now;
      return JVMTI_ERROR_NONE;
    };
    jvmti.functions = &jvmti_functions;
    // This and GetEnv below close a loop: environment to VM and back to the same environment, so
    // code that finds its JNIEnv through the VM also ends up in these fakes.
    jni_functions.GetJavaVM = [](JNIEnv*, JavaVM** out) {
      *out = &current->vm;
      return JNI_OK;
    };
    // References are the object pointer itself, here and in the other New*Ref fakes. That keeps a
    // handle equal to the key the tests put in `instances` and `object_classes`, however often it
    // is re-referenced.
    jni_functions.NewWeakGlobalRef = [](JNIEnv*, jobject obj) -> jweak { return obj; };
    jni_functions.DeleteWeakGlobalRef = [](JNIEnv*, jweak) {};
    jni_functions.NewLocalRef = [](JNIEnv*, jobject obj) { return obj; };
    jni_functions.DeleteLocalRef = [](JNIEnv*, jobject) {};
    // Global references are the ones counted, so a test can tell a leak (count above 0 at the end)
    // from a double release (below 0).
    jni_functions.NewGlobalRef = [](JNIEnv*, jobject obj) {
      ++current->global_refs;
      return obj;
    };
    jni_functions.DeleteGlobalRef = [](JNIEnv*, jobject) { --current->global_refs; };
    // Looks up the exact pair and derives nothing from `supers`, so a test must list each class an
    // object should count as an instance of.
    jni_functions.IsInstanceOf = [](JNIEnv*, jobject obj, jclass clazz) -> jboolean {
      return current->instances.count({obj, clazz}) != 0;
    };
    jni_functions.IsSameObject = [](JNIEnv*, jobject a, jobject b) -> jboolean { return a == b; };
    // No exception is ever pending, so a FindClass miss shows only as its null result.
    jni_functions.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
    jni_functions.ExceptionOccurred = [](JNIEnv*) -> jthrowable { return nullptr; };
    jni_functions.GetObjectClass = [](JNIEnv*, jobject obj) -> jclass {
      auto it = current->object_classes.find(obj);
      return it == current->object_classes.end() ? nullptr : it->second;
    };
    jni_functions.FindClass = [](JNIEnv*, const char* name) -> jclass {
      ++current->find_class_calls;
      // The hook is cleared before it runs, so a FindClass made from inside the hook does not run
      // it again. It also finishes before this lookup answers, which lets a test slip a whole
      // competing call into the middle of another.
      if (auto hook = std::exchange(current->on_find_class, nullptr)) hook();
      auto it = current->classes.find(name);
      return it == current->classes.end() ? nullptr : it->second;
    };
    // The class is ignored; only the name and signature decide. The id merely has to be non-null,
    // since the call fake below does not look at it.
    jni_functions.GetStaticMethodID = [](JNIEnv*, jclass, const char* name, const char* sig) {
      const bool known = std::string(name) == "isAtLeast9" && std::string(sig) == "()Z";
      return known ? reinterpret_cast<jmethodID>(uintptr_t{0x900}) : nullptr;
    };
    // The variadic C++ wrapper CallStaticBooleanMethod forwards to this va_list entry, so
    // overriding the V form is enough.
    jni_functions.CallStaticBooleanMethodV = [](JNIEnv*, jclass, jmethodID, va_list) {
      return current->runtime_is_at_least_9;
    };
    // Not transitive: if A extends B and B extends C, a test that needs A assignable to C must
    // list that pair too.
    jni_functions.IsAssignableFrom = [](JNIEnv*, jclass sub, jclass super) -> jboolean {
      return sub == super || current->supers.count({sub, super}) != 0;
    };
    jni.functions = &jni_functions;
    // Global references are released through the thread's environment.
    util::java::JniHelper::ResetThreadLocalJniEnv(&jni);
    // Gives every thread the same environment and ignores the requested version, so threads
    // started by a test need no attaching.
    vm_functions.GetEnv = [](JavaVM*, void** env, jint) {
      *env = &current->jni;
      return JNI_OK;
    };
    vm.functions = &vm_functions;
    // Runs on whichever thread is being sampled and reads `walk` without a lock, so a test with
    // several threads must fill `walk` before starting them and leave it alone until they are
    // joined.
    JStackTrace::GetASGCT() = [](JVMPI_CallTrace* trace, jint depth, void*) {
      // Cut to the depth the caller has room for: a walk of 2 frames with a larger depth reports
      // 2, and an empty walk reports 0.
      trace->num_frames = std::min<jint>(depth, static_cast<jint>(current->walk.size()));
      std::copy_n(current->walk.begin(), trace->num_frames, trace->frames);
    };
  }
  // The tests declare their monitor after the fixture, so the monitor is destroyed first, while
  // `current` and the thread's environment still lead here. In the opposite order its release of
  // global references would miss the fakes.
  ~ContentionFakes() {
    util::java::JniHelper::ResetThreadLocalJniEnv(saved_thread_env);
    JStackTrace::GetASGCT() = saved_walker;
    current = nullptr;
  }

  // A trace of the given frames, taken as the contention monitor takes them.
  std::unique_ptr<const JStackTrace> Trace(const std::vector<FakeMethod*>& methods) {
    std::vector<jvmtiFrameInfo> frames;
    // Each frame gets the same location, so traces built from the same methods do not differ in
    // any frame.
    for (FakeMethod* m : methods) frames.push_back({m->id(), 7});
    return std::make_unique<JStackTrace>(&jvmti, &jni, static_cast<int>(frames.size()),
                                         frames.data(), true);
  }
  // A one-frame trace of an arbitrary method id, with no class.
  std::unique_ptr<const JStackTrace> TraceOfId(uintptr_t id) {
    // The method id depends on `id` alone: 7 always gives 112. Tests can therefore build the same
    // trace again to compute its hash or compare it, without keeping the first one.
    jvmtiFrameInfo frame{reinterpret_cast<jmethodID>(id * 16), 3};
    return std::make_unique<JStackTrace>(&jvmti, &jni, 1, &frame, false);
  }
  // One wait of `nanos` on the current thread, the walker reporting `methods` if it is sampled.
  void Wait(ContentionzMonitor* monitor, jlong nanos, const std::vector<FakeMethod*>& methods) {
    walk.clear();
    // JVMPI_CallFrame holds the position before the method id, the reverse of the jvmtiFrameInfo
    // order used in Trace().
    for (FakeMethod* m : methods) walk.push_back({5, m->id()});
    monitor->PotentialSampleStart(nullptr);
    // Advancing the shared clock between start and end makes the wait exactly `nanos` long. This
    // has no effect with `per_thread_clock`, where the fake reads `thread_now` instead.
    now += nanos;
    monitor->PotentialSampleEnd(&jni, nullptr);
  }
};
ContentionFakes* ContentionFakes::current = nullptr;
// Each new thread starts at 1, not 0: the tests take a CurrentWaitStartNanos() of 0 to mean that
// no wait is in progress, and a real start time must differ from that.
thread_local jlong ContentionFakes::thread_now = 1;

jclass ClassOf(FakeMethod* m) { return reinterpret_cast<jclass>(m->id()); }

// The entries of a copy of the monitor's table that are in use.
std::vector<ContentionzMonitor::MutexStackTrace> UsedEntries(ContentionzMonitor* monitor) {
  auto table = std::make_unique<ContentionzMonitor::Table>();
  unsigned period = 0;
  int64_t start = 0;
  REQUIRE(monitor->CopyData(table.get(), &period, &start));
  std::vector<ContentionzMonitor::MutexStackTrace> used;
  for (const auto& bucket : *table) {
    for (const auto& entry : bucket) {
      // A count of 0 marks a free slot. The entries are copied out, and callers read their `trace`
      // after `table` is gone, so a copied entry has to keep its trace alive.
      if (entry.count != 0) used.push_back(entry);
    }
  }
  return used;
}

TEST_CASE("contention sampling: period 1 samples every wait, and every wait counts in the total") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(1);
  FakeMethod inner, outer;
  // 300 + 500 + 1200 = 2000 ns, all with the same two frames, so the three samples fold into one
  // entry with count 3.
  for (jlong wait : {300, 500, 1200}) fakes.Wait(&monitor, wait, {&inner, &outer});
  EXPECT_EQ(monitor.total_contention_nanos(), 2000);
  // Both values are read without a monitor object, so an end has to clear them; otherwise they
  // would carry over into the thread's next wait, whichever monitor measures it.
  EXPECT_FALSE(ContentionzMonitor::CurrentWaitSampled());
  EXPECT_EQ(ContentionzMonitor::CurrentWaitStartNanos(), 0);
  const auto used = UsedEntries(&monitor);
  REQUIRE_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].count, 3);
  EXPECT_EQ(used[0].total_wait_nanos, 2000);
  REQUIRE_EQ(used[0].trace->frames().size(), 2u);
  EXPECT_EQ(used[0].trace->frames()[0].method_id, inner.id());
  // An end without a start measures nothing more.
  fakes.now += 999;
  monitor.PotentialSampleEnd(&fakes.jni, nullptr);
  EXPECT_EQ(monitor.total_contention_nanos(), 2000);
}

TEST_CASE("contention sampling on many threads at once: every wait in the total, samples in one "
          "entry") {
  ContentionFakes fakes;
  // On a shared clock a wait would also include the time other threads add while it is open. With
  // a clock per thread every wait is exactly 100 ns, which makes the exact checks below possible.
  fakes.per_thread_clock = true;
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(3);
  FakeMethod method;
  fakes.walk = {{5, method.id()}};
  constexpr int kContendingThreads = 4;
  constexpr int kWaitsPerThread = 2000;
  constexpr jlong kWaitNanos = 100;
  std::atomic<bool> done{false};
  // Copies the table throughout the run so that copying overlaps with recording. The copies
  // themselves are not inspected; the final state is.
  std::thread reader([&] {
    auto table = std::make_unique<ContentionzMonitor::Table>();
    unsigned period = 0;
    int64_t start = 0;
    while (!done.load()) monitor.CopyData(table.get(), &period, &start);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kContendingThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWaitsPerThread; ++i) {
        monitor.PotentialSampleStart(nullptr);
        ContentionFakes::thread_now += kWaitNanos;
        monitor.PotentialSampleEnd(&fakes.jni, nullptr);
      }
    });
  }
  // The writers are joined before `done` is set, so the reader keeps copying until the last wait
  // has ended.
  for (std::thread& t : threads) t.join();
  done.store(true);
  reader.join();
  const int waits = kContendingThreads * kWaitsPerThread;
  // 4 threads * 2000 waits * 100 ns = 800000 ns, whether or not a wait was sampled.
  EXPECT_EQ(monitor.total_contention_nanos(), waits * kWaitNanos);
  const auto used = UsedEntries(&monitor);
  REQUIRE_EQ(used.size(), 1u);
  // Holds only if count and total are updated together: a lost or half-applied update would break
  // the ratio of 100 ns per sample.
  EXPECT_EQ(used[0].total_wait_nanos, used[0].count * kWaitNanos);
  // Gaps of 1 to 3 waits (2 on average); concurrent reloads only perturb them.
  EXPECT_GE(used[0].count, waits / 4);
  EXPECT_LE(used[0].count, waits);
}

TEST_CASE("contention sampling: with period 100 the next sample comes 50 to 149 waits later") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(100);
  // Setting the period loads the countdown with the period itself, so the first gap is exactly
  // 100; only later gaps are drawn at random.
  EXPECT_EQ(monitor.countdown(), 100);
  FakeMethod method;
  int samples = 0;
  int low = 1000, high = 0;
  // The sampled wait that ends a gap reloads the countdown, so reading it afterwards gives the
  // exact length of the next gap.
  for (int gap = 100; samples < 300; gap = monitor.countdown()) {
    // Every wait of the gap but the last goes unsampled; the last is sampled and reloads.
    for (int i = 1; i <= gap; ++i) {
      monitor.PotentialSampleStart(nullptr);
      // Checked while the wait is still open, because its end clears the flag. REQUIRE stops at
      // the first mismatch, after which the gaps would be out of step with the loop.
      REQUIRE_EQ(ContentionzMonitor::CurrentWaitSampled(), i == gap);
      fakes.now += 10;
      fakes.walk = {{5, method.id()}};
      monitor.PotentialSampleEnd(&fakes.jni, nullptr);
    }
    ++samples;
    low = std::min(low, monitor.countdown());
    high = std::max(high, monitor.countdown());
    REQUIRE_GE(monitor.countdown(), 50);
    REQUIRE_LE(monitor.countdown(), 149);
  }
  // 300 draws over 100 values: both ends of the range are near.
  EXPECT_LT(low, 60);
  EXPECT_GT(high, 139);
  const auto used = UsedEntries(&monitor);
  REQUIRE_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].count, samples);
  EXPECT_EQ(used[0].total_wait_nanos, 10 * samples);
}

TEST_CASE("contention sampling: the gap to the next sample stays positive at the largest periods") {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr long kDrawMax = 2147483647L;  // random()'s largest draw
  // Each gap is period / 2 + draw % period, kept between 1 and INT_MAX. For period 100 and the
  // largest draw, 50 + 47 = 97. Period 1 gives 0 + 0, raised to 1. For period 1500000000,
  // 750000000 + 1396000000 = 2146000000 still fits, while a draw of 1400000000 gives 2150000000
  // and is capped.
  static constexpr struct {
    unsigned period;
    long draw;
    int gap;
  } kCases[] = {
      {1, 0, 1},
      {1, kDrawMax, 1},
      {2, 0, 1},
      {2, 1, 2},
      {100, 0, 50},
      {100, 99, 149},
      {100, kDrawMax, 97},
      {1000000000u, 999999999, 1499999999},
      {1500000000u, 0, 750000000},
      {1500000000u, 1396000000, 2146000000},
      {1500000000u, 1400000000, kMax},
      {2147483647u, 0, 1073741823},
      {2147483647u, kDrawMax - 1, kMax},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.period);
    CAPTURE(c.draw);
    // The draw is passed in as an argument, so the limits can be tested exactly instead of waiting
    // for random() to produce them.
    EXPECT_EQ(ContentionzMonitor::SampleGap(c.period, c.draw), c.gap);
  }
}

TEST_CASE("contention sampling: a failed clock read skips the wait; a reset keeps the total") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(1);
  FakeMethod method;
  fakes.Wait(&monitor, 400, {&method});
  fakes.time_error = JVMTI_ERROR_WRONG_PHASE;
  monitor.PotentialSampleStart(nullptr);
  EXPECT_FALSE(ContentionzMonitor::CurrentWaitSampled());
  // The reset reports 4 because it cannot read the clock for a new start time, yet it still drops
  // the entry recorded above, as the next check shows.
  EXPECT_EQ(monitor.ResetMutexProfileData(), 4);
  fakes.time_error = JVMTI_ERROR_NONE;
  EXPECT(UsedEntries(&monitor).empty());
  // The 400 ns come from the first wait. The total is separate from the table: the reset clears
  // the entries but not this sum.
  EXPECT_EQ(monitor.total_contention_nanos(), 400);
  EXPECT_EQ(monitor.ResetMutexProfileData(), 0);
}

TEST_CASE("contention on Object.wait: only a lock's Sync object starts a measured wait") {
  ContentionFakes fakes;
  FakeMethod reentrant_sync, read_write_sync, method;
  fakes.classes = {
      {"java/util/concurrent/locks/ReentrantLock$Sync", ClassOf(&reentrant_sync)},
      {"java/util/concurrent/locks/ReentrantReadWriteLock$Sync", ClassOf(&read_write_sync)}};
  // The objects' own classes, by signature (FakeJvmti names a class after its FakeMethod).
  FakeMethod nonfair, fair_read_write, condition, reference_lock, unreadable;
  nonfair.class_signature = "Ljava/util/concurrent/locks/ReentrantLock$NonfairSync;";
  fair_read_write.class_signature = "Ljava/util/concurrent/locks/ReentrantReadWriteLock$FairSync;";
  // A class from the same package that is not a Sync: it shows that the package name alone is not
  // enough, and that the instance check has the last word.
  condition.class_signature = "Ljava/util/concurrent/locks/AbstractQueuedSynchronizer$Condition;";
  reference_lock.class_signature = "Ljava/lang/ref/ReferenceQueue$Lock;";
  unreadable.class_signature_error = JVMTI_ERROR_INVALID_CLASS;
  // Only the addresses matter: they serve as distinct non-null object handles and are never
  // dereferenced as Java objects.
  int lock_object = 0, read_write_object = 0, condition_object = 0, plain_object = 0,
      unreadable_object = 0, classless_object = 0;
  const auto as_object = [](int* p) { return reinterpret_cast<jobject>(p); };
  fakes.instances = {{as_object(&lock_object), ClassOf(&reentrant_sync)},
                     {as_object(&read_write_object), ClassOf(&read_write_sync)}};
  // `classless_object` is left out on purpose, so that GetObjectClass answers null for it.
  fakes.object_classes = {{as_object(&lock_object), ClassOf(&nonfair)},
                          {as_object(&read_write_object), ClassOf(&fair_read_write)},
                          {as_object(&condition_object), ClassOf(&condition)},
                          {as_object(&plain_object), ClassOf(&reference_lock)},
                          {as_object(&unreadable_object), ClassOf(&unreadable)}};
  struct Case {
    const char* what;
    jobject object;
    bool measured;
  };
  const Case cases[] = {{"no object", nullptr, false},
                        {"a plain object", as_object(&plain_object), false},
                        {"a condition of the locks' package", as_object(&condition_object), false},
                        {"an object of an unreadable class", as_object(&unreadable_object), false},
                        {"an object of no class", as_object(&classless_object), false},
                        {"a ReentrantLock's Sync", as_object(&lock_object), true},
                        {"a ReentrantReadWriteLock's Sync", as_object(&read_write_object), true}};
  // Each case first on a monitor of its own, which has not found the Sync classes yet, then all
  // of them in turn on one monitor, which finds them once.
  fakes.walk = {{5, method.id()}};
  for (const Case& c : cases) {
    CAPTURE(c.what);
    ContentionzMonitor monitor(&fakes.jvmti);
    // With period 1 every measured wait is sampled, so CurrentWaitSampled() tells directly whether
    // the wait was taken as a lock wait.
    monitor.SetPeriod(1);
    monitor.OnMonitorWait(&fakes.jni, nullptr, c.object);
    EXPECT_EQ(ContentionzMonitor::CurrentWaitSampled(), c.measured);
    fakes.now += 250;
    monitor.PotentialSampleEnd(&fakes.jni, nullptr);
    EXPECT_EQ(monitor.total_contention_nanos(), c.measured ? 250 : 0);
  }
  // Each monitor of the loop has been destroyed by now and must have released any class references
  // it took.
  EXPECT_EQ(fakes.global_refs, 0);
  {
    ContentionzMonitor monitor(&fakes.jvmti);
    monitor.SetPeriod(1);
    for (const Case& c : cases) {
      CAPTURE(c.what);
      // The total keeps growing on this shared monitor, so each case is judged by its difference.
      const int64_t total = monitor.total_contention_nanos();
      fakes.walk = {{5, method.id()}};
      monitor.OnMonitorWait(&fakes.jni, nullptr, c.object);
      EXPECT_EQ(ContentionzMonitor::CurrentWaitSampled(), c.measured);
      fakes.now += 250;
      monitor.PotentialSampleEnd(&fakes.jni, nullptr);
      EXPECT_EQ(monitor.total_contention_nanos() - total, c.measured ? 250 : 0);
    }
    EXPECT_EQ(fakes.global_refs, 2);  // the two Sync classes, found once
  }
  EXPECT_EQ(fakes.global_refs, 0);
  // Signature strings handed out by JVMTI belong to the caller and must be given back through
  // Deallocate, including on the paths that reject the object.
  EXPECT_EQ(fakes.base.allocated, fakes.base.deallocated);  // the class signatures read
}

TEST_CASE("contention on Object.wait: waits on objects outside the locks' package load no class") {
  ContentionFakes fakes;
  FakeMethod reentrant_sync, read_write_sync, nonfair, reference_lock, lookalike, method;
  fakes.walk = {{5, method.id()}};
  fakes.classes = {
      {"java/util/concurrent/locks/ReentrantLock$Sync", ClassOf(&reentrant_sync)},
      {"java/util/concurrent/locks/ReentrantReadWriteLock$Sync", ClassOf(&read_write_sync)}};
  nonfair.class_signature = "Ljava/util/concurrent/locks/ReentrantLock$NonfairSync;";
  reference_lock.class_signature = "Ljava/lang/ref/ReferenceQueue$Lock;";
  // A package whose name only starts like the locks' one.
  lookalike.class_signature = "Ljava/util/concurrent/locksmith/Waiter;";
  int lock_object = 0, plain_object = 0, lookalike_object = 0;
  const auto as_object = [](int* p) { return reinterpret_cast<jobject>(p); };
  fakes.instances = {{as_object(&lock_object), ClassOf(&reentrant_sync)}};
  fakes.object_classes = {{as_object(&lock_object), ClassOf(&nonfair)},
                          {as_object(&plain_object), ClassOf(&reference_lock)},
                          {as_object(&lookalike_object), ClassOf(&lookalike)}};
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(1);
  // Six waits without a lookup show that the rejection is made from the object's own class name
  // each time, not from a result remembered after a first FindClass.
  for (int round = 0; round < 3; ++round) {
    for (jobject object : {as_object(&plain_object), as_object(&lookalike_object)}) {
      monitor.OnMonitorWait(&fakes.jni, nullptr, object);
      // The wait was never started, so this end has nothing to measure. It is called anyway
      // because the JVM reports the end of every Object.wait.
      monitor.PotentialSampleEnd(&fakes.jni, nullptr);
    }
  }
  EXPECT_EQ(fakes.find_class_calls, 0);
  EXPECT_EQ(fakes.global_refs, 0);
  monitor.OnMonitorWait(&fakes.jni, nullptr, as_object(&lock_object));
  EXPECT(ContentionzMonitor::CurrentWaitSampled());
  monitor.PotentialSampleEnd(&fakes.jni, nullptr);
  // One lookup for each of the two Sync classes, made only once an object from the locks' package
  // turns up.
  EXPECT_EQ(fakes.find_class_calls, 2);
  EXPECT_EQ(fakes.global_refs, 2);
}

TEST_CASE("contention on Object.wait: a thread that loses the race to find the Sync classes "
          "releases its references through the callback's environment") {
  ContentionFakes fakes;
  FakeMethod reentrant_sync, read_write_sync, method;
  fakes.walk = {{5, method.id()}};
  fakes.classes = {
      {"java/util/concurrent/locks/ReentrantLock$Sync", ClassOf(&reentrant_sync)},
      {"java/util/concurrent/locks/ReentrantReadWriteLock$Sync", ClassOf(&read_write_sync)}};
  int lock_object = 0;
  const jobject object = reinterpret_cast<jobject>(&lock_object);
  fakes.instances = {{object, ClassOf(&reentrant_sync)}};
  {
    ContentionzMonitor monitor(&fakes.jvmti);
    monitor.SetPeriod(1);
    // A callback thread whose environment is not cached yet, as early in the JVM's creation,
    // when no lookup finds the JVM.
    util::java::JniHelper::ResetThreadLocalJniEnv(nullptr);
    // Another wait finds and installs the classes while this one looks them up.
    fakes.on_find_class = [&] { monitor.OnMonitorWait(&fakes.jni, nullptr, object); };
    // The hook fires inside this call's first FindClass, so the nested wait looks up and installs
    // both classes before this one continues. Four global references are made in all, and the two
    // that come too late must be deleted.
    monitor.OnMonitorWait(&fakes.jni, nullptr, object);
    EXPECT(ContentionzMonitor::CurrentWaitSampled());
    monitor.PotentialSampleEnd(&fakes.jni, nullptr);
    EXPECT_EQ(fakes.global_refs, 2);  // the winner's two; the loser's were deleted
    // The monitor's destructor, at the end of this scope, releases the winner's references through
    // the thread's environment, so that has to be set again first.
    util::java::JniHelper::ResetThreadLocalJniEnv(&fakes.jni);
  }
  EXPECT_EQ(fakes.global_refs, 0);
}

TEST_CASE("contention: an unsampled wait leaves nothing for a later plain Object.wait to count") {
  ContentionFakes fakes;
  FakeMethod reentrant_sync, read_write_sync, method;
  fakes.classes = {
      {"java/util/concurrent/locks/ReentrantLock$Sync", ClassOf(&reentrant_sync)},
      {"java/util/concurrent/locks/ReentrantReadWriteLock$Sync", ClassOf(&read_write_sync)}};
  int plain_object = 0;
  ContentionzMonitor monitor(&fakes.jvmti);
  // The countdown starts at 100 and three rounds use up far fewer waits, so none is sampled. Their
  // time still goes into the total.
  monitor.SetPeriod(100);  // the first waits go unsampled
  for (int round = 0; round < 3; ++round) {
    CAPTURE(round);
    // A monitor entered after a wait of 300 ns ...
    fakes.Wait(&monitor, 300, {&method});
    EXPECT_EQ(ContentionzMonitor::CurrentWaitStartNanos(), 0);
    // ... then a plain Object.wait of 5000 ns: its end (the waited event) measures nothing.
    monitor.OnMonitorWait(&fakes.jni, nullptr, reinterpret_cast<jobject>(&plain_object));
    fakes.now += 5000;
    // If the earlier wait had left its start time behind, this end would add 300 + 5000 = 5300 ns.
    // The total must instead grow by 300 each round: 300, 600, 900.
    monitor.PotentialSampleEnd(&fakes.jni, nullptr);
    EXPECT_EQ(monitor.total_contention_nanos(), 300 * (round + 1));
  }
}

TEST_CASE("contention table: a reset empties a caller's earlier copy; the next sample records") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  auto table = std::make_unique<ContentionzMonitor::Table>();
  unsigned period = 0;
  int64_t start = 0;
  for (int round = 0; round < 2; ++round) {
    CAPTURE(round);
    // Feeds the table directly, without a clock or a walker. The second round uses 51 ns, so a
    // value left over from the first would show.
    monitor.AddStackTrace(50 + round, fakes.TraceOfId(7));
    REQUIRE(monitor.CopyData(table.get(), &period, &start));
    const auto& bucket = (*table)[fakes.TraceOfId(7)->GetHash() % ContentionzMonitor::kBuckets];
    // The trace may sit in either slot of its bucket, so the two are added up; the unused slot
    // contributes 0.
    EXPECT_EQ(bucket[0].count + bucket[1].count, 1);
    EXPECT_EQ(bucket[0].total_wait_nanos + bucket[1].total_wait_nanos, 50 + round);

    fakes.now += 1000;
    EXPECT_EQ(monitor.ResetMutexProfileData(), 0);
    // The copy goes into the table that still holds the sample from above, so CopyData must
    // overwrite free slots too, and drop the trace pointers there.
    REQUIRE(monitor.CopyData(table.get(), &period, &start));
    // The reset takes the current clock value as the new start of the profile.
    EXPECT_EQ(start, fakes.now);
    for (const auto& b : *table) {
      for (const auto& entry : b) {
        EXPECT_EQ(entry.count, 0);
        EXPECT_EQ(entry.total_wait_nanos, 0);
        EXPECT(entry.trace == nullptr);
      }
    }
  }
}

TEST_CASE("contention table: a third trace in a full bucket replaces the smaller total") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  // Three one-frame traces whose hashes share a bucket.
  std::map<size_t, std::vector<uintptr_t>> by_bucket;
  std::vector<uintptr_t> ids;
  // The search always ends: among 2 * kBuckets + 1 ids some bucket must receive a third one.
  for (uintptr_t id = 1; ids.empty(); ++id) {
    auto& bucket = by_bucket[fakes.TraceOfId(id)->GetHash() % ContentionzMonitor::kBuckets];
    bucket.push_back(id);
    if (bucket.size() == 3) ids = bucket;
  }
  struct Case {
    int64_t first_wait, second_wait;
  };
  // The first trace's entry gets 7 ns more below: the last case is a tie.
  for (const Case& c : {Case{500, 200}, Case{200, 500}, Case{300, 307}}) {
    CAPTURE(c.first_wait);
    CAPTURE(c.second_wait);
    // Empties the bucket, so that ids[0] takes slot 0 and ids[1] slot 1 in each case. The checks
    // below rely on those positions.
    monitor.ResetMutexProfileData();
    monitor.AddStackTrace(c.first_wait, fakes.TraceOfId(ids[0]));
    monitor.AddStackTrace(c.second_wait, fakes.TraceOfId(ids[1]));
    monitor.AddStackTrace(7, fakes.TraceOfId(ids[0]));  // the same trace adds to its entry
    auto table = std::make_unique<ContentionzMonitor::Table>();
    unsigned period = 0;
    int64_t start = 0;
    monitor.CopyData(table.get(), &period, &start);
    const auto& bucket = (*table)[fakes.TraceOfId(ids[0])->GetHash() % ContentionzMonitor::kBuckets];
    EXPECT_EQ(bucket[0].total_wait_nanos, c.first_wait + 7);
    EXPECT_EQ(bucket[0].count, 2);
    EXPECT_EQ(bucket[1].total_wait_nanos, c.second_wait);

    // The bucket is full, so one entry must go. The totals are 507 and 200 (entry 1 goes), 207 and
    // 500 (entry 0 goes), and 307 and 307 (a tie, entry 0 goes).
    monitor.AddStackTrace(1, fakes.TraceOfId(ids[2]));
    monitor.CopyData(table.get(), &period, &start);
    // Refers to the same storage as `bucket`, which the second CopyData has overwritten; the
    // earlier contents can no longer be read through either name.
    const auto& after = (*table)[fakes.TraceOfId(ids[0])->GetHash() % ContentionzMonitor::kBuckets];
    // Entry 1 is replaced only when its total is strictly smaller; on a tie entry 0 goes.
    const int replaced = c.second_wait < c.first_wait + 7 ? 1 : 0;
    CAPTURE(replaced);
    // The newcomer starts afresh with its own count and wait and inherits nothing from the entry
    // it pushed out.
    EXPECT_EQ(after[replaced].count, 1);
    EXPECT_EQ(after[replaced].total_wait_nanos, 1);
    EXPECT(after[replaced].trace->IsEqualTo(*fakes.TraceOfId(ids[2])));
    EXPECT(after[1 - replaced].trace->IsEqualTo(*fakes.TraceOfId(ids[1 - replaced])));
    EXPECT_EQ(after[1 - replaced].total_wait_nanos,
              replaced == 1 ? c.first_wait + 7 : c.second_wait);
  }
}

// A captured dump.
class ContentionStringStream : public OutputStream {
 public:
  bool Write(const std::string& bytes) override {
    written += bytes;
    return ok;
  }
  bool WriteJBytes(const jbyte* bytes, int32_t length) override {
    written.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return ok;
  }
  std::string written;
  // What both writes return. The bytes are captured either way, so false imitates a stream that
  // reports an error.
  bool ok = true;
};

TEST_CASE("contention profile: delay in microseconds and count, both times the period; empty "
          "waits left out; 64-bit delays") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  FakeMethod method;
  method.name = "critical";
  struct Case {
    int64_t wait_nanos;
    int32_t count;
    unsigned period;
  };
  // The expected counts are 2, 200 and 30, and the delays 5000, 500000 and 50000000000
  // microseconds. The last delay does not fit in 32 bits.
  for (const Case& c : {Case{5'000'000, 2, 1}, Case{5'000'000, 2, 100},
                        Case{5'000'000'000'000, 3, 10}}) {
    CAPTURE(c.wait_nanos);
    CAPTURE(c.period);
    // The table is filled by hand, so the entries need not sit in the bucket their hash would
    // choose; the profile is built by walking all the slots.
    auto table = std::make_unique<ContentionzMonitor::Table>();
    (*table)[3][1] = {c.wait_nanos, c.count, fakes.Trace({&method})};
    (*table)[9][0] = {0, 1, fakes.Trace({&method})};  // a wait of 0 ns: no sample
    const auto profile = monitor.CreateProfileProto(&fakes.jni, *table, c.period, 12345);
    REQUIRE_EQ(profile->sample_size(), 1);
    REQUIRE_EQ(profile->sample(0).value_size(), 2);
    // Widened before multiplying, so that the expected value itself is computed in 64 bits.
    EXPECT_EQ(profile->sample(0).value(0), int64_t{c.count} * c.period);
    EXPECT_EQ(profile->sample(0).value(1), c.wait_nanos / 1000 * c.period);
    EXPECT_EQ(profile->period(), int64_t{c.period});
    EXPECT_EQ(profile->duration_nanos(), 12345);
    REQUIRE_EQ(profile->sample_type_size(), 2);
    // The profile stores its names as indices into its string table, so each check goes through
    // that table.
    EXPECT_EQ(profile->string_table(profile->sample_type(0).type()), "contentions");
    EXPECT_EQ(profile->string_table(profile->sample_type(1).type()), "delay");
    EXPECT_EQ(profile->string_table(profile->sample_type(1).unit()), "microseconds");
  }
}

TEST_CASE("contention dump: a reset empties the profile and restarts its duration") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  monitor.SetPeriod(1);
  FakeMethod method;
  fakes.Wait(&monitor, 2000, {&method});
  // Nothing has moved the clock since the monitor was created except the wait, so the duration is
  // 2000 + 8000 = 10000 ns.
  fakes.now += 8000;
  ContentionStringStream before;
  EXPECT_EQ(monitor.DumpTraces(&fakes.jni, false, &before), 0);
  vurevured::profiles::Profile profile;
  REQUIRE(profile.ParseFromString(before.written));
  EXPECT_EQ(profile.sample_size(), 1);
  EXPECT_EQ(profile.duration_nanos(), 10000);

  EXPECT_EQ(monitor.ResetMutexProfileData(), 0);
  fakes.now += 300;
  ContentionStringStream after;
  EXPECT_EQ(monitor.DumpTraces(&fakes.jni, true, &after), 0);
  // ParseFromString clears the message first, so the sample of the earlier dump cannot linger in
  // `profile`.
  REQUIRE(profile.ParseFromString(after.written));
  EXPECT_EQ(profile.sample_size(), 0);
  EXPECT_EQ(profile.duration_nanos(), 300);

  ContentionStringStream failing;
  failing.ok = false;
  EXPECT_EQ(monitor.DumpTraces(&fakes.jni, false, &failing), 4);
  // The dump needs the current time for its duration, so an unreadable clock fails it with the
  // same status as a failed write.
  fakes.time_error = JVMTI_ERROR_WRONG_PHASE;
  EXPECT_EQ(monitor.DumpTraces(&fakes.jni, false, &after), 4);
}

TEST_CASE("frames to skip: the park, synchronizer and lock frames on top of a trace") {
  ContentionFakes fakes;
  FakeMethod unsafe_park, lock_support_park, aqs_acquire, aqs_queued, sync_lock, lock_lock,
      rw_lock, user, caller, other;
  // RuntimeVersion only has to be found, since the isAtLeast9 fakes ignore the class. `other`
  // therefore doubles as a class that belongs to none of the lock frames.
  fakes.classes = {
      {"com/vornel/zuraradi/java/version/RuntimeVersion", ClassOf(&other)},
      {"jdk/internal/misc/Unsafe", ClassOf(&unsafe_park)},
      {"java/util/concurrent/locks/LockSupport", ClassOf(&lock_support_park)},
      {"java/util/concurrent/locks/AbstractQueuedSynchronizer", ClassOf(&aqs_acquire)},
      {"java/util/concurrent/locks/Lock", ClassOf(&lock_lock)},
      {"java/util/concurrent/locks/ReadWriteLock", ClassOf(&rw_lock)},
  };
  // These two frames are not in AbstractQueuedSynchronizer itself and count as synchronizer frames
  // only because their classes are assignable to it.
  fakes.supers = {{ClassOf(&aqs_queued), ClassOf(&aqs_acquire)},
                  {ClassOf(&sync_lock), ClassOf(&aqs_acquire)}};
  struct Case {
    const char* name;
    std::vector<FakeMethod*> frames;
    int skipped;
  };
  // Frames are cut from the top in a fixed order: the two park frames, a run of synchronizer
  // frames, then the lock frames. The first case gives 2 + 3 + 1 = 6, the second 2 + 1 + 1 + 1 =
  // 5. If one of the first three frames does not fit, nothing is cut, not even the part that
  // matched.
  const std::vector<Case> cases = {
      {"park, park, three synchronizer frames, the lock",
       {&unsafe_park, &lock_support_park, &aqs_acquire, &aqs_queued, &sync_lock, &lock_lock,
        &user, &caller},
       6},
      {"the read-write lock after the lock",
       {&unsafe_park, &lock_support_park, &aqs_acquire, &lock_lock, &rw_lock, &user},
       5},
      {"frame 1 not in LockSupport",
       {&unsafe_park, &other, &aqs_acquire, &aqs_queued, &sync_lock, &lock_lock, &user},
       0},
      {"frame 0 not in Unsafe",
       {&other, &lock_support_park, &aqs_acquire, &sync_lock, &lock_lock, &user},
       0},
      {"frame 2 not a synchronizer",
       {&unsafe_park, &lock_support_park, &user, &aqs_acquire, &lock_lock, &caller},
       0},
      {"three frames or fewer", {&unsafe_park, &lock_support_park, &aqs_acquire}, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    ScopedJuclFrameSkipCounter counter(&fakes.jni);
    // The temporary trace lives until the end of the full expression, so the frames it lends out
    // stay valid during the call.
    EXPECT_EQ(counter.ComputeFramesToSkip(fakes.Trace(c.frames)->frames()), c.skipped);
  }
  // Without a JNI environment nothing is cut; a runtime before 9 has sun/misc/Unsafe.
  EXPECT_EQ(ScopedJuclFrameSkipCounter(nullptr).ComputeFramesToSkip(
                fakes.Trace(cases[0].frames)->frames()),
            0);
  fakes.runtime_is_at_least_9 = JNI_FALSE;
  fakes.classes["sun/misc/Unsafe"] = ClassOf(&other);
  // Built after the version flag and the class map have changed, so it sees the older runtime. It
  // now expects `other` as the Unsafe class, hence 0 for the first case's frames and 4 for a trace
  // that starts with `other`.
  ScopedJuclFrameSkipCounter legacy(&fakes.jni);
  EXPECT_EQ(legacy.ComputeFramesToSkip(fakes.Trace(cases[0].frames)->frames()), 0);
  EXPECT_EQ(legacy.ComputeFramesToSkip(fakes.Trace({&other, &lock_support_park, &aqs_acquire,
                                                    &lock_lock, &user})
                                           ->frames()),
            4);
}

TEST_CASE("contention profile: the cut frames are not in the sample's locations") {
  ContentionFakes fakes;
  ContentionzMonitor monitor(&fakes.jvmti);
  // `runtime` stands in for both RuntimeVersion and ReadWriteLock; it appears in no trace here, so
  // sharing it cannot affect what is cut.
  FakeMethod unsafe_park, lock_support_park, aqs_acquire, lock_lock, user, runtime;
  user.name = "locked";
  fakes.classes = {
      {"com/vornel/zuraradi/java/version/RuntimeVersion", ClassOf(&runtime)},
      {"jdk/internal/misc/Unsafe", ClassOf(&unsafe_park)},
      {"java/util/concurrent/locks/LockSupport", ClassOf(&lock_support_park)},
      {"java/util/concurrent/locks/AbstractQueuedSynchronizer", ClassOf(&aqs_acquire)},
      {"java/util/concurrent/locks/Lock", ClassOf(&lock_lock)},
      {"java/util/concurrent/locks/ReadWriteLock", ClassOf(&runtime)},
  };
  // Five frames go in, and the park, LockSupport, synchronizer and lock frames are cut, which
  // leaves `user`. The wait is above 0 ns because an entry without wait time yields no sample.
  auto table = std::make_unique<ContentionzMonitor::Table>();
  (*table)[0][0] = {
      4000, 1, fakes.Trace({&unsafe_park, &lock_support_park, &aqs_acquire, &lock_lock, &user})};
  const auto profile = monitor.CreateProfileProto(&fakes.jni, *table, 1, 1);
  REQUIRE_EQ(profile->sample_size(), 1);
  REQUIRE_EQ(profile->sample(0).location_id_size(), 1);
  // The cut frames must not be left behind in the profile's location table either, not just be
  // missing from the sample.
  REQUIRE_EQ(profile->location_size(), 1);
  REQUIRE_EQ(profile->location(0).line_size(), 1);
  const auto& function = profile->function(0);
  // Searches for a substring, so the check holds whatever class name or signature the profile
  // builder puts around the method name.
  EXPECT(profile->string_table(function.name()).find("locked") != std::string::npos);
}

}  // namespace
}  // namespace vurevured_java_agent
