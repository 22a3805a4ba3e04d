// Scalar access through reflection (GetInt32, SetInt32, GetRepeatedInt64, AddInt32) against the
// generated accessors on the same messages. Reflection pays the usage checks and about three
// dependent loads (descriptor, schema, offset word) where the accessor pays one load.
// String and sub-message access: GetStringReference (goal: at most 8 times the accessor),
// SetString and AddMessage (goal: at most 2 times).
#include <cstdint>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_strings.msg.h"
#include "msg/testing/reflection_types.msg.h"

namespace {

// Each operation is timed over the same 64 messages, once through msg::Reflection with a field
// descriptor looked up beforehand and once through the generated accessor. The loops spread their
// operations over the messages by masking the counter, and return a sum or a size so that the work
// has a result. Messages keep their contents between comparisons, so order matters: GetInt32 reads
// the starting values because SetInt32 comes after it. main covers the scalar fields, then calls
// StringAndMessageBench, which has messages of its own.
constexpr int kMessages = 64;  // a power of two: the index is a mask
constexpr int kOps = 1 << 20;
constexpr int kAddsPerClear = 256;  // elements per message before it is cleared

constexpr double kReadGoal = 8;
constexpr double kWriteGoal = 2;

void StringAndMessageBench() {
  // The reflection object and descriptors taken from the first message serve all 64, since they
  // share one type.
  std::vector<rstrings::Strings> messages(kMessages);
  const msg::Reflection& r = *messages[0].GetReflection();
  const msg::Descriptor* type = messages[0].GetDescriptor();
  const msg::FieldDescriptor* b = type->FindFieldByName("b");
  const msg::FieldDescriptor* r_leaf = type->FindFieldByName("r_leaf");
  // Values that fit the string's own buffer, so that a set measures the access, not malloc.
  const std::string values[4] = {"alpha", "beta", "gamma", "delta"};
  for (int m = 0; m < kMessages; ++m) messages[m].set_b(values[m & 3]);

  bench::Compare(
      "GetStringReference", "accessor", kOps,
      [&] {
        // The lengths 5, 4, 5 and 5 come round evenly, so both sides should reach 262144 * 19 =
        // 4980736.
        size_t sum = 0;
        // Declared outside the loop, so its construction is not charged to each read.
        std::string scratch;
        for (int i = 0; i < kOps; ++i) {
          sum += r.GetStringReference(messages[i & (kMessages - 1)], b, &scratch).size();
        }
        return sum;
      },
      [&] {
        size_t sum = 0;
        for (int i = 0; i < kOps; ++i) {
          const rstrings::Strings& m = messages[i & (kMessages - 1)];
          // Without this the compiler could fold an inlined accessor across passes, leaving no
          // per-call cost to compare.
          bench::DoNotOptimize(m);
          sum += m.b().size();
        }
        return sum;
      },
      bench::Options{2, 11, kReadGoal});
  bench::Compare(
      "SetString", "accessor", kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          // 64 is a multiple of 4, so a message gets the same value on every visit: passes 7 and
          // 71 both store "delta" in message 7. String lengths therefore stay constant throughout.
          r.SetString(&messages[i & (kMessages - 1)], b, values[i & 3]);
        }
        return messages[7].b().size();
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rstrings::Strings& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          m.set_b(values[i & 3]);
        }
        return messages[7].b().size();
      },
      bench::Options{2, 11, kWriteGoal});
  // Elements are cleared and reused, as a parser or merger through reflection reuses them.
  bench::Compare(
      "AddMessage", "accessor", kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rstrings::Strings& m = messages[i & (kMessages - 1)];
          // A run visits each message 1048576 / 64 = 16384 times. The clear comes on the visit
          // after the 256th add, so a run ends with 256 elements in place and the next run, from
          // either side, begins by clearing them.
          if (m.r_leaf_size() == kAddsPerClear) m.clear_r_leaf();
          r.AddMessage(&m, r_leaf);
        }
        return messages[3].r_leaf_size();
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rstrings::Strings& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          // The clear is timed on both sides through the same generated call, so the add is what
          // differs.
          if (m.r_leaf_size() == kAddsPerClear) m.clear_r_leaf();
          m.add_r_leaf();
        }
        return messages[3].r_leaf_size();
      },
      bench::Options{2, 11, kWriteGoal});
}

}  // namespace

int main() {
  std::vector<rtypes::Typed> messages(kMessages);
  const msg::Reflection& r = *messages[0].GetReflection();
  const msg::Descriptor* type = messages[0].GetDescriptor();
  const msg::FieldDescriptor* i32 = type->FindFieldByName("i32");
  const msg::FieldDescriptor* r_i64 = type->FindFieldByName("r_i64");
  const msg::FieldDescriptor* r_i32 = type->FindFieldByName("r_i32");
  for (int m = 0; m < kMessages; ++m) {
    messages[m].set_i32(m);
    // With 64 elements per message, the message mask also bounds the element index. Element e of
    // message m holds m * e, so element 3 of message 5 is 15.
    for (int e = 0; e < kMessages; ++e) messages[m].mutable_r_i64()->Add(int64_t{m} * e);
  }

  bench::Compare(
      "GetInt32", "accessor", kOps,
      [&] {
        int64_t sum = 0;
        // Each message is read 16384 times and the values 0 to 63 add up to 2016, so both sides
        // should return 33030144.
        for (int i = 0; i < kOps; ++i) sum += r.GetInt32(messages[i & (kMessages - 1)], i32);
        return sum;
      },
      [&] {
        int64_t sum = 0;
        for (int i = 0; i < kOps; ++i) {
          const rtypes::Typed& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          sum += m.i32();
        }
        return sum;
      });
  bench::Compare(
      "SetInt32", "accessor", kOps,
      [&] {
        // The last pass to reach message 7 is i = 1048519, which is the value both sides should
        // return.
        for (int i = 0; i < kOps; ++i) r.SetInt32(&messages[i & (kMessages - 1)], i32, i);
        return messages[7].i32();
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rtypes::Typed& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          m.set_i32(i);
        }
        return messages[7].i32();
      });
  bench::Compare(
      "GetRepeatedInt64", "accessor", kOps,
      [&] {
        int64_t sum = 0;
        for (int i = 0; i < kOps; ++i) {
          // The element index moves on after all 64 messages have been visited: pass 200 reads
          // element 3 of message 8, which holds 24. The pairs repeat after 4096 passes.
          sum +=
              r.GetRepeatedInt64(messages[i & (kMessages - 1)], r_i64, (i >> 6) & (kMessages - 1));
        }
        return sum;
      },
      [&] {
        int64_t sum = 0;
        for (int i = 0; i < kOps; ++i) {
          const rtypes::Typed& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          sum += m.r_i64().Get((i >> 6) & (kMessages - 1));
        }
        return sum;
      });
  bench::Compare(
      "AddInt32", "accessor", kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rtypes::Typed& m = messages[i & (kMessages - 1)];
          // Holds the field to 256 elements with the same cycle as AddMessage, so memory stays
          // bounded however many runs are made.
          if (m.r_i32().size() == kAddsPerClear) m.mutable_r_i32()->Clear();
          r.AddInt32(&m, r_i32, i);
        }
        return messages[3].r_i32().size();
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          rtypes::Typed& m = messages[i & (kMessages - 1)];
          bench::DoNotOptimize(m);
          if (m.r_i32().size() == kAddsPerClear) m.mutable_r_i32()->Clear();
          m.mutable_r_i32()->Add(i);
        }
        return messages[3].r_i32().size();
      });

  StringAndMessageBench();
  return 0;
}
