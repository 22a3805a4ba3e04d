/*
 * Builds the text of a failed comparison check, such as "a == 4 (3 vs. 4)". The constructor writes
 * the expression and the opening bracket, the first value follows, ForVar2 adds the separator
 * ahead of the second, and NewString closes the bracket, so the calls must come in that order. The
 * value overloads spell out characters, C strings and pointers, null included.
 */
#include "core/log/internal/check_op.h"

namespace core {
namespace log_internal {

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext) {
  stream_ << exprtext << " (";
}

std::ostream* CheckOpMessageBuilder::ForVar2() {
  stream_ << " vs. ";
  return &stream_;
}

// The string is allocated with new and belongs to the caller.
std::string* CheckOpMessageBuilder::NewString() {
  stream_ << ")";
  return new std::string(stream_.str());
}

namespace {
template <typename Char>
void CharValueString(std::ostream& os, Char v, const char* type_name) {
  // Printable ASCII is shown quoted; other codes, negative ones included, appear as numbers, so 10
  // gives "unsigned char value 10" and not a line break.
  if (v >= 32 && v <= 126) {
    os << "'" << static_cast<char>(v) << "'";
  } else {
    os << type_name << " value " << static_cast<int>(v);
  }
}
}  // namespace

void MakeCheckOpValueString(std::ostream& os, char v) { CharValueString(os, v, "char"); }
void MakeCheckOpValueString(std::ostream& os, signed char v) {
  CharValueString(os, v, "signed char");
}
void MakeCheckOpValueString(std::ostream& os, unsigned char v) {
  CharValueString(os, v, "unsigned char");
}
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t) { os << "nullptr"; }
void MakeCheckOpValueString(std::ostream& os, const char* v) {
  // Streaming a null C string is undefined behaviour, so a fixed text replaces it.
  os << (v == nullptr ? "(null)" : v);
}
void MakeCheckOpValueString(std::ostream& os, char* v) {
  MakeCheckOpValueString(os, static_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream& os, const signed char* v) {
  // The bytes are printed as text up to the terminating zero; the const char overload handles
  // null.
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream& os, const unsigned char* v) {
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}
void MakeCheckOpValueString(std::ostream& os, signed char* v) {
  MakeCheckOpValueString(os, static_cast<const signed char*>(v));
}
void MakeCheckOpValueString(std::ostream& os, unsigned char* v) {
  MakeCheckOpValueString(os, static_cast<const unsigned char*>(v));
}
void MakeCheckOpValueString(std::ostream& os, const void* v) {
  if (v == nullptr) {
    os << "(null)";
  } else {
    os << v;
  }
}
void MakeCheckOpValueString(std::ostream& os, void* v) {
  MakeCheckOpValueString(os, static_cast<const void*>(v));
}

}  // namespace log_internal
}  // namespace core
