// ZipEntryReader: reads single entries of a zip archive file by name. The archive may sit behind
// other bytes (an executable image) when its offsets count from the start of the whole file; one
// merely appended, its offsets counted from its own start, is refused.
// Stored and deflated entries are read, zip64 records included; other methods and encrypted
// entries are refused.
//
// The file is opened and its central directory checked and read in Open; entries are read whole
// into memory on demand. Not thread-safe: one reader belongs to one thread. Nothing here ends the
// process; failures answer null or false.
#ifndef ZURARADI_JAVA_LAUNCHER_ZIP_ENTRY_READER_H_
#define ZURARADI_JAVA_LAUNCHER_ZIP_ENTRY_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace zuraradi_java_launcher {
namespace internal {

class ZipEntryReader {
 public:
  // The reader of the zip archive `path`; null when the file cannot be read or is no well-formed
  // zip archive (no end record, or a central directory not where the end record puts it or cut
  // short).
  static std::unique_ptr<ZipEntryReader> Open(const std::string& path);
  ~ZipEntryReader();

  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Fills `contents` with the bytes of the entry `name`; false when there is no such entry or it
  // cannot be read whole (unknown method, encryption, damaged data, size or checksum mismatch).
  bool Read(const std::string& name, std::string* contents) const;

  // Fills `out` with the first `size` bytes of the file, archive or not; false when it is shorter.
  bool ReadFileStart(char* out, size_t size) const;

 private:
  ZipEntryReader(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {}

  int fd_;                 // owned
  std::string directory_;  // the central directory's bytes
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_ZIP_ENTRY_READER_H_
