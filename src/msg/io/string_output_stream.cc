/*
 * Grows the caller's string in place and hands out the new tail as the chunk; the string's size
 * doubles as the write position, so BackUp only has to shrink it.
 */
#include "msg/io/string_output_stream.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "core/log/check.h"
#include "core/strings/internal/resize_uninitialized.h"

namespace msg {
namespace io {
namespace {
constexpr size_t kMinimumSize = 16;
}  // namespace

StringOutputStream::StringOutputStream(std::string* target) : target_(target) {
  CHECK(target_ != NULL);
}

bool StringOutputStream::Next(void** data, int* size) {
  CHECK(target_ != NULL);
  const size_t old_size = target_->size();
  // With size 10 and capacity 32 the chunk is the 22 spare bytes; with 32 of 32 used the string
  // doubles to 64. An empty string without capacity gives 0, which kMinimumSize raises to 16.
  size_t new_size = old_size < target_->capacity() ? target_->capacity() : 2 * old_size;
  // One chunk must fit in an int.
  new_size = std::min(new_size, old_size + static_cast<size_t>(INT_MAX));
  core::strings_internal::STLStringResizeUninitialized(target_,
                                                       std::max(new_size, kMinimumSize));
  *data = target_->data() + old_size;
  *size = static_cast<int>(target_->size() - old_size);
  return true;
}

void StringOutputStream::BackUp(int count) {
  CHECK_GE(count, 0);
  CHECK(target_ != NULL);
  CHECK_LE(static_cast<size_t>(count), target_->size());
  target_->resize(target_->size() - static_cast<size_t>(count));
}

int64_t StringOutputStream::ByteCount() const {
  CHECK(target_ != NULL);
  return static_cast<int64_t>(target_->size());
}

}  // namespace io
}  // namespace msg
