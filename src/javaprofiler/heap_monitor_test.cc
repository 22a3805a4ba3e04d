// The heap sampler in a live JVM: the storage's compaction, garbage ring and peak list over real
// weak references, and the monitor's sampling, instrumentation and thread lifecycle.
#include "javaprofiler/heap_monitor.h"

#include <jni.h>
#include <jvmti.h>

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"

namespace vornel {
namespace javaprofiler {

class HeapEventStoragePeer {
 public:
  explicit HeapEventStoragePeer(HeapEventStorage* storage) : s_(storage) {}
  const std::vector<HeapObjectTrace>& newly() { return s_->newly_allocated_objects_; }
  const std::vector<HeapObjectTrace>& live() { return s_->live_objects_; }
  const std::vector<HeapObjectTrace>& peak() { return s_->peak_objects_; }
  const std::vector<HeapObjectTrace>& garbage() { return s_->garbage_objects_; }
  int64_t peak_live_size() { return s_->peak_live_size_; }

  // The newly allocated and live samples, read under the storage lock (the GC-waiting thread may
  // be compacting).
  struct Sample {
    jmethodID top;
    std::string name;
    int64_t thread_id;
    int64_t size;
    bool live;
  };
  std::vector<Sample> Samples() {
    core::MutexLock compaction(&s_->compaction_lock_);
    core::MutexLock lock(&s_->storage_lock_);
    std::vector<Sample> out;
    for (const auto* list : {&s_->newly_allocated_objects_, &s_->live_objects_}) {
      for (const HeapObjectTrace& t : *list) {
        out.push_back({t.frames_.empty() ? nullptr : t.frames_[0].method_id, t.name_,
                       t.thread_id_, t.size_, list == &s_->live_objects_});
      }
    }
    return out;
  }
  int cur_garbage_pos() { return s_->cur_garbage_pos_; }
  core::Mutex* lock() { return &s_->storage_lock_; }

 private:
  HeapEventStorage* s_;
};

class HeapMonitorPeer {
 public:
  // The published monitor's storage, or null.
  static HeapEventStorage* storage() {
    HeapMonitor* monitor = HeapMonitor::heap_monitor_.load();
    return monitor != nullptr ? &monitor->storage_ : nullptr;
  }
  static core::Mutex* storage_lock() { return HeapEventStoragePeer(storage()).lock(); }
  static HeapMonitor* monitor() { return HeapMonitor::heap_monitor_.load(); }
  static core::Mutex* mutex(HeapMonitor* monitor) { return &monitor->mutex_; }
  static size_t Events(HeapMonitor* monitor) { return monitor->gc_events_.size(); }
  // Events queued for the GC-waiting thread and not yet taken.
  static size_t PendingEvents() {
    HeapMonitor* monitor = HeapMonitor::heap_monitor_.load();
    core::MutexLock lock(&monitor->mutex_);
    return monitor->gc_events_.size();
  }
};

namespace {

struct HeapJvm {
  JNIEnv* jni;
  jvmtiEnv* jvmti;  // this file's own environment, with the sampler's callbacks
  jclass allocator;
};

const HeapJvm& HeapTestJvm() {
  static const HeapJvm jvm = [] {
    ::testing::TestJvmSettings settings;
    settings.class_path = VORNEL_PROFILER_TEST_CLASSES;
    JavaVM* vm = ::testing::TestJvm(settings);
    HeapJvm j;
    j.jni = ::testing::TestJvmEnv();
    REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&j.jvmti), JVMTI_VERSION_11), JNI_OK);
    jvmtiEventCallbacks callbacks = {};
    HeapMonitor::AddCallback(&callbacks);
    REQUIRE_EQ(j.jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    jclass local = j.jni->FindClass("com/example/Allocator");
    REQUIRE(local != nullptr);
    j.allocator = static_cast<jclass>(j.jni->NewGlobalRef(local));
    j.jni->DeleteLocalRef(local);
    return j;
  }();
  return jvm;
}

// Allocator.allocate(n, size) as a global reference (the caller deletes it).
jobject Allocate(const HeapJvm& jvm, int n, int size) {
  jmethodID allocate = jvm.jni->GetStaticMethodID(jvm.allocator, "allocate", "(II)[[B");
  jobject local = jvm.jni->CallStaticObjectMethod(jvm.allocator, allocate, n, size);
  REQUIRE(local != nullptr);
  jobject global = jvm.jni->NewGlobalRef(local);
  jvm.jni->DeleteLocalRef(local);
  return global;
}

// A thread's next sample point was drawn with the interval in force before, and takes effect
// from its next allocation buffer: 16 MiB of short-lived arrays bring the new interval in. A
// collection then moves their samples into the garbage ring.
void WarmUp(const HeapJvm& jvm) {
  jobject warm = Allocate(jvm, 4096, 4096);
  jvm.jni->DeleteGlobalRef(warm);
  HeapMonitor::GetHeapProfiles(jvm.jni, true);
}

// The storage's frames record a marker as the single frame's line field.
std::vector<JVMPI_CallFrame> Marker(int marker) { return {{marker, nullptr}}; }

std::vector<int> Markers(const std::vector<HeapObjectTrace>& traces) {
  std::vector<int> out;
  for (const HeapObjectTrace& t : traces) out.push_back(t.frames_.at(0).lineno);
  return out;
}

// Collects and compacts until every sample of `storage` is dead (weak references released).
void DropAll(const HeapJvm& jvm, HeapEventStorage* storage) {
  REQUIRE_EQ(jvm.jvmti->ForceGarbageCollection(), JVMTI_ERROR_NONE);
  storage->CompactSamples(jvm.jni);
  REQUIRE(HeapEventStoragePeer(storage).live().empty());
}

std::vector<int64_t> dead_sizes;
void RecordDead(const HeapObjectTrace& trace) { dead_sizes.push_back(trace.size_); }

TEST_CASE("JVM: 250 dead samples leave the last 200 in the garbage ring, cur_garbage_pos_ 50") {
  const HeapJvm& jvm = HeapTestJvm();
  dead_sizes.clear();
  HeapEventStorage storage(jvm.jvmti, nullptr, 200, &RecordDead);
  HeapEventStoragePeer peer(&storage);
  constexpr int kSamples = 250;
  for (int i = 0; i < kSamples; ++i) {
    jbyteArray array = jvm.jni->NewByteArray(16);
    storage.Add(jvm.jni, nullptr, array, nullptr, 1000 + i, Marker(i), nullptr, 0, 0);
    jvm.jni->DeleteLocalRef(array);
  }
  EXPECT_EQ(peer.newly().size(), 250u);
  DropAll(jvm, &storage);
  EXPECT(peer.newly().empty());
  // Every death went through the callback once, in walking order.
  REQUIRE_EQ(dead_sizes.size(), 250u);
  for (int i = 0; i < kSamples; ++i) EXPECT_EQ(dead_sizes[i], 1000 + i);
  REQUIRE_EQ(peer.garbage().size(), 200u);
  EXPECT_EQ(peer.cur_garbage_pos(), 50);
  // Slots 0..49 were overwritten by the samples 200..249.
  for (int slot = 0; slot < 200; ++slot) {
    const HeapObjectTrace& t = peer.garbage()[slot];
    EXPECT_EQ(t.frames_.at(0).lineno, slot < 50 ? 200 + slot : slot);
    EXPECT(t.object_ == nullptr);
  }
  EXPECT_EQ(peer.peak_live_size(), 0);
  EXPECT(peer.peak().empty());
}

TEST_CASE("JVM: the peak list is replaced only when the live total strictly grows") {
  const HeapJvm& jvm = HeapTestJvm();
  HeapEventStorage storage(jvm.jvmti, nullptr, 200, nullptr);
  HeapEventStoragePeer peer(&storage);
  std::vector<jobject> kept;
  auto add = [&](int32_t size, int marker) {
    jbyteArray array = jvm.jni->NewByteArray(16);
    kept.push_back(jvm.jni->NewGlobalRef(array));
    storage.Add(jvm.jni, nullptr, array, nullptr, size, Marker(marker), nullptr, 0, 0);
    jvm.jni->DeleteLocalRef(array);
  };
  add(10, 1);
  add(20, 2);
  add(30, 3);
  storage.CompactSamples(jvm.jni);
  EXPECT_EQ(peer.peak_live_size(), 60);
  EXPECT_EQ(Markers(peer.peak()), (std::vector<int>{1, 2, 3}));

  // The same total from a different set keeps the older peak.
  jvm.jni->DeleteGlobalRef(kept[2]);
  add(30, 4);
  REQUIRE_EQ(jvm.jvmti->ForceGarbageCollection(), JVMTI_ERROR_NONE);
  storage.CompactSamples(jvm.jni);
  EXPECT_EQ(Markers(peer.live()), (std::vector<int>{4, 1, 2}));
  EXPECT_EQ(peer.peak_live_size(), 60);
  EXPECT_EQ(Markers(peer.peak()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Markers(peer.garbage()), (std::vector<int>{3}));

  // One more byte replaces it with copies of the live list, in its order.
  add(1, 5);
  storage.CompactSamples(jvm.jni);
  EXPECT_EQ(peer.peak_live_size(), 61);
  EXPECT_EQ(Markers(peer.peak()), (std::vector<int>{5, 4, 1, 2}));
  EXPECT(peer.peak()[0].name_.empty());

  for (size_t i = 0; i < kept.size(); ++i) {
    if (i != 2) jvm.jni->DeleteGlobalRef(kept[i]);
  }
  DropAll(jvm, &storage);
}

TEST_CASE("JVM: sizes past 32 bits keep their value; a sample without frames is kept and named") {
  const HeapJvm& jvm = HeapTestJvm();
  HeapEventStorage storage(jvm.jvmti, nullptr, 200, nullptr);
  HeapEventStoragePeer peer(&storage);
  jbyteArray array = jvm.jni->NewByteArray(16);
  jobject kept = jvm.jni->NewGlobalRef(array);
  constexpr int64_t kHugeBytes = 2400000000;  // wraps to a negative 32-bit number
  constexpr int64_t kBeyondBytes = int64_t{5} << 32;  // its low 32 bits are 0
  storage.Add(jvm.jni, nullptr, array, nullptr, kHugeBytes, Marker(1), nullptr, 0, 0);
  storage.Add(jvm.jni, nullptr, array, nullptr, kBeyondBytes, {}, nullptr, 0, 0);
  jvm.jni->DeleteLocalRef(array);
  storage.CompactSamples(jvm.jni);
  EXPECT_EQ(peer.peak_live_size(), kHugeBytes + kBeyondBytes);
  // An interval of 1 byte leaves the values unscaled.
  const auto profile = storage.GetProfiles(jvm.jni, 1, false, true);
  REQUIRE_EQ(profile->sample_size(), 2);
  std::map<int64_t, std::string> names;  // size: innermost function name
  for (const auto& sample : profile->sample()) {
    EXPECT_EQ(sample.value(0), 1);
    REQUIRE_EQ(sample.label_size(), 1);
    EXPECT_EQ(sample.label(0).num(), sample.value(1));
    REQUIRE_EQ(sample.location_id_size(), 1);
    const auto& location = profile->location(static_cast<int>(sample.location_id(0) - 1));
    const auto& function = profile->function(static_cast<int>(location.line(0).function_id() - 1));
    names[sample.value(1)] = profile->string_table(static_cast<int>(function.name()));
  }
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{kHugeBytes, "[Unknown method]"},
                                                   {kBeyondBytes, "[No stack trace]"}}));
  EXPECT_EQ(HeapMonitor::InstrumentationSize(kHugeBytes), INT32_MAX);
  EXPECT_EQ(HeapMonitor::InstrumentationSize(1040), 1040);
  jvm.jni->DeleteGlobalRef(kept);
  DropAll(jvm, &storage);
}

// Stands in for a call into the JVM made while a profile is converted or samples are compacted,
// which waits for another thread of the JVM, here one that records a sample meanwhile (as the heap
// walk of an object histogram reallocates and samples objects while the JVM holds every other
// thread's call). It records whether that thread's sample went in while it waited.
struct SamplingOtherThread {
  HeapEventStorage* storage = nullptr;
  JavaVM* vm = nullptr;
  int waits = 0;
  int recorded_while_waiting = 0;
  std::atomic<bool> added{false};
  jobject object = nullptr;  // the other thread's sampled array, kept alive
  std::thread other;

  void Wait() {
    ++waits;
    added = false;
    other = std::thread([this] {
      JNIEnv* env = nullptr;
      REQUIRE_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
      jbyteArray array = env->NewByteArray(16);
      object = env->NewGlobalRef(array);
      storage->Add(env, nullptr, array, nullptr, 64, Marker(7), nullptr, 0, 0);
      env->DeleteLocalRef(array);
      added = true;
      vm->DetachCurrentThread();
    });
    // A bound instead of a hang: the other thread takes microseconds unless it cannot record.
    for (int i = 0; i < 1000 && !added.load(); ++i) usleep(10000);
    if (added.load()) ++recorded_while_waiting;
  }
  // After the conversion or compaction returned.
  void Join() {
    if (other.joinable()) other.join();
  }
};
SamplingOtherThread* sampling_other_thread = nullptr;

void WaitInGarbageCallback(const HeapObjectTrace&) {
  if (sampling_other_thread != nullptr) sampling_other_thread->Wait();
}

class WaitingFrameCache : public ProfileFrameCache {
 public:
  void ProcessTraces(const ProfileStackTrace*, int) override { sampling_other_thread->Wait(); }
  vurevured::profiles::Location* GetLocation(const JVMPI_CallFrame& frame, bool,
                                             LocationBuilder* builder) override {
    return builder->LocationFor("", "native", "", 0, 0,
                                static_cast<int64_t>(reinterpret_cast<uintptr_t>(frame.method_id)));
  }
  std::string GetFunctionName(const JVMPI_CallFrame&, bool) override { return "native"; }
};

TEST_CASE("JVM: a sample recorded by another thread while a conversion or a compaction waits in "
          "the JVM goes in, and the next compaction keeps it") {
  const HeapJvm& jvm = HeapTestJvm();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(jvm.jni->GetJavaVM(&vm), JNI_OK);
  enum class Step { kLiveProfile, kGarbageProfile, kPeakProfile, kCompaction };
  for (Step step : {Step::kLiveProfile, Step::kGarbageProfile, Step::kPeakProfile,
                    Step::kCompaction}) {
    CAPTURE(static_cast<int>(step));
    WaitingFrameCache cache;
    HeapEventStorage storage(jvm.jvmti, &cache, 200,
                             step == Step::kCompaction ? &WaitInGarbageCallback : nullptr);
    HeapEventStoragePeer peer(&storage);
    SamplingOtherThread other;
    other.storage = &storage;
    other.vm = vm;
    sampling_other_thread = &other;
    // One sample kept alive and one dead: the garbage callback runs on the dead one.
    jbyteArray kept_array = jvm.jni->NewByteArray(16);
    jobject kept = jvm.jni->NewGlobalRef(kept_array);
    storage.Add(jvm.jni, nullptr, kept_array, nullptr, 32, Marker(1), nullptr, 0, 0);
    jvm.jni->DeleteLocalRef(kept_array);
    jbyteArray dead_array = jvm.jni->NewByteArray(16);
    storage.Add(jvm.jni, nullptr, dead_array, nullptr, 48, Marker(2), nullptr, 0, 0);
    jvm.jni->DeleteLocalRef(dead_array);
    if (step == Step::kCompaction) {
      REQUIRE_EQ(jvm.jvmti->ForceGarbageCollection(), JVMTI_ERROR_NONE);
      storage.CompactSamples(jvm.jni);
    } else {
      storage.CompactSamples(jvm.jni);
      REQUIRE_EQ(jvm.jvmti->ForceGarbageCollection(), JVMTI_ERROR_NONE);
      storage.CompactSamples(jvm.jni);
      if (step == Step::kPeakProfile) {
        storage.GetPeakProfiles(jvm.jni, 1);
      } else {
        storage.GetProfiles(jvm.jni, 1, false, step == Step::kLiveProfile);
      }
    }
    other.Join();
    EXPECT_EQ(other.waits, 1);
    EXPECT_EQ(other.recorded_while_waiting, other.waits);
    // The other thread's sample waits for the next compaction, which keeps it with the first.
    EXPECT_EQ(Markers(peer.newly()), (std::vector<int>{7}));
    sampling_other_thread = nullptr;
    storage.CompactSamples(jvm.jni);
    EXPECT_EQ(Markers(peer.newly()), (std::vector<int>{}));
    EXPECT_EQ(Markers(peer.garbage()), (std::vector<int>{2}));
    jvm.jni->DeleteGlobalRef(kept);
    jvm.jni->DeleteGlobalRef(other.object);
    DropAll(jvm, &storage);
  }
}

jint CountThreads(const HeapJvm& jvm) {
  jint count = 0;
  jthread* threads = nullptr;
  REQUIRE_EQ(jvm.jvmti->GetAllThreads(&count, &threads), JVMTI_ERROR_NONE);
  for (jint i = 0; i < count; ++i) jvm.jni->DeleteLocalRef(threads[i]);
  jvm.jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
  return count;
}

// The method of a sample's innermost frame is Allocator.allocate.
bool FromAllocate(const HeapJvm& jvm, const HeapEventStoragePeer::Sample& s) {
  static const jmethodID allocate =
      jvm.jni->GetStaticMethodID(jvm.allocator, "allocate", "(II)[[B");
  return s.top == allocate;
}

// The number of threads once it has settled at `want` (a stopped thread may take a moment to
// leave the list); the last count seen after a generous wait otherwise.
jint ThreadsSettledAt(const HeapJvm& jvm, jint want) {
  jint count = CountThreads(jvm);
  for (int i = 0; i < 1000 && count != want; ++i) {
    usleep(10000);
    count = CountThreads(jvm);
  }
  return count;
}

// Whether the profile names a function containing `text`.
bool NamesFunction(const vurevured::profiles::Profile& profile, const std::string& text) {
  for (const auto& f : profile.function()) {
    if (profile.string_table(static_cast<int>(f.name())).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_CASE("JVM: Enable twice starts one GC-waiting thread; samples carry no name or thread id "
          "without instrumentation") {
  const HeapJvm& jvm = HeapTestJvm();
  const jint before = CountThreads(jvm);
  REQUIRE(HeapMonitor::Enable(jvm.jvmti, jvm.jni, 1024, false));
  const jint after_first = CountThreads(jvm);
  REQUIRE(HeapMonitor::Enable(jvm.jvmti, jvm.jni, 1024, false));
  EXPECT_EQ(after_first, before + 1);
  EXPECT_EQ(CountThreads(jvm), after_first);
  HeapEventStorage* storage = HeapMonitorPeer::storage();
  REQUIRE(storage != nullptr);
  HeapEventStoragePeer peer(storage);

  WarmUp(jvm);
  jobject kept = Allocate(jvm, 200, 4096);
  int sampled = 0;
  for (const HeapEventStoragePeer::Sample& s : peer.Samples()) {
    if (!FromAllocate(jvm, s)) continue;
    EXPECT(s.name.empty());
    EXPECT_EQ(s.thread_id, 0);
    sampled += s.size >= 4096;  // not the outer array
  }
  EXPECT_GE(sampled, 150);  // each 4 KiB array is sampled with probability above 0.98

  // A forced collection compacts: every sample of the kept arrays is live.
  std::unique_ptr<vurevured::profiles::Profile> live = HeapMonitor::GetHeapProfiles(jvm.jni, true);
  EXPECT(NamesFunction(*live, "com.example.Allocator.allocate"));
  int live_from_allocate = 0;
  for (const HeapEventStoragePeer::Sample& s : peer.Samples()) {
    live_from_allocate += FromAllocate(jvm, s) && s.size >= 4096 && s.live;
  }
  EXPECT_EQ(live_from_allocate, sampled);

  jvm.jni->DeleteGlobalRef(kept);
  std::unique_ptr<vurevured::profiles::Profile> garbage =
      HeapMonitor::GetGarbageHeapProfiles(jvm.jni, true);
  EXPECT(NamesFunction(*garbage, "com.example.Allocator.allocate"));
  // The peak kept the larger set although the arrays died.
  std::unique_ptr<vurevured::profiles::Profile> peak =
      HeapMonitor::GetPeakHeapProfiles(jvm.jni, true);
  EXPECT(NamesFunction(*peak, "com.example.Allocator.allocate"));

  HeapMonitor::Disable();
  EXPECT_FALSE(HeapMonitor::Enabled());
  EXPECT_EQ(ThreadsSettledAt(jvm, before), before);
  // Off: empty profiles.
  EXPECT_EQ(HeapMonitor::GetHeapProfiles(jvm.jni, false)->sample_size(), 0);
}

// An environment whose NewObjectV answers null, so the thread cannot be constructed; the other
// functions the start uses forward to the real environment (the JVM finds its thread from the
// environment's address).
JNIEnv* real_env = nullptr;
jclass JNICALL ForwardFindClass(JNIEnv*, const char* name) { return real_env->FindClass(name); }
jmethodID JNICALL ForwardGetMethodID(JNIEnv*, jclass c, const char* name, const char* sig) {
  return real_env->GetMethodID(c, name, sig);
}
void JNICALL ForwardDeleteLocalRef(JNIEnv*, jobject o) { real_env->DeleteLocalRef(o); }
jstring JNICALL ForwardNewStringUTF(JNIEnv*, const char* s) { return real_env->NewStringUTF(s); }
jboolean JNICALL ForwardExceptionCheck(JNIEnv*) { return real_env->ExceptionCheck(); }
void JNICALL ForwardExceptionClear(JNIEnv*) { real_env->ExceptionClear(); }
jobject JNICALL NoObject(JNIEnv*, jclass, jmethodID, va_list) { return nullptr; }

TEST_CASE("JVM: Disable after an Enable that failed only in starting its thread logs "
          "\"heap monitor not loaded\"; a second Enable starts a thread Disable waits for") {
  const HeapJvm& jvm = HeapTestJvm();
  real_env = jvm.jni;
  JNINativeInterface_ table = {};
  table.FindClass = &ForwardFindClass;
  table.GetMethodID = &ForwardGetMethodID;
  table.DeleteLocalRef = &ForwardDeleteLocalRef;
  table.NewStringUTF = &ForwardNewStringUTF;
  table.ExceptionCheck = &ForwardExceptionCheck;
  table.ExceptionClear = &ForwardExceptionClear;
  table.NewObjectV = &NoObject;  // what the C++ NewObject calls
  JNIEnv failing;
  failing.functions = &table;
  {
    testing::LogRecords records({"heap_monitor.cc"});
    EXPECT_FALSE(HeapMonitor::Enable(jvm.jvmti, &failing, 4096, false));
    EXPECT_FALSE(HeapMonitor::Enabled());
    HeapMonitor::Disable();
    EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                  "W Failed to construct the GC waiting thread",
                                  "E heap monitor not loaded"}));
  }
  // On and off once, then again while the new GC-waiting thread is busy compacting (held on the
  // storage lock): Disable must wait until that thread took the shutdown, not return on the
  // finish of the thread before it.
  const jint before = CountThreads(jvm);
  REQUIRE(HeapMonitor::Enable(jvm.jvmti, jvm.jni, 4096, false));
  EXPECT_EQ(CountThreads(jvm), before + 1);
  HeapMonitor::Disable();
  EXPECT_EQ(ThreadsSettledAt(jvm, before), before);

  REQUIRE(HeapMonitor::Enable(jvm.jvmti, jvm.jni, 4096, false));
  core::Mutex* storage_lock = HeapMonitorPeer::storage_lock();
  storage_lock->Lock();
  GarbageCollectionFinish(jvm.jvmti);
  for (int i = 0; i < 1000 && HeapMonitorPeer::PendingEvents() != 0; ++i) usleep(10000);
  REQUIRE_EQ(HeapMonitorPeer::PendingEvents(), 0u);  // taken: the thread waits for the lock
  std::atomic<bool> returned{false};
  size_t pending_at_return = 99;
  std::thread disabler([&] {
    HeapMonitor* monitor_before = HeapMonitorPeer::monitor();
    HeapMonitor::Disable();
    core::MutexLock lock(HeapMonitorPeer::mutex(monitor_before));
    pending_at_return = HeapMonitorPeer::Events(monitor_before);
    returned = true;
  });
  usleep(100000);  // room for a Disable that does not wait to return early
  const bool returned_early = returned.load();
  storage_lock->Unlock();
  disabler.join();
  EXPECT_FALSE(returned_early);
  EXPECT_EQ(pending_at_return, 0u);  // the shutdown was taken before Disable returned
  EXPECT_EQ(ThreadsSettledAt(jvm, before), before);
  testing::LogRecords records({"heap_monitor.cc"});
  HeapMonitor::Disable();  // off already: nothing
  EXPECT(records.Take().empty());
}

struct Call {
  jlong thread_id;
  std::string name;
  jint length;
  jint size;
  jlong reserved;
};
// Any allocating thread may call; the test reads them after its allocations.
core::Mutex calls_mutex;
std::vector<Call> alloc_calls;
std::vector<Call> gc_calls;

void RecordAllocation(jlong thread_id, jbyte* name, jint length, jint size, jlong reserved) {
  core::MutexLock lock(&calls_mutex);
  alloc_calls.push_back({thread_id, reinterpret_cast<const char*>(name), length, size, reserved});
}
void RecordGarbage(jlong thread_id, jbyte* name, jint length, jint size, jlong reserved) {
  core::MutexLock lock(&calls_mutex);
  gc_calls.push_back({thread_id, std::string(reinterpret_cast<const char*>(name), length), length,
                      size, reserved});
}

constexpr char kInstrumented[] =
    "JVM: instrumentation functions receive thread id, class name, its length, size and 0 "
    "(fresh process)";

TEST_CASE(kInstrumented) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kInstrumented);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  const HeapJvm& jvm = HeapTestJvm();
  HeapMonitor::AddAllocationInstrumentation(&RecordAllocation);
  HeapMonitor::AddGarbageInstrumentation(&RecordGarbage);
  REQUIRE(HeapMonitor::Enable(jvm.jvmti, jvm.jni, 1024, false));
  const jlong thread_id = jvm.jni->CallStaticLongMethod(
      jvm.allocator, jvm.jni->GetStaticMethodID(jvm.allocator, "currentThreadId", "()J"));
  WarmUp(jvm);
  {
    core::MutexLock lock(&calls_mutex);
    alloc_calls.clear();
    gc_calls.clear();
  }
  jobject kept = Allocate(jvm, 50, 4096);
  HeapEventStoragePeer peer(HeapMonitorPeer::storage());
  // Each stored sample of the arrays has its name and thread id, and one call with its values.
  int arrays = 0;
  int32_t array_size = 0;
  for (const HeapEventStoragePeer::Sample& s : peer.Samples()) {
    if (!FromAllocate(jvm, s) || s.name != "[B") continue;
    ++arrays;
    array_size = s.size;
    EXPECT_EQ(s.thread_id, thread_id);
  }
  REQUIRE_GE(arrays, 40);
  EXPECT_GE(array_size, 4096);
  {
    core::MutexLock lock(&calls_mutex);
    int array_calls = 0;
    for (const Call& c : alloc_calls) {
      if (c.name != "[B") continue;
      EXPECT_EQ(c.length, 2);
      EXPECT_EQ(c.reserved, 0);
      array_calls += c.thread_id == thread_id && c.size == array_size;
    }
    EXPECT_EQ(array_calls, arrays);
  }

  jvm.jni->DeleteGlobalRef(kept);
  HeapMonitor::GetHeapProfiles(jvm.jni, true);
  HeapMonitor::Disable();
  core::MutexLock lock(&calls_mutex);
  int dead_arrays = 0;
  for (const Call& c : gc_calls) {
    if (c.name != "[B") continue;
    EXPECT_EQ(c.length, 2);
    EXPECT_EQ(c.reserved, 0);
    dead_arrays += c.thread_id == thread_id && c.size == array_size;
  }
  EXPECT_EQ(dead_arrays, arrays);
}

}  // namespace
}  // namespace javaprofiler
}  // namespace vornel
