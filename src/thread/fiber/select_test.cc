// Select over channels and permanent events: polling, hand-offs, buffering, closing, deadlines on
// the real and a manual clock, and the fatal misuses.
#include "thread/fiber/select.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/permanent_event.h"
#include "util/time/testing/manual_clock.h"

namespace {

using thread::CaseList;
using thread::SelectUntil;
using thread::internal::ChannelState;

// `SelectUntil` compares with exactly this value. Any other deadline in the past still registers
// the cases and then times out.
constexpr core::Time kPoll = core::InfinitePast();
constexpr core::Time kForever = core::InfiniteFuture();

// Answers 0 when the value was taken and -1 when the deadline passed. The case points at the
// parameter `v`, which lives until the select has returned.
int Send(ChannelState<int>* ch, int v, core::Time deadline = kForever) {
  return SelectUntil(nullptr, deadline, {ch->WriteCase(&v)});
}

// The value read, -1 when the channel was closed, -2 when nothing came by the deadline.
int Receive(ChannelState<int>* ch, core::Time deadline = kForever) {
  int v = 0;
  bool ok = false;
  if (SelectUntil(nullptr, deadline, {ch->ReadCase(&v, &ok)}) != 0) return -2;
  // Values sent in these tests are positive, so -1 and -2 cannot be mistaken for data.
  return ok ? v : -1;
}

// Waits up to ten seconds for `flag`.
bool EventuallySet(const std::atomic<bool>& flag) {
  // The limit turns a lost wake-up into a failed expectation instead of a test that hangs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_CASE("A poll with the infinite past finds nothing and leaves nothing registered") {
  ChannelState<int> a(0), b(0);
  int x = 0, y = 0;
  bool ok_x = false, ok_y = false;
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {a.ReadCase(&x, &ok_x), b.ReadCase(&y, &ok_y)}), -1);
  // A registered reader would take these sends; with none, the polls find no party either.
  EXPECT_EQ(Send(&a, 1, kPoll), -1);
  EXPECT_EQ(Send(&b, 2, kPoll), -1);
  thread::PermanentEvent event;
  // An event that has not been notified answers false to a poll and, as registration is off, keeps
  // no pointer to the case state.
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {event.NotifiedCase()}), -1);
}

TEST_CASE("A read and a send of one select on an unbuffered channel never match each other") {
  ChannelState<int> ch(0);
  int in = 0, out = 5;
  bool ok = false;
  // A finite deadline rather than a poll, so that both cases are registered and sit on the channel
  // together; a poll would never give them the chance to meet.
  const core::Time deadline = core::Now() + core::Milliseconds(30);
  EXPECT_EQ(SelectUntil(nullptr, deadline, {ch.ReadCase(&in, &ok), ch.WriteCase(&out)}), -1);
  EXPECT_EQ(in, 0);
  // Both cases left the channel: a later poll finds no waiting party.
  EXPECT_EQ(Send(&ch, 1, kPoll), -1);
  EXPECT_EQ(Receive(&ch, kPoll), -2);

  // With another party the select completes one of its two cases.
  std::thread other([&] { EXPECT_EQ(Receive(&ch), 5); });
  // The other thread only reads, so only the send can complete. Its answer is 1, the position in
  // the caller's list, whatever order the shuffle polled the cases in.
  EXPECT_EQ(SelectUntil(nullptr, kForever, {ch.ReadCase(&in, &ok), ch.WriteCase(&out)}), 1);
  other.join();
}

TEST_CASE("A select without cases sleeps until its deadline") {
  const core::Time start = core::Now();
  // With no case to complete it, only the deadline can end this select, and the answer is -1 as
  // for any time-out.
  EXPECT_EQ(SelectUntil(nullptr, start + core::Milliseconds(20), {}), -1);
  EXPECT_GE(core::Now() - start, core::Milliseconds(20));
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {}), -1);
}

TEST_CASE("A closed channel hands out its buffered element, then reports closed") {
  ChannelState<int> ch(1);
  // The buffer has room for one element, so the send completes without a reader.
  EXPECT_EQ(Send(&ch, 42, kPoll), 0);
  ch.Close();
  int v = 0;
  bool ok = false;
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {ch.ReadCase(&v, &ok)}), 0);
  EXPECT(ok);
  EXPECT_EQ(v, 42);
  // Reading a drained, closed channel still completes the case with index 0; only `ok` tells it
  // apart from a value.
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {ch.ReadCase(&v, &ok)}), 0);
  EXPECT_FALSE(ok);
}

TEST_CASE("Closing a channel completes the readers waiting on it") {
  ChannelState<int> ch(0);
  std::vector<std::thread> readers;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      if (Receive(&ch) == -1) closed_seen.fetch_add(1);
    });
  }
  // Gives the readers time to start waiting. The count does not depend on it: a reader that comes
  // after the close is told the channel is closed as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch.Close();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(closed_seen.load(), 3);
}

TEST_CASE("Notifying a permanent event wakes every waiter; later selects complete at once") {
  thread::PermanentEvent event;
  // Nothing is ever sent here, so each select waits on two waitables and can only complete through
  // the event, at index 1.
  ChannelState<int> never(0);
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      int v;
      bool ok;
      if (SelectUntil(nullptr, kForever, {never.ReadCase(&v, &ok), event.NotifiedCase()}) == 1) {
        woken.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  event.Notify();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  int v;
  bool ok;
  // Even a poll succeeds, because `Handle` looks at the notified flag before it considers
  // registering.
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {never.ReadCase(&v, &ok), event.NotifiedCase()}), 1);
}

TEST_CASE("With capacity 2 the third send waits; a read takes the oldest and buffers the third") {
  ChannelState<int> ch(2);
  EXPECT_EQ(Send(&ch, 1, kPoll), 0);
  EXPECT_EQ(Send(&ch, 2, kPoll), 0);
  // The failed poll leaves no waiting writer behind, so the 3 received later comes from the thread
  // below alone.
  EXPECT_EQ(Send(&ch, 3, kPoll), -1);  // full
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    EXPECT_EQ(Send(&ch, 3), 0);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(Receive(&ch), 1);
  // The writer completes without any further read: its value went into the buffer.
  EXPECT(EventuallySet(sent));
  writer.join();
  // The buffer now holds 2 and 3 and is full again, so another send is refused.
  EXPECT_EQ(Send(&ch, 4, kPoll), -1);
  EXPECT_EQ(Receive(&ch, kPoll), 2);
  EXPECT_EQ(Receive(&ch, kPoll), 3);
  EXPECT_EQ(Receive(&ch, kPoll), -2);
}

TEST_CASE("Many writers and readers pass every value exactly once") {
  constexpr int kThreads = 4;
  constexpr int kPerWriter = 500;
  // Capacity 0 makes every value pass directly between two parties; capacity 3 adds the buffer and
  // writers that wait for room.
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    CAPTURE(capacity);
    ChannelState<int> ch(capacity);
    std::vector<std::thread> threads;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&, w] {
        // Writer w sends w * 500 + 1 to w * 500 + 500, so the four writers cover 1 to 2000 without
        // overlap.
        for (int i = 1; i <= kPerWriter; ++i) EXPECT_EQ(Send(&ch, w * kPerWriter + i), 0);
      });
      threads.emplace_back([&] {
        // Four readers of 500 values each match the 2000 sends exactly, so every thread can finish
        // without the channel being closed.
        for (int i = 0; i < kPerWriter; ++i) {
          sum.fetch_add(Receive(&ch));
          received.fetch_add(1);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const long n = kThreads * kPerWriter;
    EXPECT_EQ(received.load(), n);
    // The sum is 2000 * 2001 / 2 = 2001000; one lost or doubled value would change it, which the
    // count alone would not show.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

TEST_CASE("A function channel copies what it sends; a bool channel moves") {
  ChannelState<std::function<int()>> fns(1);
  std::function<int()> f = [] { return 9; };
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {fns.WriteCase(&f)}), 0);
  EXPECT(static_cast<bool>(f));  // still callable after the send
  std::function<int()> got;
  bool ok = false;
  EXPECT_EQ(SelectUntil(nullptr, kPoll, {fns.ReadCase(&got, &ok)}), 0);
  EXPECT_EQ(got(), 9);

  ChannelState<bool> flags(0);
  // Without a buffer the send needs a second party, hence a thread for the read.
  std::thread reader([&] {
    bool v = false, read_ok = false;
    EXPECT_EQ(SelectUntil(nullptr, kForever, {flags.ReadCase(&v, &read_ok)}), 0);
    EXPECT(v);
    EXPECT(read_ok);
  });
  bool t = true;
  EXPECT_EQ(SelectUntil(nullptr, kForever, {flags.WriteCase(&t)}), 0);
  reader.join();
}

TEST_CASE("With a manual clock the deadline is that clock's") {
  util::ManualClock clock(core::UnixEpoch() + core::Hours(1));
  ChannelState<int> ch(0);
  int v;
  bool ok;
  // The clock starts one hour after the epoch, so the deadline is at six hours.
  const core::Time deadline = clock.TimeNow() + core::Hours(5);
  const core::Time real_start = core::Now();
  EXPECT_EQ(SelectUntil(&clock, deadline, {ch.ReadCase(&v, &ok)}), -1);
  // Nothing in the test advances the clock, so waiting on it has to bring it to the deadline.
  EXPECT_EQ(clock.TimeNow(), deadline);
  // Five hours on the manual clock must not be spent in real time; the minute leaves ample room
  // for a slow machine.
  EXPECT_LT(core::Now() - real_start, core::Minutes(1));
  // A case that is ready completes before the manual clock moves.
  EXPECT_EQ(Send(&ch, 3, kPoll), -1);
  ChannelState<int> buffered(1);
  EXPECT_EQ(Send(&buffered, 3, kPoll), 0);
  // This deadline is at seven hours, but the buffered value completes the case during polling, so
  // the clock stays at six.
  EXPECT_EQ(SelectUntil(&clock, deadline + core::Hours(1), {buffered.ReadCase(&v, &ok)}), 0);
  EXPECT_EQ(clock.TimeNow(), deadline);
}

TEST_CASE("Misusing a channel is fatal (child process)") {
  struct Case {
    // Text the child must print before it aborts.
    const char* text;
    std::function<void()> misuse;
  };
  const Case cases[] = {
      {"Calling Write() on closed channel",
       [] {
         ChannelState<int> ch(1);
         ch.Close();
         // The buffer has room, so only the closed state can make this send fail.
         Send(&ch, 1, kPoll);
       }},
      {"Calling Close() on closed channel",
       [] {
         ChannelState<int> ch(1);
         ch.Close();
         ch.Close();
       }},
      {"Calling Close() on channel with blocked writers",
       [] {
         ChannelState<int> ch(0);
         std::atomic<pid_t> writer_tid{0};
         std::thread writer([&] {
           writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
           Send(&ch, 1);
         });
         // The writer is blocked once the kernel has it asleep (a loaded machine may take
         // long to get it there); a little more time covers a sleep on the way into Send.
         while (writer_tid.load() == 0) std::this_thread::yield();
         const std::string stat_path =
             "/proc/self/task/" + std::to_string(writer_tid.load()) + "/stat";
         for (;;) {
           std::ifstream stat(stat_path);
           std::string line;
           std::getline(stat, line);
           // The state letter follows the thread's name, which stands in parentheses and may
           // contain some itself, so the last one is searched for. In "12 (a) b) S 1" the letter
           // is two characters after it.
           const size_t paren = line.rfind(')');
           if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') {
             break;
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         ch.Close();
       }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
#if defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not support threads in a forked child
    // Only the entry with blocked writers starts a thread in the child, so its text picks the one
    // to skip.
    if (std::string(c.text).find("blocked") != std::string::npos) continue;
#endif
    testing::ChildResult r = testing::RunInChild(c.misuse);
    EXPECT(r.Aborted());
    // An abort alone proves too little: had `Close` returned in the last case, destroying the
    // joinable `writer` would also end the child, but without this text.
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
