// A fault-free readability probe for one machine word, for code that follows untrusted pointers
// (stack walks). Async-signal-safe: one system call, no allocation, errno preserved.
#ifndef CORE_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_
#define CORE_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_

namespace core {
namespace debugging_internal {

// Whether the aligned 8-byte word that contains `addr` can be read without a fault. Addresses
// below 8 are answered false without a system call.
bool AddressIsReadable(const void* addr);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_
