// Fuzz target: ZLib's Uncompress, and UncompressAtMostOrAll finished by UncompressChunkDone,
// against zlib's own inflate, on any bytes and on what zlib's deflate made of the input.
//
// Input: six bytes of choices, then n bytes of input piece sizes and n bytes of output room
// sizes (each byte is 0..63 times 1, 16, 256 or 4096), then the payload.
//   [0] bits 0-1 the mode (zlib, raw, gzip member, zlib with a preset dictionary); bit 2 the
//       payload is first compressed with zlib's deflate in that form; bit 3
//       --flexible_with_gzip_footer; bit 4 SetReportStreamEnd; bits 5-6 the flush mode of the
//       pieces; bit 7 the object is not reinitialised before the call in the second mode.
//   [1] the room of the first Uncompress: bits 6-7 say exact, short by, long by, or absolute,
//       bits 0-5 the amount.
//   [2] bits 0-1 the mode of a later call on the same object; bits 2-7 the dictionary length
//       (a prefix of the payload).
//   [3] deflate's level (bits 0-3) and strategy (bits 4-7); [4] its window bits (bits 0-2), memory
//       level (bits 3-5) and the flush between pieces (bits 6-7); [5] the gzip header fields it
//       writes (bits 0-4) and n - 1 (bits 5-7).
// The reference inflates the whole payload at once with unlimited room (in gzip mode the member
// header is read by gzip_header_reference.h and the deflate data behind it is raw) and gives the
// output, where the deflate data ends, or its error. From that and the footer rules of the
// header, each call must give exactly the stated result (input without any deflate data, empty or
// only a gzip header, is Z_DATA_ERROR, as the tests pin for empty input). On one object, with no
// setter called between the first three: one call with the chosen room, then the payload fed in
// the chosen pieces into the chosen rooms (each call's output appended, an error in the piece
// that brings it, the end reported once when asked), then one call with room enough, then one in
// the second mode. Every buffer is a heap block of its exact size. Compressed input must come
// back as it was.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zlibwrapper/gzip_header_reference.h"
#include "zlibwrapper/zlibwrapper.h"

namespace {

constexpr size_t kConfigBytes = 6;
constexpr size_t kMaxPayloadBytes = 8192;
constexpr size_t kMaxOutputBytes = size_t{1} << 20;  // beyond, the input is skipped
constexpr size_t kMaxChunkCalls = size_t{1} << 15;   // beyond, the piecewise run is given up
constexpr size_t kInflateStepBytes = 65536;
constexpr size_t kFooterBytes = 8;
constexpr size_t kShownBytes = 64;
constexpr int kZlibWindowBits = 15;

enum Mode { kZlib, kRaw, kGzip, kZlibDictionary };

struct Setup {
  Mode mode;
  bool flexible;
  bool report_stream_end;
  int flush;
  std::string dictionary;  // kZlibDictionary
};

// What zlib's inflate makes of the whole payload, with the footer rules applied.
struct Expected {
  enum Kind { kBadHeader, kShortHeader, kEnded, kFailed, kTruncated };
  Kind kind = kTruncated;
  size_t header_bytes = 0;  // gzip mode: the member header's length
  size_t bad_at = 0;        // kBadHeader: the wrong byte
  size_t end = 0;           // kEnded: the first byte after the deflate data
  int error = Z_OK;         // kFailed: zlib's code
  std::string out;          // all output (kFailed: before the failure)
  bool footer_ok = false;   // kEnded: what follows passes the strict footer rules
  size_t payload_size = 0;

  // The payload holds no deflate data at all.
  bool NoDeflateData() const {
    return kind == kShortHeader || (kind != kBadHeader && header_bytes == payload_size);
  }
};

const char* KindName(Expected::Kind kind) {
  constexpr const char* kNames[] = {"bad gzip header", "short gzip header", "ended", "failed",
                                    "truncated"};
  return kNames[kind];
}

uint32_t LittleEndian32(std::string_view bytes) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

const Bytef* BytesOf(std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); }
Bytef* MutableBytesOf(std::string_view s) { return const_cast<Bytef*>(BytesOf(s)); }

std::optional<Expected> Reference(const Setup& setup, std::string_view payload) {
  Expected e;
  e.payload_size = payload.size();
  if (setup.mode == kGzip) {
    const zlibwrapper_reference::GzipHeaderVerdict header =
        zlibwrapper_reference::ReadGzipHeader(payload);
    if (header.status == GZipHeader::INVALID_HEADER) {
      e.kind = Expected::kBadHeader;
      e.bad_at = header.at;
      return e;
    }
    if (header.status == GZipHeader::INCOMPLETE_HEADER) {
      e.kind = Expected::kShortHeader;
      return e;
    }
    e.header_bytes = header.at;
  }
  const std::string_view body = payload.substr(e.header_bytes);
  z_stream z{};
  const bool zlib_header = setup.mode == kZlib || setup.mode == kZlibDictionary;
  CHECK(inflateInit2(&z, zlib_header ? kZlibWindowBits : -kZlibWindowBits) == Z_OK);
  z.next_in = MutableBytesOf(body);
  z.avail_in = static_cast<uInt>(body.size());
  std::vector<Bytef> step(kInflateStepBytes);
  while (true) {
    z.next_out = step.data();
    z.avail_out = static_cast<uInt>(step.size());
    int ret = inflate(&z, Z_NO_FLUSH);
    if (ret == Z_NEED_DICT && setup.mode == kZlibDictionary) {
      ret = inflateSetDictionary(&z, BytesOf(setup.dictionary),
                                 static_cast<uInt>(setup.dictionary.size()));
      if (ret == Z_OK) continue;
    }
    e.out.append(reinterpret_cast<const char*>(step.data()), step.size() - z.avail_out);
    if (e.out.size() > kMaxOutputBytes) {
      inflateEnd(&z);
      return std::nullopt;
    }
    if (ret == Z_STREAM_END) {
      e.kind = Expected::kEnded;
      e.end = payload.size() - z.avail_in;
      break;
    }
    if (ret == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) continue;
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      CHECK(z.avail_in == 0);
      e.kind = Expected::kTruncated;
      break;
    }
    e.kind = Expected::kFailed;
    e.error = ret;
    break;
  }
  inflateEnd(&z);
  if (e.kind != Expected::kEnded) return e;
  const std::string_view after = payload.substr(e.end);
  if (setup.mode != kGzip) {
    e.footer_ok = after.empty() || after.size() == kFooterBytes;
  } else {
    const uLong crc = crc32(0, BytesOf(e.out), static_cast<uInt>(e.out.size()));
    e.footer_ok = after.size() == kFooterBytes && LittleEndian32(after) == crc &&
                  LittleEndian32(after.substr(4)) == static_cast<uint32_t>(e.out.size());
  }
  return e;
}

// The settings of `setup`, in an order the setters accept (a dictionary only with zlib headers).
void Configure(ZLib* zlib, const Setup& setup, bool reinit) {
  if (reinit) zlib->Reinit();
  zlib->SetDictionary(nullptr, 0);
  zlib->SetGzipHeaderMode(setup.mode == kGzip);
  zlib->SetNoHeaderMode(setup.mode == kRaw || setup.mode == kGzip);
  if (setup.mode == kZlibDictionary) {
    zlib->SetDictionary(BytesOf(setup.dictionary), static_cast<uInt>(setup.dictionary.size()));
  }
  zlib->SetReportStreamEnd(setup.report_stream_end);
}

std::unique_ptr<Bytef[]> CopyOf(std::string_view bytes) {
  std::unique_ptr<Bytef[]> copy(new Bytef[bytes.size()]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

bool IsPrefix(std::string_view prefix, std::string_view whole) {
  return prefix.size() <= whole.size() && whole.substr(0, prefix.size()) == prefix;
}

// Uncompress with `capacity` bytes of room.
void CheckUncompress(ZLib* zlib, const Setup& setup, std::string_view payload, const Expected& e,
                     uint64_t capacity, const std::string& shown) {
  // The results the header allows; at a failure exactly where the room ends either may come.
  const int success = setup.report_stream_end ? Z_STREAM_END : Z_OK;
  int want = Z_DATA_ERROR;
  if (e.kind == Expected::kBadHeader || e.NoDeflateData()) {
    want = Z_DATA_ERROR;
  } else if (e.kind == Expected::kTruncated || e.out.size() > capacity) {
    want = Z_BUF_ERROR;
  } else if (e.kind == Expected::kFailed) {
    want = e.error;
  } else {
    want = e.footer_ok || setup.flexible ? success : Z_DATA_ERROR;
  }
  const int also = e.kind == Expected::kFailed && e.out.size() == capacity ? Z_BUF_ERROR : want;

  const std::unique_ptr<Bytef[]> source = CopyOf(payload);
  std::unique_ptr<Bytef[]> dest(new Bytef[capacity]);
  uint64_t dest_len = capacity;
  const int r = zlib->Uncompress(dest.get(), &dest_len, source.get(), payload.size());
  CHECK(r == want || r == also) << "Uncompress of " << shown << " with room " << capacity << ": "
                                << r << ", expected " << want << " (" << also
                                << "); the reference: " << KindName(e.kind) << ", "
                                << e.out.size() << " bytes out, ends at " << e.end
                                << ", error " << e.error;
  if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return;
  CHECK(dest_len <= capacity) << "Uncompress of " << shown << ": " << dest_len
                              << " bytes produced into room " << capacity;
  const std::string_view produced(reinterpret_cast<const char*>(dest.get()), dest_len);
  if (r == Z_BUF_ERROR) {
    CHECK(IsPrefix(produced, e.out)) << "Uncompress of " << shown << " with room " << capacity
                                     << ": the " << dest_len
                                     << " bytes produced differ from zlib's";
  } else {
    CHECK(produced == e.out) << "Uncompress of " << shown << ": " << dest_len
                             << " bytes produced, zlib's " << e.out.size();
  }
}

struct Chunking {
  std::vector<size_t> pieces;  // cover the payload exactly
  std::vector<size_t> rooms;   // used in turn
};

// The payload fed piece by piece, each call with the next room; then UncompressChunkDone.
void CheckInPieces(ZLib* zlib, const Setup& setup, std::string_view payload, const Expected& e,
                   const Chunking& chunking, const std::string& shown) {
  // An error that must come, and from which piece: the one holding `error_at`, or any.
  std::optional<int> error;
  std::optional<size_t> error_at;
  if (e.kind == Expected::kBadHeader) {
    error = Z_DATA_ERROR;
    error_at = e.bad_at;
  } else if (e.kind == Expected::kFailed) {
    error = e.error;
  } else if (e.kind == Expected::kEnded && !setup.flexible &&
             payload.size() - e.end > kFooterBytes) {
    error = Z_DATA_ERROR;  // as soon as the ninth byte after the stream arrives
    error_at = e.end + kFooterBytes;
  }
  const size_t consumable =
      e.kind == Expected::kEnded && setup.flexible ? std::min(payload.size(), e.end + kFooterBytes)
                                                   : payload.size();

  std::string out;
  size_t fed = 0;
  size_t consumed = 0;
  size_t calls = 0;
  size_t room_index = 0;
  int stream_ends = 0;
  for (const size_t length : chunking.pieces) {
    const std::unique_ptr<Bytef[]> piece = CopyOf(payload.substr(fed, length));
    uint64_t left = length;
    bool need_room = false;
    while (true) {
      if (++calls > kMaxChunkCalls) {
        Configure(zlib, setup, true);  // given up: the stream is left unfinished
        return;
      }
      uint64_t room = chunking.rooms[room_index++ % chunking.rooms.size()];
      if (need_room) room = std::max<uint64_t>(room, 1);
      std::unique_ptr<Bytef[]> dest(new Bytef[room]);
      uint64_t produced = room;
      const uint64_t before = left;
      const int r = zlib->UncompressAtMostOrAll(dest.get(), &produced,
                                                piece.get() + (length - left), &left,
                                                setup.flush);
      const std::string where = "piece [" + std::to_string(fed) + ", " +
                                std::to_string(fed + length) + ") of " + shown + ", " +
                                std::to_string(before) + " bytes given, room " +
                                std::to_string(room) + ": ";
      if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
        CHECK(error.has_value()) << where << "error " << r << ", but the reference "
                                 << KindName(e.kind) << " with " << e.out.size()
                                 << " bytes out, ending at " << e.end;
        CHECK(r == *error) << where << "error " << r << ", the reference " << *error;
        CHECK(!error_at.has_value() || (fed <= *error_at && *error_at < fed + length))
            << where << "error " << r << ", expected in the piece holding byte " << *error_at;
        CHECK(IsPrefix(out, e.out)) << where << "the output before the error differs from zlib's";
        return;
      }
      CHECK(left <= before && produced <= room)
          << where << (before - left) << " bytes consumed, " << produced << " produced";
      consumed += before - left;
      out.append(reinterpret_cast<const char*>(dest.get()), produced);
      CHECK(IsPrefix(out, e.out)) << where << "the " << out.size()
                                  << " bytes produced so far differ from zlib's "
                                  << e.out.size();
      CHECK(consumed <= consumable)
          << where << consumed << " bytes consumed, the stream and its footer end at "
          << consumable;
      if (r == Z_STREAM_END) {
        CHECK(setup.report_stream_end) << where << "Z_STREAM_END without SetReportStreamEnd";
        ++stream_ends;
        CHECK(e.kind == Expected::kEnded && out == e.out && stream_ends == 1)
            << where << "Z_STREAM_END (number " << stream_ends << ") with " << out.size()
            << " bytes out; the reference " << KindName(e.kind) << " with " << e.out.size();
      }
      const bool progress = left < before || produced > 0;
      if (!progress) {
        if (room > 0) break;
        need_room = true;  // inflate may need room to move on
        continue;
      }
      need_room = false;
      if (left == 0 && produced < room) break;
    }
    if (error_at.has_value()) {
      CHECK(*error_at >= fed + length)
          << "piece [" << fed << ", " << fed + length << ") of " << shown
          << " was taken without the error due at byte " << *error_at;
    }
    fed += length;
  }
  CHECK(!error.has_value()) << shown << " was fed in " << chunking.pieces.size()
                            << " pieces without error " << *error << "; the reference "
                            << KindName(e.kind);
  const bool done = zlib->UncompressChunkDone();
  const bool want = e.kind == Expected::kEnded && (e.footer_ok || setup.flexible);
  CHECK(done == want) << "UncompressChunkDone after " << shown << " in "
                      << chunking.pieces.size() << " pieces: " << done << ", the reference "
                      << KindName(e.kind) << " ending at " << e.end << " (footer "
                      << e.footer_ok << ")";
  CHECK(out == e.out) << shown << " in pieces gave " << out.size() << " bytes, zlib "
                      << e.out.size();
  CHECK(consumed == consumable) << shown << " in pieces: " << consumed
                                << " bytes consumed, expected " << consumable;
  if (e.kind == Expected::kEnded) {
    CHECK(stream_ends == (setup.report_stream_end ? 1 : 0))
        << shown << ": the stream end was reported " << stream_ends << " times";
  }
}

// zlib's deflate of `plain` in the form of `setup.mode`, fed in the pieces of `chunking`.
std::string Deflate(const Setup& setup, std::string_view plain, const uint8_t* config,
                     const Chunking& chunking) {
  const int level = (config[3] & 0x0f) > 9 ? Z_DEFAULT_COMPRESSION : config[3] & 0x0f;
  constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int strategy = kStrategies[(config[3] >> 4) % 5];
  const int window_bits = 9 + (config[4] & 7) % 7;
  const int mem_level = 1 + ((config[4] >> 3) & 7);
  constexpr int kFlushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH};
  const int piece_flush = kFlushes[config[4] >> 6];
  const int form_bits = setup.mode == kRaw    ? -window_bits
                        : setup.mode == kGzip ? window_bits + 16
                                              : window_bits;
  z_stream z{};
  CHECK(deflateInit2(&z, level, Z_DEFLATED, form_bits, mem_level, strategy) == Z_OK);
  gz_header header{};
  std::string extra(plain.substr(0, 16));
  std::string name = "member";
  std::string comment = "a comment";
  if (setup.mode == kGzip) {
    header.text = config[5] & 1;
    header.hcrc = (config[5] >> 1) & 1;
    if (config[5] & 4) {
      header.extra = MutableBytesOf(extra);
      header.extra_len = static_cast<uInt>(extra.size());
    }
    if (config[5] & 8) header.name = MutableBytesOf(name);
    if (config[5] & 16) header.comment = MutableBytesOf(comment);
    CHECK(deflateSetHeader(&z, &header) == Z_OK);
  }
  if (setup.mode == kZlibDictionary) {
    CHECK(deflateSetDictionary(&z, BytesOf(setup.dictionary),
                               static_cast<uInt>(setup.dictionary.size())) == Z_OK);
  }
  std::string out;
  std::vector<Bytef> step(kInflateStepBytes);
  size_t pos = 0;
  const auto run = [&](std::string_view in, int flush) {
    z.next_in = MutableBytesOf(in);
    z.avail_in = static_cast<uInt>(in.size());
    int ret;
    do {
      z.next_out = step.data();
      z.avail_out = static_cast<uInt>(step.size());
      ret = deflate(&z, flush);
      CHECK(ret == Z_OK || ret == Z_STREAM_END || ret == Z_BUF_ERROR) << "deflate: " << ret;
      out.append(reinterpret_cast<const char*>(step.data()), step.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return ret;
  };
  for (const size_t length : chunking.pieces) {
    run(plain.substr(pos, length), piece_flush);
    pos += length;
  }
  CHECK(run({}, Z_FINISH) == Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// The pieces covering `size` bytes, from the sizes in turn (all sizes 0: one piece).
std::vector<size_t> Pieces(const std::vector<size_t>& sizes, size_t size) {
  std::vector<size_t> pieces;
  size_t sum = 0;
  for (const size_t s : sizes) sum += s;
  if (sum == 0) {
    if (size > 0) pieces.push_back(size);
    return pieces;
  }
  for (size_t pos = 0, i = 0; pos < size; ++i) {
    const size_t length = std::min(sizes[i % sizes.size()], size - pos);
    pieces.push_back(length);
    pos += length;
  }
  return pieces;
}

size_t ScaledSize(uint8_t b) { return size_t{b & 0x3fu} << (4 * (b >> 6)); }

std::string Shown(const uint8_t* config, std::string_view payload) {
  return "config " +
         core::CHexEscape(std::string_view(reinterpret_cast<const char*>(config), kConfigBytes)) +
         ", payload " + core::CHexEscape(payload.substr(0, kShownBytes)) +
         (payload.size() > kShownBytes ? "..." : "") + " (" + std::to_string(payload.size()) +
         " bytes)";
}

class ScopedFlexibleFooter {
 public:
  explicit ScopedFlexibleFooter(bool value) : saved_(FLAGS_flexible_with_gzip_footer) {
    FLAGS_flexible_with_gzip_footer = value;
  }
  ~ScopedFlexibleFooter() { FLAGS_flexible_with_gzip_footer = saved_; }
  ScopedFlexibleFooter(const ScopedFlexibleFooter&) = delete;
  ScopedFlexibleFooter& operator=(const ScopedFlexibleFooter&) = delete;

 private:
  bool saved_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  const uint8_t* config = data;
  const size_t entries = 1 + (config[5] >> 5);
  if (size < kConfigBytes + 2 * entries) return 0;
  std::vector<size_t> piece_sizes;
  Chunking chunking;
  for (size_t i = 0; i < entries; ++i) {
    piece_sizes.push_back(ScaledSize(data[kConfigBytes + i]));
    chunking.rooms.push_back(ScaledSize(data[kConfigBytes + entries + i]));
  }
  std::string_view payload(reinterpret_cast<const char*>(data) + kConfigBytes + 2 * entries,
                           size - kConfigBytes - 2 * entries);
  if (payload.size() > kMaxPayloadBytes) return 0;

  Setup setup;
  setup.mode = static_cast<Mode>(config[0] & 3);
  const bool round_trip = (config[0] & 4) != 0;
  setup.flexible = (config[0] & 8) != 0;
  setup.report_stream_end = (config[0] & 16) != 0;
  constexpr int kFlushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH, Z_NO_FLUSH};
  setup.flush = kFlushes[(config[0] >> 5) & 3];
  setup.dictionary = std::string(payload.substr(0, config[2] >> 2));
  Setup second = setup;
  second.mode = static_cast<Mode>(config[2] & 3);
  const ScopedFlexibleFooter flexible(setup.flexible);

  std::string compressed;
  if (round_trip) {
    compressed = Deflate(setup, payload, config, {Pieces(piece_sizes, payload.size()), {}});
    const std::optional<Expected> e = Reference(setup, compressed);
    CHECK(e.has_value() && e->kind == Expected::kEnded && e->out == payload && e->footer_ok)
        << "zlib's inflate does not take back its deflate of " << Shown(config, payload);
    payload = compressed;
  }
  const std::string shown = Shown(config, payload);
  const std::optional<Expected> expected = Reference(setup, payload);
  const std::optional<Expected> expected_second = Reference(second, payload);
  if (!expected.has_value() || !expected_second.has_value()) return 0;
  chunking.pieces = Pieces(piece_sizes, payload.size());

  const size_t out_size = expected->out.size();
  const size_t amount = config[1] & 0x3f;
  uint64_t capacity = amount;
  switch (config[1] >> 6) {
    case 0:
      capacity = out_size;
      break;
    case 1:
      capacity = out_size - std::min(out_size, amount);
      break;
    case 2:
      capacity = out_size + amount;
      break;
  }

  ZLib zlib;
  Configure(&zlib, setup, true);
  CheckUncompress(&zlib, setup, payload, *expected, capacity, shown);
  // The same object, with no setter called between: each call starts a new stream.
  CheckInPieces(&zlib, setup, payload, *expected, chunking, shown);
  CheckUncompress(&zlib, setup, payload, *expected, out_size, shown);
  Configure(&zlib, second, (config[0] & 128) == 0);
  CheckUncompress(&zlib, second, payload, *expected_second, expected_second->out.size(),
                  shown + " in mode " + std::to_string(second.mode));
  return 0;
}
