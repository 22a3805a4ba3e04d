// printf-style appending to a std::string. Thread-compatible; allocates only to grow the string.
#ifndef UTIL_STRINGS_STRINGPRINTF_H_
#define UTIL_STRINGS_STRINGPRINTF_H_

#include <cstdarg>
#include <string>

// Appends the formatted text to *dst. An encoding error appends nothing.
void StringAppendV(std::string* dst, const char* format, va_list ap);
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // UTIL_STRINGS_STRINGPRINTF_H_
