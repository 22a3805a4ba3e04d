/*
 * Forwards errno conversion to the core library, passing one fixed source location with each call.
 */
#include "util/task/errno_mapping.h"

namespace util {
namespace {
constexpr core::SourceLocation kConversionSite(14, "util/task/errno_mapping");
}  // namespace

core::Status ErrnoToCanonicalStatus(int error_number, std::string_view message) {
  return core::ErrnoToStatus(error_number, message, kConversionSite);
}

}  // namespace util
