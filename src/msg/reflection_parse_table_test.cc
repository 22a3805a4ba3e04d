// The parse table a reflection object builds for its type: built once however many threads ask
// first, and used by the message base's parse.
#include <string>
#include <thread>
#include <vector>

#include "msg/internal/parse_context.h"
#include "msg/internal/parse_table.h"
#include "msg/reflection.h"
#include "msg/testing/wire_kinds.msg.h"
#include "testing/test.h"

namespace msg {
namespace reflection_parse_table_test {
namespace {

TEST_CASE("Threads asking for a type's parse table first all get the one table") {
  // Named's table is asked for nowhere else in this binary.
  const Reflection* reflection = wkinds::Named::default_instance().GetReflection();
  constexpr int kThreads = 8;
  std::vector<const internal::TcParseTableBase*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[static_cast<size_t>(t)] = reflection->GetTcParseTable();
      // Each thread parses through the table as well.
      wkinds::Named named;
      const std::string bytes = "\x0A\x01x\x10\x05";
      const char* ptr;
      internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
      ptr = named.Message::_InternalParse(ptr, &ctx);
      if (ptr == nullptr || named.name() != "x" || named.rank() != 5) {
        seen[static_cast<size_t>(t)] = nullptr;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  REQUIRE(seen[0] != nullptr);
  for (const internal::TcParseTableBase* table : seen) EXPECT_EQ(table, seen[0]);
  EXPECT_EQ(reflection->GetTcParseTable(), seen[0]);
  EXPECT_EQ(seen[0]->default_instance, &wkinds::Named::default_instance());
  const bool reflection_fallback = seen[0]->fallback == &internal::ReflectionParseFallback;
  EXPECT(reflection_fallback);
}

}  // namespace
}  // namespace reflection_parse_table_test
}  // namespace msg
