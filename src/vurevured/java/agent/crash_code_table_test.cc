#include "vurevured/java/agent/crash_code_table.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "testing/test.h"

namespace vurevured_java_agent {
namespace crash_code_table {
namespace {

const void* At(uintptr_t address) { return reinterpret_cast<const void*>(address); }
jmethodID Method(uintptr_t id) { return reinterpret_cast<jmethodID>(id); }

// "name" or "#method" of the owner of `pc`; "" when there is none.
std::string OwnerOf(uintptr_t pc) {
  Owner owner;
  if (!Find(At(pc), &owner)) return "";
  if (owner.method != nullptr) {
    return "#" + std::to_string(reinterpret_cast<uintptr_t>(owner.method));
  }
  return owner.name;
}

// The tests use addresses below any the JVM's code may have (its events may fill the table in this
// process) and remove what they add.
TEST_CASE("The crash code table finds the range holding an address; later code replaces what "
          "it overlaps") {
  AddNamedCode("Interpreter", At(0x1000), 0x100);
  AddCompiledMethod(Method(7), At(0x2000), 0x40);
  AddNamedCode("", At(0x3000), 0x10);
  AddNamedCode(std::string(100, 'x').c_str(), At(0x4000), 0x10);
  AddNamedCode("empty", At(0x5000), 0);  // nothing
  AddCompiledMethod(nullptr, At(0x6000), 0x10);  // nothing
  const struct {
    uintptr_t pc;
    std::string owner;
  } cases[] = {
      {0xfff, ""},
      {0x1000, "Interpreter"},
      {0x10ff, "Interpreter"},
      {0x1100, ""},
      {0x2020, "#7"},
      {0x3000, "generated code"},
      {0x4000, std::string(Owner::kNameBytes - 1, 'x')},
      {0x5000, ""},
      {0x6000, ""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.pc);
    EXPECT_EQ(OwnerOf(c.pc), c.owner);
  }

  // New code over the end of the interpreter's range and the start of the method's replaces
  // both; an unload removes only the range that starts at its address.
  AddCompiledMethod(Method(9), At(0x10f0), 0xf20);
  EXPECT_EQ(OwnerOf(0x1000), "");
  EXPECT_EQ(OwnerOf(0x2030), "");
  EXPECT_EQ(OwnerOf(0x1ff0), "#9");
  Remove(At(0x1100));
  EXPECT_EQ(OwnerOf(0x1100), "#9");
  Remove(At(0x10f0));
  EXPECT_EQ(OwnerOf(0x1100), "");
  EXPECT_EQ(OwnerOf(0x3000), "generated code");
  for (uintptr_t start : {0x3000, 0x4000}) Remove(At(start));
  EXPECT_EQ(OwnerOf(0x3000), "");
}

TEST_CASE("The crash code table holds more ranges than one block of slots and reuses freed ones") {
  constexpr uintptr_t kBase = 0x100000;
  constexpr uintptr_t kCount = 10000;
  for (uintptr_t i = 0; i < kCount; ++i) AddCompiledMethod(Method(i + 1), At(kBase + 16 * i), 16);
  EXPECT_EQ(OwnerOf(kBase + 16 * (kCount - 1) + 15), "#" + std::to_string(kCount));
  EXPECT_EQ(OwnerOf(kBase + 16 * 4242), "#4243");
  for (uintptr_t i = 0; i < kCount; i += 2) Remove(At(kBase + 16 * i));
  EXPECT_EQ(OwnerOf(kBase + 16 * 4242), "");
  EXPECT_EQ(OwnerOf(kBase + 16 * 4243), "#4244");
  AddNamedCode("again", At(kBase + 16 * 4242), 16);
  EXPECT_EQ(OwnerOf(kBase + 16 * 4242 + 8), "again");
  for (uintptr_t i = 0; i < kCount; ++i) Remove(At(kBase + 16 * i));
  EXPECT_EQ(OwnerOf(kBase + 16 * 4243), "");
}

// A reader that races the writer sees an entry whole or not at all: the range and the name it
// finds always belong together.
TEST_CASE("Concurrent: a reader of the crash code table never sees a range with another's name") {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      Owner owner;
      if (Find(At(0x9010), &owner)) {
        seen.fetch_add(1, std::memory_order_relaxed);
        if (std::string(owner.name) != "long-range" || owner.method != nullptr) torn.fetch_add(1);
      }
      if (Find(At(0x9004), &owner)) {
        const std::string name = owner.name;
        if (name != "short-range" && name != "long-range") torn.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 20000 || seen.load(std::memory_order_relaxed) == 0; ++i) {
    AddNamedCode("short-range", At(0x9000), 0x10);
    AddNamedCode("long-range", At(0x9000), 0x20);
    Remove(At(0x9000));
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace crash_code_table
}  // namespace vurevured_java_agent
