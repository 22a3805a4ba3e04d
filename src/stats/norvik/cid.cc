/*
 * Packs three strings into one heap buffer joined by '+' and hands them back as views into it.
 * Build computes the offsets, clamps them and fills a new buffer; CopyFrom duplicates a finished
 * record; Part cuts views using the stored offsets. Both writers rely on Release to free an owned
 * buffer and reset the fields, so earlier views dangle once the buffer is replaced.
 */
#include "stats/norvik/cid.h"

#include <algorithm>
#include <cstring>

namespace stats_norvik {
namespace {

// Copies at most `n` bytes of `part` to `out`.
void CopyPrefix(std::string_view part, int n, char* out) {
  if (n <= 0) return;
  const size_t count = std::min(part.size(), static_cast<size_t>(n));
  if (count > 0) std::memcpy(out, part.data(), count);
}

}  // namespace

void CID::Build(CID* cid, std::string_view user, std::string_view isolation_class,
                std::string_view service_class) {
  // Part lengths fit 32-bit arithmetic once each is bounded by the cap.
  auto bounded = [](std::string_view s) {
    return static_cast<int32_t>(std::min<size_t>(s.size(), kMaxLength + 1));
  };
  int32_t isolation_start = bounded(user) + 1;
  int32_t service_start = isolation_start + bounded(isolation_class) + 1;
  int32_t length = service_start + bounded(service_class);
  if (length > kMaxLength) {
    // Clamping the offsets keeps room for both '+': a 40000-byte user gives starts 32766 and
    // 32767, so 32765 user bytes stay and the other parts get none.
    isolation_start = std::min(isolation_start, kMaxLength - 1);
    service_start = std::min(service_start, kMaxLength);
    length = kMaxLength;
  }
  char* buffer = new char[length];
  CopyPrefix(user, isolation_start - 1, buffer);
  CopyPrefix(isolation_class, service_start - isolation_start - 1, buffer + isolation_start);
  CopyPrefix(service_class, length - service_start, buffer + service_start);
  buffer[isolation_start - 1] = '+';
  buffer[service_start - 1] = '+';
  // Freed after the copying because the arguments may view this CID's own buffer; the fields are
  // set afterwards because Release zeroes them.
  cid->Release();
  cid->data_ = buffer;
  cid->buffer_size_ = static_cast<uint16_t>(length);
  cid->isolation_start_ = static_cast<int16_t>(isolation_start);
  cid->service_start_ = static_cast<int16_t>(service_start);
  cid->length_ = static_cast<int16_t>(length);
}

void CID::CopyFrom(const CID& other) {
  if (this == &other) return;
  if (other.length_ == 0) {
    Release();
    return;
  }
  // Ownership is tested first, since the 0xffff of an empty CID would otherwise pass as a large
  // capacity.
  if (!owns_buffer() || buffer_size_ < static_cast<uint16_t>(other.length_)) {
    Release();
    data_ = new char[other.length_];
    buffer_size_ = static_cast<uint16_t>(other.length_);
  }
  std::memcpy(data_, other.data_, static_cast<size_t>(other.length_));
  isolation_start_ = other.isolation_start_;
  service_start_ = other.service_start_;
  length_ = other.length_;
}

void CID::Release() {
  if (owns_buffer()) delete[] data_;
  data_ = nullptr;
  buffer_size_ = kEmptyBufferSize;
  isolation_start_ = 0;
  service_start_ = 0;
  length_ = 0;
}

std::string_view CID::Part(int begin, int next_start) const {
  const int length = length_;
  begin = std::min(begin, length);
  int end = std::min(next_start, length);
  // The bounds keep an empty CID, whose data is null, from being read; service_class() passes
  // length + 1, which ends at the text's end.
  if (next_start >= 1 && next_start - 1 < length && data_[next_start - 1] == '+') {
    end = next_start - 1;
  }
  end = std::max(end, begin);
  return std::string_view(data_ + begin, static_cast<size_t>(end - begin));
}

}  // namespace stats_norvik
