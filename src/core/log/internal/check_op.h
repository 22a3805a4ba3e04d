// The text of failed comparison checks: "<expression> (<first> vs. <second>)".
#ifndef CORE_LOG_INTERNAL_CHECK_OP_H_
#define CORE_LOG_INTERNAL_CHECK_OP_H_

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace core {
namespace log_internal {

// Builds "<exprtext> (" ... " vs. " ... ")" with default stream flags.
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  std::ostream* ForVar1() { return &stream_; }
  std::ostream* ForVar2();
  // Writes ")" and returns the whole text in a new heap string that the caller owns.
  std::string* NewString();

 private:
  std::ostringstream stream_;
};

// How each operand of a failed check is shown.
template <typename T>
void MakeCheckOpValueString(std::ostream& os, const T& v) {
  os << v;
}
// Printable characters between single quotes, others as "<type> value <n>".
void MakeCheckOpValueString(std::ostream& os, char v);
void MakeCheckOpValueString(std::ostream& os, signed char v);
void MakeCheckOpValueString(std::ostream& os, unsigned char v);
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t);
// NUL-terminated text, or "(null)".
void MakeCheckOpValueString(std::ostream& os, const char* v);
void MakeCheckOpValueString(std::ostream& os, char* v);
void MakeCheckOpValueString(std::ostream& os, const signed char* v);
void MakeCheckOpValueString(std::ostream& os, const unsigned char* v);
// Without these, non-const pointers would bind to the template and reach the stream's own
// character-pointer output, which fails on null.
void MakeCheckOpValueString(std::ostream& os, signed char* v);
void MakeCheckOpValueString(std::ostream& os, unsigned char* v);
void MakeCheckOpValueString(std::ostream& os, const void* v);
void MakeCheckOpValueString(std::ostream& os, void* v);

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder comb(exprtext);
  MakeCheckOpValueString(*comb.ForVar1(), v1);
  MakeCheckOpValueString(*comb.ForVar2(), v2);
  return comb.NewString();
}

// Enums (scoped ones included, even those with a stream operator) are compared and shown as their
// underlying values.
template <typename T>
decltype(auto) GetReferenceableValue(const T& t) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(t);
  } else {
    return (t);
  }
}

// Integers of any signedness and width are compared by value: -1 is less than every unsigned
// value, never equal to its two's-complement image. Character types count as the integer type of
// their width and signedness; bool and non-integers use the operator as written.
template <typename T>
constexpr bool kComparesByValue = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
constexpr auto AsStandardInteger(T v) {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                std::is_same_v<T, char32_t>) {
    using Standard = std::conditional_t<std::is_signed_v<T>, std::make_signed_t<T>,
                                        std::make_unsigned_t<T>>;
    return static_cast<Standard>(v);
  } else {
    return v;
  }
}

#define CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(name, op, by_value)                          \
  template <typename T1, typename T2>                                                      \
  inline bool name##Holds(const T1& v1, const T2& v2) {                                    \
    if constexpr (kComparesByValue<T1> && kComparesByValue<T2>) {                          \
      return by_value(AsStandardInteger(v1), AsStandardInteger(v2));                       \
    } else {                                                                               \
      return v1 op v2;                                                                     \
    }                                                                                      \
  }                                                                                        \
  template <typename T1, typename T2>                                                      \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) {       \
    if (__builtin_expect(name##Holds(v1, v2), 1)) return nullptr;                          \
    return ::core::log_internal::MakeCheckOpString(v1, v2, exprtext);                      \
  }

CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_EQ, ==, std::cmp_equal)
CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_NE, !=, std::cmp_not_equal)
CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_LE, <=, std::cmp_less_equal)
CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_LT, <, std::cmp_less)
CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_GE, >=, std::cmp_greater_equal)
CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL(Check_GT, >, std::cmp_greater)
#undef CORE_LOG_INTERNAL_DEFINE_CHECK_OP_IMPL

// CHECK_OK: null when `status.ok()`, else "<exprtext> is OK (<status>)".
template <typename S>
std::string* CheckOkImpl(const S& status, const char* exprtext) {
  if (__builtin_expect(status.ok(), 1)) return nullptr;
  std::ostringstream os;
  os << exprtext << " is OK (" << status.ToString() << ")";
  return new std::string(os.str());
}

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_CHECK_OP_H_
