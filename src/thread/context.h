// Request contexts: every thread has a current base::Context (the trace context of the request it
// works for, a shared security object and a deadline). Work handed to another thread carries a
// copy and makes it current there for a scope (base::WithContext).
//
// Contexts are per thread and shared only by copying; the tracer, the tag entry and the security
// object are reference-counted atomically. CurrentTraceContextNoAlloc and
// GetNorvikRootIdentifierSignalSafe take no lock and never allocate (safe in signal handlers).
#ifndef THREAD_CONTEXT_H_
#define THREAD_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "core/time/time.h"

CORE_DECLARE_FLAG(bool, rpc_add_ktrace_annotations);
CORE_DECLARE_FLAG(bool, rpc_add_ktrace_set_once);
CORE_DECLARE_FLAG(bool, rpc_add_ktrace_clear_once);

class IOBuffer;

namespace msg {
class Message;
}  // namespace msg

namespace base {

// What a tracer records from, writes its entries to and reports to; defined by the tracing code.
class TraceEntrySource;
class TraceEntrySink;
class TraceConsumer;
class TraceAnnotationMap;

// Decides which child requests of a traced request are traced too. Owned by its tracer.
class ChildSampler {
 public:
  virtual ~ChildSampler() = default;
};

// Writes one formatted text for ChannelPrintFormattedString; called at most once, by the tracer.
class TraceFormatter {
 public:
  virtual void AppendTo(std::string* out) const = 0;

 protected:
  ~TraceFormatter() = default;
};

// A reference-counted tracer. Ref/Unref are thread-safe. The virtual operations are declared in
// the order of their table slots.
class Tracer {
 public:
  Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  virtual ~Tracer();

  virtual void Attach(TraceEntrySource* source) = 0;
  // Mask bit 0 marks an interesting trace.
  virtual bool IsInteresting() const { return (mask_ & 1) != 0; }
  virtual void Detach(TraceEntrySource* source, bool flush) = 0;
  virtual void SetMaxBytesToKeep(int bytes) = 0;
  virtual void SetMaxBytesToKeepPerEntry(int bytes) = 0;
  virtual std::string ToString() const = 0;
  // Writes nothing by default.
  virtual void EmitPreformattedHTML(IOBuffer* out) const;
  virtual void EmitTraceEntrySources(TraceEntrySink* sink) const = 0;
  virtual std::string name() const = 0;
  virtual void SetErrorStatus() {}
  virtual bool GetErrorStatus() const { return false; }
  virtual TraceAnnotationMap* GetAnnotationMap() = 0;
  virtual void AttachTraceConsumer(TraceConsumer* consumer) = 0;
  // Takes ownership of `sampler`; by default destroys it.
  virtual void SetChildSampler(ChildSampler* sampler);
  virtual ChildSampler* GetChildSampler() const { return nullptr; }
  virtual void ChannelPrintFormattedString(int channel, const TraceFormatter& formatter) = 0;
  virtual void NotifyTraceConsumers() = 0;
  virtual void ChannelPrintLiteral(int channel, const char* text) = 0;
  virtual void ChannelPrintStringView(int channel, std::string_view text) = 0;
  virtual void ChannelPrintProto(int channel, const msg::Message& message) = 0;
  // Clears the mask, the flags and the reference count.
  virtual void ResetForReuse();
  virtual void StopUnreferenced() = 0;

  void Ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) UnrefSlow();
  }
  int32_t ref_count() const { return ref_count_.load(std::memory_order_relaxed); }

  uint32_t mask() const { return mask_; }
  void set_mask(uint32_t m) { mask_ = m; }
  void set_delete_on_last_unref(bool d) { delete_on_last_unref_ = d; }

 private:
  void UnrefSlow();

  uint32_t mask_ = 0;
  bool delete_on_last_unref_ = false;
  std::atomic<int32_t> ref_count_{0};
};

namespace internal {

// Does nothing: its texts are empty and it has no annotations. Tracers that implement only some
// operations derive from it.
class NoopTracer : public Tracer {
 public:
  void Attach(TraceEntrySource*) override {}
  void Detach(TraceEntrySource*, bool) override {}
  void SetMaxBytesToKeep(int) override {}
  void SetMaxBytesToKeepPerEntry(int) override {}
  std::string ToString() const override { return {}; }
  void EmitTraceEntrySources(TraceEntrySink*) const override {}
  std::string name() const override { return {}; }
  TraceAnnotationMap* GetAnnotationMap() override { return nullptr; }
  void AttachTraceConsumer(TraceConsumer*) override {}
  void ChannelPrintFormattedString(int, const TraceFormatter&) override {}
  void NotifyTraceConsumers() override {}
  void ChannelPrintLiteral(int, const char*) override {}
  void ChannelPrintStringView(int, std::string_view) override {}
  void ChannelPrintProto(int, const msg::Message&) override {}
  void StopUnreferenced() override {}
};

}  // namespace internal

// The process's do-nothing tracer, made once and never destroyed.
Tracer* GetNoopTracer();

// A reference-counted entry of request tags; destroyed when its count reaches 0.
class TagEntry {
 public:
  virtual ~TagEntry() = default;
  void Ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (DropReference()) delete this;
  }
  // Drops one reference without deleting; true when it was the last, and the caller then deletes
  // the entry. A count that reads 1 means the caller is the sole owner: no atomic update is needed.
  bool DropReference() {
    if (count_.load(std::memory_order_acquire) == 1) return true;
    return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{1};
};

// An owned security object with a shared count; null allowed in a context.
class RefcountedSecurity {
 public:
  class Object {
   public:
    virtual ~Object() = default;
  };
  explicit RefcountedSecurity(Object* object) : object_(object) {}
  void Ref() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  Object* object() const { return object_; }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  ~RefcountedSecurity() { delete object_; }
  Object* object_;
  std::atomic<int64_t> count_{1};
};

}  // namespace base

class TraceContext {
 public:
  TraceContext() = default;
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  uint64_t rpc_id = 0;
  uint64_t trace_id = 0;
  uint64_t global_id = 0;
  const char* status = nullptr;

  // Changes the RPC id; on the thread's current context this is a kernel-trace marker.
  void SetRpcId(uint64_t id);

  base::Tracer* tracer() const { return tracer_; }
  // Makes `t` (one reference taken here) the tracer; the old one is abandoned.
  void SetTracer(base::Tracer* t);
  base::Tracer* RefTracer();
  void AbandonTracer();
  uint32_t TracerMask() const { return tracer_ != nullptr ? tracer_->mask() : mask_; }
  base::TagEntry* tag_entry() const { return tag_entry_; }
  // Takes over one reference of `e`; drops the old entry's.
  void SetTagEntry(base::TagEntry* e);

  // Exchanges every field; reference counts are untouched.
  void Swap(TraceContext* other);
  // Takes `other`'s fields: tracers are exchanged (its owner releases what this one held), the
  // tag entry is shared (one more reference).
  void RestoreFrom(TraceContext* other);
  void Reset();

  static base::Tracer* GetNoopTracer() { return base::GetNoopTracer(); }

 protected:
  // Copies the trace fields of `other`, taking a reference on its tracer and tag entry.
  void CopyFrom(const TraceContext& other);
  void Release();

 private:
  base::Tracer* tracer_ = nullptr;
  uint32_t mask_ = 0;
  base::TagEntry* tag_entry_ = nullptr;
};

namespace base {

class Context : public TraceContext {
 public:
  enum DefaultInitType { kDefaultInit };
  enum class Initializer { kZero, kCurrent };

  explicit Context(DefaultInitType = kDefaultInit) {}
  // kZero: as the default; kCurrent: a copy of the calling thread's current context.
  explicit Context(Initializer init);
  Context(const Context& other);
  Context(Context&& other) noexcept;
  Context(const TraceContext* trace, RefcountedSecurity* security, core::Time deadline);
  Context& operator=(const Context&) = delete;
  ~Context();

  core::Time deadline() const { return deadline_; }
  RefcountedSecurity* security() const { return security_; }

 private:
  friend class WithContext;
  friend class ContextBuilder;
  friend void SwapCurrentContext(Context* c);
  friend void RestoreCurrentContext(Context* c);

  RefcountedSecurity* security_ = nullptr;
  core::Time deadline_ = core::InfiniteFuture();
};

// The calling thread's current context, made on first use.
Context* CurrentContext();
// The current context, or null when the thread has none; never allocates.
const Context* CurrentTraceContextNoAlloc();
// The current context's status text, or null.
const char* CurrentThreadStatus();
void SwapCurrentContext(Context* c);
void RestoreCurrentContext(Context* c);

// Makes a context current for the scope; the previous one is restored on exit.
class WithContext {
 public:
  explicit WithContext(const Context& c);
  explicit WithContext(Context&& c);
  WithContext(const WithContext&) = delete;
  WithContext& operator=(const WithContext&) = delete;
  ~WithContext();

 private:
  void Enter();
  Context saved_;
};

class ContextBuilder {
 public:
  explicit ContextBuilder(const Context& base) : base_(&base) {}
  ~ContextBuilder() { delete security_; }
  ContextBuilder& set_trace_context(const TraceContext& t) {
    trace_ = &t;
    return *this;
  }
  ContextBuilder& set_deadline(core::Time d) {
    deadline_ = d;
    deadline_set_ = true;
    return *this;
  }
  ContextBuilder& set_security(RefcountedSecurity::Object* s) {
    delete security_;
    security_ = s;
    security_set_ = true;
    return *this;
  }
  Context* Build();
  Context BuildValue();

 private:
  const Context* base_;
  RefcountedSecurity::Object* security_ = nullptr;
  bool security_set_ = false;
  bool deadline_set_ = false;
  const TraceContext* trace_ = nullptr;
  core::Time deadline_;
};

struct CrashReason {
  const char* file = nullptr;
  int line = 0;
  const char* message = nullptr;
  void* stack[128];
  int depth = 0;
  const TraceContext* trace = nullptr;
};

// Keeps the first reason given; later calls change nothing.
void SetCrashReason(const CrashReason* r);
const CrashReason* GetCrashReason();

// The request's root identifier; 0 when the thread has no context or no request tags.
uint64_t GetNorvikRootIdentifierSignalSafe();

namespace ktrace {
inline uint16_t PackRpcidTo16(uint64_t rpc_id) { return static_cast<uint16_t>(rpc_id); }
}  // namespace ktrace

}  // namespace base

#endif  // THREAD_CONTEXT_H_
