/*
 * Checks a host name's syntax by splitting it at dots and testing each label, with a stricter
 * first character, a letter, for the last one.
 */
#include "util/net/hostname_syntax.h"

#include "core/strings/ascii.h"

namespace {

constexpr int kMaxLabelLength = 63;

bool IsLegalLabel(const unsigned char* label, int length, bool top) {
  if (length < 1 || length > kMaxLabelLength) return false;
  if (top ? !core::ascii_isalpha(label[0]) : !core::ascii_isalnum(label[0])) return false;
  if (!core::ascii_isalnum(label[length - 1])) return false;
  for (int i = 1; i < length - 1; ++i) {
    if (!core::ascii_isalnum(label[i]) && label[i] != '-') return false;
  }
  return true;
}

}  // namespace

bool HostName::IsLegalRFC2396HostName(const char* name, int length) {
  if (length <= 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  int start = 0;
  while (start < length) {
    int end = start;
    while (end < length && bytes[end] != '.') ++end;
    // The top label reaches the end of the name or is followed only by its final dot.
    const bool top = end >= length - 1;
    // An empty label fails here, so "a..b" and "." are rejected. In "a.b." the label b ends at 3,
    // which is length - 1, so it counts as top.
    if (!IsLegalLabel(bytes + start, end - start, top)) return false;
    start = end + 1;
  }
  return true;
}
