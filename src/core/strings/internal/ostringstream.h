// An output stream that appends to a caller's std::string, without the copy that a string
// stream makes when its text is taken out.
//
// The stream does not own the string; the string must outlive it. Writing never fails.
#ifndef CORE_STRINGS_INTERNAL_OSTRINGSTREAM_H_
#define CORE_STRINGS_INTERNAL_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace core {
namespace strings_internal {

class OStringStream final : public std::ostream {
 public:
  // Appends to *str.
  explicit OStringStream(std::string* str) : std::ostream(&buf_), buf_(str) {}
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return buf_.str(); }
  const std::string* str() const { return buf_.str(); }

 private:
  class Streambuf final : public std::streambuf {
   public:
    explicit Streambuf(std::string* str) : str_(str) {}
    std::string* str() { return str_; }
    const std::string* str() const { return str_; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string* str_;
  };

  Streambuf buf_;
};

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_OSTRINGSTREAM_H_
