// Fuzz target: GZipHeader::ReadMore against a reference reader written from the member header
// layout, on the input whole and cut into pieces.
//
// Input: one byte n, then n bytes of piece lengths (each 0..63, cut short at the end of the
// bytes), then the header bytes. The reference is gzip_header_reference.h. Whole: ReadMore is
// COMPLETE_HEADER with the end where the reference's header ends, INVALID_HEADER when a magic or
// the method byte is wrong, INCOMPLETE_HEADER when the bytes end first. In pieces: every piece before the one that decides is INCOMPLETE_HEADER; the deciding
// piece (the one holding the header's last byte or the wrong byte) gives the same verdict, with
// the end in that piece. Reset() then reading the whole bytes again gives the first verdict.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zlibwrapper/gzip_header_reference.h"
#include "zlibwrapper/gzipheader.h"

namespace {

constexpr size_t kGzipHeaderFuzzMaxBytes = 4096;
constexpr uint8_t kPieceLengthMask = 0x3f;

using zlibwrapper_reference::GzipHeaderVerdict;
using zlibwrapper_reference::ReadGzipHeader;

const char* StatusName(GZipHeader::Status status) {
  switch (status) {
    case GZipHeader::INCOMPLETE_HEADER:
      return "INCOMPLETE_HEADER";
    case GZipHeader::COMPLETE_HEADER:
      return "COMPLETE_HEADER";
    case GZipHeader::INVALID_HEADER:
      return "INVALID_HEADER";
  }
  return "?";
}

// Each piece in a buffer of its own, so that a read past it is caught.
std::unique_ptr<char[]> CopyOf(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// Feeds `bytes` to `reader` in the pieces `cuts` gives (then the rest) and checks each verdict
// against the reference's.
void CheckInPieces(GZipHeader* reader, std::string_view bytes, const std::vector<size_t>& cuts,
                   const GzipHeaderVerdict& expected, const std::string& shown) {
  size_t fed = 0;
  size_t cut_index = 0;
  while (true) {
    const size_t length =
        cut_index < cuts.size() ? std::min(cuts[cut_index], bytes.size() - fed) : bytes.size() - fed;
    const bool last = cut_index >= cuts.size() || fed + length == bytes.size();
    ++cut_index;
    const std::unique_ptr<char[]> piece = CopyOf(bytes.substr(fed, length));
    const char* end = nullptr;
    const GZipHeader::Status status = reader->ReadMore(piece.get(), static_cast<int>(length), &end);
    // Does this piece hold what decides the header?
    const bool decides = expected.status != GZipHeader::INCOMPLETE_HEADER &&
                         (expected.status == GZipHeader::COMPLETE_HEADER ? expected.at <= fed + length
                                                                         : expected.at < fed + length);
    if (!decides) {
      CHECK(status == GZipHeader::INCOMPLETE_HEADER)
          << "piece [" << fed << ", " << fed + length << ") of " << shown << ": "
          << StatusName(status) << " before the header is decided, the reference "
          << StatusName(expected.status) << " at " << expected.at;
      fed += length;
      if (last) return;
      continue;
    }
    CHECK(status == expected.status)
        << "piece [" << fed << ", " << fed + length << ") of " << shown << ": "
        << StatusName(status) << ", the reference " << StatusName(expected.status) << " at "
        << expected.at;
    if (status == GZipHeader::COMPLETE_HEADER) {
      CHECK(end == piece.get() + (expected.at - fed))
          << "piece [" << fed << ", " << fed + length << ") of " << shown << ": the header ends at "
          << (end - piece.get()) + static_cast<ptrdiff_t>(fed) << ", the reference at "
          << expected.at;
    }
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut_count = data[0];
  if (size < 1 + cut_count) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cut_count; ++i) cuts.push_back(data[1 + i] & kPieceLengthMask);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cut_count,
                               size - 1 - cut_count);
  if (bytes.size() > kGzipHeaderFuzzMaxBytes) return 0;
  const std::string shown = core::CHexEscape(bytes.substr(0, 96)) +
                            (bytes.size() > 96 ? "..." : "") + " (" +
                            std::to_string(bytes.size()) + " bytes)";

  const GzipHeaderVerdict expected = ReadGzipHeader(bytes);
  GZipHeader reader;
  CheckInPieces(&reader, bytes, {}, expected, shown);
  reader.Reset();
  CheckInPieces(&reader, bytes, cuts, expected, shown);
  reader.Reset();
  CheckInPieces(&reader, bytes, {}, expected, shown);
  return 0;
}
