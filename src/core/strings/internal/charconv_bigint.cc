#include "core/strings/internal/charconv_bigint.h"

#include <cstring>

namespace core {
namespace strings_internal {

template <int max_words>
int BigUnsigned<max_words>::ReadDigits(const char* begin, const char* end,
                                       int significant_digits) {
  SetToZero();
  const void* point_found = std::memchr(begin, '.', static_cast<size_t>(end - begin));
  const char* const point = point_found ? static_cast<const char*>(point_found) : end;

  // The significant digits run from the first to the last nonzero digit.
  const char* first = begin;
  while (first < end && (*first == '0' || *first == '.')) ++first;
  if (first == end) return 0;  // the value is zero
  const char* last = end;
  while (last[-1] == '0' || last[-1] == '.') --last;  // stops at a nonzero digit

  // Digits are gathered nine at a time into `pending` and then folded into the big value.
  uint32_t pending = 0;
  int pending_digits = 0;
  int read = 0;
  const char* p = first;
  const char* last_read = first;
  while (p < last && read < significant_digits) {
    if (*p == '.') {
      ++p;
      continue;
    }
    pending = pending * 10 + static_cast<uint32_t>(*p - '0');
    last_read = p++;
    ++read;
    if (++pending_digits == kMaxSmallPowerOfTen) {
      MultiplyBy(kTenToNth[kMaxSmallPowerOfTen]);
      AddWithCarry(0, pending);
      pending = 0;
      pending_digits = 0;
    }
  }
  // A nonzero digit remains unread (the text ends in one): nudge a final 0 or 5 upward.
  if (p < last && (*last_read == '0' || *last_read == '5')) {
    if (pending_digits > 0) {
      pending += 1;
    } else {
      AddWithCarry(0, 1);
    }
  }
  if (pending_digits > 0) {
    MultiplyBy(kTenToNth[pending_digits]);
    AddWithCarry(0, pending);
  }
  // The decimal place of the last digit read.
  if (last_read < point) return static_cast<int>(point - last_read - 1);
  return -static_cast<int>(last_read - point);
}

template class BigUnsigned<4>;
template class BigUnsigned<kBigUnsignedWords>;

}  // namespace strings_internal
}  // namespace core
