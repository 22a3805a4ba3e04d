/*
 * Expands a positional template in two passes: the first checks it and adds up the exact size, the
 * second writes into the output, which has been grown once. A bad template returns from the first
 * pass with the output untouched.
 */
#include "core/strings/substitute.h"

#include <cstdint>
#include <cstring>

#include "core/strings/ascii.h"
#include "core/strings/internal/resize_uninitialized.h"

namespace core {
namespace substitute_internal {
namespace {

// True when a non-empty argument views characters of s, which growing s may move.
bool ArgsViewInto(const std::string& s, const string_view* args, size_t count) {
  // Integers, because ordering pointers into unrelated objects with < is unspecified.
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t end = begin + s.size();
  for (size_t i = 0; i < count; ++i) {
    if (args[i].empty()) continue;
    const auto arg_begin = reinterpret_cast<uintptr_t>(args[i].data());
    if (arg_begin < end && begin < arg_begin + args[i].size()) return true;
  }
  return false;
}

}  // namespace

void SubstituteAndAppendArray(std::string* output, string_view format, const string_view* args,
                              size_t count) {
  // Size pass; it also validates the whole template before anything is written.
  size_t size = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      ++size;
      continue;
    }
    if (i + 1 == format.size()) return;
    const char next = format[i + 1];
    if (next == '$') {
      ++size;
    } else if (ascii_isdigit(static_cast<unsigned char>(next))) {
      const auto index = static_cast<size_t>(next - '0');
      if (index >= count) return;
      size += args[index].size();
    } else {
      return;
    }
    ++i;
  }
  if (size == 0) return;
  // Growing the output could move the characters an argument views, so the text is built in a
  // separate string first; no argument views that one, so the recursion goes one level deep.
  if (ArgsViewInto(*output, args, count)) {
    std::string expanded;
    SubstituteAndAppendArray(&expanded, format, args, count);
    output->append(expanded);
    return;
  }

  const size_t old_size = output->size();
  strings_internal::STLStringResizeUninitializedAmortized(output, old_size + size);
  // Taken after the resize, which may have moved the buffer.
  char* out = output->data() + old_size;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      *out++ = format[i];
      continue;
    }
    // The first pass has shown that a character follows and that a digit is below count.
    const char next = format[++i];
    if (next == '$') {
      *out++ = '$';
    } else {
      const string_view arg = args[next - '0'];
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!arg.empty()) memcpy(out, arg.data(), arg.size());
      out += arg.size();
    }
  }
}

}  // namespace substitute_internal
}  // namespace core
