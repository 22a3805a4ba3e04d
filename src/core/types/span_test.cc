/*
 * Checks that a Span shares the storage of what it views, that it converts implicitly from the
 * usual containers, and that its slicing clamps while trimming moves only the view. Conversions
 * that must not compile are tested through type traits.
 */
#include "core/types/span.h"

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/test.h"

namespace core {
namespace {

int Sum(Span<const int> s) {
  int total = 0;
  for (int v : s) total += v;
  return total;
}

TEST_CASE("Span views vectors, arrays and lists without copying") {
  std::vector<int> v = {1, 2, 3, 4};
  int c_array[] = {5, 6};
  std::array<int, 3> std_array = {7, 8, 9};
  EXPECT_EQ(Sum(v), 10);
  EXPECT_EQ(Sum(c_array), 11);
  EXPECT_EQ(Sum(std_array), 24);
  // The list's array lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(Sum({1, 1, 1}), 3);
  Span<int> writable(v);
  writable[0] = 100;
  EXPECT_EQ(v[0], 100);
  EXPECT_EQ(writable.data(), v.data());
  // A read-only container cannot make a writable view.
  EXPECT_FALSE((std::is_constructible_v<Span<int>, const std::vector<int>&>));
  EXPECT((std::is_constructible_v<Span<const int>, const std::vector<int>&>));
  // A vector of long is refused because the element type would change, not because of constness.
  EXPECT_FALSE((std::is_constructible_v<Span<int>, std::vector<long>&>));
}

TEST_CASE("subspan, first and last clamp to the viewed range") {
  std::vector<int> v = {0, 1, 2, 3, 4, 5};
  Span<const int> s(v);
  // For subspan(5, 10) one element remains after position 5, so the length becomes 1. For
  // subspan(9) the position becomes 6, leaving nothing.
  const struct {
    Span<const int> got;
    std::vector<int> want;
  } cases[] = {
      {s.subspan(2), {2, 3, 4, 5}}, {s.subspan(2, 2), {2, 3}}, {s.subspan(5, 10), {5}},
      {s.subspan(9), {}},           {s.first(2), {0, 1}},      {s.first(10), {0, 1, 2, 3, 4, 5}},
      {s.last(2), {4, 5}},          {s.last(0), {}},
  };
  for (const auto& c : cases) EXPECT(c.got == Span<const int>(c.want));
  Span<const int> t = s;
  t.remove_prefix(1);
  t.remove_suffix(2);
  EXPECT(t == Span<const int>({1, 2, 3}));
  EXPECT_EQ(t.front(), 1);
  EXPECT_EQ(t.back(), 3);
  EXPECT_EQ(*t.rbegin(), 3);
  EXPECT(Span<const int>().empty());
}

}  // namespace
}  // namespace core
