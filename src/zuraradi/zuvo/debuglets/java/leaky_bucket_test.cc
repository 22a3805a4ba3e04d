#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kCallCapacity = 24;
constexpr int64_t kCallRate = 6;

// The clock of the buckets under test, moved by hand.
std::atomic<int64_t> bucket_test_now_ns{1000 * kNanosPerSecond};
int64_t BucketTestClock() { return bucket_test_now_ns.load(); }
void AdvanceBucketTestClock(int64_t nanos) { bucket_test_now_ns.fetch_add(nanos); }

// How many of `requests` single-token requests the bucket grants.
int GrantedOf(LeakyBucket* bucket, int requests) {
  int granted = 0;
  for (int i = 0; i < requests; ++i) granted += bucket->RequestTokens(1) ? 1 : 0;
  return granted;
}

TEST_CASE("LeakyBucket grants its capacity at once, then refuses until time passes") {
  LeakyBucket bucket(kCallCapacity, kCallRate, BucketTestClock);
  for (int i = 0; i < kCallCapacity; ++i) REQUIRE(bucket.RequestTokens(1));
  EXPECT_FALSE(bucket.RequestTokens(1));
  EXPECT_FALSE(bucket.RequestTokens(1));  // a refusal gives its token back: still nothing
  AdvanceBucketTestClock(kNanosPerSecond / kCallRate + 1);  // one token, just
  EXPECT(bucket.RequestTokens(1));
  EXPECT_FALSE(bucket.RequestTokens(1));
}

TEST_CASE("LeakyBucket refuses a request above capacity without touching its tokens") {
  LeakyBucket bucket(kCallCapacity, kCallRate, BucketTestClock);
  EXPECT_FALSE(bucket.RequestTokens(kCallCapacity + 1));
  EXPECT(bucket.RequestTokens(kCallCapacity));  // still full
  EXPECT_FALSE(bucket.RequestTokens(1));
}

TEST_CASE("LeakyBucket idle for capacity/rate grants twice its capacity in one burst") {
  LeakyBucket bucket(kCallCapacity, kCallRate, BucketTestClock);
  AdvanceBucketTestClock(kCallCapacity / kCallRate * kNanosPerSecond);
  EXPECT_EQ(GrantedOf(&bucket, 100), 2 * kCallCapacity);
  // Idle much longer: a refill stops at capacity minus the request that found the bucket short.
  AdvanceBucketTestClock(3600 * kNanosPerSecond);
  EXPECT_EQ(GrantedOf(&bucket, 100), kCallCapacity);
}

TEST_CASE("LeakyBucket carries fractions of tokens from one refill to the next") {
  LeakyBucket bucket(kCallCapacity, kCallRate, BucketTestClock);
  REQUIRE_EQ(GrantedOf(&bucket, kCallCapacity), kCallCapacity);
  // 0.6 token per step: without the carried fraction no step would ever grant.
  constexpr int kSteps = 100;
  int granted = 0;
  for (int i = 0; i < kSteps; ++i) {
    AdvanceBucketTestClock(kNanosPerSecond / 10);
    granted += GrantedOf(&bucket, 2);
  }
  // 10 seconds at 6 per second, give or take the rounding of the last fraction.
  EXPECT_GE(granted, 59);
  EXPECT_LE(granted, 60);
}

TEST_CASE("LeakyBucket of capacity 0 refuses every request of a token or more") {
  LeakyBucket bucket(0, 0, BucketTestClock);
  AdvanceBucketTestClock(kNanosPerSecond);
  EXPECT_FALSE(bucket.RequestTokens(1));
  EXPECT(bucket.RequestTokens(0));
}

TEST_CASE("LeakyBucket of a capacity that no double holds exactly fills up to it") {
  struct Case {
    const char* name;
    int64_t capacity;
  };
  const Case cases[] = {
      // Its double is 2^63, beyond the integers.
      {"one below the largest integer", std::numeric_limits<int64_t>::max() - 1},
      // Its double is 2^56, two tokens short.
      {"2^56 + 2", (int64_t{1} << 56) + 2},
      {"2^53 + 1", (int64_t{1} << 53) + 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // The capacity once a second: empty, then full again after a second.
    LeakyBucket bucket(c.capacity, c.capacity, BucketTestClock);
    REQUIRE(bucket.RequestTokens(c.capacity));
    AdvanceBucketTestClock(kNanosPerSecond + 1);
    EXPECT(bucket.RequestTokens(c.capacity));
    EXPECT_FALSE(bucket.RequestTokens(1));
  }
}

TEST_CASE("LeakyBucket on 8 threads never grants more than capacity plus rate times time") {
  constexpr int kThreads = 8;
  constexpr int64_t kCapacity = 1000;
  constexpr int64_t kRate = 100000;
  constexpr int kClockSteps = 2000;
  constexpr int64_t kStepNanos = kNanosPerSecond / 10000;
  const int64_t start = BucketTestClock();
  LeakyBucket bucket(kCapacity, kRate, BucketTestClock);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> granted{0};
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> requested{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int64_t ask = 1 + t % 3;
      while (!stop.load()) {
        if (bucket.RequestTokens(ask)) {
          granted += ask;
        } else {
          refused += ask;
        }
        requested += ask;
      }
    });
  }
  // Each clock step refills 10 tokens; the threads ask for 20 at each before the next, so that
  // they ask for more than the bucket can give however they are scheduled.
  constexpr int64_t kAskedPerStep = 2 * kRate * kStepNanos / kNanosPerSecond;
  int64_t asked = 0;
  for (int i = 0; i < kClockSteps; ++i) {
    AdvanceBucketTestClock(kStepNanos);
    asked += kAskedPerStep;
    while (requested.load() < asked) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const int64_t elapsed = BucketTestClock() - start;
  const int64_t bound = kCapacity + kRate * elapsed / kNanosPerSecond;
  CAPTURE(granted.load());
  CAPTURE(refused.load());
  EXPECT_LE(granted.load(), bound);
  EXPECT_GT(refused.load(), 0);  // the bucket was really short
}

}  // namespace
}  // namespace zuraradi::zuvo
