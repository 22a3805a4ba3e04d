// The test-value hook: production code passes a labelled value through InternalAdjust so that a
// test could replace it, after testing the switch internal_enable, which stays false until value
// adjusters are installed. Adjusters live in a map from label to entry that exists only once one is
// registered; nothing in this program registers one, so every call leaves its value unchanged and
// logs nothing. Thread-safe: the map lock is held only to find an entry and to count its users;
// an adjuster runs unlocked, and an entry removed while in use is freed by its last user.
#ifndef UTIL_TESTING_TESTVALUE_H_
#define UTIL_TESTING_TESTVALUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace testing {
namespace testvalue {

struct MapEntry {
  uint64_t type_id = 0;             // the value type the adjuster expects
  bool registered = true;           // false once removed while in use
  int32_t in_use = 0;               // running adjustments
  std::function<void(void*)> adjuster;
  std::function<void()> on_done;    // run when a removed entry's last adjustment ends
};

// Whether value adjusters may be installed; callers skip InternalAdjust while it is false.
inline std::atomic<bool> internal_enable{false};

// Runs the adjuster registered for `label` on `value`, whose type is `type_id`; a registered
// adjuster of another type is fatal ("type mismatch for label ...").
void InternalAdjust(std::string_view label, uint64_t type_id, void* value);

}  // namespace testvalue
}  // namespace testing

#endif  // UTIL_TESTING_TESTVALUE_H_
