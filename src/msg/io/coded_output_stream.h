// CodedOutputStream: writes the wire format's primitives to a ZeroCopyOutputStream through an
// EpsCopyOutputStream and a current position. The static ...ToArray writers and the size
// functions serve serialisers that write into memory they sized themselves.
//
// Output errors of the stream are reported only through HadError. Destruction (or Trim) gives
// the unwritten rest of the stream's chunk back to the stream. Not thread-safe.
#ifndef MSG_IO_CODED_OUTPUT_STREAM_H_
#define MSG_IO_CODED_OUTPUT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "msg/io/eps_copy_output_stream.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class CodedOutputStream {
 public:
  // Writes to `stream`, which must outlive this object.
  explicit CodedOutputStream(ZeroCopyOutputStream* stream);
  CodedOutputStream(const CodedOutputStream&) = delete;
  CodedOutputStream& operator=(const CodedOutputStream&) = delete;
  ~CodedOutputStream() { Trim(); }

  // Lands every byte written so far in the stream.
  void Trim() { cur_ = impl_.Trim(cur_); }
  bool HadError() const { return impl_.HadError(); }
  // Bytes written since construction.
  int ByteCount() const { return static_cast<int>(impl_.ByteCount(cur_) - start_count_); }

  void WriteRaw(const void* buffer, int size) { cur_ = impl_.WriteRaw(buffer, size, cur_); }
  // See EpsCopyOutputStream::WriteRawMaybeAliased.
  void WriteRawMaybeAliased(const void* data, int size) {
    cur_ = impl_.WriteRawMaybeAliased(data, size, cur_);
  }
  void WriteString(const std::string& s) { WriteRaw(s.data(), static_cast<int>(s.size())); }
  void WriteCord(const core::Cord& cord) { cur_ = impl_.WriteCord(cord, cur_); }

  void WriteLittleEndian32(uint32_t value) {
    cur_ = WriteLittleEndian32ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteLittleEndian64(uint64_t value) {
    cur_ = WriteLittleEndian64ToArray(value, impl_.EnsureSpace(cur_));
  }
  void WriteVarint32(uint32_t value) { cur_ = WriteVarint32ToArray(value, impl_.EnsureSpace(cur_)); }
  void WriteVarint64(uint64_t value) { cur_ = WriteVarint64ToArray(value, impl_.EnsureSpace(cur_)); }
  // A negative value takes ten bytes, as the 64-bit value it extends to.
  void WriteVarint32SignExtended(int32_t value) { WriteVarint64(static_cast<uint64_t>(value)); }
  void WriteTag(uint32_t tag) { WriteVarint32(tag); }

  static uint8_t* WriteRawToArray(const void* buffer, int size, uint8_t* target) {
    std::memcpy(target, buffer, static_cast<size_t>(size));
    return target + size;
  }
  static uint8_t* WriteStringToArray(const std::string& s, uint8_t* target) {
    return WriteRawToArray(s.data(), static_cast<int>(s.size()), target);
  }
  // The string preceded by its length as a varint.
  static uint8_t* WriteStringWithSizeToArray(const std::string& s, uint8_t* target) {
    target = WriteVarint32ToArray(static_cast<uint32_t>(s.size()), target);
    return WriteStringToArray(s, target);
  }
  static uint8_t* WriteLittleEndian32ToArray(uint32_t value, uint8_t* target) {
    std::memcpy(target, &value, sizeof(value));  // x86-64 is little-endian
    return target + sizeof(value);
  }
  static uint8_t* WriteLittleEndian64ToArray(uint64_t value, uint8_t* target) {
    std::memcpy(target, &value, sizeof(value));
    return target + sizeof(value);
  }
  static uint8_t* WriteVarint32ToArray(uint32_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  static uint8_t* WriteVarint64ToArray(uint64_t value, uint8_t* target) {
    return EpsCopyOutputStream::UnsafeVarint(value, target);
  }
  static uint8_t* WriteVarint32SignExtendedToArray(int32_t value, uint8_t* target) {
    return WriteVarint64ToArray(static_cast<uint64_t>(value), target);
  }
  static uint8_t* WriteTagToArray(uint32_t tag, uint8_t* target) {
    return WriteVarint32ToArray(tag, target);
  }

  // Encoded sizes in bytes.
  static size_t VarintSize32(uint32_t value) {
    // Bits needed (at least 1), 7 per byte: (bits * 9 + 64) / 64 == ceil(bits / 7).
    const uint32_t bits = 32 - static_cast<uint32_t>(__builtin_clz(value | 1));
    return (bits * 9 + 64) / 64;
  }
  static size_t VarintSize64(uint64_t value) {
    const uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(value | 1));
    return (bits * 9 + 64) / 64;
  }
  static size_t VarintSize32SignExtended(int32_t value) {
    return VarintSize64(static_cast<uint64_t>(value));
  }

  void EnableAliasing(bool enabled) { impl_.EnableAliasing(enabled); }
  void SetSerializationDeterministic(bool value) { impl_.SetSerializationDeterministic(value); }
  bool IsSerializationDeterministic() const { return impl_.IsSerializationDeterministic(); }
  static bool IsDefaultSerializationDeterministic() {
    return default_serialization_deterministic_;
  }
  static void SetDefaultSerializationDeterministic() {
    default_serialization_deterministic_ = true;
  }

  // For serialisers that write through the raw position themselves.
  EpsCopyOutputStream* EpsCopy() { return &impl_; }
  uint8_t* Cur() const { return cur_; }
  void SetCur(uint8_t* ptr) { cur_ = ptr; }

 private:
  static bool default_serialization_deterministic_;

  EpsCopyOutputStream impl_;
  uint8_t* cur_;
  int64_t start_count_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_CODED_OUTPUT_STREAM_H_
