/*
 * Turns parallel lists of keys and values into hashed pairs within the size limits, setting
 * originator, caller and method apart. Each key is hashed, checked and if need be replaced by a
 * legal copy, its value is cut when too long, and the pair is added while the entry's byte budget
 * allows. Views refer to the caller's text or to strings the parser owns, so both must outlive
 * them. The truncation log counters and the list of keys with a larger value limit are shared by
 * all parsers in the process.
 */
#include "stats/norvik/tagging/tag_parser.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/hash/city.h"
#include "core/log/internal/log_message.h"
#include "stats/norvik/common/tag_loss.h"
#include "stats/norvik/util/fixed_key_hashes.h"
#include "stats/norvik/util/tag_characters.h"

namespace stats_norvik {
namespace tagging {
namespace {

constexpr char kTagParserSourceFile[] = "stats/norvik/tagging/tag_parser";
constexpr int kHugeOcmWarningLine = 225;
constexpr int kLargeValueInfoLine = 413;
constexpr int kVeryLargeValueInfoLine = 422;
// Each kind of truncation is logged for this many occurrences in the life of the process.
constexpr int kTruncationRecordsLogged = 10;

std::atomic<int> huge_ocm_records{0};
std::atomic<int> large_value_records{0};
std::atomic<int> very_large_value_records{0};

// Whether this occurrence of a truncation kind is still among the logged ones.
bool TakeTruncationRecord(std::atomic<int>& records) {
  // fetch_add gives the count before this call, so the results 0 to 9 are logged and 10 is the
  // first that is not, even when threads race.
  return records.fetch_add(1, std::memory_order_relaxed) < kTruncationRecordsLogged;
}

std::vector<uint64_t>& LargeValueLimitKeyHashes() {
  // Allocated once and not deleted, so the list stays usable while other static objects are
  // destroyed at exit.
  static std::vector<uint64_t>* const hashes = new std::vector<uint64_t>();
  return *hashes;
}

uint64_t HashTagKey(std::string_view key) {
  return util_hash::CityHash64(key.data(), key.size());
}

// "[0x" + the hash in 16 lower-case hexadecimal digits + "]=" + the key.
std::string DescribeHashedKey(const TagParser::HashedKey& key) {
  // Room for 16 digits and the terminating null, so the hash is never cut.
  char hash[19];
  std::snprintf(hash, sizeof(hash), "%016" PRIx64, key.hash);
  std::string text = "[0x";
  text += hash;
  text += "]=";
  text += key.key;
  return text;
}

void LogValueTruncation(int line, const char* what, size_t length, const TagParser::HashedKey& key,
                        std::string_view cut) {
  core::log_internal::LogMessage(kTagParserSourceFile, line, core::LogSeverity::kInfo)
      << "Truncated " << what << " tag value of length " << length << " for tag "
      << DescribeHashedKey(key) << " with truncated value " << cut;
}

}  // namespace

// A legal value comes back as the same view, without a copy. Otherwise the view points into
// `owned_strings`, and being a list it can grow later without moving that string.
std::string_view SanitizeValue(std::string_view value, std::list<std::string>* owned_strings) {
  if (util::TagValueIsLegal(value)) return value;
  std::string& copy = owned_strings->emplace_back(value);
  stats_norvik::internal::IncrementTagLossCountBy(1, stats_norvik::internal::invalid_tag_value);
  util::MakeTagValueLegal(copy.data(), copy.data(), copy.size());
  return copy;
}

TagParser::OCM TagParser::SanitizeKeysEmptyValueOkAndExtractOCM(
    std::span<const std::string_view> keys, std::span<const std::string_view> values) {
  // A key without a value, or a value without a key, at the end of the longer list is ignored.
  const size_t count = std::min(keys.size(), values.size());
  const size_t needed = pairs_.size() + count;
  // At least doubles the capacity, so that many small calls don't reallocate each time: with a
  // capacity of 8, needing 9 reserves 16.
  if (needed > pairs_.capacity()) pairs_.reserve(std::max(needed, 2 * pairs_.capacity()));
  OCM ocm;
  int empty_keys = 0;
  for (size_t i = 0; i < count; ++i) {
    HashedKey key{HashTagKey(keys[i]), keys[i]};
    std::string_view value = values[i];
    // The three special tags are recognized by hash alone and leave before the checks below: they
    // use none of the entry's byte budget, and a repeated one overwrites the earlier value.
    if (key.hash == util::kOriginatorKeyHash || key.hash == util::kCallerKeyHash ||
        key.hash == util::kMethodKeyHash) {
      if (value.size() > kMaxOcmBytes) LogWarningAndTruncateVeryLongOCM(&value);
      if (key.hash == util::kOriginatorKeyHash) {
        ocm.originator = value;
      } else if (key.hash == util::kCallerKeyHash) {
        ocm.caller = value;
      } else {
        ocm.method = value;
      }
      continue;
    }
    if (key.key.empty()) {
      ++empty_keys;
      continue;
    }
    // An oversized key loses its whole pair, since a shortened key would be a different tag; an
    // oversized value is only cut.
    if (key.key.size() > kMaxKeyBytes) {
      stats_norvik::internal::IncrementTagLossCountBy(1, stats_norvik::internal::large_tag_key_size);
      continue;
    }
    if (!util::TagKeyIsLegal(key.key)) {
      stats_norvik::internal::IncrementTagLossCountBy(1, stats_norvik::internal::invalid_tag_key);
      // Replaces the hash together with the text, so the stored hash belongs to the legal key.
      key = CopyAndSanitizeKey(key.key);
    }
    if (value.size() > kMaxValueBytes) value = TruncateValueSlowPath(key, value);
    // The new totals stay in locals until the pair is accepted. A pair that would exceed the
    // budget therefore costs nothing, and a smaller one after it can still fit.
    const int32_t key_bytes = key_bytes_ + static_cast<int32_t>(key.key.size());
    const int32_t value_bytes = value_bytes_ + static_cast<int32_t>(value.size());
    if (key_bytes + value_bytes > kMaxEntryBytes) {
      stats_norvik::internal::IncrementTagLossCountBy(1, stats_norvik::internal::large_tag_entry_size);
      continue;
    }
    key_bytes_ = key_bytes;
    value_bytes_ = value_bytes;
    // Empty values are stored as they are, and illegal characters in a value are not looked for
    // here; SanitizeValue is a separate step.
    pairs_.push_back(Pair{key.hash, key.key, value});
  }
  if (empty_keys > 0) stats_norvik::internal::IncrementTagLossCountBy(empty_keys, stats_norvik::internal::empty_tag_key);
  // Waits for the end of the loop because the caller tag may come after the originator; with both
  // missing, the originator stays empty.
  if (ocm.originator.empty()) ocm.originator = ocm.caller;
  return ocm;
}

TagParser::HashedKey TagParser::CopyAndSanitizeKey(std::string_view key) {
  std::string& copy = owned_strings_.emplace_back(key);
  util::MakeTagKeyLegal(copy.data(), copy.size());
  // Hashes the copy after it was made legal; the view returned lives as long as the parser's owned
  // strings.
  return HashedKey{HashTagKey(copy), copy};
}

std::string_view TagParser::SanitizeValue(std::string_view value) {
  return tagging::SanitizeValue(value, &owned_strings_);
}

void TagParser::LogWarningAndTruncateVeryLongOCM(std::string_view* value) {
  if (TakeTruncationRecord(huge_ocm_records)) {
    // Logs the length before the cut below, while the view still has its full size.
    core::log_internal::LogMessage(kTagParserSourceFile, kHugeOcmWarningLine,
                                   core::LogSeverity::kWarning)
        << "Truncated huge OCM value of length " << value->size();
  }
  *value = value->substr(0, kMaxOcmBytes);
}

// Reached only for values above kMaxValueBytes. Keys on the large-limit list get the higher limit,
// the others are cut to kMaxValueBytes.
std::string_view TagParser::TruncateValueSlowPath(const HashedKey& key, std::string_view value) {
  const std::vector<uint64_t>& large = LargeValueLimitKeyHashes();
  if (std::find(large.begin(), large.end(), key.hash) != large.end()) {
    // The large limit is exclusive: the longest value kept whole has kLargeValueLimitBytes - 1
    // bytes, the same length a longer one is cut to.
    if (value.size() < kLargeValueLimitBytes) return value;
    const std::string_view cut = value.substr(0, kLargeValueLimitBytes - 1);
    if (TakeTruncationRecord(very_large_value_records)) {
      LogValueTruncation(kVeryLargeValueInfoLine, "very large", value.size(), key, cut);
    }
    return cut;
  }
  const std::string_view cut = value.substr(0, kMaxValueBytes);
  if (TakeTruncationRecord(large_value_records)) {
    LogValueTruncation(kLargeValueInfoLine, "large", value.size(), key, cut);
  }
  return cut;
}

// A view of the shared list, not a copy; setting a new list may invalidate it.
std::span<const uint64_t> TagParser::KeysWithLargeLimitOnValueLen() {
  const std::vector<uint64_t>& hashes = LargeValueLimitKeyHashes();
  return {hashes.data(), hashes.size()};
}

// Replaces the whole list without a lock, so no other thread may be parsing or reading the list
// meanwhile. `key_hashes` must not be the span returned by the getter above, because assign cannot
// take its own elements as input.
void TagParser::SetKeysWithLargeLimitOnValueLen(std::span<const uint64_t> key_hashes) {
  LargeValueLimitKeyHashes().assign(key_hashes.begin(), key_hashes.end());
}

}  // namespace tagging
}  // namespace stats_norvik
