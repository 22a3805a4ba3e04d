/*
 * Tests thread-local variables by counting destructor runs and by holding instances in threads
 * whose lifetime the test controls. A Holder thread touches a variable, reports back and then
 * waits, which lets a test end the variable or the thread in a chosen order. Other cases use the
 * underlying Var directly, because ids and table sizes do not show through ThreadLocal. The case
 * that marks the process as dying runs in a child process, so the mark does not reach the other
 * tests.
 */
#include "thread/local.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "base/failure_signal_handler.h"
#include "thread/stack_dump.h"

namespace {

// Shared by all the cases and never reset, so each one compares against a count taken beforehand.
// It is atomic because clones are destroyed on their own threads.
std::atomic<int> destroyed{0};

struct Counted {
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& o) : value(o.value) {}
  ~Counted() { destroyed.fetch_add(1); }
  int value;
};

// A thread that touches `var` and then waits until told to leave.
class Holder {
 public:
  explicit Holder(ThreadLocal<Counted>* var)
      : thread_([this, var] {
          seen = var->get().value;
          var->get().value = 100;
          held.Notify();
          leave.WaitForNotification();
        }) {
    // Returning only after the thread has its instance lets callers read seen without a race.
    held.WaitForNotification();
  }
  ~Holder() {
    leave.Notify();
    thread_.join();
  }
  int seen = -1;
  core::Notification held, leave;

 private:
  // Declared last so that seen, held and leave are initialised before the thread that uses them
  // starts.
  std::thread thread_;
};

TEST_CASE("Each thread gets its own copy of the default, kept across accesses") {
  ThreadLocal<Counted> var(7);
  EXPECT_EQ(var.get().value, 7);
  var.get().value = 8;
  Counted* mine = var.pointer();
  {
    Holder other(&var);
    EXPECT_EQ(other.seen, 7);
  }
  EXPECT(var.pointer() == mine);
  EXPECT_EQ(var.get().value, 8);
}

TEST_CASE("A thread's instances are destroyed at its exit") {
  ThreadLocal<Counted> var(1);
  const int before = destroyed.load();
  { Holder h(&var); }
  // Only the holder's clone goes: this thread never accessed var, and the default lives on inside
  // it.
  EXPECT_EQ(destroyed.load(), before + 1);
}

TEST_CASE("A variable destroyed while two threads hold instances destroys both once") {
  auto var = std::make_unique<ThreadLocal<Counted>>(3);
  Holder a(var.get());
  Holder b(var.get());
  const int before = destroyed.load();
  var.reset();
  // Both clones and the default object.
  EXPECT_EQ(destroyed.load(), before + 3);
  // The id is given out again, and the threads' entries were cleared: they see the new
  // variable's default, not a destroyed instance.
  ThreadLocal<Counted> next(9);
  int seen_in_a = -1;
  std::thread reader([&] { seen_in_a = next.get().value; });
  reader.join();
  EXPECT_EQ(seen_in_a, 9);
  // Taken after the join, so it already includes the clone that reader destroyed at its exit.
  const int after = destroyed.load();
  a.leave.Notify();
  b.leave.Notify();
  // Threads leaving after their instances went with the variable destroy nothing more of it.
  EXPECT_EQ(destroyed.load(), after);
}

TEST_CASE("Ids of destroyed variables are reused, last freed first") {
  using thread::local::internal::TypedInstance;
  using thread::local::internal::Var;
  auto first = std::make_unique<Var>(new TypedInstance<int>(0));
  auto second = std::make_unique<Var>(new TypedInstance<int>(0));
  const int64_t first_id = first->id();
  const int64_t second_id = second->id();
  EXPECT_NE(first_id, second_id);
  first.reset();
  second.reset();
  Var x(new TypedInstance<int>(0));
  Var y(new TypedInstance<int>(0));
  Var z(new TypedInstance<int>(0));
  // The free list works as a stack: with ids 0 and 1 freed in that order, x gets 1 and y gets 0.
  EXPECT_EQ(x.id(), second_id);
  EXPECT_EQ(y.id(), first_id);
  EXPECT_NE(z.id(), first_id);
  EXPECT_NE(z.id(), second_id);
}

TEST_CASE("A thread that first touches id N grows its table to N + 1, the rest null") {
  std::vector<std::unique_ptr<thread::local::internal::Var>> vars;
  for (int i = 0; i < 6; ++i) {
    vars.push_back(std::make_unique<thread::local::internal::Var>(
        new thread::local::internal::TypedInstance<int>(i)));
  }
  thread::local::internal::Var* top = vars.back().get();
  // Reused ids mean the variable made last need not have the highest id, so it is searched for.
  for (auto& v : vars) {
    if (v->id() > top->id()) top = v.get();
  }
  size_t size = 0;
  int nulls = 0;
  int value = -1;
  // A new thread starts with an empty table; if the highest id is 5, its one access leaves 6
  // entries, 5 of them null.
  std::thread t([&] {
    value = *static_cast<int*>(top->Get());
    const auto& span = thread::local::internal::Var::per_thread_instances_;
    size = span.size;
    for (size_t i = 0; i < span.size; ++i) nulls += span.data[i] == nullptr;
  });
  t.join();
  EXPECT_EQ(size, static_cast<size_t>(top->id()) + 1);
  EXPECT_EQ(nulls, static_cast<int>(top->id()));
  EXPECT_GE(value, 0);
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
TEST_CASE("A variable destroyed while the process is dying leaves its instances (child)") {
  testing::ChildResult r = testing::RunInChild([] {
    auto* var = new ThreadLocal<Counted>(5);
    var->get();
    Holder other(var);
    base::SignalThatProcessIsDying();
    const int before = destroyed.load();
    delete var;
    // Printed while other still waits, so its thread's exit cannot add to the count. Outside a
    // dying process the delete would have destroyed three objects: two clones and the default.
    fprintf(stderr, "destroyed %d\n", destroyed.load() - before);
  });
  EXPECT(r.exited);
  EXPECT_NE(r.output.find("destroyed 0\n"), std::string::npos);
}
#endif

}  // namespace
