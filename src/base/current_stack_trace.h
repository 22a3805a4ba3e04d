// The calling thread's stack trace as text, for records that want to show where they were made.
//
// Allocates; not for signal handlers. Thread-safe.
#ifndef BASE_CURRENT_STACK_TRACE_H_
#define BASE_CURRENT_STACK_TRACE_H_

#include <string>

namespace base {

// One line per frame, innermost first, starting with the caller of this function:
// "    @ <address>  <symbol or (unknown)>".
std::string CurrentStackTrace();

}  // namespace base

#endif  // BASE_CURRENT_STACK_TRACE_H_
