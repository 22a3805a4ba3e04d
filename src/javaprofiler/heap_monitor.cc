/*
 * Turns sampled-allocation events into stored records, and those records into heap profiles. An
 * event enters at SampledObjectAlloc, gains a stack in AddSample and lands in the storage's list
 * of new samples. A finished collection queues an event for the agent thread, whose compaction
 * splits the samples into live and garbage and may replace the peak set; the profile getters read
 * those sets under the compaction lock. Enable sets jvmti_, builds the single monitor, starts the
 * thread and publishes heap_monitor_ last, and Disable undoes this in an order the thread relies
 * on.
 */
#include "javaprofiler/heap_monitor.h"

#include <dlfcn.h>
#include <sched.h>
#include <ucontext.h>

#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"

namespace vornel {
namespace javaprofiler {

namespace {

// Sizes the on-stack frame arrays of both walkers; a deeper stack keeps its innermost 128 frames.
constexpr int kMaxFrames = 128;
constexpr int kMaxGarbageSamples = 200;
// Event codes for gc_events_. The waiting thread tests only for kShutdown and compacts on the
// other code.
constexpr int32_t kGcFinished = 1;
constexpr int32_t kShutdown = 2;
constexpr char kGcWaitingThreadName[] = "Heap sampling GC waiting thread";

// Replaced instrumentation lists, kept for the process: a callback may still be iterating one.
core::Mutex& AppendMutex() {
  static core::Mutex* const mu = new core::Mutex();
  return *mu;
}
std::vector<std::unique_ptr<const std::vector<HeapInstrumentationFn>>>& RetiredLists() {
  // Touched only by Append, with AppendMutex held; it has no lock of its own.
  static auto* const retired =
      new std::vector<std::unique_ptr<const std::vector<HeapInstrumentationFn>>>();
  return *retired;
}

// The current thread's stack through AsyncGetCallTrace; empty when it gives none.
std::vector<JVMPI_CallFrame> GetTrace(JNIEnv* jni) {
  const Asgct::AsgctFn asgct = Asgct::GetAsgct();
  if (asgct == nullptr) return {};
  // The walk starts from this thread's own registers as captured here, so GetTrace can only
  // describe the thread that calls it.
  ucontext_t context;
  if (getcontext(&context) != 0) return {};
  JVMPI_CallFrame frames[kMaxFrames];
  JVMPI_CallTrace trace = {jni, 0, frames};
  asgct(&trace, kMaxFrames, &context);
  // The walker reports failure through a zero or negative frame count, which becomes an empty
  // result, and AddSample then tries JVMTI.
  if (trace.num_frames <= 0) return {};
  // Copied out because the frames array lives on this function's stack.
  return std::vector<JVMPI_CallFrame>(frames, frames + trace.num_frames);
}

// The thread's stack through JVMTI, bytecode indices as line fields; empty on error.
std::vector<JVMPI_CallFrame> GetJvmtiTrace(jvmtiEnv* jvmti, jthread thread) {
  jvmtiFrameInfo info[kMaxFrames];
  jint count = 0;
  if (jvmti->GetStackTrace(thread, 0, kMaxFrames, info, &count) != JVMTI_ERROR_NONE ||
      count <= 0) {
    return {};
  }
  std::vector<JVMPI_CallFrame> frames(static_cast<size_t>(count));
  for (jint i = 0; i < count; ++i) {
    frames[i].method_id = info[i].method;
    // The location is 64 bits wide, but a method's bytecode is at most 65535 bytes long and a
    // native method reports -1, so the narrowing loses nothing.
    frames[i].lineno = static_cast<jint>(info[i].location);
  }
  return frames;
}

}  // namespace

// ---- Accessors, Asgct ----

void* Accessors::GetJvmLibHandle() {
  // Resolved once; later calls get the same handle, even a null one, and it is never closed.
  static void* const handle = [] {
    void* h = dlopen("libjvm.so", RTLD_LAZY);
    return h != nullptr ? h : dlopen(nullptr, RTLD_LAZY);
  }();
  return handle;
}

// Stays null until an Enable asks for the JVM's own walker; GetTrace returns no frames while it is
// null.
std::atomic<Asgct::AsgctFn> Asgct::asgct_{nullptr};

// ---- HeapEventStorage ----

HeapEventStorage::HeapEventStorage(jvmtiEnv* jvmti, ProfileFrameCache* cache,
                                   int max_garbage_size, GarbageCallback gc_callback)
    : max_garbage_size_(max_garbage_size),
      jvmti_(jvmti),
      cache_(cache),
      gc_callback_(gc_callback) {}

void HeapEventStorage::Add(JNIEnv* jni, jthread /*thread*/, jobject object, jclass /*klass*/,
                           int64_t size, std::vector<JVMPI_CallFrame> frames, const char* name,
                           int name_length, int64_t thread_id) {
  // The reference is weak so that sampling does not keep the object alive; compaction later learns
  // of its death through it. It is made before the storage lock is taken, as it is a call into the
  // JVM.
  jweak weak = jni->NewWeakGlobalRef(object);
  if (jni->ExceptionCheck()) {
    LOG(WARNING) << "Failed to create NewWeakGlobalRef, skipping heap sample";
    return;
  }
  // The name is copied because the caller releases its bytes after the event. Building the record
  // before locking leaves just the append under the lock.
  HeapObjectTrace trace(weak, size, std::move(frames),
                        name != nullptr ? std::string(name, static_cast<size_t>(name_length))
                                        : std::string(),
                        thread_id);
  core::MutexLock lock(&storage_lock_);
  newly_allocated_objects_.push_back(std::move(trace));
}

void HeapEventStorage::AddToGarbage(HeapObjectTrace&& trace) {
  if (static_cast<int>(garbage_objects_.size()) < max_garbage_size_) {
    garbage_objects_.push_back(std::move(trace));
    return;
  }
  // The ring is full, so the oldest entry is overwritten. With a size of 200, dead sample 201 goes
  // to slot 0, sample 202 to slot 1, and after slot 199 the position returns to 0. The modulo
  // needs a size above zero.
  garbage_objects_[static_cast<size_t>(cur_garbage_pos_)] = std::move(trace);
  cur_garbage_pos_ = (cur_garbage_pos_ + 1) % max_garbage_size_;
}

// Sorts new and old samples into live and dead, then checks for a new peak. The compaction lock is
// held throughout, so the waiting thread and a thread asking for a profile cannot sort the same
// lists at once.
void HeapEventStorage::CompactSamples(JNIEnv* jni) {
  core::MutexLock compaction(&compaction_lock_);
  std::vector<HeapObjectTrace> newly_allocated;
  {
    core::MutexLock lock(&storage_lock_);
    // The swap empties the shared list in one short step, so allocating threads can go on
    // appending while the JNI calls below run. What they add after it waits for the next
    // compaction.
    newly_allocated.swap(newly_allocated_objects_);
  }
  std::vector<HeapObjectTrace> still_live;
  auto sort = [&](std::vector<HeapObjectTrace>* list) {
    for (HeapObjectTrace& trace : *list) {
      // A weak reference compares equal to null once its object has been collected.
      if (jni->IsSameObject(trace.object_, nullptr)) {
        // The callback must run before the record moves into the ring, since it reads the name,
        // size and thread id from it.
        if (gc_callback_ != nullptr) gc_callback_(trace);
        jni->DeleteWeakGlobalRef(trace.object_);
        // Cleared along with the deletion, so that the record in the ring carries no stale handle
        // and is not deleted twice.
        trace.object_ = nullptr;
        AddToGarbage(std::move(trace));
      } else {
        still_live.push_back(std::move(trace));
      }
    }
  };
  sort(&newly_allocated);
  sort(&live_objects_);
  // The old list now holds only moved-from records, so it is replaced as a whole.
  live_objects_ = std::move(still_live);

  int64_t live_size = 0;
  for (const HeapObjectTrace& trace : live_objects_) live_size += trace.size_;
  // Only a strictly larger total replaces the peak. With live totals of 4096, 8192 and 6000 bytes
  // in successive compactions, the set copied at 8192 stays. A rise and fall between two
  // compactions goes unseen.
  if (live_size > peak_live_size_) {
    peak_live_size_ = live_size;
    peak_objects_.clear();
    peak_objects_.reserve(live_objects_.size());
    for (const HeapObjectTrace& trace : live_objects_) peak_objects_.push_back(trace.PeakCopy());
  }
}

// Without force_gc the result is as of the last compaction: samples still in the newly allocated
// list are not in it.
std::unique_ptr<vurevured::profiles::Profile> HeapEventStorage::GetProfiles(JNIEnv* jni,
                                                                            int sampling_interval,
                                                                            bool force_gc,
                                                                            bool get_live) {
  std::unique_ptr<ProfileProtoBuilder> builder =
      ProfileProtoBuilder::ForHeap(jni, jvmti_, sampling_interval, cache_);
  if (force_gc) {
    // Called with neither lock held, because the collection may need threads that are waiting to
    // append a sample.
    if (jvmti_->ForceGarbageCollection() != JVMTI_ERROR_NONE) {
      LOG(WARNING) << "Failed to force GC, returning empty heap profile proto";
      // No traces have been added to the builder yet, so this profile has no samples.
      return builder->CreateProto();
    }
    // Compacts on this thread instead of waiting for the agent thread, which the same collection
    // also wakes; whichever comes second finds the lists already sorted.
    CompactSamples(jni);
  }
  // Taken only now because CompactSamples takes the same lock itself. It is held through the
  // conversion, which reads the chosen list in place.
  core::MutexLock lock(&compaction_lock_);
  return ConvertToProto(builder.get(), get_live ? live_objects_ : garbage_objects_);
}

std::unique_ptr<vurevured::profiles::Profile> HeapEventStorage::GetPeakProfiles(
    JNIEnv* jni, int sampling_interval) {
  std::unique_ptr<ProfileProtoBuilder> builder =
      ProfileProtoBuilder::ForHeap(jni, jvmti_, sampling_interval, cache_);
  core::MutexLock lock(&compaction_lock_);
  return ConvertToProto(builder.get(), peak_objects_);
}

std::unique_ptr<vurevured::profiles::Profile> HeapEventStorage::ConvertToProto(
    ProfileProtoBuilder* builder, const std::vector<HeapObjectTrace>& objects) {
  // The capacity must equal the number of traces added: growth past it would move call_traces_ and
  // break the pointers stored in stack_traces_.
  StackTraceArrayBuilder arrays(objects.size());
  for (const HeapObjectTrace& object : objects) arrays.AddTrace(object);
  builder->AddTraces(arrays.traces(), arrays.size());
  return builder->CreateProto();
}

HeapEventStorage::StackTraceArrayBuilder::StackTraceArrayBuilder(size_t capacity) {
  call_traces_.reserve(capacity);
  stack_traces_.reserve(capacity);
}

// The arrays borrow the object's frames, so the object must outlive this builder and stay
// unchanged; ConvertToProto's callers ensure that by holding the compaction lock.
void HeapEventStorage::StackTraceArrayBuilder::AddTrace(const HeapObjectTrace& object) {
  // The frames are only read; the record's field is not const.
  call_traces_.push_back({nullptr, static_cast<jint>(object.frames_.size()),
                          const_cast<JVMPI_CallFrame*>(object.frames_.data())});
  ProfileStackTrace trace;
  trace.metric_value = object.size_;
  // Points at the entry just pushed, which stays in place thanks to the reserve in the
  // constructor.
  trace.trace_and_labels.trace = &call_traces_.back();
  trace.trace_and_labels.AddLabel("bytes", object.size_, "bytes");
  stack_traces_.push_back(std::move(trace));
}

// ---- HeapMonitor ----

std::atomic<HeapMonitor*> HeapMonitor::heap_monitor_{nullptr};
// Null while sampling is off. Disable clears it first, so it can be null while heap_monitor_ is
// still set.
std::atomic<jvmtiEnv*> HeapMonitor::jvmti_{nullptr};
std::atomic<int32_t> HeapMonitor::sampling_interval_{0};
std::atomic<bool> HeapMonitor::use_jvm_trace_{false};
// Null until the first Append, which is what HasInstrumentation tests; no code here sets it back.
std::atomic<const HeapMonitor::InstrumentationList*> HeapMonitor::alloc_inst_functions_{nullptr};
std::atomic<const HeapMonitor::InstrumentationList*> HeapMonitor::gc_inst_functions_{nullptr};
const HeapEventStorage::GarbageCallback HeapMonitor::gc_callback_ =
    &HeapMonitor::CallGarbageInstrumentation;
std::atomic<HeapMonitor::FrameCacheFactory> HeapMonitor::frame_cache_factory_{nullptr};

// Runs once per process, so a factory set later has no effect. Enable must have stored jvmti_
// already, and frame_cache_ must be declared before storage_, which receives its pointer.
HeapMonitor::HeapMonitor()
    : frame_cache_(frame_cache_factory_.load() != nullptr ? frame_cache_factory_.load()()
                                                          : nullptr),
      storage_(jvmti_.load(), frame_cache_.get(), kMaxGarbageSamples, gc_callback_) {}

bool HeapMonitor::Supported(jvmtiEnv* jvmti) {
  jvmtiCapabilities potential = {};
  if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "Failed to get potential capabilities, disabling the heap sampling monitor";
    return false;
  }
  if (potential.can_generate_sampled_object_alloc_events &&
      potential.can_generate_garbage_collection_events) {
    return true;
  }
  LOG(WARNING) << "Capabilites not set up: Sampled: "
               << (potential.can_generate_sampled_object_alloc_events ? 1 : 0)
               << "; GC Collection: " << (potential.can_generate_garbage_collection_events ? 1 : 0)
               << "; Size of capabilities: " << sizeof(jvmtiCapabilities)
               << "; JVMTI_VERSION: " << static_cast<int>(JVMTI_VERSION_11);
  return false;
}

// Goes from capabilities to interval to events, as JVMTI refuses to enable an event whose
// capability is not held. Events that fire before heap_monitor_ is published are dropped by the
// callbacks' null check.
bool HeapMonitor::Enable(jvmtiEnv* jvmti, JNIEnv* jni, int sampling_interval,
                         bool use_jvm_trace) {
  if (!Supported(jvmti)) {
    LOG(WARNING) << "Heap sampling is not supported by the JVM, disabling the  heap sampling "
                    "monitor";
    return false;
  }
  jvmtiCapabilities capabilities = {};
  capabilities.can_get_source_file_name = 1;
  capabilities.can_get_line_numbers = 1;
  capabilities.can_generate_garbage_collection_events = 1;
  capabilities.can_generate_sampled_object_alloc_events = 1;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "Failed to add capabilities, disabling the heap sampling monitor";
    return false;
  }
  if (jvmti->SetHeapSamplingInterval(sampling_interval) != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "Failed to set the heap sampling interval, disabling the heap sampling "
                    "monitor";
    return false;
  }
  if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr) !=
      JVMTI_ERROR_NONE) {
    LOG(WARNING) << "Failed to enable sampled object alloc event, disabling the heap sampling "
                    "monitor";
    return false;
  }
  if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                                      nullptr) != JVMTI_ERROR_NONE) {
    // Undoes the event enabled just above, so a failed start does not leave allocation events
    // running.
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr);
    LOG(WARNING) << "Failed to enable garbage collection finish event, disabling the heap "
                    "sampling monitor";
    return false;
  }
  // If the library or the symbol is not found, a null walker is stored and samples fall back to
  // JVMTI stacks.
  if (use_jvm_trace) {
    void* handle = Accessors::GetJvmLibHandle();
    Asgct::SetAsgct(handle != nullptr
                        ? reinterpret_cast<Asgct::AsgctFn>(dlsym(handle, "AsyncGetCallTrace"))
                        : nullptr);
  }
  sampling_interval_.store(sampling_interval);
  use_jvm_trace_.store(use_jvm_trace);
  // Must precede the construction of the monitor, whose storage keeps this pointer for good.
  jvmti_.store(jvmti);
  // A repeated Enable ends here: the new interval and trace mode apply, but no second thread is
  // started.
  if (heap_monitor_.load() != nullptr) return true;

  // Made on the first Enable and kept for the process, samples included.
  static HeapMonitor* const monitor = new HeapMonitor();
  // Also runs when sampling resumes after a Disable, since the earlier thread has ended while the
  // monitor remains.
  if (!monitor->CreateGCWaitingThread(jvmti, jni)) return false;
  // Published last. The new thread yields in GCWaitingThread until it sees this store.
  heap_monitor_.store(monitor);
  return true;
}

bool HeapMonitor::CreateGCWaitingThread(jvmtiEnv* jvmti, JNIEnv* jni) {
  // A Disable before this Enable left the flag of the thread it stopped.
  {
    core::MutexLock lock(&mutex_);
    // Left at true, it would let the next Disable return without waiting for the new thread to
    // stop.
    gc_waiting_thread_finished_ = false;
  }
  // A name of its own: an unnamed Thread takes the next "Thread-N", and the program's first
  // unnamed thread would be Thread-1 where java -jar makes it Thread-0.
  jobject thread = nullptr;
  if (jobject local = util::java::NewNamedThread(jni, kGcWaitingThreadName)) {
    thread = jni->NewGlobalRef(local);
    jni->DeleteLocalRef(local);
  }
  if (thread == nullptr) {
    // A pending Java exception would otherwise surface in whatever code runs next on this thread.
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    LOG(WARNING) << "Failed to construct the GC waiting thread";
    return false;
  }
  if (jvmti->RunAgentThread(thread, &HeapMonitor::GCWaitingThread, nullptr,
                            JVMTI_THREAD_MIN_PRIORITY) != JVMTI_ERROR_NONE) {
    LOG(WARNING) << "Failed to start the GC waiting thread";
    return false;
  }
  return true;
}

void JNICALL HeapMonitor::GCWaitingThread(jvmtiEnv* /*jvmti*/, JNIEnv* jni, void* /*arg*/) {
  // The thread may start before Enable publishes the monitor.
  HeapMonitor* monitor;
  while ((monitor = heap_monitor_.load()) == nullptr) sched_yield();
  monitor->GCWaitingThreadRun(jni);
}

// Handles one queued event per turn, oldest first: a queue of finished, finished, shutdown gives
// two compactions and then the exit.
void HeapMonitor::GCWaitingThreadRun(JNIEnv* jni) {
  for (;;) {
    int32_t event;
    {
      // Released again before compaction, so that the collector's callback can queue an event
      // without waiting for a long compaction.
      core::MutexLock lock(&mutex_);
      while (gc_events_.empty()) cond_.Wait(&mutex_);
      event = gc_events_.front();
      gc_events_.pop_front();
    }
    if (event == kShutdown) break;
    storage_.CompactSamples(jni);
  }
  {
    core::MutexLock lock(&mutex_);
    gc_waiting_thread_finished_ = true;
    // Wakes the thread blocked in ShutdownGCWaitingThread. One condition variable serves both new
    // events and this flag, hence SignalAll and the loops around each Wait.
    cond_.SignalAll();
  }
  LOG(INFO) << "Heap sampling GC waiting thread finished";
}

// Blocks until the agent thread has worked through the earlier events and left its loop. It must
// not run on that thread, so a garbage instrumentation function must not call Disable: it would
// wait for itself.
void HeapMonitor::ShutdownGCWaitingThread() {
  core::MutexLock lock(&mutex_);
  gc_events_.push_back(kShutdown);
  cond_.SignalAll();
  while (!gc_waiting_thread_finished_) cond_.Wait(&mutex_);
}

void HeapMonitor::NotifyGarbageCollectionFinished() {
  core::MutexLock lock(&mutex_);
  gc_events_.push_back(kGcFinished);
  cond_.SignalAll();
}

void HeapMonitor::Disable() {
  jvmtiEnv* jvmti = jvmti_.load();
  if (jvmti == nullptr) return;
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor == nullptr) {
    LOG(ERROR) << "heap monitor not loaded";
    return;
  }
  // Cleared first, so a second Disable returns at once and a sample still needing a JVMTI stack is
  // dropped.
  jvmti_.store(nullptr);
  jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr);
  // Comes after the events are switched off. A callback already under way may still queue an event
  // behind the shutdown; it stays there and costs the next thread one compaction.
  monitor->ShutdownGCWaitingThread();
  // Cleared only after the wait. A thread that had not yet reached its first load would otherwise
  // spin on null forever, and the shutdown above would never end.
  heap_monitor_.store(nullptr);
}

// Sets two entries and leaves the rest of the caller's table alone.
void HeapMonitor::AddCallback(jvmtiEventCallbacks* callbacks) {
  callbacks->SampledObjectAlloc = &SampledObjectAlloc;
  callbacks->GarbageCollectionFinish = &GarbageCollectionFinish;
}

void HeapMonitor::Append(std::atomic<const InstrumentationList*>* list,
                         HeapInstrumentationFn fn) {
  // Serializes the load, copy and store: two concurrent appends starting from the same list would
  // otherwise lose one function.
  core::MutexLock lock(&AppendMutex());
  const InstrumentationList* old = list->load();
  auto* extended = old != nullptr ? new InstrumentationList(*old) : new InstrumentationList();
  extended->push_back(fn);
  // Readers take no lock and see either the old list or the complete new one. Appending B to {A}
  // publishes {A, B} and retires {A}; a function appended twice is called twice.
  list->store(extended);
  if (old != nullptr) RetiredLists().emplace_back(old);
}

void HeapMonitor::AddAllocationInstrumentation(HeapInstrumentationFn fn) {
  Append(&alloc_inst_functions_, fn);
}

void HeapMonitor::AddGarbageInstrumentation(HeapInstrumentationFn fn) {
  Append(&gc_inst_functions_, fn);
}

void HeapMonitor::SetFrameCacheFactory(FrameCacheFactory factory) {
  frame_cache_factory_.store(factory);
}

bool HeapMonitor::HasInstrumentation() {
  // A garbage function alone also counts, because the name and thread id it will be given must be
  // recorded at allocation time.
  return alloc_inst_functions_.load() != nullptr || gc_inst_functions_.load() != nullptr;
}

jint HeapMonitor::InstrumentationSize(int64_t size) {
  // A 3 GiB object, 3221225472 bytes, is reported as 2147483647.
  return size > INT32_MAX ? INT32_MAX : static_cast<jint>(size);
}

// Runs inside compaction for each dead sample. One recorded before the first function was
// registered has an empty name and thread id 0.
void HeapMonitor::CallGarbageInstrumentation(const HeapObjectTrace& trace) {
  const InstrumentationList* functions = gc_inst_functions_.load();
  if (functions == nullptr) return;
  // The functions take a mutable pointer but only read the name.
  auto* name = reinterpret_cast<jbyte*>(const_cast<char*>(trace.name_.data()));
  for (HeapInstrumentationFn fn : *functions) {
    fn(trace.thread_id_, name, static_cast<jint>(trace.name_.size()),
       InstrumentationSize(trace.size_), 0);
  }
}

void HeapMonitor::AddSample(JNIEnv* jni, jthread thread, jobject object, jclass klass,
                            jlong size, const char* name, int name_length, int64_t thread_id) {
  // The pointer stays valid even if Disable runs meanwhile, as the monitor is never deleted; a
  // sample added then is kept for a later Enable.
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor == nullptr) return;
  // Every sample the JVM reports is kept: the profile's estimate counts on each one. A sample
  // the asynchronous walker cannot walk (it fails inside some allocation paths) takes the JVMTI
  // stack; one without any stack is kept without frames.
  std::vector<JVMPI_CallFrame> frames;
  if (use_jvm_trace_.load()) frames = GetTrace(jni);
  if (frames.empty()) {
    jvmtiEnv* jvmti = jvmti_.load();
    // Disable has begun, so the sample is dropped rather than stored without its stack.
    if (jvmti == nullptr) return;
    frames = GetJvmtiTrace(jvmti, thread);
  }
  monitor->storage_.Add(jni, thread, object, klass, size, std::move(frames), name, name_length,
                        thread_id);
}

std::unique_ptr<vurevured::profiles::Profile> HeapMonitor::EmptyHeapProfile(JNIEnv* jni) {
  // There is no monitor to lend a frame cache, and with no traces added there are no frames to
  // resolve. The interval is the last one set, or 0 before the first Enable.
  return ProfileProtoBuilder::ForHeap(jni, jvmti_.load(), sampling_interval_.load(), nullptr)
      ->CreateProto();
}

std::unique_ptr<vurevured::profiles::Profile> HeapMonitor::GetHeapProfiles(JNIEnv* jni,
                                                                           bool force_gc) {
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor == nullptr) return EmptyHeapProfile(jni);
  return monitor->storage_.GetProfiles(jni, sampling_interval_.load(), force_gc, true);
}

std::unique_ptr<vurevured::profiles::Profile> HeapMonitor::GetPeakHeapProfiles(
    JNIEnv* jni, bool /*force_gc*/) {
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor == nullptr) return EmptyHeapProfile(jni);
  // Reads the peak set as the last compaction left it, which is why the force_gc argument is
  // ignored.
  return monitor->storage_.GetPeakProfiles(jni, sampling_interval_.load());
}

void HeapMonitor::CompactSamples(JNIEnv* jni) {
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor != nullptr) monitor->storage_.CompactSamples(jni);
}

std::unique_ptr<vurevured::profiles::Profile> HeapMonitor::GetGarbageHeapProfiles(
    JNIEnv* jni, bool force_gc) {
  HeapMonitor* monitor = heap_monitor_.load();
  if (monitor == nullptr) return EmptyHeapProfile(jni);
  // The final false selects the garbage ring, so at most the 200 most recent dead samples are
  // returned.
  return monitor->storage_.GetProfiles(jni, sampling_interval_.load(), force_gc, false);
}

extern "C" {

void JNICALL SampledObjectAlloc(jvmtiEnv* /*jvmti*/, JNIEnv* jni, jthread thread, jobject object,
                                jclass object_klass, jlong size) {
  if (HeapMonitor::heap_monitor_.load() == nullptr) return;
  util::java::EnsureCallbackLocalRoom(jni);  // it may run inside a native's NewObjectArray
  // The common path: without instrumentation no Java method is called and the sample is stored
  // with no name and thread id 0.
  if (!HeapMonitor::HasInstrumentation()) {
    HeapMonitor::AddSample(jni, thread, object, object_klass, size, nullptr, 0, 0);
    return;
  }
  jclass class_class = jni->FindClass("java/lang/Class");
  jmethodID get_name = jni->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
  auto name_string = static_cast<jstring>(jni->CallObjectMethod(object_klass, get_name));
  // Further JNI calls are not allowed with an exception pending, and the allocating code must not
  // see one that it did not cause.
  if (jni->ExceptionCheck()) jni->ExceptionClear();  // no name then
  const char* name = name_string != nullptr ? jni->GetStringUTFChars(name_string, nullptr)
                                            : nullptr;
  const int name_length = name != nullptr ? static_cast<int>(strlen(name)) : 0;
  jclass thread_class = jni->FindClass("java/lang/Thread");
  jmethodID get_id = jni->GetMethodID(thread_class, "getId", "()J");
  const jlong thread_id = jni->CallLongMethod(thread, get_id);
  if (jni->ExceptionCheck()) jni->ExceptionClear();

  HeapMonitor::AddSample(jni, thread, object, object_klass, size, name, name_length, thread_id);
  if (const HeapMonitor::InstrumentationList* functions =
          HeapMonitor::alloc_inst_functions_.load()) {
    // The functions get a non-null pointer even when there is no name; the length is then 0.
    auto* bytes = reinterpret_cast<jbyte*>(const_cast<char*>(name != nullptr ? name : ""));
    for (HeapInstrumentationFn fn : *functions) {
      fn(thread_id, bytes, name_length, HeapMonitor::InstrumentationSize(size), 0);
    }
  }
  // Must follow the last use of the bytes. The stored sample has its own copy, but an
  // instrumentation function that wants to keep the name has to copy it during its call.
  if (name != nullptr) jni->ReleaseStringUTFChars(name_string, name);
  jni->DeleteLocalRef(name_string);
  jni->DeleteLocalRef(thread_class);
  jni->DeleteLocalRef(class_class);
}

void JNICALL GarbageCollectionFinish(jvmtiEnv* /*jvmti*/) {
  HeapMonitor* monitor = HeapMonitor::heap_monitor_.load();
  // Only queues, and does so once per collection; with sampling off the event is ignored.
  if (monitor != nullptr) monitor->NotifyGarbageCollectionFinished();
}

}  // extern "C"

}  // namespace javaprofiler
}  // namespace vornel
