/*
 * Serves reads, matches and stat records over contents held in a table keyed by canonical path,
 * and refuses changes to the tree with UNIMPLEMENTED. Open finds a content, has it make a file
 * over its bytes and counts that file; the file's destructor calls ReleaseContents, which undoes
 * the count. The tables files_ and stats_ share one mutex but are separate: a stat record is
 * created when a setter first needs one, and from then on it answers for its path in place of the
 * default. General file calls reach the factory once RegisterNewMemFileFactory has run.
 */
#include "file/memfile/mem_file_factory.h"

#include <fnmatch.h>

#include <memory>
#include <utility>

#include "base/vornel_initializer.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "core/time/time.h"
#include "file/base/file_stat.h"
#include "file/base/operation.h"
#include "file/base/path.h"
#include "file/memfile/mutable_str_file.h"

// A const at namespace scope has internal linkage in C++; this extern declaration before the
// definition makes the symbol visible to other translation units.
extern const char VornelFileMemFileLinked;
const char VornelFileMemFileLinked = 0;

MemFileFactory* mem_file_factory = nullptr;

namespace {

// Has no trailing slash, so what follows it in a path normally starts with its own slash.
constexpr std::string_view kMemfilePrefix = "/memfile";
constexpr uint32_t kDefaultMode = 0666;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kBytesPerKiB = 1024;
// SetStat leaves the length, the file type, the file-system properties and every bit from
// STAT_ALREADY_ENCRYPTED up to the file system that owns the contents.
constexpr uint32_t kRefusedStatBits = 0xff100006u;

// The part of a pattern before its first special character.
std::string_view LiteralPrefix(std::string_view pattern) {
  // For "/memfile/o*" this yields "/memfile/o"; without a special character find_first_of returns
  // npos and min keeps the whole pattern. The backslash counts as special because fnmatch reads it
  // as an escape, so the text from there on need not occur literally in a path.
  return pattern.substr(0, std::min(pattern.find_first_of("*?[\\"), pattern.size()));
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a string shorter than the prefix compares unequal rather than
  // being read past its end.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

core::Status ReadOnlyFileFactory::Rename(std::string_view from, std::string_view,
                                         const file::Options&) {
  return core::UnimplementedError(
      core::StrCat("Rename is not implemented for read-only filesystems: ", from));
}

core::Status ReadOnlyFileFactory::CreateDir(std::string_view path, const file::Options&) {
  return core::UnimplementedError(
      core::StrCat("CreateDir is not implemented for read-only filesystems: ", path));
}

core::Status ReadOnlyFileFactory::Delete(std::string_view path, const file::Options&) {
  return core::UnimplementedError(
      core::StrCat("Delete is not implemented for read-only filesystems: ", path));
}

// Old entries of results are replaced, so it ends with exactly one status per path whatever size
// it had before. The call itself fails even for an empty list.
core::Status ReadOnlyFileFactory::BulkDelete(const std::vector<std::string_view>& paths,
                                             std::vector<core::Status>* results,
                                             const file::Options&) {
  core::Status refusal =
      core::UnimplementedError("BulkDelete is not implemented for read-only filesystems");
  results->assign(paths.size(), refusal);
  return refusal;
}

// The number of results follows `from`; the destination list is not looked at, so its length does
// not matter.
core::Status ReadOnlyFileFactory::BulkRename(const std::vector<std::string_view>& from,
                                             const std::vector<std::string_view>&,
                                             std::vector<core::Status>* results,
                                             const file::Options&) {
  core::Status refusal =
      core::UnimplementedError("BulkRename is not implemented for read-only filesystems");
  results->assign(from.size(), refusal);
  return refusal;
}

namespace file {
namespace memfile {

// Registration, removal and Open all derive their key here, which is what lets different spellings
// of one path meet at the same table entry.
std::string MemfileCleanPath(std::string_view path) {
  if (!HasPrefix(path, kMemfilePrefix)) {
    LOG(ERROR) << "Registering/unregistering memfile without /memfile/ prefix. " << path;
    return std::string(path);
  }
  // For "/memfile//a/../b/" the part after the prefix is "//a/../b/"; cleaning and joining gives
  // "/memfile/b".
  return file::JoinPath(kMemfilePrefix, file::CleanPath(path.substr(kMemfilePrefix.size())));
}

namespace {

// A file over a content's bytes, opened read-only: every write is refused, since the bytes are
// what every other reader of the content sees. Gives its reference back when destroyed.
class ContentsFile : public MutableStrFile {
 public:
  // The base class gets the content's own buffer without ownership, so opening copies no bytes and
  // closing frees none. The reference this object gives back is not taken here: Open adds it after
  // NewFile returns.
  ContentsFile(MemFileFactory* factory, MemFileFactory::FileContents* contents,
               std::string_view name, char* bytes, int64_t size)
      : MutableStrFile(name, bytes, size, DO_NOT_TAKE_OWNERSHIP, /*mmap_allowed=*/true),
        factory_(factory),
        contents_(contents) {}
  // May delete the content, and takes the factory's mutex to find out, so a file must not be
  // destroyed while that mutex is held.
  ~ContentsFile() override { factory_->ReleaseContents(contents_); }

  core::Status Write(const core::Cord&, int64_t* bytes_written, const file::Options&) override {
    return Refuse(bytes_written);
  }
  core::Status PWrite(int64_t, const core::Cord&, int64_t* bytes_written,
                      const file::Options&) override {
    return Refuse(bytes_written);
  }
  // The raw forms have no status to return, so refusal shows as -1 instead of a count.
  int64_t Write(const void*, size_t) override { return -1; }
  int64_t PWrite(int64_t, const void*, int64_t) override { return -1; }

 private:
  core::Status Refuse(int64_t* bytes_written) {
    // A caller that looks at the count without checking the status still sees that nothing was
    // written; the pointer may be null.
    if (bytes_written != nullptr) *bytes_written = 0;
    return core::PermissionDeniedError("In-memory file opened read-only");
  }

  MemFileFactory* const factory_;
  MemFileFactory::FileContents* const contents_;
};

}  // namespace

// Leaves the reference count alone. The caller must add one for the new file, as Open does, or the
// file's destructor would drop the reference that belongs to the registration.
File* StringContents::NewFile() {
  return new ContentsFile(factory_, this, "memfile", data_.data(),
                          static_cast<int64_t>(data_.size()));
}

}  // namespace memfile
}  // namespace file

using file::memfile::MemfileCleanPath;

core::Status MemFileFactory::RegisterContents(std::string_view path, FileContents* contents) {
  const std::string clean = MemfileCleanPath(path);
  core::MutexLock lock(&mu_);
  // emplace leaves an existing entry untouched, so a duplicate changes neither the table nor the
  // rejected content, and the caller still owns the latter.
  if (!files_.emplace(clean, contents).second) {
    return core::AlreadyExistsError(core::StrCat(path, " is already registered"));
  }
  // Set only after the insertion succeeded, and still under the mutex, so no Open can add its
  // reference before the count starts at 1.
  contents->refcount = 1;
  return core::Status();
}

// Removes the path at once, while open files keep the content alive. With two files open the count
// goes from 3 to 2 and the last file to go deletes the content; with none it goes from 1 to 0 and
// is deleted here.
core::Status MemFileFactory::UnregisterContents(std::string_view path) {
  const std::string clean = MemfileCleanPath(path);
  FileContents* dead = nullptr;
  {
    core::MutexLock lock(&mu_);
    auto it = files_.find(clean);
    if (it == files_.end()) return core::NotFoundError(core::StrCat(path, " not found"));
    FileContents* contents = it->second;
    files_.erase(it);
    if (--contents->refcount == 0) dead = contents;
  }
  // Runs after the mutex is released, so a content's virtual destructor does not execute under the
  // lock. Deleting null, when files are still open, does nothing.
  delete dead;
  return core::Status();
}

void MemFileFactory::ReleaseContents(FileContents* contents) {
  bool dead;
  {
    core::MutexLock lock(&mu_);
    CHECK(contents->refcount >= 1);
    // The decision is made under the mutex, so when several files are destroyed at once just one
    // of them sees the count reach 0 and deletes.
    dead = --contents->refcount == 0;
  }
  if (dead) delete contents;
}

// The mode is checked before the path, and *f is cleared before either, so a failed call leaves
// null there.
core::Status MemFileFactory::Open(std::string_view path, std::string_view mode, File** f,
                                  const file::Options& options) {
  *f = nullptr;
  if (mode != "r" && mode != "rb" && mode != "rt") {
    return core::InvalidArgumentError(core::StrCat(
        "Invalid mode string: ", mode, ", only read-only modes are supported."));
  }
  const std::string clean = MemfileCleanPath(path);
  File* file = nullptr;
  core::Status status;
  {
    core::MutexLock lock(&mu_);
    auto it = files_.find(clean);
    if (it == files_.end()) return core::NotFoundError(core::StrCat("File not found: ", path));
    FileContents* contents = it->second;
    // Lookup, creation and counting share one critical section; otherwise an UnregisterContents in
    // between could delete the content under the new file.
    file = contents->NewFile();
    CHECK(contents->refcount >= 1);
    // Counted before Seek, so that if Seek fails the Close below has a matching reference to give
    // back.
    ++contents->refcount;
    status = file->Seek(0, options);
    if (status.ok()) {
      *f = file;
      return status;
    }
  }
  // Closed without the mutex: the file gives its reference back.
  (void)file->Close(file::Defaults());
  return status;
}

// The null checks come first because building a string_view from a null pointer is undefined. The
// reason for a failure is lost; callers that need it use Open.
File* MemFileFactory::Create(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || std::string_view(mode) != "r") return nullptr;
  File* file = nullptr;
  if (!Open(path, mode, &file, file::Defaults()).ok()) return nullptr;
  return file;
}

// Matches are appended to whatever the vector already holds, so results of several patterns can be
// gathered in one vector.
bool MemFileFactory::Match(const char* pattern, std::vector<std::string>* matches,
                           file::MatchType type) {
  if (pattern == nullptr || matches == nullptr) return false;
  const std::string_view prefix = LiteralPrefix(pattern);
  const int flags = FNM_PATHNAME | ((type & file::MATCH_DOT) != 0 ? 0 : FNM_PERIOD);
  core::MutexLock lock(&mu_);
  // Keys sharing a prefix are neighbours in the ordered map, so the walk starts at the first key
  // not below the prefix and ends at the first one without it, leaving the rest of the table
  // unvisited.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && HasPrefix(it->first, prefix);
       ++it) {
    if (fnmatch(pattern, it->first.c_str(), flags) == 0) matches->push_back(it->first);
  }
  return true;
}

core::Status MemFileFactory::Match(std::string_view pattern_view, MatchCallback callback,
                                   const file::Options& options) {
  // fnmatch needs a terminated string, which a string_view does not promise. The prefix is a view
  // into this copy and depends on it staying alive.
  const std::string pattern(pattern_view);
  const std::string_view prefix = LiteralPrefix(pattern);
  const int flags = FNM_PATHNAME | (options.match().match_dot() ? 0 : FNM_PERIOD);
  const bool want_stat = options.stat().statmask() != 0;
  FileStat stat;
  std::string key;
  // Locked by hand because the lock is dropped around the callback; it is held again at every exit
  // from the loop.
  mu_.Lock();
  auto it = files_.lower_bound(prefix);
  while (it != files_.end() && HasPrefix(it->first, prefix)) {
    if (fnmatch(pattern.c_str(), it->first.c_str(), flags) != 0) {
      ++it;
      continue;
    }
    // One FileStat is reused for the whole walk, so it is cleared per path. With a zero stat mask
    // the callback receives it in that cleared state.
    stat.Clear();
    if (want_stat) {
      auto stored = stats_.find(it->first);
      file::ConvertStatProtoToFileStat(stored != stats_.end()
                                     ? stored->second
                                     : file::memfile::DefaultStatProto(it->second->size()),
                                 &stat);
    }
    // Copied because the callback may unregister this very path, which would destroy the map's key
    // and invalidate the iterator.
    key = it->first;
    mu_.Unlock();
    bool stop = false;
    callback(key, &stat, &stop);
    mu_.Lock();
    if (stop) break;
    // Searches afresh by name instead of advancing the old iterator. It works even if the key has
    // gone, and paths added behind it are met while those added before it are not.
    it = files_.upper_bound(key);
  }
  mu_.Unlock();
  return core::Status();
}

// The path is looked up as given, without MemfileCleanPath. A null stat turns the call into a test
// for existence.
core::Status MemFileFactory::Stat(std::string_view path, tech::file::StatProto* stat,
                                  const file::Options&) {
  core::MutexLock lock(&mu_);
  if (auto stored = stats_.find(path); stored != stats_.end()) {
    if (stat != nullptr) *stat = stored->second;
    return core::Status();
  }
  if (auto it = files_.find(path); it != files_.end()) {
    if (stat != nullptr) *stat = file::memfile::DefaultStatProto(it->second->size());
    return core::Status();
  }
  return core::NotFoundError(core::StrCat(path, " not found"));
}

// Call with the mutex held, and keep it held while using the result. Insertions into the map do
// not move existing records, so the pointer stays good across them.
tech::file::StatProto* MemFileFactory::GetMutableStatProto(std::string_view path) {
  if (auto stored = stats_.find(path); stored != stats_.end()) return &stored->second;
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  return &stats_.emplace(std::string(path), file::memfile::DefaultStatProto(it->second->size()))
              .first->second;
}

core::Status MemFileFactory::SetStat(std::string_view path, tech::file::StatMask mask,
                                     const tech::file::StatProto& values, const file::Options&) {
  // Tested before anything is touched, so a mask mixing permitted and refused bits fails as a
  // whole and changes nothing.
  if ((static_cast<uint32_t>(mask) & kRefusedStatBits) != 0) {
    return core::UnimplementedError(core::StrCat(
        "Unsupported property requested in SetStat mask: ", static_cast<int64_t>(mask)));
  }
  core::MutexLock lock(&mu_);
  tech::file::StatProto* record = GetMutableStatProto(path);
  if (record == nullptr) return core::NotFoundError("Path not found");
  // The mask alone decides what is copied: a field set in values without its bit is ignored, and a
  // bit whose field is unset stores that field's default.
  const auto has = [mask](tech::file::StatMask bit) { return (mask & bit) != 0; };
  using namespace tech::file;  // the mask bits
  if (has(STAT_VERSION)) record->set_version(values.version());
  if (has(STAT_IMMUTABLE)) record->set_immutable(values.immutable());
  if (has(STAT_PROTECTED)) record->set_protected_(values.protected_());
  if (has(STAT_STICKY)) record->set_sticky(values.sticky());
  if (has(STAT_OWNER)) record->set_owner(values.owner());
  if (has(STAT_GROUP)) record->set_group(values.group());
  if (has(STAT_MODE)) record->set_mode(values.mode());
  if (has(STAT_CRC32C)) record->set_crc32c(values.crc32c());
  if (has(STAT_PARTITION)) record->set_partition(values.partition());
  if (has(STAT_ENCODING)) record->set_encoding(values.encoding());
  if (has(STAT_TARGET_ENCODING)) record->set_target_encoding(values.target_encoding());
  if (has(STAT_WRITE_QUANTUM)) record->set_write_quantum(values.write_quantum());
  if (has(STAT_MTIME_NSECS)) record->set_mtime_nsecs(values.mtime_nsecs());
  if (has(STAT_FUZZY_ATIME_NSECS)) record->set_fuzzy_atime_nsecs(values.fuzzy_atime_nsecs());
  if (has(STAT_TTL_SECS)) record->set_ttl_secs(values.ttl_secs());
  if (has(STAT_GC_DELAY_SECS)) record->set_gc_delay_secs(values.gc_delay_secs());
  if (has(STAT_ENCRYPTION_PROPERTIES)) {
    record->mutable_encryption_properties()->CopyFrom(values.encryption_properties());
  }
  if (has(STAT_CONTENT_PROPERTIES)) {
    record->mutable_content_properties()->CopyFrom(values.content_properties());
  }
  if (has(STAT_SPACE_USAGE)) record->mutable_space_used()->CopyFrom(values.space_used());
  if (has(STAT_LOCALITY)) record->set_locality(values.locality());
  if (has(STAT_FIFO)) record->set_fifo(values.fifo());
  return core::Status();
}

// The caller must hold the mutex, since this walks files_ without locking.
int64_t MemFileFactory::TotalSizeLocked() {
  int64_t total = 0;
  for (const auto& [path, contents] : files_) total += contents->size();
  return total;
}

core::Status MemFileFactory::FSStat(std::string_view, tech::file::FSStat* out,
                                    const file::Options&) {
  core::MutexLock lock(&mu_);
  const int64_t used = TotalSizeLocked();
  // The byte count is split into a low and a high word; a sum held in an int64_t fits in the low
  // one, so the high one is cleared.
  out->mutable_used_bytes()->set_low_bits(static_cast<uint64_t>(used));
  out->mutable_used_bytes()->clear_high_bits();
  out->mutable_total_bytes()->CopyFrom(out->used_bytes());
  // Setting 0 explicitly marks the field as present, so a reader can tell "none available" from
  // "not reported".
  out->mutable_available_bytes()->set_low_bits(0);
  out->mutable_available_bytes()->clear_high_bits();
  return core::Status();
}

bool MemFileFactory::Statfs(const char*, int64_t* total, int64_t* used, int64_t* available) {
  core::MutexLock lock(&mu_);
  // Adding 1023 before dividing rounds up: 1025 bytes give 2048 / 1024 = 2, while 0 bytes still
  // give 0.
  const int64_t kib = (TotalSizeLocked() + kBytesPerKiB - 1) / kBytesPerKiB;
  *total = kib;
  *used = kib;
  *available = 0;
  return true;
}

bool MemFileFactory::SetMtime(const char* path, int64_t seconds) {
  core::MutexLock lock(&mu_);
  tech::file::StatProto* record = GetMutableStatProto(path);
  if (record == nullptr) return false;
  record->set_mtime_nsecs(core::ToUnixNanos(core::FromUnixSeconds(seconds)));
  return true;
}

// Translates the options into a record and a mask, then leaves checking and storing to SetStat. An
// option that is absent sets no bit, so the stored value survives.
bool MemFileFactory::SetStatWithOp(const std::string& path, const file::SetStatOptions& values,
                                   file::Operation* op) {
  using namespace tech::file;  // the mask bits
  StatProto record;
  int64_t mask = STAT_NONE;
  if (values.has_owner()) {
    record.set_owner(values.owner());
    mask |= STAT_OWNER;
  }
  if (values.has_group()) {
    record.set_group(values.group());
    mask |= STAT_GROUP;
  }
  if (values.has_mode()) {
    constexpr int32_t kModeNotGiven = 2147483647;
    // The largest int32 stands for a mode that was not given and selects 0666; other values are
    // taken as they are.
    record.set_mode(values.mode() == kModeNotGiven ? kDefaultMode
                                                   : static_cast<uint32_t>(values.mode()));
    mask |= STAT_MODE;
  }
  if (values.has_attributes()) {
    file::SetStatProtoAttributes(static_cast<Attr_t>(values.attributes()), &record);
    // Three bits go together because the attributes describe the full set: a flag left false in
    // the record clears the stored one.
    mask |= STAT_IMMUTABLE | STAT_PROTECTED | STAT_STICKY;
  }
  // Nanoseconds win when both forms are present. Seconds are scaled, so an mtime of 7 is stored as
  // 7000000000.
  if (values.has_mtime_nsecs()) {
    record.set_mtime_nsecs(values.mtime_nsecs());
    mask |= STAT_MTIME_NSECS;
  } else if (values.has_mtime()) {
    record.set_mtime_nsecs(values.mtime() * kNanosPerSecond);
    mask |= STAT_MTIME_NSECS;
  }
  if (values.has_encoding()) {
    record.set_encoding(values.encoding());
    mask |= STAT_ENCODING;
  }
  if (values.has_partition()) {
    record.set_partition(values.partition());
    mask |= STAT_PARTITION;
  }
  if (values.has_locality()) {
    record.set_locality(values.locality());
    mask |= STAT_LOCALITY;
  }
  if (values.has_ttl_seconds_from_mtime()) {
    record.set_ttl_secs(values.ttl_seconds_from_mtime());
    mask |= STAT_TTL_SECS;
  }
  if (values.has_gc_delay_seconds()) {
    record.set_gc_delay_secs(values.gc_delay_seconds());
    mask |= STAT_GC_DELAY_SECS;
  }
  if (values.has_encryption_properties()) {
    record.mutable_encryption_properties()->CopyFrom(values.encryption_properties());
    mask |= STAT_ENCRYPTION_PROPERTIES;
  }
  if (values.has_content_properties()) {
    record.mutable_content_properties()->CopyFrom(values.content_properties());
    mask |= STAT_CONTENT_PROPERTIES;
  }
  core::Status status = SetStat(path, static_cast<StatMask>(mask), record, file::Defaults());
  // The operation receives success as well as failure, and may be null for callers content with
  // the bool.
  if (op != nullptr) op->set_status(status);
  return status.ok();
}

void RegisterNewMemFileFactory() {
  CHECK(mem_file_factory == nullptr)
      << "mem_file_factory already registered. Did you call InitVornel already?";
  mem_file_factory = new MemFileFactory;
  FileFactory::RegisterFactory(mem_file_factory, FileFactory::mem_file);
}

// Runs the registration during module initialisation; a program that also calls
// RegisterNewMemFileFactory itself then stops at the CHECK above.
REGISTER_MODULE_INITIALIZER(mem, { RegisterNewMemFileFactory(); });
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, mem);
