/*
 * Builds the 12-byte frame header: EncodeHeader packs length and tag into one word, then checks
 * that word and the payload separately, so a reader can confirm the length before using it.
 */
#include "file/recordio/record_format.h"

#include "core/hash/fingerprint.h"
#include "core/hash/internal/mix32.h"

namespace recordio {
namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9u;
constexpr uint32_t kNeverWritten = 0xFFFFFFFFu;

uint32_t AvoidAllOnes(uint32_t check) { return check == kNeverWritten ? check - 1 : check; }

void PutWord(uint32_t word, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(word >> (8 * i));
}

}  // namespace

uint32_t HeaderCheck(uint32_t length_and_tag) {
  uint32_t a = length_and_tag;
  uint32_t b = kGoldenRatio;
  uint32_t c = RecordIO::kCheckSeed;
  core::hash_internal::Mix32(a, b, c);
  return AvoidAllOnes(c);
}

uint32_t PayloadCheck(const char* data, size_t length) {
  return AvoidAllOnes(Hash32StringWithSeed(data, length, RecordIO::kCheckSeed));
}

void EncodeHeader(RecordIO::Tag tag, const char* data, size_t length, char* out) {
  // A larger tag is clamped to 3 so that it cannot spill into the length bits. Length 4 with tag 1
  // gives 17.
  const uint32_t word = (static_cast<uint32_t>(length) << 2) | (tag > 3 ? 3u : tag);
  PutWord(word, out);
  PutWord(HeaderCheck(word), out + 4);
  PutWord(PayloadCheck(data, length), out + 8);
}

}  // namespace recordio
