// strings::OStringStream: an output stream that appends every character straight to a
// caller-owned std::string, with no buffering of its own. The string must outlive the stream.
// Thread-compatible.
#ifndef UTIL_STRINGS_OSTRINGSTREAM_H_
#define UTIL_STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

class OStringStream : private std::basic_streambuf<char>, public std::ostream {
 public:
  explicit OStringStream(std::string* s) : std::ostream(this), s_(s) {}

  std::string* str() { return s_; }
  const std::string* str() const { return s_; }

 protected:
  using Buf = std::basic_streambuf<char>;
  Buf::int_type overflow(Buf::int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string* s_;
};

}  // namespace strings

#endif  // UTIL_STRINGS_OSTRINGSTREAM_H_
