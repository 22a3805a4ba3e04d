// Test helpers for reading whole files and checking text.
#ifndef TESTING_FILES_H_
#define TESTING_FILES_H_

#include <fnmatch.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testing {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Whole-text match of a shell pattern ('*' also matches line breaks).
inline bool Matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The bytes of a string literal, NULs included (a fixture of captured wire bytes).
template <size_t N>
std::string LiteralBytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// The number of (possibly overlapping) occurrences of `what` in `s`.
inline size_t CountOccurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The read system calls the process has made so far (/proc/self/io's "syscr"), or -1.
inline long ReadSystemCalls() {
  std::istringstream io(ReadFile("/proc/self/io"));
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

}  // namespace testing

#endif  // TESTING_FILES_H_
