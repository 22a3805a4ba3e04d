/*
 * Reads and changes tags on a handle's chain of entries, which runs from the newest entry through
 * parent() to the oldest. A single-key read asks the entries in that order and flattens the chain
 * only when one of them cannot tell. Changes sanitize their input first and then return a new
 * entry linked to the chain.
 */
#include "stats/norvik/tagging2/tagging.h"

#include <list>
#include <utility>
#include <vector>

#include "stats/norvik/common/report.h"
#include "stats/norvik/tagging/tag_parser.h"

namespace stats_norvik {
namespace tagging2 {
namespace {

constexpr char kTaggingSourceFile[] = "stats/norvik/tagging2/tagging";
constexpr int kKeyValueCountCheckLine = 558;

// The switch trusts the hash alone, without comparing key bytes. In the result, `usable` false
// means that this entry cannot tell, which differs from a usable answer that the key is not found.
LookupAnswer AskEntry(const TagEntry* entry, const util::PreHashedStringView& key) {
  switch (key.hash()) {
    case util::kCallerKeyHash:
      return entry->FastGetCaller();
    case util::kMethodKeyHash:
      return entry->FastGetMethod();
    case util::kOriginatorKeyHash:
      return entry->FastGetOriginator();
    default:
      return entry->FastGetTagValue(key);
  }
}

// The value of `key` in the flattened chain from `entry` down (null: the default tags alone).
std::string FlattenedTagValue(TagEntry* entry, const util::PreHashedStringView& key) {
  // The handle built next takes over one reference, so one is added here and the caller's own
  // reference stays intact.
  if (entry != nullptr) entry->Ref();
  const tagging::UnsafeTagSet set{NorvikHandle(entry)};
  std::string value;
  bool found = false;
  set.ForEach([&](const tagging::UnsafeTagSet::Element& element) {
    // The first element with the key's hash wins; the walk goes on, but later elements are
    // skipped.
    if (found || element.key.hash() != key.hash()) return;
    value.assign(element.value);
    found = true;
  });
  return value;
}

}  // namespace

tagging::UnsafeTagSet GetUnsafeTagSet(const NorvikHandle& handle) {
  return tagging::UnsafeTagSet(handle);
}

std::string GetTagValue(const NorvikHandle& handle, const util::PreHashedStringView& key) {
  TagEntry* entry = handle.entry();
  while (entry != nullptr) {
    const LookupAnswer answer = AskEntry(entry, key);
    // The newer entries already passed have answered that they lack the key, so flattening can
    // start at this entry.
    if (!answer.usable) break;
    if (answer.found) return std::string(answer.value);
    if (entry->parent() == nullptr) {
      if (!entry->add_default_tags()) return std::string();
      entry = nullptr;  // the defaults alone remain
      break;
    }
    entry = entry->parent();
  }
  return FlattenedTagValue(entry, key);
}

bool ContainsTag(const NorvikHandle& handle, const util::PreHashedStringView& key,
                 std::string_view value) {
  if (value.empty()) return false;
  return GetTagValue(handle, key) == value;
}

TagEntry* ReplaceTags(const NorvikHandle& handle, std::span<const std::string_view> keys,
                      std::span<const std::string_view> values) {
  if (keys.size() != values.size()) {
    stats_norvik::internal::ReportFailedCheck(kTaggingSourceFile, kKeyValueCountCheckLine,
                                              "keys.size() == values.size()");
    return nullptr;
  }
  if (keys.empty()) return nullptr;
  TagEntry* parent = handle.entry();
  if (parent != nullptr && keys.size() == 1) {
    // With a chain root <- {k=1}, setting k to 2 can give 1: the new entry then goes on root, and
    // k=1 drops out of the new chain. Setting k to 1 again gives 2.
    switch (parent->ReplaceTagSubsumption(util::PreHashedStringView(keys[0]), values[0])) {
      case 2:
        return nullptr;  // the newest entry already holds the value
      case 1:
        parent = parent->parent();  // the new entry supersedes the newest one
        break;
      default:
        break;
    }
  }
  tagging::TagParser parser;
  const tagging::TagParser::OCM ocm = parser.SanitizeKeysEmptyValueOkAndExtractOCM(keys, values);
  std::vector<std::pair<util::PreHashedStringView, std::string_view>> pairs;
  pairs.reserve(parser.pairs().size());
  for (const tagging::TagParser::Pair& pair : parser.pairs()) {
    // The pairs reuse the hashes the parser computed and view its strings, so the parser has to
    // outlive the NewReplaceEntry call.
    pairs.emplace_back(util::PreHashedStringView(pair.key_hash, pair.key), pair.value);
  }
  tagging::ParsedTags parsed;
  parsed.key_bytes = parser.key_bytes();
  parsed.value_bytes = parser.value_bytes();
  parsed.pairs = {pairs.data(), pairs.size()};
  return TagEntry::NewReplaceEntry(parent, {ocm.originator, ocm.caller, ocm.method}, parsed,
                                   /*sanitize=*/true);
}

TagEntry* SetCID(const NorvikHandle& handle, std::optional<std::string_view> user,
                 std::optional<std::string_view> isolation_class,
                 std::optional<std::string_view> service_class) {
  // Owns the values that had to be rewritten. A list keeps its strings in place as it grows, so
  // the views of earlier parts stay valid until the entry is made.
  std::list<std::string> repaired;
  for (std::optional<std::string_view>* part : {&user, &isolation_class, &service_class}) {
    if (part->has_value() && (*part)->data() != nullptr) {
      *part = tagging::SanitizeValue(**part, &repaired);
    }
  }
  return TagEntry::NewCidEntry(handle.entry(), user, isolation_class, service_class);
}

}  // namespace tagging2

namespace tagging {

UnsafeTagSet UnsafeTaggingAccessor::GetTags(const NorvikHandle& handle) {
  return tagging2::GetUnsafeTagSet(handle);
}

}  // namespace tagging
}  // namespace stats_norvik
