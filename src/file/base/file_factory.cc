#include "file/base/file_factory.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/init_vornel_guard.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "core/strings/substitute.h"
#include "core/synchronization/mutex.h"
#include "file/base/path.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

const char FileFactory::local_file[] = "local-file";
const char FileFactory::mem_file[] = "mem-file";
const char FileFactory::cravel_remote_file[] = "cravel-remote-file";

namespace {

// Factories of file systems outside this program, named so that their paths fail precisely
// instead of reaching the local disk.
constexpr char kArchiveFile[] = "archive-file";
constexpr char kVaultFile[] = "vault-file";

// First path component -> factory name.
const std::map<std::string_view, const char*>& FactoryNameMap() {
  static const auto* const map = new std::map<std::string_view, const char*>{
      {"memfile", FileFactory::mem_file},
      {"remote", FileFactory::cravel_remote_file},
      {"archive", kArchiveFile},
      {"arc", kArchiveFile},
      {"vault", kVaultFile},
  };
  return *map;
}

// The library that provides a factory, for error messages.
const char* FactoryLibrary(std::string_view name) {
  static const auto* const table = new std::map<std::string_view, const char*>{
      {FileFactory::mem_file, "file/memfile"},
      {FileFactory::cravel_remote_file, "file/cravel_remote"},
      {kArchiveFile, "file/archive"},
      {kVaultFile, "file/vault"},
  };
  auto it = table->find(name);
  return it == table->end() ? "file/localfile" : it->second;
}

// Path prefixes of outside file systems that the name map does not hold, with their library.
constexpr std::pair<std::string_view, const char*> kWellKnownPrefixes[] = {
    {"/coldstore/", "file/coldstore"},
    {"/nfsvault/", "file/nfsvault"},
};

core::Mutex registry_mutex;
std::map<std::string, FileFactory*>* registry = nullptr;  // guarded by registry_mutex

core::Status NotLinkedError(std::string_view name, std::string_view path,
                            std::string_view library) {
  return core::FailedPreconditionError(core::Substitute(
      "FileFactory '$0' not found while resolving path '$1'. The application has not been linked "
      "against the '$2' library or InitVornel() has not been called yet.",
      name, path, library));
}

}  // namespace

bool FileFactory::SameAs(std::string_view, const FileFactory* other) const {
  return other == this;
}

core::Status FileFactory::Stat(std::string_view path, FileStat* stat,
                               const file::Options& options) {
  tech::file::StatProto proto;
  core::Status status = Stat(path, stat == nullptr ? nullptr : &proto, options);
  if (status.ok() && stat != nullptr) file::ConvertStatProtoToFileStat(proto, stat);
  return status;
}

void FileFactory::RegisterFactory(FileFactory* factory, const std::string& name) {
  core::MutexLock lock(&registry_mutex);
  if (registry == nullptr) registry = new std::map<std::string, FileFactory*>;
  CHECK(registry->emplace(name, factory).second)
      << "There already exists a FileFactory registered with the name: " << name;
}

FileFactory* FileFactory::GetDefaultFactory() {
  core::MutexLock lock(&registry_mutex);
  if (registry == nullptr) return nullptr;
  auto it = registry->find(local_file);
  return it == registry->end() ? nullptr : it->second;
}

const char* FindFileFactoryName(std::string_view path, bool allow_unterminated,
                                size_t* prefix_length) {
  if (prefix_length != nullptr) *prefix_length = 0;
  if (path.empty() || path[0] != '/') return FileFactory::local_file;
  size_t end = path.find('/', 1);
  if (end == std::string_view::npos) {
    if (!allow_unterminated) return FileFactory::local_file;
    end = path.size();
  }
  const auto& map = FactoryNameMap();
  auto it = map.find(path.substr(1, end - 1));
  if (it == map.end()) return FileFactory::local_file;
  if (prefix_length != nullptr) *prefix_length = end;
  return it->second;
}

core::Status UnknownFileFactoryError(std::string_view path) {
  return core::UnknownError(core::StrCat(path, " does not map to a valid FileFactory"));
}

namespace file {

core::Status MatchAllowedPrefixes(std::string_view prefix, const SecurityOptions& security) {
  if (security.allowed_prefixes_size() == 0) return core::Status();
  bool found = false;
  for (const std::string& entry : security.allowed_prefixes()) {
    if (entry.empty()) return core::InvalidArgumentError("Prefix is empty");
    if (entry[0] != '/') {
      return core::InvalidArgumentError(
          core::Substitute("Prefix '$0' does not start with a slash", entry));
    }
    if (entry.find('/', 1) != std::string::npos) {
      return core::InvalidArgumentError(
          core::Substitute("Prefix '$0' contains a non-starting slash", entry));
    }
    if (entry == prefix) found = true;
  }
  if (found) return core::Status();
  return core::PermissionDeniedError(
      core::Substitute("Prefix '$0' is not in the allowlist", prefix));
}

}  // namespace file

core::Status FileFactory::FindFactory(std::string_view path, FileFactory** factory,
                                      size_t* prefix_length, const file::Options& options) {
  CheckInitVornelIsDone("File");
  if (path.empty()) {
    return core::InvalidArgumentError("Illegal empty path in call to FileFactory::FindFactory()");
  }
  size_t length = 0;
  const char* name = FindFileFactoryName(path, true, &length);
  if (name != local_file) {
    FileFactory* found = nullptr;
    {
      core::ReaderMutexLock lock(&registry_mutex);
      if (registry != nullptr) {
        auto it = registry->find(name);
        if (it != registry->end()) found = it->second;
      }
    }
    if (found == nullptr) return NotLinkedError(name, path, FactoryLibrary(name));
    if (factory != nullptr) *factory = found;
    if (prefix_length != nullptr) *prefix_length = length;
    core::Status allowed =
        file::MatchAllowedPrefixes(path.substr(0, std::min(path.size(), length)),
                                   options.security());
    if (!allowed.ok()) return util::StatusBuilder(std::move(allowed));
    return core::Status();
  }
  for (const auto& [prefix, library] : kWellKnownPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) return NotLinkedError(library, path, library);
  }
  return core::NotFoundError(core::Substitute("No file factory found for path '$0'", path));
}

core::Status FileFactory::Find(std::string_view path, FileFactory** factory,
                               const file::Options& options) {
  if (!path.empty() && path[0] == '/') {
    core::Status status = FindFactory(path, factory, nullptr, options);
    if (status.code() != core::StatusCode::kNotFound) return status;
  }
  const auto& allowed = options.security().allowed_prefixes();
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), "/local") == allowed.end()) {
    return core::PermissionDeniedError("Prefix '/local' is not in the allowlist");
  }
  FileFactory* local = GetDefaultFactory();
  if (local == nullptr) {
    return core::FailedPreconditionError(
        "FileFactory 'local_file' not found. The application has not been linked against the "
        "'//file/localfile' library or InitVornel() has not been called yet.");
  }
  if (factory != nullptr) *factory = local;
  return core::Status();
}

namespace file {

namespace {

// True when `path` has a ".." component ("..", "../x", "x/..", "x/../y").
bool HasParentComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

core::Status Open(std::string_view path, std::string_view mode, File** f,
                  const Options& options) {
  *f = nullptr;
  if (path.find('\0') != std::string_view::npos) {
    return core::InvalidArgumentError(
        core::StrCat("Path \"", core::CEscape(path), "\" holds a NUL byte"));
  }
  FileFactory* factory = nullptr;
  core::Status status = FileFactory::Find(CleanPath(path), &factory, options);
  if (!status.ok()) return status;
  size_t escape = path.find("/../");
  if (escape != std::string_view::npos) {
    FileFactory* before = nullptr;
    if (!FileFactory::Find(CleanPath(path.substr(0, escape)), &before, options).ok() ||
        before != factory) {
      return core::InvalidArgumentError(core::StrCat(
          "Path \"", path, "\" is indefinite: the /../ in the path escapes a file factory."));
    }
  }
  if (options.security().prevent_parent_traversal() && HasParentComponent(path)) {
    return core::InvalidArgumentError(
        core::StrCat("Path \"", path, "\" contains parent traversal."));
  }
  status = factory->Open(path, mode, f, options);
  if (!status.ok() && *f != nullptr) {
    *f = nullptr;
    std::string text =
        core::StrCat("Open not OK but f is not null: ", path, "; ", util::StatusToString(status));
    LOG(ERROR) << text;
    return core::InternalError(text);
  }
  if (status.ok() && *f == nullptr) {
    std::string text = core::StrCat("Open OK but f is null: ", path);
    LOG(ERROR) << text;
    return core::InternalError(text);
  }
  return status;
}

}  // namespace file
