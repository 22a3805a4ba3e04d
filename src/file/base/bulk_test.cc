// The bulk runner: every index once with its own status, the lowest failure, the caller's user
// name on every fibre, and the hand-out stopped by an expired request deadline.
#include "file/base/bulk.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.h"
#include "file/base/file_util.h"
#include "testing/test.h"
#include "thread/context.h"

namespace file {
namespace {

TEST_CASE("BulkRunN: each index once, on fibres, under the caller's user name") {
  SetCurrentThreadUserName("caller");
  // The sizes sit around the switch of strategy: 0 returns at once, 1 runs only on the caller, 100
  // is the last size with a fibre per index, 101 the first to use the channel, and 450 exceeds the
  // 200 channel slots and 100 workers together.
  for (int n : {0, 1, 2, 100, 101, 450}) {
    CAPTURE(n);
    // Slots start as failures, so one that was skipped would fail the ok check below.
    std::vector<core::Status> statuses(n, core::InternalError("untouched"));
    std::vector<std::atomic<int>> calls(n);
    std::atomic<int> wrong_user{0};
    core::Status status = bulk::BulkRunN(&statuses, [&](int i) {
      calls[i].fetch_add(1);
      if (GetCurrentThreadUserName() != "caller") wrong_user.fetch_add(1);
      // Indices 3, 10, 17 and so on fail with their own number as the message, which lets the
      // returned status tell which failure was picked.
      return i % 7 == 3 ? core::NotFoundError(std::to_string(i)) : core::Status();
    });
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(calls[i].load(), 1);
      EXPECT_EQ(statuses[i].ok(), i % 7 != 3);
    }
    EXPECT_EQ(wrong_user.load(), 0);
    // Index 3 exists only from n = 4 on; the smaller sizes have no failing index.
    if (n > 3) {
      EXPECT_EQ(status.message(), "3");  // the lowest failing index
    } else {
      EXPECT(status.ok());
    }
  }
  // The name scopes on the fibres must leave the caller's own name as it was.
  EXPECT_EQ(GetCurrentThreadUserName(), "caller");
  SetCurrentThreadUserName("");
}

TEST_CASE("BulkRunN: an expired deadline hands out nothing above 100 indices") {
  base::Context expired = base::ContextBuilder(*base::CurrentContext())
                              .set_deadline(core::Now() - core::Seconds(1))
                              .BuildValue();
  base::WithContext scope(expired);
  // 150 indices take the channel path, the one that looks at the deadline. The slots start as OK,
  // so an error found in one was written by BulkRunN.
  std::vector<core::Status> statuses(150);
  std::atomic<int> calls{0};
  core::Status status = bulk::BulkRunN(&statuses, [&](int) {
    calls.fetch_add(1);
    return core::Status();
  });
  // The deadline test already holds at i = 0, before anything is written, so the workers find a
  // closed, empty channel.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(status.code(), core::StatusCode::kDeadlineExceeded);
  for (const core::Status& s : statuses) {
    EXPECT_EQ(s.code(), core::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(s.message(), "BulkRunN");
  }
}

TEST_CASE("User names are per thread") {
  SetCurrentThreadUserName("main");
  // The starting text differs from the expected one, so the check also shows that the other thread
  // ran; the join makes its write visible here.
  std::string seen = "unset";
  std::thread other([&] { seen = GetCurrentThreadUserName(); });
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(GetCurrentThreadUserName(), "main");
  SetCurrentThreadUserName("");
}

TEST_CASE("ParseOpenMode and Fadvise") {
  // The + may stand before or after the b, as in a+b and rb+. Using b and t together, or repeating
  // a letter or the +, makes the mode invalid and leaves the flags false.
  const struct {
    const char* mode;
    bool valid, read, write, create, truncate, append;
  } rows[] = {
      {"r", true, true, false, false, false, false},  {"r+", true, true, true, false, false, false},
      {"w", true, false, true, true, true, false},    {"w+", true, true, true, true, true, false},
      {"a", true, false, true, true, false, true},    {"a+b", true, true, true, true, false, true},
      {"rb+", true, true, true, false, false, false}, {"rt", true, true, false, false, false, false},
      {"rbt", false, false, false, false, false, false},
      {"rr", false, false, false, false, false, false},
      {"r++", false, false, false, false, false, false},
      {"s+", false, false, false, false, false, false},
      {"x", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
      {"c", false, false, false, false, false, false},
      {"rx", false, false, false, false, false, false},
  };
  for (const auto& row : rows) {
    CAPTURE(row.mode);
    const OpenMode m = ParseOpenMode(row.mode);
    EXPECT_EQ(m.valid, row.valid);
    EXPECT_EQ(m.read, row.read);
    EXPECT_EQ(m.write, row.write);
    EXPECT_EQ(m.create, row.create);
    EXPECT_EQ(m.truncate, row.truncate);
    EXPECT_EQ(m.append, row.append);
  }
  // The letters s and p set flags of their own, which the table above does not cover.
  EXPECT(ParseOpenMode("s").mode_s);
  EXPECT(ParseOpenMode("p").mode_p);
  // On a closed descriptor a call would fail: advice outside 1..6 makes none.
  using util_os_core_buffer_cache::Fadvise;
  EXPECT_EQ(Fadvise(-1, 0, 0, static_cast<util_os_core_buffer_cache::AdviseAttribute>(0)),
            util_os_core_buffer_cache::SUCCESS);
  EXPECT_EQ(Fadvise(-1, 0, 0, static_cast<util_os_core_buffer_cache::AdviseAttribute>(7)),
            util_os_core_buffer_cache::SUCCESS);
  // NOREUSE lies inside the range, so the call is made and fails on descriptor -1; this shows that
  // the two successes above made no call.
  EXPECT_EQ(Fadvise(-1, 0, 0, util_os_core_buffer_cache::NOREUSE),
            util_os_core_buffer_cache::FAILURE);
}

}  // namespace
}  // namespace file
