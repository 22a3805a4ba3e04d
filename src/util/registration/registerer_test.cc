/*
 * Exercises the registry through growth, concurrent reads and a failed lookup. Objects are
 * compared by address, because the registry hands back the very pointer it was given. The growth
 * test fills the process-wide registry of Plugin and counts on finding it empty.
 */
#include "util/registration/registerer.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using util_registration::internal::Registry;

struct Plugin {
  std::string name;
};

TEST_CASE("An empty registry lists no names") {
  // A local type gets a registry of its own, which no other test can fill.
  struct NothingRegistered {};
  EXPECT(util_registration::Registerer<NothingRegistered>::GetNames().empty());
  Registry registry;
  EXPECT(registry.GetNames().empty());
  EXPECT_EQ(registry.BucketCountForTesting(), 4u);
}

TEST_CASE("Registry lists names sorted and finds each object, across growth") {
  Registry* registry = util_registration::internal::GetRegistry<Plugin>();
  Plugin b{"b"}, a{"a"}, c{"c"};
  EXPECT(registry->Add("b", &b));
  EXPECT(registry->Add("a", &a));
  EXPECT(registry->Add("c", &c));
  EXPECT_FALSE(registry->Add("a", &b));  // the first registration of a name stays
  EXPECT_EQ(util_registration::Registerer<Plugin>::GetNames(),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(util_registration::Registerer<Plugin>::Lookup("a"), &a);

  // Sized up front: the registry keeps pointers to the elements, so they must not move.
  std::vector<Plugin> many(100);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].name = "p" + std::to_string(1000 + i);
    REQUIRE(registry->Add(many[i].name, &many[i]));
  }
  // 103 entries take four doublings, at entries 9, 17, 33 and 65, which ends at 64 buckets.
  EXPECT_GT(registry->BucketCountForTesting(), 4u);
  const size_t buckets = registry->BucketCountForTesting();
  EXPECT_EQ(buckets & (buckets - 1), 0u);
  for (const Plugin& p : many) EXPECT_EQ(registry->Lookup(p.name)->object, &p);
  EXPECT_EQ(registry->Lookup("b")->object, &b);
  const std::vector<std::string> names = registry->GetNames();
  EXPECT_EQ(names.size(), 103u);
  EXPECT(std::is_sorted(names.begin(), names.end()));
}

TEST_CASE("Registry lookups run without locks while entries are added") {
  Registry registry;
  constexpr int kEntries = 2000;
  std::vector<int> objects(kEntries);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The writer raises published only after Add returns, so names 0 to n - 1 have to be found;
      // a miss would be fatal to the whole process.
      const int n = published.load();
      for (int i = 0; i < n; i += 97) {
        EXPECT_EQ(registry.Lookup(std::to_string(i))->object, &objects[i]);
      }
      // At least n, since the writer may have added more after n was read.
      EXPECT_GE(registry.GetNames().size(), static_cast<size_t>(n));
    }
  });
  for (int i = 0; i < kEntries; ++i) {
    registry.Add(std::to_string(i), &objects[i]);
    published.store(i + 1);
  }
  done.store(true);
  // The reader has to finish before registry and objects go out of scope.
  reader.join();
  EXPECT_EQ(registry.GetNames().size(), static_cast<size_t>(kEntries));
}

TEST_CASE("Registry lookup of an unknown name dies in a child process with the hint") {
  // The failed check ends its process, so it runs in a child whose output can be searched.
  const testing::ChildResult result = testing::RunInChild([] {
    Registry registry;
    registry.Lookup("missing");
  });
  EXPECT(result.Aborted());
  EXPECT(result.output.find("Check failed: item != objects_.end()") != std::string::npos);
  EXPECT(result.output.find(
             ": Object \"missing\" hasn't been defined; maybe you forgot to link the library "
             "containing this class, or BUILD rule of the library is missing \"alwayslink = 1\"? "
             "This could also occur as the result of the job being killed by Tesk (especially if "
             "the error was sporadic).") != std::string::npos);
}

}  // namespace
