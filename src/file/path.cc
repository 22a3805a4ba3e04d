/*
 * Slices the caller's text without copying, so "a/b" gives "b" and "a/" an empty view.
 */
#include "file/path.h"

namespace file {

std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace file
