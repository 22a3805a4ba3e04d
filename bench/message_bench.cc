// Parse and serialise throughput of the table-driven message runtime, on an arena and on the heap,
// against two physical anchors over the same bytes: memcpy, and a hand-written loop that decodes
// (or encodes) the same tags and varints and copies length-delimited payloads into plain arrays.
//
//   scalar-heavy   vtest.Scalars with every scalar field, a string and a bytes field set
//   nested         vtest.Tree with repeated sub-messages and groups, about 16 KiB
//   packed         vtest.Scalars with 1e6 packed int32 values of mixed varint lengths
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "msg/arena.h"
#include "msg/testing/test_messages.h"

namespace {

// One decoded field of the hand-written loop.
struct Record {
  uint32_t tag;
  uint64_t value;
  uint32_t offset;  // payload position in the copy buffer
  uint32_t length;
};

uint64_t ReadVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

void WriteVarint(uint64_t v, char*& p) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}

// Decodes `bytes` one level deep into records; payloads are copied into `payloads`, and packed
// varint runs (fields listed in `packed`) decoded into `numbers`.
struct HandDecoded {
  std::vector<Record> records;
  std::vector<char> payloads;
  std::vector<uint64_t> numbers;
};

size_t HandParse(const std::string& bytes, uint32_t packed_field, HandDecoded& out) {
  out.records.clear();
  out.numbers.clear();
  out.payloads.resize(bytes.size());
  uint32_t copied = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const uint32_t tag = static_cast<uint32_t>(ReadVarint(p));
    Record r{tag, 0, 0, 0};
    switch (tag & 7) {
      case 0:
        r.value = ReadVarint(p);
        break;
      case 1:
        std::memcpy(&r.value, p, 8);
        p += 8;
        break;
      case 5:
        std::memcpy(&r.value, p, 4);
        p += 4;
        break;
      case 2: {
        r.length = static_cast<uint32_t>(ReadVarint(p));
        if ((tag >> 3) == packed_field) {
          const char* stop = p + r.length;
          while (p < stop) out.numbers.push_back(ReadVarint(p));
          break;
        }
        r.offset = copied;
        std::memcpy(out.payloads.data() + copied, p, r.length);
        copied += r.length;
        p += r.length;
        break;
      }
      default:
        break;  // group tags carry nothing
    }
    out.records.push_back(r);
  }
  return out.records.size() + out.numbers.size();
}

size_t HandSerialize(const HandDecoded& in, uint32_t packed_field, std::string& out) {
  char* p = out.data();
  size_t next_number = 0;
  for (const Record& r : in.records) {
    WriteVarint(r.tag, p);
    switch (r.tag & 7) {
      case 0:
        WriteVarint(r.value, p);
        break;
      case 1:
        std::memcpy(p, &r.value, 8);
        p += 8;
        break;
      case 5:
        std::memcpy(p, &r.value, 4);
        p += 4;
        break;
      case 2:
        WriteVarint(r.length, p);
        if ((r.tag >> 3) == packed_field) {
          char* stop = p + r.length;
          while (p < stop) WriteVarint(in.numbers[next_number++], p);
          break;
        }
        std::memcpy(p, in.payloads.data() + r.offset, r.length);
        p += r.length;
        break;
      default:
        break;
    }
  }
  return static_cast<size_t>(p - out.data());
}

// Runs `fn` `reps` times per timed call, so that small messages are timed over many parses.
template <typename Fn>
auto Repeat(int reps, Fn fn) {
  return [reps, fn]() mutable {
    size_t sum = 0;
    for (int i = 0; i < reps; ++i) sum += static_cast<size_t>(fn());
    return sum;
  };
}

template <typename M>
void Run(const std::string& name, const M& message, uint32_t packed_field) {
  const std::string bytes = message.SerializeAsString();
  const int reps = static_cast<int>(std::max<size_t>(1, (size_t{1} << 20) / bytes.size()));
  const auto size = static_cast<int64_t>(bytes.size()) * reps;
  std::printf("%s: %lld bytes (ratios below are time per byte)\n", name.c_str(),
              static_cast<long long>(size));
  HandDecoded decoded;
  std::string copy(bytes.size(), '\0');
  auto parse_arena = Repeat(reps, [&] {
    msg::Arena arena;
    M* m = msg::Arena::Create<M>(&arena, &arena);
    return m->ParseFromString(bytes);
 });
  auto parse_heap = Repeat(reps, [&] {
    M m;
    return m.ParseFromString(bytes);
 });
  auto hand_parse = Repeat(reps, [&] { return HandParse(bytes, packed_field, decoded); });
  auto copy_bytes = Repeat(reps, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    return copy[copy.size() / 2];
 });
  bench::Compare(name + " parse, arena", "hand-written loop", size, parse_arena, hand_parse);
  bench::Compare(name + " parse, heap", "hand-written loop", size, parse_heap, hand_parse);
  bench::Compare(name + " parse, arena", "memcpy", size, parse_arena, copy_bytes);

  HandParse(bytes, packed_field, decoded);
  std::string out;
  std::string hand_out(bytes.size(), '\0');
  if (HandSerialize(decoded, packed_field, hand_out) != bytes.size() || hand_out != bytes) {
    std::printf("  hand-written encoder does not reproduce the bytes\n");
  }
  msg::Arena arena;
  M* on_arena = msg::Arena::Create<M>(&arena, &arena);
  if (!on_arena->ParseFromString(bytes)) std::printf("  parse failed\n");
  auto serialize_arena = Repeat(reps, [&] {
    on_arena->SerializeToString(&out);
    return out.size();
 });
  auto serialize_heap = Repeat(reps, [&] {
    message.SerializeToString(&out);
    return out.size();
 });
  auto hand_serialize = Repeat(reps, [&] { return HandSerialize(decoded, packed_field, hand_out); });
  bench::Compare(name + " serialise, arena", "hand-written loop", size, serialize_arena,
                 hand_serialize);
  bench::Compare(name + " serialise, heap", "hand-written loop", size, serialize_heap,
                 hand_serialize);
  bench::Compare(name + " serialise, heap", "memcpy", size, serialize_heap, copy_bytes);
}

void FillTree(std::mt19937_64& rng, vtest::Tree* t, int depth) {
  t->has_value = true;
  t->value = static_cast<int32_t>(rng() >> (rng() % 64));
  if (depth >= 3) return;
  for (int i = 0; i < 6; ++i) FillTree(rng, t->add_children(), depth + 1);
  vtest::Tree::Branch* b = t->mutable_branch();
  b->has_leaf = true;
  b->leaf = static_cast<int32_t>(rng());
}

}  // namespace

int main(int argc, char** argv) {
  const int kPackedCount = argc > 1 ? std::atoi(argv[1]) : 1000000;
  std::mt19937_64 rng(11);
  vtest::Scalars scalars;
  scalars.i32 = -5, scalars.Mark(1);
  scalars.i64 = int64_t{1} << 40, scalars.Mark(2);
  scalars.u32 = 300, scalars.Mark(3);
  scalars.u64 = ~uint64_t{0} >> 3, scalars.Mark(4);
  scalars.s32 = -70000, scalars.Mark(5);
  scalars.s64 = int64_t{-1} << 50, scalars.Mark(6);
  scalars.f32 = 7, scalars.Mark(7);
  scalars.f64 = 8, scalars.Mark(8);
  scalars.sf32 = -9, scalars.Mark(9);
  scalars.sf64 = -10, scalars.Mark(10);
  scalars.fl = 1.5f, scalars.Mark(11);
  scalars.db = 2.25, scalars.Mark(12);
  scalars.b = true, scalars.Mark(13);
  scalars.set_str("a short string");
  scalars.set_byt("some bytes");
  Run("scalar-heavy", scalars, 0);

  vtest::Tree tree;
  FillTree(rng, &tree, 0);
  Run("nested", tree, 0);

  vtest::Scalars packed;
  for (int i = 0; i < kPackedCount; ++i) {
    int v = static_cast<int>(rng() >> (rng() % 64));
    if (rng() % 8 == 0) v = -v - 1;
    packed.packed_i32.Add(v);
  }
  Run("packed int32 x1e6", packed, 16);
  return 0;
}
