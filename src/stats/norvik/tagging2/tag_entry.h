// Tag entries: the immutable, reference-counted chain that holds a request's tags.
//
// A change never modifies an entry; it puts a new entry on top of the old chain that records only
// the change (a ReplaceEntry for key/value and OCM changes, a CidEntry for the "cid" tag), and
// readers walk from the newest entry towards the oldest. Now and then a new entry is squashed: the
// whole chain is flattened into one FlatEntry without parent. Every chain's oldest entry is a
// FlatEntry, because a new entry without parent is always squashed.
//
// Layout: a key/value entry and its data area are one allocation. The data area holds n key
// hashes (8 bytes each, pair order), then 2n + 1 16-bit offsets o[0..2n] into the data area (key
// i spans [o[2i], o[2i+1]), value i spans [o[2i+1], o[2i+2]), o[0] = 12n + 2), then the key and
// value bytes and behind them originator, caller and method, ending at originator_end_,
// caller_end_ and method_end_. Flattening never builds an entry of more than kMaxFlatEntryBytes,
// and the tag parser bounds a replacement, so every offset fits in 16 bits. A CidEntry holds the
// text user "+" isolation class "+" service class behind its fields.
//
// Thread safety: entries are read-only once built and shared between threads; the reference
// count is atomic, and whichever thread drops the last reference releases the chain, one entry
// after the other, without recursion.
#ifndef STATS_NORVIK_TAGGING2_TAG_ENTRY_H_
#define STATS_NORVIK_TAGGING2_TAG_ENTRY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/synchronization/mutex.h"
#include "core/types/span.h"
#include "stats/norvik/tagging/entry_sample_store.h"
#include "stats/norvik/tagging/flattened_entry.h"
#include "stats/norvik/util/fixed_key_hashes.h"
#include "stats/norvik/util/prehashed_string_view.h"
#include "thread/context.h"

namespace stats_norvik {
namespace tagging {

using util::kCallerKeyHash;
using util::kCidKeyHash;
using util::kMethodKeyHash;
using util::kOriginatorKeyHash;
using util::kSchedcKeyHash;

// The fixed keys as ready-made views.
inline constexpr util::PreHashedStringView kOriginator(kOriginatorKeyHash, "originator");
inline constexpr util::PreHashedStringView kCaller(kCallerKeyHash, "caller");
inline constexpr util::PreHashedStringView kMethod(kMethodKeyHash, "method");
inline constexpr util::PreHashedStringView kCidKey(kCidKeyHash, "cid");

// The tags of one replacement as the tag parser leaves them: byte totals and the pairs.
struct ParsedTags {
  int32_t key_bytes = 0;
  int32_t value_bytes = 0;
  core::Span<const std::pair<util::PreHashedStringView, std::string_view>> pairs;
};

// The tags that every request carries without setting them. Appends them (pairs and OCM, by the
// rules of FlatEntry::AppendTo) to a flattened entry.
class DefaultTags {
 public:
  virtual ~DefaultTags() = default;
  virtual void AppendTo(FlattenedEntry* out) const = 0;
};

// Leads, through one more pointer, to the default tags. The library's initialisation would set
// them; it never runs in this program, so they are an empty set.
extern DefaultTags** g_defaults;
// The method of a tag set in which no entry sets one; empty in this program.
extern std::string_view g_empty_method_override_sv;

// Memory of the sampled entries, each standing for kEntrySampleWeight entries.
struct EntryMemoryStats {
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> live_bytes{0};
  std::atomic<uint64_t> destroyed{0};
};
extern EntryMemoryStats g_entry_memory_stats;
inline constexpr uint64_t kEntrySampleWeight = 128;

// The entry kind of an older tag set; nothing in this program creates one, only its sample store
// exists.
class Entry {
 public:
  static EntrySampleStore<Entry> entry_sample_store_;
};

}  // namespace tagging

namespace tagging2 {

class TagEntry;
namespace internal {
// A ReplaceEntry on top of `parent` that is never squashed; for tests that need chains of a
// known shape.
TagEntry* NewReplaceEntryWithoutSquashForTesting(TagEntry* parent, const OCMStringViews& ocm,
                                                 const tagging::ParsedTags& tags);
// The same for a CidEntry.
TagEntry* NewCidEntryWithoutSquashForTesting(TagEntry* parent,
                                             std::optional<std::string_view> user,
                                             std::optional<std::string_view> isolation_class,
                                             std::optional<std::string_view> service_class);
}  // namespace internal

// The largest entry that flattening builds; a larger flattened set keeps its OCM only.
inline constexpr uint64_t kMaxFlatEntryBytes = 49152;

// The request data shared by all entries of one root: a reference count at its start, two
// mutexes and two owned objects, one 64-byte line.
struct alignas(64) RootRecord {
  class Object {
   public:
    virtual ~Object() = default;
  };

  std::atomic<uint64_t> refs{1};
  core::Mutex first_mu;
  core::Mutex second_mu;
  std::unique_ptr<Object> first;
  std::unique_ptr<Object> second;
};

// A root id and, optionally, a counted reference to the root's record.
class RootIDHolder {
 public:
  RootIDHolder() = default;
  explicit RootIDHolder(uint64_t id) : id_(id) {}
  // Adopts the caller's reference to `record`.
  RootIDHolder(uint64_t id, RootRecord* record) : id_(id), record_(record) {}
  RootIDHolder(const RootIDHolder& other);
  RootIDHolder(RootIDHolder&& other) noexcept
      : id_(other.id_), record_(std::exchange(other.record_, nullptr)) {}
  RootIDHolder& operator=(const RootIDHolder& other);
  RootIDHolder& operator=(RootIDHolder&& other) noexcept;
  ~RootIDHolder() { Drop(); }

  uint64_t id() const { return id_; }
  RootRecord* record() const { return record_; }

 private:
  void Drop();

  uint64_t id_ = 0;
  RootRecord* record_ = nullptr;
};

// What an entry tells about one key on its own.
struct LookupAnswer {
  std::string_view value;
  bool usable = false;  // false: flatten the chain from this entry down to answer
  bool found = false;   // with usable: false means "not set here, ask the parent"
};

class TagEntry : public base::TagEntry {
 public:
  TagEntry(const TagEntry&) = delete;
  TagEntry& operator=(const TagEntry&) = delete;
  ~TagEntry() override;

  // Entries are allocated with their data area; this frees the whole block.
  static void operator delete(void* block) { ::operator delete(block); }

  // Only FlatEntry clones; the others answer null.
  virtual TagEntry* Clone(RootIDHolder root) const;
  // Appends the entry's tags, OCM included, to `out`.
  virtual void AppendTo(tagging::FlattenedEntry* out) const = 0;
  // Appends the entry's pairs only.
  virtual void AppendToInternal(tagging::FlattenedEntry* out) const = 0;
  virtual std::string DebugString() const;
  virtual void AppendDebugString(std::string* out) const;
  // 0: no opinion; 1: replacing `key` by `value` supersedes this entry; 2: nothing changes.
  virtual int ReplaceTagSubsumption(const util::PreHashedStringView& key,
                                    std::string_view value) const;
  virtual LookupAnswer FastGetTagValue(const util::PreHashedStringView& key) const;
  virtual LookupAnswer FastGetOriginator() const;
  virtual LookupAnswer FastGetCaller() const;
  virtual LookupAnswer FastGetMethod() const;
  // Whether the default tags go below this entry when it is the oldest of a chain.
  virtual bool add_default_tags() const;

  // Flattens the chain from `entry` (null: no entries, the default tags alone) into `out`; fills
  // `root` (when given) with the chain's root holder.
  static void AppendRecursively(const TagEntry* entry, tagging::FlattenedEntry* out,
                                RootIDHolder* root);
  // A FlatEntry without parent holding the live slots of `flat`.
  static TagEntry* TagEntryFromFlattenedEntry(const tagging::FlattenedEntry& flat,
                                              RootIDHolder root, bool sanitize);
  // A FlatEntry holding the whole flattened chain, default tags included.
  static TagEntry* BakeDefaultsAndSquash(const TagEntry* entry);
  // A new entry recording `ocm` and `tags` on top of `parent` (borrowed; may be null), or the
  // squashed chain.
  static TagEntry* NewReplaceEntry(TagEntry* parent, const OCMStringViews& ocm,
                                   const tagging::ParsedTags& tags, bool sanitize);
  static TagEntry* NewReplaceEntryInternal(TagEntry* parent, const OCMStringViews& ocm,
                                           const tagging::ParsedTags& tags, RootIDHolder root,
                                           bool sanitize);
  // A new "cid" entry on top of `parent`; an absent part is left as it is below.
  static TagEntry* NewCidEntry(TagEntry* parent, std::optional<std::string_view> user,
                               std::optional<std::string_view> isolation_class,
                               std::optional<std::string_view> service_class);

  // Drops one reference to `entry` (null allowed), releasing the chain below it as far as it is
  // no longer shared.
  static void Release(TagEntry* entry);

  TagEntry* parent() const { return parent_; }
  const RootIDHolder& root() const { return root_; }
  uint64_t hash() const { return hash_; }
  uint32_t root_size() const { return root_size_; }
  int32_t depth() const { return depth_; }
  uint64_t size() const { return size_; }
  bool sampled() const { return sampled_ != 0; }
  uint8_t sample_slot() const { return sample_slot_; }

  static tagging::EntrySampleStore<TagEntry> entry_sample_store_;

 protected:
  // Count 1; takes a reference on `parent`.
  TagEntry(uint64_t size, TagEntry* parent, RootIDHolder root);

  // A ReplaceEntry complete but for the squash decision.
  static TagEntry* BuildReplaceEntry(TagEntry* parent, const OCMStringViews& ocm,
                                     const tagging::ParsedTags& tags, RootIDHolder root,
                                     bool sanitize);
  // A CidEntry complete but for the squash decision.
  static TagEntry* BuildCidEntry(TagEntry* parent, std::optional<std::string_view> user,
                                 std::optional<std::string_view> isolation_class,
                                 std::optional<std::string_view> service_class);
  friend TagEntry* internal::NewReplaceEntryWithoutSquashForTesting(
      TagEntry* parent, const OCMStringViews& ocm, const tagging::ParsedTags& tags);
  friend TagEntry* internal::NewCidEntryWithoutSquashForTesting(
      TagEntry* parent, std::optional<std::string_view> user,
      std::optional<std::string_view> isolation_class,
      std::optional<std::string_view> service_class);

  // The memory statistics and the sample store's offer of a sampled entry, once it is complete.
  void RecordIfSampled();
  // Whether a fresh entry of `size` bytes on top of `parent` is to be squashed.
  static bool ShouldSquash(const TagEntry* parent, uint64_t size);
  // Returns `fresh`, or the squashed chain in its place (deleting `fresh`).
  static TagEntry* SquashIfDrawn(TagEntry* fresh, const TagEntry* parent);

  TagEntry* parent_;
  RootIDHolder root_;
  uint64_t hash_ = 0;
  uint32_t root_size_;
  int32_t depth_;
  uint64_t size_;
  uint8_t sampled_;
  uint8_t sample_slot_ = 0;
};

// The pairs and OCM of FlatEntry and ReplaceEntry (Derived), stored in the data area behind
// Derived's own fields.
template <typename Derived>
class KeyValueEntry : public TagEntry {
 public:
  int32_t num_pairs() const { return num_pairs_; }
  uint64_t key_hash(int i) const;
  std::string_view key(int i) const { return Range(offset(2 * i), offset(2 * i + 1)); }
  std::string_view value(int i) const { return Range(offset(2 * i + 1), offset(2 * i + 2)); }
  std::string_view originator() const { return Range(offset(2 * num_pairs_), originator_end_); }
  std::string_view caller() const { return Range(originator_end_, caller_end_); }
  std::string_view method() const { return Range(caller_end_, method_end_); }

  // Appends the pairs to `out`; returns the slot where they start.
  size_t CopyTo(tagging::FlattenedEntry* out) const;
  void AppendToInternal(tagging::FlattenedEntry* out) const override;

 protected:
  using TagEntry::TagEntry;
  // A copy of `other` without parent, holding `root`: same hash, sizes, depth and data area.
  KeyValueEntry(const KeyValueEntry& other, RootIDHolder root);

  // The key/value part starts Derived (single, non-virtual inheritance); the data area follows
  // Derived's own fields.
  const char* data() const {
    return reinterpret_cast<const char*>(this) + sizeof(Derived);
  }
  char* mutable_data() {
    return reinterpret_cast<char*>(this) + sizeof(Derived);
  }
  uint16_t offset(int i) const;
  std::string_view Range(uint16_t begin, uint16_t end) const {
    return std::string_view(data() + begin, end - begin);
  }
  // Appends "(KeyValueEntry k=v ...)"; values of personal-data keys are redacted.
  void AppendKeyValueDebugString(std::string* out) const;

  int32_t num_pairs_ = 0;
  uint16_t originator_end_ = 0;
  uint16_t caller_end_ = 0;
  uint16_t method_end_ = 0;
};

template <typename Derived>
class OCMEntryBase : public KeyValueEntry<Derived> {
 public:
  LookupAnswer FastGetTagValue(const util::PreHashedStringView& key) const override;
  LookupAnswer FastGetOriginator() const override;
  LookupAnswer FastGetCaller() const override;
  LookupAnswer FastGetMethod() const override;

  // Sets the structure hash from the entry's bytes, its parent's hash and `seed`.
  void SetHashUsingSeed(uint64_t seed);

 protected:
  // `size` bytes were allocated for the entry; copies the pairs and OCM into its data area.
  OCMEntryBase(uint64_t size, TagEntry* parent, const OCMStringViews& ocm,
               core::Span<const std::pair<util::PreHashedStringView, std::string_view>> pairs,
               RootIDHolder root);
  OCMEntryBase(const OCMEntryBase& other, RootIDHolder root)
      : KeyValueEntry<Derived>(other, std::move(root)) {}

  // Appends "(OCMEntryBase o c m (KeyValueEntry ...))".
  void AppendOCMDebugString(std::string* out) const;
  // Makes every value byte legal; one invalid_tag_value loss when any was not.
  void SanitizeValues();
  // Sets `out`'s originator, caller and method to this entry's non-empty ones.
  void AppendOCMTo(tagging::FlattenedEntry* out) const;
};

class FlatEntry final : public OCMEntryBase<FlatEntry> {
 public:
  TagEntry* Clone(RootIDHolder root) const override;
  void AppendTo(tagging::FlattenedEntry* out) const override;
  std::string DebugString() const override;
  void AppendDebugString(std::string* out) const override;
  bool add_default_tags() const override { return false; }

  int32_t incoming() const { return incoming_; }

 private:
  friend class TagEntry;
  FlatEntry(uint64_t size, const OCMStringViews& ocm,
            core::Span<const std::pair<util::PreHashedStringView, std::string_view>> pairs,
            RootIDHolder root, uint16_t incoming);
  // The block copy of Clone.
  FlatEntry(const FlatEntry& other, RootIDHolder root);

  uint16_t incoming_;
};

class ReplaceEntry final : public OCMEntryBase<ReplaceEntry> {
 public:
  void AppendTo(tagging::FlattenedEntry* out) const override;
  void AppendToInternal(tagging::FlattenedEntry* out) const override;
  std::string DebugString() const override;
  void AppendDebugString(std::string* out) const override;
  int ReplaceTagSubsumption(const util::PreHashedStringView& key,
                            std::string_view value) const override;

 private:
  friend class TagEntry;
  using OCMEntryBase<ReplaceEntry>::OCMEntryBase;
};

class CidEntry final : public TagEntry {
 public:
  void AppendTo(tagging::FlattenedEntry* out) const override;
  void AppendToInternal(tagging::FlattenedEntry*) const override {}
  std::string DebugString() const override;
  void AppendDebugString(std::string* out) const override;
  LookupAnswer FastGetTagValue(const util::PreHashedStringView& key) const override;
  LookupAnswer FastGetOriginator() const override;
  LookupAnswer FastGetCaller() const override;
  LookupAnswer FastGetMethod() const override;

  std::string_view text() const { return std::string_view(data(), text_length_); }
  bool has_usr() const { return has_usr_ != 0; }
  bool has_isolation_class() const { return has_isolation_class_ != 0; }
  bool has_service_class() const { return has_service_class_ != 0; }

 private:
  friend class TagEntry;
  CidEntry(uint64_t size, TagEntry* parent, std::optional<std::string_view> user,
           std::optional<std::string_view> isolation_class,
           std::optional<std::string_view> service_class);

  const char* data() const { return reinterpret_cast<const char*>(this) + sizeof(CidEntry); }
  char* mutable_data() { return reinterpret_cast<char*>(this) + sizeof(CidEntry); }
  bool all_parts() const { return has_usr_ && has_isolation_class_ && has_service_class_; }
  void SetCidHash();

  uint16_t usr_end_;
  uint16_t iso_end_;
  uint16_t text_length_;
  uint8_t has_usr_;
  uint8_t has_isolation_class_;
  uint8_t has_service_class_;
};

extern template class KeyValueEntry<FlatEntry>;
extern template class KeyValueEntry<ReplaceEntry>;
extern template class OCMEntryBase<FlatEntry>;
extern template class OCMEntryBase<ReplaceEntry>;

// The chain from `entry` down, newest first: at most kMaxDescribedEntries descriptions joined by
// "->" and a line break, then "->", a line break and "..." when the chain is longer.
std::string DescribeTagEntry(const TagEntry* entry);
inline constexpr int kMaxDescribedEntries = 99;

namespace internal {

// The low-level hash combination: x the low half, y the high half.
uint64_t Hash128to64(uint64_t x, uint64_t y);
// Hash128to64 (c, f), or 1 where that is 0: a structure hash is never 0.
uint64_t StructureHash(uint64_t c, uint64_t f);

}  // namespace internal
}  // namespace tagging2
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING2_TAG_ENTRY_H_
