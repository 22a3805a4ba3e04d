// The differential stress: one seed run over the process allocator and over the C library's, the
// invalid and impossible requests answered alike (except where this allocator decides otherwise),
// and the process allocator's resident size back near its start once everything is freed.
// VORNEL_MALLOC_STRESS_SECONDS sizes the runs (a few seconds by default, minutes by hand), and
// VORNEL_MALLOC_STRESS_SEED picks the seed.
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

#if defined(PCMALLOC_STRESS_OURS) && defined(PCMALLOC_STRESS_GLIBC)

struct StressRun {
  std::map<int, std::vector<std::string>> outcomes;  // by thread, in the thread's order
  uint64_t operations = 0;
  uint64_t live_peak = 0;
  int64_t resident_before = -1;
  int64_t resident_after = -1;
};

StressRun ParseStressRun(const std::string& output) {
  StressRun run;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "operations") {
      words >> run.operations;
    } else if (first == "live") {
      words >> first >> run.live_peak;
    } else if (first == "resident") {
      words >> run.resident_before >> run.resident_after;
    } else {
      // "<thread> <n> <request> -> <outcome>"
      const size_t request = line.find(' ', line.find(' ') + 1) + 1;
      run.outcomes[atoi(first.c_str())].push_back(line.substr(request));
    }
  }
  return run;
}

// The requests that this allocator answers otherwise than the C library, and what it answers:
// aligned_alloc with an alignment of 0 or 3 fails with EINVAL here; and an aligned nothrow new
// of a size that wraps once rounded up to the alignment fails here, where the C++ library's
// returns a small block.
struct DecidedRequest {
  const char* request_prefix;
  const char* outcome;  // ours; null: any
};
constexpr DecidedRequest kDecidedRequests[] = {
    {"aligned_alloc(0,", " -> null errno 22"},
    {"aligned_alloc(3,", " -> null errno 22"},
    {"new nothrow(18446744073709551615, aligned)", " -> null"},
    {"new nothrow(18446744073709547520, aligned)", " -> null"},
    {"new[] nothrow(18446744073709551615, aligned)", " -> null"},
    {"new[] nothrow(18446744073709547520, aligned)", " -> null"},
};

const DecidedRequest* Decided(const std::string& line) {
  for (const DecidedRequest& d : kDecidedRequests) {
    if (line.rfind(d.request_prefix, 0) == 0) return &d;
  }
  return nullptr;
}

TEST_CASE("The differential stress answers every invalid request as the C library does and "
          "returns its memory (program)") {
  const char* seed_env = getenv("VORNEL_MALLOC_STRESS_SEED");
  const std::string seed = seed_env != nullptr ? seed_env : "1";
  const std::string env = "VORNEL_MALLOC_STRESS_SEED=" + seed + " ";
  CAPTURE(seed);
  // A failed check exits non-zero, which fails RunCommand with the program's messages.
  const StressRun ours = ParseStressRun(testing::RunCommand(env + PCMALLOC_STRESS_OURS));
  const StressRun glibc = ParseStressRun(testing::RunCommand(env + PCMALLOC_STRESS_GLIBC));
  CAPTURE(ours.operations);
  CAPTURE(glibc.operations);
  REQUIRE_EQ(ours.outcomes.size(), 8u);
  REQUIRE_EQ(glibc.outcomes.size(), 8u);
  size_t compared = 0;
  size_t decided = 0;
  for (const auto& [thread, lines] : ours.outcomes) {
    const std::vector<std::string>& theirs = glibc.outcomes.at(thread);
    const size_t n = lines.size() < theirs.size() ? lines.size() : theirs.size();
    for (size_t i = 0; i < n; ++i) {
      CAPTURE(thread);
      const DecidedRequest* decided_request = Decided(lines[i]);
      if (decided_request != nullptr) {
        ++decided;
        // The same request; ours answers as this allocator decides.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(" -> ")),
                  theirs[i].substr(0, theirs[i].find(" -> ")));
        if (decided_request->outcome != nullptr) {
          CAPTURE(lines[i]);
          EXPECT(lines[i].find(decided_request->outcome) != std::string::npos);
        }
        continue;
      }
      ++compared;
      if (lines[i] != theirs[i]) {
        EXPECT_EQ(lines[i], theirs[i]);
      }
    }
  }
  CAPTURE(compared);
  EXPECT_GE(compared, 500u);
  EXPECT_GT(decided, 0u);

  // The live set stays within its cap, whatever the threads race for.
  EXPECT_GT(ours.live_peak, 0u);
  EXPECT_LE(ours.live_peak, uint64_t{512} << 20);
  EXPECT_LE(glibc.live_peak, uint64_t{512} << 20);

  CAPTURE(ours.resident_before);
  CAPTURE(ours.resident_after);
  REQUIRE_GT(ours.resident_before, 0);
  EXPECT_LE(ours.resident_after,
            ours.resident_before + (int64_t{16} << 20) + ours.resident_before / 10);
}

#endif

}  // namespace
