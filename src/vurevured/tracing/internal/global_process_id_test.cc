/*
 * Checks the id at two levels: the internal helpers with fixed inputs, where exact results or
 * differences can be stated, and the process's real id, where only consistency can be. The real id
 * differs from run to run, so those tests compare one way of reading it with another: between
 * threads, as displayed text and through the exported variable.
 */
#include "vurevured/tracing/internal/global_process_id.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stats/io/internal/exported_variable_list.h"
#include "stats/io/internal/global_state.h"
#include "testing/test.h"
#include "util/iobuffer/iobuffer.h"

namespace vurevured {
namespace tracing {
namespace {

TEST_CASE("The global process id is computed once, by racing first callers (threads)") {
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so the captured references stay valid,
  // and each thread writes only its own element.
  for (uint64_t& id : seen) threads.emplace_back([&id] { id = GetGlobalProcessId(); });
  for (std::thread& t : threads) t.join();
  for (uint64_t id : seen) {
    EXPECT_EQ(id, seen[0]);
    EXPECT_NE(id, kReservedGlobalProcessId);
  }
  EXPECT_EQ(GetGlobalProcessId(), seen[0]);
}

TEST_CASE("A computed 0 is discarded and computed again") {
  // The two zeros are skipped and the third call gives 7; the 9 is there to show that the loop
  // stops at the first usable value, hence 3 calls.
  const std::vector<uint64_t> results = {0, 0, 7, 9};
  size_t calls = 0;
  EXPECT_EQ(internal::ComputeUnreservedId([&] { return results[calls++]; }), 7u);
  EXPECT_EQ(calls, 3u);
}

TEST_CASE("Every input word changes the mixed id") {
  // Each call below changes one input by the smallest step and keeps the rest; the last repeats
  // the base inputs to show that the mix has no hidden state.
  const uint64_t base = internal::MixGlobalProcessId("host", 1700000000, 4242, 0x123456789);
  EXPECT_NE(internal::MixGlobalProcessId("hosu", 1700000000, 4242, 0x123456789), base);
  EXPECT_NE(internal::MixGlobalProcessId("host", 1700000001, 4242, 0x123456789), base);
  EXPECT_NE(internal::MixGlobalProcessId("host", 1700000000, 4243, 0x123456789), base);
  EXPECT_NE(internal::MixGlobalProcessId("host", 1700000000, 4242, 0x12345678a), base);
  EXPECT_EQ(internal::MixGlobalProcessId("host", 1700000000, 4242, 0x123456789), base);
}

TEST_CASE("The displayed id is 0x and all 64 bits in lower-case hexadecimal") {
  struct Case {
    uint64_t id;
    std::string text;
  } cases[] = {
      {1, "0x1"},
      {0xabcdef, "0xabcdef"},
      {0x1234567800000000, "0x1234567800000000"},
      {0xFFFFFFFFFFFFFFFF, "0xffffffffffffffff"},
  };
  // 0x1234567800000000 has an empty low half, so a 32-bit conversion would print "0x0"; the
  // all-ones id gives the longest text.
  for (const Case& c : cases) {
    CAPTURE(c.text);
    EXPECT_EQ(internal::FormatGlobalProcessId(c.id), c.text);
  }
  EXPECT_EQ(GetDisplayableGlobalProcessId(), internal::FormatGlobalProcessId(GetGlobalProcessId()));
}

TEST_CASE("The id is exported as global-process-id") {
  const std::vector<ExportedVariableList*> lists =
      expvar::internal::GlobalState::Get()->ListsNamed("global-process-id");
  // Must hold before lists[0] is used below.
  REQUIRE_EQ(lists.size(), 1u);
  EXPECT_EQ(std::string(lists[0]->doc()),
            "vurevured/tracing/internal/global_process_id:30: The process's global pid.");
  IOBuffer buffer(64, 16, 0);
  lists[0]->PrintMe(&buffer);
  std::string text;
  DataPositionBase position(&buffer);
  // The printed text may lie in several pieces of the buffer, so each contiguous span is appended
  // and skipped until an empty one marks the end.
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    text.append(span);
    position.Skip(span.size());
  }
  EXPECT_EQ(text, GetDisplayableGlobalProcessId());
}

}  // namespace
}  // namespace tracing
}  // namespace vurevured
