// The sink through which a type's stringification hook writes its text into a std::string.
#ifndef CORE_STRINGS_INTERNAL_STRINGIFY_SINK_H_
#define CORE_STRINGS_INTERNAL_STRINGIFY_SINK_H_

#include <string>

#include "core/strings/string_view.h"

namespace core {
namespace strings_internal {

class StringifySink {
 public:
  void Append(string_view v) { buffer_.append(v.data(), v.size()); }

  const std::string& str() const { return buffer_; }
  std::string& str() { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_STRINGIFY_SINK_H_
