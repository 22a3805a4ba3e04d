/*
 * Tests experiment selection against one shared table of cases, used twice. The first test passes
 * each case straight to SelectExperiments; the last starts a fresh process per case, with the
 * lists in its environment, because a process fixes its selection at the first query. Results are
 * compared as vectors of ids in ascending order. A further test covers name lookup and the walk
 * over all experiments.
 */
#include "pcmalloc/experiments.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::Experiment;
using pcmalloc::kNumExperiments;

// Keeps the order given, so callers must list experiments by ascending id to match what Active
// returns.
std::vector<int> Ids(std::initializer_list<Experiment> list) {
  std::vector<int> ids;
  for (Experiment e : list) ids.push_back(static_cast<int>(e));
  return ids;
}

// Both ends are included: Range(2, 14) gives 13 ids.
std::vector<int> Range(int first, int last) {
  std::vector<int> ids;
  for (int i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

std::vector<int> Without(std::vector<int> ids, Experiment e) {
  std::erase(ids, static_cast<int>(e));
  return ids;
}

struct SelectionCase {
  const char* active;    // null: TESK_EXPERIMENTS unset
  const char* disabled;  // null: TESK_DISABLE_EXPERIMENTS unset
  std::vector<int> expected;
};

// A case's index is how the parent names it to the child process, so both must see the same order.
// The second case differs from the first by a space after the comma, which makes " RX_ZCOPY" an
// unknown name. Enabling everything gives ids 2 to 14, as ids 0 and 1 need the build's permission.
const std::vector<SelectionCase>& Cases() {
  static const auto* cases = new std::vector<SelectionCase>{
      {"PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES,RX_ZCOPY", nullptr,
       Ids({Experiment::PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES, Experiment::RX_ZCOPY})},
      {"PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES, RX_ZCOPY", nullptr,
       Ids({Experiment::PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES})},
      {"pcmalloc_release_partial_alloc_pages", nullptr, {}},
      {"enable-all-known-experiments", nullptr, Range(2, 14)},
      {"enable-all-known-experiments", "RX_ZCOPY", Without(Range(2, 14), Experiment::RX_ZCOPY)},
      {"enable-all-known-experiments", "all", {}},
      // Test-only experiments stay off without the build's permission; a name in both lists is
      // off; empty pieces and unknown names change nothing.
      {"TEST_ONLY_PCMALLOC_POW2_SIZECLASS,,AUTOLOWAT,PREFER_X86,NOPE,", "PREFER_X86,",
       Ids({Experiment::AUTOLOWAT})},
      {nullptr, nullptr, {}},
  };
  return *cases;
}

std::vector<int> Active(const bool* selection) {
  std::vector<int> ids;
  for (size_t i = 0; i < kNumExperiments; ++i) {
    if (selection[i]) ids.push_back(static_cast<int>(i));
  }
  return ids;
}

TEST_CASE("SelectExperiments applies the enable list, then the disable list") {
  for (const SelectionCase& c : Cases()) {
    CAPTURE(c.active);
    CAPTURE(c.disabled);
    bool buffer[kNumExperiments];
    // Starting with every flag set shows whether SelectExperiments clears the entries it does not
    // enable.
    for (bool& b : buffer) b = true;
    const bool* got = pcmalloc::pcmalloc_internal::SelectExperiments(
        buffer, c.active != nullptr ? c.active : "", c.disabled != nullptr ? c.disabled : "");
    EXPECT_EQ(got, buffer);
    EXPECT_EQ(Active(got), c.expected);
  }
}

TEST_CASE("Experiment names are looked up exactly and walked in id order") {
  EXPECT_EQ(pcmalloc::FindExperimentByName("RX_ZCOPY"), Experiment::RX_ZCOPY);
  // One character too many and one too few: neither a longer name nor a prefix may match.
  EXPECT_FALSE(pcmalloc::FindExperimentByName("RX_ZCOPYX"));
  EXPECT_FALSE(pcmalloc::FindExperimentByName("RX_ZCOP"));
  EXPECT_FALSE(pcmalloc::FindExperimentByName(""));
  int next = 0;
  pcmalloc::WalkExperiments([&](std::string_view name, bool active) {
    // Stops the walk before next could be turned into an id outside the table; the check after the
    // walk catches one that ends early.
    REQUIRE_LT(next, static_cast<int>(kNumExperiments));
    EXPECT_EQ(pcmalloc::FindExperimentByName(name), static_cast<Experiment>(next));
    EXPECT_EQ(active, pcmalloc::IsExperimentActive(static_cast<Experiment>(next)));
    ++next;
  });
  EXPECT_EQ(next, static_cast<int>(kNumExperiments));
}

constexpr char kCaseVariable[] = "PCMALLOC_EXPERIMENTS_TEST_CASE";

// Runs in a child started with one case's environment: the process's selection is that case's,
// and changing the environment afterwards changes nothing.
TEST_CASE("IsExperimentActive reads the environment once (fresh process)") {
  // The parent takes this branch and returns; the code after it runs only in the children, which
  // find their case through kCaseVariable.
  if (!testing::InFreshProcess()) {
    for (size_t i = 0; i < Cases().size(); ++i) {
      const SelectionCase& c = Cases()[i];
      CAPTURE(i);
      setenv(kCaseVariable, std::to_string(i).c_str(), 1);
      // A null list leaves the variable unset rather than empty, so the child also exercises the
      // unset path.
      if (c.active != nullptr) setenv("TESK_EXPERIMENTS", c.active, 1);
      if (c.disabled != nullptr) setenv("TESK_DISABLE_EXPERIMENTS", c.disabled, 1);
      const testing::ChildResult r =
          testing::RunTestCaseInFreshProcess("IsExperimentActive reads the environment once (fresh process)");
      // Cleared after each child so that the next case, which may set neither list, does not
      // inherit these values.
      unsetenv("TESK_EXPERIMENTS");
      unsetenv("TESK_DISABLE_EXPERIMENTS");
      unsetenv(kCaseVariable);
      CAPTURE(r.output);
      EXPECT(testing::PassedInFreshProcess(r));
    }
    return;
  }
  const char* index = getenv(kCaseVariable);
  REQUIRE(index != nullptr);
  const SelectionCase& c = Cases().at(std::stoul(index));
  std::vector<int> active;
  for (size_t i = 0; i < kNumExperiments; ++i) {
    if (pcmalloc::IsExperimentActive(static_cast<Experiment>(i))) {
      active.push_back(static_cast<int>(i));
    }
  }
  EXPECT_EQ(active, c.expected);
  // The selection was fixed by the queries above, so this new environment must have no effect. In
  // the first case AUTOLOWAT was not listed and has to stay off, although a second read would turn
  // it on.
  setenv("TESK_EXPERIMENTS", "enable-all-known-experiments", 1);
  unsetenv("TESK_DISABLE_EXPERIMENTS");
  EXPECT_EQ(pcmalloc::IsExperimentActive(Experiment::AUTOLOWAT),
            std::find(c.expected.begin(), c.expected.end(),
                      static_cast<int>(Experiment::AUTOLOWAT)) != c.expected.end());
}

}  // namespace
