/*
 * Tests a weak function's address before calling it, since an undefined weak symbol resolves to
 * null.
 */
#include "core/base/internal/duplicate_global_symbols.h"

namespace base {

bool HasDuplicateGlobalSymbolsInternal() __attribute__((weak));

bool HasDuplicateGlobalSymbols() {
  if (&HasDuplicateGlobalSymbolsInternal != nullptr) return HasDuplicateGlobalSymbolsInternal();
  return false;
}

}  // namespace base
