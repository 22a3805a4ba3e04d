// Whether another image loaded into the process defines global symbols of the core library a
// second time (which makes process-wide registries unreliable). The system defines no check of
// its own: the answer is false unless a loaded image provides
// base::HasDuplicateGlobalSymbolsInternal.
#ifndef CORE_BASE_INTERNAL_DUPLICATE_GLOBAL_SYMBOLS_H_
#define CORE_BASE_INTERNAL_DUPLICATE_GLOBAL_SYMBOLS_H_

namespace base {

bool HasDuplicateGlobalSymbols();

}  // namespace base

#endif  // CORE_BASE_INTERNAL_DUPLICATE_GLOBAL_SYMBOLS_H_
