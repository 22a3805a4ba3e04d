/*
 * Checks when Unref performs and reports the deletion, through a subclass whose destructor bumps a
 * counter owned by the test. The counter outlives the object, so it can be read after the delete.
 */
#include "util/refcount/reference_counted.h"

#include <atomic>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

class Counted : public util::ReferenceCounted {
 public:
  explicit Counted(int* deletions) : deletions_(deletions) {}

 private:
  ~Counted() override { ++*deletions_; }
  int* deletions_;
};

TEST_CASE("Unref deletes at the last reference only") {
  int deletions = 0;
  auto* obj = new Counted(&deletions);
  EXPECT(obj->Unref());
  EXPECT_EQ(deletions, 1);

  // The counter carries on from 1, so a 1 after the next Unref means that nothing was deleted.
  obj = new Counted(&deletions);
  obj->Ref();
  EXPECT_FALSE(obj->Unref());
  EXPECT_EQ(deletions, 1);
  // One reference is left: the next Unref deletes.
  EXPECT(obj->Unref());
  EXPECT_EQ(deletions, 2);
}

TEST_CASE("Unref from many threads deletes exactly once") {
  constexpr int kThreads = 8;
  constexpr int kRefsPerThread = 1000;
  int deletions = 0;
  auto* obj = new Counted(&deletions);
  // 8 * 1000 added references and the initial one make 8001; the threads drop 8000, which leaves
  // one for the last Unref.
  for (int i = 0; i < kThreads * kRefsPerThread; ++i) obj->Ref();
  std::atomic<int> deleted_by{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRefsPerThread; ++i) {
        if (obj->Unref()) deleted_by.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(deleted_by.load(), 0);
  EXPECT_EQ(deletions, 0);
  EXPECT(obj->Unref());
  EXPECT_EQ(deletions, 1);
}

}  // namespace
