/*
 * Builds the entries of a tag chain, each a single heap block with its object in front and its
 * bytes behind, holding a reference on its parent. A new replace or CID entry is built on its
 * parent first; a random draw weighted by size then decides whether the whole chain is squashed
 * into one parentless flat entry. Flattening applies the entries from oldest to newest, so newer
 * pairs displace older ones. Builders keep a fixed order: copy the bytes, repair them if asked,
 * compute the hash, and only then report the entry to the memory statistics.
 */
#include "stats/norvik/tagging2/tag_entry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/hash/city.h"
#include "stats/norvik/common/report.h"
#include "stats/norvik/common/tag_loss.h"
#include "stats/norvik/data/parsed_tag_metadata.h"
#include "stats/norvik/request_priority.h"
#include "stats/norvik/flags.h"
#include "stats/norvik/util/pii_tags.h"
#include "stats/norvik/util/random.h"
#include "stats/norvik/util/tag_characters.h"

namespace stats_norvik {
namespace tagging {
namespace {

// Appends nothing, so flattening can call the default tags without a null check.
class NoDefaultTags final : public DefaultTags {
 public:
  void AppendTo(FlattenedEntry*) const override {}
};

NoDefaultTags g_no_default_tags;
DefaultTags* g_default_tags = &g_no_default_tags;

}  // namespace

// Flattening follows both pointers on each use, so defaults installed later apply from the next
// walk on.
DefaultTags** g_defaults = &g_default_tags;
std::string_view g_empty_method_override_sv;
EntryMemoryStats g_entry_memory_stats;
EntrySampleStore<Entry> Entry::entry_sample_store_;

}  // namespace tagging

namespace tagging2 {
namespace {

using PairView = std::pair<util::PreHashedStringView, std::string_view>;
using PairSpan = core::Span<const PairView>;

constexpr char kTagEntrySourceFile[] = "stats/norvik/tagging2/tag-entry";
// The position reported is a fixed constant handed over as data; it does not follow the code when
// that moves.
constexpr int kOversizedFlatEntryLine = 1395;
constexpr char kOversizedFlatEntryText[] =
    "FlattenedEntry exceeded maximum bytes in size. Dropping all tags for this entry.";

// Seeds of the structure hash, one per way an entry is made.
constexpr uint64_t kReplaceEntryHashSeed = 24;
constexpr uint64_t kFlatEntryHashSeed = 81;
constexpr uint64_t kKeyValueHashOffset = 91;
constexpr uint64_t kCidHashOffset = 346;

// Flattening compacts removed slots once the slot count reaches this, then twice the count left.
constexpr size_t kFirstCompactionSlots = 40;
// The squash limit grows sixteen times more slowly while a chain is shallower than this.
constexpr int32_t kShallowChainDepth = 3;
// A root of 200 bytes gives a limit of 3200 while the parent's depth is 0 to 2, and 200 from depth
// 3 on.
constexpr uint64_t kShallowChainLimitFactor = 16;

// The CID text is kept within the bound of a stats_norvik::CID.
constexpr uint64_t kMaxCidTextBytes = 32767;

uint64_t CityHashOf(std::string_view bytes) {
  return util_hash::CityHash64(bytes.data(), bytes.size());
}

// A missing parent contributes 0.
uint64_t ParentHash(const TagEntry* parent) { return parent == nullptr ? 0 : parent->hash(); }

uint64_t OCMBytes(const OCMStringViews& ocm) {
  return ocm.originator.size() + ocm.caller.size() + ocm.method.size();
}

void AppendDecimal(std::string* out, int64_t value) { out->append(std::to_string(value)); }

}  // namespace

namespace internal {

// Mixes two words into one with wrapping multiplications. y enters twice, so the arguments cannot
// be swapped: the order of chained calls shows in the result.
uint64_t Hash128to64(uint64_t x, uint64_t y) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (x ^ y) * kMul;
  a ^= (a >> 47);
  uint64_t b = (y ^ a) * kMul;
  b ^= (b >> 47);
  return b * kMul;
}

// Turns a hash of 0 into 1, so the result is never zero.
uint64_t StructureHash(uint64_t c, uint64_t f) {
  const uint64_t hash = Hash128to64(c, f);
  return hash == 0 ? 1 : hash;
}

// Skips the random draw, so a test gets exactly the entry it asked for on top of `parent`.
TagEntry* NewCidEntryWithoutSquashForTesting(TagEntry* parent,
                                             std::optional<std::string_view> user,
                                             std::optional<std::string_view> isolation_class,
                                             std::optional<std::string_view> service_class) {
  return TagEntry::BuildCidEntry(parent, user, isolation_class, service_class);
}

TagEntry* NewReplaceEntryWithoutSquashForTesting(TagEntry* parent, const OCMStringViews& ocm,
                                                 const tagging::ParsedTags& tags) {
  return TagEntry::BuildReplaceEntry(parent, ocm, tags,
                                     RootIDHolder(parent == nullptr ? 0 : parent->root().id()),
                                     /*sanitize=*/true);
}

}  // namespace internal

// ---- RootIDHolder ----

RootIDHolder::RootIDHolder(const RootIDHolder& other) : id_(other.id_), record_(other.record_) {
  // Relaxed order is enough: `other` holds a reference, so the record cannot go away during the
  // copy.
  if (record_ != nullptr) record_->refs.fetch_add(1, std::memory_order_relaxed);
}

RootIDHolder& RootIDHolder::operator=(const RootIDHolder& other) {
  if (this == &other) return *this;
  // Counted up before Drop: when both holders share one record, its count rises, falls and ends
  // where it began.
  if (other.record_ != nullptr) other.record_->refs.fetch_add(1, std::memory_order_relaxed);
  Drop();
  id_ = other.id_;
  record_ = other.record_;
  return *this;
}

RootIDHolder& RootIDHolder::operator=(RootIDHolder&& other) noexcept {
  if (this == &other) return *this;
  Drop();
  id_ = other.id_;
  // Takes over the reference without touching the count; `other` keeps its id but no record.
  record_ = std::exchange(other.record_, nullptr);
  return *this;
}

void RootIDHolder::Drop() {
  // The pointer is cleared first, so a second Drop does nothing.
  RootRecord* record = std::exchange(record_, nullptr);
  if (record == nullptr) return;
  // The acquire-release decrement makes the other holders' last writes visible to the thread that
  // deletes the record.
  if (record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

// ---- TagEntry ----

tagging::EntrySampleStore<TagEntry> TagEntry::entry_sample_store_;

// The first entry of a chain sets root_size_ from its own size at depth 0; later entries inherit
// that size and count the depth up. ShouldSquash weighs new entries against these two. Whether the
// entry is sampled is drawn here, once for its life.
TagEntry::TagEntry(uint64_t size, TagEntry* parent, RootIDHolder root)
    : parent_(parent),
      root_(std::move(root)),
      root_size_(parent != nullptr ? parent->root_size_ : static_cast<uint32_t>(size)),
      depth_(parent != nullptr ? parent->depth_ + 1 : 0),
      size_(size),
      sampled_(util::NonsecureFastOneIn<tagging::kEntrySampleWeight>::Get() ? 1 : 0) {
  // The entry takes its own reference; the caller's reference on the parent is left as it was.
  if (parent_ != nullptr) parent_->Ref();
}

TagEntry::~TagEntry() {
  if (sampled_) {
    // One sampled entry stands for kEntrySampleWeight entries, so counts and bytes are scaled by
    // that weight, just as RecordIfSampled added them.
    tagging::g_entry_memory_stats.destroyed.fetch_add(tagging::kEntrySampleWeight,
                                                      std::memory_order_relaxed);
    tagging::g_entry_memory_stats.live_bytes.fetch_sub(tagging::kEntrySampleWeight * size_,
                                                       std::memory_order_relaxed);
    // Slot 0 means that the sample store did not keep this entry.
    if (sample_slot_ != 0) entry_sample_store_.ReportDestruction(this, sample_slot_);
  }
  // Release the chain below one entry at a time: a long chain must not recurse.
  TagEntry* p = std::exchange(parent_, nullptr);
  // Goes on only while this was the last reference to p; an entry still used elsewhere keeps the
  // rest of the chain alive.
  while (p != nullptr && p->DropReference()) {
    // Detaching the parent before the delete leaves p's own destructor nothing to release, so the
    // stack stays flat however long the chain is.
    TagEntry* next = std::exchange(p->parent_, nullptr);
    delete p;
    p = next;
  }
}

// Accepts null. The entry is deleted by whoever drops the last reference.
void TagEntry::Release(TagEntry* entry) {
  if (entry != nullptr && entry->DropReference()) delete entry;
}

// The base has no copy to offer and returns null; FlatEntry overrides this.
TagEntry* TagEntry::Clone(RootIDHolder) const { return nullptr; }

std::string TagEntry::DebugString() const { return "(TagEntry)"; }

void TagEntry::AppendDebugString(std::string* out) const { out->append("(TagEntry)"); }

int TagEntry::ReplaceTagSubsumption(const util::PreHashedStringView&, std::string_view) const {
  return 0;
}

// The base gives a default-made answer. The entry kinds below answer {{}, true, false} when they
// know that they do not hold the value themselves.
LookupAnswer TagEntry::FastGetTagValue(const util::PreHashedStringView&) const { return {}; }
LookupAnswer TagEntry::FastGetOriginator() const { return {}; }
LookupAnswer TagEntry::FastGetCaller() const { return {}; }
LookupAnswer TagEntry::FastGetMethod() const { return {}; }
// Flattening asks this of the oldest entry only. For an entry that already contains the defaults,
// a true answer would append them a second time.
bool TagEntry::add_default_tags() const { return true; }

// Has to come last in building: the sample store is given DescribeTagEntry, which reads the
// entry's contents, and the bytes added here are the ones the destructor subtracts.
void TagEntry::RecordIfSampled() {
  if (!sampled_) return;
  tagging::g_entry_memory_stats.created.fetch_add(tagging::kEntrySampleWeight,
                                                  std::memory_order_relaxed);
  tagging::g_entry_memory_stats.live_bytes.fetch_add(tagging::kEntrySampleWeight * size_,
                                                     std::memory_order_relaxed);
  sample_slot_ = entry_sample_store_.Consider(this, &DescribeTagEntry);
}

// Draws with probability size / limit, so large additions are squashed sooner than small ones.
// With a limit of 3200, an entry of 320 bytes is squashed one time in ten; with a limit of 200 it
// is squashed on every draw, as the remainder is at most 199. An entry without a parent is
// squashed each time, which bakes the default tags into the bottom of its chain.
bool TagEntry::ShouldSquash(const TagEntry* parent, uint64_t size) {
  if (parent == nullptr) return true;
  uint64_t limit = parent->root_size_;
  if (parent->depth_ < kShallowChainDepth) limit *= kShallowChainLimitFactor;
  // Also keeps the modulo below from dividing by zero.
  if (limit == 0) return true;
  return util::NonsecureThreadLocalRandom::GetUint64() % limit < size;
}

// Takes ownership of `fresh` and returns either it or its flat replacement, so callers must go on
// with the result only.
TagEntry* TagEntry::SquashIfDrawn(TagEntry* fresh, const TagEntry* parent) {
  if (!ShouldSquash(parent, fresh->size_)) return fresh;
  // The flat entry has its own copy of all bytes, so nothing in it refers to `fresh` or the chain
  // below.
  TagEntry* squashed = BakeDefaultsAndSquash(fresh);
  delete fresh;  // sole owner; this also releases its reference on the parent
  return squashed;
}

// Appends the default tags and then the chain of `entry` to `out`, and finds the root holder if
// `root` is given. The pairs appended by the entries are views into them, so the chain must
// outlive the use of `out`.
void TagEntry::AppendRecursively(const TagEntry* entry, tagging::FlattenedEntry* out,
                                 RootIDHolder* root) {
  if (entry == nullptr) {
    (*tagging::g_defaults)->AppendTo(out);
    if (root != nullptr) *root = RootIDHolder();
    return;
  }
  // Parent links lead from new to old but the pairs must be applied from old to new, so the chain
  // is collected first and walked backwards.
  std::vector<const TagEntry*> chain;
  chain.reserve(8);
  // Without a `root` to fill, the search counts as finished from the start.
  bool root_settled = root == nullptr;
  for (const TagEntry* e = entry; e != nullptr; e = e->parent_) {
    chain.push_back(e);
    if (root_settled || e->root_.record() == nullptr) continue;
    // The nearest entry with a record decides. Its record is shared only if it belongs to the root
    // id of `entry`; with another id, just the id is passed on and the search ends.
    if (e->root_.id() == entry->root_.id()) {
      *root = e->root_;
    } else {
      *root = RootIDHolder(entry->root_.id());
    }
    root_settled = true;
  }
  if (chain.back()->add_default_tags()) (*tagging::g_defaults)->AppendTo(out);
  // Replaced pairs keep their slots until a compaction. The first comes at 40 slots; if it leaves
  // 35 the next is due at 70, if it leaves 15 at 30. The doubling keeps the total cost of
  // compaction in proportion to the pairs appended.
  size_t compaction_threshold = kFirstCompactionSlots;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    (*it)->AppendTo(out);
    if (out->slot_count() >= compaction_threshold) compaction_threshold = 2 * out->Compact();
  }
  // No entry of the chain had a record, so the holder carries the id alone.
  if (!root_settled) *root = RootIDHolder(entry->root_.id());
}

// Copies the live slots into a new parentless entry. The views in `flat` need to stay valid only
// until this returns.
TagEntry* TagEntry::TagEntryFromFlattenedEntry(const tagging::FlattenedEntry& flat,
                                               RootIDHolder root, bool sanitize) {
  std::vector<PairView> live;
  live.reserve(flat.slot_count());
  uint64_t pair_bytes = 0;
  int32_t incoming = 0;
  for (size_t i = 0; i < flat.slot_count(); ++i) {
    if (flat.hashes[i] == 0) continue;
    const auto& [key, value] = flat.pairs[i];
    live.emplace_back(util::PreHashedStringView(flat.hashes[i], key), value);
    pair_bytes += key.size() + value.size();
    // Counts the slots before flat.incoming that are still live: with flat.incoming at 3 and slot
    // 1 removed, the new entry gets 2.
    if (static_cast<int64_t>(i) < flat.incoming) ++incoming;
  }
  const OCMStringViews ocm{flat.originator, flat.caller, flat.method};
  // Each pair takes 8 bytes of hash and two 2-byte offsets, and one more offset marks the first
  // start: 3 pairs need 24 + 14 = 38 bytes, which is 12 * 3 + 2.
  uint64_t size = sizeof(FlatEntry) + 2 + 12 * live.size() + pair_bytes + OCMBytes(ocm);
  // An oversized entry loses all of its pairs, not just the excess, but keeps its originator,
  // caller, method and root.
  if (size > kMaxFlatEntryBytes) {
    stats_norvik::internal::ReportLogRecord(kTagEntrySourceFile, kOversizedFlatEntryLine,
                                            stats_norvik::internal::kNorvikErrorSeverity,
                                            "DFATAL", kOversizedFlatEntryText);
    // The loss is the number of live pairs, taken before they are cleared.
    if (!live.empty()) {
      stats_norvik::internal::IncrementTagLossCountBy(
          static_cast<int>(live.size()), stats_norvik::internal::large_tag_entry_size);
    }
    live.clear();
    incoming = 0;
    // The block is sized anew for zero pairs; the single offset still needs its 2 bytes.
    size = sizeof(FlatEntry) + 2 + OCMBytes(ocm);
  }
  // The constructor writes the data right behind the object, so the block must have the full
  // computed size rather than sizeof(FlatEntry).
  auto* entry = new (::operator new(size))
      FlatEntry(size, ocm, PairSpan(live.data(), live.size()), std::move(root),
                static_cast<uint16_t>(incoming));
  // The repair comes before the hash, which covers the repaired bytes.
  if (sanitize) entry->SanitizeValues();
  entry->SetHashUsingSeed(kFlatEntryHashSeed);
  entry->RecordIfSampled();
  return entry;
}

TagEntry* TagEntry::BakeDefaultsAndSquash(const TagEntry* entry) {
  // Must live until the new entry is built: a CID merged from several entries is a string owned by
  // `out`.
  tagging::FlattenedEntry out;
  RootIDHolder root;
  AppendRecursively(entry, &out, &root);
  return TagEntryFromFlattenedEntry(out, std::move(root), /*sanitize=*/false);
}

// Makes the entry on top of `parent` without a draw; NewReplaceEntryInternal adds the draw.
TagEntry* TagEntry::BuildReplaceEntry(TagEntry* parent, const OCMStringViews& ocm,
                                      const tagging::ParsedTags& tags, RootIDHolder root,
                                      bool sanitize) {
  // The size comes from the pairs themselves, so that totals that disagree with them can never
  // make the copy overrun the block.
  uint64_t pair_bytes = 0;
  for (const PairView& pair : tags.pairs) pair_bytes += pair.first.size() + pair.second.size();
  const uint64_t size =
      sizeof(ReplaceEntry) + 2 + 12 * tags.pairs.size() + pair_bytes + OCMBytes(ocm);
  auto* entry = new (::operator new(size))
      ReplaceEntry(size, parent, ocm, tags.pairs, std::move(root));
  if (sanitize) entry->SanitizeValues();
  entry->SetHashUsingSeed(kReplaceEntryHashSeed);
  entry->RecordIfSampled();
  return entry;
}

TagEntry* TagEntry::NewReplaceEntryInternal(TagEntry* parent, const OCMStringViews& ocm,
                                            const tagging::ParsedTags& tags, RootIDHolder root,
                                            bool sanitize) {
  TagEntry* entry = BuildReplaceEntry(parent, ocm, tags, std::move(root), sanitize);
  return SquashIfDrawn(entry, parent);
}

// Passes on the parent's root id without its record. The record stays with an older entry, where
// AppendRecursively finds it.
TagEntry* TagEntry::NewReplaceEntry(TagEntry* parent, const OCMStringViews& ocm,
                                    const tagging::ParsedTags& tags, bool sanitize) {
  return NewReplaceEntryInternal(parent, ocm, tags,
                                 RootIDHolder(parent == nullptr ? 0 : parent->root_.id()),
                                 sanitize);
}

namespace {

// The failed-check reports of a CID part given with a null character pointer.
void CheckCidPartPointers(std::optional<std::string_view> user,
                          std::optional<std::string_view> isolation_class,
                          std::optional<std::string_view> service_class, int user_line,
                          int isolation_line, int service_line) {
  // An absent part and an empty one differ: absent means inherited from below, empty means set to
  // nothing. Only a part that is present is checked for a null pointer.
  if (user.has_value() && user->data() == nullptr) {
    stats_norvik::internal::ReportFailedCheck(kTagEntrySourceFile, user_line,
                                              "usr == nullptr || usr->data() != nullptr");
  }
  if (isolation_class.has_value() && isolation_class->data() == nullptr) {
    stats_norvik::internal::ReportFailedCheck(
        kTagEntrySourceFile, isolation_line,
        "isolation_class == nullptr || isolation_class->data() != nullptr");
  }
  if (service_class.has_value() && service_class->data() == nullptr) {
    stats_norvik::internal::ReportFailedCheck(
        kTagEntrySourceFile, service_line,
        "service_class == nullptr || service_class->data() != nullptr");
  }
}

// The parts are checked twice, in BuildCidEntry and in the constructor, and each place reports its
// own positions.
constexpr int kNewCidUserCheckLine = 1566;
constexpr int kNewCidIsolationCheckLine = 1568;
constexpr int kNewCidServiceCheckLine = 1569;
constexpr int kCidEntryUserCheckLine = 934;
constexpr int kCidEntryIsolationCheckLine = 936;
constexpr int kCidEntryServiceCheckLine = 937;

// Reads an absent part as empty for sizes and text; the entry's has_ bits keep the difference.
std::string_view CidPartOrEmpty(std::optional<std::string_view> part) {
  return part.has_value() ? *part : std::string_view();
}

// Cuts the parts as stats_norvik::CID::Build does, so that the text (both '+' included) stays
// within kMaxCidTextBytes and every offset fits the entry's 16-bit fields.
void CutCidParts(std::optional<std::string_view>* user,
                 std::optional<std::string_view>* isolation_class,
                 std::optional<std::string_view>* service_class) {
  const uint64_t u = CidPartOrEmpty(*user).size();
  const uint64_t i = CidPartOrEmpty(*isolation_class).size();
  const uint64_t s = CidPartOrEmpty(*service_class).size();
  // The 2 stands for the two '+' signs. Parts that fit are left alone.
  if (u + i + s + 2 <= kMaxCidTextBytes) return;
  // Leaves room for both '+' signs. A user of 40000 bytes puts this at 32766: the user keeps 32765
  // bytes, the other parts none, and the text is exactly 32767 long.
  const uint64_t isolation_start = std::min<uint64_t>(u + 1, kMaxCidTextBytes - 1);
  // With lengths 10, 20 and 32760 the service part starts at 32 and is cut to 32735 bytes: 10 + 1
  // + 20 + 1 + 32735 = 32767. The earlier parts keep their full length.
  const uint64_t service_start = std::min<uint64_t>(u + i + 2, kMaxCidTextBytes);
  // An absent part must stay absent; made empty, it would override the value inherited from below.
  if (user->has_value()) *user = (*user)->substr(0, isolation_start - 1);
  if (isolation_class->has_value()) {
    *isolation_class = (*isolation_class)->substr(0, service_start - isolation_start - 1);
  }
  if (service_class->has_value()) {
    *service_class = (*service_class)->substr(0, kMaxCidTextBytes - service_start);
  }
}

}  // namespace

TagEntry* TagEntry::NewCidEntry(TagEntry* parent, std::optional<std::string_view> user,
                                std::optional<std::string_view> isolation_class,
                                std::optional<std::string_view> service_class) {
  return SquashIfDrawn(BuildCidEntry(parent, user, isolation_class, service_class), parent);
}

// Parts are checked, then cut, then measured; measuring before the cut would not match the text
// that gets stored. The constructor computes the hash itself, so only the recording remains.
TagEntry* TagEntry::BuildCidEntry(TagEntry* parent, std::optional<std::string_view> user,
                                  std::optional<std::string_view> isolation_class,
                                  std::optional<std::string_view> service_class) {
  CheckCidPartPointers(user, isolation_class, service_class, kNewCidUserCheckLine,
                       kNewCidIsolationCheckLine, kNewCidServiceCheckLine);
  CutCidParts(&user, &isolation_class, &service_class);
  const uint64_t size = sizeof(CidEntry) + 2 + CidPartOrEmpty(user).size() +
                        CidPartOrEmpty(isolation_class).size() +
                        CidPartOrEmpty(service_class).size();
  auto* entry = new (::operator new(size))
      CidEntry(size, parent, user, isolation_class, service_class);
  entry->RecordIfSampled();
  return entry;
}

// ---- KeyValueEntry ----

template <typename Derived>
KeyValueEntry<Derived>::KeyValueEntry(const KeyValueEntry& other, RootIDHolder root)
    : TagEntry(other.size_, nullptr, std::move(root)),
      num_pairs_(other.num_pairs_),
      originator_end_(other.originator_end_),
      caller_end_(other.caller_end_),
      method_end_(other.method_end_) {
  // The base constructor, given no parent, has set the depth to 0 and the root size to the entry's
  // own. The copy takes the original's values instead. The hash can be copied because the root
  // does not enter it.
  hash_ = other.hash_;
  root_size_ = other.root_size_;
  depth_ = other.depth_;
  // method_end_ is the end of the last string and so the length of all data in use.
  std::memcpy(mutable_data(), other.data(), method_end_);
}

// The hashes sit at the front of the data, 8 bytes each. They are read with memcpy because the
// data need not be aligned for a 64-bit load.
template <typename Derived>
uint64_t KeyValueEntry<Derived>::key_hash(int i) const {
  uint64_t hash;
  std::memcpy(&hash, data() + 8 * static_cast<size_t>(i), sizeof(hash));
  return hash;
}

// The offsets follow the hashes. Index 0 is the start of the first key, 2i + 1 the end of key i,
// and 2i + 2 the end of value i, so i runs from 0 to twice the pair count.
template <typename Derived>
uint16_t KeyValueEntry<Derived>::offset(int i) const {
  uint16_t value;
  std::memcpy(&value, data() + 8 * static_cast<size_t>(num_pairs_) + 2 * static_cast<size_t>(i),
              sizeof(value));
  return value;
}

// Appends the pairs as views into this entry and returns the first slot they took, which callers
// use to tell new pairs from older ones.
template <typename Derived>
size_t KeyValueEntry<Derived>::CopyTo(tagging::FlattenedEntry* out) const {
  const size_t start = out->slot_count();
  for (int i = 0; i < num_pairs_; ++i) out->Append(key_hash(i), key(i), value(i));
  return start;
}

template <typename Derived>
void KeyValueEntry<Derived>::AppendToInternal(tagging::FlattenedEntry* out) const {
  CopyTo(out);
}

template <typename Derived>
void KeyValueEntry<Derived>::AppendKeyValueDebugString(std::string* out) const {
  out->append("(KeyValueEntry");
  for (int i = 0; i < num_pairs_; ++i) {
    out->append(" ");
    out->append(key(i));
    out->append("=");
    // Values go through the redaction because this text leaves the entry, for example as a sample
    // description.
    out->append(util::RedactValueIfPiiTag({key(i), value(i)}));
  }
  out->append(")");
}

// ---- OCMEntryBase ----

template <typename Derived>
OCMEntryBase<Derived>::OCMEntryBase(uint64_t size, TagEntry* parent, const OCMStringViews& ocm,
                                    PairSpan pairs, RootIDHolder root)
    : KeyValueEntry<Derived>(size, parent, std::move(root)) {
  const size_t n = pairs.size();
  this->num_pairs_ = static_cast<int32_t>(n);
  char* data = this->mutable_data();
  char* offsets = data + 8 * n;
  // The strings start behind the hashes and offsets. One pair "ab"="xyz" with originator "o", no
  // caller and method "mm" gives the offsets 14, 16 and 19, then the ends 20, 20 and 22.
  size_t pos = 12 * n + 2;
  // Offsets have 16 bits, so the data must stay below 65536 bytes. Pairs and OCM values from one
  // TagParser do: at most 4096 one-byte keys need 12 * 4096 + 2 + 4096 bytes, and three names of
  // 256 bytes bring that to 54018.
  auto set_offset = [offsets](size_t index, size_t value) {
    const auto narrow = static_cast<uint16_t>(value);
    std::memcpy(offsets + 2 * index, &narrow, sizeof(narrow));
  };
  auto copy_bytes = [data, &pos](std::string_view bytes) {
    // An empty view may have a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(data + pos, bytes.data(), bytes.size());
    pos += bytes.size();
  };
  set_offset(0, pos);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t hash = pairs[i].first.hash();
    std::memcpy(data + 8 * i, &hash, sizeof(hash));
    copy_bytes(pairs[i].first.view());
    set_offset(2 * i + 1, pos);
    copy_bytes(pairs[i].second);
    // The end of this value is also the start of the next key.
    set_offset(2 * i + 2, pos);
  }
  copy_bytes(ocm.originator);
  this->originator_end_ = static_cast<uint16_t>(pos);
  copy_bytes(ocm.caller);
  this->caller_end_ = static_cast<uint16_t>(pos);
  copy_bytes(ocm.method);
  this->method_end_ = static_cast<uint16_t>(pos);
}

template <typename Derived>
LookupAnswer OCMEntryBase<Derived>::FastGetTagValue(const util::PreHashedStringView& key) const {
  // The last pair with the key answers: a later pair supersedes an earlier one, as in flattening.
  for (int i = this->num_pairs_ - 1; i >= 0; --i) {
    // Keys are compared by hash alone; the key text is not looked at.
    if (this->key_hash(i) == key.hash()) return {this->value(i), true, true};
  }
  return {{}, true, false};
}

// An empty originator counts as not set, in line with AppendOCMTo; caller and method follow the
// same rule.
template <typename Derived>
LookupAnswer OCMEntryBase<Derived>::FastGetOriginator() const {
  const std::string_view v = this->originator();
  return {v, true, !v.empty()};
}

template <typename Derived>
LookupAnswer OCMEntryBase<Derived>::FastGetCaller() const {
  const std::string_view v = this->caller();
  return {v, true, !v.empty()};
}

template <typename Derived>
LookupAnswer OCMEntryBase<Derived>::FastGetMethod() const {
  const std::string_view v = this->method();
  return {v, true, !v.empty()};
}

// Mixes the parent's hash into this one, so equal pairs on different chains get different hashes,
// barring collisions. Needs the final bytes and ends, hence it runs after the constructor and
// SanitizeValues.
template <typename Derived>
void OCMEntryBase<Derived>::SetHashUsingSeed(uint64_t seed) {
  const uint64_t parent_hash = ParentHash(this->parent_);
  const int n = this->num_pairs_;
  if (!FLAGS_norvik_alternate_structure_hash) {
    const uint64_t f = seed + 2 * static_cast<uint64_t>(n) + 2 * parent_hash + kKeyValueHashOffset;
    // Hashing starts at the offsets, behind the key hashes. The offsets tell "a"="bc" from
    // "ab"="c", whose string bytes are the same.
    const size_t begin = 8 * static_cast<size_t>(n);
    const uint64_t c = util_hash::CityHash64(this->data() + begin, this->method_end_ - begin);
    this->hash_ = internal::StructureHash(c, f);
    return;
  }
  // Keys excluded from statistics do not count; without installed metadata every key counts.
  const data::ParsedTagMetadata* metadata = data::ParsedTagMetadata::Get();
  uint64_t f = seed + parent_hash;
  for (int i = 0; i < n; ++i) {
    if (metadata != nullptr && metadata->IsExcludedFromStats(this->key_hash(i))) continue;
    // Each step feeds the previous result back in, so the order of the pairs matters.
    f = internal::Hash128to64(CityHashOf(this->value(i)),
                              (this->key_hash(i) ^ f) + kKeyValueHashOffset);
  }
  // Empty names are mixed in as well, which keeps the three positions apart: an originator "x" and
  // a caller "x" do not take the same steps.
  for (std::string_view part : {this->originator(), this->caller(), this->method()}) {
    f = internal::Hash128to64(CityHashOf(part), f + kKeyValueHashOffset);
  }
  this->hash_ = f;
}

template <typename Derived>
void OCMEntryBase<Derived>::AppendOCMDebugString(std::string* out) const {
  out->append("(OCMEntryBase ");
  out->append(this->originator());
  out->append(" ");
  out->append(this->caller());
  out->append(" ");
  out->append(this->method());
  out->append(" ");
  this->AppendKeyValueDebugString(out);
  out->append(")");
}

// Repairs everything from the end of the first key to the end of the method in one pass, later
// keys included. Keys must therefore be legal already, or their text would change under a hash
// that stays. However many bytes are bad, one loss is counted per entry.
template <typename Derived>
void OCMEntryBase<Derived>::SanitizeValues() {
  // Without pairs there is no offset(1); the strings then begin right behind the single 2-byte
  // offset.
  const size_t begin = this->num_pairs_ > 0 ? this->offset(1) : 2;
  char* bytes = this->mutable_data() + begin;
  const size_t length = this->method_end_ - begin;
  if (util::TagValueIsLegal(std::string_view(bytes, length))) return;
  stats_norvik::internal::IncrementTagLossCountBy(1, stats_norvik::internal::invalid_tag_value);
  // Done in place and byte for byte, so all offsets remain valid.
  util::MakeTagValueLegal(bytes, bytes, length);
}

// An empty name leaves the older entry's name in place, so a newer entry cannot clear one.
template <typename Derived>
void OCMEntryBase<Derived>::AppendOCMTo(tagging::FlattenedEntry* out) const {
  if (!this->originator().empty()) out->originator = this->originator();
  if (!this->caller().empty()) out->caller = this->caller();
  if (!this->method().empty()) out->method = this->method();
}

// The template bodies are defined here, so these instantiations supply the code that other sources
// link against.
template class KeyValueEntry<FlatEntry>;
template class KeyValueEntry<ReplaceEntry>;
template class OCMEntryBase<FlatEntry>;
template class OCMEntryBase<ReplaceEntry>;

// ---- FlatEntry ----

FlatEntry::FlatEntry(uint64_t size, const OCMStringViews& ocm, PairSpan pairs, RootIDHolder root,
                     uint16_t incoming)
    : OCMEntryBase<FlatEntry>(size, nullptr, ocm, pairs, std::move(root)), incoming_(incoming) {}

FlatEntry::FlatEntry(const FlatEntry& other, RootIDHolder root)
    : OCMEntryBase<FlatEntry>(other, std::move(root)), incoming_(other.incoming_) {}

// Copies the entry under another root. The block has the same size, and the clone is drawn for
// sampling on its own.
TagEntry* FlatEntry::Clone(RootIDHolder root) const {
  auto* clone = new (::operator new(size_)) FlatEntry(*this, std::move(root));
  clone->RecordIfSampled();
  return clone;
}

void FlatEntry::AppendTo(tagging::FlattenedEntry* out) const {
  AppendOCMTo(out);
  // No older pairs are removed here: a flat entry has no parent, so it comes first among the
  // entries of a chain.
  CopyTo(out);
  out->incoming = incoming_;
}

void FlatEntry::AppendDebugString(std::string* out) const {
  out->append("(FlatEntry incoming=");
  AppendDecimal(out, incoming_);
  out->append(" ");
  AppendOCMDebugString(out);
  out->append(")");
}

std::string FlatEntry::DebugString() const {
  std::string text;
  AppendDebugString(&text);
  return text;
}

// ---- ReplaceEntry ----

void ReplaceEntry::AppendTo(tagging::FlattenedEntry* out) const {
  AppendOCMTo(out);
  // The new pairs are appended first, then older slots with the same keys are removed: k=1 below
  // and k=2 here leaves only k=2 live.
  out->RemoveMatchingKeysStartingAt(CopyTo(out));
}

// The same replacement for the pairs alone; originator, caller and method are left as they are.
void ReplaceEntry::AppendToInternal(tagging::FlattenedEntry* out) const {
  out->RemoveMatchingKeysStartingAt(CopyTo(out));
}

void ReplaceEntry::AppendDebugString(std::string* out) const {
  out->append("(ReplaceEntry ");
  AppendOCMDebugString(out);
  out->append(")");
}

std::string ReplaceEntry::DebugString() const {
  std::string text;
  AppendDebugString(&text);
  return text;
}

// Tells how far setting `key` to `value` covers this entry. An entry holding just k=1 gives 2 for
// k=1, 1 for k=2 and 0 for another key. Any further pair or a non-empty name also gives 0, since
// the entry then holds something the new pair would not replace.
int ReplaceEntry::ReplaceTagSubsumption(const util::PreHashedStringView& key,
                                        std::string_view value) const {
  if (!originator().empty() || !caller().empty() || !method().empty()) return 0;
  if (num_pairs_ != 1 || key_hash(0) != key.hash()) return 0;
  return this->value(0) == value ? 2 : 1;
}

// ---- CidEntry ----

CidEntry::CidEntry(uint64_t size, TagEntry* parent, std::optional<std::string_view> user,
                   std::optional<std::string_view> isolation_class,
                   std::optional<std::string_view> service_class)
    : TagEntry(size, parent, RootIDHolder(parent == nullptr ? 0 : parent->root().id())),
      has_usr_(user.has_value() ? 1 : 0),
      has_isolation_class_(isolation_class.has_value() ? 1 : 0),
      has_service_class_(service_class.has_value() ? 1 : 0) {
  CheckCidPartPointers(user, isolation_class, service_class, kCidEntryUserCheckLine,
                       kCidEntryIsolationCheckLine, kCidEntryServiceCheckLine);
  const std::string_view u = CidPartOrEmpty(user);
  const std::string_view i = CidPartOrEmpty(isolation_class);
  const std::string_view s = CidPartOrEmpty(service_class);
  char* text = mutable_data();
  size_t pos = 0;
  // Both '+' signs are written even around empty parts. User "joe", isolation class "x" and no
  // service class give "joe+x+" with the ends 3, 5 and 6.
  for (std::string_view part : {u, std::string_view("+"), i, std::string_view("+"), s}) {
    if (!part.empty()) std::memcpy(text + pos, part.data(), part.size());
    pos += part.size();
  }
  usr_end_ = static_cast<uint16_t>(u.size());
  iso_end_ = static_cast<uint16_t>(usr_end_ + 1 + i.size());
  text_length_ = static_cast<uint16_t>(iso_end_ + 1 + s.size());
  // Last, because the hash reads the text and all three ends.
  SetCidHash();
}

// The ends and the three has_ bits enter beside the text: an absent part and an empty one both
// give "++" as text, yet must hash differently because they flatten differently.
void CidEntry::SetCidHash() {
  const uint64_t f = ParentHash(parent_) + (static_cast<uint64_t>(usr_end_) << 48) +
                     (static_cast<uint64_t>(iso_end_) << 32) +
                     (static_cast<uint64_t>(text_length_) << 16) + 4 * uint64_t{has_usr_} +
                     2 * uint64_t{has_isolation_class_} + uint64_t{has_service_class_} +
                     kCidHashOffset;
  hash_ = internal::StructureHash(CityHashOf(text()), f);
}

void CidEntry::AppendTo(tagging::FlattenedEntry* out) const {
  std::string_view value;
  if (all_parts()) {
    value = text();
  } else {
    // Some parts are inherited, so the CID that older entries left in `out` is decoded first. If
    // there is none, the missing parts come from the default-made value.
    util::DecodedCID below;
    for (size_t k = 0; k < out->slot_count(); ++k) {
      if (out->hashes[k] != tagging::kCidKeyHash) continue;
      below = util::DecodeCID(out->pairs[k].second);
      break;
    }
    const std::string_view t = text();
    // Each part comes from this entry if set here and from below otherwise: with joe, batch and
    // low below and only the isolation class x set here, the result is joe, x and low.
    const std::string_view u = has_usr_ ? t.substr(0, usr_end_) : below.part1;
    const std::string_view i =
        has_isolation_class_ ? t.substr(usr_end_ + 1, iso_end_ - usr_end_ - 1) : below.part2;
    const std::string_view s = has_service_class_ ? t.substr(iso_end_ + 1) : below.part3;
    // The merged text exists in no entry, so `out` has to own it for the view to stay valid.
    value = out->Own(util::EncodeCID(u, i, s));
  }
  // A CID with three empty parts is stored as an empty value; FastGetTagValue does the same, so
  // both ways of reading agree.
  if (value == "++") value = std::string_view();
  // The older CID must still be live while it is decoded above, so it is removed only after the
  // new one is in place.
  const size_t start = out->Append(tagging::kCidKeyHash, tagging::kCidKey.view(), value);
  out->RemoveMatchingKeysStartingAt(start);
}

void CidEntry::AppendDebugString(std::string* out) const {
  out->append("(CidEntry ");
  AppendDecimal(out, has_usr_);
  AppendDecimal(out, has_isolation_class_);
  AppendDecimal(out, has_service_class_);
  out->append(" ");
  out->append(text());
  out->append(")");
}

std::string CidEntry::DebugString() const {
  std::string text;
  AppendDebugString(&text);
  return text;
}

LookupAnswer CidEntry::FastGetTagValue(const util::PreHashedStringView& key) const {
  if (key.hash() != tagging::kCidKeyHash) return {{}, true, false};
  // With a part missing the full value depends on the chain below, which this entry alone cannot
  // answer.
  if (!all_parts()) return {};
  const std::string_view t = text();
  return {t == "++" ? std::string_view() : t, true, true};
}

// A CID entry never carries an originator, caller or method, so these answers are definite.
LookupAnswer CidEntry::FastGetOriginator() const { return {{}, true, false}; }
LookupAnswer CidEntry::FastGetCaller() const { return {{}, true, false}; }
LookupAnswer CidEntry::FastGetMethod() const { return {{}, true, false}; }

// ---- Descriptions ----

std::string DescribeTagEntry(const TagEntry* entry) {
  std::string text;
  int described = 0;
  // Goes from the newest entry to the oldest; a null entry gives an empty text.
  for (const TagEntry* e = entry; e != nullptr; e = e->parent()) {
    // Checked only when another entry is left, so a chain of exactly kMaxDescribedEntries ends
    // without the dots.
    if (described == kMaxDescribedEntries) {
      text.append("->\n...");
      break;
    }
    if (described > 0) text.append("->\n");
    e->AppendDebugString(&text);
    ++described;
  }
  return text;
}

}  // namespace tagging2
}  // namespace stats_norvik
