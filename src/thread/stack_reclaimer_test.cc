#include "thread/stack_reclaimer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "testing/test.h"
#include "thread/priority.h"
#include "thread/thread.h"

namespace {

constexpr size_t kTouchedBytes = 256 * 1024;

// Writes deep into the stack so that its lower pages become resident.
__attribute__((noinline)) void TouchStack(size_t bytes) {
  volatile char buf[4096];
  memset(const_cast<char*>(buf), 1, sizeof buf);
  // The buffer's address escapes, so that the whole of it is in the frame and written (an array
  // used only at constant indices may otherwise shrink to those elements).
  __asm__ __volatile__("" : : "r"(buf) : "memory");
  if (bytes > sizeof buf) TouchStack(bytes - sizeof buf);
  buf[0] = buf[1];
}

// Resident pages in [begin, end).
size_t Resident(uintptr_t begin, uintptr_t end) {
  const size_t page = static_cast<size_t>(getpagesize());
  std::vector<unsigned char> vec((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, vec.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

class Body : public Thread {
 public:
  Body() : Thread(thread::Options().set_stack_size(1 << 20).set_joinable(true), "reclaim") {}
  size_t after_first = 0;
  size_t after_second = 0;
  size_t touched = 0;
  bool same_tick = false;

 protected:
  void Run() override {
    thread::internal::StackReclaimer r;
    if (r.stack_base() == 0) return;
    char here;
    const uintptr_t low = reinterpret_cast<uintptr_t>(&here) - kTouchedBytes / 2;
    const uintptr_t page = static_cast<uintptr_t>(getpagesize());
    const uintptr_t begin = (low - kTouchedBytes / 4) & ~(page - 1);
    const uintptr_t end = low & ~(page - 1);
    // Wait for a fresh tick so that both calls below fall in one tick (retry when they do not).
    for (int attempt = 0; attempt < 20 && !same_tick; ++attempt) {
      const int start = thread::internal::TickerValue();
      while (thread::internal::TickerValue() == start) usleep(1000);
      const int tick = thread::internal::TickerValue();
      TouchStack(kTouchedBytes);
      touched = Resident(begin, end);
      r.ReduceMemoryUsage();
      after_first = Resident(begin, end);
      TouchStack(kTouchedBytes);
      r.ReduceMemoryUsage();
      after_second = Resident(begin, end);
      same_tick = thread::internal::TickerValue() == tick;
    }
  }
};

TEST_CASE("ReduceMemoryUsage reclaims the idle stack once per tick") {
  Body t;
  t.Start();
  t.Join();
  REQUIRE(t.same_tick);
  EXPECT(t.touched > 0);
  EXPECT_EQ(t.after_first, 0u);           // the first call in the tick released the pages
  EXPECT_EQ(t.after_second, t.touched);   // the second one in the same tick did nothing
}

TEST_CASE("String2Priority matches the names exactly") {
  struct Case {
    const char* text;
    bool ok;
    int want;
  };
  const Case cases[] = {{"besteffort", true, 10}, {"expedited", true, 50}, {"assured", true, 100},
                        {"Besteffort", false, 0}, {"assured ", false, 0},  {"", false, 0}};
  for (const Case& c : cases) {
    CAPTURE(c.text);
    util::Priority p = static_cast<util::Priority>(-1);
    EXPECT_EQ(util::String2Priority(c.text, &p), c.ok);
    EXPECT_EQ(static_cast<int>(p), c.ok ? c.want : -1);
  }
}

TEST_CASE("RequestPriority packs the class and the critical bit") {
  struct Case {
    base::RequestPriority p;
    int value;
    unsigned request_class;
    bool critical;
  };
  const Case cases[] = {{base::RequestPriority(), 9, 4, true},
                        {base::RequestPriority(3, false), 6, 3, false},
                        {base::RequestPriority(0, true), 1, 0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.value(), c.value);
    EXPECT_EQ(c.p.request_class(), c.request_class);
    EXPECT_EQ(c.p.is_critical(), c.critical);
  }
}

}  // namespace
