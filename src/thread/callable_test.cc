#include "thread/callable.h"

#include <array>
#include <memory>
#include <utility>

#include "testing/test.h"

namespace {

// Counts how often the callables of one case run and how many of their copies are alive.
struct Counts {
  int runs = 0;
  int alive = 0;
};

// A callable of `kPad` extra bytes that counts its runs and its live instances.
template <size_t kPad, bool kNothrowMove = true>
struct Counting {
  explicit Counting(Counts* c) : counts(c) { ++counts->alive; }
  Counting(const Counting& o) : counts(o.counts), pad(o.pad) { ++counts->alive; }
  Counting(Counting&& o) noexcept(kNothrowMove) : counts(o.counts), pad(o.pad) { ++counts->alive; }
  ~Counting() { --counts->alive; }
  void operator()() {
    ++counts->runs;
    counts->runs += pad[0];  // 0: the padding travels with the callable untouched
  }
  Counts* counts;
  std::array<char, kPad + 1> pad{};
};

template <typename F>
void MoveAroundAndRun(Counts* counts) {
  {
    thread::Callable a = F(counts);
    EXPECT(static_cast<bool>(a));
    thread::Callable b(std::move(a));
    EXPECT_FALSE(static_cast<bool>(a));  // NOLINT: moved-from is empty
    thread::Callable c;
    c = std::move(b);
    EXPECT_FALSE(static_cast<bool>(b));  // NOLINT
    thread::Callable d = F(counts);
    d = std::move(c);  // destroys d's own callable first
    EXPECT_EQ(counts->alive, 1);
    d();
    EXPECT_EQ(counts->runs, 1);
  }
  EXPECT_EQ(counts->alive, 0);
}

TEST_CASE("Callables held inline and in a block run once and are destroyed once across moves") {
  struct Case {
    const char* name;
    void (*run)(Counts*);
  };
  const Case cases[] = {
      {"small, held inline", &MoveAroundAndRun<Counting<0>>},
      {"exactly the inline size", &MoveAroundAndRun<Counting<thread::Callable::kInlineBytes -
                                                              sizeof(Counts*) - 1>>},
      {"larger than the inline size", &MoveAroundAndRun<Counting<thread::Callable::kInlineBytes>>},
      {"small but its move may throw", &MoveAroundAndRun<Counting<0, false>>},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    Counts counts;
    c.run(&counts);
  }
}

TEST_CASE("A callable that owns memory hands it over on a move and frees it when destroyed") {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  int got = 0;
  {
    thread::Callable a = [p = std::move(owned), &got] { got = *p; };
    thread::Callable b = std::move(a);
    EXPECT_FALSE(watch.expired());
    b();
    EXPECT_EQ(got, 5);
  }
  EXPECT(watch.expired());
}

}  // namespace
