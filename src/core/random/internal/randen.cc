/*
 * Picks the AES engine once per process, in a function-local static, and gives each Randen that
 * engine's round keys.
 */
#include "core/random/internal/randen.h"

namespace core {
namespace random_internal {
namespace {

bool UseHardwareAes() {
  static const bool use = HasRandenHwAesImplementation() && CPUSupportsRandenHwAes();
  return use;
}

}  // namespace

Randen::Randen() : has_crypto_(UseHardwareAes()) {
  keys_ = has_crypto_ ? RandenHwAes::GetKeys() : RandenSlow::GetKeys();
}

}  // namespace random_internal
}  // namespace core
