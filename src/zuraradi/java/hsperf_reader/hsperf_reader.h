// The reader of a HotSpot JVM's performance-data file: the whole file is read on every Parse and
// its 64-bit integer and string counters are returned by name.
//
// The file starts with a 32-byte header (magic 0xCAFEC0C0 always big-endian, then the byte order
// of every other field, major version 2 and minor version 0, ..., the first entry's offset at 24
// and the entry count at 28), followed by entries of a 20-byte fixed part (length to the next
// entry, name offset, vector length, type 'J' or 'B', flags, units, variability, data offset).
//
// Thread safety: a reader is used by one thread at a time. The JVM updates the file while it is
// read, so a value may be torn; nothing is locked.
#ifndef ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_
#define ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_

#include <cstdint>
#include <string>
#include <variant>

#include "core/container/flat_hash_map.h"
#include "core/status/statusor.h"

namespace hsperf_reader {

// Counter name to its value: alternative 0 a string, alternative 1 a 64-bit integer.
using HsperfEntries = core::flat_hash_map<std::string, std::variant<std::string, int64_t>>;

class HsperfReaderInterface {
 public:
  virtual ~HsperfReaderInterface() = default;
  virtual core::StatusOr<HsperfEntries> Parse() = 0;
};

class HsperfReader : public HsperfReaderInterface {
 public:
  explicit HsperfReader(std::string path) : path_(std::move(path)) {}

  // The counters as they are in the file now; the first entry of a name wins. Any malformed
  // part fails the whole call (INVALID_ARGUMENT); an unreadable file gives the file layer's
  // status.
  core::StatusOr<HsperfEntries> Parse() override;

 private:
  std::string path_;
};

}  // namespace hsperf_reader

#endif  // ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_
