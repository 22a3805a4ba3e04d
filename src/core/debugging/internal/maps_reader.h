// The process's memory map ("/proc/self/maps"), read line by line.
//
// `MapsReader` reads through a buffer that its caller provides, with raw system calls; it
// allocates nothing, takes no lock and is async-signal-safe (errno may change: callers that run
// in signal handlers keep it themselves). The descriptor is close-on-exec.
//
// Long lines: a line longer than the buffer less one byte is handed out cut to that length and
// marked as cut; the rest of it is skipped and reading goes on with the next line, so one long
// file name never hides the mappings after it.
#ifndef CORE_DEBUGGING_INTERNAL_MAPS_READER_H_
#define CORE_DEBUGGING_INTERNAL_MAPS_READER_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace debugging_internal {

// The room a line of the maps file needs with the longest file name the system resolves.
inline constexpr size_t kMapsLineBufferBytes = 4096 + 256;

class MapsReader {
 public:
  // Opens the maps file; `buf` must hold at least two bytes and outlive the reader.
  MapsReader(char* buf, size_t buf_size);
  ~MapsReader();
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  // False when the file could not be opened.
  bool ok() const { return fd_ >= 0; }

  // The next line, without its newline and NUL-terminated in the buffer, valid until the next
  // call; `*cut` says whether it was longer than the buffer allows. False at the end of the file
  // or when a read failed (then `failed()` is true).
  bool NextLine(const char** line, size_t* length, bool* cut);
  bool failed() const { return failed_; }

 private:
  // Reads more behind the buffered data; false at the end of the file or on an error.
  bool Fill();
  // Drops input up to and with the newline that ends a cut line.
  bool SkipRestOfLine();

  int fd_;
  char* const buf_;
  const size_t capacity_;  // bytes of the buffer that hold file data (one is kept for the NUL)
  size_t pos_ = 0;         // start of unread data
  size_t len_ = 0;         // end of buffered data
  bool eof_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // the last line was cut; its rest is still unread
};

// One line of the maps file: "start-end perms offset dev inode   name".
struct MapsEntry {
  uintptr_t start;
  uintptr_t end;
  bool readable;
  bool writable;
  bool executable;
  uint64_t offset;
  const char* name;    // points into the line; empty for anonymous mappings
  size_t name_length;
};

// Parses a line that NextLine returned; false when it is corrupt. A cut line parses (its name is
// then only the start of the real one).
bool ParseMapsLine(const char* line, size_t length, MapsEntry* entry);

// The bounds of the first writable mapping that holds `address`; false when there is none or the
// map cannot be read. Reads through a small buffer on the stack (file names may be cut, which
// does not matter for the anonymous mappings that stacks and heaps are); allocates nothing and is
// async-signal-safe as the reader is.
bool FindWritableMappingContaining(uintptr_t address, uintptr_t* start, uintptr_t* end);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_MAPS_READER_H_
