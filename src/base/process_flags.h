// The process-wide flags that tune the core library's mutexes, cords and hash-table sampler. Each
// flag's update callback pushes its value into the core library on every change (also at
// registration); a listener copies changes made inside the sampler back into the three
// hashtablez flags. Thread-safe.
#ifndef BASE_PROCESS_FLAGS_H_
#define BASE_PROCESS_FLAGS_H_

#include <cstdint>

#include "core/flags/flag.h"
#include "core/synchronization/mutex.h"

CORE_DECLARE_FLAG(bool, synch_check_invariants);
CORE_DECLARE_FLAG(int, synch_deadlock_detection);
CORE_DECLARE_FLAG(int, cordz_mean_interval);
CORE_DECLARE_FLAG(int, copy_sharing_threshold);
CORE_DECLARE_FLAG(bool, cord_steals_from_rvalue_strings);
CORE_DECLARE_FLAG(bool, cord_enable_ring_buffer);
CORE_DECLARE_FLAG(bool, cord_shallow_subcords);
CORE_DECLARE_FLAG(bool, hashtablez_sample_enabled);
CORE_DECLARE_FLAG(int, hashtablez_sample_parameter);
CORE_DECLARE_FLAG(int, hashtablez_max_samples);

namespace core_vornel {

// Called by the start-up sequence before flags are parsed.
void InitFlags();
// Installs the listener that copies the sampler's configuration into the hashtablez flags.
void InitHashtablezFlags();

// The deadlock-detection mode of a flag value: <= 0 ignore, 1 report, >= 2 abort.
core::OnDeadlockCycle DeadlockModeFromFlag(int value);
// The default of synch_deadlock_detection: VORNEL_SYNCH_DEADLOCK_DETECTION when it parses as an
// int, else 2.
int DeadlockDetectionDefault();

}  // namespace core_vornel

#endif  // BASE_PROCESS_FLAGS_H_
