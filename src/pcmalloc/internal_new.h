// The allocator's own names of plain allocation and sized release, for callers that must pair
// them explicitly (the parser's separately allocated oneof members of heap messages).
//
// Thread-safe. Allocation failure ends the process, as for operator new.
#ifndef PCMALLOC_INTERNAL_NEW_H_
#define PCMALLOC_INTERNAL_NEW_H_

#include <cstddef>

// At least `size` bytes, aligned as operator new aligns them.
void* PCMallocInternalNew(size_t size);

// Releases memory from PCMallocInternalNew; `size` is the size that was asked for.
void PCMallocInternalDeleteArraySized(void* ptr, size_t size) noexcept;

#endif  // PCMALLOC_INTERNAL_NEW_H_
