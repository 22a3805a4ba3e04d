// The record file format. A record file is a plain sequence of frames, back to back, with no
// file header, block structure, padding or trailer. A frame is a 12-byte header followed by a
// payload of L bytes (0 <= L <= kMaxRecordSize). The header is three little-endian 32-bit words:
//   1. (L << 2) | tag;
//   2. the header check: one lookup2 mix of (word 1, 0x9E3779B9, kCheckSeed), its c;
//   3. the payload check: Hash32StringWithSeed(payload, L, kCheckSeed).
// Neither check word is ever 0xFFFFFFFF (a computed 0xFFFFFFFF is stored as 0xFFFFFFFE).
//
// Tags: kSingle, the payload is one record; kEqualLengthGroup, k >= 2 records of one length n
// (1..255) followed by one byte n; kMixedLengthGroup, k >= 2 records of 0..255 bytes followed by
// their k lengths, one byte each. A group whose records are empty is always of the mixed kind.
#ifndef FILE_RECORDIO_RECORD_FORMAT_H_
#define FILE_RECORDIO_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace recordio {

struct RecordIO {
  enum Tag : uint32_t {
    kSingle = 0,
    kEqualLengthGroup = 1,
    kMixedLengthGroup = 2,
    kReservedTag = 3,  // never written
  };
  static constexpr int kMaxRecordSize = 0x3FFFFFFF;
  static constexpr int kHeaderSize = 12;
  // Records of at most this many bytes are packed into groups.
  static constexpr int kMaxGroupedRecordSize = 255;
  // The largest group, in record bytes and in records.
  static constexpr int kMaxGroupBytes = 1011;
  static constexpr uint32_t kCheckSeed = 314159265;

  class Encoder;
  class DefaultEncoder;
};

// The header check of the first header word.
uint32_t HeaderCheck(uint32_t length_and_tag);
// The payload check of `length` bytes.
uint32_t PayloadCheck(const char* data, size_t length);
// Writes the 12 header bytes of a frame with this tag and payload; `length` must be at most
// kMaxRecordSize.
void EncodeHeader(RecordIO::Tag tag, const char* data, size_t length, char* out);

}  // namespace recordio

#endif  // FILE_RECORDIO_RECORD_FORMAT_H_
