// Fuzz target: the JVM performance-data reader.
//
// The input is written to a file of its own and parsed; a small reference decoder written here
// from the format (the 32-byte header, then entries of a 20-byte fixed part each, read in the
// file's byte order with every field inside the file) must agree: both fail, or both succeed with
// the same counters, the first entry of a name winning.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/log/check.h"
#include "file/base/test_tree_factory.h"
#include "zuraradi/java/hsperf_reader/hsperf_reader.h"

namespace {

using Counters = std::map<std::string, std::variant<std::string, int64_t>>;

// The format's reference reading; none for every malformed file.
class Reference {
 public:
  explicit Reference(std::string_view bytes) : bytes_(bytes) {}

  std::optional<Counters> Decode() {
    constexpr uint64_t kHeaderBytes = 32;
    constexpr uint64_t kFixedEntryBytes = 20;
    if (bytes_.size() < kHeaderBytes) return std::nullopt;
    if (Byte(0) != 0xCA || Byte(1) != 0xFE || Byte(2) != 0xC0 || Byte(3) != 0xC0) {
      return std::nullopt;
    }
    if (Byte(4) > 1 || Byte(5) != 2 || Byte(6) != 0) return std::nullopt;
    little_ = Byte(4) == 1;
    uint64_t at = Word(24, 4);
    const uint64_t count = Word(28, 4);
    if (at > bytes_.size()) return std::nullopt;
    Counters counters;
    for (uint64_t i = 0; i < count; ++i) {
      if (!Inside(at, kFixedEntryBytes)) return std::nullopt;
      const uint64_t length = Word(at, 4);
      const uint64_t name_at = at + Word(at + 4, 4);
      const uint8_t type = Byte(at + 12);
      const uint64_t data_at = at + Word(at + 16, 4);
      std::optional<std::string> name = String(name_at);
      if (!name) return std::nullopt;
      if (type == 'J') {
        if (!Inside(data_at, 8)) return std::nullopt;
        counters.try_emplace(*name, static_cast<int64_t>(Word(data_at, 8)));
      } else if (type == 'B') {
        std::optional<std::string> value = String(data_at);
        if (!value) return std::nullopt;
        counters.try_emplace(*name, *value);
      } else {
        return std::nullopt;
      }
      if (length < kFixedEntryBytes || length > bytes_.size() - at) return std::nullopt;
      at += length;
    }
    return counters;
  }

 private:
  uint8_t Byte(uint64_t at) const { return static_cast<uint8_t>(bytes_[at]); }
  bool Inside(uint64_t at, uint64_t width) const {
    return at <= bytes_.size() && width <= bytes_.size() - at;
  }
  uint64_t Word(uint64_t at, int width) const {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const uint64_t byte = Byte(at + (little_ ? width - 1 - i : i));
      value = value << 8 | byte;
    }
    return value;
  }
  // The bytes from `at` to the next NUL, which must be in the file.
  std::optional<std::string> String(uint64_t at) const {
    if (at >= bytes_.size()) return std::nullopt;
    const size_t end = bytes_.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(bytes_.substr(at, end - at));
  }

  std::string_view bytes_;
  bool little_ = false;
};

// A file of the process's own, rewritten for every input.
const std::string& PerfDataPath() {
  static const std::string* path = [] {
    char name[] = "/tmp/hsperf_reader_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    auto* result = new std::string(name);
    std::atexit([] { unlink(PerfDataPath().c_str()); });
    // The reader reads through the file layer, which serves local paths once opened up.
    file_testing::InitLocalFiles();
    return result;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& path = PerfDataPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  CHECK(file != nullptr);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  const core::StatusOr<hsperf_reader::HsperfEntries> parsed =
      hsperf_reader::HsperfReader(path).Parse();
  const std::optional<Counters> expected = Reference(bytes).Decode();
  CHECK_EQ(parsed.ok(), expected.has_value()) << parsed.status();
  if (!parsed.ok()) return 0;
  CHECK_EQ(parsed->size(), expected->size());
  for (const auto& [name, value] : *expected) {
    const auto it = parsed->find(name);
    CHECK(it != parsed->end()) << name;
    CHECK(it->second == value) << name;
  }
  return 0;
}
