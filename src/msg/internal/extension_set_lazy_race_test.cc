// Threads that read a lazily held message-set item for the first time at once share one parsed
// message.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags.h"
#include "msg/arena.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/internal/wire_format_verify.h"
#include "msg/reflection.h"
#include "msg/testing/extension_sets.msg.h"
#include "testing/test.h"

VORNEL_DECLARE_bool(eagerly_parse_message_sets);

namespace msg {
namespace internal {
namespace extension_race_test {
namespace {

// A message-set type id registered by hand, with a verify function, so that its items may be
// held lazily.
constexpr int kRaceItemId = 2110;

const bool race_registered = [] {
  ExtensionSet::RegisterMessageExtension(&xsets::Box::default_instance(), kRaceItemId,
                                         WireFormatLite::TYPE_MESSAGE, false, false,
                                         &xsets::Payload::default_instance(), &VerifySimple);
  return true;
}();

TEST_CASE("Threads reading a lazily held message-set item at once get one parsed message") {
  constexpr int kThreads = 8;
  const bool saved = FLAGS_eagerly_parse_message_sets;
  FLAGS_eagerly_parse_message_sets = false;
  // Item { type_id: 2110, message: Payload { v: 5, s: "race" } }.
  const std::string item = {0x0B, 0x10, static_cast<char>(0xBE), 0x10, 0x1A, 8, 0x08, 5,
                            0x12, 4, 'r', 'a', 'c', 'e', 0x0C};
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    Arena arena;
    auto* box = static_cast<xsets::Box*>(
        xsets::Box::default_instance().New(on_arena ? &arena : nullptr));
    REQUIRE(box->ParseFromString(item));
    const ExtensionSet& set = box->GetReflection()->GetExtensionSet(*box);
    REQUIRE(set.HasLazy(kRaceItemId));
    std::atomic<int> ready{0};
    std::vector<const MessageLite*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        seen[t] = &set.GetMessage(kRaceItemId, xsets::Payload::default_instance());
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      CAPTURE(t);
      EXPECT_EQ(seen[t], seen[0]);
    }
    const auto* payload = static_cast<const xsets::Payload*>(seen[0]);
    EXPECT_EQ(payload->v(), 5);
    EXPECT_EQ(payload->s(), "race");
    if (!on_arena) delete box;
  }
  FLAGS_eagerly_parse_message_sets = saved;
}

}  // namespace
}  // namespace extension_race_test
}  // namespace internal
}  // namespace msg
