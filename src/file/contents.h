// Whole-file reads. Thread-safe: each call opens the file itself.
#ifndef FILE_CONTENTS_H_
#define FILE_CONTENTS_H_

#include <string>
#include <string_view>

#include "core/status/status.h"
#include "file/base/options.h"

namespace file {

// Replaces `contents` with the whole file at `path`. On error `contents` is unspecified and the
// status carries the system's error for the path.
core::Status GetContents(std::string_view path, std::string* contents, const Options& options);

}  // namespace file

#endif  // FILE_CONTENTS_H_
