// Fuzz target: the DWARF line-table reader.
//
// The input's first byte chooses the byte order (bit 0) and the address size (bit 1: 4 or 8
// bytes, as a version-5 unit may override); its second byte, scaled to the rest, how many of the
// last bytes are .debug_line_str (255: none). The rest is a .debug_line section, read unit by unit
// as the native address cache reads one, from exact heap copies so that the sanitizers catch any
// read outside them. The oracle: every unit advances or is refused (Start returns more than 0 and
// no more than what is left, and a malformed unit takes all of it), and every name the handler is
// given lies inside the section or .debug_line_str, or is the constant unused entry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log/check.h"
#include "util/debuginfo/byte_reader.h"
#include "util/debuginfo/line_info.h"

namespace {

constexpr size_t kSelectorBytes = 2;
constexpr uint8_t kNoLineStr = 255;

// A byte range a name must lie in.
struct Range {
  const char* start;
  uint64_t size;
  bool Holds(std::string_view name) const {
    const auto at = reinterpret_cast<uintptr_t>(name.data());
    const auto begin = reinterpret_cast<uintptr_t>(start);
    return at >= begin && name.size() <= size && at - begin <= size - name.size();
  }
};

class CheckingHandler : public dwarf2reader::LineInfoHandler {
 public:
  CheckingHandler(Range section, Range line_str) : section_(section), line_str_(line_str) {}

  void DefineDir(const std::string_view& name, uint32_t) override { Check(name); }
  void DefineFile(const std::string_view& name, int32_t, uint32_t, uint64_t, uint64_t) override {
    Check(name);
  }
  void AddLine(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, bool) override { ++rows_; }

 private:
  void Check(std::string_view name) {
    if (name.empty() || name == dwarf2reader::LineInfo::kUnusedEntry) return;
    CHECK(section_.Holds(name) || line_str_.Holds(name)) << "a name outside the sections";
  }

  const Range section_;
  const Range line_str_;
  uint64_t rows_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSelectorBytes) return 0;
  const dwarf2reader::Endianness endianness =
      (data[0] & 1) != 0 ? dwarf2reader::ENDIANNESS_BIG : dwarf2reader::ENDIANNESS_LITTLE;
  const uint8_t address_size = (data[0] & 2) != 0 ? 4 : 8;
  const size_t rest = size - kSelectorBytes;
  const size_t line_str_size = data[1] == kNoLineStr ? 0 : rest * data[1] / kNoLineStr;
  const size_t line_size = rest - line_str_size;

  const std::unique_ptr<char[]> section(new char[line_size]);
  std::memcpy(section.get(), data + kSelectorBytes, line_size);
  const std::unique_ptr<char[]> line_str(new char[line_str_size]);
  std::memcpy(line_str.get(), data + kSelectorBytes + line_size, line_str_size);
  const Range section_range{section.get(), line_size};
  const Range line_str_range{line_str.get(), line_str_size};

  uint64_t offset = 0;
  while (offset < line_size) {
    dwarf2reader::ByteReader reader(endianness);
    reader.SetAddressSize(address_size);
    CheckingHandler handler(section_range, line_str_range);
    dwarf2reader::LineInfo info(section.get() + offset, line_size - offset,
                                data[1] == kNoLineStr ? nullptr : line_str.get(), line_str_size,
                                &reader, &handler);
    const uint64_t taken = info.Start();
    const uint64_t left = line_size - offset;
    CHECK(taken > 0 && taken <= left) << "unit at " << offset << " took " << taken;
    if (info.malformed()) CHECK_EQ(taken, left);
    offset += taken;
  }
  return 0;
}
