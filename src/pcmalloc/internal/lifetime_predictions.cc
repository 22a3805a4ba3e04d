/*
 * Parses the lifetime option text and keeps a chained hash table of per-site statistics. A lookup
 * hashes the stack outside the lock, then under it finds the entry or evicts, grows the table and
 * links a new one, and finally moves the entry to the tail of the recency list, so the head is the
 * next to evict. The table's own reference and those of callers are dropped through one helper,
 * which frees the entry at zero. Storage comes from one arena shared by the databases of the
 * process.
 */
#include "pcmalloc/internal/lifetime_predictions.h"

#include <cstring>
#include <new>

#include "core/container/hash.h"
#include "core/strings/numbers.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

using core::base_internal::LowLevelAlloc;
using core::base_internal::SpinLockHolder;

constexpr size_t kLifetimeInitialBuckets = 16;

// The next field of `text` up to ';' (the rest when there is none); false past the last field.
bool NextLifetimeOptionField(std::string_view* text, bool* more, std::string_view* field) {
  if (!*more) return false;
  const size_t at = text->find(';');
  if (at == std::string_view::npos) {
    *field = *text;
    *more = false;
    return true;
  }
  *field = text->substr(0, at);
  // More stays set even when nothing follows the separator, so "enabled;" yields "enabled" and
  // then an empty second field, which the caller rejects.
  text->remove_prefix(at + 1);
  return true;
}

}  // namespace

LifetimePredictionOptions LifetimePredictionOptions::FromFlag(std::string_view text) {
  // Only the bare word is accepted here. "disabled;always_region" falls through to the field
  // parser, which does not know "disabled" as a mode and returns the error value.
  if (text == "disabled") return LifetimePredictionOptions();
  LifetimePredictionOptions bad;
  bad.error_ = true;

  LifetimePredictionOptions opts;
  bool more = true;
  std::string_view field;
  // The result can be ignored: more starts true, so the first call gives a field even for an empty
  // text.
  NextLifetimeOptionField(&text, &more, &field);
  if (field == "enabled") {
    opts.mode_ = Mode::kEnabled;
  } else if (field == "counterfactual") {
    opts.mode_ = Mode::kCounterfactual;
  } else {
    return bad;
  }
  if (NextLifetimeOptionField(&text, &more, &field)) {
    if (field == "always_region") {
      opts.strategy_ = Strategy::kAlwaysRegion;
    } else if (field == "predict_region") {
      opts.strategy_ = Strategy::kPredictRegion;
    } else {
      return bad;
    }
  }
  if (NextLifetimeOptionField(&text, &more, &field)) {
    int32_t ms;
    if (!core::numbers_internal::safe_strto32_base(field, &ms, 10)) return bad;
    opts.threshold_ = core::Milliseconds(ms);
  }
  // A separator after the third field leaves more set, so "counterfactual;always_region;250;1" is
  // refused instead of having its tail dropped.
  if (more) return bad;
  return opts;
}

void LifetimePredictionOptions::Print(Printer* out) const {
  switch (mode_) {
    case Mode::kDisabled:
      out->Append("disabled");
      break;
    case Mode::kEnabled:
    case Mode::kCounterfactual:
      out->Append(mode_ == Mode::kEnabled ? "enabled / " : "counterfactual / ",
                  strategy_ == Strategy::kPredictRegion ? "short-lived regions" : "always region");
      break;
  }
  if (error_) out->Append(" (default due to flag parse error!)");
}

bool operator==(const LifetimeDatabase::Key& a, const LifetimeDatabase::Key& b) {
  // Depths are compared first, so the byte count is valid for both stacks; frames beyond the depth
  // are never read, as they may be uninitialised.
  return a.depth == b.depth &&
         std::memcmp(a.stack, b.stack, static_cast<size_t>(a.depth) * sizeof(void*)) == 0;
}

LifetimeDatabase::ArenaStats& LifetimeDatabase::arena_stats() {
  static ArenaStats stats;
  return stats;
}

LowLevelAlloc::Arena* LifetimeDatabase::GetArena() {
  static std::atomic<LowLevelAlloc::Arena*> arena{nullptr};
  LowLevelAlloc::Arena* a = arena.load(std::memory_order_acquire);
  if (a != nullptr) return a;
  LowLevelAlloc::Arena* fresh = LowLevelAlloc::NewArena(0);
  // On failure the exchange stores the winner's arena in a, which is what the last line returns.
  if (arena.compare_exchange_strong(a, fresh, std::memory_order_acq_rel)) return fresh;
  // Another thread made it first: ours has no blocks yet.
  LowLevelAlloc::DeleteArena(fresh);
  return a;
}

void* LifetimeDatabase::ArenaAlloc(size_t bytes) {
  void* p = LowLevelAlloc::AllocWithArena(bytes, GetArena());
  if (p != nullptr) {
    // The requested size is counted, so ArenaFree must be given the same size for the total to
    // return to where it was.
    arena_stats().bytes_in_use.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  return p;
}

void LifetimeDatabase::ArenaFree(void* p, size_t bytes) {
  // The first growth of a table gets here with null, as there is no old bucket array yet.
  if (p == nullptr) return;
  LowLevelAlloc::Free(p);
  arena_stats().bytes_in_use.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

LifetimeDatabase::~LifetimeDatabase() {
  SpinLockHolder h(&lock_);
  for (size_t b = 0; b < bucket_count_; ++b) {
    for (Node* n = buckets_[b]; n != nullptr;) {
      Node* next = n->next;
      LifetimeStats* s = n->value;
      // Unlinked before its reference is dropped: an entry a caller still holds outlives this
      // database and its list.
      TList<LifetimeStats>::remove(s);
      ArenaFree(n, sizeof(Node));
      DropReference(s);
      n = next;
    }
  }
  ArenaFree(buckets_, bucket_count_ * sizeof(Node*));
  buckets_ = nullptr;
  bucket_count_ = 0;
  size_ = 0;
}

bool LifetimeDatabase::ReserveOneMore() {
  // Keeps the load factor at 1 or less: the 17th entry doubles 16 buckets to 32. Eviction runs
  // first, so the array stops growing at 1024. Without memory the old table stays as it was.
  if (size_ + 1 <= bucket_count_) return true;
  const size_t count = bucket_count_ == 0 ? kLifetimeInitialBuckets : bucket_count_ * 2;
  Node** fresh = static_cast<Node**>(ArenaAlloc(count * sizeof(Node*)));
  if (fresh == nullptr) return false;
  for (size_t b = 0; b < count; ++b) fresh[b] = nullptr;
  for (size_t b = 0; b < bucket_count_; ++b) {
    for (Node* n = buckets_[b]; n != nullptr;) {
      Node* next = n->next;
      // The stored hash is reduced again by the new count, so keys need not be rehashed.
      Node** slot = &fresh[n->hash % count];
      n->next = *slot;
      *slot = n;
      n = next;
    }
  }
  ArenaFree(buckets_, bucket_count_ * sizeof(Node*));
  buckets_ = fresh;
  bucket_count_ = count;
  return true;
}

LifetimeStats* LifetimeDatabase::LookupOrAddLifetimeStats(const Key* key) {
  const size_t hash = core::Hash<Key>{}(*key);
  SpinLockHolder h(&lock_);
  LifetimeStats* s = nullptr;
  if (bucket_count_ != 0) {
    for (Node* n = buckets_[hash % bucket_count_]; n != nullptr; n = n->next) {
      // The full hash is checked first, which spares most stack comparisons within a chain.
      if (n->hash == hash && n->key == *key) {
        s = n->value;
        break;
      }
    }
  }
  if (s != nullptr) {
    TList<LifetimeStats>::remove(s);
  } else {
    // Both calls change the chains or the bucket array, so the slot for the new node is computed
    // only after them.
    MaybeEvictLRU();
    if (!ReserveOneMore()) return nullptr;
    void* entry = ArenaAlloc(sizeof(LifetimeStats));
    if (entry == nullptr) return nullptr;
    Node* node = static_cast<Node*>(ArenaAlloc(sizeof(Node)));
    if (node == nullptr) {
      ArenaFree(entry, sizeof(LifetimeStats));
      return nullptr;
    }
    s = new (entry) LifetimeStats();
    node->hash = hash;
    node->key.depth = key->depth;
    std::memcpy(node->key.stack, key->stack, static_cast<size_t>(key->depth) * sizeof(void*));
    node->value = s;
    Node** slot = &buckets_[hash % bucket_count_];
    node->next = *slot;
    *slot = node;
    ++size_;
  }
  // A found entry was unlinked above and a new one was never linked, so both join at the tail. A
  // new entry starts with the table's reference and leaves here with a count of 2.
  lru_.append(s);
  ++s->refcount_;
  return s;
}

void LifetimeDatabase::MaybeEvictLRU() {
  if (size_ < kMaxDatabaseSize) return;
  ++n_evictions_;
  LifetimeStats* victim = lru_.first();
  TList<LifetimeStats>::remove(victim);
  Node** link = nullptr;
  // An entry does not record its bucket, so the whole table is searched. Keeping the address of
  // the link lets the node be unlinked alike at the head or inside a chain.
  for (size_t b = 0; b < bucket_count_ && link == nullptr; ++b) {
    for (Node** l = &buckets_[b]; *l != nullptr; l = &(*l)->next) {
      if ((*l)->value == victim) {
        link = l;
        break;
      }
    }
  }
  // Every entry of the recency list is in the table.
  if (link == nullptr) Crash(kCrashPlain, __FILE__, __LINE__, "false");
  Node* node = *link;
  *link = node->next;
  ArenaFree(node, sizeof(Node));
  --size_;
  DropReference(victim);
}

void LifetimeDatabase::DropReference(LifetimeStats* stats) {
  // Takes no lock itself, because eviction and the destructor call it with the lock already held.
  if (--stats->refcount_ == 0) {
    stats->~LifetimeStats();
    ArenaFree(stats, sizeof(LifetimeStats));
  }
}

void LifetimeDatabase::RemoveLifetimeStatsReference(LifetimeStats* stats) {
  SpinLockHolder h(&lock_);
  DropReference(stats);
}

size_t LifetimeDatabase::size() const {
  SpinLockHolder h(&lock_);
  return size_;
}

uint64_t LifetimeDatabase::evictions() const {
  SpinLockHolder h(&lock_);
  return n_evictions_;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
