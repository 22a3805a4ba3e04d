#include "zuraradi/zuvo/common/callbacks_monitor.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace zuraradi::zuvo {

namespace {

std::atomic<CallbacksMonitor*> callbacks_monitor_instance{nullptr};

constexpr unsigned kOngoingCallsWaitSeconds = 10;

// The calling thread's list index, taken in turn at its first call; -1 before.
std::atomic<unsigned> next_list{0};
thread_local int this_thread_list = -1;

// Completed records kept by the calling thread for its next calls; freed when it exits.
struct SpareCalls {
  static constexpr int kKept = 4;
  CallbacksMonitor::OngoingCall* calls[kKept];
  int count = 0;
  ~SpareCalls() {
    while (count > 0) delete calls[--count];
  }
};
thread_local SpareCalls spare_calls;

int ThreadList(int lists) {
  if (this_thread_list < 0) {
    this_thread_list = static_cast<int>(next_list.fetch_add(1, std::memory_order_relaxed) %
                                        static_cast<unsigned>(lists));
  }
  return this_thread_list;
}

}  // namespace

int64_t CallbacksMonitor::MonotonicClockMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CallbacksMonitor::~CallbacksMonitor() {
  bool ongoing = false;
  for (const CallList& list : ongoing_calls_) {
    core::MutexLock lock(&list.mu);
    ongoing = ongoing || list.first != nullptr;
  }
  if (!ongoing) return;
  LOG(WARNING) << "Waiting for " << kOngoingCallsWaitSeconds
               << " seconds for ongoing calls to finish";
  sleep(kOngoingCallsWaitSeconds);
  for (CallList& list : ongoing_calls_) {
    core::MutexLock lock(&list.mu);
    while (list.first != nullptr) delete std::exchange(list.first, list.first->next);
    list.last = nullptr;
  }
}

void CallbacksMonitor::InitializeSingleton(int32_t max_callback_time_ms) {
  delete callbacks_monitor_instance.exchange(new CallbacksMonitor(max_callback_time_ms));
}

void CallbacksMonitor::CleanupSingleton() { delete callbacks_monitor_instance.exchange(nullptr); }

CallbacksMonitor* CallbacksMonitor::GetInstance() { return callbacks_monitor_instance.load(); }

// Every thread of the application registers its callbacks here (each breakpoint hit, twice): the
// record is taken from the thread's spares outside the mutex and only linked and unlinked under
// it, in the calling thread's own list, so that threads hitting breakpoints at once share no lock
// and no cache line.
CallbacksMonitor::CallHandle CallbacksMonitor::RegisterCall(const char* tag) {
  const int index = ThreadList(kLists);
  SpareCalls& spare = spare_calls;
  OngoingCall* call = spare.count > 0 ? spare.calls[--spare.count] : new OngoingCall;
  *call = OngoingCall{clock_(), tag, index, nullptr, nullptr};
  CallList& list = ongoing_calls_[index];
  core::MutexLock lock(&list.mu);
  call->previous = list.last;
  (list.last != nullptr ? list.last->next : list.first) = call;
  list.last = call;
  return call;
}

void CallbacksMonitor::CompleteCall(CallHandle call) {
  const int64_t now = clock_();
  const int64_t duration = now - call->start_time_ms;
  if (duration > max_callback_time_ms_) {
    core::MutexLock lock(&mu_);
    LOG(INFO) << "Vespr Debugger call \"" << call->tag << "\" completed after " << duration
              << " ms";
    last_unhealthy_time_ms_ = now;
  }
  {
    CallList& list = ongoing_calls_[call->list];
    core::MutexLock lock(&list.mu);
    (call->previous != nullptr ? call->previous->next : list.first) = call->next;
    (call->next != nullptr ? call->next->previous : list.last) = call->previous;
  }
  SpareCalls& spare = spare_calls;
  if (spare.count < SpareCalls::kKept) {
    spare.calls[spare.count++] = call;
  } else {
    delete call;
  }
}

bool CallbacksMonitor::IsHealthy(int64_t since_time_ms) const {
  const int64_t now = clock_();
  core::MutexLock lock(&mu_);
  if (last_unhealthy_time_ms_ >= since_time_ms) {
    LOG(WARNING) << "Unhealthy callback completed " << now - last_unhealthy_time_ms_ << " ms ago";
    return false;
  }
  std::vector<std::pair<int64_t, const char*>> stuck;  // start time and tag
  for (const CallList& list : ongoing_calls_) {
    core::MutexLock list_lock(&list.mu);
    for (const OngoingCall* call = list.first; call != nullptr; call = call->next) {
      if (now - call->start_time_ms > max_callback_time_ms_) {
        stuck.emplace_back(call->start_time_ms, call->tag);
      }
    }
  }
  // In order of registration, as far as the clock tells.
  std::stable_sort(stuck.begin(), stuck.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [start_time_ms, tag] : stuck) {
    LOG(WARNING) << "Vespr Debugger call \"" << tag << "\" hasn't completed in "
                 << now - start_time_ms << " ms, possibly stuck";
  }
  return stuck.empty();
}

}  // namespace zuraradi::zuvo
