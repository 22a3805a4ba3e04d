// The flags of the core library's mutexes and cords.
#include <cstdlib>
#include <string>

#include "base/process_flags.h"
#include "core/flags/marshalling.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cordz_functions.h"

namespace core_vornel {

namespace {
constexpr int kDefaultDeadlockDetection = 2;
}  // namespace

// Accepts any integer: negative values act like 0, and values above 2 act like 2, so -1 ignores
// cycles and 5 aborts.
core::OnDeadlockCycle DeadlockModeFromFlag(int value) {
  if (value <= 0) return core::OnDeadlockCycle::kIgnore;
  if (value == 1) return core::OnDeadlockCycle::kReport;
  return core::OnDeadlockCycle::kAbort;
}

// Supplies the default of synch_deadlock_detection, so the environment can change it without a
// command-line flag. The number is passed on unclamped; DeadlockModeFromFlag later maps whatever
// it is to a mode.
int DeadlockDetectionDefault() {
  const char* env = getenv("VORNEL_SYNCH_DEADLOCK_DETECTION");
  int value = kDefaultDeadlockDetection;
  std::string error;
  // On a failed parse the constant is returned instead of `value`, so it does not matter what the
  // parse left there.
  if (env != nullptr && core::flags_internal::CoreParseFlag(env, &value, &error)) return value;
  return kDefaultDeadlockDetection;
}

}  // namespace core_vornel

namespace {

// Declared ahead because the two sides need each other: the flag definitions take the addresses of
// these functions, and their bodies read the flags.
void OnSynchCheckInvariantsChange();
void OnSynchDeadlockDetectionChange();
void OnCordzMeanIntervalChange();
void OnCopySharingThresholdChange();
void OnCordStealsFromRvalueStringsChange();
void OnCordEnabledRingBufferChange();
void OnCordShallowSubcordsChange();

}  // namespace

CORE_FLAG(bool, synch_check_invariants, false,
          "Check invariants set with Mutex::EnableInvariantDebugging()")
    .OnUpdate(&OnSynchCheckInvariantsChange);
CORE_FLAG(int, synch_deadlock_detection, core_vornel::DeadlockDetectionDefault(),
          "0 and opt mode: no deadlock reporting; 1: report potential deadlocks (dbg mode only); "
          "2: die on potential deadlock (dbg mode only)")
    .OnUpdate(&OnSynchDeadlockDetectionChange);
CORE_FLAG(int, cordz_mean_interval, 50000,
          "Sample 1 in every N Cords on average. Set to 0 to disable.")
    .OnUpdate(&OnCordzMeanIntervalChange);
CORE_FLAG(int, copy_sharing_threshold, 512,
          "Deprecated. Below this size, copying between data buffers or cords copies the bytes; "
          "from this size on it shares the blocks.")
    .OnUpdate(&OnCopySharingThresholdChange);
CORE_FLAG(bool, cord_steals_from_rvalue_strings, false,
          "Whether making, assigning, appending or prepending a cord from a movable string takes "
          "the string's storage as one external chunk instead of copying it into flat chunks.")
    .OnUpdate(&OnCordStealsFromRvalueStringsChange);
CORE_FLAG(bool, cord_enable_ring_buffer, false,
          "Enable Cord ring buffer logic. Ignored if cord_enable_btree is set")
    .OnUpdate(&OnCordEnabledRingBufferChange);
CORE_FLAG(bool, cord_shallow_subcords, false, "Enable shallow subcords for ring buffers")
    .OnUpdate(&OnCordShallowSubcordsChange);
// A retired flag keeps its name known, so command lines that still pass it are not rejected as
// undefined, but it has no value for the program to read.
CORE_RETIRED_FLAG(bool, cord_enable_btree);

namespace {

void OnSynchCheckInvariantsChange() {
  core::EnableMutexInvariantDebugging(core::GetFlag(FLAGS_synch_check_invariants));
}
void OnSynchDeadlockDetectionChange() {
  // The library takes a mode, not a number, so the flag's value is converted first; each update
  // repeats the conversion.
  core::SetMutexDeadlockDetectionMode(
      core_vornel::DeadlockModeFromFlag(core::GetFlag(FLAGS_synch_deadlock_detection)));
}
void OnCordzMeanIntervalChange() {
  core::cord_internal::set_cordz_mean_interval(core::GetFlag(FLAGS_cordz_mean_interval));
}
void OnCopySharingThresholdChange() {
  // Relaxed order is enough here and in the stores below, because each publishes a single
  // independent value and no other data has to become visible with it. Threads already running may
  // go on using the old value for a moment.
  core::cord_internal::copy_sharing_threshold.store(core::GetFlag(FLAGS_copy_sharing_threshold),
                                                    std::memory_order_relaxed);
}
void OnCordStealsFromRvalueStringsChange() {
  core::cord_internal::cord_steals_from_rvalue_strings.store(
      core::GetFlag(FLAGS_cord_steals_from_rvalue_strings), std::memory_order_relaxed);
}
void OnCordEnabledRingBufferChange() {
  core::cord_internal::cord_ring_buffer_enabled.store(core::GetFlag(FLAGS_cord_enable_ring_buffer),
                                                      std::memory_order_relaxed);
}
void OnCordShallowSubcordsChange() {
  core::cord_internal::shallow_subcords_enabled.store(core::GetFlag(FLAGS_cord_shallow_subcords),
                                                      std::memory_order_relaxed);
}

}  // namespace

// The link interface of the base library names this, so the flags above exist in every program.
extern "C" {
// A const variable at namespace scope has internal linkage by default, so this declaration is
// needed to make the name visible to the linker. Only the name matters, not the value: a reference
// to it pulls this object file, and with it the flag registrations, out of a static library.
extern const char VornelRuntimeCoreFlagsLinked;
const char VornelRuntimeCoreFlagsLinked = 0;
}
