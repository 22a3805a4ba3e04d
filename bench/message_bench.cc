// Parse and serialise throughput of the table-driven message runtime, on an arena and on the heap,
// against two physical anchors over the same bytes: memcpy, and a hand-written loop that decodes
// (or encodes) the same tags and varints and copies length-delimited payloads into plain arrays.
//
//   scalar-heavy   vtest.Scalars with every scalar field, a string and a bytes field set
//   nested         bench.Catalog: about 16 KiB of repeated items, each with scalars, a title and
//                  repeated tags; the hand-written loop decodes the items too
//   packed         vtest.Scalars with 1e6 packed int32 values of mixed varint lengths
//
// Every timed call of every side builds its result from nothing: ours a new message (on a new
// arena, or on the heap), the hand-written loop new arrays; serialising writes into a string kept
// from call to call on both sides.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/message_catalog.h"
#include "msg/arena.h"
#include "msg/testing/test_messages.h"
#include "pcmalloc/malloc_entry_points.h"

namespace {

// How the hand-written loop treats the length-delimited fields of one message: which field
// holds a sub-message (decoded by the loop too, with `sub`) and which a packed int32 run.
struct Shape {
  uint32_t message_field = 0;
  const Shape* sub = nullptr;
  uint32_t packed_field = 0;
};

// One decoded field of the hand-written loop. A sub-message's record is followed by the records
// of its fields, up to index `end`.
struct Record {
  uint32_t tag;
  uint32_t length;
  uint64_t value;   // the varint or fixed value; for strings the payload position
  uint32_t end;
};

// What the hand-written loop decodes into: plain arrays, started empty by every parse as a new
// message is; payloads are copied into one buffer of the input's size.
struct HandDecoded {
  explicit HandDecoded(size_t input_size) : payloads(new char[input_size]) {}
  std::vector<Record> records;
  std::unique_ptr<char[]> payloads;
  size_t copied = 0;
  std::vector<int32_t> numbers;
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

size_t VarintBytes(uint64_t v) {
  return static_cast<size_t>((64 - __builtin_clzll(v | 1)) * 9 + 64) / 64;
}

void HandDecode(const char* p, const char* end, const Shape& shape, HandDecoded& out) {
  while (p < end) {
    const uint32_t tag = static_cast<uint32_t>(ReadVarint(p));
    const size_t index = out.records.size();
    out.records.push_back({tag, 0, 0, 0});
    Record& r = out.records.back();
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
        const uint32_t length = static_cast<uint32_t>(ReadVarint(p));
        r.length = length;
        const char* stop = p + length;
        if ((tag >> 3) == shape.message_field) {
          HandDecode(p, stop, *shape.sub, out);
          out.records[index].end = static_cast<uint32_t>(out.records.size());
        } else if ((tag >> 3) == shape.packed_field) {
          while (p < stop) out.numbers.push_back(static_cast<int32_t>(ReadVarint(p)));
        } else {
          r.value = out.copied;
          std::memcpy(out.payloads.get() + out.copied, p, length);
          out.copied += length;
        }
        p = stop;
        break;
      }
      default:
        break;  // group tags carry nothing
    }
  }
}

size_t HandParse(const std::string& bytes, const Shape& shape) {
  HandDecoded out(bytes.size());
  HandDecode(bytes.data(), bytes.data() + bytes.size(), shape, out);
  return out.records.size() + out.numbers.size() + out.copied;
}

// The encoded size of records [begin, end); stores the lengths of sub-messages and packed runs
// in their records, as a serialiser computes sizes before writing.
size_t HandMeasure(HandDecoded& in, size_t begin, size_t end, const Shape& shape,
                   size_t& next_number) {
  size_t n = 0;
  for (size_t i = begin; i < end; ++i) {
    Record& r = in.records[i];
    n += VarintBytes(r.tag);
    switch (r.tag & 7) {
      case 0: n += VarintBytes(r.value); break;
      case 1: n += 8; break;
      case 5: n += 4; break;
      case 2:
        if ((r.tag >> 3) == shape.message_field) {
          r.length = static_cast<uint32_t>(HandMeasure(in, i + 1, r.end, *shape.sub, next_number));
          i = r.end - 1;
        } else if ((r.tag >> 3) == shape.packed_field) {
          size_t bytes = 0;
          for (; next_number < in.numbers.size(); ++next_number) {
            bytes += VarintBytes(static_cast<uint64_t>(int64_t{in.numbers[next_number]}));
          }
          r.length = static_cast<uint32_t>(bytes);
        }
        n += VarintBytes(r.length) + r.length;
        break;
      default: break;
    }
  }
  return n;
}

char* HandEncode(const HandDecoded& in, size_t begin, size_t end, const Shape& shape,
                 size_t& next_number, char* p) {
  for (size_t i = begin; i < end; ++i) {
    const Record& r = in.records[i];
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
        if ((r.tag >> 3) == shape.message_field) {
          p = HandEncode(in, i + 1, r.end, *shape.sub, next_number, p);
          i = r.end - 1;
        } else if ((r.tag >> 3) == shape.packed_field) {
          for (const char* stop = p + r.length; p < stop;) {
            WriteVarint(static_cast<uint64_t>(int64_t{in.numbers[next_number++]}), p);
          }
        } else {
          std::memcpy(p, in.payloads.get() + r.value, r.length);
          p += r.length;
        }
        break;
      default:
        break;
    }
  }
  return p;
}

size_t HandSerialize(HandDecoded& in, const Shape& shape, std::string& out) {
  size_t next_number = 0;
  const size_t size = HandMeasure(in, 0, in.records.size(), shape, next_number);
  out.resize(size);
  next_number = 0;
  return static_cast<size_t>(HandEncode(in, 0, in.records.size(), shape, next_number,
                                        out.data()) - out.data());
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

// The parse side that a profiling run times alone ("arena", "heap" or "hand"; empty: none).
std::string profile_side;

// Runs `fn` for about three seconds, long enough for a sampling profiler; prints its time per
// byte. Each call parses `size` bytes.
template <typename Fn>
void RunAlone(Fn& fn, int64_t size) {
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + std::chrono::seconds(3);
  int64_t calls = 0;
  while (std::chrono::steady_clock::now() < stop) {
    bench::DoNotOptimize(fn());
    ++calls;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start).count();
  std::printf("  %s parse alone: %.3f ns/byte over %lld calls\n", profile_side.c_str(),
              ns / static_cast<double>(calls * size), static_cast<long long>(calls));
}

// The parse goals against the hand-written loop (0: none), on an arena and on the heap.
struct ParseGoals {
  double arena = 0;
  double heap = 0;
};

template <typename M>
void Run(const std::string& name, const M& message, const Shape& shape,
         const ParseGoals& goals = ParseGoals()) {
  const std::string bytes = message.SerializeAsString();
  const int reps = static_cast<int>(std::max<size_t>(1, (size_t{1} << 20) / bytes.size()));
  const auto size = static_cast<int64_t>(bytes.size()) * reps;
  std::printf("%s: %zu bytes a message, %lld a timed call (ratios below are time per byte)\n",
              name.c_str(), bytes.size(), static_cast<long long>(size));
  {
    HandDecoded decoded(bytes.size());
    HandDecode(bytes.data(), bytes.data() + bytes.size(), shape, decoded);
    std::string again;
    HandSerialize(decoded, shape, again);
    if (again != bytes) std::printf("  hand-written loop does not reproduce the bytes\n");
    M check;
    if (!check.ParseFromString(bytes) || check.SerializeAsString() != bytes) {
      std::printf("  parse and serialise do not reproduce the bytes\n");
    }
  }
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
  auto hand_parse = Repeat(reps, [&] { return HandParse(bytes, shape); });
  auto copy_bytes = Repeat(reps, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    bench::DoNotOptimize(copy);
    return copy[copy.size() / 2];
  });
  if (!profile_side.empty()) {
    if (profile_side == "arena") RunAlone(parse_arena, size);
    if (profile_side == "heap") RunAlone(parse_heap, size);
    if (profile_side == "hand") RunAlone(hand_parse, size);
    return;
  }
  bench::Options arena_goal;
  arena_goal.goal = goals.arena;
  bench::Options heap_goal;
  heap_goal.goal = goals.heap;
  bench::Compare(name + " parse, arena", "hand-written loop", size, parse_arena, hand_parse,
                 arena_goal);
  bench::Compare(name + " parse, heap", "hand-written loop", size, parse_heap, hand_parse,
                 heap_goal);
  bench::Compare(name + " parse, arena", "memcpy", size, parse_arena, copy_bytes);

  HandDecoded decoded(bytes.size());
  HandDecode(bytes.data(), bytes.data() + bytes.size(), shape, decoded);
  std::string out, hand_out;
  msg::Arena arena;
  M* on_arena = msg::Arena::Create<M>(&arena, &arena);
  if (!on_arena->ParseFromString(bytes)) std::printf("  parse failed\n");
  M on_heap;
  if (!on_heap.ParseFromString(bytes)) std::printf("  parse failed\n");
  auto serialize_arena = Repeat(reps, [&] {
    on_arena->SerializeToString(&out);
    return out.size();
  });
  auto serialize_heap = Repeat(reps, [&] {
    on_heap.SerializeToString(&out);
    return out.size();
  });
  auto hand_serialize = Repeat(reps, [&] { return HandSerialize(decoded, shape, hand_out); });
  bench::Compare(name + " serialise, arena", "hand-written loop", size, serialize_arena,
                 hand_serialize);
  bench::Compare(name + " serialise, heap", "hand-written loop", size, serialize_heap,
                 hand_serialize);
  bench::Compare(name + " serialise, heap", "memcpy", size, serialize_heap, copy_bytes);
}

std::string Word(std::mt19937_64& rng, size_t min, size_t max) {
  std::string s(min + rng() % (max - min + 1), ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap rows measure the allocator as programs run it: with its per-CPU caches, which the
  // start-up sequence switches on and this bench, having none, switches on itself.
  pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
  // Freed memory stays with the process: otherwise the C library hands large blocks back to the
  // system and maps them anew, whose page faults weigh on whichever case allocates them first.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // message_bench [packed value count [case name [arena|heap|hand]]]: one case alone is easier
  // to profile, and one parse side of it alone for a few seconds (perf record -g) more so.
  const int kPackedCount = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (kPackedCount <= 0) {
    std::fprintf(stderr,
                 "usage: message_bench [packed value count [case name [arena|heap|hand]]]: the "
                 "count is a positive number, not \"%s\"\n",
                 argv[1]);
    return 2;
  }
  const std::string only = argc > 2 ? argv[2] : "";
  profile_side = argc > 3 ? argv[3] : "";
  const auto wanted = [&only](const char* name) { return only.empty() || only == name; };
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
  if (wanted("scalar-heavy")) Run("scalar-heavy", scalars, Shape{}, ParseGoals{1.2, 0});

  bench_msg::Catalog catalog;
  catalog.set_name("a catalogue of items");
  while (catalog.ByteSizeLong() < 16 * 1024) {
    bench_msg::Item* item = catalog.add_items();
    item->set_id(static_cast<int32_t>(rng() % 100000));
    item->set_title(Word(rng, 8, 30));
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) item->tags.Add(Word(rng, 3, 12));
    if (rng() % 4 != 0) item->set_stock(static_cast<int64_t>(rng() % 5000));
    item->set_price(static_cast<double>(rng() % 100000) / 100);
  }
  const Shape item_shape;
  if (wanted("nested")) Run("nested", catalog, Shape{2, &item_shape}, ParseGoals{1.5, 3.0});

  if (wanted("packed")) {
    vtest::Scalars packed;
    for (int i = 0; i < kPackedCount; ++i) {
      int v = static_cast<int>(rng() >> (rng() % 64));
      if (rng() % 8 == 0) v = -v - 1;
      packed.packed_i32.Add(v);
    }
    Run("packed int32 x1e6", packed, Shape{0, nullptr, 16});
  }
  return 0;
}
