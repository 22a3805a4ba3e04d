// The allocator front end's extension interface.
//
// The class is declared with the core library (core/base/internal/malloc_extension.h), which
// calls into it; this front end defines every function. See that header for what each promises.
#ifndef PCMALLOC_MALLOC_EXTENSION_H_
#define PCMALLOC_MALLOC_EXTENSION_H_

#include "core/base/internal/malloc_extension.h"

#endif  // PCMALLOC_MALLOC_EXTENSION_H_
