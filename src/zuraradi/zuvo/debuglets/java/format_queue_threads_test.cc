// The format queue's lock across formatting, with collectors that need no JVM.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace zuraradi::zuvo
