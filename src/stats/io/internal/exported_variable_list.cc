/*
 * Derives a list's canonical and base names, writes values in the export's quoting and keeps the
 * process-wide registry. The constructor only fills in the list's fields; Initialize hands the
 * list to GlobalState, and the id it gets back is what Destroy later uses to remove it. One mutex
 * guards the registry, which reaches each registered list's State by id, by full name and by base
 * name. The index keys are views of strings inside the lists, so a removal must re-key a shared
 * entry before the departing list frees its string.
 */
#include "stats/io/internal/exported_variable_list.h"

#include <algorithm>
#include <cstring>

#include "base/stack_trace_dump.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "stats/io/internal/global_state.h"

VORNEL_DEFINE_bool(output_all_variables_with_same_name, false,
                   "If true, when it is requested to print a variable given a name, it will print "
                   "all variables with the same name instead of only one of them.");
VORNEL_DEFINE_bool(expvar_retain_newlines_in_varz_output, false,
                   "The varz/tpvz export format is line-oriented, and most parsers don't expect "
                   "newlines in the value.  As of August 2020, any uses of "
                   "ExportedVariableList::PrintQuotedString will strip newlines from values.  Use "
                   "this flag to revert to the previous behaviour.  Alternately consider "
                   "collecting the value via pylonex rather than varz if it is exposed on both.");

namespace {

constexpr char kDocMarker = '\001';
constexpr std::string_view kHiddenPrefix = "hidden";
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

}  // namespace

ExportedVariableList::ExportedVariableList(std::string_view name, core::Mutex* mutex,
                                           const char* doc)
    : mutex_(mutex), name_(CanonicalizeName(name)) {
  base_name_ = name_.substr(0, name_.find('{'));
  hidden_ = name_.size() >= kHiddenPrefix.size() && name_.starts_with(kHiddenPrefix);
  if (doc == nullptr || doc[0] == '\0') return;
  if (doc[0] == kDocMarker) {
    // Points past the marker into the caller's text without copying it, so that text must outlive
    // the list. EV_DOC("") leaves only the marker, and doc_ stays null.
    if (doc[1] != '\0') doc_ = doc + 1;
    return;
  }
  LOG(ERROR) << "/varz docstrings should be created with the EV_DOC macro."
             << "  Ignoring " << name_ << ": \"" << doc << "\"";
}

// Does not unregister: the derived part is already gone here, so derived destructors call Destroy
// themselves.
ExportedVariableList::~ExportedVariableList() = default;

void ExportedVariableList::Initialize() {
  VLOG(8) << "Creating exported variable list: " << static_cast<const void*>(this)
          << "\nStacktrace is: " << base::CurrentStackTrace();
  // From here on name_ and base_name_ must not change, because the registry's keys may view them.
  id_ = expvar::internal::GlobalState::Get()->AddExportedVariableList(this);
}

void ExportedVariableList::Destroy() {
  // Registered ids start at 0, and id_ is -1 both before Initialize and after Destroy, so either
  // misuse fails here.
  CHECK(id_ >= 0) << "Destroy() called twice, maybe an ODR problem. ";
  expvar::internal::GlobalState::Get()->RemoveExportedVariableList(id_, this);
  id_ = -1;
  mutex_ = nullptr;
}

std::string ExportedVariableList::CanonicalizeName(std::string_view name) {
  const size_t open = name.find('{');
  const size_t close = name.rfind('}');
  // Taking the first "{" and the last "}" keeps adjacent label groups together: in "x{a}{b}y" they
  // are at 1 and 6, which gives "x", "y", then "{a}{b}". A name that ends in its last "}" has no
  // suffix to move.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 1 == name.size()) {
    return std::string(name);
  }
  std::string canonical(name.substr(0, open));
  canonical.append(name.substr(close + 1));
  canonical.append(name.substr(open, close + 1 - open));
  return canonical;
}

void ExportedVariableList::PrintQuotedString(std::string_view text, IOBuffer* out) {
  if (text.empty()) return;
  // Decided on the raw text, so "end\n" is quoted even when its only white space is then dropped.
  const bool quoted = text.find_first_of(kWhitespace) != std::string_view::npos;
  const std::string_view dropped =
      FLAGS_expvar_retain_newlines_in_varz_output ? std::string_view("\"")
                                                  : std::string_view("\"\n");
  if (quoted) out->Append("\"", 1);
  size_t i = 0;
  while (i < text.size()) {
    const size_t run = std::min(text.find_first_of(dropped, i), text.size());
    out->Append(text.data() + i, run - i);
    if (run == text.size()) break;
    const size_t end = std::min(text.find_first_not_of(dropped, run), text.size());
    const bool had_newline = text.substr(run, end - run).find('\n') != std::string_view::npos;
    // In a"\nb the dropped run covers positions 1 and 2 and holds a newline, so one blank keeps
    // the words apart. A run at the end adds none, but one at the start does.
    if (had_newline && end < text.size()) out->Append(" ", 1);
    i = end;
  }
  if (quoted) out->Append("\"", 1);
}

void ExportedVariableList::PrintQuotedString(const char* text, IOBuffer* out) {
  PrintQuotedString(std::string_view(text == nullptr ? "(null)" : text), out);
}

namespace expvar {
namespace internal {
namespace {

constexpr size_t kInitialBuckets = 1024;

// Drops `state` from the entry of `key` in `index`; when the entry's key viewed the removed
// list's string, re-keys the entry by the same text in a remaining list.
template <typename Index, typename Erase, typename KeyOf>
void RemoveFromIndex(Index* index, std::string_view key, const std::string& removed_key_string,
                     Erase erase, KeyOf key_of) {
  auto it = index->find(key);
  if (it == index->end()) return;
  erase(&it->second);
  if (it->second.empty()) {
    index->erase(it);
    return;
  }
  // Compares addresses, not text: lists of one name hold equal strings, and the key would dangle
  // only if it views the departing list's copy.
  if (it->first.data() != removed_key_string.data()) return;
  auto node = index->extract(it);
  node.key() = key_of(node.mapped());
  index->insert(std::move(node));
}

}  // namespace

GlobalState* GlobalState::Get() {
  // Never deleted, so lists with static storage can still unregister while the process exits.
  static GlobalState* const state = new GlobalState();
  return state;
}

GlobalState::GlobalState() {
  by_name_.max_load_factor(1.0);
  by_name_.reserve(kInitialBuckets);
  by_base_name_.max_load_factor(1.0);
  by_base_name_.reserve(kInitialBuckets);
}

int32_t GlobalState::AddExportedVariableList(ExportedVariableList* list) {
  auto* state = new State(list);
  core::MutexLock lock(&mutex_);
  int32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
    states_[id] = state;
  } else {
    id = static_cast<int32_t>(states_.size());
    states_.push_back(state);
  }
  // The first list of a name supplies the key's string; later ones only append, which keeps
  // registration order.
  by_name_[list->name()].push_back(state);
  by_base_name_[list->base_name()].insert(state);
  return id;
}

void GlobalState::RemoveExportedVariableList(int32_t id, ExportedVariableList* list) {
  core::MutexLock lock(&mutex_);
  if (id < 0 || id >= static_cast<int32_t>(states_.size()) || states_[id] == nullptr) return;
  State* state = states_[id];
  state->removed = true;
  RemoveFromIndex(
      &by_name_, list->name(), list->name(),
      [state](std::vector<State*>* states) {
        states->erase(std::find(states->begin(), states->end(), state));
      },
      [](const std::vector<State*>& states) {
        return std::string_view(states.front()->list->name());
      });
  RemoveFromIndex(
      &by_base_name_, list->base_name(), list->base_name(),
      [state](std::unordered_set<State*>* states) { states->erase(state); },
      [](const std::unordered_set<State*>& states) {
        return std::string_view((*states.begin())->list->base_name());
      });
  // The state is out of the slot and both indexes before the wait below, so no new lookup can find
  // it. The id can be reused meanwhile, because the local pointer still holds the state.
  states_[id] = nullptr;
  free_ids_.push_back(id);
  while (state->in_use > 0) state->released.Wait(&mutex_);
  delete state;
}

std::vector<ExportedVariableList*> GlobalState::ListsNamed(std::string_view name) {
  core::MutexLock lock(&mutex_);
  std::vector<ExportedVariableList*> lists;
  // Uses find because operator[] would insert an entry whose key views the caller's text.
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return lists;
  for (State* state : it->second) lists.push_back(state->list);
  return lists;
}

std::vector<ExportedVariableList*> GlobalState::ListsWithBaseName(std::string_view base_name) {
  core::MutexLock lock(&mutex_);
  std::vector<ExportedVariableList*> lists;
  auto it = by_base_name_.find(base_name);
  if (it == by_base_name_.end()) return lists;
  for (State* state : it->second) lists.push_back(state->list);
  return lists;
}

}  // namespace internal
}  // namespace expvar
