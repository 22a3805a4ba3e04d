/*
 * Exercises InlinedVector through its public interface. Data addresses and capacities tell whether
 * the elements are inline or on the heap, and a std::vector given the same operations serves as
 * the model for contents. The out-of-range case runs in a child process, because it ends the
 * process that makes the call.
 */
#include "core/container/inlined_vector.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("Elements stay inline up to N, then move to blocks of twice the capacity") {
  InlinedVector<std::string, 1> v;
  const std::string* inline_data = v.data();
  std::vector<size_t> capacities = {v.capacity()};
  for (int i = 0; i < 9; ++i) {
    v.push_back(std::to_string(i));
    // A push grows the block only when size equals capacity, so the capacity changes at the 2nd,
    // 3rd, 5th and 9th push.
    if (v.capacity() != capacities.back()) capacities.push_back(v.capacity());
    if (i == 0) EXPECT_EQ(v.data(), inline_data);
  }
  EXPECT(capacities == (std::vector<size_t>{1, 2, 4, 8, 16}));
  EXPECT_NE(v.data(), inline_data);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], std::to_string(i));
}

TEST_CASE("A run of equal bytes moves to the heap only beyond the inline room") {
  InlinedVector<char, 2048> bytes;
  const char* inline_data = bytes.data();
  bytes.resize(2000, 'a');
  // 2000 + 48 is exactly 2048, which still fits: only a sum above the capacity moves the elements.
  bytes.insert(bytes.end(), 48, 'b');
  EXPECT_EQ(bytes.data(), inline_data);
  EXPECT_EQ(bytes.size(), 2048u);
  // One more needs 2049, and the new block takes the larger of 2 * 2048 and 2049.
  bytes.insert(bytes.end(), 1, 'c');
  EXPECT_NE(bytes.data(), inline_data);
  EXPECT_EQ(bytes.capacity(), 4096u);
  EXPECT_EQ(std::string(bytes.data() + 1998, 5), "aabbb");
  EXPECT_EQ(bytes.back(), 'c');
}

// Random operations against std::vector, crossing the inline boundary both ways.
TEST_CASE("Random operations agree with std::vector") {
  // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // None of the operations below brings elements back inline once they are on the heap, so each
    // round starts with a new vector.
    InlinedVector<std::string, 4> ours;
    std::vector<std::string> model;
    for (int op = 0; op < 400; ++op) {
      std::string value = std::to_string(rng() % 1000);
      // The + 1 lets `pos` equal the size, which inserts at the end.
      size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
      const unsigned kind = rng() % 9;
      CAPTURE(kind);
      CAPTURE(op);
      switch (kind) {
        case 0:
        case 1:
          ours.push_back(value);
          model.push_back(value);
          break;
        case 2:
          ours.insert(ours.begin() + pos, value);
          model.insert(model.begin() + pos, value);
          break;
        case 3: {
          size_t count = rng() % 6;
          ours.insert(ours.begin() + pos, count, value);
          model.insert(model.begin() + pos, count, value);
          break;
        }
        case 4:
          if (!model.empty()) {
            size_t at = rng() % model.size();
            // Cut to what remains after `at`; a length of 0 checks that an empty range erases
            // nothing.
            size_t len = std::min<size_t>(rng() % 4, model.size() - at);
            ours.erase(ours.begin() + at, ours.begin() + at + len);
            model.erase(model.begin() + at, model.begin() + at + len);
          }
          break;
        case 5:
          if (!model.empty()) {
            ours.pop_back();
            model.pop_back();
          }
          break;
        case 6: {
          size_t n = rng() % 12;
          ours.resize(n, value);
          model.resize(n, value);
          break;
        }
        case 7:
          if (!model.empty()) {  // an element of the vector itself as the argument
            // When the vector is full, the new element is built in the new block before ours[0] is
            // moved out, so the reference is still good.
            ours.push_back(ours[0]);
            model.push_back(model[0]);
          }
          break;
        case 8: {
          std::vector<std::string> more = {value, value + "x"};
          ours.insert(ours.begin() + pos, more.begin(), more.end());
          model.insert(model.begin() + pos, more.begin(), more.end());
          break;
        }
      }
      // Sizes come first, since std::equal reads as many elements from `model` as `ours` holds.
      REQUIRE_EQ(ours.size(), model.size());
      REQUIRE(std::equal(ours.begin(), ours.end(), model.begin()));
    }
  }
}

TEST_CASE("Copies and moves keep contents; a moved-from vector is empty") {
  // With N = 4 these are the empty, inline and heap cases.
  for (size_t n : {0u, 3u, 10u}) {
    CAPTURE(n);
    InlinedVector<std::unique_ptr<int>, 4> a;
    for (size_t i = 0; i < n; ++i) a.push_back(std::make_unique<int>(static_cast<int>(i)));
    const auto* heap_data = a.data();
    InlinedVector<std::unique_ptr<int>, 4> b(std::move(a));
    EXPECT(a.empty());
    EXPECT_EQ(b.size(), n);
    if (n > 4) EXPECT_EQ(b.data(), heap_data);  // the heap block is taken over
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(*b[i], static_cast<int>(i));
    // The moved-from `a` is empty and inline, and can take elements again.
    a = std::move(b);
    EXPECT_EQ(a.size(), n);

    InlinedVector<std::string, 4> s(n, "x");
    InlinedVector<std::string, 4> t = s;
    EXPECT(s == t);
    t.push_back("y");
    EXPECT(s != t);
    swap(s, t);
    EXPECT_EQ(s.back(), "y");
  }
}

TEST_CASE("at() past the end ends the process, in a child") {
  auto result = testing::RunInChild([] {
    // Position 2 equals the size, the first one out of range.
    InlinedVector<int, 2> v = {1, 2};
    (void)v.at(2);
  });
  EXPECT(result.Aborted());
  EXPECT(result.output.find("InlinedVector::at(2) on a vector of size 2") != std::string::npos);
}

}  // namespace
}  // namespace core
