/*
 * Turns a zone name into an open byte stream by probing the places where zone data may live. Each
 * Open strips the scheme, builds candidate paths and gets its stream from OpenRegularFile; the
 * source object then owns that stream and closes it when destroyed. Read and Skip share the
 * stream's position and one count of bytes left, so an archive entry must be sought before its
 * source is built.
 */
#include "core/time/internal/zone_info_source.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace core {
namespace time_internal {

namespace tzdb_extension {
namespace {

std::unique_ptr<tzdb::ZoneInfoSource> DefaultFactory(const std::string& name,
                                                     const ZoneInfoSourceFallback& fallback) {
  return fallback(name);
}

}  // namespace

__attribute__((weak)) extern const ZoneInfoSourceFactory zone_info_source_factory =
    DefaultFactory;

}  // namespace tzdb_extension

namespace tzdb {

namespace {

constexpr std::string_view kFileSchemePrefix = "file:";
constexpr const char* kDefaultZoneDir = "/usr/share/zoneinfo";

std::string_view StripFilePrefix(std::string_view name) {
  if (name.substr(0, kFileSchemePrefix.size()) == kFileSchemePrefix) name.remove_prefix(kFileSchemePrefix.size());
  return name;
}

// Bytes widen to uint32_t before the shift, since a promoted int would overflow on a first byte of
// 0x80 or more. Such input comes out negative, which the callers test for; 00 00 00 80 gives 128.
int32_t DecodeBigEndian32(const unsigned char* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

}  // namespace

FILE* FileZoneInfoSource::OpenRegularFile(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return nullptr;
  struct stat st;
  // Checked on the open stream rather than the path, so the answer concerns the very file that
  // will be read. fopen can succeed on a directory, which is turned away here.
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(fp);
    return nullptr;
  }
  return fp;
}

FileZoneInfoSource::~FileZoneInfoSource() { fclose(fp_); }

size_t FileZoneInfoSource::Read(void* ptr, size_t size) {
  if (size > len_) size = len_;
  const size_t nread = fread(ptr, 1, size, fp_);
  len_ -= nread;
  return nread;
}

// An offset beyond the limit is cut to the bytes left and can still succeed: with 4 left,
// Skip(100) moves 4. The count changes only when the seek worked.
int FileZoneInfoSource::Skip(size_t offset) {
  if (offset > len_) offset = len_;
  if (offset > static_cast<size_t>(std::numeric_limits<long>::max())) return -1;
  const int rc = fseek(fp_, static_cast<long>(offset), SEEK_CUR);
  if (rc == 0) len_ -= offset;
  return rc;
}

std::unique_ptr<ZoneInfoSource> FileZoneInfoSource::Open(const std::string& name) {
  const std::string_view rest = StripFilePrefix(name);
  std::string path;
  if (rest.empty() || rest[0] != '/') {
    const char* tzdir = getenv("TZDIR");
    // An empty TZDIR counts as unset; otherwise "Europe/Paris" would become "/Europe/Paris".
    path = tzdir != nullptr && *tzdir != '\0' ? tzdir : kDefaultZoneDir;
    path.push_back('/');
  }
  path.append(rest);
  FILE* fp = OpenRegularFile(path);
  if (fp == nullptr) return nullptr;
  return std::unique_ptr<ZoneInfoSource>(new FileZoneInfoSource(fp));
}

std::unique_ptr<ZoneInfoSource> ArchiveZoneInfoSource::Open(const std::string& name) {
  const std::string_view want = StripFilePrefix(name);
  static constexpr const char* kArchivePaths[] = {
      "/data/misc/zoneinfo/current/tzdata",
      "/system/usr/share/zoneinfo/tzdata",
  };
  constexpr size_t kHeaderSize = 24;
  constexpr size_t kEntrySize = 52;
  constexpr size_t kEntryNameSize = 40;
  for (const char* path : kArchivePaths) {
    FILE* fp = OpenRegularFile(path);
    if (fp == nullptr) continue;
    unsigned char header[kHeaderSize];
    if (fread(header, 1, kHeaderSize, fp) != kHeaderSize || memcmp(header, "tzdata", 6) != 0) {
      fclose(fp);
      continue;
    }
    std::string version;
    // Without a zero at byte 11 the version stays empty, yet the archive is still used.
    if (header[11] == '\0') version.assign(reinterpret_cast<const char*>(header + 6), 5);
    const int32_t index_offset = DecodeBigEndian32(header + 12);
    const int32_t data_offset = DecodeBigEndian32(header + 16);
    // The first two tests keep the subtraction from going negative or overflowing. Offsets 24 and
    // 128 leave 104 bytes, exactly two entries.
    if (index_offset < 0 || data_offset < index_offset ||
        fseek(fp, static_cast<long>(index_offset), SEEK_SET) != 0 ||
        (data_offset - index_offset) % kEntrySize != 0) {
      fclose(fp);
      continue;
    }
    for (int32_t left = data_offset - index_offset; left > 0;
         left -= static_cast<int32_t>(kEntrySize)) {
      unsigned char entry[kEntrySize];
      if (fread(entry, 1, kEntrySize, fp) != kEntrySize) break;
      const int32_t start = DecodeBigEndian32(entry + kEntryNameSize);
      const int32_t length = DecodeBigEndian32(entry + kEntryNameSize + 4);
      if (start < 0 || length < 0) break;
      const char* entry_name = reinterpret_cast<const char*>(entry);
      // The bound matters because a name filling its whole 40-byte field has no terminating zero.
      if (std::string_view(entry_name, strnlen(entry_name, kEntryNameSize)) == want) {
        // Entry starts count from the data section. The length becomes the source's read limit,
        // which keeps a reader out of the next entry.
        if (fseek(fp, static_cast<long>(data_offset) + start, SEEK_SET) != 0) break;
        return std::unique_ptr<ZoneInfoSource>(
            new ArchiveZoneInfoSource(fp, static_cast<size_t>(length), std::move(version)));
      }
    }
    fclose(fp);
  }
  return nullptr;
}

std::unique_ptr<ZoneInfoSource> PrefixDirZoneInfoSource::Open(const std::string& name) {
  const std::string_view rest = StripFilePrefix(name);
  if (!rest.empty() && rest[0] == '/') {
    FILE* fp = OpenRegularFile(std::string(rest));
    if (fp == nullptr) return nullptr;
    return std::unique_ptr<ZoneInfoSource>(new PrefixDirZoneInfoSource(fp, std::string()));
  }
  static constexpr const char* kPrefixDirs[] = {
      "/config/data/tzdata/",
      "/pkg/data/tzdata/",
      "/data/tzdata/",
  };
  for (const char* dir : kPrefixDirs) {
    FILE* fp = OpenRegularFile(std::string(dir) + "zoneinfo/tzif2/" + std::string(rest));
    if (fp == nullptr) continue;
    std::string version;
    // The revision is optional: without it the zone still opens, with an empty version. fgets
    // keeps at most 127 characters, and a newline among them is cut off.
    if (FILE* rev = fopen((std::string(dir) + "revision.txt").c_str(), "r")) {
      char line[128];
      if (fgets(line, sizeof(line), rev) != nullptr) {
        version = line;
        const size_t eol = version.find('\n');
        if (eol != std::string::npos) version.resize(eol);
      }
      fclose(rev);
    }
    return std::unique_ptr<ZoneInfoSource>(new PrefixDirZoneInfoSource(fp, std::move(version)));
  }
  return nullptr;
}

// A source that opens ends the search, whatever zone bytes it holds; later places are tried only
// after null.
std::unique_ptr<ZoneInfoSource> OpenZoneInfoSource(const std::string& name) {
  if (auto source = FileZoneInfoSource::Open(name)) return source;
  if (auto source = ArchiveZoneInfoSource::Open(name)) return source;
  return PrefixDirZoneInfoSource::Open(name);
}

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
