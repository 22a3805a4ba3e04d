// A terse demangler for names mangled by the Itanium C++ ABI (names beginning with "_Z").
//
// The output keeps the qualified name and shows parameter and template-argument lists only as
// "()" and "<>"; back-references and template parameters print as "?":
//
//   _ZN4core18debugging_internal11VDSOSupportC1Ev
//     -> core::debugging_internal::VDSOSupport::VDSOSupport()
//   _ZNSt3__u6vectorIiNS_9allocatorIiEEE9push_backERKi  -> std::__u::vector<>::push_back()
//
// It is a recursive-descent parser with backtracking whose recursion depth and total number of
// parse steps are bounded, so hostile input costs bounded time and stack. It allocates nothing,
// calls no library routine, takes no lock and writes only into the caller's buffer: it may be
// called from a signal handler, from any number of threads at once.
#ifndef CORE_DEBUGGING_INTERNAL_DEMANGLE_H_
#define CORE_DEBUGGING_INTERNAL_DEMANGLE_H_

#include <cstddef>

namespace core {
namespace debugging_internal {

// Writes the demangled form of `mangled` into `out` (NUL-terminated) and returns true when the
// whole input was understood and the result, terminator included, fits in `out_size` bytes.
// A trailing function-clone suffix (".constprop.0", ".cold") is dropped; a trailing symbol
// version ("@@VERSION") is copied unchanged. Returns false otherwise, including for input that is
// not a mangled name, and never writes a truncated result; the buffer's contents then mean
// nothing.
bool Demangle(const char* mangled, char* out, size_t out_size);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_DEMANGLE_H_
