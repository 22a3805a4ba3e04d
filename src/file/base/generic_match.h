// file::GenericMatch: glob expansion over any file system that can stat one path and list one
// directory.
//
// Each glob component is matched against directory entry names with fnmatch(3): FNM_PERIOD unless
// `match_dot` is set, backslash escapes honoured. A pattern ending in '/' matches directories
// only. Recovery entries (names ending in '~') are left out when the pattern ends in '*' or '?'
// and `match_recovery_entries` is false. Not-found is never an error; permission denied is one
// only with `match_strict`; a candidate's stat error reaches the callback as the error of its
// StatusOr and becomes the result only when the pattern ends in a literal component.
//
// Order: the candidates of one directory in the listing's order; directories found at an
// intermediate level are expanded last-found first, each completely before the next.
//
// Callbacks run on the caller's thread, one at a time; the path view and the stat record they get
// are reused for the next candidate. A callback that sets its stop flag ends the match with OK.
#ifndef FILE_BASE_GENERIC_MATCH_H_
#define FILE_BASE_GENERIC_MATCH_H_

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "file/base/directory_entry.h"
#include "file/base/options.h"
#include "file/base/stat_messages.h"

class FileFactory;

namespace file {

using GenericStatFunction =
    std::function<core::Status(std::string_view path, tech::file::StatProto* stat,
                               const Options& options)>;
// The entries of a directory, without "." and "..".
using GenericListFunction =
    std::function<core::StatusOr<std::deque<DirectoryEntry>>(const std::string& directory)>;
using GenericMatchCallback = std::function<void(
    std::string_view path, const core::StatusOr<tech::file::StatProto>& stat, bool* stop)>;

// Expands `pattern`, reporting each match through `callback`. A non-empty
// `extra_attribute_type` stats a not-found candidate that may be a directory a second time, with
// that type added to the stat options' extended attribute types.
core::Status GenericMatch(const GenericStatFunction& stat_fn, const GenericListFunction& list_fn,
                          std::string_view pattern, const Options& options,
                          const GenericMatchCallback& callback,
                          std::string extra_attribute_type);

// The same with `factory`'s StatProto Stat as the stat callable.
core::Status GenericMatch(FileFactory* factory, const GenericListFunction& list_fn,
                          std::string_view pattern, const Options& options,
                          const GenericMatchCallback& callback,
                          std::string extra_attribute_type);

}  // namespace file

#endif  // FILE_BASE_GENERIC_MATCH_H_
