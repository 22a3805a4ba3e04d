// Fuzz target: the splitting functions of split.h against plain reference splits written from the
// header's rules.
//
// Input: one byte that is the delimiter of the escaping split (a backslash, which is fatal, is
// taken as ','), three bytes whose low two bits are the sizes of the key-value, value-value and
// pair delimiter sets, the bytes of those sets, then the text.
// Checked:
// - BackslashUnescape: a backslash followed by a byte of the set is dropped and that byte taken
//   literally; every other byte, other backslashes included, is copied.
// - SplitStringWithEscaping(AllowEmpty): the text cut at each delimiter that follows an even run
//   of backslashes, every piece unescaped for the delimiter and the backslash; the skipping form
//   drops empty pieces; both append.
// - DictionaryParse: ','-separated parts, empty ones skipped, each exactly one ':'; the calls up
//   to the first bad part and the result.
// - SplitStringIntoKeyValues and SplitStringIntoKeyValuePairs: key, values, pairs and result.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "util/strings/split.h"

namespace {

using Pieces = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kSplitFuzzMaxTextBytes = 512;
constexpr size_t kSplitFuzzHeaderBytes = 4;
constexpr int kSplitFuzzSetSizeMask = 3;

std::string Show(std::string_view s) { return "\"" + core::CHexEscape(s) + "\""; }

std::string Show(const Pieces& pieces) {
  std::string text = "{";
  for (const std::string& p : pieces) text += Show(p) + " ";
  return text + "}";
}

std::string Show(const Pairs& pairs) {
  std::string text = "{";
  for (const auto& [k, v] : pairs) text += Show(k) + ":" + Show(v) + " ";
  return text + "}";
}

bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

std::string ReferenceUnescape(std::string_view text, std::string_view chars) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && In(text[i + 1], chars)) ++i;
    out += text[i];
  }
  return out;
}

// Cut points first (a delimiter is escaped when an odd run of backslashes precedes it), then the
// pieces unescaped.
Pieces ReferenceEscapingSplit(std::string_view text, char delimiter, bool allow_empty) {
  Pieces pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      if (text[i] != delimiter) continue;
      size_t run = 0;
      while (run < i && text[i - 1 - run] == '\\') ++run;
      if (run % 2 == 1) continue;
    }
    const std::string piece =
        ReferenceUnescape(text.substr(start, i - start), std::string{delimiter, '\\'});
    if (allow_empty || !piece.empty()) pieces.push_back(piece);
    start = i + 1;
  }
  return pieces;
}

// The pieces between bytes of `set`; empty pieces are kept only with `keep_empty`.
std::vector<std::string_view> CutAtAny(std::string_view text, std::string_view set,
                                       bool keep_empty) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !In(text[i], set)) continue;
    if (keep_empty || i > start) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return pieces;
}

bool ReferenceDictionary(std::string_view text, Pairs* calls) {
  for (std::string_view part : CutAtAny(text, ",", /*keep_empty=*/false)) {
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos || part.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    calls->emplace_back(std::string(part.substr(0, colon)), std::string(part.substr(colon + 1)));
  }
  return true;
}

bool ReferenceKeyValues(std::string_view line, std::string_view kv, std::string_view vv,
                        std::string* key, Pieces* values) {
  key->clear();
  values->clear();
  size_t i = 0;
  while (i < line.size() && !In(line[i], kv)) ++i;
  if (i == line.size()) return false;
  *key = line.substr(0, i);
  while (i < line.size() && In(line[i], kv)) ++i;
  if (i == line.size()) return false;
  const std::string_view rest = line.substr(i);
  if (vv.empty()) {
    values->emplace_back(rest);
    return true;
  }
  for (std::string_view v : CutAtAny(rest, vv, /*keep_empty=*/false)) values->emplace_back(v);
  return !values->empty();
}

bool ReferenceKeyValuePairs(std::string_view line, std::string_view kv, std::string_view pair_set,
                            Pairs* pairs) {
  // Without pair delimiters the line is one piece.
  const std::vector<std::string_view> pieces =
      pair_set.empty() ? std::vector<std::string_view>{line}
                       : CutAtAny(line, pair_set, /*keep_empty=*/false);
  bool all = true;
  for (std::string_view piece : pieces) {
    std::string key;
    Pieces values;
    all = ReferenceKeyValues(piece, kv, "", &key, &values) && all;
    pairs->emplace_back(key, values.empty() ? std::string() : values[0]);
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSplitFuzzHeaderBytes) return 0;
  const char delimiter = data[0] == '\\' ? ',' : static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + kSplitFuzzHeaderBytes,
                        size - kSplitFuzzHeaderBytes);
  std::string_view sets[3];
  for (int s = 0; s < 3; ++s) {
    const size_t n = std::min<size_t>(data[1 + s] & kSplitFuzzSetSizeMask, rest.size());
    sets[s] = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  const std::string_view kv = sets[0], vv = sets[1], pair_set = sets[2];
  const std::string_view text = rest.substr(0, kSplitFuzzMaxTextBytes);
  const std::string shown = Show(text);

  // The unescaping set is the key-value set with the delimiter.
  const std::string chars = std::string(kv) + delimiter;
  std::string unescaped = "old|";
  strings::BackslashUnescape(text, chars, &unescaped);
  const std::string expected_unescaped = "old|" + ReferenceUnescape(text, chars);
  CHECK(unescaped == expected_unescaped)
      << shown << " set " << Show(chars) << ": " << Show(unescaped) << ", the reference "
      << Show(expected_unescaped);

  for (const bool allow_empty : {false, true}) {
    Pieces pieces = {"kept"};
    if (allow_empty) {
      strings::SplitStringWithEscapingAllowEmpty(text, delimiter, &pieces);
    } else {
      strings::SplitStringWithEscaping(text, delimiter, &pieces);
    }
    Pieces expected = {"kept"};
    for (std::string& p : ReferenceEscapingSplit(text, delimiter, allow_empty)) {
      expected.push_back(std::move(p));
    }
    CHECK(pieces == expected) << shown << " at " << Show(std::string_view(&delimiter, 1))
                              << " allow_empty " << allow_empty << ": " << Show(pieces)
                              << ", the reference " << Show(expected);
  }

  Pairs calls;
  const bool dictionary_ok = strings::DictionaryParse(
      text, [&](std::string_view k, std::string_view v) { calls.emplace_back(k, v); });
  Pairs expected_calls;
  const bool expected_dictionary_ok = ReferenceDictionary(text, &expected_calls);
  CHECK(dictionary_ok == expected_dictionary_ok && calls == expected_calls)
      << shown << ": " << dictionary_ok << " " << Show(calls) << ", the reference "
      << expected_dictionary_ok << " " << Show(expected_calls);

  std::string key = "stale";
  Pieces values = {"stale"};
  const bool kv_ok = strings::SplitStringIntoKeyValues(text, kv, vv, &key, &values);
  std::string expected_key;
  Pieces expected_values;
  const bool expected_kv_ok = ReferenceKeyValues(text, kv, vv, &expected_key, &expected_values);
  CHECK(kv_ok == expected_kv_ok && key == expected_key && values == expected_values)
      << shown << " kv " << Show(kv) << " vv " << Show(vv) << ": " << kv_ok << " " << Show(key)
      << " " << Show(values) << ", the reference " << expected_kv_ok << " " << Show(expected_key)
      << " " << Show(expected_values);

  Pairs pairs = {{"stale", "stale"}};
  const bool pairs_ok = strings::SplitStringIntoKeyValuePairs(text, kv, pair_set, &pairs);
  Pairs expected_pairs;
  const bool expected_pairs_ok = ReferenceKeyValuePairs(text, kv, pair_set, &expected_pairs);
  CHECK(pairs_ok == expected_pairs_ok && pairs == expected_pairs)
      << shown << " kv " << Show(kv) << " pairs " << Show(pair_set) << ": " << pairs_ok << " "
      << Show(pairs) << ", the reference " << expected_pairs_ok << " " << Show(expected_pairs);
  return 0;
}
