/*
 * Hashes a byte string by one of four routes chosen by length: up to 16 bytes, 17 to 32, 33 to 64,
 * and longer. The three short routes read words from both ends that may overlap, which covers
 * every byte without a tail loop. The long route fills its state from the last 64 bytes and then
 * folds in 64-byte chunks from the start.
 */
#include "core/hash/city.h"

#include <cstring>
#include <utility>

namespace util_hash {
namespace {

constexpr uint64_t k0 = 0xA5B85C5E198ED849u;
constexpr uint64_t k1 = 0x8D58AC26AFE12E47u;
constexpr uint64_t k2 = 0xC47B6E9E3A970ED3u;
constexpr uint64_t k3 = 0xC70F6907E782AA0Bu;
constexpr uint64_t kMul = 0xC6A4A7935BD1E995u;

inline uint64_t Fetch64(const char* p) {
  uint64_t v;
  // The copy allows any alignment; the bytes are taken in the machine's own order.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t Fetch32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Right rotation; a shift of 0 leaves the value.
inline uint64_t Rotate(uint64_t v, int shift) {
  // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
  return shift == 0 ? v : ((v >> shift) | (v << (64 - shift)));
}

inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Folds two words into one. The order of the arguments matters, because u enters a second time
// after the symmetric first step.
inline uint64_t HashLen16(uint64_t u, uint64_t v) {
  const uint64_t a = ShiftMix((u ^ v) * kMul);
  const uint64_t b = ShiftMix((u ^ a) * kMul);
  return b * kMul;
}

std::pair<uint64_t, uint64_t> Weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                     uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 51);
  // Keeps a + w for the second result; the first result is a plus all four words.
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 23);
  return {a + z, b + c};
}

// Weak32 of the four words at p.
std::pair<uint64_t, uint64_t> Weak32(const char* p, uint64_t a, uint64_t b) {
  return Weak32(Fetch64(p), Fetch64(p + 8), Fetch64(p + 16), Fetch64(p + 24), a, b);
}

uint64_t HashLen0To16(const char* s, size_t len) {
  if (len > 8) {
    const uint64_t a = Fetch64(s);
    // Ends at the last byte, so at length 9 the two reads share 7 bytes.
    const uint64_t b = Fetch64(s + len - 8);
    return HashLen16(a, Rotate(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    return HashLen16(len + (static_cast<uint64_t>(Fetch32(s)) << 3), Fetch32(s + len - 4));
  }
  if (len > 0) {
    // Covers lengths 1 to 3 without a branch, reading a byte twice where needed. "abc" gives y =
    // 0x61 + 0x6200 = 0x6261 and z = 3 + (0x63 << 2) = 399.
    const uint32_t y = static_cast<uint32_t>(static_cast<unsigned char>(s[0])) +
                       (static_cast<uint32_t>(static_cast<unsigned char>(s[len / 2])) << 8);
    const uint32_t z = static_cast<uint32_t>(len) +
                       (static_cast<uint32_t>(static_cast<unsigned char>(s[len - 1])) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t HashLen17To32(const char* s, size_t len) {
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * k2;
  const uint64_t d = Fetch64(s + len - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// Runs one mix over the first 32 bytes, giving vf and vs, and again over the last 32, giving wf
// and ws. At length 33 the two ranges share 31 bytes.
uint64_t HashLen33To64(const char* s, size_t len) {
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(s + 8);
  c += Rotate(a, 7);
  a += Fetch64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;

  a = Fetch64(s + 16) + Fetch64(s + len - 32);
  z += Fetch64(s + len - 8);  // accumulated onto the first z
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(s + len - 24);
  c += Rotate(a, 7);
  a += Fetch64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 16) return HashLen0To16(s, len);
  if (len <= 32) return HashLen17To32(s, len);
  if (len <= 64) return HashLen33To64(s, len);

  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = Weak32(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = Weak32(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Whole 64-byte chunks from the start; the last 64 bytes were taken above.
  size_t chunks = ((len - 1) & ~size_t{63}) / 64;
  for (const char* p = s; chunks > 0; --chunks, p += 64) {
    x = Rotate(x + y + v.first + Fetch64(p + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(p + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(p + 40);
    z = Rotate(z + w.first, 33) * k1;
    // v and w feed each other and the words above, so the order of these steps is part of the hash
    // value.
    v = Weak32(p, v.second * k1, x + w.first);
    w = Weak32(p + 32, z + w.second, y + Fetch64(p + 16));
    std::swap(z, x);
  }
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

}  // namespace util_hash
