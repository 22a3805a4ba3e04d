// Threads that ask one dynamic factory for the same types at once get one prototype each, and
// make messages with map fields (whose construction takes the factory's mutex) while others
// are still building types.
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/reflection.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/test.h"

namespace msg {
namespace dynamic_message_race_test {
namespace {

constexpr char kRaceSchema[] = R"(
syntax = "proto2";
package race;
message Leaf { optional int32 v = 1; map<string, Leaf> more = 2; }
message Root { optional Leaf leaf = 1; map<int32, Leaf> leaves = 2; repeated Root roots = 3; }
)";

TEST_CASE("Threads racing for a dynamic type share one prototype and build messages") {
  compiler::Compiler schema_compiler;
  schema_compiler.AddSource("race.schema", kRaceSchema);
  std::string bytes;
  REQUIRE(schema_compiler.Compile("race.schema", &bytes));
  FileDescriptorProto proto;
  REQUIRE(proto.ParseFromString(bytes));
  DescriptorPool pool;
  {
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
    REQUIRE(builder.BuildFile(proto) != nullptr);
  }
  const Descriptor* root = pool.FindMessageTypeByName("race.Root");
  const Descriptor* leaf = pool.FindMessageTypeByName("race.Leaf");
  // Root with one leaf in its map and one nested root.
  const std::string input = std::string("\x12\x06\x08\x01\x12\x02\x08\x07\x1a\x00", 10);

  DynamicMessageFactory factory;
  constexpr int kThreads = 8;
  std::vector<const Message*> roots(kThreads, nullptr);
  std::vector<const Message*> leaves(kThreads, nullptr);
  std::vector<std::string> round_trips(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const size_t i = static_cast<size_t>(t);
      // Half the threads start from the leaf type, half from the root.
      if (t % 2 == 0) leaves[i] = factory.GetPrototype(leaf);
      roots[i] = factory.GetPrototype(root);
      if (t % 2 != 0) leaves[i] = factory.GetPrototype(leaf);
      Message* m = static_cast<Message*>(roots[i]->New(nullptr));
      if (m->ParseFromString(input)) round_trips[i] = m->SerializeAsString();
      delete m;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const size_t i = static_cast<size_t>(t);
    EXPECT_EQ(roots[i], roots[0]);
    EXPECT_EQ(leaves[i], leaves[0]);
    EXPECT_EQ(round_trips[i], input);
  }
  EXPECT_EQ(roots[0]->GetDescriptor(), root);
}

}  // namespace
}  // namespace dynamic_message_race_test
}  // namespace msg
