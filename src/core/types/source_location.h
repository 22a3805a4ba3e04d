// core::SourceLocation: a file name and a line, taken at a call site by `current()` in a default
// argument. The file name points to a string with static lifetime; a location whose file name is
// empty counts as absent wherever locations are recorded. Trivially copyable, allocation-free.
#ifndef CORE_TYPES_SOURCE_LOCATION_H_
#define CORE_TYPES_SOURCE_LOCATION_H_

#include <cstdint>

namespace core {

class SourceLocation {
 public:
  constexpr SourceLocation() = default;
  constexpr SourceLocation(uint32_t line, const char* file_name)
      : line_(line), file_name_(file_name) {}

  // The location of the caller when used as a default argument.
  static constexpr SourceLocation current(uint32_t line = __builtin_LINE(),
                                          const char* file_name = __builtin_FILE()) {
    return SourceLocation(line, file_name);
  }

  constexpr uint32_t line() const { return line_; }
  constexpr const char* file_name() const { return file_name_; }

 private:
  uint32_t line_ = 0;
  const char* file_name_ = "";
};

}  // namespace core

#endif  // CORE_TYPES_SOURCE_LOCATION_H_
