// Ordered schedulers: queue order in both orderings, slot hand-over when all slots are busy, the
// idle-slot accounting, and the child-under-root path the fibre layer takes through the framework.
#include "thread/fiber/ordered_scheduler.h"

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/internal/raw_logging.h"
#include "testing/test.h"
#include "thread/scheduling/downcalls.h"

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using base::scheduling::Slot;
using thread::NewChildLIFOScheduler;
using thread::NewRootFIFOScheduler;
using thread::OrderedScheduler;
using thread::Ordering;

// A domain that only owns slots: these tests drive the schedulers directly, so none of the
// thread operations may be reached.
class SlotsOnlyDomain : public base::scheduling::Domain {
 public:
  explicit SlotsOnlyDomain(int concurrency) : Domain("slots", concurrency) {}
  Schedulable* CreateExecutableSchedulable(base::scheduling::Scheduler*, void (*)(void*),
                                           void*) override {
    RAW_LOG(FATAL, "unexpected CreateExecutableSchedulable");
    return nullptr;
  }
  void ResumeAdditionalSchedulable(Schedulable*) override {
    RAW_LOG(FATAL, "unexpected resume");
  }
  bool BlockCurrent(Schedulable*, KernelTimeout) override {
    RAW_LOG(FATAL, "unexpected block");
    return false;
  }
  bool SwapCurrent(Schedulable*, Schedulable*, KernelTimeout) override {
    RAW_LOG(FATAL, "unexpected swap");
    return false;
  }
  bool DonateHostingThread(Schedulable*, Schedulable*,
                           base::scheduling::DomainFunctor*) override {
    RAW_LOG(FATAL, "unexpected donation");
    return false;
  }
};

// Executables of one scheduler, made and freed through it.
struct Executables {
  OrderedScheduler* scheduler;
  std::vector<Schedulable*> items;
  Executables(OrderedScheduler* s, int n) : scheduler(s) {
    for (int i = 0; i < n; ++i) items.push_back(s->NewManagedSchedulable(Schedulable::kExecutable));
  }
  ~Executables() {
    for (Schedulable* s : items) scheduler->DeleteManagedSchedulable(s);
  }
  int IndexOf(Schedulable* s) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == s) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_CASE("A single-slot scheduler runs in its ordering and sends a yielder to the tail") {
  struct Case {
    Ordering ordering;
    std::vector<int> expected;  // indices run, in order, while every item keeps yielding
  };
  const Case cases[] = {
      {Ordering::LIFO, {3, 2, 1, 0, 3, 2, 1, 0}},
      {Ordering::FIFO, {0, 1, 2, 3, 0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.ordering));
    SlotsOnlyDomain domain(1);
    auto* root = new OrderedScheduler(c.ordering, &domain);
    {
      Executables ex(root, 4);
      Slot slot = root->Wake(ex.items[0]);
      REQUIRE(slot != Slot::NullSlot());
      for (int i = 1; i < 4; ++i) EXPECT_EQ(root->Wake(ex.items[i]), Slot::NullSlot());
      std::vector<int> order;
      Schedulable* running = root->ScheduleManaged(slot, nullptr, false);
      for (size_t n = 0; n < c.expected.size(); ++n) {
        order.push_back(ex.IndexOf(running));
        running = root->ScheduleManaged(slot, running, true);
      }
      EXPECT_EQ(order, c.expected);
      // Everything now stops being runnable; the slot runs each remaining one and then idles.
      int ran = 0;
      while (running != nullptr) {
        ++ran;
        running = root->ScheduleManaged(slot, running, false);
      }
      EXPECT_EQ(ran, 4);
      // The slot is idle again: a new wake gets it back.
      EXPECT_EQ(root->Wake(ex.items[0]), slot);
      EXPECT_EQ(root->ScheduleManaged(slot, nullptr, false), ex.items[0]);
      EXPECT_EQ(root->ScheduleManaged(slot, ex.items[0], false), nullptr);
    }
    root->Release();
  }
}

TEST_CASE("A yielder with nothing queued keeps its slot") {
  SlotsOnlyDomain domain(1);
  auto* root = NewRootFIFOScheduler(&domain);
  {
    Executables ex(root, 1);
    const Slot slot = root->Wake(ex.items[0]);
    Schedulable* s = root->ScheduleManaged(slot, nullptr, false);
    EXPECT_EQ(root->ScheduleManaged(slot, s, true), s);
    EXPECT_EQ(root->ScheduleManaged(slot, s, false), nullptr);
  }
  root->Release();
}

TEST_CASE("With every slot busy Wake only queues and a blocker hands its slot to the head") {
  SlotsOnlyDomain domain(2);
  auto* root = NewRootFIFOScheduler(&domain);
  {
    Executables ex(root, 5);
    const Slot a = root->Wake(ex.items[0]);
    const Slot b = root->Wake(ex.items[1]);
    REQUIRE(a != Slot::NullSlot());
    REQUIRE(b != Slot::NullSlot());
    EXPECT_NE(a, b);
    EXPECT_EQ(root->ScheduleManaged(a, nullptr, false), ex.items[0]);
    EXPECT_EQ(root->ScheduleManaged(b, nullptr, false), ex.items[1]);
    EXPECT_EQ(root->Wake(ex.items[2]), Slot::NullSlot());
    EXPECT_EQ(root->Wake(ex.items[3]), Slot::NullSlot());
    // items[0] blocks: its slot goes straight to the head without passing through idle.
    EXPECT_EQ(root->ScheduleManaged(a, ex.items[0], false), ex.items[2]);
    EXPECT_EQ(root->Wake(ex.items[4]), Slot::NullSlot());
    EXPECT_EQ(root->ScheduleManaged(b, ex.items[1], false), ex.items[3]);
    EXPECT_EQ(root->ScheduleManaged(a, ex.items[2], false), ex.items[4]);
    // Nothing queued beyond the running ones: blocking now idles the slot...
    EXPECT_EQ(root->ScheduleManaged(b, ex.items[3], false), nullptr);
    // ...so the next wake is handed that slot, while the other one is still running.
    EXPECT_EQ(root->Wake(ex.items[0]), b);
    EXPECT_EQ(root->ScheduleManaged(b, nullptr, false), ex.items[0]);
    EXPECT_EQ(root->ScheduleManaged(a, ex.items[4], false), nullptr);
    EXPECT_EQ(root->ScheduleManaged(b, ex.items[0], false), nullptr);
  }
  root->Release();
}

TEST_CASE("StopRunning reports whether the slot stays in use") {
  SlotsOnlyDomain domain(1);
  auto* root = NewRootFIFOScheduler(&domain);
  {
    Executables ex(root, 2);
    const Slot slot = root->Wake(ex.items[0]);
    EXPECT_EQ(root->ScheduleManaged(slot, nullptr, false), ex.items[0]);
    // A runnable prev is queued at the tail and the slot stays used.
    EXPECT(root->StopRunning(slot, ex.items[0], true));
    EXPECT_EQ(root->ScheduleManaged(slot, nullptr, false), ex.items[0]);
    // Another one queued: stopping without staying runnable keeps the slot for it.
    EXPECT_EQ(root->Wake(ex.items[1]), Slot::NullSlot());
    EXPECT(root->StopRunning(slot, ex.items[0], false));
    EXPECT_EQ(root->ScheduleManaged(slot, nullptr, false), ex.items[1]);
    // Nothing left: the slot goes idle and the next wake gets it.
    EXPECT_FALSE(root->StopRunning(slot, ex.items[1], false));
    EXPECT_EQ(root->Wake(ex.items[1]), slot);
    EXPECT_EQ(root->ScheduleManaged(slot, nullptr, false), ex.items[1]);
    EXPECT_EQ(root->ScheduleManaged(slot, ex.items[1], false), nullptr);
  }
  root->Release();
}

TEST_CASE("Posts through a child LIFO scheduler reach the root slot and run the latest first") {
  SlotsOnlyDomain domain(2);
  auto* root = NewRootFIFOScheduler(&domain);
  OrderedScheduler* child = NewChildLIFOScheduler(root, 1);
  EXPECT_EQ(child->ordering(), Ordering::LIFO);
  EXPECT_EQ(child->depth(), 1);
  {
    Executables ex(child, 3);
    // The first post wakes the child's slot in the root, which has an idle root slot: the
    // framework picks what runs in it at once.
    Schedulable* first = Downcalls::HierarchicalPostAndSchedule(ex.items[0], 1);
    EXPECT_EQ(first, ex.items[0]);
    // The child's only slot is taken: later posts just queue, whatever the root has free.
    EXPECT_EQ(Downcalls::HierarchicalPostAndSchedule(ex.items[1], 1), nullptr);
    EXPECT_EQ(Downcalls::HierarchicalPostAndSchedule(ex.items[2], 1), nullptr);
    // items[0] stops: the child's slot passes to the latest woken.
    EXPECT_EQ(Downcalls::ScheduleNext(ex.items[0], false), ex.items[2]);
    EXPECT_EQ(Downcalls::ScheduleNext(ex.items[2], false), ex.items[1]);
    // The last one stops: the child's slot and then the root slot fall idle.
    EXPECT_EQ(Downcalls::ScheduleNext(ex.items[1], false), nullptr);
    // A new post climbs to the root again.
    EXPECT_EQ(Downcalls::HierarchicalPostAndSchedule(ex.items[1], 1), ex.items[1]);
    EXPECT_EQ(Downcalls::ScheduleNext(ex.items[1], false), nullptr);
  }
  child->Orphan();
  root->Release();
}

TEST_CASE("Concurrent wakes and reschedules run every wake once and leave every slot idle") {
  constexpr int kSlots = 3;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  constexpr int kRounds = 3000;
  SlotsOnlyDomain domain(kSlots);
  auto* root = NewRootFIFOScheduler(&domain);
  {
    Executables ex(root, kThreads * kPerThread);
    // queued[i]: items[i] was woken and has not run yet (a schedulable is woken only while not
    // runnable, so it is never in the queue twice).
    std::vector<std::atomic<int>> queued(ex.items.size());
    std::atomic<int> wakes{0};
    std::atomic<int> runs{0};
    auto run_slot = [&](Slot slot) {
      Schedulable* s = root->ScheduleManaged(slot, nullptr, false);
      while (s != nullptr) {
        runs.fetch_add(1, std::memory_order_relaxed);
        queued[ex.IndexOf(s)].store(0, std::memory_order_release);
        s = root->ScheduleManaged(slot, s, false);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const int index = t * kPerThread + i % kPerThread;
          if (queued[index].load(std::memory_order_acquire) != 0) continue;
          queued[index].store(1, std::memory_order_relaxed);
          wakes.fetch_add(1, std::memory_order_relaxed);
          const Slot slot = root->Wake(ex.items[index]);
          if (slot != Slot::NullSlot()) run_slot(slot);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(runs.load(), wakes.load());
    // All slots idle: the first kSlots wakes each get a distinct slot, the next one none.
    std::vector<Slot> slots;
    for (int i = 0; i < kSlots; ++i) slots.push_back(root->Wake(ex.items[i]));
    for (int i = 0; i < kSlots; ++i) {
      REQUIRE(slots[i] != Slot::NullSlot());
      for (int j = 0; j < i; ++j) EXPECT_NE(slots[i], slots[j]);
    }
    EXPECT_EQ(root->Wake(ex.items[kSlots]), Slot::NullSlot());
    for (const Slot& slot : slots) run_slot(slot);
    EXPECT_EQ(runs.load(), wakes.load() + kSlots + 1);
  }
  root->Release();
}

}  // namespace
