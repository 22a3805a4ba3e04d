// expvar::internal::GlobalState: the process-wide registry of exported-variable lists, indexed
// by full name (the lists of one name in registration order) and by base name. Ids are slots of a
// table and are reused, the most recently freed first. Created on first use, never destroyed;
// every operation takes the registry's mutex.
#ifndef STATS_IO_INTERNAL_GLOBAL_STATE_H_
#define STATS_IO_INTERNAL_GLOBAL_STATE_H_

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "stats/io/internal/exported_variable_list.h"

namespace expvar {
namespace internal {

// One registration. A reader that prints the list without the registry's mutex counts itself in
// `in_use`; unregistration waits until that count is 0.
template <typename T>
struct ProtectedState {
  explicit ProtectedState(T* list) : list(list) {}
  T* const list;
  int32_t in_use = 0;
  core::CondVar released;
  bool removed = false;
};

class GlobalState {
 public:
  static GlobalState* Get();

  // Registers `list`; returns its id.
  int32_t AddExportedVariableList(ExportedVariableList* list);
  // Unregisters the list registered as `id` (nothing when the slot is empty).
  void RemoveExportedVariableList(int32_t id, ExportedVariableList* list);

  // The lists registered under a full name, in registration order; under a base name, in no
  // order.
  std::vector<ExportedVariableList*> ListsNamed(std::string_view name);
  std::vector<ExportedVariableList*> ListsWithBaseName(std::string_view base_name);

 private:
  using State = ProtectedState<ExportedVariableList>;

  GlobalState();

  core::Mutex mutex_;
  // Keys view the name (or base name) of one of the entry's lists.
  std::unordered_map<std::string_view, std::vector<State*>> by_name_;
  std::unordered_map<std::string_view, std::unordered_set<State*>> by_base_name_;
  std::vector<State*> states_;  // by id; null for a free slot
  std::vector<int32_t> free_ids_;
};

}  // namespace internal
}  // namespace expvar

#endif  // STATS_IO_INTERNAL_GLOBAL_STATE_H_
