/*
 * Splits /proc/self/maps into lines inside the caller's buffer, parses such lines and searches
 * them for the writable mapping around an address. NextLine looks for a newline between pos_ and
 * len_ and calls Fill while there is none; when the buffer is full without one, its content is
 * handed out and the next call first drops input up to the newline. ParseMapsLine copies no text:
 * the name in an entry points into the line, so it is valid only as long as the line is.
 */
#include "core/debugging/internal/maps_reader.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core {
namespace debugging_internal {
namespace {

// Parses hexadecimal digits at *p, advancing *p; false when there are none.
bool ParseHex(const char** p, const char* end, uint64_t* value) {
  // Works on a copy of the position, so a failure changes neither *p nor *value. Each digit shifts
  // in four bits: "1a" gives 1, then 0x1a.
  uint64_t v = 0;
  const char* q = *p;
  for (; q < end; ++q) {
    const char c = *q;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    v = (v << 4) | digit;
  }
  if (q == *p) return false;
  *p = q;
  *value = v;
  return true;
}

// Skips one field and the spaces behind it; false when the line ends inside the field.
bool SkipField(const char** p, const char* end) {
  const char* q = *p;
  while (q < end && *q != ' ') ++q;
  if (q == end) return false;
  while (q < end && *q == ' ') ++q;
  *p = q;
  return true;
}

}  // namespace

// One byte is held back from the capacity, so a NUL written behind a full buffer still lies inside
// it.
MapsReader::MapsReader(char* buf, size_t buf_size) : buf_(buf), capacity_(buf_size - 1) {
  long fd;
  do {
    fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd_ = static_cast<int>(fd);
}

MapsReader::~MapsReader() {
  if (fd_ >= 0) syscall(SYS_close, fd_);
}

// Moves the unread bytes to the front, which invalidates lines handed out before. Callers make
// sure this leaves room for at least one byte: a read of zero bytes would return 0 and pass for
// the end of the file.
bool MapsReader::Fill() {
  if (eof_ || failed_) return false;
  if (pos_ != 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    const long n = syscall(SYS_read, fd_, buf_ + len_, capacity_ - len_);
    if (n > 0) {
      len_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    // An interrupted read is repeated; another error is remembered, so later calls fail without
    // reading again.
    if (errno != EINTR) {
      failed_ = true;
      return false;
    }
  }
}

bool MapsReader::SkipRestOfLine() {
  // Cleared before reading, so that a call after the end of the file takes the normal path and
  // returns false.
  skipping_ = false;
  for (;;) {
    pos_ = len_ = 0;  // everything buffered belongs to the line
    if (!Fill()) return false;
    const char* const newline = static_cast<const char*>(std::memchr(buf_, '\n', len_));
    if (newline != nullptr) {
      pos_ = static_cast<size_t>(newline - buf_) + 1;
      return true;
    }
  }
}

bool MapsReader::NextLine(const char** line, size_t* length, bool* cut) {
  if (fd_ < 0) return false;
  if (skipping_ && !SkipRestOfLine()) return false;
  for (;;) {
    char* const newline = static_cast<char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
    if (newline != nullptr) {
      *line = buf_ + pos_;
      *length = static_cast<size_t>(newline - *line);
      *cut = false;
      *newline = '\0';
      // Moves past the newline, now a NUL, to the start of the next line.
      pos_ = static_cast<size_t>(newline - buf_) + 1;
      return true;
    }
    if (pos_ == 0 && len_ == capacity_) {
      // A line longer than the buffer: its start now, the rest skipped at the next call.
      *line = buf_;
      *length = capacity_;
      *cut = true;
      buf_[capacity_] = '\0';
      skipping_ = true;
      return true;
    }
    if (!Fill()) {
      // After a failed read the buffered rest may be half a line, so it is dropped and not handed
      // out as a whole one.
      if (failed_ || pos_ == len_) return false;
      // A last line without a newline.
      *line = buf_ + pos_;
      *length = len_ - pos_;
      *cut = false;
      buf_[len_] = '\0';
      pos_ = len_;
      return true;
    }
  }
}

// Fields are stored while parsing goes on, so *entry has a meaning only when the result is true.
bool ParseMapsLine(const char* line, size_t length, MapsEntry* entry) {
  const char* p = line;
  const char* const end = line + length;
  uint64_t start, stop;
  if (!ParseHex(&p, end, &start) || p == end || *p++ != '-') return false;
  if (!ParseHex(&p, end, &stop) || p == end || *p++ != ' ') return false;
  if (end - p < 4) return false;
  entry->start = static_cast<uintptr_t>(start);
  entry->end = static_cast<uintptr_t>(stop);
  entry->readable = p[0] == 'r';
  entry->writable = p[1] == 'w';
  entry->executable = p[2] == 'x';
  // Needs a space behind the permissions, so "1000-2000 r-xp" is refused.
  if (!SkipField(&p, end)) return false;  // permissions
  if (!ParseHex(&p, end, &entry->offset) || p == end || *p != ' ') return false;
  ++p;
  if (!SkipField(&p, end)) return false;  // device
  // The inode ends the line of an anonymous mapping.
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
  // The name is everything up to the end of the line, spaces included. An anonymous mapping's line
  // is used up by now, which gives length 0.
  entry->name = p;
  entry->name_length = static_cast<size_t>(end - p);
  return true;
}

bool FindWritableMappingContaining(uintptr_t address, uintptr_t* start, uintptr_t* end) {
  char buf[512];
  MapsReader reader(buf, sizeof(buf));
  const char* line;
  size_t length;
  bool cut;
  while (reader.ok() && reader.NextLine(&line, &length, &cut)) {
    MapsEntry entry;
    // The end is exclusive: an address equal to it belongs to whatever mapping follows.
    if (ParseMapsLine(line, length, &entry) && entry.writable && entry.start <= address &&
        address < entry.end) {
      *start = entry.start;
      *end = entry.end;
      return true;
    }
  }
  return false;
}

}  // namespace debugging_internal
}  // namespace core
