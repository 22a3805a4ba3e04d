#include "stats/norvik/flags.h"

#include "stats/norvik/linkage.h"

namespace {

bool DefaultEnableAllocationSamples() {
  if (NorvikJniLinkage() != 0 || NorvikPythonLinkage()) return false;
  return NorvikGoLinkage() == 0;
}

}  // namespace

VORNEL_DEFINE_bool(norvik_enable_allocation_samples, DefaultEnableAllocationSamples(),
                   "Whether to sample Norvik entry allocations.");
