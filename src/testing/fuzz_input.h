// The byte reader of fuzz targets: reads an input front to back, and an exhausted input reads as
// zeros, so that every input decodes to some case.
#ifndef TESTING_FUZZ_INPUT_H_
#define TESTING_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>

namespace testing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  // The next two or eight bytes, little-endian.
  uint16_t Uint16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint64_t Uint64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
  // The bytes not read yet.
  const uint8_t* rest() const { return p_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace testing

#endif  // TESTING_FUZZ_INPUT_H_
