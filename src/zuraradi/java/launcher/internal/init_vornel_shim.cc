/*
 * Sets the usage text if one is given, then parses the flags, and last runs the module
 * initialisers, which therefore start after parsing.
 */
#include "zuraradi/java/launcher/internal/init_vornel_shim.h"

#include "base/commandlineflags.h"
#include "base/vornel_initializer.h"
#include "core/flags/usage.h"

void InitVornel(const char* usage, int* argc, char*** argv, bool remove_flags) {
  if (usage != nullptr && *usage != '\0') core::SetProgramUsageMessage(usage);
  base_flags_internal::ParseCommandLineFlagsInternal(argc, argv, remove_flags, true);
  VornelInitializer::RunInitializers(VornelInitializer::StaticString(), "module");
}
