/*
 * Checks the glob matcher, the lookup from file name to level, and the rewriting of cached levels,
 * first on one thread and then under contention. Each test that needs a manager builds its own, so
 * settings neither carry over between tests nor touch the process-wide manager. Sites are passed
 * to RegisterAndInitialize directly; once a site has a cached level, IsEnabled answers from it
 * alone, which lets the tests observe what an update wrote.
 */
#include "core/log/internal/vlog_config.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace core {
namespace log_internal {
namespace {

TEST_CASE("SafeFNMatch") {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Brackets and backslashes are literal bytes here. "a*b?" fails on "acbbxb" because '?' must
  // take the final 'b', leaving the pattern's 'b' to face 'x'.
  const Case cases[] = {
      {"*", "", true},         {"", "", true},         {"", "a", false},
      {"a*", "a", true},       {"?", "", false},       {"a/*", "a/b/c", true},
      {"a?c", "a/c", true},    {"*c", "abc", true},    {"*b", "abc", false},
      {"a**", "a", true},      {"a*c*e", "abcde", true}, {"a*c*e", "abcdf", false},
      {"abc", "abd", false},   {"abc", "ab", false},   {"ab", "abc", false},
      {"[a]", "a", false},     {"[a]", "[a]", true},   {"\\*", "*", false},
      {"a*b?", "acbbxb", false}, {"*?a", "bba", true}, {"a*b*", "a/bx", true},
  };
  // Retrying every star on a mismatch would take exponential time here.
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string many_a(200, 'a');
  EXPECT_FALSE(SafeFNMatch(stars, many_a));
  EXPECT(SafeFNMatch(stars, many_a + "b"));
  for (const Case& c : cases) {
    CAPTURE(std::string(c.pattern));
    CAPTURE(std::string(c.text));
    EXPECT_EQ(SafeFNMatch(c.pattern, c.text), c.match);
  }
}

TEST_CASE("vmodule patterns and the files they give levels to") {
  struct Case {
    const char* vmodule;
    int global;
    const char* file;
    int level;
  };
  // The level follows the last '=', so "x=1=5" gives glob "x=1" level 5. In "a?c=1,a*c=2" the
  // first glob matches the text "a*c", so the second entry is dropped and "abbc.cc" falls back to
  // the global 0. "-inl.h" loses both its extension and "-inl", leaving an empty stem that only
  // the empty glob of "=4" matches.
  const Case cases[] = {
      {"foo=2", 0, "dir/foo.cc", 2},
      {"foo=2", 0, "dir/foo-inl.h", 2},
      {"foo=2", 0, "dir/foobar.cc", 0},
      {"foo=2", 1, "dir/bar.cc", 1},
      {"foo=2,foo=3", 0, "foo.cc", 2},
      {"*=-32768", 4, "any/file.cc", 4},
      {"bar,bar=x,baz=1", 0, "bar.cc", 0},
      {"bar,bar=x,baz=1", 0, "baz.cc", 1},
      {"=1", 0, "dir/.hidden", 1},
      {"=1", 0, "foo.cc", 0},
      {"a?c=1,a*c=2", 0, "abbc.cc", 0},
      {"a?c=1,a*c=2", 0, "abc.cc", 1},
      {"foo*=3", 0, "a/b/foo_bar-inl.h", 3},
      {"b/foo*=3", 0, "a/b/foo_bar-inl.h", 0},
      {"*/foo*=3", 0, "a/b/foo_bar-inl.h", 3},
      {"a/b/foo_bar=3", 0, "a/b/foo_bar-inl.h", 3},
      {"x=1=5", 0, "x=1.cc", 5},
      {" foo=2", 0, "foo.cc", 0},
      {"foo=2,*=1", 0, "other.cc", 1},
      {"-inl=4", 0, "-inl.h", 0},
      {"=4", 0, "-inl.h", 4},
      {"", 3, "foo.cc", 3},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.vmodule));
    CAPTURE(std::string(c.file));
    VLogSiteManager manager;
    manager.UpdateGlobalV(c.global);
    manager.UpdateVModule(c.vmodule);
    EXPECT_EQ(manager.LogLevel(c.file), c.level);
  }
}

TEST_CASE("Sites take their level on first test and follow every later change") {
  static constinit VLogSite foo_a("src/foo.cc");
  static constinit VLogSite foo_b("src/foo.cc");
  static constinit VLogSite bar("src/bar.cc");
  VLogSiteManager manager;
  EXPECT_EQ(manager.RegisterAndInitialize(&foo_a), 0);
  EXPECT_EQ(manager.RegisterAndInitialize(&bar), 0);
  // A second registration links nothing twice and keeps the level.
  EXPECT_EQ(manager.RegisterAndInitialize(&foo_a), 0);
  EXPECT(foo_a.IsEnabled(0));
  EXPECT_FALSE(foo_a.IsEnabled(1));

  EXPECT_EQ(manager.UpdateGlobalV(2), 0);
  EXPECT(foo_a.IsEnabled(2));
  EXPECT(bar.IsEnabled(2));
  EXPECT_FALSE(bar.IsEnabled(3));
  // A site registered after the change gets the new level.
  EXPECT_EQ(manager.RegisterAndInitialize(&foo_b), 2);

  // The foo sites go to 5, while bar matches no pattern and stays at the global 2.
  manager.UpdateVModule("foo=5");
  EXPECT(foo_a.IsEnabled(5));
  EXPECT(foo_b.IsEnabled(5));
  EXPECT_FALSE(bar.IsEnabled(3));
  EXPECT_EQ(manager.UpdateGlobalV(2), 2);  // unchanged
  // An empty list clears the patterns, so the foo sites drop from 5 back to the global 2.
  manager.UpdateVModule("");
  EXPECT_FALSE(foo_a.IsEnabled(3));
  EXPECT(foo_b.IsEnabled(2));
}

TEST_CASE("Concurrent registrations and updates leave every site at the newest level") {
  constexpr int kThreads = 4;
  constexpr int kSitesPerThread = 50;
  static const char* const kFiles[] = {"a.cc", "b.cc", "c.cc"};
  // The manager links sites by address and a VLogSite cannot be copied or moved, so each is held
  // through a pointer that vector growth leaves valid.
  std::vector<std::unique_ptr<VLogSite>> sites;
  for (int i = 0; i < kThreads * kSitesPerThread; ++i) {
    sites.push_back(std::make_unique<VLogSite>(kFiles[i % 3]));
  }
  VLogSiteManager manager;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kSitesPerThread; ++i) {
        // Every thread registers its own sites and races for a shared one.
        manager.RegisterAndInitialize(sites[static_cast<size_t>(t * kSitesPerThread + i)].get());
        // These are the first 50 sites, which thread 0 also registers as its own, so all four
        // threads can compete to link one site.
        manager.RegisterAndInitialize(sites[static_cast<size_t>(i)].get());
      }
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) {
    }
    for (int v = 1; v <= 20; ++v) {
      manager.UpdateGlobalV(v);
      manager.UpdateVModule(v % 2 == 0 ? "b=7" : "c=9");
    }
  });
  go.store(true);
  for (std::thread& t : threads) t.join();
  // The last update: v 20, b files at 7.
  int b_sites = 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    // Files repeat in threes, so index 1, 4, 7 and so on is "b.cc". The "c=9" list of round 19 was
    // replaced in round 20, which puts c sites at 20 like a sites.
    const bool b = i % 3 == 1;
    b_sites += b;
    EXPECT_EQ(sites[i]->IsEnabled(20), !b);
    EXPECT_FALSE(sites[i]->IsEnabled(21));
    EXPECT(sites[i]->IsEnabled(7));
    EXPECT_EQ(sites[i]->IsEnabled(8), !b);
  }
  EXPECT_GT(b_sites, 0);
}

}  // namespace
}  // namespace log_internal
}  // namespace core
