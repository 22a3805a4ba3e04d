/*
 * Spreads the calls of fn over the fibres of one thread::Bundle, gathers the results in the
 * caller's vector and then scans it in index order for a failure. Each slot has a single writer,
 * so the vector needs no lock. The fibres borrow fn, user and the channel by reference, which is
 * why both branches join the bundle before those go out of scope.
 */
#include "file/base/bulk.h"

#include <string>

#include "core/time/clock.h"
#include "file/base/file_util.h"
#include "thread/context.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/select.h"

namespace file {
namespace bulk {

namespace {

constexpr int kFiberPerIndexLimit = 100;
constexpr int kWorkers = 100;
constexpr int kChannelCapacity = 200;

// Makes `name` the thread's user name for the scope.
class UserNameScope {
 public:
  explicit UserNameScope(const std::string& name) : saved_(GetCurrentThreadUserName()) {
    SetCurrentThreadUserName(name);
  }
  ~UserNameScope() { SetCurrentThreadUserName(saved_); }

 private:
  const std::string saved_;
};

}  // namespace

core::Status BulkRunN(std::vector<core::Status>* statuses, std::function<core::Status(int)> fn) {
  const int n = static_cast<int>(statuses->size());
  // The small branch below calls fn(0) unconditionally, so it needs at least one index.
  if (n == 0) return core::Status();
  const std::string user = GetCurrentThreadUserName();
  thread::Bundle bundle;
  if (n <= kFiberPerIndexLimit) {
    for (int i = 1; i < n; ++i) {
      bundle.Add([i, &user, &fn, statuses] {
        UserNameScope scope(user);
        (*statuses)[i] = fn(i);
      });
    }
    (*statuses)[0] = fn(0);
    bundle.JoinAll();
  } else {
    thread::internal::ChannelState<int> channel(kChannelCapacity);
    for (int w = 0; w < kWorkers; ++w) {
      bundle.Add([&channel, &user, &fn, statuses] {
        UserNameScope scope(user);
        for (;;) {
          int index = 0;
          bool ok = false;
          thread::SelectUntil(nullptr, core::InfiniteFuture(), {channel.ReadCase(&index, &ok)});
          // ok turns false once the channel is closed and drained, so indices queued before Close
          // still run.
          if (!ok) return;
          (*statuses)[index] = fn(index);
        }
      });
    }
    const core::Time deadline = base::CurrentContext()->deadline();
    for (int i = 0; i < n; ++i) {
      int index = i;
      // A write never succeeds once the fibre is cancelled or the deadline has passed, even
      // when the channel has room.
      const bool given_up = thread::Cancelled() || deadline < core::Now() ||
                            thread::SelectUntil(nullptr, deadline,
                                                {channel.WriteCase(&index), thread::OnCancel()}) != 0;
      if (given_up) {
        const core::Status stopped = deadline < core::Now()
                                         ? core::DeadlineExceededError("BulkRunN")
                                         : core::CancelledError("BulkRunN");
        // Index i never entered the channel, so no worker touches the slots from i on: with n =
        // 150 and a stop at i = 120, slots 120 to 149 get the error here.
        for (int k = i; k < n; ++k) (*statuses)[k] = stopped;
        break;
      }
    }
    // Without the close the workers would wait for another index for ever and JoinAll would not
    // return.
    channel.Close();
    bundle.JoinAll();
  }
  for (const core::Status& status : *statuses) {
    if (!status.ok()) return status;
  }
  return core::Status();
}

}  // namespace bulk
}  // namespace file
