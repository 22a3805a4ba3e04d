// The lazy DFA: whether a flattened program matches a text and where the match ends (or, over a
// reverse program, where it starts), without submatches.
//
// States are built one transition at a time and kept in a cache bounded by a memory budget; a
// full cache is thrown away and the search goes on, or gives up when it has to start over too
// often (see dfa_should_bail_when_slow).
//
// Thread safety: any number of threads may search one DFA at once. Transitions and start states
// are read without locks (acquire loads of pointers published with release stores); new states
// are made under the state mutex; a search holds the cache mutex as a reader, and a reset takes
// it as the writer. Searches allocate when they make states; a reset frees them all.
#ifndef REX_DFA_H_
#define REX_DFA_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/container/flat_hash_set.h"
#include "core/synchronization/mutex.h"
#include "rex/concurrent/counting_mutex.h"
#include "rex/prog.h"
#include "rex/sparse_set.h"

namespace rex {

// Whether a search whose cache fills again within 10 bytes per cached state of the previous
// reset gives up (initially true). Many-match searches never give up.
extern std::atomic<bool> dfa_should_bail_when_slow;

class DFA {
 public:
  DFA(Prog* prog, Prog::MatchKind kind, int64_t max_mem);
  ~DFA();
  DFA(const DFA&) = delete;
  DFA& operator=(const DFA&) = delete;

  // False when the budget left no room for 20 states: every search then fails.
  bool ok() const { return !init_failed_; }
  Prog::MatchKind kind() const { return kind_; }

  // Searches text within context. On a match *ep is where it ends (a backward search: where it
  // starts); want_earliest_match stops at the first position that is known to match. *failed is
  // set when the search gave up. In many-match mode, matches receives the ids of the patterns
  // that matched.
  bool Search(std::string_view text, std::string_view context, bool anchored,
              bool want_earliest_match, bool run_forward, bool* failed, const char** ep,
              SparseSet* matches);

  // For tests: the states in the cache and the budgets.
  size_t CachedStatesForTesting();
  int64_t state_budget() const { return state_budget_; }

  struct State;
  class RWLocker;
  class StateSaver;
  class Workq;

 private:
  struct StateHash {
    size_t operator()(const State* s) const;
  };
  struct StateEqual {
    bool operator()(const State* a, const State* b) const;
  };
  using StateSet = core::flat_hash_set<State*, StateHash, StateEqual>;

  struct SearchParams {
    SearchParams(std::string_view text, std::string_view context, RWLocker* cache_lock)
        : text(text), context(context), cache_lock(cache_lock) {}
    std::string_view text;
    std::string_view context;
    bool anchored = false;
    bool can_prefix_accel = false;
    bool want_earliest_match = false;
    bool run_forward = false;
    State* start = nullptr;
    RWLocker* cache_lock;
    bool failed = false;
    const char* ep = nullptr;
    SparseSet* matches = nullptr;
  };

  // Start slots: 2 * context kind + 1 when anchored.
  enum {
    kStartBeginText = 0,
    kStartBeginLine = 2,
    kStartAfterWordChar = 4,
    kStartAfterNonWordChar = 6,
    kMaxStart = 8,
    kStartAnchored = 1,
  };

  State* WorkqToCachedState(Workq* q, Workq* mq, uint32_t flag);
  State* CachedState(const int* inst, int ninst, uint32_t flag);
  void ClearCache();
  void StateToWorkq(State* s, Workq* q);
  void AddToQueue(Workq* q, int id, uint32_t flag);
  void RunWorkqOnEmptyString(Workq* oldq, Workq* newq, uint32_t flag);
  void RunWorkqOnByte(Workq* oldq, Workq* newq, int c, uint32_t flag, bool* ismatch);
  State* RunStateOnByte(State* s, int c);
  State* RunStateOnByteLocked(State* s, int c);
  void ResetCache(RWLocker* cache_lock);
  bool AnalyzeSearch(SearchParams* params);
  bool AnalyzeSearchHelper(SearchParams* params, std::atomic<State*>* slot, uint32_t flags);
  bool FastSearchLoop(SearchParams* params);
  template <bool can_prefix_accel, bool want_earliest_match, bool run_forward>
  bool InlinedSearchLoop(SearchParams* params);
  void AddMatchIds(State* s, SparseSet* matches);

  int ByteMap(int c) const {
    return c == 256 ? prog_->bytemap_range() : prog_->bytemap()[c];
  }

  Prog* const prog_;
  const Prog::MatchKind kind_;
  bool init_failed_ = false;
  int nmark_ = 0;

  core::Mutex mutex_;  // guards q0_, q1_, stack_ and state creation
  Workq* q0_ = nullptr;
  Workq* q1_ = nullptr;
  int* stack_ = nullptr;
  int nstack_ = 0;

  concurrent::CountingMutex cache_mutex_;
  int64_t mem_budget_;
  int64_t state_budget_ = 0;
  StateSet state_cache_;
  std::atomic<State*> start_[kMaxStart];
};

}  // namespace rex

#endif  // REX_DFA_H_
