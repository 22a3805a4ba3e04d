// Scalar access through reflection (GetInt32, SetInt32, GetRepeatedInt64, AddInt32) against the
// generated accessors on the same messages. Reflection pays the usage checks and about three
// dependent loads (descriptor, schema, offset word) where the accessor pays one load.
#include <cstdint>
#include <vector>

#include "bench/harness.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_types.msg.h"

namespace {

constexpr int kMessages = 64;  // a power of two: the index is a mask
constexpr int kOps = 1 << 20;
constexpr int kAddsPerClear = 256;  // elements per message before it is cleared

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
    for (int e = 0; e < kMessages; ++e) messages[m].mutable_r_i64()->Add(int64_t{m} * e);
  }

  bench::Compare(
      "GetInt32", "accessor", kOps,
      [&] {
        int64_t sum = 0;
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
  return 0;
}
