// Splitting with backslash escapes, restricted unescaping, and parsers of key:value dictionaries
// and key/value lines. Thread-compatible; results are appended to (or replace, where said)
// caller-owned containers. Parsers report failure by their result and log only at verbosity 1.
#ifndef UTIL_STRINGS_SPLIT_H_
#define UTIL_STRINGS_SPLIT_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strings {

// Appends `text` to *out with the backslash dropped before each byte of `chars`; every other
// backslash is kept (a doubled backslash before a byte of `chars` keeps one backslash and drops the
// second only when the backslash itself is in `chars`).
void BackslashUnescape(std::string_view text, std::string_view chars, std::string* out);

// Splits `text` at `delimiter`, where a backslash makes the next byte literal (the backslash is
// kept unless it escapes a backslash or the delimiter). Appends the non-empty pieces to *out; the
// AllowEmpty form appends every piece. A backslash delimiter is fatal.
void SplitStringWithEscaping(std::string_view text, char delimiter, std::vector<std::string>* out);
void SplitStringWithEscapingAllowEmpty(std::string_view text, char delimiter,
                                       std::vector<std::string>* out);

// Parses "k1:v1,k2:v2", calling `callback` for each pair as it is parsed (empty parts are skipped).
// Returns false at the first part that does not split into exactly one key and one value.
bool DictionaryParse(std::string_view text,
                     const std::function<void(std::string_view key, std::string_view value)>& callback);

// Splits `line` into a key (up to the first byte of `key_value_delimiters`) and the values after
// the run of such bytes, split at any byte of `value_value_delimiters` (not split when empty).
// Clears *key and *values first.
bool SplitStringIntoKeyValues(std::string_view line, std::string_view key_value_delimiters,
                              std::string_view value_value_delimiters, std::string* key,
                              std::vector<std::string>* values);

// Splits `line` at any byte of `key_value_pair_delimiters` and each piece into a key and a value;
// clears *pairs first and appends a pair for every piece. True only when every piece parsed.
bool SplitStringIntoKeyValuePairs(std::string_view line, std::string_view key_value_delimiters,
                                  std::string_view key_value_pair_delimiters,
                                  std::vector<std::pair<std::string, std::string>>* pairs);

}  // namespace strings

#endif  // UTIL_STRINGS_SPLIT_H_
