// The memory a cord tree holds, for accounting by other subsystems. A plain total: nodes shared
// by several cords, or met twice in one tree, are counted in full each time. Reads the tree only.
#ifndef CORE_STRINGS_INTERNAL_CORD_ANALYSIS_H_
#define CORE_STRINGS_INTERNAL_CORD_ANALYSIS_H_

#include <cstddef>

#include "core/strings/internal/cord_internal.h"

namespace core {
namespace cord_internal {

size_t GetEstimatedMemoryUsage(const CordRep* rep);

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_ANALYSIS_H_
