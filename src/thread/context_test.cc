/*
 * Exercises request contexts and the objects they hold: tracers, tag entries and security objects.
 * Most checks work through counts, either reference counts read from the objects or counters that
 * small test subclasses raise when they are stopped or destroyed. The cases that change or first
 * create a thread's current context run on a thread of their own, so they start without one and
 * leave nothing behind for other cases. The crash reason is process-wide state, and its case
 * leaves it set.
 */
#include "thread/context.h"

#include <thread>

#include "core/flags/commandlineflag.h"
#include "core/flags/reflection.h"
#include "core/time/clock.h"
#include "testing/test.h"
#include "util/iobuffer/iobuffer.h"

namespace {

// Overrides two callbacks of the no-op tracer with counters, so a test can see that dropping the
// last reference reached StopUnreferenced.
class TestTracer : public base::internal::NoopTracer {
 public:
  std::string ToString() const override { return "t"; }
  std::string name() const override { return "t"; }
  void NotifyTraceConsumers() override { ++notified; }
  void StopUnreferenced() override { ++stopped; }
  int notified = 0;
  int stopped = 0;
};

class Sec : public base::RefcountedSecurity::Object {
 public:
  // The counter is borrowed and written in the destructor, so it must outlive the object.
  explicit Sec(int* destroyed) : destroyed_(destroyed) {}
  ~Sec() override { ++*destroyed_; }
  int* destroyed_;
};

TEST_CASE("A thread without a context answers null and 0 until it asks for one") {
  // The order matters: the first three queries must come before CurrentContext, which gives the
  // thread a context and so would change their answers.
  std::thread t([] {
    EXPECT_EQ(base::CurrentTraceContextNoAlloc(), nullptr);
    EXPECT_EQ(base::CurrentThreadStatus(), nullptr);
    EXPECT_EQ(base::GetNorvikRootIdentifierSignalSafe(), 0u);
    base::Context* c = base::CurrentContext();
    EXPECT_EQ(base::CurrentTraceContextNoAlloc(), c);
    EXPECT_EQ(c->rpc_id, 0u);
    EXPECT(c->deadline() == core::InfiniteFuture());
  });
  t.join();
}

TEST_CASE("Nested WithContext scopes restore the outer context and its reference counts") {
  std::thread t([] {
    TestTracer outer_tracer, inner_tracer;
    auto* outer_tag = new base::TagEntry;  // count 1, held below
    base::Context* cur = base::CurrentContext();
    cur->rpc_id = 1;
    cur->status = "outer";
    cur->SetTracer(&outer_tracer);
    // The context takes over the count the new entry starts with instead of adding one, which is
    // why the count is 1 and not 2 once the scopes are gone.
    cur->SetTagEntry(outer_tag);
    EXPECT_EQ(outer_tracer.ref_count(), 1);
    {
      // Starts as a copy of the current context, so it holds its own reference to the outer tag;
      // the id, status and tracer are then replaced.
      base::Context inner(base::Context::Initializer::kCurrent);
      inner.rpc_id = 2;
      inner.status = "inner";
      inner.SetTracer(&inner_tracer);
      const core::Time deadline = core::Now() + core::Seconds(5);
      // The builder carries over what it is not told to change, here the id, status, tracer and
      // tag, and replaces the deadline alone.
      base::Context built = base::ContextBuilder(inner).set_deadline(deadline).BuildValue();
      base::WithContext scope(built);
      EXPECT_EQ(base::CurrentContext()->rpc_id, 2u);
      EXPECT_EQ(std::string(base::CurrentThreadStatus()), "inner");
      EXPECT(base::CurrentContext()->deadline() == deadline);
      EXPECT_EQ(outer_tag->count(), 4);  // current's, inner's, built's and the scope's copies
      {
        // A default context hides the outer values completely: its id is 0 and its tracer null,
        // not those of the enclosing scope. Leaving the block brings back the enclosing scope's
        // context.
        base::WithContext again{base::Context(base::Context::kDefaultInit)};
        EXPECT_EQ(base::CurrentContext()->rpc_id, 0u);
        EXPECT_EQ(base::CurrentContext()->tracer(), nullptr);
      }
      EXPECT_EQ(base::CurrentContext()->rpc_id, 2u);
      EXPECT_EQ(base::CurrentContext()->tracer(), &inner_tracer);
    }
    // Read through the pointer taken before the scopes, which must show the original values again.
    // The counts prove that each copy gave back its reference: the tag goes from 4 to 1 and the
    // inner tracer to 0.
    EXPECT_EQ(cur->rpc_id, 1u);
    EXPECT_EQ(std::string(base::CurrentThreadStatus()), "outer");
    EXPECT(cur->deadline() == core::InfiniteFuture());
    EXPECT_EQ(cur->tracer(), &outer_tracer);
    EXPECT_EQ(outer_tracer.ref_count(), 1);
    EXPECT_EQ(inner_tracer.ref_count(), 0);
    EXPECT_EQ(outer_tag->count(), 1);
    // The tracers are locals of this lambda while the context belongs to the thread, so the
    // context must let go of its tracer before the lambda returns.
    cur->Reset();
    EXPECT_EQ(outer_tracer.ref_count(), 0);
    EXPECT_EQ(outer_tracer.stopped, 1);  // the last reference of a kept tracer stops it
  });
  t.join();
}

TEST_CASE("ContextBuilder shares or replaces the security object") {
  // Three security objects are created in the block: the shared one, the replacement and the one
  // in the unused builder. The last is gone inside the block and the other two go with their
  // contexts, hence 1 and then 3.
  int destroyed = 0;
  {
    base::Context base_ctx(nullptr, new base::RefcountedSecurity(new Sec(&destroyed)),
                           core::InfiniteFuture());
    base_ctx.rpc_id = 7;
    // Without set_security the result points to the same object and adds a reference, so the count
    // goes from 1 to 2.
    base::Context same = base::ContextBuilder(base_ctx).BuildValue();
    EXPECT_EQ(same.security(), base_ctx.security());
    EXPECT_EQ(same.rpc_id, 7u);
    EXPECT_EQ(base_ctx.security()->count(), 2);

    base::Context replaced =
        base::ContextBuilder(base_ctx).set_security(new Sec(&destroyed)).BuildValue();
    EXPECT_NE(replaced.security(), base_ctx.security());
    // The replacement belongs to the built context alone; the builder, a temporary, has kept no
    // reference.
    EXPECT_EQ(replaced.security()->count(), 1);
    { base::ContextBuilder unused(base_ctx); unused.set_security(new Sec(&destroyed)); }
    EXPECT_EQ(destroyed, 1);  // an unbuilt replacement dies with its builder
  }
  EXPECT_EQ(destroyed, 3);
}

class CountedSampler : public base::ChildSampler {
 public:
  explicit CountedSampler(int* destroyed) : destroyed_(destroyed) {}
  ~CountedSampler() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

class NeverFormatted : public base::TraceFormatter {
 public:
  void AppendTo(std::string* out) const override { out->append("formatted"); }
};

TEST_CASE("The no-op tracer does nothing in every operation; the base ones keep their defaults") {
  base::Tracer* noop = base::GetNoopTracer();
  REQUIRE(noop != nullptr);
  EXPECT_EQ(base::GetNoopTracer(), noop);
  EXPECT_EQ(TraceContext::GetNoopTracer(), noop);
  // The no-op tracer is shared, so its count need not be 0 here. The check compares it before and
  // after the calls instead.
  const int32_t refs = noop->ref_count();
  // Null arguments are deliberate: the no-op operations must not touch what they are given.
  noop->Attach(nullptr);
  noop->Detach(nullptr, true);
  noop->SetMaxBytesToKeep(1 << 20);
  noop->SetMaxBytesToKeepPerEntry(4096);
  noop->EmitTraceEntrySources(nullptr);
  noop->AttachTraceConsumer(nullptr);
  noop->SetErrorStatus();
  noop->ChannelPrintFormattedString(1, NeverFormatted());
  noop->ChannelPrintLiteral(1, "literal");
  noop->ChannelPrintStringView(2, "view");
  noop->NotifyTraceConsumers();
  noop->StopUnreferenced();
  EXPECT_EQ(noop->ToString(), "");
  EXPECT_EQ(noop->name(), "");
  EXPECT_EQ(noop->GetAnnotationMap(), nullptr);
  EXPECT_FALSE(noop->IsInteresting());
  EXPECT_FALSE(noop->GetErrorStatus());
  EXPECT_EQ(noop->ref_count(), refs);

  // The base SetChildSampler destroys what it is given and keeps none.
  int destroyed = 0;
  noop->SetChildSampler(new CountedSampler(&destroyed));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(noop->GetChildSampler(), nullptr);
  IOBuffer html(64, 16, 0);
  noop->EmitPreformattedHTML(&html);
  EXPECT_EQ(html.size(), 0);

  // ResetForReuse clears the mask, the flag and the count.
  TestTracer t;
  t.set_mask(1);
  EXPECT(t.IsInteresting());
  // This reference is not dropped by hand, so the 0 checked below can come only from
  // ResetForReuse.
  t.Ref();
  t.ResetForReuse();
  EXPECT_EQ(t.mask(), 0u);
  EXPECT_EQ(t.ref_count(), 0);
  EXPECT_FALSE(t.IsInteresting());
}

TEST_CASE("tracer_debug_refcounts is registered as a retired flag") {
  // Retired flags can still be found by name, so the lookup must succeed before the retired state
  // is checked.
  core::CommandLineFlag* flag = core::FindCommandLineFlag("tracer_debug_refcounts");
  REQUIRE(flag != nullptr);
  EXPECT(flag->IsRetired());
}

TEST_CASE("SetCrashReason keeps the first reason") {
  // Static because the pointer to the first reason stays registered after this case returns. For
  // the same reason, no other case run before this one in the process may set a reason.
  static base::CrashReason first, second;
  base::SetCrashReason(&first);
  base::SetCrashReason(&second);
  EXPECT_EQ(base::GetCrashReason(), &first);
}

}  // namespace
