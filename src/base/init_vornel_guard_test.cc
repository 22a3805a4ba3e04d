/*
 * Tests the start-up guard, using child processes wherever a guarded call may abort or where flags
 * and start-up state change. A child reports through its exit status and its output, in which the
 * parent looks for the guard's line and its severity letter. The module initialiser defined here
 * reads a list pointer set by the child and makes guarded calls while it counts as running. The
 * last two cases call the lookup and the ordering directly in the parent.
 */
#include "base/init_vornel_guard.h"

#include <unistd.h>

#include <string>

#include "base/init_vornel.h"
#include "base/vornel_initializer.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using base::internal::AllowlistedItem;
using base::internal::Allowlists;

// The lists the module below searches; set in the child before it requires the module.
Allowlists* module_lists = nullptr;
// Counts the guarded calls that returned, which lets a child show that neither of the two ended
// the process.
int module_calls = 0;

void StartUp() {
  static char arg0[] = "guard_test";
  static char uid[] = "--uid=";
  static char silent[] = "--silent_init";
  static char* args[] = {arg0, uid, silent, nullptr};
  // The terminating null pointer in the array is not counted.
  int argc = 3;
  char** argv = args;
  InitVornel(nullptr, &argc, &argv, true);
}

}  // namespace

// Makes two guarded calls while it runs as a module initialiser; does nothing unless a test set
// its lists.
REGISTER_MODULE_INITIALIZER(guard_test_module, {
  if (module_lists == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    // The first call reports through the matching entry and the second finds it marked, so one run
    // of the module covers both outcomes.
    base::internal::CheckInitVornelIsDoneWith("File", *module_lists);
    ++module_calls;
  }
});

// A function that allows guarded calls made below it.
__attribute__((noinline)) void GuardTestAllowedCaller(const Allowlists* lists) {
  // The guard looks for this function's name in the stack trace text, so the function needs a
  // frame of its own while the call runs.
  base::internal::CheckInitVornelIsDoneWith("File", *lists);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

namespace {

TEST_CASE("After start-up the guard stays silent whatever the flags say") {
  const testing::ChildResult r = testing::RunInChild([] {
    StartUp();
    // The guard returns on the state check here, before it reads either action flag.
    CheckInitVornelIsDone("File");
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("InitVornel() has not finished yet"), std::string::npos);
}

TEST_CASE("Before start-up the guard acts as the flag says") {
  struct Case {
    int action;
    bool dies;
    const char* prefix;  // severity letter of the line, or null for no line
  };
  const Case cases[] = {{3, true, "F"}, {2, false, "E"}, {1, false, "I"}, {0, false, nullptr}};
  for (const Case& c : cases) {
    CAPTURE(c.action);
    const testing::ChildResult r = testing::RunInChild([&] {
      FLAGS_temp_bad_calls_before_init_vornel_returns_action = c.action;
      CheckInitVornelIsDone("File");
      // Status 7 can come only from this statement, so it proves that the guard returned to its
      // caller.
      _exit(7);
    });
    EXPECT_EQ(r.Aborted(), c.dies);
    if (!c.dies) EXPECT_EQ(r.exit_status, 7);
    // No module runs in this child. The two spaces between the braces are the one after the
    // opening brace and the one before the closing brace, with no name between them.
    const std::string line =
        "] File: InitVornel() has not finished yet.  Initializers running: {  }   Stack trace:";
    const size_t at = r.output.find(line);
    if (c.prefix == nullptr) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    REQUIRE_NE(at, std::string::npos);
    // If the guard's line is the first of the output, rfind returns npos and adding 1 wraps to 0,
    // the start of the text.
    const size_t line_start = r.output.rfind('\n', at) + 1;
    EXPECT_EQ(r.output.substr(line_start, 1), c.prefix);
  }
}

TEST_CASE("An allow-listed initialiser is reported once, at its own severity") {
  const testing::ChildResult r = testing::RunInChild([] {
    // The names are out of order, so the lookup must sort them before its binary search can be
    // relied on. The neighbours carry action 3: picking one of them by mistake would abort the
    // child.
    AllowlistedItem initializers[] = {
        {"zz_other", 3, false}, {"guard_test_module", 2, false}, {"aa_other", 3, false}};
    Allowlists lists{core::Span<AllowlistedItem>(initializers), {}, {}};
    module_lists = &lists;
    vornel_initializer_module_guard_test_module.Require();
    _exit(module_calls == 2 ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::string line =
      "] File: InitVornel() has not finished yet.  Initializers running: { guard_test_module }   "
      "grandfathered: guard_test_module  Stack trace:";
  const size_t first = r.output.find(line);
  REQUIRE_NE(first, std::string::npos);
  EXPECT_EQ(r.output.substr(r.output.rfind('\n', first) + 1, 1), "E");
  // The second guarded call must add no line, because the first one marked the entry as reported.
  EXPECT_EQ(r.output.find(line, first + 1), std::string::npos);
}

TEST_CASE("The grandfathered flag overrides an entry's own action") {
  const testing::ChildResult r = testing::RunInChild([] {
    FLAGS_temp_grandfathered_bad_calls_before_init_vornel_returns_action = 3;
    // The entry's own action 0 would ignore the call, so the abort checked below has to come from
    // the flag's 3.
    AllowlistedItem initializers[] = {{"guard_test_module", 0, false}};
    Allowlists lists{core::Span<AllowlistedItem>(initializers), {}, {}};
    module_lists = &lists;
    vornel_initializer_module_guard_test_module.Require();
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("grandfathered: guard_test_module  "), std::string::npos);
}

TEST_CASE("A function on the allow-list allows the calls below it") {
  const testing::ChildResult r = testing::RunInChild([] {
    // The first entry is there to be passed over. The second has action 1, which logs at INFO and
    // lets the child go on to its exit.
    AllowlistedItem functions[] = {{"SomethingElse", 2, false},
                                   {"GuardTestAllowedCaller", 1, false}};
    Allowlists lists{{}, {}, core::Span<AllowlistedItem>(functions)};
    GuardTestAllowedCaller(&lists);
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("grandfathered: GuardTestAllowedCaller  "), std::string::npos);
}

TEST_CASE("RPC-kind calls search only the RPC list") {
  // init_a is in both lists and init_b in the RPC list alone, so the address returned tells which
  // list was searched.
  AllowlistedItem initializers[] = {{"init_a", 2, false}};
  // Written in sorted order, since the lookup does not sort the RPC list itself.
  AllowlistedItem rpc[] = {{"init_a", 1, false}, {"init_b", 2, false}};
  const Allowlists lists{
      core::Span<AllowlistedItem>(initializers), core::Span<AllowlistedItem>(rpc), {}};
  EXPECT_EQ(base::internal::FindAllowListedItem("RPC", {"init_b"}, lists), &rpc[1]);
  EXPECT_EQ(base::internal::FindAllowListedItem("RPC", {"init_a"}, lists), &rpc[0]);
  EXPECT_EQ(base::internal::FindAllowListedItem("RPC", {}, lists), nullptr);
  EXPECT_EQ(base::internal::FindAllowListedItem("File", {"init_a"}, lists), &initializers[0]);
  EXPECT_EQ(base::internal::FindAllowListedItem("File", {"init_b"}, lists), nullptr);
}

TEST_CASE("Allow-list order is byte-wise with the shorter name first") {
  const AllowlistedItem a{"abc", 0, false}, b{"abcd", 0, false}, c{"abd", 0, false},
      upper{"Zed", 0, false};
  EXPECT(base::internal::AllowlistedItemLt(a, b));
  EXPECT_FALSE(base::internal::AllowlistedItemLt(b, a));
  EXPECT(base::internal::AllowlistedItemLt(b, c));
  // Upper-case letters have smaller byte values than lower-case ones, so "Zed" comes before "abc".
  EXPECT(base::internal::AllowlistedItemLt(upper, a));
  // An entry must not be less than itself, as std::sort and std::lower_bound need a strict
  // ordering.
  EXPECT_FALSE(base::internal::AllowlistedItemLt(a, a));
}

}  // namespace
