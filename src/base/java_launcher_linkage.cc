/*
 * Decides launcher or library from the build target name's suffix alone.
 */
#include "base/java_launcher_linkage.h"

#include "base/build_data.h"
#include "core/strings/match.h"

extern "C" __attribute__((visibility("hidden"))) bool JavaLauncherLinkage() {
  return !core::EndsWith(BuildData::TargetName(), ".so");
}
