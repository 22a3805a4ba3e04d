// ICU's set API reached through dlopen. The header is included for the prototypes and the
// versioned entry-point names only; no ICU symbol is linked.

#include "rex/internal/unicode_property.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <unicode/uset.h>
#include <unicode/uvernum.h>

#include "core/log/log.h"

namespace rex::internal {
namespace {

// Two levels are needed because # does not expand its argument: the outer macro expands the name
// first, the inner one quotes the result.
#define REX_ICU_STR2(x) #x
#define REX_ICU_STR(x) REX_ICU_STR2(x)

// Taking the pointer types from ICU's own prototypes keeps each call's signature in step with the
// header.
struct IcuSetApi {
  decltype(&uset_openPattern) open_pattern;
  decltype(&uset_getItemCount) item_count;
  decltype(&uset_getItem) item;
  decltype(&uset_close) close;
};

// Stores the symbol's address in *out, null when it is missing, and logs the name that failed.
template <typename F>
bool Resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  if (*out == nullptr) LOG(ERROR) << "Unicode properties unavailable: " << name << " not found";
  return *out != nullptr;
}

const IcuSetApi* LoadIcu() {
  // The static initializer runs once, even with concurrent first callers. A failure is remembered
  // too: later calls return null without trying or logging again.
  static const IcuSetApi* const api = []() -> const IcuSetApi* {
    // The major version comes from the header compiled against, so the library loaded matches the
    // versioned names looked up below.
    const char* const soname = "libicuuc.so." REX_ICU_STR(U_ICU_VERSION_MAJOR_NUM);
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      // dlerror may return null, which must not be streamed as a string.
      LOG(ERROR) << "Unicode properties unavailable: " << (why != nullptr ? why : soname);
      return nullptr;
    }
    static IcuSetApi loaded;
    // The macros below expand to ICU's versioned names (uset_openPattern_NN and so on).
    if (!Resolve(lib, REX_ICU_STR(uset_openPattern), &loaded.open_pattern) ||
        !Resolve(lib, REX_ICU_STR(uset_getItemCount), &loaded.item_count) ||
        !Resolve(lib, REX_ICU_STR(uset_getItem), &loaded.item) ||
        !Resolve(lib, REX_ICU_STR(uset_close), &loaded.close)) {
      // The tests stop at the first missing function, and a partly filled table is never handed
      // out.
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

// UTF-8 (already validated by the parser) to UTF-16.
std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: one to three bytes become one unit, and four bytes become two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    int len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, len = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, len = 3;
    } else {
      c = b & 0x07, len = 4;
    }
    // The bound on i + k keeps a sequence cut short from reading past the end.
    for (int k = 1; k < len && i + k < s.size(); k++) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    if (c >= 0x10000) {
      // Runes above the 16-bit range need a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D
      // and 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

PropertyLookup UnicodePropertyRanges(std::string_view name, std::vector<URange32>* ranges) {
  // Cleared first, so the early returns leave the caller an empty list.
  ranges->clear();
  const IcuSetApi* icu = LoadIcu();
  if (icu == nullptr) return PropertyLookup::kIcuUnavailable;

  std::string pattern = "\\p{";
  pattern.append(name);
  pattern.append("}");
  const std::u16string upattern = ToUtf16(pattern);
  // ICU functions do nothing when the code they are given already holds a failure, so it must
  // start at zero, here and before each item below.
  UErrorCode err = U_ZERO_ERROR;
  USet* set = icu->open_pattern(upattern.data(), static_cast<int32_t>(upattern.size()), &err);
  if (U_FAILURE(err) || set == nullptr) {
    if (set != nullptr) icu->close(set);
    return PropertyLookup::kUnknownName;
  }
  const int32_t n = icu->item_count(set);
  for (int32_t i = 0; i < n; i++) {
    UChar32 lo = 0;
    UChar32 hi = 0;
    err = U_ZERO_ERROR;
    // Ranges come first and report length 0; a property set holds no strings.
    if (icu->item(set, i, &lo, &hi, nullptr, 0, &err) != 0 || U_FAILURE(err)) break;
    ranges->push_back({static_cast<Rune>(lo), static_cast<Rune>(hi)});
  }
  // The ranges were copied out as plain numbers, so they outlive the set.
  icu->close(set);
  return PropertyLookup::kFound;
}

}  // namespace rex::internal
