/*
 * Checks the cord streams against a flat string of the same bytes, and the base streams' default
 * cord and sink methods through array and string streams. MakeCord builds both forms at once,
 * kShapes supplies piece layouts, and SharesMemory tells shared bytes from copied ones by address.
 * The cases mix Next, BackUp, Skip and the whole-cord calls, because one call must leave the
 * position right for the next.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/cord_input_stream.h"
#include "msg/io/cord_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "testing/test.h"

namespace msg {
namespace io {
namespace {

// A cord made of separately appended pieces: pieces above 511 bytes keep their own nodes, so
// chunk boundaries fall between them.
core::Cord MakeCord(const std::vector<size_t>& piece_sizes, std::string* flat) {
  core::Cord cord;
  flat->clear();
  char next = 'a';
  for (size_t size : piece_sizes) {
    std::string piece;
    // The letters run on from piece to piece, starting with 'b', so a wrong offset shows up in a
    // comparison unless it is off by a multiple of 26.
    for (size_t i = 0; i < size; ++i) piece.push_back(next = next == 'z' ? 'a' : next + 1);
    cord.Append(core::Cord(piece));
    *flat += piece;
  }
  return cord;
}

// The last shape comes to 13602 bytes and puts a 2-byte piece, below the 511-byte bound, between
// larger ones.
const std::vector<std::vector<size_t>> kShapes = {
    {}, {5}, {15}, {16}, {600}, {600, 700, 800}, {4083, 4083, 10}, {1000, 2, 3000, 600, 9000}};

// Whether every chunk of `part` lies inside a chunk of `whole`: the bytes were shared, not
// copied.
bool SharesMemory(const core::Cord& part, const core::Cord& whole) {
  // A part without chunks passes, so the callers compare the content as well.
  for (std::string_view p : part.Chunks()) {
    bool inside = false;
    for (std::string_view w : whole.Chunks()) {
      if (p.data() >= w.data() && p.data() + p.size() <= w.data() + w.size()) inside = true;
    }
    if (!inside) return false;
  }
  return true;
}

class CordTestSink final : public strings::ByteSink {
 public:
  void Append(const char* bytes, size_t n) override { out.append(bytes, n); }
  void AppendExternalMemory(std::string_view data, void* arg, void (*deleter)(void*)) override {
    // The bytes are copied before the deleter runs, because the memory behind data may be gone
    // once it has.
    out.append(data);
    deleter(arg);
  }
  size_t MinAppendExternalMemoryLength() const override { return 512; }
  const void* GetTypeId() const override { return strings::TypeId::For<CordTestSink>(); }
  std::string out;
};

TEST_CASE("CordInputStream hands out the cord's own chunks and hands backed-up bytes out again") {
  for (const auto& shape : kShapes) {
    std::string flat;
    const core::Cord cord = MakeCord(shape, &flat);
    CAPTURE(flat.size());
    CordInputStream in(&cord);
    EXPECT(in.AllowsAliasing());
    std::string out;
    const void* data;
    int size;
    bool backed_up = false;
    while (in.Next(&data, &size)) {
      bool inside = false;
      for (std::string_view w : cord.Chunks()) {
        if (static_cast<const char*>(data) >= w.data() &&
            static_cast<const char*>(data) + size <= w.data() + w.size()) {
          inside = true;
        }
      }
      EXPECT(inside);
      // Backs up after one chunk and takes the next whole. A 600-byte chunk adds 597 bytes to out,
      // and the following Next must bring the other 3.
      if (!backed_up && size > 3) {
        in.BackUp(3);
        size -= 3;
        backed_up = true;
      } else {
        backed_up = false;
      }
      out.append(static_cast<const char*>(data), static_cast<size_t>(size));
      EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(out.size()));
    }
    EXPECT(out == flat);
    EXPECT_FALSE(in.Next(&data, &size));
  }
}

TEST_CASE("CordInputStream::Skip lands on the right byte; beyond the end it stops at the end") {
  std::string flat;
  const core::Cord cord = MakeCord({1000, 2, 3000, 600, 9000}, &flat);
  struct Case {
    int first_read;  // bytes taken with Next (and backed up to) before the skip
    int skip;
    bool ok;
  };
  // The pieces end at 1000, 1002, 4002, 4602 and 13602. From 10, a skip of 5000 lands at 5010 in
  // the last piece; 500 + 13102 is the exact length, and 13603 is one byte too many.
  const Case cases[] = {{0, 0, true},       {0, 999, true},     {0, 1000, true},
                        {0, 1001, true},    {10, 5000, true},   {1000, 2, true},
                        {500, 13102, true}, {0, 13603, false},  {700, 20000, false}};
  for (const Case& c : cases) {
    CAPTURE(c.first_read);
    CAPTURE(c.skip);
    CordInputStream in(&cord);
    const void* data;
    int size;
    int read = 0;
    while (read < c.first_read) {
      REQUIRE(in.Next(&data, &size));
      read += size;
    }
    // Next hands out whole chunks, so a first_read of 10 overshoots and the surplus goes back.
    if (read > c.first_read) in.BackUp(read - c.first_read);
    EXPECT_EQ(in.Skip(c.skip), c.ok);
    if (!c.ok) {
      // A skip that fails still uses up the rest of the cord.
      EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(flat.size()));
      EXPECT_FALSE(in.Next(&data, &size));
      continue;
    }
    const size_t at = static_cast<size_t>(c.first_read + c.skip);
    EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(at));
    std::string rest;
    while (in.Next(&data, &size)) rest.append(static_cast<const char*>(data), size);
    EXPECT(rest == flat.substr(at));
  }
}

TEST_CASE("CordInputStream::ReadCord shares the source's data and stops at the end") {
  std::string flat;
  const core::Cord cord = MakeCord({1000, 2, 3000, 600, 9000}, &flat);
  CordInputStream in(&cord);
  const void* data;
  int size;
  REQUIRE(in.Next(&data, &size));
  // Leaves 100 bytes taken, so ReadCord must start inside a chunk.
  in.BackUp(size - 100);

  core::Cord out("head");
  // Covers bytes 100 to 4100, across the first three piece ends and 98 bytes into the 600-byte
  // piece.
  EXPECT(in.ReadCord(&out, 4000));
  EXPECT(std::string(out) == "head" + flat.substr(100, 4000));
  EXPECT(SharesMemory(out.Subcord(4, 4000), cord));
  EXPECT_EQ(in.ByteCount(), 4100);
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(std::string_view(static_cast<const char*>(data), 3), flat.substr(4100, 3));
  in.BackUp(size);

  core::Cord tail;
  // Only 9502 bytes are left; they are appended even though the call returns false.
  EXPECT_FALSE(in.ReadCord(&tail, 100000));
  EXPECT(std::string(tail) == flat.substr(4100));
  EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(flat.size()));
  // A count of 0 succeeds even at the end, as no byte is missing.
  EXPECT(in.ReadCord(&tail, 0));
}

TEST_CASE("The default ReadCord copies chunks onto the cord and reports a short input") {
  const std::string data(10000, 'q');
  for (int block : {1, 100, 5000, 0}) {
    CAPTURE(block);
    ArrayInputStream in(data.data(), static_cast<int>(data.size()), block);
    core::Cord cord("start");
    const core::Cord before = cord;
    EXPECT(in.ReadCord(&cord, 0));
    EXPECT(in.ReadCord(&cord, -3));
    EXPECT(std::string(cord) == std::string(before));
    EXPECT(in.ReadCord(&cord, 6000));
    EXPECT_EQ(in.ByteCount(), 6000);
    EXPECT(std::string(cord) == "start" + data.substr(0, 6000));
    // Only 4000 bytes are left, one too few; they are still appended, giving 5 + 6000 + 4000 =
    // 10005.
    EXPECT_FALSE(in.ReadCord(&cord, 4001));
    EXPECT_EQ(cord.size(), 10005u);
  }
}

TEST_CASE("The default CopyToByteSink appends exactly the bytes asked for") {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('0' + i % 10));
  for (int block : {1, 7, 1000, 0}) {
    CAPTURE(block);
    ArrayInputStream in(data.data(), static_cast<int>(data.size()), block);
    CordTestSink sink;
    EXPECT(in.CopyToByteSink(&sink, 0));
    EXPECT(sink.out.empty());
    // 1234 is no multiple of 7 or 1000, so with those blocks the copy ends inside a block and must
    // give the surplus back for ByteCount to match.
    EXPECT(in.CopyToByteSink(&sink, 1234));
    EXPECT_EQ(in.ByteCount(), 1234);
    EXPECT(in.CopyToByteSink(&sink, 1766));
    EXPECT(sink.out == data);
    EXPECT_FALSE(in.CopyToByteSink(&sink, 1));
  }
}

TEST_CASE("The default WriteCord copies every chunk into the stream") {
  for (const auto& shape : kShapes) {
    std::string flat;
    const core::Cord cord = MakeCord(shape, &flat);
    std::string target = "x";
    StringOutputStream out(&target);
    EXPECT(out.WriteCord(cord));
    EXPECT(target == "x" + flat);
  }
}

TEST_CASE("CordOutputStream keeps chunks within the size hint, then grows them with the cord") {
  CordOutputStream out(100);
  void* data;
  int size;
  int64_t written = 0;
  while (written < 100) {
    REQUIRE(out.Next(&data, &size));
    EXPECT_LE(size, 100 - written);
    std::memset(data, 'h', static_cast<size_t>(size));
    written += size;
  }
  EXPECT_EQ(written, 100);
  // Past the hint (after what is left of the last buffer): at least 128 bytes, or as much as
  // the cord holds, within the cord buffer's limit.
  for (int i = 0; i < 6; ++i) {
    REQUIRE(out.Next(&data, &size));
    // The first chunk past the hint may be just the room left in the last buffer, so no lower
    // bound applies to it.
    if (i > 0) {
      EXPECT_GE(size, 128);
      EXPECT_GE(size, std::min<int64_t>(written, 4000));
    }
    std::memset(data, 'g', static_cast<size_t>(size));
    written += size;
    EXPECT_EQ(out.ByteCount(), written);
  }
  out.BackUp(10);
  const core::Cord cord = out.Consume();
  EXPECT_EQ(static_cast<int64_t>(cord.size()), written - 10);
  // Of the written bytes 100 are 'h' and 10 were backed up, which leaves written - 110 of 'g'.
  EXPECT(std::string(cord) == std::string(100, 'h') + std::string(written - 110, 'g'));
  EXPECT_EQ(out.ByteCount(), 0);
}

TEST_CASE("CordOutputStream appends written cords without copying them") {
  std::string flat;
  const core::Cord big = MakeCord({3000, 5000}, &flat);
  CordOutputStream out(core::Cord("abc"));
  void* data;
  int size;
  REQUIRE(out.Next(&data, &size));
  std::memcpy(data, "de", 2);
  // Keeps just the two bytes filled in; the rest would otherwise enter the cord ahead of big.
  out.BackUp(size - 2);
  EXPECT(out.WriteCord(big));
  REQUIRE(out.Next(&data, &size));
  std::memcpy(data, "fg", 2);
  out.BackUp(size - 2);
  EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(7 + flat.size()));
  const core::Cord cord = out.Consume();
  EXPECT(std::string(cord) == "abcde" + flat + "fg");
  EXPECT(SharesMemory(cord.Subcord(5, flat.size()), big));
}

TEST_CASE("CordOutputStream backs up across its buffer into the cord and continues") {
  CordOutputStream out(core::Cord(std::string(50, 'c')), core::CordBuffer(), 0);
  void* data;
  int size;
  REQUIRE(out.Next(&data, &size));
  std::memset(data, 'b', static_cast<size_t>(size));
  // Takes back the whole chunk of 'b' and 20 of the 50 'c', which leaves 30.
  out.BackUp(size + 20);
  EXPECT_EQ(out.ByteCount(), 30);
  REQUIRE(out.Next(&data, &size));
  std::memset(data, 'n', static_cast<size_t>(size));
  // Keeps a single 'n', enough to show that writing resumed right after the 30th 'c'.
  out.BackUp(size - 1);
  EXPECT(std::string(out.Consume()) == std::string(30, 'c') + "n");
}

}  // namespace
}  // namespace io
}  // namespace msg
