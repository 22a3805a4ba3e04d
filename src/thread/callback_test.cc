/*
 * Checks that a converted callback owns its callable, forwards references and can be made only
 * once per binder. The pointer type on the left picks the argument type, and since Run leaves a
 * repeatable callback alive, the tests delete it themselves.
 */
#include "thread/callback.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

TEST_CASE("ToCallback makes a repeatable callback that owns a move-only callable") {
  auto seen = std::make_shared<std::vector<int>>();
  // Taken before `seen` moves into the lambda; afterwards the callable holds the sole lasting
  // strong reference, so expiry proves that it was destroyed.
  std::weak_ptr<std::vector<int>> watch = seen;
  auto owned = std::make_unique<int>(100);
  Callback1<int>* callback = util::functional::ToCallback(
      [seen = std::move(seen), owned = std::move(owned)](int v) { seen->push_back(*owned + v); });
  EXPECT(callback->IsRepeatable());
  callback->CheckIsRepeatable();
  callback->Run(1);
  callback->Run(2);
  callback->Run(3);
  REQUIRE_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), (std::vector<int>{101, 102, 103}));
  delete callback;  // frees the callable with it
  EXPECT(watch.expired());
}

TEST_CASE("ToCallback passes a reference argument through") {
  Callback1<std::string&>* append =
      util::functional::ToCallback([](std::string& s) { s += "x"; });
  std::string text = "a";
  // Run forwards std::string& as an lvalue, so both runs append to `text` itself: a, ax, axx.
  append->Run(text);
  append->Run(text);
  EXPECT_EQ(text, "axx");
  delete append;
}

TEST_CASE("Converting one ToCallback binder twice is fatal (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    auto binder = util::functional::ToCallback([](int) {});
    Callback1<int>* first = binder;
    delete first;
    Callback1<int>* second = binder;
    delete second;
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Returned ToCallback object has already been converted"),
            std::string::npos);
}

}  // namespace
