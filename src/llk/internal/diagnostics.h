// The standard-error reports that scanners and parsers share (generated recognisers of the system
// override them).
#ifndef LLK_INTERNAL_DIAGNOSTICS_H_
#define LLK_INTERNAL_DIAGNOSTICS_H_

#include <string>

#include "llk/exception_slot.h"

namespace llk {
namespace llk_internal {

// "<what>: <s>", or "<file>: <what>: <s>" when there is a file name, and a newline.
void ReportLine(const std::string& file, const char* what, const std::string& s);
// The exception's toString and a newline.
void ReportException(const LLkException& e);

}  // namespace llk_internal
}  // namespace llk

#endif  // LLK_INTERNAL_DIAGNOSTICS_H_
