// TransmitQueue: the bounded FIFO of breakpoint updates waiting for the hub, with retries. It
// takes an interim update only while it holds fewer than kMaxSize items, and an item is enqueued
// at most kMaxAttempts times; what is beyond either limit is dropped with an ERROR line. A final
// update is taken however many wait: it is the breakpoint's last word and there is one per
// breakpoint, so hundreds of breakpoints made final at once (expired, or with no class of the
// program) all reach the hub. A final update supersedes the interim updates of the same
// breakpoint still queued: they are dropped when it is enqueued, so that a retried interim update
// never reaches the backend after the final one.
//
// Not synchronised: the owner (the hub bridge) guards it with its own mutex. T has an `id`.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_TRANSMIT_QUEUE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_TRANSMIT_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "core/log/log.h"

namespace zuraradi::zuvo {

template <typename T>
class TransmitQueue {
 public:
  static constexpr size_t kMaxSize = 100;
  static constexpr int kMaxAttempts = 10;

  struct Item {
    std::unique_ptr<T> message;
    int attempts = 0;       // times enqueued so far
    bool is_final = false;  // the breakpoint's final update
  };

  // Appends `item` (counting the attempt), or drops it when it was enqueued kMaxAttempts times
  // already or, being interim, finds the queue full; true when appended.
  bool enqueue(std::unique_ptr<Item> item) {
    if (item->attempts >= kMaxAttempts) {
      LOG(ERROR) << "Item retry count exceeded maximum, discarding...";
      return false;
    }
    if (item->is_final) DropInterimUpdates(item->message->id);
    if (items_.size() >= kMaxSize && !item->is_final) {
      LOG(ERROR) << "Transmission queue is full, discarding new item...";
      return false;
    }
    ++item->attempts;
    items_.push_back(std::move(item));
    return true;
  }

  // The front item, taken out; null when empty.
  std::unique_ptr<Item> pop() {
    if (items_.empty()) return nullptr;
    std::unique_ptr<Item> item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  template <typename Id>
  void DropInterimUpdates(const Id& id) {
    std::erase_if(items_, [&id](const std::unique_ptr<Item>& queued) {
      return !queued->is_final && queued->message->id == id;
    });
  }

  std::deque<std::unique_ptr<Item>> items_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_TRANSMIT_QUEUE_H_
