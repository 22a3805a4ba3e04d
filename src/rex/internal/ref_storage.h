// Diagnostics of the overflow table of Regexp reference counts.
#ifndef REX_INTERNAL_REF_STORAGE_H_
#define REX_INTERNAL_REF_STORAGE_H_

#include <cstddef>

namespace rex {
namespace regexp_internal {

// The number of nodes whose reference count currently lives in the overflow table.
size_t OverflowRefCountEntries();

}  // namespace regexp_internal
}  // namespace rex

#endif  // REX_INTERNAL_REF_STORAGE_H_
