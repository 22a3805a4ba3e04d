// FileFactory: the file system that serves the paths under one first component, and the
// process-wide registry that resolves a path to its factory. file::Open is the one entry point
// that opens a File by path.
//
// Factories are registered once, during start-up, and never destroyed. Resolution takes the
// registry's mutex shared and may run on any thread; factories must be thread-safe themselves.
#ifndef FILE_BASE_FILE_FACTORY_H_
#define FILE_BASE_FILE_FACTORY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "file/base/file.h"
#include "file/base/file_stat.h"
#include "file/base/options.h"

class FileFactory {
 public:
  static const char local_file[];
  static const char mem_file[];
  static const char cravel_remote_file[];

  virtual ~FileFactory() = default;

  // True exactly when `other` is this factory.
  virtual bool SameAs(std::string_view path, const FileFactory* other) const;
  // Opens `path` in `mode`; *f is non-null exactly when the result is OK.
  virtual core::Status Open(std::string_view path, std::string_view mode, File** f,
                            const file::Options& options) = 0;
  virtual core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                            const file::Options& options) = 0;
  // The StatProto Stat converted; a null `stat` only tests the call.
  virtual core::Status Stat(std::string_view path, FileStat* stat, const file::Options& options);

  // Adds `factory` under `name`; a name registered twice is fatal.
  static void RegisterFactory(FileFactory* factory, const std::string& name);
  // The factory registered as local_file, or null.
  static FileFactory* GetDefaultFactory();
  // The registered factory that serves the path's first component and the length of that
  // prefix; NOT_FOUND when the path belongs to the default (local) factory. Outputs may be null.
  static core::Status FindFactory(std::string_view path, FileFactory** factory,
                                  size_t* prefix_length, const file::Options& options);
  // The factory that serves `path`, the local one by default. Never null on success.
  static core::Status Find(std::string_view path, FileFactory** factory,
                           const file::Options& options);
};

// The factory name for the path's first component ("/<component>/", or "/<component>" at the
// end when `allow_unterminated`), with the length of "/<component>"; local_file and 0 otherwise.
const char* FindFileFactoryName(std::string_view path, bool allow_unterminated,
                                size_t* prefix_length);

// UNKNOWN: "<path> does not map to a valid FileFactory".
core::Status UnknownFileFactoryError(std::string_view path);

namespace file {

// OK when `prefix` is in the allowlist of `security` (an empty list allows everything); every
// entry must be "/" and one component.
core::Status MatchAllowedPrefixes(std::string_view prefix, const SecurityOptions& security);

// Opens `path` with the factory that serves it. *f is non-null exactly when the result is OK.
// Refused: a path holding a NUL byte, a "/../" that leaves the factory of the text before it,
// and, with security.prevent_parent_traversal, any ".." component.
core::Status Open(std::string_view path, std::string_view mode, File** f, const Options& options);

}  // namespace file

#endif  // FILE_BASE_FILE_FACTORY_H_
