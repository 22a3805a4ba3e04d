// Whether this program is the Java launcher executable or a shared library loaded into a JVM.
//
// The launcher executable hosts the JVM, which owns the profiling signals and some start-up
// choices; a library is recognised by its build target name (base/build_data.h) ending in ".so".
// Hidden: code linked into the program calls it directly, and it is never exported.
#ifndef BASE_JAVA_LAUNCHER_LINKAGE_H_
#define BASE_JAVA_LAUNCHER_LINKAGE_H_

extern "C" {
// True unless the build target name ends in ".so".
__attribute__((visibility("hidden"))) bool JavaLauncherLinkage();
}

#endif  // BASE_JAVA_LAUNCHER_LINKAGE_H_
