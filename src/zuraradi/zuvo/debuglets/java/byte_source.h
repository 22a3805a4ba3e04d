// ByteSource: a non-owning, bounded, big-endian view of class-file bytes. Every read names its
// offset; a read that does not lie wholly inside the view gives 0 and sets the view's error flag,
// which stays set, so a parser can read a run of fields and test the flag once at the end.
// Offsets and lengths are taken as 64-bit values, so that sums of untrusted 32-bit fields cannot
// wrap around into the view.
//
// A view is a small value: copy it before reading from several threads at once (the error flag is
// the only thing a read changes).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_SOURCE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_SOURCE_H_

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace zuraradi::zuvo {

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const void* data, int32_t size)
      : data_(size > 0 ? static_cast<const uint8_t*>(data) : nullptr),
        size_(size > 0 ? size : 0) {}

  const uint8_t* data() const { return data_; }
  int32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool error() const { return error_; }

  uint8_t ReadUInt8(int64_t offset) { return static_cast<uint8_t>(ReadBigEndian(offset, 1)); }
  uint16_t ReadUInt16BE(int64_t offset) {
    return static_cast<uint16_t>(ReadBigEndian(offset, 2));
  }
  uint32_t ReadUInt32BE(int64_t offset) {
    return static_cast<uint32_t>(ReadBigEndian(offset, 4));
  }
  uint64_t ReadUInt64BE(int64_t offset) { return ReadBigEndian(offset, 8); }

  // The view clipped to [max(offset, 0), min(offset + length, size)); empty (null data) when that
  // range ends before it starts. The error flag is not inherited.
  ByteSource SubRange(int64_t offset, int64_t length) const {
    const int64_t begin = std::max<int64_t>(offset, 0);
    const int64_t end = std::min<int64_t>(offset + length, size_);
    if (end <= begin) return ByteSource();
    return ByteSource(data_ + begin, static_cast<int32_t>(end - begin));
  }

  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), static_cast<size_t>(size_));
  }

 private:
  uint64_t ReadBigEndian(int64_t offset, int width) {
    if (offset < 0 || offset > static_cast<int64_t>(size_) - width) {
      error_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | data_[offset + i];
    return value;
  }

  const uint8_t* data_ = nullptr;
  int32_t size_ = 0;
  bool error_ = false;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_SOURCE_H_
