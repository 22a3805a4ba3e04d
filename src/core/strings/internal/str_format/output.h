// Raw sinks of the formatter: a fixed caller buffer and a C stream.
#ifndef CORE_STRINGS_INTERNAL_STR_FORMAT_OUTPUT_H_
#define CORE_STRINGS_INTERNAL_STR_FORMAT_OUTPUT_H_

#include <cstddef>
#include <cstdio>

#include "core/strings/internal/str_format/extension.h"
#include "core/strings/string_view.h"

namespace core {
namespace str_format_internal {

// Copies as much as fits into a fixed buffer and counts everything it was given.
class BufferRawSink {
 public:
  BufferRawSink(char* buffer, size_t size) : buffer_(buffer), size_(size) {}

  void Write(string_view text);
  size_t total_written() const { return total_written_; }

  FormatRawSinkImpl AsRaw() {
    return FormatRawSinkImpl(this, [](void* p, string_view v) {
      static_cast<BufferRawSink*>(p)->Write(v);
    });
  }

 private:
  char* buffer_;
  size_t size_;  // room left
  size_t total_written_ = 0;
};

// Writes to a C stream, retrying interrupted writes; the first error stops all later writes.
class FILERawSink {
 public:
  explicit FILERawSink(std::FILE* output) : output_(output) {}

  void Write(string_view text);
  size_t count() const { return count_; }
  int error() const { return error_; }

  FormatRawSinkImpl AsRaw() {
    return FormatRawSinkImpl(this, [](void* p, string_view v) {
      static_cast<FILERawSink*>(p)->Write(v);
    });
  }

 private:
  std::FILE* output_;
  int error_ = 0;
  size_t count_ = 0;
};

}  // namespace str_format_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STR_FORMAT_OUTPUT_H_
