/*
 * Prints one-line reports to standard error and flushes the stream after each, leaving out the
 * file prefix when the name is empty.
 */
#include "llk/internal/diagnostics.h"

#include <cstdio>

namespace llk {
namespace llk_internal {

void ReportLine(const std::string& file, const char* what, const std::string& s) {
  if (file.empty()) {
    std::fprintf(stderr, "%s: %s\n", what, s.c_str());
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", file.c_str(), what, s.c_str());
  }
  std::fflush(stderr);
}

void ReportException(const LLkException& e) {
  std::fprintf(stderr, "%s\n", e.toString().c_str());
  std::fflush(stderr);
}

}  // namespace llk_internal
}  // namespace llk
