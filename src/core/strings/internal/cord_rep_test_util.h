// Test helpers shared by the cord node tests.
#ifndef CORE_STRINGS_INTERNAL_CORD_REP_TEST_UTIL_H_
#define CORE_STRINGS_INTERNAL_CORD_REP_TEST_UTIL_H_

#include <cstring>
#include <string>

#include "core/strings/internal/cord_rep_flat.h"

namespace core {
namespace cord_internal {

// A new flat node holding `data`.
inline CordRepFlat* MakeFlat(const std::string& data) {
  CordRepFlat* flat = CordRepFlat::New(data.size());
  memcpy(flat->Data(), data.data(), data.size());
  flat->length = data.size();
  return flat;
}

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_REP_TEST_UTIL_H_
