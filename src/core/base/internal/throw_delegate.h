// The system is built without exceptions: where the standard library would throw, these report
// fatally through the raw logger instead. They do not return.
#ifndef CORE_BASE_INTERNAL_THROW_DELEGATE_H_
#define CORE_BASE_INTERNAL_THROW_DELEGATE_H_

namespace core {
namespace base_internal {

[[noreturn]] void ThrowStdOutOfRange(const char* what);

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_THROW_DELEGATE_H_
