// A reference reader of a gzip member header, field by field from its layout, that the fuzz
// targets compare GZipHeader and ZLib's gzip-header mode with. Test support only.
//
// The header is ten fixed bytes (the magic 1f 8b, the method 8, FLG, four bytes of modification
// time, XFL, OS), then, as FLG says, the extra field (a little-endian 16-bit length and that many
// bytes), the zero-terminated file name, the zero-terminated comment and the two-byte header CRC.
// FTEXT and the reserved FLG bits are ignored and nothing optional is verified, as GZipHeader
// does.
#ifndef ZLIBWRAPPER_GZIP_HEADER_REFERENCE_H_
#define ZLIBWRAPPER_GZIP_HEADER_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zlibwrapper/gzipheader.h"

namespace zlibwrapper_reference {

struct GzipHeaderVerdict {
  GZipHeader::Status status;
  // COMPLETE_HEADER: the header's length. INVALID_HEADER: the index of the wrong byte.
  // INCOMPLETE_HEADER: 0.
  size_t at;
};

inline GzipHeaderVerdict ReadGzipHeader(std::string_view bytes) {
  constexpr size_t kFixedBytes = 10;
  constexpr size_t kFlgIndex = 3;
  constexpr uint8_t kFlgHeaderCrc = 0x02;
  constexpr uint8_t kFlgExtra = 0x04;
  constexpr uint8_t kFlgName = 0x08;
  constexpr uint8_t kFlgComment = 0x10;
  constexpr uint8_t kChecked[] = {0x1f, 0x8b, 0x08};  // ID1, ID2, CM
  constexpr GzipHeaderVerdict kIncomplete = {GZipHeader::INCOMPLETE_HEADER, 0};

  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  for (size_t i = 0; i < sizeof(kChecked); ++i) {
    if (i >= bytes.size()) return kIncomplete;
    if (byte(i) != kChecked[i]) return {GZipHeader::INVALID_HEADER, i};
  }
  if (bytes.size() < kFixedBytes) return kIncomplete;
  const uint8_t flg = byte(kFlgIndex);
  size_t pos = kFixedBytes;
  if (flg & kFlgExtra) {
    if (bytes.size() < pos + 2) return kIncomplete;
    const size_t xlen = byte(pos) | size_t{byte(pos + 1)} << 8;
    pos += 2 + xlen;
    if (bytes.size() < pos) return kIncomplete;
  }
  for (const uint8_t text_flag : {kFlgName, kFlgComment}) {
    if ((flg & text_flag) == 0) continue;
    const size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) return kIncomplete;
    pos = nul + 1;
  }
  if (flg & kFlgHeaderCrc) {
    pos += 2;
    if (bytes.size() < pos) return kIncomplete;
  }
  return {GZipHeader::COMPLETE_HEADER, pos};
}

}  // namespace zlibwrapper_reference

#endif  // ZLIBWRAPPER_GZIP_HEADER_REFERENCE_H_
