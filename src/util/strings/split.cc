/*
 * Splits and unescapes text in single passes over the bytes, and parses key/value text on top of
 * core::StrSplit. Both escaping splits share one loop and differ only in whether empty pieces are
 * kept. SplitStringIntoKeyValuePairs cuts a line into pieces and runs SplitStringIntoKeyValues on
 * each. The parsers fill their outputs as they go, so a false result can leave partial output
 * behind.
 */
#include "util/strings/split.h"

#include "core/base/internal/raw_logging.h"
#include "core/log/log.h"
#include "core/strings/str_split.h"

namespace strings {
namespace {

void SplitWithEscaping(std::string_view text, char delimiter, bool allow_empty,
                       std::vector<std::string>* out) {
  auto delimiter_check = [delimiter](char forbidden) { return delimiter == forbidden; };
  RAW_CHECK(!delimiter_check('\\'), "\\ is not allowed as a delimiter.");
  std::string piece;
  auto finish = [&] {
    if (allow_empty || !piece.empty()) out->push_back(piece);
    piece.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == delimiter) {
      finish();
    } else if (c == '\\' && i + 1 < text.size()) {
      // Consuming the escaped byte here keeps an escaped delimiter from ending the piece. With ','
      // as delimiter, \q stays \q while \, becomes a bare comma. A backslash at the very end has
      // no next byte and is copied by the last branch.
      const char next = text[++i];
      if (next != '\\' && next != delimiter) piece.push_back('\\');
      piece.push_back(next);
    } else {
      piece.push_back(c);
    }
  }
  // No delimiter closes the last piece, so it is added here; with allow_empty, empty text
  // therefore yields one empty piece.
  finish();
}

}  // namespace

void BackslashUnescape(std::string_view text, std::string_view chars, std::string* out) {
  bool after_backslash = false;
  for (const char c : text) {
    if (!after_backslash) {
      if (c == '\\') {
        after_backslash = true;
      } else {
        out->push_back(c);
      }
      continue;
    }
    if (chars.find(c) != std::string_view::npos) {
      out->push_back(c);
      after_backslash = false;
      continue;
    }
    out->push_back('\\');
    // When the backslash is not in the set, a second one is itself left pending: for \\, with the
    // set holding only the comma, one backslash is written, then the comma drops the other, giving
    // \, as output.
    if (c != '\\') {
      out->push_back(c);
      after_backslash = false;
    }
  }
  if (after_backslash) out->push_back('\\');
}

void SplitStringWithEscaping(std::string_view text, char delimiter, std::vector<std::string>* out) {
  SplitWithEscaping(text, delimiter, /*allow_empty=*/false, out);
}

void SplitStringWithEscapingAllowEmpty(std::string_view text, char delimiter,
                                       std::vector<std::string>* out) {
  SplitWithEscaping(text, delimiter, /*allow_empty=*/true, out);
}

bool DictionaryParse(std::string_view text,
                     const std::function<void(std::string_view, std::string_view)>& callback) {
  for (std::string_view part : core::StrSplit(text, ',', core::SkipEmpty())) {
    std::vector<std::string_view> fields = core::StrSplit(part, ':');
    // Rejects x (one field) and a:1:2 (three), but accepts b: with an empty value. Callbacks
    // already made for earlier parts are not undone.
    if (fields.size() != 2) return false;
    callback(fields[0], fields[1]);
  }
  return true;
}

bool SplitStringIntoKeyValues(std::string_view line, std::string_view key_value_delimiters,
                              std::string_view value_value_delimiters, std::string* key,
                              std::vector<std::string>* values) {
  key->clear();
  values->clear();
  const size_t key_end = line.find_first_of(key_value_delimiters);
  if (key_end == std::string_view::npos) {
    VLOG(1) << "cannot parse key from line: " << line;
    return false;
  }
  key->assign(line.substr(0, key_end));
  // Skips the whole run of delimiters: in "k = v1 v2" with "= " as the set, the key ends at 1 and
  // the values start at 4.
  const size_t value_start = line.find_first_not_of(key_value_delimiters, key_end);
  if (value_start == std::string_view::npos) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  const std::string_view rest = line.substr(value_start);
  if (value_value_delimiters.empty()) {
    values->emplace_back(rest);
    return true;
  }
  for (std::string_view value :
       core::StrSplit(rest, core::ByAnyChar(value_value_delimiters), core::SkipEmpty())) {
    values->emplace_back(value);
  }
  // Reached when the rest holds only value delimiters, as in "k=,," split at commas; the key stays
  // set.
  if (values->empty()) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  return true;
}

bool SplitStringIntoKeyValuePairs(std::string_view line, std::string_view key_value_delimiters,
                                  std::string_view key_value_pair_delimiters,
                                  std::vector<std::pair<std::string, std::string>>* pairs) {
  pairs->clear();
  std::vector<std::string_view> pieces;
  if (key_value_pair_delimiters.empty()) {
    pieces.push_back(line);
  } else {
    pieces = core::StrSplit(line, core::ByAnyChar(key_value_pair_delimiters), core::SkipEmpty());
  }
  bool all_parsed = true;
  std::string key;
  std::vector<std::string> values;
  for (std::string_view piece : pieces) {
    // With no value delimiters a piece yields at most one value, so values[0] below is all of it.
    // A failed piece does not end the loop.
    if (!SplitStringIntoKeyValues(piece, key_value_delimiters, "", &key, &values)) {
      all_parsed = false;
    }
    pairs->emplace_back(key, values.empty() ? std::string() : values[0]);
  }
  return all_parsed;
}

}  // namespace strings
