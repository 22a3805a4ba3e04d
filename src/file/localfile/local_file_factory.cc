/*
 * Serves local paths through POSIX and Linux system calls: it opens, renames, stats, deletes,
 * lists and copies them, and changes owner, mode and times. Many operations have a form that
 * returns core::Status and a bool form that can put its failure in an Operation; the two forms
 * call each other or share free helpers. The factory methods keep nothing in the object between
 * calls, so the file system is the only state they share. Recursive deletion instead passes a set
 * of counters down the walk and turns them into a result at the end. A module initializer
 * registers the factory with FileFactory, the class Rename asks which factory owns the target
 * path.
 */
#include "file/localfile/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/nsscache.h"
#include "base/vornel_initializer.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "file/base/file_util.h"
#include "file/base/helpers.h"
#include "file/base/path.h"
#include "util/glob/glob.h"
#include "util/task/errno_mapping.h"
#include "util/task/status.h"

// A const at namespace scope has internal linkage by default. Declaring it extern first gives the
// definition below external linkage, so other object files can refer to the symbol.
extern const char VornelFileLocalFileLinked;
const char VornelFileLocalFileLinked = 0;

namespace file {
namespace localfile {

// On any failure *f stays null and the caller has nothing to close; it is set only once the open
// and the extended attributes have both succeeded.
core::Status LocalFileFactory::Open(std::string_view path, std::string_view mode, File** f,
                                    const Options& options) {
  *f = nullptr;
  const std::string name = File::CanonicalizeFileName(path);
  if (options.open_file().has_stat()) {
    const auto& stat = options.open_file().stat();
    // Only a true value is refused. A stat that carries just extended attributes, or has these
    // fields set to false, passes and is handled after the open.
    if (stat.immutable() || stat.protected_() || stat.sticky()) {
      return core::InvalidArgumentError(
          "options.open_file().stat() requests are incompatible with localfile.  See "
          "LocalFileFactory::Open.");
    }
  }
  // The prefix is tested on the canonical name, not on the path as given.
  LocalFile* file = core::StartsWith(name, "/proc/") ? new LocalProcFile(name, mode, options)
                                                    : new LocalFile(name, mode, options);
  core::Status status = file->InternalOpen(nullptr, false);
  if (status.ok() && options.open_file().stat().extended_attributes_size() > 0) {
    status = file->SetExtendedAttributes(options.open_file().stat());
  }
  // Reached both when the open failed and when the attributes failed. The result of Close is
  // dropped so that the caller sees the error that came first.
  if (!status.ok()) {
    (void)file->Close(Defaults());
    return status;
  }
  *f = file;
  return core::Status();
}

File* LocalFileFactory::Create(const char* path, const char* mode) {
  return CreateFullySpecified(path, mode, Attr_t::DEFAULT, FileOpenOptions::kPermissionsNotGiven,
                              nullptr);
}

File* LocalFileFactory::CreateFullySpecified(const char* path, const char* mode,
                                             Attr_t attributes, unsigned permissions,
                                             const char* group) {
  FileOpenOptions options;
  options.attributes = attributes;
  options.permissions = permissions;
  // A null group becomes the empty string, which CreateWithOptions reads as no group requested.
  options.group = group == nullptr ? "" : group;
  return CreateWithOptions(path, mode, options);
}

// Returns null only when a group or non-default attributes are asked for. Unlike Open, it does not
// call InternalOpen on the object it returns.
File* LocalFileFactory::CreateWithOptions(const char* path, const char* mode,
                                          const FileOpenOptions& options) {
  if (!options.group.empty() || options.attributes != Attr_t::DEFAULT) {
    LOG(ERROR) << "Cannot set group or attributes for file \"" << path << "\"";
    if (options.operation != nullptr) {
      options.operation->set_status(
          core::UnimplementedError(core::StrCat("Cannot set group or attributes on ", path)));
    }
    return nullptr;
  }
  std::string_view m(mode);
  // One leading '=' is dropped, so "=r" is passed on as "r".
  if (!m.empty() && m[0] == '=') m.remove_prefix(1);
  if (core::StartsWith(path, "/proc/")) {
    // This constructor takes the mode before the path, the reverse of the one used in Open. Of the
    // caller's options only the permissions reach a /proc/ file; the rest are defaults.
    return new LocalProcFile(m, path, options.permissions, FileOpenOptions());
  }
  return new LocalFile(m, path, options.permissions, options);
}

// With overwrite a plain rename replaces the target. Without it, renameat2 makes the check and the
// move one step, and the separate existence test is used only where that flag cannot be.
core::Status LocalFileFactory::Rename(std::string_view from, std::string_view to,
                                      const Options& options) {
  FileFactory* target = nullptr;
  core::Status status = FileFactory::Find(to, &target, options);
  if (!status.ok()) return status;
  // Only the target is looked up; `from` is taken to belong to this factory already. Another
  // factory's path must be refused, since rename would treat it as a plain local name.
  if (!target->SameAs(to, this)) {
    return core::InvalidArgumentError(core::StrCat("Cannot rename between '", from, "' and '", to,
                                                   "' because those are on different filesystems."));
  }
  const std::string from_name(from), to_name(to);
  if (options.rename_options().overwrite()) {
    // rename itself can replace an empty directory with another directory, so directories are
    // ruled out before it is called.
    if (IsDirectory(to, options).ok()) {
      return core::AlreadyExistsError(core::StrCat("Can't overwrite: ", to, " is a directory"));
    }
    if (BlockingCall([&] { return rename(from_name.c_str(), to_name.c_str()); }) != 0) {
      return ErrorToStatus(errno, "Rename failed: rename");
    }
    return core::Status();
  }
  // Without overwrite the kernel refuses an existing target itself, so a file created after any
  // test of ours is never replaced.
  if (BlockingCall([&] {
        return renameat2(AT_FDCWD, from_name.c_str(), AT_FDCWD, to_name.c_str(), RENAME_NOREPLACE);
      }) == 0) {
    return core::Status();
  }
  // Saved at once, because the calls below may change errno before it is tested again.
  const int error_number = errno;
  if (error_number == EEXIST) {
    return core::AlreadyExistsError(core::StrCat("Rename failed: ", to, " exists"));
  }
  // ENOSYS means the kernel lacks the call, and EINVAL can mean the file system lacks the flag.
  // EINVAL also comes from moving a directory into itself; that case goes on to the plain rename,
  // which fails with the same error.
  if (error_number != EINVAL && error_number != ENOSYS) {
    return ErrorToStatus(error_number, "Rename failed: rename");
  }
  // A file system without the flag: test, then rename.
  status = Exists(to, options);
  if (status.ok()) return core::AlreadyExistsError(core::StrCat("Rename failed: ", to, " exists"));
  // Only a definite "not found" allows the rename. After any other error, such as a denied lookup,
  // it is unknown whether the target exists, so that error is returned.
  if (status.code() != core::StatusCode::kNotFound) return status;
  if (rename(from_name.c_str(), to_name.c_str()) != 0) {
    return ErrorToStatus(errno, "Rename failed: rename");
  }
  return core::Status();
}

core::Status LocalFileFactory::CreateDir(std::string_view path, const Options& options) {
  const auto& stat = options.create_dir().stat();
  // The value -1 tells chown to leave an id unchanged, and here it also marks an id that was not
  // requested. Both names are resolved before mkdir, so an unknown user or group leaves no
  // directory behind.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!stat.owner().empty() && !LookupUIDByName(stat.owner(), &uid)) {
    return ErrorToStatus(EINVAL, core::StrCat("CreateDir: lookup of user '", stat.owner(), "' failed"));
  }
  if (!stat.group().empty() && !LookupGIDByGroupName(stat.group(), &gid)) {
    return ErrorToStatus(EINVAL,
                         core::StrCat("CreateDir: lookup of group '", stat.group(), "' failed"));
  }
  // Only the nine permission bits are taken from the mode; sticky has its own field. mkdir still
  // applies the umask: with no mode given and a umask of 022, 0777 becomes 0755.
  mode_t mode = stat.has_mode() ? (stat.mode() & 0777) : 0777;
  if (stat.has_sticky() && stat.sticky()) mode |= 01000;
  const std::string name(path);
  if (BlockingCall([&] { return mkdir(name.c_str(), mode); }) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::CreateDir mkdir failed on ", path));
  }
  // The directory already exists here, so an error from this step does not mean that nothing was
  // created.
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      BlockingCall([&] { return chown(name.c_str(), uid, gid); }) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::CreateDir chown failed on ", path));
  }
  return core::Status();
}

core::Status LocalFileFactory::Stat(std::string_view path, FileStat* stat,
                                    const Options& options) {
  const std::string name(path);
  struct stat st;
  const int rc = BlockingCall([&] { return ::stat(name.c_str(), &st); });
  // PopulateStat gets the return code and errno along with st, because st holds nothing usable
  // when the call failed.
  return PopulateStat(rc, errno, path, st, stat, options);
}

core::Status LocalFileFactory::Stat(std::string_view path, tech::file::StatProto* stat,
                                    const Options& options) {
  FileStat record;
  core::Status status = Stat(path, &record, options);
  // A null stat is allowed and turns the call into a check of the path alone.
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  return status;
}

// On success op is left untouched, so an earlier status in it is not cleared.
bool LocalFileFactory::StatWithOp(const char* path, FileStat* stat, Operation* op) {
  core::Status status = Stat(path, stat, Defaults());
  if (op != nullptr && !status.ok()) op->set_status(status);
  return status.ok();
}

core::Status LocalFileFactory::FSStat(std::string_view path, tech::file::FSStat* stat,
                                      const Options&) {
  const std::string name(path);
  struct statfs fs;
  if (BlockingCall([&] { return statfs(name.c_str(), &fs); }) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::FSStat statfs failed on ", path));
  }
  // Widened to 64 bits before the multiplications. With 4096-byte blocks, f_blocks 1000, f_bfree
  // 300 and f_bavail 250, the total is 4096000, used is 700 blocks or 2867200, and available is
  // 1024000. Used and available need not add up to the total, as f_bavail leaves out blocks
  // reserved for privileged users.
  const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  stat->mutable_total_bytes()->set_low_bits(block * fs.f_blocks);
  stat->mutable_used_bytes()->set_low_bits(block * (fs.f_blocks - fs.f_bfree));
  stat->mutable_available_bytes()->set_low_bits(block * fs.f_bavail);
  return core::Status();
}

// Gives the same three figures as FSStat but in units of 1024 bytes. The outputs must not be null,
// and they are left unwritten when the call fails.
bool LocalFileFactory::Statfs(const char* path, int64_t* total, int64_t* used,
                              int64_t* available) {
  struct statfs fs;
  if (BlockingCall([&] { return statfs(path, &fs); }) != 0) return false;
  // The shift comes after the multiplication, so blocks smaller than 1024 bytes still count: three
  // blocks of 512 give 1536 >> 10 = 1, whereas shifting the block size first would give 0.
  const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  *total = static_cast<int64_t>((block * fs.f_blocks) >> 10);
  *used = static_cast<int64_t>((block * (fs.f_blocks - fs.f_bfree)) >> 10);
  *available = static_cast<int64_t>((block * fs.f_bavail) >> 10);
  return true;
}

// Removes an empty directory only. A failure goes to op when there is one and to the log
// otherwise.
bool LocalFileFactory::DeleteDirWithOp(const std::string& path, Operation* op) {
  if (BlockingCall([&] { return rmdir(path.c_str()); }) == 0) return true;
  const int error_number = errno;
  if (op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, core::StrCat("rmdir ", path)));
  } else {
    LOG(ERROR) << "Couldn't delete directory '" << path << "': " << strerror(error_number);
  }
  return false;
}

// Handles files and empty directories without asking first which one the path is. For a file rmdir
// fails with ENOTDIR and unlink does the work; a symbolic link to a directory goes the same way,
// so the link is removed and not its target.
core::Status LocalFileFactory::Delete(std::string_view path, const Options&) {
  const std::string name(path);
  if (BlockingCall([&] { return rmdir(name.c_str()); }) == 0) return core::Status();
  const int rmdir_error = errno;
  if (BlockingCall([&] { return unlink(name.c_str()); }) == 0) return core::Status();
  int error_number = errno;
  // EISDIR from unlink only says that the path is a directory. The rmdir error holds the real
  // reason, for example ENOTEMPTY, so that one is reported.
  if (error_number == EISDIR) error_number = rmdir_error;
  return ErrorToStatus(error_number, core::StrCat("Delete failed: ", path));
}

namespace {

core::Status SnapshotDisallowed() {
  return core::UnimplementedError(
      "Snapshot operation is disallowed on localfile by default. To use it in test, set "
      "--allow_localfile_snapshot to true ");
}

// The refusals that come before any copy; OK when the snapshot may go ahead.
core::Status SnapshotPreconditions(std::string_view source, std::string_view destination) {
  if (!FLAGS_allow_localfile_snapshot) return SnapshotDisallowed();
  // Only a definite "not found" stops here. Any other lookup error is let through and left to the
  // copy to run into.
  if (core::IsNotFound(Exists(source, Defaults()))) {
    return core::NotFoundError(core::StrCat("Source path ", source, " does not exist"));
  }
  if (Exists(destination, Defaults()).ok()) {
    return core::AlreadyExistsError(core::StrCat("Destination ", destination, " already exists"));
  }
  const std::string parent(Dirname(destination));
  if (core::IsNotFound(Exists(parent, Defaults()))) {
    return core::NotFoundError(core::StrCat("Destination parent ", parent, " does not exist"));
  }
  return core::Status();
}

}  // namespace

// Copies a single file directly, or a directory by listing the tree and copying entry by entry.
// The first failed copy ends the work, and what was copied before it stays at the destination.
core::Status LocalFileFactory::DoSnapshot(std::string_view source, std::string_view destination,
                                          bool op_reporting) {
  core::Status status = SnapshotPreconditions(source, destination);
  if (!status.ok()) return status;
  if (!IsDirectory(source, Defaults()).ok()) {
    status = Copy(source, destination, nullptr, Defaults());
    if (!status.ok() && op_reporting) {
      LOG(ERROR) << "Failed to copy a file " << source << " to " << destination;
    }
    return status;
  }
  status = file::CreateDir(destination, Defaults());
  if (!status.ok() && !op_reporting) return status;
  std::vector<std::string> files;
  File::DFListFileAndDir(std::string(source), MATCH_DEFAULT, &files, nullptr, nullptr);
  for (const std::string& f : files) {
    // The prefix is needed for the substr below, which cuts source.size() characters from f and
    // would throw if f were shorter than that.
    if (!core::StartsWith(f, source)) {
      status = core::UnknownError(
          core::StrCat("Unexpected error, ", f, " is not under a subdir of ", source));
      if (op_reporting) LOG(ERROR) << util::StatusToString(status);
      return status;
    }
    // With source "/a/b", destination "/x" and f "/a/b/c/d", the first four characters are cut,
    // leaving "/c/d", and the target is "/x/c/d".
    const std::string target = core::StrCat(destination, f.substr(source.size()));
    // The parent is created for each entry, so the copy does not depend on the order in which the
    // listing returns directories and their contents.
    status = RecursivelyCreateDir(Dirname(target), Defaults());
    if (status.ok()) status = Copy(f, target, nullptr, Defaults());
    if (!status.ok()) {
      if (op_reporting) LOG(ERROR) << "Failed to copy a file from " << f << " to " << target;
      return status;
    }
  }
  return core::Status();
}

core::Status LocalFileFactory::Snapshot(std::string_view source, std::string_view destination,
                                        const Options&) {
  return DoSnapshot(source, destination, false);
}

// The two mask arguments are ignored, and null paths are treated as empty strings.
bool LocalFileFactory::SnapshotWithOp(const char* source, const char* destination, unsigned,
                                      unsigned, Operation* op) {
  const std::string_view from(source == nullptr ? "" : source);
  const std::string_view to(destination == nullptr ? "" : destination);
  // DoSnapshot repeats these checks, but its failures reach op only as a general UnknownError.
  // Checking here first lets op receive the exact refusal, such as an existing destination.
  core::Status status = SnapshotPreconditions(from, to);
  if (!status.ok()) {
    SetOpStatus(status, op);
    return false;
  }
  if (!DoSnapshot(from, to, true).ok()) {
    SetOpStatus(core::UnknownError(core::StrCat("Failed to snapshot from ", from, " to ", to)), op);
    return false;
  }
  return true;
}

bool LocalFileFactory::Snapshot(const char* source, const char* destination, unsigned dir_mask,
                                unsigned file_mask) {
  return SnapshotWithOp(source, destination, dir_mask, file_mask, nullptr);
}

// A null name means leave that id alone, while an empty string is still looked up as a name. Both
// lookups come before the single chown, so a bad group does not leave a changed owner behind.
core::Status SetOwnerAndGroup(std::string_view path, const char* owner, const char* group) {
  if (owner == nullptr && group == nullptr) {
    return core::InvalidArgumentError("SetOwnerAndGroup called with neither owner nor group set.");
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (owner != nullptr && !LookupUIDByName(owner, &uid)) {
    return core::FailedPreconditionError(core::StrCat("Invalid user: \"", owner, "\""));
  }
  if (group != nullptr && !LookupGIDByGroupName(group, &gid)) {
    return core::FailedPreconditionError(core::StrCat("Invalid group: \"", group, "\""));
  }
  const std::string name(path);
  if (BlockingCall([&] { return chown(name.c_str(), uid, gid); }) != 0) {
    return ErrorToStatus(errno,
                         core::StrCat("Failed to set owner and group of \"", path, "\""));
  }
  return core::Status();
}

// Passes mode to chmod as given, so callers mask it first. Inside LocalFileFactory the member of
// the same name hides this function, which is why calls there are written localfile::SetMode.
core::Status SetMode(std::string_view path, uint32_t mode) {
  const std::string name(path);
  if (chmod(name.c_str(), mode) != 0) {
    return ErrorToStatus(errno, core::StrCat("SetMode on path ", path));
  }
  return core::Status();
}

bool SetMtimeNanosWithOpInt(std::string_view path, int64_t seconds, int nanoseconds,
                            Operation* op) {
  const std::string name(path);
  // The first element is the access time and the second the modification time, so both are set to
  // the same moment. An ordinary nanoseconds value must lie between 0 and 999999999, or utimensat
  // fails with EINVAL.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (BlockingCall([&] { return utimensat(AT_FDCWD, name.c_str(), times, 0); }) == 0) return true;
  const int error_number = errno;
  if (op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, ""));
  } else {
    LOG(ERROR) << "Couldn't set nanosec mtime on '" << path << "': " << strerror(error_number);
  }
  return false;
}

namespace {

// The first failure of several steps that all run.
void KeepFirst(core::Status* first, const core::Status& status) {
  if (first->ok() && !status.ok()) *first = status;
}

void ReportStatus(const core::Status& status, Operation* op) {
  if (status.ok()) return;
  if (op != nullptr) {
    op->set_status(status);
  } else {
    LOG(ERROR) << util::StatusToString(status);
  }
}

void ReportUnimplementedFeature(std::string_view feature, Operation* op) {
  ReportStatus(core::UnimplementedError(core::StrCat(feature, " is not supported by localfile")),
               op);
}

}  // namespace

// Unsupported requests are refused before anything changes. After that each requested step runs
// even if an earlier one failed, and the first failure is returned, so an error can go with a
// partly applied change.
core::Status LocalFileFactory::SetStat(std::string_view path, tech::file::StatMask mask,
                                       const tech::file::StatProto& values,
                                       const Options& options) {
  const uint64_t bits = static_cast<uint64_t>(mask);
  constexpr uint64_t kSupported = tech::file::STAT_STICKY | tech::file::STAT_OWNER |
                                  tech::file::STAT_GROUP | tech::file::STAT_MODE |
                                  tech::file::STAT_MTIME_NSECS | tech::file::STAT_TTL_SECS;
  if ((bits & ~kSupported) != 0) {
    return core::UnimplementedError(core::StrCat(
        "Unsupported property requested in SetStat mask: ", static_cast<int64_t>(mask)));
  }
  // A negative ttl_secs is accepted and has no effect.
  if ((bits & tech::file::STAT_TTL_SECS) != 0 && values.ttl_secs() >= 0) {
    return core::UnimplementedError("Setting ttl_secs is not supported by localfile");
  }
  core::Status first;
  const bool owner = (bits & tech::file::STAT_OWNER) != 0;
  const bool group = (bits & tech::file::STAT_GROUP) != 0;
  if (owner || group) {
    KeepFirst(&first, SetOwnerAndGroup(path, owner ? values.owner().c_str() : nullptr,
                                       group ? values.group().c_str() : nullptr));
  }
  const bool mode = (bits & tech::file::STAT_MODE) != 0;
  const bool sticky = (bits & tech::file::STAT_STICKY) != 0;
  if (mode && sticky) {
    KeepFirst(&first, localfile::SetMode(path, (values.mode() & 0777) | (values.sticky() ? 01000 : 0)));
  } else if (mode || sticky) {
    // chmod writes permissions and sticky together, so when only one is in the mask the other is
    // read from the file and written back. Setting mode 0640 on a file that is 01755 gives 01640;
    // clearing sticky on it gives 0755.
    tech::file::StatProto current;
    core::Status status = Stat(path, &current, options);
    if (!status.ok()) {
      KeepFirst(&first, status);
    } else if (mode) {
      KeepFirst(&first, localfile::SetMode(path, (values.mode() & 0777) |
                                                     (current.sticky() ? 01000 : 0)));
    } else {
      KeepFirst(&first, localfile::SetMode(path, (current.mode() & 0777) |
                                                     (values.sticky() ? 01000 : 0)));
    }
  }
  if ((bits & tech::file::STAT_MTIME_NSECS) != 0) {
    const std::string name(path);
    const int64_t nanos = values.mtime_nsecs();
    // Splits total nanoseconds into the two timespec fields: 1500000000 becomes 1 second and
    // 500000000 nanoseconds.
    const struct timespec at = {static_cast<time_t>(nanos / 1000000000),
                                static_cast<long>(nanos % 1000000000)};
    const struct timespec times[2] = {at, at};
    if (utimensat(AT_FDCWD, name.c_str(), times, 0) != 0) {
      KeepFirst(&first, ErrorToStatus(errno, core::StrCat("SetMtimeNanos on path ", path)));
    }
  }
  return first;
}

// Acts on each field that is present. A failure is reported at once and makes the result false,
// but later fields are still applied.
bool LocalFileFactory::SetStatWithOp(const std::string& path, const SetStatOptions& values,
                                     Operation* op) {
  bool ok = true;
  auto report = [&](const core::Status& status) {
    if (status.ok()) return;
    ReportStatus(status, op);
    ok = false;
  };
  if (values.has_owner() || values.has_group()) {
    report(SetOwnerAndGroup(path, values.has_owner() ? values.owner().c_str() : nullptr,
                            values.has_group() ? values.group().c_str() : nullptr));
  }
  const bool has_attributes = values.has_attributes();
  const int32_t attributes = values.attributes();
  // Attr_t::DEFAULT is a special value and not a set of flags, so its bits must not be read as a
  // sticky request.
  const bool sticky = has_attributes && attributes != static_cast<int32_t>(Attr_t::DEFAULT) &&
                      (attributes & 0x20) != 0;
  // Attr_t::DEFAULT is refused below; nothing of the mode changes before that.
  const bool default_attributes =
      has_attributes && attributes == static_cast<int32_t>(Attr_t::DEFAULT);
  if (default_attributes) {
    // Nothing to change.
  } else if (values.has_mode() && has_attributes) {
    report(localfile::SetMode(path, (values.mode() & 0777) | (sticky ? 01000 : 0)));
  } else if (values.has_mode() || has_attributes) {
    // Only one half of the new mode was given, so the other comes from the file. Mode 0600 on a
    // file that is 01644 gives 01600; attributes 0x20 on 0755 give 01755, and attributes 0 on
    // 01755 give 0755.
    FileStat current;
    core::Status status = Stat(path, &current, Defaults());
    if (!status.ok()) {
      report(status);
    } else if (values.has_mode()) {
      report(localfile::SetMode(path, (current.mode & 01000) | (values.mode() & 0777)));
    } else {
      report(localfile::SetMode(path, (current.mode & 0777) | (sticky ? 01000 : 0)));
    }
  }
  if (values.has_mtime_nsecs()) {
    const int64_t nanos = values.mtime_nsecs();
    // The &= evaluates its right side even when ok is already false, so the time is set after an
    // earlier failure too. SetMtimeNanosWithOpInt reports its own error, hence no call to report.
    // When both time fields are present, the nanosecond one wins.
    ok &= SetMtimeNanosWithOpInt(path, nanos / 1000000000, static_cast<int>(nanos % 1000000000), op);
  } else if (values.has_mtime()) {
    ok &= SetMtimeNanosWithOpInt(path, values.mtime(), 0, op);
  }
  if (has_attributes && (attributes & ~0x20) != 0) {
    if (attributes == static_cast<int32_t>(Attr_t::DEFAULT)) {
      report(core::InvalidArgumentError("Attr_t::DEFAULT is only allowed when creating a file"));
    } else {
      ReportUnimplementedFeature("Setting attributes other than sticky", op);
      ok = false;
    }
  }
  if (values.has_encoding()) {
    ReportUnimplementedFeature("Setting encoding", op);
    ok = false;
  }
  // A value of -1 passes without complaint and changes nothing.
  if (values.has_ttl_seconds_from_mtime() && values.ttl_seconds_from_mtime() != -1) {
    ReportUnimplementedFeature("Setting ttl_seconds_from_mtime", op);
    ok = false;
  }
  if (values.has_gc_delay_seconds()) {
    ReportUnimplementedFeature("Setting gc_delay_seconds", op);
    ok = false;
  }
  return ok;
}

// With no mode in the values, SetStatWithOp reads the current one and keeps its permission bits
// while it sets or clears sticky.
bool LocalFileFactory::SetAttributesWithOp(const char* path, Attr_t attributes, Operation* op) {
  SetStatOptions values;
  values.set_attributes(static_cast<int32_t>(attributes));
  return SetStatWithOp(path, values, op);
}

// Hands the caller's bits to chmod unmasked. The reason for a failure is neither logged nor
// returned and remains only in errno.
bool LocalFileFactory::SetMode(const char* path, unsigned mode) { return chmod(path, mode) == 0; }

bool LocalFileFactory::SetOwner(const char* path, const char* owner) {
  // A null owner makes both names null, which SetOwnerAndGroup rejects as an invalid argument.
  core::Status status = SetOwnerAndGroup(path, owner, nullptr);
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
  return status.ok();
}

bool LocalFileFactory::SetGroup(const char* path, const char* group) {
  core::Status status = SetOwnerAndGroup(path, nullptr, group);
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
  return status.ok();
}

bool LocalFileFactory::SetMtime(const char* path, int64_t mtime) {
  // The time is in whole seconds. With a null Operation a failure goes to the log.
  return SetMtimeNanosWithOpInt(path, mtime, 0, nullptr);
}

namespace {

// What a recursive delete did and left.
struct DeleteCounts {
  // Counts whatever a plain unlink removed, so symbolic links are included.
  int files_deleted = 0;
  int dirs_deleted = 0;
  // A directory that still holds an undeleted entry cannot be removed either. If file f in t/a
  // resists deletion while t is being deleted, file_failures is 1 and dir_failures is 2, for a and
  // t.
  int dir_failures = 0;
  int file_failures = 0;
  // Entries whose kind could not be read, and walks that could not be started.
  int other_failures = 0;
};

// Counts the entry `name` of `parent_fd` that could not be deleted, by what a stat (following
// links) says it is; an entry gone meanwhile counts nothing.
void CountUndeleted(int parent_fd, const char* name, const std::string& path,
                    DeleteCounts* counts) {
  struct stat st;
  if (BlockingCall([&] { return fstatat(parent_fd, name, &st, 0); }) != 0) {
    if (errno == ENOENT) return;
    LOG(INFO) << "Failed to stat pathname " << path;
    ++counts->other_failures;
  } else if (S_ISDIR(st.st_mode)) {
    LOG(INFO) << "Failed to delete directory " << path;
    ++counts->dir_failures;
  } else {
    LOG(INFO) << "Failed to delete file " << path;
    ++counts->file_failures;
  }
}

// Deletes the entry `name` of the directory open as `parent_fd` and, when it is a directory,
// everything below it. Directories are entered through descriptors opened without following a
// symbolic link, so an entry swapped for a link during the walk is never followed out of the tree.
void DeleteTreeAt(int parent_fd, const char* name, const std::string& path,
                  DeleteCounts* counts) {
  // Unlink is tried before the type is known. It removes a symbolic link itself, while a directory
  // makes it fail and the code goes on to the descent.
  if (BlockingCall([&] { return unlinkat(parent_fd, name, 0); }) == 0) {
    ++counts->files_deleted;
    return;
  }
  // Something else has already removed the entry, which is the wanted outcome, so it is neither a
  // deletion nor a failure.
  if (errno == ENOENT) return;
  const int dir_fd = BlockingCall([&] {
    return openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (dir_fd >= 0) {
    // On success the stream owns dir_fd and closedir closes it; only when fdopendir fails must it
    // be closed directly.
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
      close(dir_fd);
    } else {
      // The names are collected before any deletion, since POSIX leaves open what readdir returns
      // for entries removed during the scan. The stream stays open through the recursion because
      // the children are deleted relative to its descriptor, so one descriptor is held for each
      // level.
      std::vector<std::string> names;
      for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
        const std::string_view child(entry->d_name);
        if (child != "." && child != "..") names.emplace_back(child);
      }
      for (const std::string& child : names) {
        DeleteTreeAt(dirfd(dir), child.c_str(), JoinPath(path, child), counts);
      }
      closedir(dir);
    }
  }
  // Also tried when the directory could not be opened, because an empty directory can be removed
  // without permission to read it. For a file that resisted unlink this fails too, and the entry
  // is then counted.
  if (BlockingCall([&] { return unlinkat(parent_fd, name, AT_REMOVEDIR); }) == 0) {
    ++counts->dirs_deleted;
    return;
  }
  CountUndeleted(parent_fd, name, path, counts);
}

}  // namespace

void LocalFileFactory::DeleteRecursivelyWithOp(const std::string& path, int* undeleted_dirs,
                                               int* undeleted_files, Operation* op) {
  // A path that is not found is reported as one undeleted file and no undeleted directories.
  if (!File::ExistsWithOp(path, op)) {
    if (undeleted_dirs != nullptr) *undeleted_dirs = 0;
    if (undeleted_files != nullptr) *undeleted_files = 1;
    return;
  }
  // The walk starts at the directory holding `path`; the path up to there is the caller's.
  std::string clean = CleanPath(path);
  // For "/a/b/c" the walk opens "/a/b" and deletes the entry "c" in it. A bare name has no
  // directory part, and an empty parent is opened as ".".
  const std::string parent(Dirname(clean));
  const std::string base(Basename(clean));
  DeleteCounts counts;
  const int parent_fd = BlockingCall([&] {
    return open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  // An empty base, "." or ".." does not name an entry that can be removed from its parent, so the
  // walk is not started and the call counts as one other failure.
  if (parent_fd < 0 || base.empty() || base == "." || base == "..") {
    LOG(INFO) << "Failed to stat pathname " << path;
    ++counts.other_failures;
  } else {
    // The path passed here is used only for log messages; the deletion itself goes by descriptor
    // and entry name.
    DeleteTreeAt(parent_fd, base.c_str(), path, &counts);
  }
  if (parent_fd >= 0) close(parent_fd);
  FinishDeleteRecursively(path, counts.dir_failures, counts.file_failures, counts.other_failures,
                          counts.dirs_deleted, counts.files_deleted, undeleted_dirs,
                          undeleted_files, op);
}

bool LocalFileFactory::ExistsWithOp(const char* path, Operation* op) {
  if (BlockingCall([&] { return access(path, F_OK); }) == 0) return true;
  const int error_number = errno;
  // ENOENT and ENOTDIR are plain answers of "no" and leave op alone. Other errors also return
  // false, so only op tells a caller that existence could not be determined. access follows links,
  // so a dangling link counts as absent.
  if (error_number != ENOENT && error_number != ENOTDIR && op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, core::StrCat("ExistsWithOp ", path)));
  }
  return false;
}

// lstat does not follow a final symbolic link, so a link to a directory gives false, as does any
// lookup error.
bool LocalFileFactory::IsDirectoryNoFollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace localfile

// Lists one level in the order readdir gives, without "." and "..". An empty path means the
// current directory. The result is either the whole listing or an error, not a partial list.
core::StatusOr<std::deque<DirectoryEntry>> GetDirectory(std::string_view path) {
  const std::string name = path.empty() ? "." : std::string(path);
  DIR* dir = BlockingCall([&] { return opendir(name.c_str()); });
  if (dir == nullptr) {
    const int error_number = errno;
    // A path that exists but is not a directory is reported as not found.
    if (error_number == ENOTDIR) return core::NotFoundError(std::string(path));
    return localfile::ErrorToStatus(error_number,
                                    core::StrCat("Error opening directory ", path));
  }
  std::deque<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno unchanged at the end.
    // Clearing it before each call is what lets the test below tell the two apart.
    errno = 0;
    // readdir is safe on a stream of its own.
    struct dirent* entry = BlockingCall([&] { return readdir(dir); });
    if (entry == nullptr) {
      // Read before closedir, which may overwrite errno.
      const int error_number = errno;
      BlockingCall([&] { return closedir(dir); });
      if (error_number != 0) {
        return localfile::ErrorToStatus(error_number, "Error reading entries from directory.");
      }
      return entries;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    // No stat is made for each entry, so links and entries of unknown type are marked as
    // directories because they might be. Callers must treat DIRECTORY as a possibility and check
    // it, while FILE means the entry was neither a directory nor a link.
    const bool maybe_dir =
        entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
    entries.push_back({std::string(entry_name), maybe_dir ? tech::file::DIRECTORY : tech::file::FILE});
  }
}

}  // namespace file

// Paths can be resolved to this factory only after this initializer has run, so code that opens
// local files during start-up depends on it.
REGISTER_MODULE_INITIALIZER(localfile, {
  FileFactory::RegisterFactory(file::localfile::NewFactory(), FileFactory::local_file);
});
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, localfile);
