/*
 * Holds the registry behind ErrorSpace::Register and ErrorSpace::Find, and the texts and codes of
 * the generic space. Registration before the first real lookup only queues a getter; that lookup
 * drains the queue into a map published through an atomic pointer. From then on Register writes to
 * a second map under space_lock, and Find consults it only after the published map misses.
 */
#include "util/task/error_space.h"

#include <atomic>
#include <string>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/synchronization/mutex.h"

namespace util {
namespace {

using SpaceMap = core::flat_hash_map<std::string, const ErrorSpace*>;

constexpr std::string_view kGenericName = "generic";

constexpr std::string_view kCodeNames[] = {
    "OK",          "cancelled",         "unknown",        "invalid_argument",
    "deadline_exceeded", "not_found",   "already_exists", "permission_denied",
    "resource_exhausted", "failed_precondition", "aborted", "out_of_range",
    "unimplemented", "internal",        "unavailable",    "data_loss",
    "unauthenticated",
};
constexpr int kLastCanonicalCode = 16;

// Guards pending_static_spaces, the building of the static map and dynamic_spaces.
constinit core::Mutex space_lock;
// A plain pointer with a constant initialiser, so Register can run from another file's static
// initialisers before this file's own have run.
std::vector<ErrorSpaceGetter>* pending_static_spaces = nullptr;
// Published complete (release) and never changed afterwards; read without the lock.
std::atomic<const SpaceMap*> static_spaces{nullptr};
SpaceMap* dynamic_spaces = nullptr;

void ProcessStaticRegistrations() {
  core::MutexLock lock(&space_lock);
  // Several threads may see no map and arrive here together; those that get the lock later find
  // the work done and leave.
  if (static_spaces.load(std::memory_order_relaxed) != nullptr) return;
  auto* map = new SpaceMap;
  if (pending_static_spaces != nullptr) {
    map->reserve(pending_static_spaces->size());
    for (ErrorSpaceGetter getter : *pending_static_spaces) {
      const ErrorSpace* space = getter();
      if (space->SpaceName() == kGenericName) continue;
      (*map)[std::string(space->SpaceName())] = space;  // the last registration of a name wins
    }
    delete pending_static_spaces;
    pending_static_spaces = nullptr;
  }
  static_spaces.store(map, std::memory_order_release);
}

}  // namespace

std::string GenericErrorSpace::code_to_string(int code) {
  if (code >= 0 && code <= kLastCanonicalCode) return std::string(kCodeNames[code]);
  // The reserved value 20 reads "unknown", while other values outside 0..16 print as numbers, such
  // as "17".
  if (code == error::DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_) {
    return "unknown";
  }
  return std::to_string(code);
}

core::StatusCode GenericErrorSpace::canonical_code(int code) {
  if (code >= 0 && code <= kLastCanonicalCode) return static_cast<core::StatusCode>(code);
  return core::StatusCode::kUnknown;
}

const ErrorSpace* CanonicalErrorSpace() { return ErrorSpace::GetBase<GenericErrorSpace>(); }

template struct ErrorSpace::Registerer<GenericErrorSpace>;

bool ErrorSpace::Register(ErrorSpaceGetter getter) {
  core::MutexLock lock(&space_lock);
  // Relaxed order is enough because the pointer is only stored with space_lock held.
  if (static_spaces.load(std::memory_order_relaxed) == nullptr) {
    if (pending_static_spaces == nullptr) pending_static_spaces = new std::vector<ErrorSpaceGetter>;
    pending_static_spaces->push_back(getter);
    return true;
  }
  const ErrorSpace* space = getter();
  if (space->SpaceName() == kGenericName) return true;
  if (dynamic_spaces == nullptr) dynamic_spaces = new SpaceMap;
  (*dynamic_spaces)[std::string(space->SpaceName())] = space;
  return true;
}

const ErrorSpace* ErrorSpace::Find(std::string_view name) {
  if (name == kGenericName) return CanonicalErrorSpace();
  const SpaceMap* statics = static_spaces.load(std::memory_order_acquire);
  if (statics == nullptr) {
    ProcessStaticRegistrations();
    // Never null here: ProcessStaticRegistrations returns only once a map is published, even if
    // nothing was registered.
    statics = static_spaces.load(std::memory_order_acquire);
  }
  // A hit here hides a dynamic entry of the same name, so a late registration cannot replace a
  // static one.
  if (auto it = statics->find(name); it != statics->end()) return it->second;
  core::ReaderMutexLock lock(&space_lock);
  if (dynamic_spaces == nullptr) return nullptr;
  auto it = dynamic_spaces->find(name);
  return it == dynamic_spaces->end() ? nullptr : it->second;
}

}  // namespace util
