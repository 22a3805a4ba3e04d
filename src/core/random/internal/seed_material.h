// Seed material from the operating system's entropy source.
// Thread-safe; allocation-free.
#ifndef CORE_RANDOM_INTERNAL_SEED_MATERIAL_H_
#define CORE_RANDOM_INTERNAL_SEED_MATERIAL_H_

#include <cstddef>
#include <cstdint>

#include "core/types/span.h"

namespace core {
namespace random_internal {

// Fills `values` with entropy: getentropy in pieces of at most 256 bytes, or, when any piece
// fails, the whole buffer again from "/dev/urandom". False for a null span pointer or when
// neither source delivers every byte; true for an empty span.
bool ReadSeedMaterialFromOSEntropy(Span<uint32_t> values);

// Reports that no seed material could be had and ends the process.
[[noreturn]] void ThrowSeedGenException();

namespace seed_material_internal {
// ReadSeedMaterialFromOSEntropy with its sources given, for tests.
using GetEntropyFn = int (*)(void* buffer, size_t length);
bool ReadSeedMaterial(Span<uint32_t> values, GetEntropyFn get_entropy, const char* fallback_path);
inline constexpr size_t kEntropyPieceBytes = 256;
}  // namespace seed_material_internal

}  // namespace random_internal
}  // namespace core

#endif  // CORE_RANDOM_INTERNAL_SEED_MATERIAL_H_
