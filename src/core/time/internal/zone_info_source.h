// Where zone-information bytes come from.
//
// TimeZoneInfo::Load asks the process-wide factory hook `zone_info_source_factory` for a source,
// passing the built-in chain as the fallback. The chain tries, in order: a file under the zone
// directory ($TZDIR when set and not empty, else /usr/share/zoneinfo) or at an absolute path; an
// entry of a combined zone archive; a file under one of the fixed zone-data prefix directories.
// A leading "file:" is ignored by all three. Only regular files are read. A source lives for one
// load and is used by one thread.
#ifndef CORE_TIME_INTERNAL_ZONE_INFO_SOURCE_H_
#define CORE_TIME_INTERNAL_ZONE_INFO_SOURCE_H_

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/time/internal/time_zone_if.h"

namespace core {
namespace time_internal {

namespace tzdb_extension {

using ZoneInfoSourceFallback =
    std::function<std::unique_ptr<tzdb::ZoneInfoSource>(const std::string& name)>;
using ZoneInfoSourceFactory = std::unique_ptr<tzdb::ZoneInfoSource> (*)(
    const std::string& name, const ZoneInfoSourceFallback& fallback);

// The factory through which every zone name is turned into bytes. The core library's own value
// just calls the fallback; it is defined weakly so that the process runtime can install its own
// at link time. Written only by static initialisation.
extern const ZoneInfoSourceFactory zone_info_source_factory;

}  // namespace tzdb_extension

namespace tzdb {

// The built-in chain described above; null when no location has the zone.
std::unique_ptr<ZoneInfoSource> OpenZoneInfoSource(const std::string& name);

// A zone file, optionally limited to a byte range starting at its current position.
class FileZoneInfoSource : public ZoneInfoSource {
 public:
  // The file for `name` under the zone directory, or at `name` itself when it is absolute.
  static std::unique_ptr<ZoneInfoSource> Open(const std::string& name);

  ~FileZoneInfoSource() override;
  size_t Read(void* ptr, size_t size) override;
  int Skip(size_t offset) override;

 protected:
  explicit FileZoneInfoSource(FILE* fp, size_t len = std::numeric_limits<size_t>::max())
      : fp_(fp), len_(len) {}

  // fopen(path, "rb"), refused unless the path names a regular file.
  static FILE* OpenRegularFile(const std::string& path);

 private:
  FILE* fp_;
  size_t len_;  // bytes left to read; the largest value means no limit
};

// An entry of a combined zone archive ("tzdata" header, index of 52-byte entries).
class ArchiveZoneInfoSource : public FileZoneInfoSource {
 public:
  static std::unique_ptr<ZoneInfoSource> Open(const std::string& name);
  std::string Version() const override { return version_; }

 private:
  ArchiveZoneInfoSource(FILE* fp, size_t len, std::string version)
      : FileZoneInfoSource(fp, len), version_(std::move(version)) {}
  std::string version_;
};

// A file under one of the zone-data prefix directories, versioned by its "revision.txt".
class PrefixDirZoneInfoSource : public FileZoneInfoSource {
 public:
  static std::unique_ptr<ZoneInfoSource> Open(const std::string& name);
  std::string Version() const override { return version_; }

 private:
  PrefixDirZoneInfoSource(FILE* fp, std::string version)
      : FileZoneInfoSource(fp), version_(std::move(version)) {}
  std::string version_;
};

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_ZONE_INFO_SOURCE_H_
