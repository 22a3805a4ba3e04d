// The format queue's lock across formatting, with collectors that need no JVM.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"

namespace zuraradi::zuvo {
namespace {

std::unique_ptr<BreakpointModel> ThreadsTestHit(const std::string& id) {
  return BreakpointBuilder().set_id(id).build();
}

// While formatting, starts a thread that queues another hit and watches whether that enqueue
// completes before formatting ends.
class EnqueueDuringFormatCollector : public CaptureDataCollector {
 public:
  EnqueueDuringFormatCollector(FormatQueue* queue, std::thread* enqueuer,
                               std::atomic<bool>* enqueued, bool* enqueued_while_formatting)
      : queue_(queue),
        enqueuer_(enqueuer),
        enqueued_(enqueued),
        enqueued_while_formatting_(enqueued_while_formatting) {}

  void Format(BreakpointModel* breakpoint) const override {
    breakpoint->condition = "formatted";
    *enqueuer_ = std::thread([queue = queue_, enqueued = enqueued_] {
      queue->Enqueue(ThreadsTestHit("other"), nullptr);
      enqueued->store(true);
    });
    // An enqueue that is not held back completes within microseconds; give it ample time.
    for (int i = 0; i < 200 && !enqueued_->load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *enqueued_while_formatting_ = enqueued_->load();
  }

 private:
  FormatQueue* const queue_;
  std::thread* const enqueuer_;
  std::atomic<bool>* const enqueued_;
  bool* const enqueued_while_formatting_;
};

TEST_CASE("An enqueue waits while the queue formats; every pop records one formatting time") {
  InitializeStatisticians();
  {
    FormatQueue queue;
    std::thread enqueuer;
    std::atomic<bool> enqueued{false};
    bool enqueued_while_formatting = true;
    queue.Enqueue(ThreadsTestHit("first"),
                  std::make_unique<EnqueueDuringFormatCollector>(&queue, &enqueuer, &enqueued,
                                                                 &enqueued_while_formatting));
    std::unique_ptr<BreakpointModel> first = queue.FormatAndPop();
    REQUIRE(enqueuer.joinable());
    enqueuer.join();
    REQUIRE(first != nullptr);
    EXPECT_EQ(first->condition, "formatted");
    EXPECT_FALSE(enqueued_while_formatting);
    EXPECT(enqueued.load());
    EXPECT_EQ(statFormattingTime->count(), 1);

    std::unique_ptr<BreakpointModel> other = queue.FormatAndPop();
    REQUIRE(other != nullptr);
    EXPECT_EQ(other->id, "other");
    EXPECT(queue.FormatAndPop() == nullptr);
    EXPECT(queue.FormatAndPop() == nullptr);
    EXPECT_EQ(statFormattingTime->count(), 4);
  }
  CleanupStatisticians();
}

TEST_CASE("Observers come and go, some cancelling themselves, while threads enqueue: none is "
          "called after its Cancel returned") {
  FormatQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, late_calls{0};
  // A lasting observer that cancels itself at its first call; subscribed before any thread
  // enqueues, so that its call reads the subscription after it was stored.
  std::unique_ptr<FormatQueue::Subscription> self_cancelling;
  std::atomic<bool> self_cancelled{false};
  self_cancelling = queue.Subscribe([&] {
    if (self_cancelled.load()) ++late_calls;
    self_cancelling->Cancel();
    self_cancelled = true;
  });
  std::vector<std::thread> enqueuers;
  for (int t = 0; t < 3; ++t) {
    enqueuers.emplace_back([&queue, &stop, t] {
      for (int i = 0; !stop.load(); ++i) {
        queue.Enqueue(ThreadsTestHit(std::to_string(t) + "-" + std::to_string(i)), nullptr);
        if (queue.size() > 50) queue.RemoveAll();  // never full: no drops to warn of
      }
    });
  }
  for (int round = 0; round < 1000; ++round) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto own_calls = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<FormatQueue::Subscription> subscription =
        queue.Subscribe([cancelled, own_calls, &calls, &late_calls] {
          ++calls;
          ++*own_calls;
          if (cancelled->load()) ++late_calls;
        });
    // Every other observer is cancelled once it was called, the others at once.
    while (round % 2 == 1 && own_calls->load() == 0) std::this_thread::yield();
    subscription->Cancel();
    cancelled->store(true);
  }
  stop = true;
  for (std::thread& enqueuer : enqueuers) enqueuer.join();
  MESSAGE(calls.load() << " calls of the passing observers");
  EXPECT(self_cancelled.load());
  EXPECT_EQ(late_calls.load(), 0);
}

}  // namespace
}  // namespace zuraradi::zuvo
