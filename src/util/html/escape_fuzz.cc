// Fuzz target: EscapeHelper and EscapeStringForPRE against a reference escaper written from the
// header's rules, and the safety of what they write.
//
// Input: one byte whose low two bits are the options (spaces for whitespace, backslashed quotes),
// two bytes that are the destination size (little-endian, up to kEscapeFuzzMaxDstBytes), then the
// text. The destination is a heap block of exactly that size, so that a write past it shows.
// Checked: the output and its length equal the reference's (characters taken only while more
// bytes remain than the longest replacement, the zero behind them); nothing past the output's zero
// is touched; the output holds no raw special character and every '&' opens one of the five
// entities; EscapeStringForPRE gives the whole reference output for any text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "util/html/escape.h"

namespace {

constexpr size_t kEscapeFuzzMaxDstBytes = 1024;
constexpr size_t kEscapeFuzzMaxTextBytes = 512;
constexpr char kUntouchedByte = '\x5A';

bool IsAsciiWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The replacement of one byte.
std::string Replacement(char c, bool spaces, bool backslash) {
  const std::string quote_prefix = backslash ? "\\" : "";
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return quote_prefix + "&quot;";
    case '\'': return quote_prefix + "&#39;";
    default:
      if (spaces && IsAsciiWhitespace(static_cast<unsigned char>(c))) return " ";
      return std::string(1, c);
  }
}

// The output for a destination of `dst_len` bytes: a byte is taken while more bytes remain than
// the longest replacement (7 with backslashed quotes, "\&quot;", otherwise 6, "&quot;").
std::string ReferenceEscape(std::string_view text, size_t dst_len, bool spaces, bool backslash) {
  if (dst_len == 0) return "";
  const size_t longest = backslash ? 7 : 6;
  std::string out;
  for (const char c : text) {
    if (dst_len - out.size() <= longest) break;
    out += Replacement(c, spaces, backslash);
  }
  return out;
}

// No raw special byte, and every '&' starts an entity (quote entities possibly after a
// backslash, which the scan does not need to tell apart).
void CheckSafe(std::string_view out, std::string_view text) {
  static constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    CHECK(c != '<' && c != '>' && c != '"' && c != '\'')
        << "raw " << core::CHexEscape(std::string_view(&c, 1)) << " at " << i << " escaping "
        << core::CHexEscape(text) << ": " << core::CHexEscape(out);
    if (c != '&') continue;
    bool entity = false;
    for (std::string_view e : kEntities) entity = entity || out.substr(i).starts_with(e);
    CHECK(entity) << "bare & at " << i << " escaping " << core::CHexEscape(text) << ": "
                  << core::CHexEscape(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool spaces = (data[0] & 1) != 0;
  const bool backslash = (data[0] & 2) != 0;
  const size_t dst_len = (data[1] | (size_t{data[2]} << 8)) % (kEscapeFuzzMaxDstBytes + 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 3,
                              std::min(size - 3, kEscapeFuzzMaxTextBytes));

  // The source too is an exact heap block: a read past it shows.
  const std::unique_ptr<char[]> src(new char[text.size()]);
  memcpy(src.get(), text.data(), text.size());
  const std::unique_ptr<char[]> dst(new char[dst_len]);
  memset(dst.get(), kUntouchedByte, dst_len);
  const size_t n = EscapeHelper(src.get(), text.size(), dst.get(), dst_len, spaces, backslash);
  const std::string expected = ReferenceEscape(text, dst_len, spaces, backslash);
  CHECK_EQ(n, expected.size()) << core::CHexEscape(text) << " into " << dst_len << " bytes, spaces "
                               << spaces << ", backslash " << backslash;
  if (dst_len > 0) {
    CHECK(std::string_view(dst.get(), n) == expected)
        << core::CHexEscape(text) << " into " << dst_len << " bytes, spaces " << spaces
        << ", backslash " << backslash << ": " << core::CHexEscape(std::string_view(dst.get(), n))
        << ", the reference " << core::CHexEscape(expected);
    CHECK_EQ(dst[n], '\0') << core::CHexEscape(text) << " into " << dst_len << " bytes";
    for (size_t i = n + 1; i < dst_len; ++i) {
      CHECK_EQ(dst[i], kUntouchedByte) << "byte " << i << " written escaping "
                                       << core::CHexEscape(text) << " into " << dst_len;
    }
  }
  CheckSafe(std::string_view(dst.get(), n), text);

  std::string whole = "stale";
  webutil::html::EscapeStringForPRE(text, &whole);
  const std::string reference = ReferenceEscape(text, SIZE_MAX, false, false);
  CHECK(whole == reference) << core::CHexEscape(text) << ": " << core::CHexEscape(whole)
                            << ", the reference " << core::CHexEscape(reference);
  CheckSafe(whole, text);
  return 0;
}
