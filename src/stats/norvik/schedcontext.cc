/*
 * Reads and writes the user, isolation class and service class that a tag set carries as one
 * joined text. Reading fetches the tag, splits it and fills the requested outputs, with or without
 * defaults. Writing goes through ComposeSchedContextHandle, which hands the "cid" key to the
 * tagging library and builds the text itself for other keys. Both directions take a shortcut
 * before touching any tag: reading when the handle is invalid, writing when the library is
 * disabled.
 */
#include "stats/norvik/schedcontext.h"

#include <array>
#include <span>

#include "base/nsscache.h"
#include "stats/norvik/common/enable.h"
#include "stats/norvik/internal/ostrel_proto_annotations.h"
#include "stats/norvik/request_priority.h"
#include "stats/norvik/tagging/epoch_gc.h"
#include "stats/norvik/tagging2/tagging.h"
#include "stats/norvik/tags.h"

namespace stats_norvik {
namespace schedcontext {
namespace {

constexpr std::string_view kDefaultServiceClass = "latency";
constexpr std::string_view kCidKey = "cid";
constexpr std::string_view kCallerKey = "caller";

}  // namespace

const base::RequestPriority& DefaultRequestPriority() {
  // Held through a pointer so that no destructor runs at exit and the reference stays usable until
  // the end.
  static const base::RequestPriority* const priority = new base::RequestPriority(4, true);
  return *priority;
}

bool GetCIDValImpl(const NorvikHandle& handle, std::string_view key, bool fill_defaults,
                   std::string* user, std::string* isolation_class, std::string* service_class,
                   std::pair<bool, base::RequestPriority>* priority) {
  // Each requested output is written on this path too, so a caller never sees its old contents.
  // With defaults, the priority is flagged as known here.
  if (!IsValidHandle(handle)) {
    if (user != nullptr) *user = fill_defaults ? ::MyUserName() : std::string();
    if (isolation_class != nullptr) isolation_class->clear();
    if (service_class != nullptr) {
      *service_class = fill_defaults ? std::string(kDefaultServiceClass) : std::string();
    }
    if (priority != nullptr) *priority = {fill_defaults, DefaultRequestPriority()};
    return false;
  }
  std::string text;
  std::string caller;
  std::array<std::pair<std::string_view, std::string*>, 2> requests{
      {{key, &text}, {kCallerKey, &caller}}};
  // Without defaults the span covers just the first request, so the caller tag is not looked up
  // and the variable stays empty.
  GetTagValues(handle, std::span(requests.data(), fill_defaults ? 2 : 1));
  // The parts are views into text, which must stay unchanged until they have been copied out
  // below.
  const util::DecodedCID parts = util::DecodeCID(text);
  if (user != nullptr) {
    // The tag's own user wins over the caller tag; if both are missing, the user ends up empty.
    if (!parts.part1.empty()) {
      user->assign(parts.part1);
    } else if (fill_defaults) {
      *user = caller;
    } else {
      user->clear();
    }
  }
  // The isolation class has no default: an absent one reads as empty even when defaults are
  // filled.
  if (isolation_class != nullptr) isolation_class->assign(parts.part2);
  if (service_class != nullptr) {
    if (!parts.part3.empty()) {
      service_class->assign(parts.part3);
    } else {
      service_class->assign(fill_defaults ? kDefaultServiceClass : std::string_view());
    }
  }
  // Decoded from the tag's own part, not from the filled-in service class. With an empty third
  // part and defaults on, the service class reads "latency" while the priority is still flagged as
  // unknown.
  if (priority != nullptr) {
    const auto [known, decoded] = RequestPriorityUtil::Decode(parts.part3);
    *priority = {known, known ? decoded : DefaultRequestPriority()};
  }
  // True tells that the handle was valid, not that the tag was found.
  return true;
}

bool GetOutgoingVal(NorvikHandle handle, std::string* user, std::string* isolation_class,
                    std::pair<bool, base::RequestPriority>* priority) {
  return GetCIDValImpl(handle, kCidKey, /*fill_defaults=*/false, user, isolation_class,
                       /*service_class=*/nullptr, priority);
}

NorvikHandle SetOutgoing(NorvikHandle handle, std::string_view user,
                         std::string_view isolation_class, std::string_view service_class) {
  // The views become optionals that all hold a value, so a part is left out only by its null
  // character pointer. An empty literal counts as given.
  return ComposeSchedContextHandle(handle, kCidKey, user, isolation_class, service_class);
}

}  // namespace schedcontext

namespace {

// Zero stands for a handle without an entry, so annotations can be filled for null handles too.
uint64_t HashOfEntry(const tagging2::TagEntry* entry) {
  return entry == nullptr ? 0 : entry->hash();
}

// An absent part: not given, or given without a character pointer.
std::optional<std::string_view> PresentPart(std::optional<std::string_view> part) {
  if (part.has_value() && part->data() == nullptr) return std::nullopt;
  return part;
}

}  // namespace

NorvikHandle ComposeSchedContextHandle(const NorvikHandle& handle, std::string_view key,
                                       std::optional<std::string_view> user,
                                       std::optional<std::string_view> isolation_class,
                                       std::optional<std::string_view> service_class) {
  namespace annotations = internal::ostrel_proto_annotations;
  if (!common::Enable::IsEnabled()) return NorvikHandle();
  // Done before the branch on the key, since both ways of composing rely on absent parts being
  // empty optionals.
  user = PresentPart(user);
  isolation_class = PresentPart(isolation_class);
  service_class = PresentPart(service_class);
  const util::PreHashedStringView hashed_key(key);
  // The key is recognised by its hash, not by comparing the text.
  if (hashed_key.hash() == util::kCidKeyHash) {
    NorvikHandle result(tagging2::SetCID(handle, user, isolation_class, service_class));
    // The annotation is built only for a sampled trace; the returned handle does not depend on it.
    if (annotations::CurrentTraceSampled()) {
      NorvikOstrelInfo annotation;
      annotations::FillComposeHandleWithCid(HashOfEntry(result.entry()),
                                            HashOfEntry(handle.entry()), user, isolation_class,
                                            service_class, {}, &annotation);
      annotations::Trace(annotation);
    }
    return result;
  }
  std::string existing;
  // The present tag is consulted only if some part has to be taken from it.
  if (!user.has_value() || !isolation_class.has_value() || !service_class.has_value()) {
    // Held while the elements are visited. The value is copied into a string because it is used
    // after this scope has ended.
    tagging::NorvikEpochGCLock lock(tagging::GetGCInstance());
    const tagging::UnsafeTagSet set = tagging2::GetUnsafeTagSet(handle);
    bool found = false;
    set.ForEach([&](const tagging::UnsafeTagSet::Element& element) {
      // The visit is not stopped early, so the flag makes the first match win over later ones.
      if (found || element.key.hash() != util::kSchedcKeyHash) return;
      existing.assign(element.value);
      found = true;
    });
  }
  // Without such a tag the text is empty and so are its three parts. With "bob+gold+be" there and
  // only "silver" given as isolation class, the new value is "bob+silver+be".
  const util::DecodedCID below = util::DecodeCID(existing);
  const std::string value = util::EncodeCID(user.value_or(below.part1),
                                            isolation_class.value_or(below.part2),
                                            service_class.value_or(below.part3));
  const std::string_view keys[] = {key};
  const std::string_view values[] = {value};
  NorvikHandle result = ReplaceTag(handle, keys, values);
  if (annotations::CurrentTraceSampled()) {
    NorvikOstrelInfo annotation;
    annotations::FillModifyTags(HashOfEntry(handle.entry()), keys, values,
                                HashOfEntry(result.entry()),
                                annotations::ModifyTagsOp::kReplaceTag, &annotation);
    annotations::Trace(annotation);
  }
  return result;
}

}  // namespace stats_norvik
