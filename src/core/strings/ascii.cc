/*
 * Lowercases a string in place, byte by byte, through ascii_tolower's table.
 */
#include "core/strings/ascii.h"

namespace core {

void AsciiStrToLower(std::string* s) {
  for (char& c : *s) c = ascii_tolower(static_cast<unsigned char>(c));
}

}  // namespace core
