/*
 * Builds the bytes one parse table is expected to hold and tells which of them are pointers.
 * SampleTableBytes starts from 184 zero bytes and writes each known value at its fixed offset. The
 * bytes for which IsSampleTablePointerByte returns true stay zero there, since addresses aren't
 * known in advance.
 */
#include <cstring>
#include <string>

#include "msg/tablegen/testing/sample_table.h"

namespace msg::table_testing {

std::vector<uint8_t> SampleTableBytes() {
  std::vector<uint8_t> expected(184, 0);
  // Stores the low `width` bytes of `value`, lowest first whatever the host's byte order: put(10,
  // 112, 2) gives 0x70, 0x00.
  auto put = [&](size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) expected[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(4, 3, 4);              // largest field number
  put(8, 24, 1);             // fast index mask: four entries
  put(10, 112, 2);           // lookup table offset
  put(12, 0xFFFFFFF8, 4);    // skip map: only fields 1 to 3
  put(16, 116, 4);           // field entries
  put(20, 3, 2);
  put(22, 1, 2);
  put(24, 152, 4);           // aux entries
  put(48 + 16 * 1 + 8, 0x0028'0000'003F'000Aull, 8);
  put(48 + 16 * 2 + 8, 0x0030'0000'003F'0010ull, 8);
  put(48 + 16 * 3 + 8, 0x0010'0000'003F'001Aull, 8);
  put(112, 0xFFFFFFFF, 4);   // the lookup table's terminator alone
  const uint32_t entries[3][4] = {{40, 0, 0, 0x0C05}, {48, 0, 0, 0x0001}, {16, 0, 0, 0x0426}};
  for (int i = 0; i < 3; ++i) {
    put(116 + 12 * i, entries[i][0], 4);
    put(116 + 12 * i + 4, entries[i][1], 4);
    put(116 + 12 * i + 8, entries[i][2], 2);
    put(116 + 12 * i + 10, entries[i][3], 2);
  }
  // Name lengths: 12 for "vtest.Sample" and 4 for "name", which follow unseparated from 168 and
  // end exactly at 184.
  put(160, 12, 1);
  put(161, 4, 1);
  const std::string names = "vtest.Samplename";
  std::memcpy(expected.data() + 168, names.data(), names.size());
  return expected;
}

bool IsSampleTablePointerByte(size_t b) {
  if (b >= 32 && b < 48) return true;
  if (b >= 48 && b < 112 && (b - 48) % 16 < 8) return true;
  return b >= 152 && b < 160;
}

}  // namespace msg::table_testing
