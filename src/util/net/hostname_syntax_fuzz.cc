// Fuzz target: HostName::IsLegalRFC2396HostName against a reference reading of the header's
// grammar: the name without one trailing dot splits at '.' into labels of 1 to 63 letters, digits
// and hyphens, none starting or ending with a hyphen, and the last (top) label starts with a
// letter.
//
// Input: the name itself, copied into a heap block of exactly its size so that a read past the
// given length shows. Every prefix length is checked too, and a length of zero or below must be
// refused.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "util/net/hostname_syntax.h"

namespace {

constexpr size_t kHostnameFuzzMaxBytes = 300;
constexpr size_t kMaxLabelBytes = 63;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLetterOrDigit(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

bool ReferenceIsLegal(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    for (char c : label) {
      if (!IsLetterOrDigit(c) && c != '-') return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
  }
  return IsLetter(labels.back().front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kHostnameFuzzMaxBytes) return 0;
  const std::unique_ptr<char[]> name(new char[size]);
  memcpy(name.get(), data, size);
  for (size_t length = 0; length <= size; ++length) {
    const std::string_view text(name.get(), length);
    const bool ours = HostName::IsLegalRFC2396HostName(name.get(), static_cast<int>(length));
    const bool reference = ReferenceIsLegal(text);
    CHECK(ours == reference) << core::CHexEscape(text) << ": " << ours << ", the reference "
                             << reference;
  }
  CHECK(!HostName::IsLegalRFC2396HostName(name.get(), -1)) << core::CHexEscape(
      std::string_view(name.get(), size));
  return 0;
}
