// The system files that the huge-page remapping reads. Tests point them at fixtures; the process
// otherwise uses the real ones. Not thread-safe: set them before the remapping runs.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_SYSTEM_PATHS_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_SYSTEM_PATHS_H_

namespace program_image_remapper_internal {

inline constexpr char kThpEnabledPath[] = "/sys/kernel/mm/transparent_hugepage/enabled";
inline constexpr char kFileBackedEnabledPath[] =
    "/sys/kernel/mm/transparent_hugepage/file_enabled";
inline constexpr char kMeminfoPath[] = "/proc/meminfo";
inline constexpr char kMountsPath[] = "/proc/mounts";

struct SystemPaths {
  const char* thp_enabled = kThpEnabledPath;
  const char* file_backed_enabled = kFileBackedEnabledPath;
  const char* meminfo = kMeminfoPath;
  const char* mounts = kMountsPath;
};

// The paths in use; writable by tests.
SystemPaths& MutableSystemPaths();

}  // namespace program_image_remapper_internal

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_INTERNAL_SYSTEM_PATHS_H_
