// A plain UTF-8 writer for the references of tests and fuzz targets: independent of the code
// under test, with no validity check (surrogates and values above U+10FFFF are written in the
// form their bit count gives), as references of lenient encoders need.
#ifndef TESTING_UTF8_WRITER_H_
#define TESTING_UTF8_WRITER_H_

#include <string>

namespace testing {

// Appends code point `cp` to *out in one to four bytes.
inline void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace testing

#endif  // TESTING_UTF8_WRITER_H_
