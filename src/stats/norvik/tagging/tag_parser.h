// TagParser: prepares the pairs of one tag replacement before they enter a tag entry. It takes the
// originator, caller and method ("OCM") out of the pairs, drops keys that are empty or longer than
// kMaxKeyBytes, repairs keys with illegal characters, cuts long values and keeps the accepted
// pairs within a budget of kMaxEntryBytes key and value bytes. Every drop or repair is counted as
// a tag loss (common/tag_loss.h); nothing fails.
//
// Repaired keys and values are copies owned by the parser: the views it returns (pairs and OCM)
// may point into them, so the parser must outlive every use of its results. A parser belongs to
// one replacement on one thread.
#ifndef STATS_NORVIK_TAGGING_TAG_PARSER_H_
#define STATS_NORVIK_TAGGING_TAG_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>

#include "core/container/inlined_vector.h"

namespace stats_norvik {
namespace tagging {

class TagParser {
 public:
  static constexpr size_t kMaxOcmBytes = 256;
  static constexpr size_t kMaxKeyBytes = 128;
  static constexpr size_t kMaxValueBytes = 50;
  // The value limit of keys in KeysWithLargeLimitOnValueLen(): values are cut to 255 bytes.
  static constexpr size_t kLargeValueLimitBytes = 256;
  static constexpr int32_t kMaxEntryBytes = 4096;

  // A key with its util_hash::CityHash64, and its value.
  struct Pair {
    uint64_t key_hash;
    std::string_view key;
    std::string_view value;
  };

  // A key with its hash.
  struct HashedKey {
    uint64_t hash;
    std::string_view key;
  };

  struct OCM {
    std::string_view originator;
    std::string_view caller;
    std::string_view method;
  };

  TagParser() = default;
  TagParser(const TagParser&) = delete;
  TagParser& operator=(const TagParser&) = delete;

  // Parses `keys`[i] = `values`[i] (spans of equal length) into pairs() and the byte totals, and
  // returns the OCM: the last value given for each of "originator", "caller" and "method" (cut to
  // kMaxOcmBytes), the originator defaulting to the caller. Empty values are accepted; values are
  // not checked for illegal characters here (SanitizeValue does that).
  OCM SanitizeKeysEmptyValueOkAndExtractOCM(std::span<const std::string_view> keys,
                                            std::span<const std::string_view> values);

  // A repaired copy of `key`, owned by the parser, with the hash of the repaired bytes.
  HashedKey CopyAndSanitizeKey(std::string_view key);

  // `value` itself when it is legal; otherwise a repaired copy owned by the parser, counted as an
  // invalid_tag_value loss.
  std::string_view SanitizeValue(std::string_view value);

  // Cuts an OCM value to kMaxOcmBytes, logging a warning for the first 10 cuts of the process.
  static void LogWarningAndTruncateVeryLongOCM(std::string_view* value);

  // Cuts a value longer than kMaxValueBytes: to kMaxValueBytes, or, for keys with the large
  // limit, to kLargeValueLimitBytes - 1 when it is not shorter than kLargeValueLimitBytes. The
  // first 10 cuts of each kind are logged.
  static std::string_view TruncateValueSlowPath(const HashedKey& key, std::string_view value);

  // Hashes of keys whose values may be up to 255 bytes. Filled, if at all, before tags flow; no
  // component of this program fills it.
  static std::span<const uint64_t> KeysWithLargeLimitOnValueLen();
  // Replaces that set; for start-up code and tests, never while parsers run.
  static void SetKeysWithLargeLimitOnValueLen(std::span<const uint64_t> key_hashes);

  int32_t key_bytes() const { return key_bytes_; }
  int32_t value_bytes() const { return value_bytes_; }
  std::span<const Pair> pairs() const { return {pairs_.data(), pairs_.size()}; }

 private:
  int32_t key_bytes_ = 0;
  int32_t value_bytes_ = 0;
  core::InlinedVector<Pair, 16> pairs_;
  // A list, so that views into earlier strings survive later additions.
  std::list<std::string> owned_strings_;
};

// `value` itself when it is legal; otherwise a repaired copy appended to `owned_strings`, counted
// as an invalid_tag_value loss.
std::string_view SanitizeValue(std::string_view value, std::list<std::string>* owned_strings);

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING_TAG_PARSER_H_
