/*
 * Reads known bytes back through CodedInputStream over many chunkings and checks values, limits,
 * positions and end-of-input state. Random Item trees go through Encode to become wire bytes, and
 * ReadItems reads them back while writing a log; equal logs mean that a chunk boundary changed
 * nothing. The other cases use short hand-written inputs for limits, varint edges, read-ahead and
 * clean or broken ends. Several tests put the reader in an inner scope, because its destructor
 * must return unread bytes before the input's ByteCount can match what was consumed.
 */
#include "msg/io/coded_input_stream.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/cord_input_stream.h"
#include "msg/io/internal/test_streams.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace io {
namespace {

using internal::ScriptedInputStream;

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last. The
// cast keeps the low eight bits: 300 gives 0xAC, then 300 >> 7 = 2 ends the loop and gives 0x02.
// Zero still writes one byte.
void AppendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Lowest byte first. With `bytes` at most 8 the shift stays at 56 or less, below the width of the
// value; with 4 the upper half is dropped.
void AppendFixed(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The chunk scripts every stream-backed reader is run with: each size alone, then all of them
// with empty chunks between.
std::vector<std::vector<int>> ChunkScripts() {
  std::vector<std::vector<int>> scripts;
  std::vector<int> mixed;
  // Sizes on both sides of ten matter: with ten bytes buffered VarintEndsInBuffer is true at once,
  // while with fewer it depends on the last byte of the chunk.
  for (int size = 1; size <= 33; ++size) {
    scripts.push_back({size});
    mixed.push_back(size);
    // A zero-size chunk is not the end of the input, so a refill has to go on to the next chunk
    // that holds data.
    mixed.push_back(0);
  }
  // Chunks this large can hold the longest generated string (699 bytes) whole, which the inline
  // path of ReadString needs.
  scripts.push_back({4096});
  mixed.push_back(4096);
  scripts.push_back(mixed);
  return scripts;
}

// kMessage must stay last: RandomItems leaves it out at depth 0 by drawing from kKinds - 1 values.
enum class Kind {
  kVarint32,
  kVarint64,
  kFixed32,
  kFixed64,
  kTag,
  kString,
  kSkip,
  kCord,
  kSink,
  kMessage,
};
// Must equal the number of enumerators in Kind, since random numbers below it are cast to Kind.
constexpr int kKinds = 10;

// Which member counts depends on `kind`: `value` for numbers and tags, `bytes` for the four
// length-prefixed kinds, `fields` for kMessage. The unused ones stay zero or empty.
struct Item {
  Kind kind;
  uint64_t value = 0;  // what the reader must see
  std::string bytes;   // for strings
  std::vector<Item> fields;  // for a length-delimited nested message
};

void Encode(const Item& item, std::string* out) {
  switch (item.kind) {
    case Kind::kVarint32:
    case Kind::kVarint64:
    case Kind::kTag:
      // The full 64-bit value is written even for kVarint32, so a 32-bit read also meets varints
      // longer than five bytes and has to consume them whole.
      AppendVarint(out, item.value);
      break;
    case Kind::kFixed32:
      AppendFixed(out, item.value, 4);
      break;
    case Kind::kFixed64:
      AppendFixed(out, item.value, 8);
      break;
    case Kind::kString:
    case Kind::kSkip:
    case Kind::kCord:
    case Kind::kSink:
      AppendVarint(out, item.bytes.size());
      out->append(item.bytes);
      break;
    case Kind::kMessage: {
      // The body is built first because its length goes in front of it, and that length depends on
      // how nested fields encode.
      std::string body;
      for (const Item& field : item.fields) Encode(field, &body);
      AppendVarint(out, body.size());
      out->append(body);
      break;
    }
  }
}

// `depth` bounds the nesting: each message passes depth - 1 to its fields, and at 0 no more
// messages are drawn, which ends the recursion.
std::vector<Item> RandomItems(std::mt19937_64* rng, int count, int depth) {
  std::vector<Item> items;
  for (int i = 0; i < count; ++i) {
    Item item;
    item.kind = static_cast<Kind>((*rng)() % (depth > 0 ? kKinds : kKinds - 1));
    // The random shift spreads the bit lengths from 1 to 64. Without it nearly every value would
    // need nine or ten varint bytes and short ones would hardly be tested.
    const uint64_t raw = (*rng)() >> ((*rng)() % 64);
    switch (item.kind) {
      case Kind::kVarint32:
        // Negative 32-bit values are written sign-extended to ten bytes.
        item.value = (*rng)() % 4 == 0 ? static_cast<uint64_t>(-static_cast<int64_t>(raw % 1000))
                                       : raw;
        break;
      case Kind::kTag:
        // Gives 1 to 0xFFFFFFFE. Zero is left out because ReadTag returns it for the end of a
        // message, and ReadItems would take it for a failed read.
        item.value = 1 + raw % 0xFFFFFFFEu;
        break;
      case Kind::kFixed32:
        // ReadItems compares the 32-bit result with the whole `value`, so the high bits must be
        // clear here.
        item.value = raw & 0xFFFFFFFFu;
        break;
      case Kind::kVarint64:
      case Kind::kFixed64:
        item.value = raw;
        break;
      case Kind::kString:
      case Kind::kSkip:
      case Kind::kCord:
      case Kind::kSink:
        // About a third of the sizes range up to 699, past the 511 bytes above which cord and sink
        // reads go to the input stream directly; the rest stay below 20.
        item.bytes.resize((*rng)() % 3 == 0 ? (*rng)() % 700 : (*rng)() % 20);
        for (char& c : item.bytes) c = static_cast<char>((*rng)());
        break;
      case Kind::kMessage:
        // Zero to five fields. An empty message makes the reader push a limit of 0 and find the
        // end at once.
        item.fields = RandomItems(rng, static_cast<int>((*rng)() % 6), depth - 1);
        break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

class StringSink final : public strings::ByteSink {
 public:
  void Append(const char* bytes, size_t n) override { out.append(bytes, n); }
  void AppendExternalMemory(std::string_view data, void* arg, void (*deleter)(void*)) override {
    out.append(data);
    // The sink takes over the external memory, so it must release it, and only after the copy
    // above, as `data` may point into what the deleter frees.
    deleter(arg);
  }
  size_t MinAppendExternalMemoryLength() const override { return 512; }
  const void* GetTypeId() const override { return strings::TypeId::For<StringSink>(); }
  std::string out;
};

// Reads `items` back, appending a line per item to `log`; false at the first failed read.
bool ReadItems(CodedInputStream* in, const std::vector<Item>& items, std::string* log) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Kind::kVarint32: {
        uint32_t v;
        if (!in->ReadVarint32(&v)) return false;
        *log += "v32 " + std::to_string(v) + "\n";
        // Only the low 32 bits are compared, as ReadVarint32 drops the rest: -5 is written as ten
        // bytes and reads back as 4294967291.
        if (v != static_cast<uint32_t>(item.value)) *log += "MISMATCH\n";
        break;
      }
      case Kind::kVarint64: {
        uint64_t v;
        if (!in->ReadVarint64(&v)) return false;
        *log += "v64 " + std::to_string(v) + "\n";
        if (v != item.value) *log += "MISMATCH\n";
        break;
      }
      case Kind::kFixed32: {
        uint32_t v;
        if (!in->ReadLittleEndian32(&v)) return false;
        *log += "f32 " + std::to_string(v) + "\n";
        if (v != item.value) *log += "MISMATCH\n";
        break;
      }
      case Kind::kFixed64: {
        uint64_t v;
        if (!in->ReadLittleEndian64(&v)) return false;
        *log += "f64 " + std::to_string(v) + "\n";
        if (v != item.value) *log += "MISMATCH\n";
        break;
      }
      case Kind::kTag: {
        const uint32_t tag = in->ReadTag();
        if (tag == 0) return false;
        *log += "tag " + std::to_string(tag) + "\n";
        // Comparing through LastTagWas rather than with `tag` also checks that ReadTag remembered
        // the value.
        if (!in->LastTagWas(static_cast<uint32_t>(item.value))) *log += "MISMATCH\n";
        break;
      }
      case Kind::kString:
      case Kind::kSkip:
      case Kind::kCord:
      case Kind::kSink: {
        // These four kinds share one encoding, a varint length and then the bytes, and differ only
        // in the call that consumes them. Lengths stay below 700, so the casts to int keep their
        // value.
        uint32_t size;
        if (!in->ReadVarint32(&size)) return false;
        if (item.kind == Kind::kSkip) {
          if (!in->Skip(static_cast<int>(size))) return false;
          *log += "skip " + std::to_string(size) + "\n";
          break;
        }
        if (item.kind == Kind::kCord) {
          // The old contents must vanish, since ReadCord replaces them; a read that appended would
          // show up as a mismatch.
          core::Cord cord("stale");
          if (!in->ReadCord(&cord, static_cast<int>(size))) return false;
          *log += "cord " + std::to_string(cord.size()) + "\n";
          if (std::string(cord) != item.bytes) *log += "MISMATCH\n";
          break;
        }
        if (item.kind == Kind::kSink) {
          StringSink sink;
          // Unlike the cord and string reads, CopyToByteSink appends, so this prefix has to
          // survive in front of the new bytes.
          sink.out = "old";
          if (!in->CopyToByteSink(&sink, static_cast<int>(size))) return false;
          *log += "sink " + std::to_string(sink.out.size()) + "\n";
          if (sink.out != "old" + item.bytes) *log += "MISMATCH\n";
          break;
        }
        std::string s = "stale";
        if (!in->ReadString(&s, static_cast<int>(size))) return false;
        *log += "str " + std::to_string(s.size()) + "\n";
        if (s != item.bytes) *log += "MISMATCH\n";
        break;
      }
      case Kind::kMessage: {
        uint32_t size;
        if (!in->ReadVarint32(&size)) return false;
        // The limit confines the nested reads to this message. The returned value has to reach
        // PopLimit once the fields are read, or the outer message would end here too.
        const CodedInputStream::Limit limit = in->PushLimit(static_cast<int>(size));
        *log += "{\n";
        if (!ReadItems(in, item.fields, log)) return false;
        // The message ends exactly at its limit.
        if (in->ReadTag() != 0 || !in->ConsumedEntireMessage()) *log += "NO END\n";
        // Has to run before PopLimit, after which the distance would be measured to the outer
        // message's limit.
        if (in->BytesUntilLimit() != 0) *log += "NOT AT LIMIT\n";
        in->PopLimit(limit);
        *log += "}\n";
        break;
      }
    }
  }
  return true;
}

TEST_CASE("Every chunking of the input reads the same values as one flat array") {
  // The fixed seed makes each run generate the same items, so a failure can be reproduced.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 4; ++round) {
    const std::vector<Item> items = RandomItems(&rng, 300, 2);
    std::string data;
    for (const Item& item : items) Encode(item, &data);

    std::string flat_log;
    {
      CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<int>(data.size()));
      REQUIRE(ReadItems(&in, items, &flat_log));
      EXPECT_EQ(in.ReadTag(), 0u);
      EXPECT(in.ConsumedEntireMessage());
      EXPECT_EQ(in.CurrentPosition(), static_cast<int>(data.size()));
    }
    EXPECT_EQ(flat_log.find("MISMATCH"), std::string::npos);
    // Finds both "NO END" and "NOT AT LIMIT"; the ordinary log lines are lower case and cannot
    // match. As later logs are only compared with this one, it has to be free of such marks
    // itself.
    EXPECT_EQ(flat_log.find("NO"), std::string::npos);

    for (const std::vector<int>& script : ChunkScripts()) {
      CAPTURE(script.size());
      CAPTURE(script[0]);
      ScriptedInputStream chunks(data, script);
      std::string log;
      {
        CodedInputStream in(&chunks);
        REQUIRE(ReadItems(&in, items, &log));
        EXPECT_EQ(in.ReadTag(), 0u);
        EXPECT(in.ConsumedEntireMessage());
      }
      EXPECT(log == flat_log);
      // Holds only because the reader is gone by now and has returned whatever it had fetched but
      // not consumed.
      EXPECT_EQ(chunks.ByteCount(), static_cast<int64_t>(data.size()));
    }

    // Over a cord the large cord reads go to the cord stream, which shares its nodes.
    core::Cord source;
    // The 777-byte pieces do not line up with the items, so values and long strings also run
    // across the cord's pieces.
    for (size_t at = 0; at < data.size(); at += 777) source.Append(core::Cord(data.substr(at, 777)));
    CordInputStream cord_input(&source);
    std::string log;
    {
      CodedInputStream in(&cord_input);
      REQUIRE(ReadItems(&in, items, &log));
    }
    EXPECT(log == flat_log);
    EXPECT_EQ(cord_input.ByteCount(), static_cast<int64_t>(data.size()));
  }
}

TEST_CASE("A large ReadCord gives the read-ahead back and shares the input's data") {
  std::string data(5000, 'z');
  data[0] = '\x05';
  core::Cord source;
  source.Append(core::Cord(data.substr(0, 2500)));
  source.Append(core::Cord(data.substr(2500)));
  CordInputStream input(&source);
  CodedInputStream in(&input);
  uint32_t first;
  REQUIRE(in.ReadVarint32(&first));
  // The coded stream holds the rest of the first chunk; the read hands it back first.
  core::Cord cord;
  // 600 is above kMaxCordBytesToCopy (511), so the read is handed to the cord stream instead of
  // being copied from the buffer.
  REQUIRE(in.ReadCord(&cord, 600));
  // One varint byte plus 600. The count is exact while the reader is still alive, because the
  // direct read leaves nothing fetched ahead.
  EXPECT_EQ(input.ByteCount(), 601);
  EXPECT(std::string(cord) == data.substr(1, 600));
  // Bytes 1 to 600 lie in the first 2500-byte piece, so chunks that point into that piece's memory
  // prove the data is shared, not copied.
  for (std::string_view chunk : cord.Chunks()) {
    const std::string_view first_piece = *source.chunk_begin();
    EXPECT(chunk.data() >= first_piece.data());
    EXPECT(chunk.data() + chunk.size() <= first_piece.data() + first_piece.size());
  }
  // Reading goes on after the shared bytes, up to a limit that a long read cannot cross.
  in.PushLimit(1000);
  EXPECT_EQ(in.CurrentPosition(), 601);
  EXPECT_FALSE(in.ReadCord(&cord, 1500));
  // The limit lies at 601 + 1000 = 1601. The failing read still delivers the 1000 bytes before it
  // and stops exactly there.
  EXPECT_EQ(cord.size(), 1000u);
  EXPECT_EQ(in.CurrentPosition(), 1601);
}

TEST_CASE("Reads that cross a current limit fail and leave the rest for the outer message") {
  // A 6-byte message (three one-byte varints and a 3-byte string) followed by 0x7F.
  std::string data;
  AppendVarint(&data, 6);
  // The literal is split because a hex escape takes as many hex digits as follow: unsplit, "ab"
  // would become part of the \x02 escape.
  data += "\x01\x02\x03\x02" "ab";
  data += '\x7F';
  struct Case {
    const char* name;
    bool (*read)(CodedInputStream*);
  };
  const Case cases[] = {
      {"string", [](CodedInputStream* in) {
         // Seven bytes are one more than the message holds, yet the input itself has that seventh
         // byte, so only the limit can make the read fail.
         std::string s;
         return in->ReadString(&s, 7);
       }},
      {"raw", [](CodedInputStream* in) {
         char buf[7];
         return in->ReadRaw(buf, 7);
       }},
      {"skip", [](CodedInputStream* in) { return in->Skip(7); }},
      {"fixed64", [](CodedInputStream* in) {
         uint64_t v;
         return in->ReadLittleEndian64(&v);
       }},
      {"fixed32 after 3", [](CodedInputStream* in) {
         uint32_t v;
         // The skip succeeds and leaves three of the six bytes, one too few for the 32-bit value.
         return in->Skip(3) && in->ReadLittleEndian32(&v);
       }},
  };
  std::vector<std::vector<int>> scripts = ChunkScripts();
  scripts.push_back({});  // the flat array
  for (const Case& c : cases) {
    for (const std::vector<int>& script : scripts) {
      CAPTURE(c.name);
      CAPTURE(script.size());
      // The flat case has no use for `chunks`, so any script will do. It is declared before `in`
      // and thus destroyed after it, which the reader's destructor relies on to give bytes back.
      ScriptedInputStream chunks(data, script.empty() ? std::vector<int>{1} : script);
      std::unique_ptr<CodedInputStream> in =
          script.empty() ? std::make_unique<CodedInputStream>(
                               reinterpret_cast<const uint8_t*>(data.data()),
                               static_cast<int>(data.size()))
                         : std::make_unique<CodedInputStream>(&chunks);
      uint32_t size = 0;
      REQUIRE(in->ReadVarint32(&size));
      const CodedInputStream::Limit limit = in->PushLimit(static_cast<int>(size));
      EXPECT_FALSE(c.read(in.get()));
      in->PopLimit(limit);
      // The message ends at offset 7, one length byte plus six. The distance comes from
      // CurrentPosition since a failed read may stop anywhere; had it run past 7, the count would
      // be negative, Skip would refuse and the next check would fail.
      in->Skip(7 - in->CurrentPosition());  // wherever the failed read stopped
      REQUIRE_EQ(in->CurrentPosition(), 7);
      uint32_t last;
      REQUIRE(in->ReadVarint32(&last));
      EXPECT_EQ(last, 0x7Fu);
    }
  }
}

TEST_CASE("Varint decoding at the edges, in one chunk and split across chunks") {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok64;
    uint64_t value64;
    bool ok32;
    uint32_t value32;
  };
  // Nine continued bytes with empty payloads cover bits 0 to 62, so the tenth byte supplies bit 63
  // from its lowest bit: 0x01 gives 1 << 63, and 0x7E gives 0 because its other bits fall off the
  // top.
  const std::string nine_continued(9, '\x80');
  const Case cases[] = {
      {"one byte", "\x01", true, 1, true, 1},
      {"two bytes", "\xAC\x02", true, 300, true, 300},
      {"ten bytes, bit 63", nine_continued + "\x01", true, uint64_t{1} << 63, true, 0},
      {"ten bytes, all ones", std::string(9, '\xFF') + "\x01", true, ~uint64_t{0}, true,
       0xFFFFFFFFu},
      {"tenth byte keeps only bit 0", nine_continued + "\x7E", true, 0, true, 0},
      {"tenth byte continued", nine_continued + "\x80" + "\x01", false, 0, false, 0},
      {"tenth byte 0xFF", nine_continued + "\xFF" + "\x01", false, 0, false, 0},
      {"five bytes for 32 bits", "\xFF\xFF\xFF\xFF\x0F", true, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"32-bit read drops high bits", "\x80\x80\x80\x80\x10", true, uint64_t{1} << 32, true, 0},
      {"cut off", "\x80\x80", false, 0, false, 0},
      {"empty", "", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // 0 stands for a single chunk holding everything (1 << 20 bytes below); 1 and 3 split the
    // varint.
    for (int chunk : {0, 1, 3}) {
      CAPTURE(chunk);
      // A trailing byte with the continuation bit keeps the decoder from knowing that the
      // varint ends in the buffer, so the byte-by-byte path runs too.
      for (const std::string& tail : {std::string(), std::string("\x80")}) {
        const std::string data = c.bytes + tail;
        for (bool wide : {true, false}) {
          ScriptedInputStream chunks(data, {chunk == 0 ? 1 << 20 : chunk});
          CodedInputStream in(&chunks);
          if (wide) {
            // No case expects 12345, so a read that reports success without storing a value is
            // noticed.
            uint64_t v = 12345;
            EXPECT_EQ(in.ReadVarint64(&v), c.ok64);
            if (c.ok64) EXPECT_EQ(v, c.value64);
          } else {
            uint32_t v = 12345;
            EXPECT_EQ(in.ReadVarint32(&v), c.ok32);
            if (c.ok32) EXPECT_EQ(v, c.value32);
          }
        }
      }
    }
  }
}

TEST_CASE("ReadTag at a current limit ends the message without asking for more input") {
  const std::string data(10, '\x08');
  ScriptedInputStream chunks(data, {5});
  CodedInputStream in(&chunks);
  EXPECT_EQ(chunks.next_calls(), 1);
  // The limit falls exactly on the end of the first chunk. ReadTag must see the limit before it
  // thinks of refilling: on a live connection, asking for bytes after a complete message could
  // block.
  in.PushLimit(5);
  char buf[5];
  REQUIRE(in.ReadRaw(buf, 5));
  EXPECT_EQ(in.ReadTag(), 0u);
  EXPECT(in.ConsumedEntireMessage());
  EXPECT_EQ(chunks.next_calls(), 1);
}

TEST_CASE("ReadTag at the clean end of the input is a legitimate end; inside a varint not") {
  struct Case {
    std::string data;
    bool legitimate;
  };
  const Case cases[] = {{"", true}, {"\x08", true}, {"\x08\x80", false}, {"\x08\x80\x80", false}};
  for (const Case& c : cases) {
    // Size 1 puts a refill between the bytes of a cut-off varint, 2 lets a chunk end after the
    // first continued byte, and 100 holds the whole input at once.
    for (int chunk : {1, 2, 100}) {
      CAPTURE(c.data.size());
      CAPTURE(chunk);
      ScriptedInputStream chunks(c.data, {chunk});
      CodedInputStream in(&chunks);
      if (!c.data.empty()) EXPECT_EQ(in.ReadTag(), 8u);
      EXPECT_EQ(in.ReadTag(), 0u);
      if (c.legitimate) EXPECT(in.ConsumedEntireMessage());
    }
  }
}

TEST_CASE("Reading past the total bytes limit fails with one ERROR record per failed refill") {
  const std::string kRecord =
      "A protocol message was rejected because it was too big (more than 100 bytes).  To "
      "increase the limit (or to disable these warnings), see "
      "CodedInputStream::SetTotalBytesLimit() in third_party/msg/io/coded_stream.h.";
  // 0x08 is a complete varint and a non-zero tag, so neither the data nor the end of the input can
  // explain a failure at byte 100; only the total limit can.
  const std::string data(200, '\x08');
  std::vector<std::vector<int>> scripts = ChunkScripts();
  // This script and the next end a chunk exactly at the limit, the second with empty chunks around
  // it, so no fetched bytes lie behind the limit when it is reached.
  scripts.push_back({100});
  scripts.push_back({50, 0, 50, 0, 100});
  scripts.push_back({});  // the flat array
  for (const std::vector<int>& script : scripts) {
    CAPTURE(script.size());
    // A child process makes the ERROR records readable as captured output. Each check exits with
    // its own code, so the status tells which one failed.
    const testing::ChildResult r = testing::RunInChild([&] {
      ScriptedInputStream chunks(data, script.empty() ? std::vector<int>{1} : script);
      std::unique_ptr<CodedInputStream> in =
          script.empty() ? std::make_unique<CodedInputStream>(
                               reinterpret_cast<const uint8_t*>(data.data()), 200)
                         : std::make_unique<CodedInputStream>(&chunks);
      in->SetTotalBytesLimit(100);
      if (in->BytesUntilTotalBytesLimit() != 100) _exit(10);
      char buf[100];
      // Reading right up to the limit must still succeed; only the next byte is too much.
      if (!in->ReadRaw(buf, 100)) _exit(11);
      uint32_t v;
      if (in->ReadVarint32(&v)) _exit(12);
      if (in->ReadTag() != 0 || in->ConsumedEntireMessage()) _exit(13);
      if (in->Skip(1)) _exit(14);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    // The varint and the tag each fail one refill; Skip gives up without one.
    size_t records = 0;
    for (size_t at = r.output.find(kRecord); at != std::string::npos;
         at = r.output.find(kRecord, at + 1)) {
      ++records;
    }
    EXPECT_EQ(records, 2u);
  }
}

TEST_CASE("Destruction gives the bytes read ahead back to the input") {
  const std::string data = "0123456789abcdef";
  ArrayInputStream array(data.data(), 16, 8);
  {
    CodedInputStream in(&array);
    // Of the 8 bytes fetched, 3 get consumed, 2 stay unread before the limit and 3 lie behind it.
    // The destructor must return the last two groups together, 5 bytes, for the count to be 3.
    in.PushLimit(5);
    char buf[3];
    REQUIRE(in.ReadRaw(buf, 3));
  }
  EXPECT_EQ(array.ByteCount(), 3);
  const void* chunk;
  int size;
  REQUIRE(array.Next(&chunk, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(chunk), size), "3456789a");
}

TEST_CASE("GetDirectBufferPointer shows the unread bytes up to the limit") {
  const std::string data = "0123456789";
  ScriptedInputStream chunks(data, {4});
  CodedInputStream in(&chunks);
  in.PushLimit(6);
  // Uses up the first chunk, so the call below has to fetch "4567" and cut it back to "45" at
  // limit 6. After two more bytes it fails although "67" is already in memory.
  REQUIRE(in.Skip(4));
  const void* ptr;
  int size;
  REQUIRE(in.GetDirectBufferPointer(&ptr, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(ptr), size), "45");
  REQUIRE(in.Skip(2));
  EXPECT_FALSE(in.GetDirectBufferPointer(&ptr, &size));
}

TEST_CASE("ReadCord right after a Skip that crossed the end of a chunk") {
  // The skip leaves the coded stream without a buffer; the read starts from the input.
  const std::string data = "0123456789abcdef";
  // With 4-byte chunks, 4 stops exactly at a chunk's end, 6 inside the second chunk and 9 inside
  // the third.
  for (int skip : {4, 6, 9}) {
    // A read of size 0 still has to clear the cord's old contents.
    for (int size : {0, 3}) {
      CAPTURE(skip);
      CAPTURE(size);
      ScriptedInputStream chunks(data, {4});
      CodedInputStream in(&chunks);
      REQUIRE(in.Skip(skip));
      core::Cord cord("stale");
      REQUIRE(in.ReadCord(&cord, size));
      EXPECT_EQ(std::string(cord), data.substr(static_cast<size_t>(skip),
                                               static_cast<size_t>(size)));
      EXPECT_EQ(in.CurrentPosition(), skip + size);
    }
  }
}

TEST_CASE("A length from the input cannot raise the current limit or go negative") {
  const std::string data(20, '\x01');
  CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()), 20);
  const CodedInputStream::Limit outer = in.PushLimit(10);
  // The result can be ignored: this limit and the two after it leave 10 in force, so popping
  // `outer` alone leads back to the 20 set by the constructor.
  in.PushLimit(15);
  EXPECT_EQ(in.BytesUntilLimit(), 10);
  in.PushLimit(-1);
  EXPECT_EQ(in.BytesUntilLimit(), 10);
  in.PushLimit(INT_MAX);
  EXPECT_EQ(in.BytesUntilLimit(), 10);
  in.PopLimit(outer);
  EXPECT_EQ(in.BytesUntilLimit(), 20);
}

}  // namespace
}  // namespace io
}  // namespace msg
