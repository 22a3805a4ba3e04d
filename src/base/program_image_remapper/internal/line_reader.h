// Reads a file descriptor line by line into a caller's buffer, without allocating, for code that
// runs while the program's own pages are being replaced. One reader belongs to one thread.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_LINE_READER_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_LINE_READER_H_

#include <cstddef>

namespace program_image_remapper_internal {

class LineReader {
 public:
  // `buffer` of `size` bytes (at least 2) holds the unread rest of the file; a line longer than
  // size - 1 bytes comes back in chunks of that length.
  LineReader(int fd, char* buffer, size_t size);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, NUL-terminated with its newline kept (a last line without one is returned as
  // it is); valid until the next call. Null at the end (*error = 0) or after a read error
  // (*error = its errno).
  char* Next(int* error);

 private:
  void Fill();

  const int fd_;
  char* const buffer_;
  char* const limit_;  // last byte of the buffer, kept free for the terminating NUL
  char* begin_;        // first unread byte
  char* end_;          // end of the buffered data
  char* saved_at_ = nullptr;  // where a NUL replaced the byte `saved_`
  char saved_ = 0;
  bool finished_ = false;  // end of file or an error reached
  int error_ = 0;
};

}  // namespace program_image_remapper_internal

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_LINE_READER_H_
