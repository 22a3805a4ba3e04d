#include "vurevured/java/agent/contentionz_monitor.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"

namespace vurevured_java_agent {

namespace {

constexpr int kContentionDumpWritten = 0;
constexpr int kContentionDumpFailed = 4;
constexpr int64_t kNanosPerMicro = 1000;
// Traces of three frames or fewer never start in the locking machinery.
constexpr size_t kMinFramesToSkip = 4;

constexpr char kRuntimeVersionClass[] = "com/vornel/zuraradi/java/version/RuntimeVersion";
constexpr char kModernUnsafeClass[] = "jdk/internal/misc/Unsafe";
constexpr char kLegacyUnsafeClass[] = "sun/misc/Unsafe";
constexpr char kLockSupportClass[] = "java/util/concurrent/locks/LockSupport";
constexpr char kSynchronizerClass[] = "java/util/concurrent/locks/AbstractQueuedSynchronizer";
constexpr char kLockClass[] = "java/util/concurrent/locks/Lock";
constexpr char kReadWriteLockClass[] = "java/util/concurrent/locks/ReadWriteLock";
constexpr char kReentrantLockSyncClass[] = "java/util/concurrent/locks/ReentrantLock$Sync";
constexpr char kReadWriteLockSyncClass[] =
    "java/util/concurrent/locks/ReentrantReadWriteLock$Sync";
// The signature prefix of every class in the package of the two Sync classes. Both are
// package-private, and the package belongs to the boot loader's java.base: every subclass of
// either, hence the class of every Sync object, is in it.
constexpr char kLocksPackageSignature[] = "Ljava/util/concurrent/locks/";

// The current thread's wait, shared by every monitor of the process: the JVMTI time it began
// (0: none) and whether it is sampled.
thread_local int64_t contention_start_nanos = 0;
thread_local bool contention_sampled = false;

// The JVMTI time, or false (logged at INFO) when it cannot be read.
bool ReadJvmtiTime(jvmtiEnv* jvmti, int64_t* nanos) {
  jlong now = 0;
  const jvmtiError error = jvmti->GetTime(&now);
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return false;
  }
  *nanos = now;
  return true;
}

// The class of the given internal name, first from the loader JNI picks for the calling thread,
// then from the system class loader; null (no exception left pending) when neither has it. JNI
// looks in the loader of the Java method on top of the thread: a dump at System.exit runs under
// java.lang.Shutdown, whose boot loader cannot see the classes on the class path.
jclass FindClassOnClassPath(JNIEnv* env, const char* name) {
  if (jclass found = env->FindClass(name); found != nullptr) return found;
  env->ExceptionClear();
  util::java::IgnoreFailureJniHelper jni(env);
  util::java::ScopedLocalRef<jclass> loader_class = jni.FindClass("java/lang/ClassLoader");
  if (loader_class == nullptr) return nullptr;
  const jmethodID system_loader = jni.GetStaticMethodID(
      loader_class.get(), "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  const jmethodID load_class =
      jni.GetMethodID(loader_class.get(), "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (system_loader == nullptr || load_class == nullptr) return nullptr;
  util::java::ScopedLocalRef<jobject> loader =
      jni.CallStaticObjectMethod(loader_class.get(), system_loader);
  if (loader == nullptr) return nullptr;
  std::string binary_name(name);
  std::replace(binary_name.begin(), binary_name.end(), '/', '.');
  util::java::ScopedLocalRef<jstring> text = jni.NewStringUTF(binary_name.c_str());
  if (text == nullptr) return nullptr;
  util::java::ScopedLocalRef<jobject> found =
      jni.CallObjectMethod(loader.get(), load_class, text.get());
  return static_cast<jclass>(found.release());
}

}  // namespace

// ---- ScopedJuclFrameSkipCounter ----

ScopedJuclFrameSkipCounter::ScopedJuclFrameSkipCounter(JNIEnv* env)
    : env_(env),
      unsafe_class_(nullptr, util::java::LocalRefDeleter(env)),
      lock_support_class_(nullptr, util::java::LocalRefDeleter(env)),
      synchronizer_class_(nullptr, util::java::LocalRefDeleter(env)),
      lock_class_(nullptr, util::java::LocalRefDeleter(env)),
      read_write_lock_class_(nullptr, util::java::LocalRefDeleter(env)) {}

bool ScopedJuclFrameSkipCounter::HasClass(jweak ref) {
  return ref != nullptr && ref != JStackTrace::kFakeClassRef;
}

bool ScopedJuclFrameSkipCounter::FindClass(const char* name, ClassRef* slot) {
  if (*slot != nullptr) return true;
  util::java::LoggingJniHelper jni(env_, core::LogSeverity::kError);
  *slot = jni.FindClass(name);
  return *slot != nullptr;
}

bool ScopedJuclFrameSkipCounter::FindUnsafeClass() {
  util::java::LoggingJniHelper jni(env_, core::LogSeverity::kError);
  ClassRef version(FindClassOnClassPath(env_, kRuntimeVersionClass),
                   util::java::LocalRefDeleter(env_));
  if (version == nullptr) version = jni.FindClass(kRuntimeVersionClass);  // reports the failure
  if (version == nullptr) return false;
  const jmethodID is_at_least_9 = jni.GetStaticMethodID(version.get(), "isAtLeast9", "()Z");
  if (is_at_least_9 == nullptr) return false;
  const jboolean modern = jni.CallStaticBooleanMethod(version.get(), is_at_least_9);
  if (jni.failed()) return false;
  return FindClass(modern ? kModernUnsafeClass : kLegacyUnsafeClass, &unsafe_class_);
}

bool ScopedJuclFrameSkipCounter::IsWeakAssignableFrom(jweak weak, jclass clazz) {
  // A frame without a class (native, or its class could not be read) belongs to no lock.
  if (!HasClass(weak)) return false;
  jobject local = env_->NewLocalRef(weak);
  if (local == nullptr) return false;  // unloaded
  const bool assignable = env_->IsAssignableFrom(static_cast<jclass>(local), clazz);
  env_->DeleteLocalRef(local);
  return assignable;
}

int ScopedJuclFrameSkipCounter::ComputeFramesToSkip(const std::vector<FrameInfo>& frames) {
  if (env_ == nullptr || frames.size() < kMinFramesToSkip) return 0;
  if (unsafe_class_ == nullptr) {
    // A failed lookup is reported once: a profile has many stacks.
    if (unsafe_class_missing_ || !FindUnsafeClass()) {
      unsafe_class_missing_ = true;
      return 0;
    }
  }
  if (!HasClass(frames[0].class_ref) ||
      !env_->IsSameObject(frames[0].class_ref, unsafe_class_.get())) {
    return 0;
  }
  if (!FindClass(kLockSupportClass, &lock_support_class_)) return 0;
  if (!HasClass(frames[1].class_ref) ||
      !env_->IsSameObject(frames[1].class_ref, lock_support_class_.get())) {
    return 0;
  }
  if (!FindClass(kSynchronizerClass, &synchronizer_class_)) return 0;
  if (!IsWeakAssignableFrom(frames[2].class_ref, synchronizer_class_.get())) return 0;

  size_t i = 3;
  while (i < frames.size() && IsWeakAssignableFrom(frames[i].class_ref, synchronizer_class_.get())) {
    ++i;
  }
  if (!FindClass(kLockClass, &lock_class_)) return 0;
  while (i < frames.size() && IsWeakAssignableFrom(frames[i].class_ref, lock_class_.get())) ++i;
  if (!FindClass(kReadWriteLockClass, &read_write_lock_class_)) return 0;
  while (i < frames.size() &&
         IsWeakAssignableFrom(frames[i].class_ref, read_write_lock_class_.get())) {
    ++i;
  }
  return static_cast<int>(i);
}

// ---- ContentionzMonitor ----

ContentionzMonitor::ContentionzMonitor(jvmtiEnv* jvmti) : jvmti_(jvmti) {
  ResetMutexProfileData();
}

ContentionzMonitor::~ContentionzMonitor() = default;

int64_t ContentionzMonitor::CurrentWaitStartNanos() { return contention_start_nanos; }

bool ContentionzMonitor::CurrentWaitSampled() { return contention_sampled; }

void ContentionzMonitor::PotentialSampleStart(jobject /*object*/) {
  int64_t now = 0;
  if (!ReadJvmtiTime(jvmti_, &now)) return;
  contention_start_nanos = now;
  if (countdown_.fetch_sub(1) - 1 > 0) return;
  countdown_.store(SampleGap(period_.load(std::memory_order_relaxed), random()));
  contention_sampled = true;
}

int ContentionzMonitor::SampleGap(unsigned period, long draw) {
  if (period < 2) return 1;
  // Summed in 64 bits: past a period of 2^31 * 2/3 the sum no longer fits an int, and a wrapped,
  // negative countdown would sample the very next wait.
  const int64_t gap = static_cast<int64_t>(static_cast<unsigned long>(draw) % period) + period / 2;
  return static_cast<int>(std::min<int64_t>(gap, std::numeric_limits<int>::max()));
}

void ContentionzMonitor::PotentialSampleEnd(JNIEnv* env, jobject thread) {
  if (contention_start_nanos == 0) return;
  // The wait ends here whatever follows: a start left behind would make the next end of a wait
  // that never started (a plain Object.wait) count all the time since.
  const int64_t start = contention_start_nanos;
  const bool sampled = contention_sampled;
  contention_start_nanos = 0;
  contention_sampled = false;
  int64_t now = 0;
  if (!ReadJvmtiTime(jvmti_, &now)) return;
  const int64_t wait = now - start;
  total_contention_nanos_.fetch_add(wait);
  if (!sampled) return;
  std::unique_ptr<const JStackTrace> trace(JStackTrace::GrabStackTrace(
      jvmti_, env, thread, /*start_depth=*/0, /*skip_top_native=*/true,
      /*keep_class_refs=*/true));
  if (trace != nullptr) AddStackTrace(wait, std::move(trace));
}

bool ContentionzMonitor::LoadSyncClasses(JNIEnv* env) {
  if (sync_classes_loaded_.load(std::memory_order_acquire)) return true;
  // The classes are looked up before taking the lock: finding one may load it, and class loading
  // may wait on monitors of this very thread, which would come back here.
  util::java::LoggingJniHelper jni(env, core::LogSeverity::kFatal);
  util::java::ScopedLocalRef<jclass> reentrant = jni.FindClass(kReentrantLockSyncClass);
  util::java::ScopedLocalRef<jclass> read_write = jni.FindClass(kReadWriteLockSyncClass);
  util::java::ScopedGlobalRef<jclass> new_reentrant(
      reentrant != nullptr ? static_cast<jclass>(env->NewGlobalRef(reentrant.get())) : nullptr);
  util::java::ScopedGlobalRef<jclass> new_read_write(
      read_write != nullptr ? static_cast<jclass>(env->NewGlobalRef(read_write.get())) : nullptr);
  bool loaded;
  {
    core::base_internal::SpinLockHolder hold(&lock_);
    loaded = sync_classes_loaded_.load(std::memory_order_relaxed);
    if (!loaded) {
      std::swap(reentrant_lock_sync_class_, new_reentrant);
      std::swap(rw_lock_sync_class_, new_read_write);
      loaded = reentrant_lock_sync_class_ != nullptr && rw_lock_sync_class_ != nullptr;
      if (loaded) sync_classes_loaded_.store(true, std::memory_order_release);
    }
  }
  // The references replaced here, or those of a lost race, are released after the lock through
  // the callback's own environment: the thread's cached one may not be set yet, and a lookup of
  // the JVM finds none while the JVM is still being created (a start-up flight recording waits on
  // monitors then), which would log errors and leak the references.
  for (util::java::ScopedGlobalRef<jclass>* ref : {&new_reentrant, &new_read_write}) {
    if (jclass released = ref->release()) env->DeleteGlobalRef(released);
  }
  return loaded;
}

bool ContentionzMonitor::MayBeLockSync(JNIEnv* env, jobject object) {
  util::java::ScopedLocalRef<jclass> klass(env->GetObjectClass(object),
                                           util::java::LocalRefDeleter(env));
  if (klass == nullptr) return true;
  char* signature = nullptr;
  if (jvmti_->GetClassSignature(klass.get(), &signature, nullptr) != JVMTI_ERROR_NONE) return true;
  const bool in_package =
      strncmp(signature, kLocksPackageSignature, sizeof(kLocksPackageSignature) - 1) == 0;
  jvmti_->Deallocate(reinterpret_cast<unsigned char*>(signature));
  return in_package;
}

void ContentionzMonitor::OnMonitorWait(JNIEnv* env, jobject /*thread*/, jobject object) {
  if (object == nullptr || env->ExceptionCheck()) return;
  // Until a wait on an object of the locks' package finds the Sync classes, the others are told
  // apart by their class's name: finding the classes would load them, and the JVM's own threads
  // wait on plain objects while it starts.
  if (!sync_classes_loaded_.load(std::memory_order_acquire) && !MayBeLockSync(env, object)) {
    return;
  }
  if (!LoadSyncClasses(env)) return;
  if (env->IsInstanceOf(object, reentrant_lock_sync_class_.get()) ||
      env->IsInstanceOf(object, rw_lock_sync_class_.get())) {
    PotentialSampleStart(object);
  }
}

void ContentionzMonitor::OnThreadStart(jobject thread) { CHECK(thread != nullptr); }

void ContentionzMonitor::OnThreadStop(jobject thread) { CHECK(thread != nullptr); }

void ContentionzMonitor::SetPeriod(int period) {
  core::base_internal::SpinLockHolder hold(&lock_);
  period_.store(static_cast<unsigned>(period), std::memory_order_relaxed);
  countdown_.store(period);
}

int ContentionzMonitor::ResetMutexProfileData() {
  // The traces are destroyed after the lock is released: that frees their class references.
  std::unique_ptr<Table> dropped;
  int result = 0;
  {
    core::base_internal::SpinLockHolder hold(&lock_);
    dropped = std::move(traces_);
    int64_t now = 0;
    if (ReadJvmtiTime(jvmti_, &now)) {
      start_time_ = now;
    } else {
      result = kContentionDumpFailed;
    }
  }
  return result;
}

void ContentionzMonitor::AddStackTrace(int64_t wait_nanos,
                                       std::unique_ptr<const JStackTrace> trace) {
  const size_t hash = trace->GetHash();
  std::shared_ptr<const JStackTrace> replaced;  // released after the lock
  // The first sample since creation or a reset finds no table and makes one outside the spin
  // lock; one that another sample installed meanwhile leaves it to be destroyed after the lock.
  std::unique_ptr<Table> fresh;
  for (;;) {
    {
      core::base_internal::SpinLockHolder hold(&lock_);
      if (traces_ == nullptr) traces_ = std::move(fresh);
      if (traces_ != nullptr) {
        Bucket& bucket = (*traces_)[hash % kBuckets];
        for (MutexStackTrace& entry : bucket) {
          if (entry.count != 0 && entry.trace->IsEqualTo(*trace)) {
            entry.total_wait_nanos += wait_nanos;
            ++entry.count;
            return;
          }
        }
        MutexStackTrace& victim =
            bucket[1].total_wait_nanos < bucket[0].total_wait_nanos ? bucket[1] : bucket[0];
        replaced = std::move(victim.trace);
        victim = {wait_nanos, 1, std::shared_ptr<const JStackTrace>(std::move(trace))};
        return;
      }
    }
    fresh = std::make_unique<Table>();
  }
}

bool ContentionzMonitor::CopyData(Table* table, unsigned* period, int64_t* start_time) {
  core::base_internal::SpinLockHolder hold(&lock_);
  *period = period_.load(std::memory_order_relaxed);
  *start_time = start_time_;
  if (traces_ != nullptr) {
    *table = *traces_;
  } else {
    for (Bucket& bucket : *table) bucket.fill(MutexStackTrace());
  }
  return true;
}

int ContentionzMonitor::DumpTraces(JNIEnv* env, bool /*flag*/, OutputStream* stream) {
  auto table = std::make_unique<Table>();
  int64_t now = 0;
  if (!ReadJvmtiTime(jvmti_, &now)) return kContentionDumpFailed;
  unsigned period = 0;
  int64_t start_time = 0;
  CopyData(table.get(), &period, &start_time);
  std::unique_ptr<vurevured::profiles::Profile> profile =
      CreateProfileProto(env, *table, period, now - start_time);
  return JvmProfileProtoBuilder::WriteProfileProto(*profile, stream) ? kContentionDumpWritten
                                                                     : kContentionDumpFailed;
}

std::unique_ptr<vurevured::profiles::Profile> ContentionzMonitor::CreateProfileProto(
    JNIEnv* env, const Table& table, unsigned period, int64_t duration_nanos) {
  ScopedJuclFrameSkipCounter skip_counter(env);
  std::unique_ptr<JvmProfileProtoBuilder::Builder> builder =
      JvmProfileProtoBuilder::ForContention(env, jvmti_, duration_nanos, period);
  constexpr int kMaxEntries = kBuckets * kEntriesPerBucket;
  auto traces = std::make_unique<vornel::javaprofiler::ProfileStackTrace[]>(kMaxEntries);
  auto counts = std::make_unique<int64_t[]>(kMaxEntries);
  std::vector<std::unique_ptr<JVMPI_CallTrace>> call_traces;
  std::vector<std::unique_ptr<JVMPI_CallFrame[]>> frames;
  int used = 0;
  for (const Bucket& bucket : table) {
    for (const MutexStackTrace& entry : bucket) {
      if (entry.total_wait_nanos == 0) continue;
      AddTraceToProto(entry, traces.get(), counts.get(), used++, &skip_counter, &call_traces,
                      &frames);
    }
  }
  builder->AddTraces(traces.get(), counts.get(), used);
  return builder->CreateProto();
}

void ContentionzMonitor::AddTraceToProto(
    const MutexStackTrace& entry, vornel::javaprofiler::ProfileStackTrace* traces,
    int64_t* counts, int index, ScopedJuclFrameSkipCounter* skip_counter,
    std::vector<std::unique_ptr<JVMPI_CallTrace>>* call_traces,
    std::vector<std::unique_ptr<JVMPI_CallFrame[]>>* frames) {
  const std::vector<FrameInfo>& trace_frames = entry.trace->frames();
  const int skip = skip_counter->ComputeFramesToSkip(trace_frames);
  const int kept = static_cast<int>(trace_frames.size()) - skip;
  frames->push_back(std::make_unique<JVMPI_CallFrame[]>(kept));
  JVMPI_CallFrame* out = frames->back().get();
  for (int i = 0; i < kept; ++i) {
    out[i].method_id = trace_frames[skip + i].method_id;
    out[i].lineno = static_cast<jint>(trace_frames[skip + i].location);
  }
  call_traces->push_back(std::make_unique<JVMPI_CallTrace>(JVMPI_CallTrace{nullptr, kept, out}));
  // Microseconds in 64 bits: a 32-bit value would wrap after 36 minutes of summed waits.
  traces[index].metric_value = entry.total_wait_nanos / kNanosPerMicro;
  traces[index].trace_and_labels.trace = call_traces->back().get();
  counts[index] = entry.count;
}

}  // namespace vurevured_java_agent
