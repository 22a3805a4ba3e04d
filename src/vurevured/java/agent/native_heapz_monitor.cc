#include "vurevured/java/agent/native_heapz_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/loaded_objects.h"
#include "core/base/attributes.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/debugging/stacktrace.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/jvm_profile_proto_builder.h"
#include "vurevured/java/agent/startup_method_ids.h"
#include "vurevured/java/agent/stack_trace.h"
#include "zuraradi/java/launcher/tls_access.h"

namespace vurevured_java_agent {

using core::base_internal::MallocHook;
using core::base_internal::SpinLockHolder;
using vornel::javaprofiler::kNativeFrameLineNumber;
using vornel::javaprofiler::ProfileStackTrace;

std::atomic<bool> NativeHeapzJvmFunctions::install_pcmalloc_hooks{false};
constinit NativeHeapzMonitor::StaticData NativeHeapzMonitor::static_data_;
constinit core::base_internal::SpinLock NativeHeapzMonitor::lock_;
bool NativeHeapzMonitor::hooks_registered_ = false;

namespace {

// The guard where the launcher's block cannot hold it. Initial-exec, so that reading it inside an
// allocator hook never allocates.
__attribute__((tls_model("initial-exec"))) thread_local char native_heapz_own_guard = 0;

// The calling thread's guard byte: the launcher's slot when usable, else the agent's own.
char* NativeHeapzGuardByte() {
  using zuraradi_java_launcher::TlsAccess;
  if (TlsAccess::native_heapz_offset_ < TlsAccess::len_ && TlsAccess::get_tls_fn_ != nullptr) {
    if (char* block = static_cast<char*>(TlsAccess::get_tls_fn_())) {
      return block + TlsAccess::native_heapz_offset_;
    }
  }
  return &native_heapz_own_guard;
}

// Sets the guard for the scope; entered() is false when it was set already (the thread is inside
// the profiler), and then the scope leaves it set.
class NativeHeapzGuard {
 public:
  NativeHeapzGuard() : byte_(NativeHeapzGuardByte()), entered_(*byte_ == 0) { *byte_ = 1; }
  ~NativeHeapzGuard() {
    if (entered_) *byte_ = 0;
  }
  NativeHeapzGuard(const NativeHeapzGuard&) = delete;
  NativeHeapzGuard& operator=(const NativeHeapzGuard&) = delete;

  bool entered() const { return entered_; }

 private:
  char* const byte_;
  const bool entered_;
};

}  // namespace

// ---- hooks ----

void NativeHeapzJvmFunctions::InterceptMalloc() { install_pcmalloc_hooks.store(true); }

// Never a tail call into the shard: the native stack leaves out a fixed number of frames, this
// one among them, in every build.
CORE_ATTRIBUTE_NO_TAIL_CALL void NativeHeapzJvmFunctions::MallocHookFromPcMalloc(
    const SampledAlloc& sampled) {
  if (!NativeHeapzMonitor::static_data_.started.load(std::memory_order_acquire)) return;
  if (sampled.handle == 0) return;
  NativeHeapzMonitor::static_data_.shards[NativeHeapzMonitor::ShardOf(sampled.handle)]
      .RecordStackTrace(sampled.handle, sampled.allocated_size, sampled.weight);
}

void NativeHeapzJvmFunctions::FreeHookFromPcMalloc(const SampledAlloc& sampled) {
  if (!NativeHeapzMonitor::static_data_.started.load(std::memory_order_acquire)) return;
  NativeHeapzMonitor::static_data_.shards[NativeHeapzMonitor::ShardOf(sampled.handle)].FreeHook(
      sampled.handle);
}

int NativeHeapzMonitor::ShardOf(int64_t handle) {
  // The 64-bit hash of the handle's eight little-endian bytes, as the hash-of-8-bytes case of a
  // well-known string hash computes it, modulo the shard count.
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  const auto h = static_cast<uint64_t>(handle);
  const uint64_t lo = h & 0xffffffffULL;
  const uint64_t hi = h >> 32;
  const uint64_t u = 8 + (lo << 3);
  uint64_t a = (u ^ hi) * kMul;
  a ^= a >> 47;
  uint64_t b = (hi ^ a) * kMul;
  b ^= b >> 47;
  return static_cast<int>((b * kMul) % kShards);
}

// ---- one shard ----

void NativeHeapzMonitor::StaticData::LockedProfileTable::StartProfiling(
    uint8_t keep_freed_contexts) {
  auto* fresh = new HeapProfileTable(keep_freed_contexts != 0);
  HeapProfileTable* old;
  {
    SpinLockHolder hold(&lock);
    old = table;
    table = fresh;
    profiling = true;
  }
  delete old;
}

void NativeHeapzMonitor::StaticData::LockedProfileTable::StopProfiling() {
  HeapProfileTable* old;
  {
    SpinLockHolder hold(&lock);
    profiling = false;
    old = table;
    table = nullptr;
  }
  // Released outside the lock: the hooks of other threads need not wait for it.
  delete old;
}

void NativeHeapzMonitor::StaticData::LockedProfileTable::Record(int64_t handle, uint64_t size,
                                                                 double weight, int skip,
                                                                 const JVMPI_CallTrace& trace) {
  SpinLockHolder hold(&lock);
  if (profiling) table->RecordAlloc(handle, size, weight, skip, trace);
}

// Not inlined, so that the frames the native stack leaves out are always the same ones.
__attribute__((noinline)) void NativeHeapzMonitor::StaticData::LockedProfileTable::RecordStackTrace(
    int64_t handle, uint64_t size, double weight) {
  NativeHeapzGuard guard;
  if (!guard.entered()) return;
  JNIEnv* env = util::java::JniHelper::GetThreadLocalJniEnvNoAlloc();
  if (env == nullptr) {
    RecordNativeStackTrace(handle, size, weight);
    return;
  }
  JVMPI_CallFrame frames[kMaxFrames];
  JVMPI_CallTrace trace = {env, 0, frames};
  AsyncGetCallTraceCaller caller(env, &trace);
  const JVMPI_CallTrace* java = caller.Call(1);
  if (java == nullptr || caller.error() < 0) {
    RecordNativeStackTrace(handle, size, weight);
    return;
  }
  if (java->frames[0].lineno != kNativeFrameLineNumber) {
    // The JDK's own walker: Java frames only, the innermost being the one that called into
    // native code. None of them is the hook's.
    RecordMixedStackTrace(handle, size, weight, *java);
    return;
  }
  // A walker that gives the native frames first: the hook machinery's are the first six.
  if (java->num_frames < kJavaSkipFrames) {
    RecordNativeStackTrace(handle, size, weight);
    return;
  }
  Record(handle, size, weight, kJavaSkipFrames, *java);
}

namespace {

// 1 when the loaded segments of the image `info` hold the address at `data`.
int SegmentsHold(dl_phdr_info* info, size_t, void* data) {
  const uintptr_t address = *static_cast<const uintptr_t*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (address >= start && address - start < segment.p_memsz) return 1;
  }
  return 0;
}

}  // namespace

// Not inlined, and called from where RecordNativeStackTrace is: its stack starts with the same
// hook frames.
__attribute__((noinline)) void
NativeHeapzMonitor::StaticData::LockedProfileTable::RecordMixedStackTrace(
    int64_t handle, uint64_t size, double weight, const JVMPI_CallTrace& java) {
  void* pcs[kMaxFrames];
  const int depth = core::GetStackTrace(pcs, kMaxFrames, 1);
  JVMPI_CallFrame frames[kMaxFrames];
  int n = 0;
  for (int i = kNativeSkipFrames; i < depth && n < kMaxFrames; ++i) {
    // Past the native code lies the JVM's generated code (a native method's entry, a stub, the
    // interpreter), in no image: the Java frames take over there.
    uintptr_t pc = reinterpret_cast<uintptr_t>(pcs[i]);
    if (vornel_find_phdr(pc, &SegmentsHold, &pc) == 0) break;
    frames[n++] = {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(pcs[i])};
  }
  for (int i = 0; i < java.num_frames && n < kMaxFrames; ++i) frames[n++] = java.frames[i];
  Record(handle, size, weight, 0, JVMPI_CallTrace{java.env_id, n, frames});
}

__attribute__((noinline)) void
NativeHeapzMonitor::StaticData::LockedProfileTable::RecordNativeStackTrace(int64_t handle,
                                                                        uint64_t size,
                                                                        double weight) {
  void* pcs[kMaxFrames];
  const int depth = core::GetStackTrace(pcs, kMaxFrames, 1);
  JVMPI_CallFrame frames[kMaxFrames];
  for (int i = 0; i < depth; ++i) {
    frames[i] = {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(pcs[i])};
  }
  Record(handle, size, weight, kNativeSkipFrames, JVMPI_CallTrace{nullptr, depth, frames});
}

void NativeHeapzMonitor::StaticData::LockedProfileTable::FreeHook(int64_t handle) {
  NativeHeapzGuard guard;
  if (!guard.entered() || handle == 0) return;
  SpinLockHolder hold(&lock);
  if (profiling) table->RecordFree(handle);
}

void NativeHeapzMonitor::StaticData::LockedProfileTable::IterateOrderedAllocContexts(
    void (*callback)(void* arg, const AllocContextInfo&), void* arg) {
  SpinLockHolder hold(&lock);
  if (!profiling) return;
  HeapProfileTable::TracePair* pairs = table->CreateSortedTracePairs();
  const size_t count = table->context_count();
  for (size_t i = 0; i < count; ++i) callback(arg, *pairs[i].second);
  llalloc::Free(pairs);
}

NativeHeapUsage NativeHeapzMonitor::StaticData::LockedProfileTable::Totals() {
  SpinLockHolder hold(&lock);
  return profiling ? table->totals() : NativeHeapUsage{};
}

// ---- the monitor ----

namespace {

// Fork handlers (rank kNativeHeapProfile in core/base/internal/fork_locks.h): a child forked while
// another thread recorded a sample found that shard's lock held for ever, and its first sampled
// allocation there hung (the JDK's forked child allocates before it executes the command).
void LockShardsBeforeFork() {
  for (auto& shard : NativeHeapzMonitor::static_data_.shards) shard.LockForFork();
}
void UnlockShardsAfterFork() {
  auto& shards = NativeHeapzMonitor::static_data_.shards;
  for (int i = NativeHeapzMonitor::kShards - 1; i >= 0; --i) shards[i].UnlockAfterFork();
}

}  // namespace

void NativeHeapzMonitor::StartProfiling(uint8_t keep_freed_contexts) {
  vurevured_java_agent::AwaitStartupMethodIds();
  SpinLockHolder hold(&lock_);
  if (static_data_.started.load()) return;
  core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kNativeHeapProfile,
                                         &LockShardsBeforeFork, &UnlockShardsAfterFork,
                                         &UnlockShardsAfterFork);
  for (auto& shard : static_data_.shards) shard.StartProfiling(keep_freed_contexts);
  if (NativeHeapzJvmFunctions::install_pcmalloc_hooks.exchange(false) && !hooks_registered_) {
    MallocHook::AddSampledNewHook(&NativeHeapzJvmFunctions::MallocHookFromPcMalloc);
    MallocHook::AddSampledDeleteHook(&NativeHeapzJvmFunctions::FreeHookFromPcMalloc);
    hooks_registered_ = true;
  }
  static_data_.started.store(true, std::memory_order_release);
}

void NativeHeapzMonitor::StopProfiling() {
  SpinLockHolder hold(&lock_);
  if (!static_data_.started.exchange(false)) return;
  for (auto& shard : static_data_.shards) shard.StopProfiling();
}

void NativeHeapzMonitor::AggregatorCallback(AllocContextInfoVector* contexts,
                                            const AllocContextInfo& context) {
  auto* copy = static_cast<AllocContextInfo*>(llalloc::Allocate(sizeof(AllocContextInfo)));
  if (copy == nullptr) LowLevelAllocFailed(sizeof(AllocContextInfo));
  *copy = context;
  const size_t frame_bytes = sizeof(JVMPI_CallFrame) * context.trace.num_frames;
  copy->trace.frames = static_cast<JVMPI_CallFrame*>(llalloc::Allocate(frame_bytes));
  if (copy->trace.frames == nullptr) {
    copy->trace.num_frames = 0;
  } else {
    memcpy(copy->trace.frames, context.trace.frames, frame_bytes);
  }
  contexts->push_back(copy);
}

AllocContextInfoVector NativeHeapzMonitor::CollectContexts() {
  AllocContextInfoVector contexts;
  // Allocations made while copying would otherwise be recorded, taking a shard lock this thread
  // may hold.
  NativeHeapzGuard guard;
  for (auto& shard : static_data_.shards) {
    shard.IterateOrderedAllocContexts(
        [](void* arg, const AllocContextInfo& context) {
          AggregatorCallback(static_cast<AllocContextInfoVector*>(arg), context);
        },
        &contexts);
  }
  return contexts;
}

void NativeHeapzMonitor::ReleaseContexts(AllocContextInfoVector* contexts) {
  for (AllocContextInfo* context : *contexts) {
    llalloc::Free(context->trace.frames);
    llalloc::Free(context);
  }
  contexts->clear();
}

std::unique_ptr<vurevured::profiles::Profile> NativeHeapzMonitor::CreateProfileProto(
    JNIEnv* env, jvmtiEnv* jvmti) {
  AllocContextInfoVector contexts = CollectContexts();
  std::unique_ptr<vurevured::profiles::Profile> profile =
      NativeTraceToProtoConverter(contexts.data(), static_cast<int>(contexts.size()))
          .CreateProto(env, jvmti);
  ReleaseContexts(&contexts);
  return profile;
}

int32_t NativeHeapzMonitor::DumpProfile(jvmtiEnv* jvmti, JNIEnv* env, OutputStream* stream) {
  if (stream == nullptr) return kNotWritten;
  if (!static_data_.started.load()) {
    LOG(INFO) << "Native heapz profiling hasn't started.";
    return kNotStarted;
  }
  std::unique_ptr<vurevured::profiles::Profile> profile = CreateProfileProto(env, jvmti);
  return JvmProfileProtoBuilder::WriteProfileProto(*profile, stream) ? kWritten : kNotWritten;
}

NativeHeapUsage NativeHeapzMonitor::CollectUsage() {
  NativeHeapUsage usage;
  if (!static_data_.started.load()) return usage;
  for (auto& shard : static_data_.shards) {
    const NativeHeapUsage totals = shard.Totals();
    usage.alloc_weight += totals.alloc_weight;
    usage.free_weight += totals.free_weight;
    usage.alloc_count += totals.alloc_count;
    usage.free_count += totals.free_count;
    usage.alloc_bytes += totals.alloc_bytes;
    usage.free_bytes += totals.free_bytes;
  }
  return usage;
}

// ---- conversion ----

namespace {

bool HasLiveSample(const AllocContextInfo& context) {
  return context.alloc_count > context.free_count;
}

// The size of one allocation of the context: its weighted bytes over its weights, in which the
// weights cancel (exact when its allocations share one size). The live allocations' while one is,
// else all of them (a context kept after its last free).
int64_t AllocationSize(const AllocContextInfo& context) {
  const double live_weight = context.alloc_weight - context.free_weight;
  if (HasLiveSample(context) && live_weight > 0) {
    return std::llround((context.alloc_bytes - context.free_bytes) / live_weight);
  }
  return context.alloc_weight > 0 ? std::llround(context.alloc_bytes / context.alloc_weight) : 0;
}

// The estimated live objects: the live weights rounded to whole objects, and at least one while a
// sampled allocation is live. A weight is the bytes its sample stands for over the allocation's
// size: about 1 for a block larger than the sampling period, and as often a little under 1 as
// over, which a cut toward zero counted as no object at all.
int64_t LiveObjects(const AllocContextInfo& context) {
  const int64_t objects =
      std::max<int64_t>(std::llround(context.alloc_weight - context.free_weight), 0);
  return HasLiveSample(context) ? std::max<int64_t>(objects, 1) : objects;
}

}  // namespace

std::unique_ptr<ProfileStackTrace[]> NativeTraceConverter::GetTraces() const {
  auto traces = std::make_unique<ProfileStackTrace[]>(count_);
  for (int i = 0; i < count_; ++i) {
    const AllocContextInfo& context = *contexts_[i];
    // The whole 64 bits: live bytes beyond 2 GiB must not wrap.
    const auto live = static_cast<int64_t>(context.alloc_bytes - context.free_bytes);
    traces[i].metric_value = live;
    traces[i].trace_and_labels.trace = &contexts_[i]->trace;
    // As in the Java heap profile, the label is the size of the allocation, not an estimate: the
    // contexts of one trace and size (one per shard) then make one sample.
    traces[i].trace_and_labels.AddLabel("bytes", AllocationSize(context), "bytes");
  }
  return traces;
}

std::unique_ptr<int64_t[]> NativeTraceConverter::GetCounts() const {
  auto counts = std::make_unique<int64_t[]>(count_);
  for (int i = 0; i < count_; ++i) counts[i] = LiveObjects(*contexts_[i]);
  return counts;
}

std::unique_ptr<vurevured::profiles::Profile> NativeTraceToProtoConverter::CreateProto(
    JNIEnv* env, jvmtiEnv* jvmti) const {
  std::unique_ptr<ProfileStackTrace[]> traces = GetTraces();
  std::unique_ptr<int64_t[]> counts = GetCounts();
  auto builder = JvmProfileProtoBuilder::ForNativeHeap(env, jvmti);
  builder->AddTraces(traces.get(), counts.get(), count_);
  return builder->CreateProto();
}

}  // namespace vurevured_java_agent
