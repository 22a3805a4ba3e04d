/*
 * Gives each thread one lazily made current context and moves tracers, tag entries and security
 * objects between contexts by handing over or counting references. WithContext swaps contents with
 * the current context rather than replacing the pointer, so its address stays the same through
 * nested scopes; on exit the saved contents go back and whatever the scope held is released with
 * the saved object. With annotations on, SetRpcId, Swap, RestoreFrom and Reset also emit
 * system-call markers when they change the current context's RPC id.
 */
#include "thread/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "core/base/internal/raw_logging.h"
#include "thread/per_thread.h"

CORE_FLAG(bool, rpc_add_ktrace_annotations, false,
          "Make extra system calls when sending and receiving messages so that ktrace can easily "
          "get timestamps for message activity. Put each new hash/name into stderr once.");
CORE_FLAG(bool, rpc_add_ktrace_set_once, false, "Set all new hash/name bits.");
CORE_FLAG(bool, rpc_add_ktrace_clear_once, true, "Clear all new hash/name bits.");
CORE_RETIRED_FLAG(bool, tracer_debug_refcounts);

namespace {

thread_local base::internal::StaticThreadLocalList current_context_holder;

base::Context* CurrentIfPresent() {
  return static_cast<base::Context*>(current_context_holder.value);
}

bool AnnotationsOn() { return core::GetFlag(FLAGS_rpc_add_ktrace_annotations); }

// Two cheap system calls that a kernel tracer records with their arguments.
void Marker(long marker, uint64_t rpc_id) {
  syscall(SYS_getppid, marker);
  // Only the low 16 bits of the id are passed: 0x12345 is recorded as 0x2345.
  syscall(SYS_getpid, static_cast<long>(base::ktrace::PackRpcidTo16(rpc_id)));
}


}  // namespace

namespace base {

Tracer::~Tracer() {
  RAW_CHECK(0 == ref_count_.load(std::memory_order_relaxed),
            "Deleting a Tracer with a non-zero refcount");
}

void Tracer::EmitPreformattedHTML(IOBuffer*) const {}

void Tracer::SetChildSampler(ChildSampler* sampler) { delete sampler; }

void Tracer::ResetForReuse() {
  mask_ = 0;
  delete_on_last_unref_ = false;
  ref_count_.store(0, std::memory_order_relaxed);
}

void Tracer::UnrefSlow() {
  if (delete_on_last_unref_) {
    delete this;
    return;
  }
  // The count is 0 here. Raising it to 1 lets the two hooks take and drop references without
  // re-entering this function.
  Ref();
  StopUnreferenced();
  NotifyTraceConsumers();
  // Drops the temporary reference directly, since Unref would recurse. The flag is read again
  // because a hook may have set it; if a hook kept a reference, the count was 2 and the tracer
  // lives on.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1 && delete_on_last_unref_) {
    delete this;
  }
}

Tracer* GetNoopTracer() {
  static Tracer* t = new internal::NoopTracer;
  return t;
}

void RefcountedSecurity::Unref() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace base

void TraceContext::SetTracer(base::Tracer* t) {
  // Referencing `t` first keeps it alive when it is already the tracer: a count of 1 goes to 2 and
  // back to 1, never reaching 0.
  if (t != nullptr) t->Ref();
  AbandonTracer();
  tracer_ = t;
}

base::Tracer* TraceContext::RefTracer() {
  if (tracer_ != nullptr) tracer_->Ref();
  return tracer_;
}

void TraceContext::AbandonTracer() {
  if (tracer_ == nullptr) return;
  // Saved so that TracerMask still answers with the tracer's last mask once the tracer is gone.
  mask_ = tracer_->mask();
  base::Tracer* t = tracer_;
  tracer_ = nullptr;
  t->Unref();
}

void TraceContext::SetTagEntry(base::TagEntry* e) {
  base::TagEntry* old = tag_entry_;
  tag_entry_ = e;
  if (old != nullptr) old->Unref();
}

void TraceContext::SetRpcId(uint64_t id) {
  if (AnnotationsOn() && this == CurrentIfPresent() && id != rpc_id) Marker(5552, id);
  rpc_id = id;
}

void TraceContext::Swap(TraceContext* other) {
  // Each marker carries the id that the current context is about to receive, so it must precede
  // the exchange.
  if (AnnotationsOn() && rpc_id != other->rpc_id) {
    if (this == CurrentIfPresent()) Marker(5554, other->rpc_id);
    if (other == CurrentIfPresent()) Marker(5554, rpc_id);
  }
  std::swap(rpc_id, other->rpc_id);
  std::swap(trace_id, other->trace_id);
  std::swap(global_id, other->global_id);
  std::swap(status, other->status);
  std::swap(mask_, other->mask_);
  std::swap(tracer_, other->tracer_);
  std::swap(tag_entry_, other->tag_entry_);
}

void TraceContext::RestoreFrom(TraceContext* other) {
  if (AnnotationsOn() && this == CurrentIfPresent() && rpc_id != other->rpc_id) {
    Marker(5557, other->rpc_id);
  }
  // `other` leaves with this context's former tracer and must release it later; no count changes
  // here.
  if (tracer_ != nullptr || other->tracer_ != nullptr) std::swap(tracer_, other->tracer_);
  rpc_id = other->rpc_id;
  trace_id = other->trace_id;
  global_id = other->global_id;
  status = other->status;
  mask_ = other->mask_;
  // SetTagEntry consumes a reference, so one is added first. This order also keeps the entry alive
  // when both contexts already share it.
  if (other->tag_entry_ != nullptr) other->tag_entry_->Ref();
  SetTagEntry(other->tag_entry_);
}

void TraceContext::Reset() {
  if (AnnotationsOn() && this == CurrentIfPresent() && rpc_id != 0) Marker(5554, rpc_id);
  AbandonTracer();
  // Must follow AbandonTracer, which copies the old tracer's mask into this field.
  mask_ = 0;
  rpc_id = trace_id = global_id = 0;
  status = nullptr;
  SetTagEntry(nullptr);
}

// Overwrites the pointers without releasing them, so the target must hold no tracer or tag entry
// yet, as in the constructors that call it.
void TraceContext::CopyFrom(const TraceContext& other) {
  rpc_id = other.rpc_id;
  trace_id = other.trace_id;
  global_id = other.global_id;
  status = other.status;
  mask_ = other.mask_;
  tracer_ = other.tracer_;
  if (tracer_ != nullptr) tracer_->Ref();
  tag_entry_ = other.tag_entry_;
  if (tag_entry_ != nullptr) tag_entry_->Ref();
}

void TraceContext::Release() {
  AbandonTracer();
  SetTagEntry(nullptr);
}

namespace base {

Context::Context(Initializer init) {
  if (init == Initializer::kZero) return;
  const Context& cur = *CurrentContext();
  CopyFrom(cur);
  security_ = cur.security_;
  if (security_ != nullptr) security_->Ref();
  deadline_ = cur.deadline_;
}

Context::Context(const Context& other) : TraceContext() {
  CopyFrom(other);
  security_ = other.security_;
  if (security_ != nullptr) security_->Ref();
  deadline_ = other.deadline_;
}

Context::Context(Context&& other) noexcept : TraceContext() {
  Swap(&other);  // `other` is fresh-zeroed after this
  security_ = std::exchange(other.security_, nullptr);
  // Copied, not exchanged: the moved-from context keeps its deadline.
  deadline_ = other.deadline_;
}

// Takes over the caller's reference on `security`, but adds its own references for what `trace`
// holds.
Context::Context(const TraceContext* trace, RefcountedSecurity* security, core::Time deadline)
    : security_(security), deadline_(deadline) {
  if (trace != nullptr) CopyFrom(*trace);
}

Context::~Context() {
  if (security_ != nullptr) security_->Unref();
  Release();
}

Context* CurrentContext() {
  Context* c = CurrentIfPresent();
  if (c != nullptr) return c;
  c = new Context;
  current_context_holder.value = c;
  internal::StaticThreadLocalRegister(&current_context_holder,
                                      [](void* p) { delete static_cast<Context*>(p); });
  return c;
}

const Context* CurrentTraceContextNoAlloc() { return CurrentIfPresent(); }

const char* CurrentThreadStatus() {
  const Context* c = CurrentIfPresent();
  return c == nullptr ? nullptr : c->status;
}

void SwapCurrentContext(Context* c) {
  Context* cur = CurrentContext();
  cur->Swap(c);
  // TraceContext::Swap covers only the trace fields, so the two that Context adds are exchanged
  // here.
  std::swap(cur->security_, c->security_);
  std::swap(cur->deadline_, c->deadline_);
}

void RestoreCurrentContext(Context* c) {
  Context* cur = CurrentContext();
  cur->RestoreFrom(c);
  // Exchanged so that the scope's security object ends up in `c`, whose destructor drops it.
  std::swap(cur->security_, c->security_);
  cur->deadline_ = c->deadline_;
}

WithContext::WithContext(const Context& c) : saved_(c) { Enter(); }
WithContext::WithContext(Context&& c) : saved_(std::move(c)) { Enter(); }

// Before this call saved_ holds the new context, afterwards the previous one. The destructor
// restores into the calling thread's context, so it must run on the thread that entered.
void WithContext::Enter() { SwapCurrentContext(&saved_); }

WithContext::~WithContext() { RestoreCurrentContext(&saved_); }

Context* ContextBuilder::Build() { return new Context(BuildValue()); }

Context ContextBuilder::BuildValue() {
  const TraceContext* trace = trace_ != nullptr ? trace_ : base_;
  RefcountedSecurity* security;
  if (security_set_) {
    // The new wrapper's initial count of 1 passes to the Context. Clearing security_ stops the
    // builder's destructor from deleting the object too.
    security = new RefcountedSecurity(std::exchange(security_, nullptr));
  } else {
    security = base_->security_;
    if (security != nullptr) security->Ref();
  }
  return Context(trace, security, deadline_set_ ? deadline_ : base_->deadline_);
}

namespace {
std::atomic<const CrashReason*> reason{nullptr};
}  // namespace

void SetCrashReason(const CrashReason* r) {
  const CrashReason* expected = nullptr;
  // Succeeds only while the pointer is null. The release half publishes the caller's filled-in
  // struct to the acquire load in GetCrashReason; only the pointer is kept, so the struct must
  // stay alive.
  reason.compare_exchange_strong(expected, r, std::memory_order_acq_rel);
}

const CrashReason* GetCrashReason() { return reason.load(std::memory_order_acquire); }

uint64_t GetNorvikRootIdentifierSignalSafe() {
  const Context* c = CurrentIfPresent();
  if (c == nullptr || c->tag_entry() == nullptr) return 0;
  // No request-tags library is linked into this system: an entry carries no root identifier.
  return 0;
}

}  // namespace base
