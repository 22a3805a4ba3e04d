/*
 * Checks the ZLib wrapper and its GZipHeader reader against streams made by zlib's own deflate.
 * Deflate builds the input in zlib, raw or gzip form, and RunUncompress decodes it in one call,
 * while the piecewise cases call UncompressAtMostOrAll themselves and end with
 * UncompressChunkDone. One ZLib object usually serves a whole test case, through good and failing
 * inputs alike, so the cases also check that one stream leaves nothing behind for the next. Sample
 * data comes from seeded generators, so a failure repeats with the same bytes.
 */
#include "zlibwrapper/zlibwrapper.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace {

// zlib reads the container format out of this number: 8 to 15 is a zlib stream with a window of 2
// to that power, a negative value is raw deflate with no header or trailer, and 16 added asks for
// gzip. All three forms here use the 32 KiB window.
constexpr int kZlibWindowBits = 15;
constexpr int kRawWindowBits = -15;
constexpr int kGzipWindowBits = 15 + 16;

// Text that compresses well, then bytes that do not.
std::string SampleData(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < size / 2) out += "symbol " + std::to_string(rng() % 1000) + " at pc; ";
  while (out.size() < size) out.push_back(static_cast<char>(rng()));
  // The text loop adds whole phrases and can pass `size` when it is small: for size 10 one phrase
  // of at least 16 characters is already too long. The cut makes the length exact in that case
  // too.
  out.resize(size);
  return out;
}

// zlib's own deflate, in the form the window bits choose, optionally with a gzip file name.
std::string Deflate(const std::string& data, int window_bits, const char* gzip_name = nullptr,
                    const std::string& dictionary = "") {
  // Zeroed allocator fields make deflateInit2 use zlib's default allocator, so they must be
  // cleared before that call.
  z_stream z{};
  REQUIRE_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
                          Z_DEFAULT_STRATEGY),
             Z_OK);
  // zlib keeps the pointer to this structure and writes the header during deflate(), so `header`
  // and `name` must both outlive that call. The other pointers stay null, which leaves out the
  // extra field and the comment. deflateSetHeader accepts gzip streams only, so a name may be
  // passed only with kGzipWindowBits.
  gz_header header{};
  std::string name = gzip_name == nullptr ? "" : gzip_name;
  if (gzip_name != nullptr) {
    header.name = reinterpret_cast<Bytef*>(name.data());
    REQUIRE_EQ(deflateSetHeader(&z, &header), Z_OK);
  }
  if (!dictionary.empty()) {
    // The dictionary has to be set before the first deflate() call. In zlib form its checksum goes
    // into the stream header, which is how the reading side learns that it needs one.
    REQUIRE_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                    static_cast<uInt>(dictionary.size())),
               Z_OK);
  }
  // Input and output are handed over whole, so a single deflate() with Z_FINISH has to reach the
  // stream's end; the buffer is sized for the worst case to make that hold.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  REQUIRE_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Without this cut the unused zero bytes would follow the stream and count as trailing data in
  // the tests.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const Bytef* Bytes(const std::string& s) { return reinterpret_cast<const Bytef*>(s.data()); }

// Uncompress into a buffer of `capacity`; the result code and the bytes produced.
std::pair<int, std::string> RunUncompress(ZLib* zlib, const std::string& input,
                                          uint64_t capacity) {
  std::string out(capacity, '\0');
  // In and out: the room available before the call, the bytes produced after it.
  uint64_t len = capacity;
  const int err = zlib->Uncompress(reinterpret_cast<Bytef*>(out.data()), &len, Bytes(input),
                                   input.size());
  // After an error the output is empty whatever was written, so failing cases can compare only the
  // result code.
  out.resize(err == Z_OK || err == Z_STREAM_END ? len : 0);
  return {err, out};
}

// Sets the process-wide flag for one scope and puts the earlier value back at its end, so that no
// combination of the loops below affects the next one.
class ScopedFlexibleFooter {
 public:
  explicit ScopedFlexibleFooter(bool value) : saved_(FLAGS_flexible_with_gzip_footer) {
    FLAGS_flexible_with_gzip_footer = value;
  }
  ~ScopedFlexibleFooter() { FLAGS_flexible_with_gzip_footer = saved_; }

 private:
  bool saved_;
};

// With the flag off, 8 trailing bytes, the size of a gzip footer, are the only nonzero count in
// the table that is accepted; 1, 4 and 7 fail silently, 9 and 40 fail with a log line. With the
// flag on every row succeeds and nothing is logged.
TEST_CASE("Uncompress: trailing bytes after the stream, with and without the flexible footer, "
          "the end reported or not") {
  const std::string data = SampleData(5000, 1);
  const std::string stream = Deflate(data, kZlibWindowBits);
  struct Case {
    size_t trailing;
    int strict;    // the result with the flag off (with the end reported, Z_OK is Z_STREAM_END)
    int flexible;  // with it on
    bool logs_extra_data;
  };
  const Case cases[] = {
      {0, Z_OK, Z_OK, false},         {1, Z_DATA_ERROR, Z_OK, false},
      {4, Z_DATA_ERROR, Z_OK, false}, {7, Z_DATA_ERROR, Z_OK, false},
      {8, Z_OK, Z_OK, false},         {9, Z_DATA_ERROR, Z_OK, true},
      {40, Z_DATA_ERROR, Z_OK, true},
  };
  ZLib zlib;  // one object for every case: each call starts a new stream
  for (const Case& c : cases) {
    for (const bool flexible : {false, true}) {
      for (const bool report_end : {false, true}) {
        CAPTURE(c.trailing);
        CAPTURE(flexible);
        CAPTURE(report_end);
        ScopedFlexibleFooter flag(flexible);
        zlib.SetReportStreamEnd(report_end);
        testing::LogRecords records({"zlibwrapper.cc"}, "zlibwrapper=1");
        // The destination has exactly the size of the data, so success may not depend on spare
        // room.
        const auto [err, out] =
            RunUncompress(&zlib, stream + std::string(c.trailing, 'x'), data.size());
        const int expected = flexible ? c.flexible : c.strict;
        // Reporting the end changes only the success code: 8 extra bytes with the flag off give
        // Z_OK or Z_STREAM_END, while 1 extra byte gives Z_DATA_ERROR either way.
        EXPECT_EQ(err, report_end && expected == Z_OK ? Z_STREAM_END : expected);
        if (err == Z_OK || err == Z_STREAM_END) EXPECT(out == data);
        const std::vector<std::string> lines = records.Take();
        if (c.logs_extra_data && !flexible) {
          REQUIRE_EQ(lines.size(), 1u);
          // The message gives the full count but shows at most 20 of the bytes: 40 trailing bytes
          // log a total of 40 followed by twenty x's, and 9 log all nine.
          EXPECT_EQ(lines[0], "V1 UncompressChunkOrAll: Received some extra data, bytes total: " +
                                  std::to_string(c.trailing) + " bytes: " +
                                  std::string(std::min<size_t>(c.trailing, 20), 'x'));
        } else {
          EXPECT(lines.empty());
        }
      }
    }
  }
}

TEST_CASE("Uncompress: short destination, truncated, empty and corrupt input") {
  const std::string data = SampleData(3000, 2);
  const std::string stream = Deflate(data, kZlibWindowBits);
  ZLib zlib;
  testing::LogRecords records({"zlibwrapper.cc"}, "zlibwrapper=1");

  EXPECT_EQ(RunUncompress(&zlib, stream, data.size() - 1).first, Z_BUF_ERROR);
  auto [err, out] = RunUncompress(&zlib, stream, data.size());  // the same object again
  EXPECT_EQ(err, Z_OK);
  EXPECT(out == data);

  // Five bytes are the four of the Adler-32 trailer and the last one of the deflate data. Cut
  // there or in the middle, the input counts as unfinished, not corrupt.
  EXPECT_EQ(RunUncompress(&zlib, stream.substr(0, stream.size() - 5), data.size()).first,
            Z_BUF_ERROR);
  EXPECT_EQ(RunUncompress(&zlib, stream.substr(0, stream.size() / 2), data.size()).first,
            Z_BUF_ERROR);
  // Empty input is told apart from a truncated stream: it is a data error, not a buffer error.
  EXPECT_EQ(RunUncompress(&zlib, "", data.size()).first, Z_DATA_ERROR);
  EXPECT(records.Take().empty());

  std::string corrupt = stream;
  // Bytes 0 and 1 are the zlib header, so byte 2 begins the deflate data. Its low three bits, all
  // set by 0xff, are the last-block bit and block type 3, which the format reserves.
  corrupt[2] = static_cast<char>(0xff);  // the first block's header: a reserved block type
  EXPECT_EQ(RunUncompress(&zlib, corrupt, data.size()).first, Z_DATA_ERROR);
  const std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 1u);
  // rfind with position 0 is a prefix test; the avail_out figure that follows is left unchecked.
  // -3 is Z_DATA_ERROR.
  EXPECT_EQ(lines[0].rfind("V1 UncompressChunkOrAll: Error: -3 avail_out: ", 0), 0u);

  std::tie(err, out) = RunUncompress(&zlib, stream, data.size());
  EXPECT_EQ(err, Z_OK);
  EXPECT(out == data);
}

TEST_CASE("Uncompress: preset dictionary and the stream end reported as Z_STREAM_END") {
  const std::string dictionary = "symbol at pc; symbol at pc; ";
  const std::string data = SampleData(2000, 3);
  const std::string stream = Deflate(data, kZlibWindowBits, nullptr, dictionary);
  ZLib zlib;
  EXPECT_EQ(RunUncompress(&zlib, stream, data.size()).first, Z_NEED_DICT);
  zlib.SetDictionary(Bytes(dictionary), static_cast<uInt>(dictionary.size()));
  auto [err, out] = RunUncompress(&zlib, stream, data.size());
  EXPECT_EQ(err, Z_OK);
  EXPECT(out == data);

  zlib.Reinit();
  zlib.SetReportStreamEnd(true);
  const std::string plain = Deflate(data, kZlibWindowBits);
  EXPECT_EQ(RunUncompress(&zlib, plain, data.size()).first, Z_STREAM_END);
}

// A gzip member header with every optional field: extra field (300 bytes, so both length bytes
// count), file name, comment and header CRC.
std::string FullGzipHeader() {
  // The fourth byte holds the flags: 0x1e is 2 + 4 + 8 + 16, for header CRC, extra field, file
  // name and comment.
  std::string h = {'\x1f', '\x8b', '\x08', '\x1e', '\x01', '\x02', '\x03', '\x04', '\x00', '\x03'};
  // The length is little-endian: 0x2c + 0x01 * 256 = 44 + 256 = 300. The whole header comes to 10
  // + 2 + 300 + 9 + 10 + 2 = 333 bytes.
  h += std::string{'\x2c', '\x01'};  // XLEN 300
  h += std::string(300, 'e');
  h += std::string("name.txt") + '\0';
  h += std::string("a comment") + '\0';
  h += std::string{'\x12', '\x34'};
  return h;
}

TEST_CASE("GZipHeader::ReadMore completes exactly at the header's end, however it is split") {
  const std::string header = FullGzipHeader();
  const std::string input = header + "body";
  // Splits run from 0, where the first call gets no input at all, to past the header's 333 bytes,
  // where the first call must finish alone and stop before "body".
  for (size_t split = 0; split <= input.size(); ++split) {
    CAPTURE(split);
    GZipHeader reader;
    const char* end = nullptr;
    GZipHeader::Status status = reader.ReadMore(input.data(), static_cast<int>(split), &end);
    if (split < header.size()) {
      REQUIRE_EQ(status, GZipHeader::INCOMPLETE_HEADER);
      status = reader.ReadMore(input.data() + split, static_cast<int>(input.size() - split),
                               &end);
    }
    REQUIRE_EQ(status, GZipHeader::COMPLETE_HEADER);
    // Both calls point into `input`, so `end` can be measured from its start whichever call
    // completed the header.
    EXPECT_EQ(end - input.data(), static_cast<ptrdiff_t>(header.size()));
  }

  // Without optional fields the header is complete after its ten fixed bytes, also when the
  // next call brings no input.
  const std::string plain = {'\x1f', '\x8b', '\x08', '\x01', 0, 0, 0, 0, 0, '\x03'};
  GZipHeader reader;
  const char* end = nullptr;
  EXPECT_EQ(reader.ReadMore(plain.data(), 10, &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, plain.data() + 10);
  EXPECT_EQ(reader.ReadMore(plain.data(), 0, &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, plain.data());

  // Bytes 0 and 1 are the gzip magic and byte 2 the compression method; one flipped bit in any of
  // them must be refused. Each try needs a fresh reader, as `reader` has already completed.
  for (size_t bad : {0u, 1u, 2u}) {
    std::string wrong = plain;
    wrong[bad] ^= 0x40;
    GZipHeader fresh;
    EXPECT_EQ(fresh.ReadMore(wrong.data(), 10, &end), GZipHeader::INVALID_HEADER);
  }
}

TEST_CASE("Gzip-header mode: a header split inside the file name, and footer checks") {
  const std::string data = SampleData(4000, 4);
  const std::string member = Deflate(data, kGzipWindowBits, "profile.data");
  const size_t name_middle = 10 + 5;  // inside "profile.data"
  ZLib zlib;
  // A gzip member is read with both modes on; raw deflate, in the last test case, uses the first
  // without the second.
  zlib.SetNoHeaderMode(true);
  zlib.SetGzipHeaderMode(true);

  std::string out(data.size(), '\0');
  uint64_t out_len = out.size();
  // In and out: the bytes offered before the call, the bytes left unread after it. The first call
  // takes all 15 bytes and yields no output, since they end five characters into the name.
  uint64_t in_len = name_middle;
  EXPECT_EQ(zlib.UncompressAtMostOrAll(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                       Bytes(member), &in_len, Z_FINISH),
            Z_OK);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(in_len, 0u);
  out_len = out.size();
  in_len = member.size() - name_middle;
  EXPECT_EQ(zlib.UncompressAtMostOrAll(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                       Bytes(member) + name_middle, &in_len, Z_FINISH),
            Z_OK);
  EXPECT_EQ(out_len, data.size());
  EXPECT_EQ(in_len, 0u);
  EXPECT(out == data);
  EXPECT(zlib.UncompressChunkDone());

  // Bytes 0-3 of the footer are the CRC-32, bytes 4-7 the length; they are checked also when
  // the end is reported.
  for (const size_t footer_byte : {0u, 3u, 4u, 7u}) {
    for (const bool report_end : {false, true}) {
      CAPTURE(footer_byte);
      CAPTURE(report_end);
      zlib.SetReportStreamEnd(report_end);
      std::string broken = member;
      // The footer is the last 8 bytes, so the four offsets hit the first and last byte of the CRC
      // and of the length.
      broken[broken.size() - 8 + footer_byte] ^= 1;
      EXPECT_EQ(RunUncompress(&zlib, broken, data.size()).first, Z_DATA_ERROR);
    }
  }
  zlib.SetReportStreamEnd(false);
  // Input longer than the header reader counts is refused before any of it is read.
  uint64_t huge_len = uint64_t{1} << 31;
  out_len = out.size();
  EXPECT_EQ(zlib.UncompressAtMostOrAll(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                       Bytes(member), &huge_len, Z_FINISH),
            Z_BUF_ERROR);

  std::string not_gzip = member;
  not_gzip[0] = 0x1e;
  EXPECT_EQ(RunUncompress(&zlib, not_gzip, data.size()).first, Z_DATA_ERROR);
  const auto [err, whole] = RunUncompress(&zlib, member, data.size());
  EXPECT_EQ(err, Z_OK);
  EXPECT(whole == data);
}

TEST_CASE("Gzip-header mode: a member header cut short does not carry over into the next stream") {
  const std::string data = SampleData(1000, 6);
  const std::string member = Deflate(data, kGzipWindowBits, "profile.data");
  // sizeof counts the terminating NUL, which the header stores too: 10 + 13 = 23 bytes, so the
  // longest cut, 22, stops just before that NUL.
  const size_t header_bytes = 10 + sizeof("profile.data");
  ZLib zlib;
  zlib.SetNoHeaderMode(true);
  zlib.SetGzipHeaderMode(true);
  for (const size_t cut : {1u, 3u, 10u, 15u, 22u}) {
    REQUIRE(cut < header_bytes);
    CAPTURE(cut);
    // In one call: the header ends with the input, so there is no stream.
    EXPECT_EQ(RunUncompress(&zlib, member.substr(0, cut), data.size()).first, Z_DATA_ERROR);
    auto [err, out] = RunUncompress(&zlib, member, data.size());
    EXPECT_EQ(err, Z_OK);
    EXPECT(out == data);

    // In pieces, ended by UncompressChunkDone.
    std::string room(data.size(), '\0');
    uint64_t room_len = room.size();
    uint64_t in_len = cut;
    EXPECT_EQ(zlib.UncompressAtMostOrAll(reinterpret_cast<Bytef*>(room.data()), &room_len,
                                         Bytes(member), &in_len, Z_SYNC_FLUSH),
              Z_OK);
    EXPECT_EQ(in_len, 0u);
    // The header alone is no finished stream, so this reports false, and it must also drop the
    // partly read header: the next call starts on a whole member without a Reinit.
    EXPECT(!zlib.UncompressChunkDone());
    std::tie(err, out) = RunUncompress(&zlib, member, data.size());
    EXPECT_EQ(err, Z_OK);
    EXPECT(out == data);
  }
}

TEST_CASE("Inflates what zlib's deflate made, in zlib, raw and gzip form, whole and in chunks") {
  std::mt19937_64 rng(5);
  ZLib zlib;
  for (int round = 0; round < 40; ++round) {
    // Between 1 and 70000 bytes, so some rounds exceed the 32 KiB window and none is empty.
    const std::string data = SampleData(1 + rng() % 70000, rng());
    for (const int window_bits : {kZlibWindowBits, kRawWindowBits, kGzipWindowBits}) {
      CAPTURE(round);
      CAPTURE(window_bits);
      const std::string stream =
          Deflate(data, window_bits, window_bits == kGzipWindowBits ? "x" : nullptr);
      zlib.Reinit();
      // The modes by form: zlib has both off, raw has only the no-header mode on, gzip has both
      // on.
      zlib.SetNoHeaderMode(window_bits != kZlibWindowBits);
      zlib.SetGzipHeaderMode(window_bits == kGzipWindowBits);
      const auto [err, out] = RunUncompress(&zlib, stream, data.size());
      REQUIRE_EQ(err, Z_OK);
      REQUIRE(out == data);

      // The same stream in random pieces, the output in random room.
      std::string chunked(data.size(), '\0');
      size_t in_pos = 0, out_pos = 0;
      while (in_pos < stream.size()) {
        const uint64_t piece = std::min<uint64_t>(1 + rng() % 3000, stream.size() - in_pos);
        uint64_t in_left = piece;
        while (in_left > 0) {
          // Once all output has been delivered the room is 0, yet trailer bytes may still have to
          // be consumed.
          uint64_t room = std::min<uint64_t>(1 + rng() % 9000, chunked.size() - out_pos);
          const uint64_t before = in_left;
          // `piece - in_left` is the part of this piece already consumed, so each call resumes at
          // the first unread byte.
          const int r = zlib.UncompressAtMostOrAll(
              reinterpret_cast<Bytef*>(chunked.data()) + out_pos, &room,
              Bytes(stream) + in_pos + (piece - in_left), &in_left, Z_SYNC_FLUSH);
          // Z_BUF_ERROR is accepted here because a call may simply run out of the small room it
          // was given.
          REQUIRE((r == Z_OK || r == Z_BUF_ERROR));
          out_pos += room;
          // Each call must consume input or produce output; otherwise this loop would never end.
          REQUIRE((in_left < before || room > 0));
        }
        in_pos += piece;
      }
      EXPECT(zlib.UncompressChunkDone());
      EXPECT_EQ(out_pos, data.size());
      EXPECT(chunked == data);
    }
  }
}

}  // namespace
