// Fuzz target: the text forms of exported variables, CanonicalizeName and PrintQuotedString.
//
// Input: one byte whose lowest bit sets --expvar_retain_newlines_in_varz_output, then a name or
// value of any bytes.
//   - CanonicalizeName: with a "{" before a later "}", the text up to the first "{", then the
//     text after the last "}", then the labels from that "{" to that "}"; otherwise the name
//     itself. The result is a reordering of the name's bytes and canonical already.
//   - PrintQuotedString, appended behind earlier bytes in a buffer of small blocks: the value a
//     line reader takes back (the text between the quotes when it starts with one, otherwise the
//     whole text, which then holds no white space) is the input without double quotes (and
//     newlines, unless kept), each dropped run that held a newline and has text after it read
//     as one blank; quotes stand only around the whole value and only when the input held white
//     space; without the flag no newline is written. The C-string form prints the same for a
//     text without NUL.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "stats/io/internal/exported_variable_list.h"
#include "util/iobuffer/iobuffer.h"

namespace {

// Small blocks, so that appended text crosses block boundaries.
constexpr int32_t kTextFuzzMaxBlockBytes = 16;
constexpr int32_t kTextFuzzHeadroomBytes = 4;
constexpr std::string_view kTextFuzzEarlierBytes = "name ";

bool IsExportWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Contents(IOBuffer* buffer) {
  std::string text;
  DataPositionBase position(buffer);
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    text.append(span);
    position.Skip(span.size());
  }
  return text;
}

std::string Printed(std::string_view text) {
  IOBuffer buffer(kTextFuzzMaxBlockBytes, kTextFuzzHeadroomBytes, 0);
  buffer.Append(kTextFuzzEarlierBytes.data(), kTextFuzzEarlierBytes.size());
  ExportedVariableList::PrintQuotedString(text, &buffer);
  const std::string all = Contents(&buffer);
  CHECK(all.starts_with(kTextFuzzEarlierBytes))
      << core::CHexEscape(text) << ": the earlier bytes became " << core::CHexEscape(all);
  return all.substr(kTextFuzzEarlierBytes.size());
}

std::string PrintedFromCString(const char* text) {
  IOBuffer buffer(kTextFuzzMaxBlockBytes, kTextFuzzHeadroomBytes, 0);
  ExportedVariableList::PrintQuotedString(text, &buffer);
  return Contents(&buffer);
}

// The value as the header states it, before any quoting: one character at a time, a pending
// blank for a dropped run that held a newline, written once more text comes.
std::string ExpectedValue(std::string_view text, bool keep_newlines) {
  std::string value;
  bool blank_pending = false;
  for (const char c : text) {
    if (c == '"') continue;
    if (c == '\n' && !keep_newlines) {
      blank_pending = true;
      continue;
    }
    if (blank_pending) value += ' ';
    blank_pending = false;
    value += c;
  }
  return value;
}

void CheckCanonicalName(std::string_view name) {
  const std::string canonical = ExportedVariableList::CanonicalizeName(name);
  std::string expected(name);
  const size_t open = name.find('{');
  const size_t close = name.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    expected = std::string(name.substr(0, open));
    expected += name.substr(close + 1);
    expected += name.substr(open, close - open + 1);
  }
  CHECK(canonical == expected) << core::CHexEscape(name) << " canonical "
                               << core::CHexEscape(canonical) << ", expected "
                               << core::CHexEscape(expected);
  std::string sorted_name(name), sorted_canonical(canonical);
  std::sort(sorted_name.begin(), sorted_name.end());
  std::sort(sorted_canonical.begin(), sorted_canonical.end());
  CHECK(sorted_name == sorted_canonical)
      << core::CHexEscape(name) << " canonical " << core::CHexEscape(canonical)
      << " is no reordering of its bytes";
  const std::string again = ExportedVariableList::CanonicalizeName(canonical);
  CHECK(again == canonical) << core::CHexEscape(name) << " canonical "
                            << core::CHexEscape(canonical) << " canonicalises again to "
                            << core::CHexEscape(again);
}

void CheckQuoted(std::string_view text, bool keep_newlines) {
  const std::string printed = Printed(text);
  const bool white = std::any_of(text.begin(), text.end(), IsExportWhiteSpace);
  const std::string value = ExpectedValue(text, keep_newlines);

  // What a reader of the line takes back.
  std::string read;
  if (!printed.empty() && printed[0] == '"') {
    const size_t close = printed.find('"', 1);
    CHECK(close == printed.size() - 1)
        << core::CHexEscape(text) << " printed " << core::CHexEscape(printed)
        << ": the quoted value does not end at the closing quote";
    read = printed.substr(1, close - 1);
  } else {
    read = printed;
    CHECK(std::none_of(read.begin(), read.end(), IsExportWhiteSpace))
        << core::CHexEscape(text) << " printed " << core::CHexEscape(printed)
        << ": white space outside quotes";
  }
  CHECK(read == value) << core::CHexEscape(text) << " printed " << core::CHexEscape(printed)
                       << ", read back as " << core::CHexEscape(read) << ", expected "
                       << core::CHexEscape(value);
  const bool quoted = !text.empty() && white;
  CHECK(quoted == (!printed.empty() && printed[0] == '"'))
      << core::CHexEscape(text) << " printed " << core::CHexEscape(printed) << ": quoted "
      << !quoted << " though the text " << (white ? "holds" : "holds no") << " white space";
  CHECK(keep_newlines || printed.find('\n') == std::string::npos)
      << core::CHexEscape(text) << " printed " << core::CHexEscape(printed)
      << ": a newline in the line-oriented export";

  if (text.find('\0') == std::string_view::npos) {
    const std::string text_copy(text);
    const std::string from_c = PrintedFromCString(text_copy.c_str());
    CHECK(from_c == printed) << core::CHexEscape(text) << ": the C string prints "
                             << core::CHexEscape(from_c) << ", the view "
                             << core::CHexEscape(printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool keep_newlines = (data[0] & 1) != 0;
  FLAGS_expvar_retain_newlines_in_varz_output = keep_newlines;
  CheckCanonicalName(text);
  CheckQuoted(text, keep_newlines);
  const std::string null_text = PrintedFromCString(nullptr);
  CHECK(null_text == "(null)") << "a null text printed " << core::CHexEscape(null_text);
  FLAGS_expvar_retain_newlines_in_varz_output = false;
  return 0;
}
