// A cheap identity for a C++ type without run-time type information: the address of a static
// byte that exists once per type in the program. Two identities are equal exactly when the types
// are the same; the identity of a type is a constant expression.
#ifndef CORE_BASE_INTERNAL_FAST_TYPE_ID_H_
#define CORE_BASE_INTERNAL_FAST_TYPE_ID_H_

namespace core {
namespace base_internal {

template <typename Type>
struct FastTypeTag {
  static constexpr char dummy_var = 0;
};

using FastTypeIdType = const void*;

template <typename Type>
constexpr FastTypeIdType FastTypeId() {
  return &FastTypeTag<Type>::dummy_var;
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_FAST_TYPE_ID_H_
