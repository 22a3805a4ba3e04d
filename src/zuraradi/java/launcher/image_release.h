// Giving back the program image's read-only pages that start-up left resident. The launcher's
// start-up runs code of its own that never runs again once the JVM runs the application (the
// flag parsing, the archive's reading, the JDK's discovery and loading), and reads the dynamic
// linker's tables and read-only data alongside; those pages of the executable then only add to
// the process's resident size until it ends.
//
// Only pages that still hold the file's bytes are let go: they are mapped again from the file
// when code or data on them is reached later, unchanged. A page the process has written (a copy
// of its own, as a debugger's breakpoint or a text remapped onto anonymous memory makes one) is
// kept. Allocates nothing and takes no lock.
#ifndef ZURARADI_JAVA_LAUNCHER_IMAGE_RELEASE_H_
#define ZURARADI_JAVA_LAUNCHER_IMAGE_RELEASE_H_

#include <cstddef>
#include <cstdint>

namespace zuraradi_java_launcher {
namespace internal {

// Tells the system that the resident pages of the main executable's read-only segments (its code
// and read-only data) that still hold the file's contents are not needed now. Returns the
// resident bytes let go: 0 when the page table cannot be read or nothing was resident.
size_t ReleaseProgramImagePages();

// The same over the pages of [start, end), both page-aligned, whatever mapping holds them.
size_t ReleaseFilePagesIn(uintptr_t start, uintptr_t end);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_IMAGE_RELEASE_H_
