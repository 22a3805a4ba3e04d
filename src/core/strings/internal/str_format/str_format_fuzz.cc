// Fuzz target: the format-string parser, the format checker and the run-time formatting engine,
// against a reference parser written from the format language of core/strings/str_format.h and
// the C library's snprintf.
//
// The reference parses the format into literal text and directives (position, flags, width and
// precision written or taken from arguments, length modifier, conversion) and binds them to the
// arguments by the rules of arg.h: which conversions each type accepts, which types may give a
// '*' value and how that value is clamped. ParseFormatString must report the same pieces, and fail
// where the reference fails, reading the format only within its bounds (it lies in a buffer of its
// exact size); the checker must accept exactly the formats the reference binds. Each directive's
// output is snprintf's for the same flags, width and precision, with the header's own rules where
// they differ from C: length modifiers ignored, an unsigned argument printed as unsigned by %d,
// characters as unsigned bytes, %v, "true"/"false", strings that may hold NULs, a null C string
// printing as nothing and a null pointer as "(nil)"; %#g follows C's rule through snprintf's %e and
// %f, where the C library's own %#g drops a digit. 128-bit integers and unsigned values beyond
// long long, which snprintf cannot take, go through a small model of C's integer layout that is
// itself compared with snprintf on every 64-bit case. FormatPack, AppendPack, SnprintF (with a
// buffer of every size around the output's) and FprintF (to a memory stream) must give that
// text, or fail as bind.h says, keeping what came before the failure where it says so.
//
// Input: a first byte of choices (raw or built format, sequential or positional directives, one
// argument fewer or more than used). A raw format is the rest of the input, formatted with a
// fixed argument list. A built format is items, one byte each (literal byte, "%%" or directive,
// a directive taking further bytes for its conversion, flags, width, precision and length),
// followed by the arguments' values; each argument's type is picked to suit the first directive
// that uses it, or sometimes not.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/numeric/int128.h"
#include "core/strings/escaping.h"
#include "core/strings/internal/str_format/bind.h"
#include "core/strings/internal/str_format/checker.h"
#include "core/strings/internal/str_format/parser.h"
#include "testing/fuzz_input.h"

namespace {

namespace sf = core::str_format_internal;
using core::int128;
using core::uint128;

constexpr int kStrFormatFuzzMaxArgs = 9;
constexpr int kStrFormatFuzzMaxItems = 24;
constexpr size_t kStrFormatFuzzMaxRawBytes = 512;
constexpr size_t kStrFormatFuzzMaxTextBytes = 40;
// Directives whose width or precision would produce more output than this are parsed and
// checked, not run.
constexpr int kStrFormatFuzzMaxRunWidth = 2000;

constexpr char kConvChars[] = "csdiouxXfFeEgGaAnpv";
constexpr char kFlagChars[] = "-+ #0";
constexpr const char* kLengthMods[] = {"h", "hh", "l", "ll", "L", "j", "z", "t", "q"};

bool IsConvChar(char c) { return c != '\0' && std::strchr(kConvChars, c) != nullptr; }
bool IsFlagChar(char c) { return c != '\0' && std::strchr(kFlagChars, c) != nullptr; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Arguments.

enum class ArgType : uint8_t {
  kChar, kSignedChar, kUnsignedChar, kShort, kUnsignedShort, kInt, kUnsigned, kLong,
  kUnsignedLong, kLongLong, kUnsignedLongLong, kBool, kInt128, kUint128, kFloat, kDouble,
  kCString, kString, kStringView, kPointer, kNullPointer,
  kCount
};
constexpr int kArgTypeCount = static_cast<int>(ArgType::kCount);

// What arg.h says each type accepts, and whether it may give a '*' value.
struct TypeRule {
  const char* convs;
  bool star;
};
TypeRule RuleOf(ArgType t) {
  switch (t) {
    case ArgType::kChar:
    case ArgType::kUnsignedChar:
      return {"cdiouxXfFeEgGaA", true};
    case ArgType::kInt128:
    case ArgType::kUint128:
      return {"cdiouxXfFeEgGaAv", false};
    case ArgType::kFloat:
    case ArgType::kDouble:
      return {"fFeEgGaAv", false};
    case ArgType::kCString:
      return {"sp", false};
    case ArgType::kString:
    case ArgType::kStringView:
      return {"sv", false};
    case ArgType::kPointer:
    case ArgType::kNullPointer:
      return {"p", false};
    default:  // bool and the other integers
      return {"cdiouxXfFeEgGaAv", true};
  }
}

bool Accepts(ArgType t, char conv) {
  return IsConvChar(conv) && std::strchr(RuleOf(t).convs, conv) != nullptr;
}

bool IsIntegerType(ArgType t) { return t <= ArgType::kUint128; }

// One argument: the typed object the engine sees and the plain value the reference uses.
struct Arg {
  ArgType type = ArgType::kInt;
  // Integers: the value as sign and magnitude, and the bits of the type (for %u %o %x).
  bool negative = false;
  uint128 magnitude = 0;
  int bits = 32;
  double as_double = 0;  // the value converted as C++ converts it
  // The objects handed to the engine by address.
  char c = 0;
  signed char sc = 0;
  unsigned char uc = 0;
  short s = 0;
  unsigned short us = 0;
  int i = 0;
  unsigned u = 0;
  long l = 0;
  unsigned long ul = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  bool b = false;
  int128 i128 = 0;
  uint128 u128 = 0;
  float f = 0;
  double d = 0;
  std::string text;                    // the string types
  std::unique_ptr<char[]> cstr_store;  // the C string's own buffer
  const char* cstr = nullptr;
  std::string_view view;
  uintptr_t pointer = 0;

  sf::FormatArgImpl Make() const {
    switch (type) {
      case ArgType::kChar: return sf::FormatArgImpl(c);
      case ArgType::kSignedChar: return sf::FormatArgImpl(sc);
      case ArgType::kUnsignedChar: return sf::FormatArgImpl(uc);
      case ArgType::kShort: return sf::FormatArgImpl(s);
      case ArgType::kUnsignedShort: return sf::FormatArgImpl(us);
      case ArgType::kInt: return sf::FormatArgImpl(i);
      case ArgType::kUnsigned: return sf::FormatArgImpl(u);
      case ArgType::kLong: return sf::FormatArgImpl(l);
      case ArgType::kUnsignedLong: return sf::FormatArgImpl(ul);
      case ArgType::kLongLong: return sf::FormatArgImpl(ll);
      case ArgType::kUnsignedLongLong: return sf::FormatArgImpl(ull);
      case ArgType::kBool: return sf::FormatArgImpl(b);
      case ArgType::kInt128: return sf::FormatArgImpl(i128);
      case ArgType::kUint128: return sf::FormatArgImpl(u128);
      case ArgType::kFloat: return sf::FormatArgImpl(f);
      case ArgType::kDouble: return sf::FormatArgImpl(d);
      case ArgType::kCString: return sf::FormatArgImpl(cstr);
      case ArgType::kString: return sf::FormatArgImpl(text);
      case ArgType::kStringView: return sf::FormatArgImpl(view);
      case ArgType::kPointer: return sf::FormatArgImpl(reinterpret_cast<void*>(pointer));
      default: return sf::FormatArgImpl(nullptr);
    }
  }

  sf::FormatConversionCharSet Convs() const {
    switch (type) {
      case ArgType::kChar: return sf::ArgumentToConv<char>();
      case ArgType::kSignedChar: return sf::ArgumentToConv<signed char>();
      case ArgType::kUnsignedChar: return sf::ArgumentToConv<unsigned char>();
      case ArgType::kShort: return sf::ArgumentToConv<short>();
      case ArgType::kUnsignedShort: return sf::ArgumentToConv<unsigned short>();
      case ArgType::kInt: return sf::ArgumentToConv<int>();
      case ArgType::kUnsigned: return sf::ArgumentToConv<unsigned>();
      case ArgType::kLong: return sf::ArgumentToConv<long>();
      case ArgType::kUnsignedLong: return sf::ArgumentToConv<unsigned long>();
      case ArgType::kLongLong: return sf::ArgumentToConv<long long>();
      case ArgType::kUnsignedLongLong: return sf::ArgumentToConv<unsigned long long>();
      case ArgType::kBool: return sf::ArgumentToConv<bool>();
      case ArgType::kInt128: return sf::ArgumentToConv<int128>();
      case ArgType::kUint128: return sf::ArgumentToConv<uint128>();
      case ArgType::kFloat: return sf::ArgumentToConv<float>();
      case ArgType::kDouble: return sf::ArgumentToConv<double>();
      case ArgType::kCString: return sf::ArgumentToConv<const char*>();
      case ArgType::kString: return sf::ArgumentToConv<std::string>();
      case ArgType::kStringView: return sf::ArgumentToConv<std::string_view>();
      case ArgType::kPointer: return sf::ArgumentToConv<void*>();
      default: return sf::ArgumentToConv<std::nullptr_t>();
    }
  }

  // The '*' value: the integer clamped to the int range (arg.h).
  int StarValue() const {
    if (negative) {
      return magnitude >= uint128{1} << 31 ? INT_MIN
                                           : -static_cast<int>(static_cast<int64_t>(magnitude));
    }
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
  }
  // The low byte of the value, for %c.
  int LowByte() const {
    return static_cast<uint8_t>(negative ? uint128{0} - magnitude : magnitude);
  }
};

template <typename T>
constexpr bool kIsSigned = static_cast<T>(-1) < static_cast<T>(0);

template <typename T>
void SetInteger(Arg& a, T v, T& slot) {
  slot = v;
  a.bits = sizeof(T) <= 4 ? 32 : static_cast<int>(sizeof(T) * 8);
  a.negative = false;
  if constexpr (kIsSigned<T>) a.negative = v < 0;
  a.magnitude = a.negative ? uint128{0} - static_cast<uint128>(v) : static_cast<uint128>(v);
  a.as_double = static_cast<double>(v);
}

// The smallest and largest T.
template <typename T>
T MinOf() {
  if constexpr (!kIsSigned<T>) {
    return 0;
  } else {
    return static_cast<T>(uint128{1} << (sizeof(T) * 8 - 1));
  }
}
template <typename T>
T MaxOf() {
  return static_cast<T>(~MinOf<T>());
}

// An integer of type T from the input: small, any, a boundary of the type, or any shifted down.
template <typename T>
T ReadInteger(testing::FuzzInput& in) {
  const uint8_t how = in.Byte();
  uint128 raw = in.Uint64();
  if (sizeof(T) > 8) raw |= static_cast<uint128>(in.Uint64()) << 64;
  switch (how % 4) {
    case 0:
      return static_cast<T>(static_cast<int8_t>(raw));
    case 1:
      return static_cast<T>(raw);
    case 2: {
      const T bounds[] = {T(0), T(1), static_cast<T>(-1), MinOf<T>(), MaxOf<T>()};
      return bounds[raw % 5];
    }
    default:
      return static_cast<T>(raw >> (how / 4 % (sizeof(T) * 8)));
  }
}

double ReadDouble(testing::FuzzInput& in) {
  const uint8_t how = in.Byte();
  switch (how % 4) {
    case 0: {
      const uint64_t bits = in.Uint64();
      double d;
      std::memcpy(&d, &bits, sizeof(d));
      return d;
    }
    case 1: {
      // A short mantissa at any binary exponent: ties and exact dyadic values.
      const uint16_t mantissa = in.Uint16();
      const int exp = static_cast<int>(in.Uint16() % 2200) - 1100;
      return std::ldexp(static_cast<double>(mantissa), exp) * ((how & 4) != 0 ? -1 : 1);
    }
    case 2: {
      const double specials[] = {0.0,     -0.0,     INFINITY, -INFINITY,   NAN,    -NAN,
                                 DBL_MIN, DBL_MAX,  DBL_TRUE_MIN, 0.5,     1.5,    2.5,
                                 9.5,     0.05,     0.1,      1e23,        1e-7,   123456789.0,
                                 1e300,   5e-300,   -0.25,    99.999999,   1e15,   0x1.fffffp0};
      return specials[in.Byte() % (sizeof(specials) / sizeof(specials[0]))];
    }
    default: {
      // A decimal value n / 10^k.
      const int64_t n = static_cast<int16_t>(in.Uint16());
      return static_cast<double>(n) / std::pow(10.0, in.Byte() % 24);
    }
  }
}

void ReadValue(testing::FuzzInput& in, Arg& a) {
  switch (a.type) {
    case ArgType::kChar: SetInteger(a, ReadInteger<char>(in), a.c); break;
    case ArgType::kSignedChar: SetInteger(a, ReadInteger<signed char>(in), a.sc); break;
    case ArgType::kUnsignedChar: SetInteger(a, ReadInteger<unsigned char>(in), a.uc); break;
    case ArgType::kShort: SetInteger(a, ReadInteger<short>(in), a.s); break;
    case ArgType::kUnsignedShort: SetInteger(a, ReadInteger<unsigned short>(in), a.us); break;
    case ArgType::kInt: SetInteger(a, ReadInteger<int>(in), a.i); break;
    case ArgType::kUnsigned: SetInteger(a, ReadInteger<unsigned>(in), a.u); break;
    case ArgType::kLong: SetInteger(a, ReadInteger<long>(in), a.l); break;
    case ArgType::kUnsignedLong: SetInteger(a, ReadInteger<unsigned long>(in), a.ul); break;
    case ArgType::kLongLong: SetInteger(a, ReadInteger<long long>(in), a.ll); break;
    case ArgType::kUnsignedLongLong:
      SetInteger(a, ReadInteger<unsigned long long>(in), a.ull);
      break;
    case ArgType::kBool: {
      bool v = (in.Byte() & 1) != 0;
      a.b = v;
      a.bits = 32;
      a.negative = false;
      a.magnitude = v ? 1 : 0;
      a.as_double = v ? 1 : 0;
      break;
    }
    case ArgType::kInt128: SetInteger(a, ReadInteger<int128>(in), a.i128); break;
    case ArgType::kUint128: SetInteger(a, ReadInteger<uint128>(in), a.u128); break;
    case ArgType::kFloat: {
      uint32_t bits = static_cast<uint32_t>(in.Uint64());
      std::memcpy(&a.f, &bits, sizeof(a.f));
      a.as_double = a.f;
      break;
    }
    case ArgType::kDouble: a.d = a.as_double = ReadDouble(in); break;
    case ArgType::kCString:
    case ArgType::kString:
    case ArgType::kStringView: {
      const size_t n = std::min<size_t>(in.Byte() % (kStrFormatFuzzMaxTextBytes + 1), in.left());
      a.text.assign(reinterpret_cast<const char*>(in.rest()), n);
      for (size_t k = 0; k < n; ++k) in.Byte();
      a.view = a.text;
      // Some C strings are null.
      if (a.type == ArgType::kCString && n == 0 && (in.Byte() & 1) != 0) a.text = "\x01null";
      break;
    }
    case ArgType::kPointer: a.pointer = static_cast<uintptr_t>(ReadInteger<uint64_t>(in)); break;
    default: a.pointer = 0; break;
  }
  if (IsIntegerType(a.type) && a.type != ArgType::kBool) {
    // Characters count as unsigned bytes (arg.h).
    if (a.type == ArgType::kChar || a.type == ArgType::kUnsignedChar) {
      const unsigned byte = static_cast<unsigned char>(a.type == ArgType::kChar ? a.c : a.uc);
      a.negative = false;
      a.magnitude = byte;
      a.as_double = byte;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The reference parser.

// A directive as the format wrote it. width and precision as in UnboundConversion: -1 not given,
// n >= 0 written, -k-1 from argument k.
struct RefDirective {
  int arg = 0;
  int width = -1;
  int precision = -1;
  std::string flags;  // in the order '-', '+', ' ', '#', '0', each once
  bool basic = true;
  std::string length;
  char conv = 0;
};

struct RefPiece {
  bool literal;
  std::string text;
  RefDirective directive;
};

struct RefParse {
  std::vector<RefPiece> pieces;  // literal runs merged, empty ones dropped
  bool ok = false;
};

void AddLiteral(std::vector<RefPiece>& pieces, std::string_view text) {
  if (text.empty()) return;
  if (!pieces.empty() && pieces.back().literal) {
    pieces.back().text.append(text);
  } else {
    pieces.push_back({true, std::string(text), {}});
  }
}

class RefParser {
 public:
  explicit RefParser(std::string_view f) : f_(f) {}

  RefParse Parse() {
    RefParse r;
    while (i_ < f_.size()) {
      const size_t percent = f_.find('%', i_);
      if (percent == std::string_view::npos) {
        AddLiteral(r.pieces, f_.substr(i_));
        break;
      }
      AddLiteral(r.pieces, f_.substr(i_, percent - i_));
      i_ = percent + 1;
      if (i_ < f_.size() && f_[i_] == '%') {
        AddLiteral(r.pieces, "%");
        ++i_;
        continue;
      }
      RefDirective d;
      if (!Directive(d)) return r;
      r.pieces.push_back({false, "", d});
    }
    r.ok = true;
    return r;
  }

 private:
  bool More() const { return i_ < f_.size(); }
  char Peek() const { return f_[i_]; }

  // A run of at most nine digits starting with `first_min`..'9'.
  bool Number(char first_min, int& value) {
    if (!More() || Peek() < first_min || Peek() > '9') return false;
    size_t n = 0;
    value = 0;
    while (More() && IsDigit(Peek())) {
      if (++n > 9) return false;
      value = value * 10 + (Peek() - '0');
      ++i_;
    }
    return true;
  }

  // "k$" with k >= 1.
  bool Position(int& k) {
    if (!Number('1', k)) return false;
    if (!More() || Peek() != '$') return false;
    ++i_;
    return true;
  }

  // After '*': the argument of a width or precision.
  bool Star(int& out) {
    if (positional_) {
      int k = 0;
      if (!Position(k)) return false;
      out = -k - 1;
    } else {
      out = -(++consumed_) - 1;
    }
    return true;
  }

  // Looks ahead for "k$" right after the '%'.
  bool StartsWithPosition() const {
    size_t j = i_;
    if (j >= f_.size() || f_[j] < '1' || f_[j] > '9') return false;
    while (j < f_.size() && IsDigit(f_[j])) ++j;
    return j < f_.size() && f_[j] == '$';
  }

  bool Directive(RefDirective& d) {
    if (!More()) return false;
    // "%c": a conversion right after the '%'.
    if (IsConvChar(Peek())) {
      if (positional_) return false;
      d.conv = Peek();
      ++i_;
      d.arg = ++consumed_;
      return true;
    }
    if (!positional_ && StartsWithPosition()) {
      if (consumed_ != 0) return false;
      positional_ = true;
    }
    if (positional_ && !Position(d.arg)) return false;

    bool flag_seen[5] = {};
    while (More() && IsFlagChar(Peek())) {
      flag_seen[std::strchr(kFlagChars, Peek()) - kFlagChars] = true;
      d.basic = false;
      ++i_;
    }
    for (int k = 0; k < 5; ++k) {
      if (flag_seen[k]) d.flags.push_back(kFlagChars[k]);
    }
    if (More() && Peek() >= '1' && Peek() <= '9') {
      if (!Number('1', d.width)) return false;
      d.basic = false;
    } else if (More() && Peek() == '*') {
      ++i_;
      if (!Star(d.width)) return false;
      d.basic = false;
    }
    if (More() && Peek() == '.') {
      ++i_;
      d.basic = false;
      if (More() && IsDigit(Peek())) {
        if (!Number('0', d.precision)) return false;
      } else if (More() && Peek() == '*') {
        ++i_;
        if (!Star(d.precision)) return false;
      } else {
        d.precision = 0;
      }
    }
    if (More() && std::strchr("hlLjztq", Peek()) != nullptr && Peek() != '\0') {
      d.length.push_back(Peek());
      ++i_;
      if (More() && (d.length == "h" || d.length == "l") && Peek() == d.length[0]) {
        d.length.push_back(Peek());
        ++i_;
      }
    }
    if (!More() || !IsConvChar(Peek())) return false;
    d.conv = Peek();
    ++i_;
    if (d.conv == 'v' && (!d.basic || !d.length.empty())) return false;
    if (!positional_) d.arg = ++consumed_;
    return true;
  }

  std::string_view f_;
  size_t i_ = 0;
  bool positional_ = false;
  int consumed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The parser under test, recorded.

class Recorder {
 public:
  void Append(std::string_view text) { AddLiteral(pieces_, text); }
  bool ConvertOne(const sf::UnboundConversion& conv) {
    RefDirective d;
    d.arg = conv.arg_position;
    d.width = conv.width;
    d.precision = conv.precision;
    d.basic = conv.is_basic();
    d.flags = sf::FlagsToString(conv.flags);
    constexpr const char* kNames[] = {"h", "hh", "l", "ll", "L", "j", "z", "t", "q", ""};
    d.length = kNames[static_cast<int>(conv.length_mod)];
    d.conv = sf::ConvChar(conv.conv);
    pieces_.push_back({false, "", d});
    return true;
  }
  std::vector<RefPiece>& pieces() { return pieces_; }

 private:
  std::vector<RefPiece> pieces_;
};

std::string Describe(const std::vector<RefPiece>& pieces) {
  std::string out;
  for (const RefPiece& p : pieces) {
    if (p.literal) {
      out += "[" + core::CHexEscape(p.text) + "]";
      continue;
    }
    const RefDirective& d = p.directive;
    out += "{" + std::to_string(d.arg) + " '" + d.flags + "' " + std::to_string(d.width) + " " +
           std::to_string(d.precision) + " " + d.length + d.conv + (d.basic ? " basic}" : "}");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reference output.

struct Spec {
  char conv;
  bool minus, plus, space, hash, zero;
  int width;
  int precision;
};

std::string CSpec(const Spec& s, const char* length, char conv) {
  std::string f = "%";
  if (s.minus) f += '-';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.hash) f += '#';
  if (s.zero) f += '0';
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += length;
  f += conv;
  return f;
}

template <typename T>
std::string CFormat(const std::string& format, T value) {
  const int n = std::snprintf(nullptr, 0, format.c_str(), value);
  CHECK_GE(n, 0) << format;
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), format.c_str(), value);
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The digits of v in base 8, 10 or 16, through snprintf in pieces that fit unsigned long long.
std::string Digits128(uint128 v, int base, bool upper) {
  const int chunk_digits = base == 10 ? 19 : base == 16 ? 16 : 21;
  uint128 chunk_size = 1;
  for (int k = 0; k < chunk_digits; ++k) chunk_size *= static_cast<unsigned>(base);
  const char* format = base == 10 ? "%llu" : base == 16 ? (upper ? "%llX" : "%llx") : "%llo";
  const char* padded = base == 10 ? "%019llu" : base == 16 ? (upper ? "%016llX" : "%016llx")
                                                           : "%021llo";
  std::vector<unsigned long long> chunks;
  do {
    chunks.push_back(static_cast<unsigned long long>(v % chunk_size));
    v /= chunk_size;
  } while (v != 0);
  std::string out = CFormat(format, chunks.back());
  for (size_t k = chunks.size() - 1; k > 0; --k) out += CFormat(padded, chunks[k - 1]);
  return out;
}

// C's layout of an integer conversion, for the values snprintf cannot take: `digits` of the
// magnitude, a sign for d and i, '#', precision and width.
std::string ModelInteger(const Spec& s, bool negative, std::string digits) {
  const bool decimal = s.conv == 'd' || s.conv == 'i';
  const bool zero_value = digits == "0";
  if (s.precision == 0 && zero_value) digits.clear();
  if (s.precision > 0 && static_cast<size_t>(s.precision) > digits.size()) {
    digits.insert(0, static_cast<size_t>(s.precision) - digits.size(), '0');
  }
  if (s.conv == 'o' && s.hash && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
  std::string prefix;
  if (decimal) {
    if (negative) {
      prefix = "-";
    } else if (s.plus) {
      prefix = "+";
    } else if (s.space) {
      prefix = " ";
    }
  }
  if (s.hash && !zero_value && (s.conv == 'x' || s.conv == 'X')) {
    prefix += s.conv == 'x' ? "0x" : "0X";
  }
  const size_t used = prefix.size() + digits.size();
  const size_t fill = s.width > 0 && static_cast<size_t>(s.width) > used
                          ? static_cast<size_t>(s.width) - used : 0;
  if (s.minus) return prefix + digits + std::string(fill, ' ');
  if (s.zero && s.precision < 0) return prefix + std::string(fill, '0') + digits;
  return std::string(fill, ' ') + prefix + digits;
}

std::string RefInteger(const Arg& a, Spec s) {
  if (s.conv == 'c') {
    s.precision = -1;  // C ignores a precision for %c
    return CFormat(CSpec(s, "", 'c'), a.LowByte());
  }
  if (s.conv == 'v') s.conv = 'd';
  const bool decimal = s.conv == 'd' || s.conv == 'i';
  // %u %o %x %X see the type's bits; %d sees the value, unsigned types staying unsigned.
  bool negative = decimal && a.negative;
  uint128 magnitude = a.magnitude;
  if (!decimal && a.negative) {
    magnitude = uint128{0} - a.magnitude;
    if (a.bits < 128) magnitude &= (uint128{1} << a.bits) - 1;
  }
  const int base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;
  const std::string model = ModelInteger(s, negative, Digits128(magnitude, base, s.conv == 'X'));
  const bool fits = decimal ? magnitude <= (negative ? uint128{1} << 63 : uint128{INT64_MAX})
                            : magnitude <= UINT64_MAX;
  if (!fits) return model;
  std::string want;
  if (decimal) {
    const long long v = negative ? static_cast<long long>(uint128{0} - magnitude)
                                 : static_cast<long long>(magnitude);
    want = CFormat(CSpec(s, "ll", s.conv), v);
  } else {
    want = CFormat(CSpec(s, "ll", s.conv), static_cast<unsigned long long>(magnitude));
  }
  // The model stands in for snprintf on the values beyond it: it must agree wherever both apply.
  CHECK(model == want) << CSpec(s, "ll", s.conv) << ": model " << model << ", snprintf " << want;
  return want;
}

std::string RefString(std::string_view text, const Spec& s) {
  if (text.find('\0') == std::string_view::npos) {
    Spec c = s;
    c.zero = c.plus = c.space = c.hash = false;
    return CFormat(CSpec(c, "", 's'), std::string(text).c_str());
  }
  if (s.precision >= 0) text = text.substr(0, static_cast<size_t>(s.precision));
  const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  const size_t fill = width > text.size() ? width - text.size() : 0;
  return s.minus ? std::string(text) + std::string(fill, ' ')
                 : std::string(fill, ' ') + std::string(text);
}

std::string RefPointer(uintptr_t v, Spec s) {
  // The header's rule: a null pointer is "(nil)" whatever the width.
  if (v == 0) return "(nil)";
  // '+' and ' ' are undefined for %p in C; the engine treats it as unsigned, which ignores them.
  s.plus = s.space = false;
  return CFormat(CSpec(s, "", 'p'), reinterpret_cast<void*>(v));
}

// %#g by the rule of style e or f it stands for, from the exponent the value has at precision P - 1
// in style e: the C library's own %#g keeps one digit too few where rounding carries into a new
// exponent (99.99 at "%#.2g" gives "1.e+02", not "1.0e+02").
std::string RefHashG(double v, const Spec& s) {
  const int p = s.precision < 0 ? 6 : std::max(s.precision, 1);
  if (!std::isfinite(v)) return CFormat(CSpec(s, "", s.conv), v);
  const std::string e = CFormat("%." + std::to_string(p - 1) + "e", v);
  const int x = std::atoi(e.c_str() + e.rfind('e') + 1);
  Spec styled = s;
  const bool upper = s.conv == 'G';
  if (p > x && x >= -4) {
    styled.conv = 'f';
    styled.precision = p - 1 - x;
  } else {
    styled.conv = upper ? 'E' : 'e';
    styled.precision = p - 1;
  }
  return CFormat(CSpec(styled, "", styled.conv), v);
}

std::string RefConvert(const Arg& a, const Spec& s) {
  if (s.hash && (s.conv == 'g' || s.conv == 'G')) return RefHashG(a.as_double, s);
  if (std::strchr("fFeEgGaA", s.conv) != nullptr) return CFormat(CSpec(s, "", s.conv), a.as_double);
  switch (a.type) {
    case ArgType::kFloat:
    case ArgType::kDouble:
      return CFormat("%g", a.as_double);  // %v, which is basic
    case ArgType::kCString:
      if (s.conv == 'p') return RefPointer(reinterpret_cast<uintptr_t>(a.cstr), s);
      if (a.cstr == nullptr) return RefString("", s);
      return RefString(std::string_view(a.cstr, s.precision >= 0
                                                     ? strnlen(a.cstr, static_cast<size_t>(s.precision))
                                                     : std::strlen(a.cstr)),
                       s);
    case ArgType::kString:
    case ArgType::kStringView:
      return s.conv == 'v' ? a.text : RefString(a.text, s);
    case ArgType::kPointer:
    case ArgType::kNullPointer:
      return RefPointer(a.pointer, s);
    case ArgType::kBool:
      if (s.conv == 'v') return a.b ? "true" : "false";
      return RefInteger(a, s);
    default:
      return RefInteger(a, s);
  }
}

struct RefResult {
  bool ok = false;         // parses and binds
  bool runnable = true;    // no width or precision beyond kStrFormatFuzzMaxRunWidth
  std::string output;      // up to the failure when !ok
};

RefResult RefFormat(const RefParse& parse, const std::vector<Arg>& args) {
  RefResult r;
  const int n = static_cast<int>(args.size());
  auto arg_of = [&](int k) -> const Arg* { return k >= 1 && k <= n ? &args[k - 1] : nullptr; };
  // The '*' value of argument -v-1, or false.
  auto star = [&](int encoded, int* value) {
    const Arg* a = arg_of(-encoded - 1);
    if (a == nullptr || !RuleOf(a->type).star) return false;
    *value = a->StarValue();
    return true;
  };
  for (const RefPiece& p : parse.pieces) {
    if (p.literal) {
      r.output += p.text;
      continue;
    }
    const RefDirective& d = p.directive;
    const Arg* a = arg_of(d.arg);
    if (a == nullptr) return r;
    Spec s{d.conv, false, false, false, false, false, -1, -1};
    if (!d.basic) {
      s.minus = d.flags.find('-') != std::string::npos;
      s.plus = d.flags.find('+') != std::string::npos;
      s.space = d.flags.find(' ') != std::string::npos;
      s.hash = d.flags.find('#') != std::string::npos;
      s.zero = d.flags.find('0') != std::string::npos;
      s.width = d.width;
      if (s.width < -1) {
        if (!star(s.width, &s.width)) return r;
        if (s.width < 0) {
          s.minus = true;
          s.width = s.width == INT_MIN ? INT_MAX : -s.width;
        }
      }
      s.precision = d.precision;
      if (s.precision < -1) {
        if (!star(s.precision, &s.precision)) return r;
        if (s.precision < 0) s.precision = -1;
      }
    }
    if (!Accepts(a->type, d.conv)) return r;
    if (s.width > kStrFormatFuzzMaxRunWidth ||
        (s.precision > kStrFormatFuzzMaxRunWidth && d.conv != 's')) {
      r.runnable = false;
    }
    if (r.runnable) r.output += RefConvert(*a, s);
  }
  r.ok = parse.ok;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Building a format from the input.

struct Builder {
  testing::FuzzInput& in;
  bool positional;
  std::string format;
  std::vector<int> types;  // per argument, -1 while unknown
  int next = 0;            // sequential arguments used

  // Notes that argument k (1-based) serves `conv` (0 for a '*'); picks a type that suits it,
  // or sometimes any type.
  void Use(int k, char conv) {
    if (k < 1 || k > kStrFormatFuzzMaxArgs) return;
    if (static_cast<int>(types.size()) < k) types.resize(static_cast<size_t>(k), -1);
    if (types[k - 1] >= 0) return;
    const uint8_t pick = in.Byte();
    std::vector<int> fitting;
    for (int t = 0; t < kArgTypeCount; ++t) {
      const ArgType type = static_cast<ArgType>(t);
      if (conv == 0 ? RuleOf(type).star : Accepts(type, conv)) fitting.push_back(t);
    }
    if (fitting.empty() || pick >= 240) {
      types[k - 1] = pick % kArgTypeCount;
    } else {
      types[k - 1] = fitting[pick % fitting.size()];
    }
  }

  void Number(uint8_t how) {
    switch (how % 4) {
      case 0:
      case 1:
        format += std::to_string(1 + how / 4);
        break;
      case 2:
        format += std::to_string(in.Uint16() % 1200);
        break;
      default:
        // Nine digits, or ten (a syntax error).
        format += (how & 4) != 0 ? "123456789" : "1000000000";
        break;
    }
  }

  // '*', or "*k$" in the positional form; the argument it names.
  void Star(bool pos) {
    format += '*';
    if (pos) {
      const int k = 1 + in.Byte() % kStrFormatFuzzMaxArgs;
      format += std::to_string(k) + "$";
      Use(k, 0);
    } else {
      Use(++next, 0);
    }
  }

  void Directive() {
    const uint8_t conv_byte = in.Byte();
    const char conv = conv_byte < 248 ? kConvChars[conv_byte % (sizeof(kConvChars) - 1)]
                                      : static_cast<char>(in.Byte());
    const uint8_t shape = in.Byte();
    // Now and then a directive of the other form, which mixes the two.
    const bool pos = (shape & 0x80) != 0 && (in.Byte() & 0xF0) == 0 ? !positional : positional;
    format += '%';
    int k = 0;
    if (pos) {
      const uint8_t b = in.Byte();
      k = b < 250 ? 1 + b % kStrFormatFuzzMaxArgs : b - 250;
      format += std::to_string(k) + "$";
    }
    const uint8_t flags = in.Byte();
    for (int f = 0; f < 5; ++f) {
      if ((flags >> f & 1) != 0) format += kFlagChars[(f + flags / 32) % 5];
    }
    if ((shape & 1) != 0) {
      const uint8_t how = in.Byte();
      if (how % 3 == 0) {
        Star(pos);
      } else {
        Number(how);
      }
    }
    if ((shape & 2) != 0) {
      format += '.';
      const uint8_t how = in.Byte();
      if (how % 5 == 0) {
        Star(pos);
      } else if (how % 5 == 1) {
        // "." alone: precision 0.
      } else if (how % 5 == 2) {
        format += "0" + std::to_string(how / 8);
      } else {
        Number(how);
      }
    }
    if ((shape & 4) != 0) format += kLengthMods[in.Byte() % 9];
    format += conv;
    Use(pos ? k : ++next, conv);
  }

  void Build(int items) {
    for (int item = 0; item < items && !in.empty(); ++item) {
      const uint8_t kind = in.Byte();
      if (kind % 8 == 0) {
        format += static_cast<char>(in.Byte());
      } else if (kind % 8 == 1) {
        format += "%%";
      } else if (kind % 8 == 2) {
        format += " ab";
      } else {
        Directive();
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------

void CheckFormat(std::string_view format_text, std::vector<Arg>& args, testing::FuzzInput& in) {
  // The format in a buffer of its exact size, so that a read past its end is caught.
  std::unique_ptr<char[]> owned(new char[format_text.size()]);
  if (!format_text.empty()) std::memcpy(owned.get(), format_text.data(), format_text.size());
  const std::string_view format(owned.get(), format_text.size());
  const std::string shown = core::CHexEscape(format);

  const RefParse parse = RefParser(format).Parse();
  Recorder recorder;
  const bool parsed = sf::ParseFormatString(format, recorder);
  CHECK_EQ(parsed, parse.ok) << shown << ": reference " << Describe(parse.pieces);
  CHECK_EQ(Describe(recorder.pieces()), Describe(parse.pieces)) << shown;

  // C strings: a copy of exactly the bytes a conversion may read. A string that every %s use
  // cuts with a precision gets no terminator.
  for (size_t k = 0; k < args.size(); ++k) {
    Arg& a = args[k];
    if (a.type != ArgType::kCString) continue;
    if (a.text == "\x01null") {
      a.cstr = nullptr;
      continue;
    }
    bool bounded = true;
    for (const RefPiece& p : parse.pieces) {
      if (p.literal || p.directive.arg != static_cast<int>(k + 1) || p.directive.conv != 's') {
        continue;
      }
      if (p.directive.basic || p.directive.precision < 0 ||
          static_cast<size_t>(p.directive.precision) > a.text.size()) {
        bounded = false;
      }
    }
    const size_t size = a.text.size() + (bounded ? 0 : 1);
    a.cstr_store.reset(new char[size == 0 ? 1 : size]);
    if (!a.text.empty()) std::memcpy(a.cstr_store.get(), a.text.data(), a.text.size());
    if (!bounded) a.cstr_store[a.text.size()] = '\0';
    a.cstr = a.cstr_store.get();
  }

  const RefResult want = RefFormat(parse, args);

  std::vector<sf::FormatConversionCharSet> convs;
  std::vector<sf::FormatArgImpl> impls;
  for (const Arg& a : args) {
    convs.push_back(a.Convs());
    impls.push_back(a.Make());
  }
  convs.push_back(0);
  sf::checker_internal::ArgChecker checker(convs.data(), static_cast<int>(args.size()));
  CHECK_EQ(sf::ParseFormatString(format, checker), want.ok)
      << shown << " with " << args.size() << " arguments: the checker disagrees";

  if (!want.runnable) return;
  const sf::FormatArgs span(impls.data(), impls.size());
  const std::string got = sf::FormatPack(format, span);
  CHECK(got == (want.ok ? want.output : ""))
      << shown << ": got " << core::CHexEscape(got) << ", want "
      << (want.ok ? core::CHexEscape(want.output) : std::string("failure"));

  std::string appended = "pre";
  sf::AppendPack(&appended, format, span);
  CHECK(appended == "pre" + (want.ok ? want.output : "")) << shown;

  // SnprintF into a buffer of a size around the output's, with a guard byte after it.
  const size_t size = in.Byte() % (want.output.size() + 3);
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::memset(buf.get(), 'Z', size + 1);
  errno = 0;
  const int n = sf::SnprintF(size == 0 ? nullptr : buf.get(), size, format, span);
  if (want.ok) {
    CHECK_EQ(n, static_cast<int>(want.output.size())) << shown;
  } else {
    CHECK_EQ(n, -1) << shown;
    CHECK_EQ(errno, EINVAL) << shown;
  }
  if (size > 0) {
    const size_t kept = std::min(want.output.size(), size - 1);
    CHECK(std::string_view(buf.get(), kept) == std::string_view(want.output).substr(0, kept))
        << shown << " in " << size << " bytes: " << core::CHexEscape(std::string_view(buf.get(), kept));
    CHECK_EQ(buf[kept], '\0') << shown;
  }
  CHECK_EQ(buf[size], 'Z') << shown << ": SnprintF wrote past its buffer of " << size;

  // FprintF to a memory stream: the count, and the text up to a failure.
  char* stream_text = nullptr;
  size_t stream_size = 0;
  std::FILE* stream = open_memstream(&stream_text, &stream_size);
  CHECK(stream != nullptr);
  errno = 0;
  const int written = sf::FprintF(stream, format, span);
  const int fprintf_errno = errno;
  std::fclose(stream);
  const std::string streamed(stream_text, stream_size);
  std::free(stream_text);
  if (want.ok) {
    CHECK_EQ(written, static_cast<int>(want.output.size())) << shown;
  } else {
    CHECK_EQ(written, -1) << shown;
    CHECK_EQ(fprintf_errno, EINVAL) << shown;
  }
  CHECK(streamed == want.output) << shown << ": FprintF wrote " << core::CHexEscape(streamed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FuzzInput in(data, size);
  const uint8_t choices = in.Byte();
  std::vector<Arg> args;
  if (choices % 8 == 7) {
    // A raw format with one argument of most kinds.
    const ArgType kRawTypes[] = {ArgType::kInt, ArgType::kDouble, ArgType::kCString,
                                 ArgType::kString, ArgType::kChar, ArgType::kBool,
                                 ArgType::kUnsignedLong, ArgType::kPointer, ArgType::kUint128};
    const size_t n = std::min(in.left(), kStrFormatFuzzMaxRawBytes);
    const std::string format(reinterpret_cast<const char*>(in.rest()), n);
    args.resize(sizeof(kRawTypes) / sizeof(kRawTypes[0]));
    const uint8_t kRawValues[] = {2, 0, 3, 'a', 'Z', 1, 0xFF, 0x42, 9};
    for (size_t k = 0; k < args.size(); ++k) {
      args[k].type = kRawTypes[k];
      const uint8_t value[] = {0, kRawValues[k], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      testing::FuzzInput value_in(value, sizeof(value));
      if (kRawTypes[k] == ArgType::kDouble) {
        args[k].d = args[k].as_double = 1.5;
        continue;
      }
      if (kRawTypes[k] == ArgType::kCString || kRawTypes[k] == ArgType::kString) {
        args[k].text = "text";
        args[k].view = args[k].text;
        continue;
      }
      ReadValue(value_in, args[k]);
    }
    testing::FuzzInput none(nullptr, 0);
    CheckFormat(format, args, none);
    return 0;
  }

  Builder b{in, (choices & 8) != 0, "", {}, 0};
  b.Build(std::min(kStrFormatFuzzMaxItems, 1 + (choices >> 4) * 2));
  // One argument fewer or more than the format uses, now and then.
  size_t count = b.types.size();
  if (choices % 8 == 5 && count > 0) --count;
  if (choices % 8 == 6) ++count;
  args.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const int t = k < b.types.size() && b.types[k] >= 0 ? b.types[k] : in.Byte() % kArgTypeCount;
    args[k].type = static_cast<ArgType>(t);
    ReadValue(in, args[k]);
  }
  CheckFormat(b.format, args, in);
  return 0;
}
