// Randen: the AES-based permutation behind the random seed pool. A Randen object knows which
// engine to run, chosen once per process: the hardware engine when the processor has the AES
// instructions, the software engine otherwise. Both use the same round keys and give identical
// results. Thread-safe for distinct states; allocation-free.
#ifndef CORE_RANDOM_INTERNAL_RANDEN_H_
#define CORE_RANDOM_INTERNAL_RANDEN_H_

#include "core/random/internal/randen_engines.h"

namespace core {
namespace random_internal {

class Randen {
 public:
  Randen();

  // One permutation of the 256-byte, 16-byte aligned `state`.
  void Generate(void* state) const {
    if (has_crypto_) {
      RandenHwAes::Generate(keys_, state);
    } else {
      RandenSlow::Generate(keys_, state);
    }
  }

  bool UsesHardwareAesForTesting() const { return has_crypto_; }

 private:
  const void* keys_;
  bool has_crypto_;
};

}  // namespace random_internal
}  // namespace core

#endif  // CORE_RANDOM_INTERNAL_RANDEN_H_
