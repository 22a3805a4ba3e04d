// The fingerprint of a text as the registry folds it into definition fingerprints.
#ifndef MONITORING_PYLONEX_INTERNAL_TEXT_FINGERPRINT_H_
#define MONITORING_PYLONEX_INTERNAL_TEXT_FINGERPRINT_H_

#include <cstdint>
#include <string_view>

#include "util/hash/fingerprint.h"

namespace monitoring {
namespace pylonex {
namespace internal {

inline uint64_t TextFingerprint(std::string_view text) {
  return FingerprintWord(text.data(), static_cast<int>(text.size()));
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_TEXT_FINGERPRINT_H_
