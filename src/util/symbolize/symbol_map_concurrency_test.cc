// Lookups on several threads: the first ones finalize a map that is still building, exactly once;
// the cached map is built once for all first callers.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "util/symbolize/symbol_map.h"

namespace util {
namespace {

constexpr int kThreads = 8;
constexpr int kSymbols = 5000;

// Runs `body(i)` on kThreads threads released together.
template <typename Body>
void OnThreads(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load(std::memory_order_acquire)) {
      }
      body(i);
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
}

TEST_CASE("Concurrent first lookups finalize a building map once") {
  for (int level : {0, 3}) {
    CAPTURE(level);
    std::vector<std::string> names;
    for (int i = 0; i < kSymbols; ++i) names.push_back("fn" + std::to_string(i));
    SymbolMap map(false, level);
    // Added in reverse: finalizing must sort them before any answer is right.
    for (int i = kSymbols - 1; i >= 0; --i) {
      const std::string& name = names[i];
      REQUIRE(map.AddSymbol(name.c_str(), name.c_str() + name.size() + 1, 0x1000 + 0x10 * i, 8));
    }
    std::atomic<int> wrong{0};
    OnThreads([&](int t) {
      for (int i = t; i < kSymbols; i += kThreads) {
        const char* name = nullptr;
        if (!map.GetSymbolInfoAtPosition(0x1000 + 0x10 * i + 7, &name, nullptr, nullptr) ||
            names[i] != name) {
          wrong.fetch_add(1);
        }
      }
    });
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST_CASE("Concurrent first callers of GetCached share one map (fresh process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Concurrent first callers of GetCached share one map (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  SymbolMap* seen[kThreads] = {};
  std::string names[kThreads];
  OnThreads([&](int t) {
    seen[t] = SymbolMap::GetCached();
    names[t] = seen[t]->GetDemangledSymbolAtPosition(
        reinterpret_cast<uintptr_t>(&SymbolMap::IsCacheInitialized));
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(names[t], "util::SymbolMap::IsCacheInitialized()");
  }
  EXPECT(SymbolMap::IsCacheInitialized());
}

}  // namespace
}  // namespace util
