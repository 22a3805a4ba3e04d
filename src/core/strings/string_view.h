// core::string_view: the library's read-only view of text and bytes (the standard type).
#ifndef CORE_STRINGS_STRING_VIEW_H_
#define CORE_STRINGS_STRING_VIEW_H_

#include <string_view>

namespace core {
using std::string_view;
}  // namespace core

#endif  // CORE_STRINGS_STRING_VIEW_H_
