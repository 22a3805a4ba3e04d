/*
 * Turns the bytes of a HotSpot performance-data file into a map from counter name to value. Parse
 * loads the whole file into a string, puts a Decoder over it and lets ReadHeader check the header
 * and set the byte order that the later 32-bit and 64-bit loads depend on. It then moves the
 * decoder to the first entry and walks from entry to entry, each load counting from the current
 * entry's start. Every load is bounds-checked and returns a status; the first failure ends the
 * call, so a partial map is never returned.
 */
#include "zuraradi/java/hsperf_reader/hsperf_reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "core/base/log_severity.h"
#include "core/strings/str_format.h"
#include "file/base/helpers.h"
#include "file/base/options.h"
#include "util/task/status_builder.h"

namespace hsperf_reader {

namespace {

constexpr uint32_t kMagic = 0xCAFEC0C0;
constexpr int kMajorVersion = 2;
constexpr int kMinorVersion = 0;
constexpr uint64_t kByteOrderOffset = 4;
constexpr uint64_t kMajorOffset = 5;
constexpr uint64_t kMinorOffset = 6;
constexpr uint64_t kEntryOffsetOffset = 24;
constexpr uint64_t kEntryCountOffset = 28;
// Entry fields, from the entry's start.
constexpr uint64_t kEntryLengthOffset = 0;
constexpr uint64_t kNameOffsetOffset = 4;
constexpr uint64_t kTypeOffset = 12;
constexpr uint64_t kDataOffsetOffset = 16;
// The fixed fields end here: a shorter entry length would make the walk read overlapping or
// repeated entries.
constexpr uint32_t kMinEntryLength = 20;
constexpr char kTypeLong = 'J';
constexpr char kTypeByteArray = 'B';

core::Status PastBoundaries() {
  return core::InvalidArgumentError("Attempted to read past hsperf boundaries");
}

constexpr bool HostIsLittleEndian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// A cursor over the file's bytes that refuses every read beyond their end. Positions are relative
// to the current offset, the start of the current entry (0 while the header is read).
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  // Has to be set before the first Load32 or Load64, which give wrong numbers otherwise; single
  // bytes, strings and Load32BigEndian do not depend on it.
  void set_swap(bool swap) { swap_ = swap; }

  core::StatusOr<uint8_t> Load8(uint64_t position) const {
    uint8_t value;
    if (!Copy(position, &value, 1)) return PastBoundaries();
    return value;
  }
  core::StatusOr<uint32_t> Load32(uint64_t position) const {
    uint32_t value;
    if (!Copy(position, &value, 4)) return PastBoundaries();
    // The copy leaves the bytes in file order: on a little-endian host a big-endian 00 00 00 20
    // loads as 0x20000000, and the swap makes it 32.
    return swap_ ? __builtin_bswap32(value) : value;
  }
  core::StatusOr<uint32_t> Load32BigEndian(uint64_t position) const {
    uint32_t value;
    if (!Copy(position, &value, 4)) return PastBoundaries();
    return HostIsLittleEndian() ? __builtin_bswap32(value) : value;
  }
  core::StatusOr<int64_t> Load64(uint64_t position) const {
    uint64_t value;
    if (!Copy(position, &value, 8)) return PastBoundaries();
    return static_cast<int64_t>(swap_ ? __builtin_bswap64(value) : value);
  }
  // The bytes from `position` up to the next NUL.
  core::StatusOr<std::string> LoadString(uint64_t position) const {
    const uint64_t start = offset_ + position;
    // Testing position by itself first keeps the sum honest: a position large enough to wrap it is
    // already refused. The string may start anywhere up to the file's last byte; it is not held to
    // the current entry's length.
    if (position >= data_.size() || start >= data_.size()) return PastBoundaries();
    // A string that reaches the end of the file without a NUL is an error, not a shortened value.
    const size_t end = data_.find('\0', start);
    if (end == std::string_view::npos) return PastBoundaries();
    return std::string(data_.substr(start, end - start));
  }
  core::Status Advance(uint64_t n) {
    // Moving exactly to the end is allowed, as the last entry does: in a 62-byte file an entry at
    // 32 with length 30 leaves the offset at 62, where every further load fails.
    if (n > data_.size() - offset_) return PastBoundaries();
    offset_ += n;
    return core::Status();
  }

 private:
  bool Copy(uint64_t position, void* out, uint64_t width) const {
    // offset_ never exceeds the size, so neither sum below can wrap.
    if (data_.size() < width || position > data_.size() ||
        offset_ + position > data_.size() - width) {
      return false;
    }
    memcpy(out, data_.data() + offset_ + position, width);
    return true;
  }

  bool swap_ = false;
  std::string_view data_;
  uint64_t offset_ = 0;
};

core::Status ReadHeader(Decoder& decoder) {
  // A single byte reads the same in both orders, so this one can be loaded before set_swap.
  auto order = decoder.Load8(kByteOrderOffset);
  if (!order.ok()) return order.status();
  if (*order != 0 && *order != 1) {
    return core::InvalidArgumentError(core::StrFormat("Error: invalid endianness byte: %x", unsigned{*order}));
  }
  const bool file_little_endian = *order == 1;
  // Only a difference matters: order byte 0 on a little-endian host compares false with true and
  // turns swapping on.
  decoder.set_swap(file_little_endian != HostIsLittleEndian());
  auto magic = decoder.Load32BigEndian(0);
  if (!magic.ok()) return magic.status();
  if (*magic != kMagic) {
    return core::InvalidArgumentError(
        core::StrFormat("Invalid HsPerf file - invalid magic int: %x", *magic));
  }
  auto major = decoder.Load8(kMajorOffset);
  if (!major.ok()) return major.status();
  auto minor = decoder.Load8(kMinorOffset);
  if (!minor.ok()) return minor.status();
  if (*major != kMajorVersion || *minor != kMinorVersion) {
    return core::InvalidArgumentError(core::StrFormat(
        "Invalid HsPerf file - invalid version numbers. Major version: %x, Minor version: %x",
        unsigned{*major}, unsigned{*minor}));
  }
  return core::Status();
}

}  // namespace

core::StatusOr<HsperfEntries> HsperfReader::Parse() {
  std::string contents;
  core::Status read = file::GetContents(path_, &contents, file::Defaults());
  if (!read.ok()) {
    // Not logged here: the caller reports it, or knows it for the end of the JVM, which removes
    // its file.
    return core::Status(util::StatusBuilder(std::move(read))
                        << "Could not get contents of file: " << path_);
  }
  if (contents.empty()) {
    return core::InvalidArgumentError(
        core::StrFormat("Error: zero-length hsperf file: %s", path_));
  }
  // The decoder holds only a view, so contents must stay alive and unchanged while it is in use.
  // LoadString returns copies, so the map can outlive both.
  Decoder decoder(contents);
  if (core::Status header = ReadHeader(decoder); !header.ok()) {
    return core::Status(util::StatusBuilder(std::move(header)).Log(core::LogSeverity::kError)
                               << "Error while initializing decoder");
  }
  // Offset and count are both loaded before Advance, because afterwards positions 24 and 28 would
  // count from the first entry instead of the file's start.
  auto entry_offset = decoder.Load32(kEntryOffsetOffset);
  if (!entry_offset.ok()) return entry_offset.status();
  auto entry_count = decoder.Load32(kEntryCountOffset);
  if (!entry_count.ok()) return entry_count.status();
  if (core::Status advanced = decoder.Advance(*entry_offset); !advanced.ok()) {
    return core::Status(util::StatusBuilder(std::move(advanced)).Log(core::LogSeverity::kError)
                               << "Error while advancing to first entry");
  }
  HsperfEntries entries;
  // A count larger than the data can hold ends in an error, not in a long loop: each step moves at
  // least 20 bytes, so the loads soon run past the end.
  for (uint32_t i = 0; i < *entry_count; ++i) {
    auto length = decoder.Load32(kEntryLengthOffset);
    if (!length.ok()) return length.status();
    auto name_offset = decoder.Load32(kNameOffsetOffset);
    if (!name_offset.ok()) return name_offset.status();
    auto type = decoder.Load8(kTypeOffset);
    if (!type.ok()) return type.status();
    auto data_offset = decoder.Load32(kDataOffsetOffset);
    if (!data_offset.ok()) return data_offset.status();
    auto name = decoder.LoadString(*name_offset);
    if (!name.ok()) return name.status();
    if (*type == kTypeLong) {
      auto value = decoder.Load64(*data_offset);
      if (!value.ok()) return value.status();
      entries.try_emplace(*std::move(name), *value);
    } else if (*type == kTypeByteArray) {
      auto value = decoder.LoadString(*data_offset);
      if (!value.ok()) return value.status();
      entries.try_emplace(*std::move(name), *std::move(value));
    } else {
      return core::InvalidArgumentError(
          core::StrFormat("Error: invalid type code for perf entry: %x", unsigned{*type}));
    }
    // The length is judged after the entry's value has been stored, and for the last entry too, so
    // a bad length there still fails the whole call.
    core::Status advanced =
        *length < kMinEntryLength ? PastBoundaries() : decoder.Advance(*length);
    if (!advanced.ok()) {
      return core::Status(util::StatusBuilder(std::move(advanced)).Log(core::LogSeverity::kError)
                                 << "Error while iterating through buffer");
    }
  }
  return entries;
}

}  // namespace hsperf_reader
