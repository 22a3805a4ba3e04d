/*
 * Implements the raw test message and the strict reader. ReadRecordFile walks the frames from
 * offset 0 and hands group payloads to UnpackGroup once their checks have passed; each check
 * relies on the ones before it. The records are views, so the caller's bytes must outlive the
 * result.
 */
#include "file/recordio/record_testing.h"

#include <cstring>

#include "file/recordio/record_format.h"
#include "msg/io/eps_copy_output_stream.h"

namespace recordio_testing {

void RawMessage::CheckTypeAndMergeFrom(const MessageLite& other) {
  bytes_ += static_cast<const RawMessage&>(other).bytes_;
}

size_t RawMessage::ByteSizeLong() const {
  // A claimed size of 0 means none was set.
  return claimed_size_ != 0 ? claimed_size_ : bytes_.size();
}

uint8_t* RawMessage::_InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const {
  return stream->WriteRaw(bytes_.data(), static_cast<int>(bytes_.size()), ptr);
}

namespace {

uint32_t Word(std::string_view bytes, size_t at) {
  uint32_t w = 0;
  // The cast keeps bytes of 0x80 and above from being sign-extended into the higher bits.
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(bytes[at + i]);
  return w;
}

// Splits a group's payload into its records; the reason on failure.
std::string UnpackGroup(int kind, std::string_view payload,
                        std::vector<std::string_view>* records) {
  const size_t length = payload.size();
  if (kind == recordio::RecordIO::kEqualLengthGroup) {
    if (length < 1) return "empty equal-length group";
    const size_t n = static_cast<unsigned char>(payload[length - 1]);
    // The zero test comes first because the other two divide by n.
    if (n == 0 || (length - 1) % n != 0 || (length - 1) / n < 2) {
      return "bad equal-length group trailer";
    }
    // The bound leaves out the trailing length byte: with 7 bytes and n = 3, records start at 0
    // and 3.
    for (size_t at = 0; at + 1 < length; at += n) records->push_back(payload.substr(at, n));
    return "";
  }
  // Lengths are read from the end until they and their bytes cover the payload.
  size_t k = 0;
  size_t sum = 0;
  // For "abc" and an empty record the payload ends in the bytes 3, 0. Reading backwards gives k =
  // 1, sum = 0, then k = 2, sum = 3, which covers all 5 bytes.
  while (sum + k < length) {
    ++k;
    sum += static_cast<unsigned char>(payload[length - k]);
  }
  if (sum + k != length || k < 2) return "bad mixed-length group trailer";
  size_t at = 0;
  for (size_t i = 0; i < k; ++i) {
    const size_t n = static_cast<unsigned char>(payload[length - k + i]);
    records->push_back(payload.substr(at, n));
    at += n;
  }
  return "";
}

}  // namespace

ReadResult ReadRecordFile(std::string_view bytes) {
  constexpr size_t kHeader = recordio::RecordIO::kHeaderSize;
  ReadResult result;
  size_t at = 0;
  // Captures at by reference, so it reports the start of the current frame and keeps the records
  // read so far.
  auto stop = [&](std::string why, bool torn) {
    result.bad_offset = static_cast<int64_t>(at);
    result.torn = torn;
    result.why = std::move(why);
    return result;
  };
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeader) return stop("torn header", true);
    const uint32_t word = Word(bytes, at);
    if (Word(bytes, at + 4) != recordio::HeaderCheck(word)) return stop("header check", false);
    const int kind = static_cast<int>(word & 3);
    const size_t length = word >> 2;
    if (kind == recordio::RecordIO::kReservedTag) return stop("reserved kind", false);
    // The header test above guarantees that this subtraction cannot wrap.
    if (bytes.size() - at - kHeader < length) return stop("torn payload", true);
    const std::string_view payload = bytes.substr(at + kHeader, length);
    if (Word(bytes, at + 8) != recordio::PayloadCheck(payload.data(), payload.size())) {
      return stop("payload check", false);
    }
    if (kind == recordio::RecordIO::kSingle) {
      result.records.push_back(payload);
    } else {
      std::vector<std::string_view> group;
      std::string why = UnpackGroup(kind, payload, &group);
      if (!why.empty()) return stop(why, false);
      result.records.insert(result.records.end(), group.begin(), group.end());
    }
    result.frames.push_back({static_cast<int64_t>(at), kind, static_cast<int64_t>(length)});
    at += kHeader + length;
  }
  return result;
}

}  // namespace recordio_testing
