/*
 * Sends stream output straight into the caller's string; no put area is set up, so nothing waits
 * to be flushed.
 */
#include "core/strings/internal/ostringstream.h"

namespace core {
namespace strings_internal {

OStringStream::Streambuf::int_type OStringStream::Streambuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    str_->push_back(traits_type::to_char_type(c));
  }
  // Any value but eof signals success, even when c is eof.
  return 1;
}

std::streamsize OStringStream::Streambuf::xsputn(const char* s, std::streamsize n) {
  str_->append(s, static_cast<size_t>(n));
  return n;
}

}  // namespace strings_internal
}  // namespace core
