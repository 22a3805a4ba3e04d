/*
 * Appends characters to the caller's string; overflow returns 1, not eof, so the stream sees
 * success even for an eof argument.
 */
#include "util/strings/ostringstream.h"

namespace strings {

OStringStream::Buf::int_type OStringStream::overflow(Buf::int_type c) {
  if (!Buf::traits_type::eq_int_type(c, Buf::traits_type::eof())) {
    s_->push_back(static_cast<char>(c));
  }
  return 1;
}

std::streamsize OStringStream::xsputn(const char* s, std::streamsize n) {
  s_->append(s, static_cast<size_t>(n));
  return n;
}

}  // namespace strings
