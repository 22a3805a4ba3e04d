// file::Options: per-operation options of the file layer. None are defined yet; every operation
// takes them so that callers need not change when options are added.
#ifndef FILE_OPTIONS_H_
#define FILE_OPTIONS_H_

namespace file {

struct Options {};

// The default per-operation options.
const Options& Defaults();

}  // namespace file

#endif  // FILE_OPTIONS_H_
