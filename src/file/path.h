// Path helpers over plain text; no file-system access.
#ifndef FILE_PATH_H_
#define FILE_PATH_H_

#include <string_view>

namespace file {

// The last component of `path`: the text after the last "/" (all of it when there is none).
std::string_view Basename(std::string_view path);

}  // namespace file

#endif  // FILE_PATH_H_
