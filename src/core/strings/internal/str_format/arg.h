// Type-erased format arguments.
//
// A FormatArgImpl is one data word plus the dispatch function of its type. Integers up to 64
// bits, `bool`, `char`, `double` and pointers are held by value; 128-bit integers, std::string
// and string views by address, so an argument must not outlive the object it was made from (the
// entry points build them for the duration of one call).
//
// Each type accepts a fixed set of conversions (ArgumentToConv), known at compile time so that
// format strings can be checked against their arguments before the program runs:
//
//   char, unsigned char        c d i o u x X f F e E g G a A      '*' value 0..255
//   bool                       the same and v                     '*' value 0 or 1
//   other integers (<= 64 bit) c d i o u x X f F e E g G a A v    '*' value clamped to int
//   int128, uint128            c d i o u x X f F e E g G a A v    no '*'
//   float, double              f F e E g G a A v (v prints as g)  no '*'
//   const char*                s p                                no '*'
//   std::string, string_view   s v                                no '*'
//   other pointers (VoidPtr)   p                                  no '*'
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_ARG_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_ARG_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/numeric/int128.h"
#include "core/strings/internal/str_format/extension.h"
#include "core/strings/string_view.h"

namespace core {
namespace str_format_internal {

// Any pointer, formatted by address with %p.
class VoidPtr {
 public:
  constexpr VoidPtr() = default;
  template <typename T>
  VoidPtr(T* p) : value_(reinterpret_cast<uintptr_t>(p)) {}  // NOLINT: implicit by design
  constexpr VoidPtr(std::nullptr_t) {}                        // NOLINT
  uintptr_t value() const { return value_; }

 private:
  uintptr_t value_ = 0;
};

namespace arg_internal {

using C = FormatConversionChar;

inline constexpr FormatConversionCharSet kIntegralConvs =
    MakeConvSet(C::c, C::d, C::i, C::o, C::u, C::x, C::X);
inline constexpr FormatConversionCharSet kFloatingConvs =
    MakeConvSet(C::f, C::F, C::e, C::E, C::g, C::G, C::a, C::A);
inline constexpr FormatConversionCharSet kStar = ConvBit(C::kNone);
inline constexpr FormatConversionCharSet kV = ConvBit(C::v);

// The stored categories; every accepted type maps to one of them.
enum class Kind { kChar, kBool, kSigned, kUnsigned, kInt128, kUint128, kDouble, kCString,
                  kString, kStringView, kPointer };

template <typename T, typename = void>
struct KindOf;  // no definition: the type cannot be formatted

template <> struct KindOf<char> : std::integral_constant<Kind, Kind::kChar> {};
template <> struct KindOf<unsigned char> : std::integral_constant<Kind, Kind::kChar> {};
template <> struct KindOf<bool> : std::integral_constant<Kind, Kind::kBool> {};
template <> struct KindOf<int128> : std::integral_constant<Kind, Kind::kInt128> {};
template <> struct KindOf<uint128> : std::integral_constant<Kind, Kind::kUint128> {};
template <> struct KindOf<float> : std::integral_constant<Kind, Kind::kDouble> {};
template <> struct KindOf<double> : std::integral_constant<Kind, Kind::kDouble> {};
template <> struct KindOf<const char*> : std::integral_constant<Kind, Kind::kCString> {};
template <> struct KindOf<char*> : std::integral_constant<Kind, Kind::kCString> {};
template <> struct KindOf<std::string> : std::integral_constant<Kind, Kind::kString> {};
template <> struct KindOf<string_view> : std::integral_constant<Kind, Kind::kStringView> {};
template <> struct KindOf<VoidPtr> : std::integral_constant<Kind, Kind::kPointer> {};
template <> struct KindOf<std::nullptr_t> : std::integral_constant<Kind, Kind::kPointer> {};
template <typename T>
struct KindOf<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> &&
                                  !std::is_same_v<T, unsigned char> && !std::is_same_v<T, bool> &&
                                  sizeof(T) <= 8>>
    : std::integral_constant<Kind, std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned> {};
template <typename T>
struct KindOf<T*, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>>>
    : std::integral_constant<Kind, Kind::kPointer> {};

constexpr FormatConversionCharSet ConvsOfKind(Kind k) {
  switch (k) {
    case Kind::kChar:
      return kIntegralConvs | kFloatingConvs | kStar;
    case Kind::kBool:
    case Kind::kSigned:
    case Kind::kUnsigned:
      return kIntegralConvs | kFloatingConvs | kV | kStar;
    case Kind::kInt128:
    case Kind::kUint128:
      return kIntegralConvs | kFloatingConvs | kV;
    case Kind::kDouble:
      return kFloatingConvs | kV;
    case Kind::kCString:
      return MakeConvSet(C::s, C::p);
    case Kind::kString:
    case Kind::kStringView:
      return MakeConvSet(C::s, C::v);
    case Kind::kPointer:
      return MakeConvSet(C::p);
  }
  return 0;
}

}  // namespace arg_internal

// The conversions an argument of type T accepts (T as passed; arrays decay to pointers).
template <typename T>
constexpr FormatConversionCharSet ArgumentToConv() {
  return arg_internal::ConvsOfKind(arg_internal::KindOf<std::decay_t<T>>::value);
}

class FormatArgImpl {
 public:
  union Data {
    int64_t i;
    uint64_t u;
    double d;
    const void* ptr;
    const char* str;
  };
  // Converts `data` per `spec` into the FormatSinkImpl at `out`, or with conversion kNone
  // stores the value as an `int` at `out`. False when the type does not accept the conversion.
  using Dispatcher = bool (*)(Data data, FormatConversionSpecImpl spec, void* out);

  template <typename T>
  FormatArgImpl(const T& value) {  // NOLINT: implicit, built from every argument
    using D = std::decay_t<T>;
    constexpr arg_internal::Kind kKind = arg_internal::KindOf<D>::value;
    using K = arg_internal::Kind;
    if constexpr (kKind == K::kChar) {
      data_.u = static_cast<unsigned char>(value);
    } else if constexpr (kKind == K::kBool) {
      data_.u = value ? 1 : 0;
    } else if constexpr (kKind == K::kSigned) {
      data_.i = value;
    } else if constexpr (kKind == K::kUnsigned) {
      data_.u = value;
    } else if constexpr (kKind == K::kDouble) {
      data_.d = static_cast<double>(value);
    } else if constexpr (kKind == K::kCString) {
      data_.str = value;
    } else if constexpr (kKind == K::kPointer) {
      data_.u = VoidPtr(value).value();
    } else {
      // 128-bit integers, strings and string views by address.
      data_.ptr = &value;
    }
    dispatcher_ = &Dispatch<D>;
  }

  bool Convert(FormatConversionSpecImpl spec, FormatSinkImpl* sink) const {
    return dispatcher_(data_, spec, sink);
  }
  // The value for a '*' width or precision; false when the type cannot give one.
  bool ToInt(int* out) const {
    return dispatcher_(data_,
                       FormatConversionSpecImpl(FormatConversionChar::kNone, Flags::kBasic,
                                                LengthMod::none, -1, -1),
                       out);
  }

  // One instance per argument type.
  template <typename T>
  static bool Dispatch(Data data, FormatConversionSpecImpl spec, void* out);

 private:
  Data data_;
  Dispatcher dispatcher_;
};

// The conversions behind Dispatch, one per stored category.
bool ConvertCharArg(unsigned char v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertBoolArg(bool v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(int v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(unsigned v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(long long v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(unsigned long long v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(int128 v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertIntArg(uint128 v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertDoubleArg(double v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertCStringArg(const char* v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertStringArg(string_view v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);
bool ConvertPointerArg(uintptr_t v, FormatConversionSpecImpl spec, FormatSinkImpl* sink);

template <typename T>
bool FormatArgImpl::Dispatch(Data data, FormatConversionSpecImpl spec, void* out) {
  using K = arg_internal::Kind;
  constexpr K kKind = arg_internal::KindOf<T>::value;
  constexpr FormatConversionCharSet kConvs = arg_internal::ConvsOfKind(kKind);
  if (!Contains(kConvs, spec.conversion_char())) return false;

  if (spec.conversion_char() == FormatConversionChar::kNone) {
    int* result = static_cast<int*>(out);
    if constexpr (kKind == K::kSigned) {
      int64_t v = data.i;
      *result = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
    } else if constexpr (kKind == K::kChar || kKind == K::kBool || kKind == K::kUnsigned) {
      *result = data.u > INT32_MAX ? INT32_MAX : static_cast<int>(data.u);
    }
    return true;
  }

  FormatSinkImpl* sink = static_cast<FormatSinkImpl*>(out);
  if constexpr (kKind == K::kChar) {
    return ConvertCharArg(static_cast<unsigned char>(data.u), spec, sink);
  } else if constexpr (kKind == K::kBool) {
    return ConvertBoolArg(data.u != 0, spec, sink);
  } else if constexpr (kKind == K::kSigned) {
    // Keep the type's width: %x of an int -1 is ffffffff.
    if constexpr (sizeof(T) <= 4) {
      return ConvertIntArg(static_cast<int>(static_cast<T>(data.i)), spec, sink);
    } else {
      return ConvertIntArg(static_cast<long long>(data.i), spec, sink);
    }
  } else if constexpr (kKind == K::kUnsigned) {
    if constexpr (sizeof(T) <= 4) {
      return ConvertIntArg(static_cast<unsigned>(data.u), spec, sink);
    } else {
      return ConvertIntArg(static_cast<unsigned long long>(data.u), spec, sink);
    }
  } else if constexpr (kKind == K::kInt128) {
    return ConvertIntArg(*static_cast<const int128*>(data.ptr), spec, sink);
  } else if constexpr (kKind == K::kUint128) {
    return ConvertIntArg(*static_cast<const uint128*>(data.ptr), spec, sink);
  } else if constexpr (kKind == K::kDouble) {
    return ConvertDoubleArg(data.d, spec, sink);
  } else if constexpr (kKind == K::kCString) {
    return ConvertCStringArg(data.str, spec, sink);
  } else if constexpr (kKind == K::kString) {
    return ConvertStringArg(*static_cast<const std::string*>(data.ptr), spec, sink);
  } else if constexpr (kKind == K::kStringView) {
    return ConvertStringArg(*static_cast<const string_view*>(data.ptr), spec, sink);
  } else {
    return ConvertPointerArg(static_cast<uintptr_t>(data.u), spec, sink);
  }
}

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_ARG_H_
