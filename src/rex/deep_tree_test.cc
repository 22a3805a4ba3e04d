// Trees far deeper than any walk budget, handled on a thread with a 64 KiB stack: every
// operation must keep its own stack on the heap. A recursive implementation overflows here.

#include <pthread.h>

#include <string>

#include "rex/internal/test_util.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace {

using namespace testing_util;

using testing_util::kNone;
constexpr size_t kStackBytes = 64 * 1024;
// Deeper than the 1,000,000 visits a standard walk may make.
constexpr int kDepth = 1050000;

// From the bottom literal up: capture, star, concatenation of a literal and the chain, repeated.
// The chain is the last child of each concatenation, so a walk that runs out of budget deep down
// has nothing left to visit on the way back up.
Regexp* BuildChain(Rune bottom) {
  Regexp* re = Lit(bottom);
  Regexp* filler = Lit('x');
  int cap = 0;
  for (int i = 0; i < kDepth; i++) {
    switch (i % 3) {
      case 0:
        re = Regexp::Capture(re, kNone, ++cap);
        break;
      case 1:
        re = Regexp::Star(re, kNone);
        break;
      default:
        re = Cat({filler->Incref(), re});
        break;
    }
  }
  filler->Decref();
  return re;
}

struct DeepResults {
  bool equal_to_copy = false;
  bool equal_to_different = true;
  int captures = -1;
  std::string captures_log;
  bool simplified_to_null = false;
  std::string simplify_log;
  std::string printed;
  std::string destroy_log;
};

void* RunDeep(void* arg) {
  DeepResults* out = static_cast<DeepResults*>(arg);
  Regexp* a = BuildChain('a');
  Regexp* b = BuildChain('a');
  Regexp* c = BuildChain('b');  // differs only at the very bottom

  out->equal_to_copy = Regexp::Equal(a, b);
  out->equal_to_different = Regexp::Equal(a, c);
  out->captures_log = CaptureStderr([&] { out->captures = a->NumCaptures(); });
  out->simplify_log = CaptureStderr([&] {
    Regexp* s = a->Simplify();
    out->simplified_to_null = s == nullptr;
    if (s != nullptr) s->Decref();
  });
  out->printed = a->ToString();
  out->destroy_log = CaptureStderr([&] {
    a->Decref();
    b->Decref();
    c->Decref();
  });
  return nullptr;
}

TEST_CASE("Trees deeper than the visit budget are compared, counted, simplified, printed and "
          "destroyed on a 64 KiB stack (thread)") {
  DeepResults results;
  pthread_attr_t attr;
  REQUIRE_EQ(pthread_attr_init(&attr), 0);
  REQUIRE_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  pthread_t thread;
  REQUIRE_EQ(pthread_create(&thread, &attr, RunDeep, &results), 0);
  REQUIRE_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  EXPECT(results.equal_to_copy);
  EXPECT_FALSE(results.equal_to_different);

  // Each three levels (concatenation with its literal, star, capture) take four visits, so the
  // budget ends after 250,000 captures, and the next node gets the one short visit.
  EXPECT_EQ(results.captures, 250000);
  EXPECT_EQ(CountOf(results.captures_log, "NumCapturesWalker::ShortVisit called"), 1);

  EXPECT(results.simplified_to_null);
  EXPECT_EQ(CountOf(results.simplify_log, "CoalesceWalker::ShortVisit called"), 1);

  const std::string suffix = " [truncated]";
  REQUIRE_GT(results.printed.size(), suffix.size());
  EXPECT_EQ(results.printed.substr(results.printed.size() - suffix.size()), suffix);
  EXPECT_EQ(results.printed.substr(0, 8), "x(x(x(x(");

  EXPECT_EQ(results.destroy_log, "");
}

}  // namespace
}  // namespace rex
