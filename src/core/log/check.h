// Fatal checks of broken invariants.
//
//   CHECK(condition) << ...;          "Check failed: condition "
//   CHECK_EQ/NE/LT/LE/GT/GE(a, b)     "Check failed: a == b (<a> vs. <b>) "
//   CHECK_OK(status)                  "Check failed: status is OK (<status>) "
//   CHECK_NOTNULL(pointer)            returns the pointer
//   QCHECK...                         the same, ending with _exit(1) and no stack trace
//   DCHECK...                         CHECK in debug builds; nothing (operands unevaluated) when
//                                     NDEBUG is defined
#ifndef CORE_LOG_CHECK_H_
#define CORE_LOG_CHECK_H_

#include <utility>

#include "core/log/internal/check_op.h"
#include "core/log/internal/log_message.h"
#include "core/log/log.h"

// Turns a check into a statement that can take a streamed message. Plain conditions use a
// conditional expression inside a switch; comparisons and statuses use a while loop whose helper
// returns null on success or a string with the failure text. On failure a message object is built
// from the file, line and text, and its type decides how the process ends. The DCHECK forms map
// onto these macros or, under NDEBUG, onto a loop that never runs.
#define CORE_CHECK_INTERNAL_IMPL(message_type, condition, condition_text)                \
  switch (0)                                                                            \
  case 0:                                                                               \
  default:                                                                              \
    __builtin_expect(!!(condition), 1)                                                  \
        ? (void)0                                                                       \
        : ::core::log_internal::Voidify() &&                                            \
              ::core::log_internal::message_type(__FILE__, __LINE__, condition_text)

// The condition is evaluated once. Since << binds tighter than && and ?:, everything streamed
// belongs to the failure branch and is evaluated only there.
#define CHECK(condition) CORE_CHECK_INTERNAL_IMPL(LogMessageFatal, condition, #condition)
#define QCHECK(condition) CORE_CHECK_INTERNAL_IMPL(LogMessageQuietlyFatal, condition, #condition)
// The added call lands on the message object at the end of the CHECK expansion, so it too runs
// only on failure.
#define PCHECK(condition) CHECK(condition).WithPerror()

// A while can declare the result in its condition and, unlike an if, leaves nothing for a
// following else to attach to. The body does not repeat, because the message ends the process.
// Each operand is evaluated once, as a helper argument.
#define CORE_CHECK_OP_INTERNAL(message_type, name, op, val1, val2)                        \
  while (::std::string* core_check_op_result = ::core::log_internal::name##Impl(           \
             ::core::log_internal::GetReferenceableValue(val1),                           \
             ::core::log_internal::GetReferenceableValue(val2), #val1 " " #op " " #val2)) \
  ::core::log_internal::message_type(__FILE__, __LINE__, *core_check_op_result)

// The name selects the helper and the operator serves only the text: CHECK_EQ(n, 4) calls
// Check_EQImpl with the two values and "n == 4".
#define CHECK_EQ(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_EQ, ==, a, b)
#define CHECK_NE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_NE, !=, a, b)
#define CHECK_LE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_LE, <=, a, b)
#define CHECK_LT(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_LT, <, a, b)
#define CHECK_GE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_GE, >=, a, b)
#define CHECK_GT(a, b) CORE_CHECK_OP_INTERNAL(LogMessageFatal, Check_GT, >, a, b)
// These share the comparison helpers with the CHECK forms, so the failure text is the same and
// only the message type differs.
#define QCHECK_EQ(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_EQ, ==, a, b)
#define QCHECK_NE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_NE, !=, a, b)
#define QCHECK_LE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_LE, <=, a, b)
#define QCHECK_LT(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_LT, <, a, b)
#define QCHECK_GE(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_GE, >=, a, b)
#define QCHECK_GT(a, b) CORE_CHECK_OP_INTERNAL(LogMessageQuietlyFatal, Check_GT, >, a, b)

// Same loop as for comparisons: a null result means the status was OK and the body is skipped. The
// status expression is evaluated once, so it may be a call with effects.
#define CORE_CHECK_OK_INTERNAL(message_type, status)                                     \
  while (::std::string* core_check_ok_result =                                          \
             ::core::log_internal::CheckOkImpl((status), #status))                      \
  ::core::log_internal::message_type(__FILE__, __LINE__, *core_check_ok_result)

#define CHECK_OK(status) CORE_CHECK_OK_INTERNAL(LogMessageFatal, status)
#define QCHECK_OK(status) CORE_CHECK_OK_INTERNAL(LogMessageQuietlyFatal, status)

namespace core {
namespace log_internal {
// Works as an expression, unlike the statement macros. For an lvalue T is a reference type, so the
// caller gets the same object back; for a temporary T is a plain type and the value is moved out,
// which also suits move-only pointers.
template <typename T>
T CheckNotNull(const char* file, int line, const char* exprtext, T&& t) {
  // The code below counts on this call not returning, or the null would be passed on.
  if (t == nullptr) DieBecauseNull(file, line, exprtext);
  return std::forward<T>(t);
}
}  // namespace log_internal
}  // namespace core

#define CHECK_NOTNULL(val) \
  ::core::log_internal::CheckNotNull(__FILE__, __LINE__, #val, (val))

#ifdef NDEBUG
// Operands are type-checked but never evaluated.
#define CORE_DCHECK_NOP(...) \
  while (false && ((void)(__VA_ARGS__), true)) CORE_LOG_INTERNAL_MESSAGE_INFO
// The loop still compiles the condition and any streamed message, so a variable used only in a
// DCHECK counts as used. Effects inside the condition do not happen in this mode, so the program
// must not depend on them.
#define DCHECK(condition) CORE_DCHECK_NOP(condition)
// Comparisons are type-checked as the debug form compares them.
#define CORE_DCHECK_OP_NOP(name, a, b)                                          \
  CORE_DCHECK_NOP(::core::log_internal::name##Holds(                           \
      ::core::log_internal::GetReferenceableValue(a),                          \
      ::core::log_internal::GetReferenceableValue(b)))
// DCHECK_EQ(a, b) names Check_EQHolds here, without the operand text that the debug form passes to
// its helper.
#define DCHECK_EQ(a, b) CORE_DCHECK_OP_NOP(Check_EQ, a, b)
#define DCHECK_NE(a, b) CORE_DCHECK_OP_NOP(Check_NE, a, b)
#define DCHECK_LE(a, b) CORE_DCHECK_OP_NOP(Check_LE, a, b)
#define DCHECK_LT(a, b) CORE_DCHECK_OP_NOP(Check_LT, a, b)
#define DCHECK_GE(a, b) CORE_DCHECK_OP_NOP(Check_GE, a, b)
#define DCHECK_GT(a, b) CORE_DCHECK_OP_NOP(Check_GT, a, b)
// This form compiles a call of ok(), while the debug form passes the status to CheckOkImpl, so an
// argument has to suit both.
#define DCHECK_OK(status) CORE_DCHECK_NOP((status).ok())
#else
// The condition passes through a second macro here, so any macro inside it appears expanded in the
// failure text, while a direct CHECK shows it as written.
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_OK(status) CHECK_OK(status)
#endif

#endif  // CORE_LOG_CHECK_H_
