// The few wire-format writers the compiler needs to encode descriptor bytes and option values:
// varints in their shortest form, little-endian fixed-width values, tags and length-delimited
// fields. Plain appends to a std::string; no state.
#ifndef MSG_COMPILER_WIRE_H_
#define MSG_COMPILER_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace msg::compiler {

inline constexpr int kWireVarint = 0, kWireFixed64 = 1, kWireLen = 2, kWireStartGroup = 3,
                     kWireEndGroup = 4, kWireFixed32 = 5;

inline void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The low `bytes` bytes of `v`, least significant first.
inline void PutFixed(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

inline void PutTag(std::string* out, int number, int wire) {
  PutVarint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire));
}

inline void PutLen(std::string* out, int number, std::string_view bytes) {
  PutTag(out, number, kWireLen);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

// An int32 field: negative values are sign-extended to ten bytes.
inline void PutInt32(std::string* out, int number, int32_t v) {
  PutTag(out, number, kWireVarint);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

inline void PutBool(std::string* out, int number, bool v) {
  PutTag(out, number, kWireVarint);
  out->push_back(v ? 1 : 0);
}

}  // namespace msg::compiler

#endif  // MSG_COMPILER_WIRE_H_
