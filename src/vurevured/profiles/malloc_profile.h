// Encoders of the memory allocator's profiles as pprof profiles. The one format accepted is the
// allocator's mmap profile (pcmalloc/mmap_profile.h): one entry per group of live mappings with
// seven extra values, which becomes one sample with the values virtual size, regions, resident,
// swapped and stale bytes, and numeric labels for the mapping's properties.
//
// Stateless and thread-safe; each call builds its own profile.
#ifndef VUREVURED_PROFILES_MALLOC_PROFILE_H_
#define VUREVURED_PROFILES_MALLOC_PROFILE_H_

#include <memory>

#include "base/synchronization_profiling.h"
#include "core/status/statusor.h"
#include "core/time/time.h"
#include "vurevured/profiles/proto/profile.msg.h"

namespace vurevured {
namespace profiles {

// The pprof form of an mmap profile (consumed in every case): UNIMPLEMENTED for null,
// INVALID_ARGUMENT for another format, UNKNOWN when the result fails its consistency check.
core::StatusOr<std::unique_ptr<Profile>> MakeMallocProfile(
    std::unique_ptr<const base::Profile> profile, core::Time start, core::Duration duration);

// The process's mmap profile (time and duration 0); NOT_FOUND when mmap profiling is off.
core::StatusOr<std::unique_ptr<Profile>> CollectMmapProto();

}  // namespace profiles
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_MALLOC_PROFILE_H_
