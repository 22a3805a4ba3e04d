/*
 * Implements the buffer, operation and path forms of File on top of its Cord calls and the file
 * factories. Buffer reads and writes use the Cord forms with default options and reduce the status
 * to a byte count or -1; the byte forms that take an Operation wrap these and record the outcome.
 * Path calls canonicalise the name, look up the factory that serves it and forward to that. The
 * tree listing at the end walks directories depth first, sharing one ListState among its recursive
 * calls.
 */
#include "file/base/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "base/init_vornel_guard.h"
#include "base/vornel_initializer.h"
#include "core/log/log.h"
#include "core/strings/substitute.h"
#include "file/base/error_space.h"
#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "file/base/operation_bridge.h"
#include "file/base/path.h"
#include "stats/io/internal/exported_variable.h"
#include "util/glob/glob.h"
#include "util/task/status.h"

namespace {

// The buffer must have room for cord.size() bytes; both callers ask the Cord read for no more than
// the buffer's length. The copy goes chunk by chunk because a Cord need not be contiguous.
void CopyCordToBuffer(const core::Cord& cord, void* buffer) {
  char* out = static_cast<char*>(buffer);
  for (std::string_view chunk : cord.Chunks()) {
    std::copy(chunk.begin(), chunk.end(), out);
    out += chunk.size();
  }
}

}  // namespace

File::File(std::string_view name) : filename_(name) { CheckInitVornelIsDone("File"); }

File::~File() = default;

int64_t File::Read(void* buffer, size_t length) {
  core::Cord cord;
  core::Status status = Read(&cord, static_cast<int64_t>(length), file::Defaults());
  // OUT_OF_RANGE marks a read that ran past the end and does not count as a failure. The bytes
  // that did arrive are copied and counted, so with 30 bytes left a request for 100 can return 30,
  // and 0 means that none arrived.
  if (!status.ok() && !core::IsOutOfRange(status)) {
    VLOG(1) << "Read(" << filename() << ") returned non-OK: " << util::StatusToString(status);
    return -1;
  }
  CopyCordToBuffer(cord, buffer);
  return static_cast<int64_t>(cord.size());
}

// Follows the same end-of-file rule as Read, at an explicit offset.
int64_t File::PRead(int64_t offset, void* buffer, int64_t length) {
  core::Cord cord;
  core::Status status = PRead(offset, &cord, length, file::Defaults());
  if (!status.ok() && !core::IsOutOfRange(status)) {
    VLOG(1) << "PRead(" << filename() << ") returned non-OK: " << util::StatusToString(status);
    return -1;
  }
  CopyCordToBuffer(cord, buffer);
  return static_cast<int64_t>(cord.size());
}

// The status is dropped, so the count is the only report: it stays -1 unless the Cord form stores
// another value.
int64_t File::Write(const void* data, size_t length) {
  core::Cord cord(std::string_view(static_cast<const char*>(data), length));
  int64_t written = -1;
  (void)Write(cord, &written, file::Defaults());
  return written;
}

int64_t File::PWrite(int64_t offset, const void* data, int64_t length) {
  core::Cord cord(std::string_view(static_cast<const char*>(data), static_cast<size_t>(length)));
  int64_t written = -1;
  (void)PWrite(offset, cord, &written, file::Defaults());
  return written;
}

// Tries a mapping only from 32768 bytes up and falls back to reading into heap memory when TryMMap
// gives null, as it does in this class. The result is null when the fallback fails too. A failed
// memory lock is logged and the block is still returned.
strings::MemBlock* File::GetMemBlock(int64_t position, int64_t size, int64_t mlock_bytes) {
  VLOG(3) << "Getting MemBlock - position=" << position << " size=" << size
          << " mlock_bytes=" << mlock_bytes;
  strings::MemBlock* block = nullptr;
  if (size >= 32768) block = TryMMap(position, size);
  if (block == nullptr) block = StdGetMemBlockFromDisk(position, size);
  if (mlock_bytes != 0 && block != nullptr && !block->MLockGeneral(true, 0, mlock_bytes)) {
    LOG(ERROR) << "GetMemBlock(): MLockGeneral failed and ignored";
  }
  return block;
}

strings::MemBlock* File::TryMMap(int64_t, int64_t) { return nullptr; }

// Gives a block only when all size bytes were read, otherwise null. A size of 0 reads nothing and
// yields an empty block; a negative size is turned away before the cast to size_t could make it
// huge.
strings::MemBlock* File::StdGetMemBlockFromDisk(int64_t position, int64_t size) {
  VLOG(3) << "Creating a newed memblock of size " << size;
  if (size < 0) return nullptr;
  char* buffer = new (std::nothrow) char[static_cast<size_t>(size)];
  if (buffer == nullptr) return nullptr;
  auto* block = new strings::NewedMemBlock(buffer, static_cast<size_t>(size));
  constexpr int64_t kChunk = 16 << 20;
  int64_t done = 0;
  // PRead may return less than asked, so each round goes on from done. When reads come back full,
  // 40 MiB are fetched as 16, 16 and 8 MiB.
  while (done < size) {
    int64_t n = PRead(position + done, buffer + done, std::min(size - done, kChunk));
    // 0 is the end of the file and -1 an error; both leave done below size and so lead to the
    // failure path.
    if (n < 1) break;
    done += n;
  }
  if (done == size) return block;
  LOG_EVERY_N(ERROR, 100) << core::Substitute("Tried to read $0 bytes at offset $1. Read only $2.",
                                              size, position, done);
  delete block;
  return nullptr;
}

// Checks a read against a known file size and tells how many bytes it can deliver. A length of 0
// succeeds at any offset, even a negative one, because it is tested first. With size 100, reading
// 20 at offset 90 sets *bytes_to_read to 10 and gives OUT_OF_RANGE, or OK when partial reads are
// allowed; at offset 100 it sets 0 and gives OUT_OF_RANGE.
core::Status File::ValidatePReadBounds(int64_t offset, int64_t length, int64_t size,
                                       int64_t* bytes_to_read, const file::Options& options) {
  *bytes_to_read = 0;
  if (length < 0) {
    return core::InvalidArgumentError(
        core::Substitute("Number of bytes to be read must be nonnegative but was $0", length));
  }
  if (length == 0) return core::Status();
  if (offset < 0) {
    return core::InvalidArgumentError(
        core::Substitute("Position from which to read must be nonnegative but was $0", offset));
  }
  if (offset >= size) {
    return core::OutOfRangeError(
        core::Substitute("Position from which to read $0 is greater than size $1", offset, size));
  }
  *bytes_to_read = std::min(size - offset, length);
  // Here 0 <= offset < size, so the subtraction cannot overflow, whereas offset + length could.
  // *bytes_to_read is already set, so a caller can still deliver the available part along with the
  // error.
  if (size - offset < length && !options.read().allow_partial_reads()) {
    return core::OutOfRangeError(core::Substitute(
        "$0 bytes requested at position $1 but file size is only $2 bytes; $3 bytes have been "
        "read.",
        length, offset, size, *bytes_to_read));
  }
  return core::Status();
}

// Accepts offsets from 0 up to and including size, so a write may append but not leave a gap: with
// size 100, offset 100 passes and 101 gives OUT_OF_RANGE. Empty data succeeds at any offset with a
// count of 0. Otherwise the count is preset to -1, even when the check passes, so the write that
// follows has to store the real one. bytes_written may be null.
core::Status File::ValidatePWriteBounds(int64_t offset, int64_t size, const core::Cord& data,
                                        int64_t* bytes_written, const file::Options&) {
  if (data.empty()) {
    if (bytes_written != nullptr) *bytes_written = 0;
    return core::Status();
  }
  if (bytes_written != nullptr) *bytes_written = -1;
  if (offset < 0) {
    return core::InvalidArgumentError(
        core::Substitute("Write position must be >= 0 but was $0", offset));
  }
  if (size < offset) {
    return core::OutOfRangeError(
        core::Substitute("Write position must be <= size ($0) but was $1", size, offset));
  }
  return core::Status();
}

std::string File::CanonicalizeFileName(std::string_view path) {
  return file::internal::CanonicalizeFileName(path, file::LocalHostName(),
                                              FLAGS_remote_file_server_for_local_files);
}

namespace {

// The wrapper of one byte form: a negative count records UNKNOWN in `op`.
template <typename Call>
int64_t WithOp(File* file, const char* label, file::Operation* op, Call call) {
  // op must not be null here, unlike in OpenWithOp. Start and finish enclose the call, and the
  // status is set in between, before the operation is finished.
  op->InternalStart(label, file->filename());
  const int64_t result = call();
  if (result < 0) op->set_status(core::UnknownError(""));
  op->InternalFinish();
  return result;
}

}  // namespace

int64_t File::ReadWithOp(void* buffer, size_t length, file::Operation* op) {
  return WithOp(this, "Read", op, [&] { return Read(buffer, length); });
}

int64_t File::WriteWithOp(const void* data, size_t length, file::Operation* op) {
  return WithOp(this, "Write", op, [&] { return Write(data, length); });
}

int64_t File::PReadWithOp(int64_t offset, void* buffer, int64_t length, file::Operation* op) {
  return WithOp(this, "PRead", op, [&] { return PRead(offset, buffer, length); });
}

int64_t File::PWriteWithOp(int64_t offset, const void* data, int64_t length,
                           file::Operation* op) {
  return WithOp(this, "PWrite", op, [&] { return PWrite(offset, data, length); });
}

// A null op is allowed and means a plain Open with nothing recorded.
bool File::OpenWithOp(file::Operation* op) {
  if (op == nullptr) return Open();
  op->InternalStart("Open", filename());
  const bool ok = Open();
  if (!ok) op->set_status(core::UnknownError(""));
  op->InternalFinish();
  return ok;
}

bool File::Truncate(int64_t length) {
  return file::compatibility::TruncateWithOp(this, length, nullptr);
}

// Clears a status left in op by an earlier call, so that a failure found there afterwards belongs
// to this truncation. op must not be null.
bool File::TruncateWithOp(int64_t length, file::Operation* op) {
  op->set_status(core::Status());
  return file::compatibility::TruncateWithOp(this, length, op);
}

// Goes by name and not through the open file, so it describes whatever filename() refers to at the
// time of the call.
core::Status File::Stat(tech::file::StatProto* stat, const file::Options& options) {
  return file::Stat(filename(), stat, options);
}

core::Status File::Stat(FileStat* stat, const file::Options& options) {
  return file::Stat(filename(), stat, options);
}

bool File::StatWithOp(FileStat* stat, file::Operation* op) {
  return StatWithOpInternal(filename().c_str(), stat, op, file::Defaults());
}

// The status of GetSize is dropped; -1 remains when it stores no size.
int64_t File::Size() {
  int64_t size = -1;
  (void)file::GetSize(this, &size, file::Defaults());
  return size;
}

// Only a failure is written to op; after a success op is as it was.
bool File::DeleteWithOp(file::Operation* op) {
  core::Status status = file::Delete(filename(), file::Defaults());
  if (status.ok()) return true;
  file::SetOpStatus(status, op);
  return false;
}

std::string File::GetCurrentErrorMessage() {
  LOG(WARNING) << "Not implemented for " << filename();
  return "error messages not implemented";
}

// This class keeps no error state, so the answer is fixed and does not depend on whether the last
// call failed.
int File::GetCurrentErrorCode() {
  LOG(WARNING) << "Not implemented for " << filename();
  return file::UNKNOWN_ERROR;
}

bool File::ExistsWithOp(std::string_view path, file::Operation* op) {
  const std::string canonical = CanonicalizeFileName(path);
  FileFactory* factory = nullptr;
  core::Status status = FileFactory::Find(path, &factory, file::Defaults());
  if (!status.ok()) {
    file::SetOpStatus(status, op);
    return false;
  }
  return factory->ExistsWithOp(canonical.c_str(), op);
}

bool File::DeleteDirWithOp(const char* path, file::Operation* op) {
  // A null path is replaced first, because a string view must not be built from a null pointer.
  const std::string canonical = CanonicalizeFileName(path == nullptr ? "" : path);
  FileFactory* factory = nullptr;
  core::Status status = FileFactory::Find(canonical, &factory, file::Defaults());
  if (!status.ok()) {
    file::SetOpStatus(status, op);
    return false;
  }
  return factory->DeleteDirWithOp(canonical, op);
}

bool File::ExtendedMatchWithOp(std::string_view pattern, std::vector<std::string>* results,
                               file::MatchType type, file::Operation* op) {
  std::string canonical;
  // One call both canonicalises the pattern and finds its factory. Null means that no factory
  // serves it, and canonical is then used for the log line and the error.
  FileFactory* factory = ExtendedMatchPrepare(std::string(pattern).c_str(), &canonical);
  if (factory == nullptr) {
    file::LogUnsupportedFile(canonical);
    file::SetOpStatus(UnknownFileFactoryError(canonical), op);
    return false;
  }
  return factory->MatchWithOp(canonical.c_str(), results, type, op);
}

bool File::MatchWithOp(std::string_view pattern, std::vector<std::string>* results,
                       file::Operation* op) {
  return ExtendedMatchWithOp(pattern, results, file::MATCH_DEFAULT, op);
}

// A subclass that can write asynchronously overrides this, as FakeAsyncFile does. Reaching this
// body ends the process at LOG(FATAL), so the return is not executed; the same holds for
// SyncAsync, PReadAsync, OpenAsync and Resize below.
bool File::PWriteAsync(int64_t, IOBuffer*, int64_t*, AsyncIO*) {
  LOG(FATAL) << "PWriteAsync not supported on " << filename();
  return false;
}

// Turns the bool into 0 or -1 so that WithOp records a refused start as a failure. op is finished
// as soon as PWriteAsync returns, so it covers only the start; the outcome of a write that
// completes later arrives through done.
bool File::PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                             AsyncIO* done, file::Operation* op) {
  return WithOp(this, "WriteAsync", op,
                [&] { return PWriteAsync(offset, data, bytes_written, done) ? 0 : -1; }) == 0;
}

bool File::SyncAsync(AsyncIO*) {
  LOG(FATAL) << "SyncAsync not supported on " << filename();
  return false;
}

bool File::PReadAsync(int64_t, int64_t, IOBuffer*, int64_t*, AsyncIO*) {
  LOG(FATAL) << "PReadAsync not supported on " << filename();
  return false;
}

// As with PWriteAsyncWithOp, op tells only whether the read was started, not how it ended.
bool File::PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                            AsyncIO* done, file::Operation* op) {
  return WithOp(this, "ReadAsync", op, [&] {
           return PReadAsync(offset, length, out, bytes_read, done) ? 0 : -1;
         }) == 0;
}

bool File::OpenAsync(AsyncIO*) {
  LOG(FATAL) << "OpenAsync not supported on " << filename();
  return false;
}

void File::ClearError() { LOG(FATAL) << "Not implemented for " << filename(); }

bool File::Resize(int64_t, file::Operation*) {
  LOG(FATAL) << "Resize not supported on " << filename();
  return false;
}

namespace {

// The factory serving the canonical form of `path` (into *canonical); a failed lookup goes into
// `op` and gives null.
FileFactory* FindForPath(std::string_view path, std::string* canonical, file::Operation* op) {
  *canonical = File::CanonicalizeFileName(path);
  FileFactory* factory = nullptr;
  core::Status status = FileFactory::Find(*canonical, &factory, file::Defaults());
  if (status.ok()) return factory;
  file::SetOpStatus(status, op);
  return nullptr;
}

}  // namespace

// No Operation is involved, so a failed lookup shows only as false and its reason is lost.
bool File::SetOwner(std::string_view path, const char* owner) {
  std::string canonical = CanonicalizeFileName(path);
  FileFactory* factory = nullptr;
  if (!FileFactory::Find(canonical, &factory, file::Defaults()).ok()) return false;
  return factory->SetOwner(canonical.c_str(), owner);
}

bool File::SetAttributesWithOp(std::string_view path, Attr_t attributes, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = FindForPath(path, &canonical, op);
  // The null test comes first, so nothing is forwarded after a failed lookup, whose status
  // FindForPath has already handed to op.
  return factory != nullptr && factory->SetAttributesWithOp(canonical.c_str(), attributes, op);
}

bool File::SetModeWithOp(std::string_view path, uint32_t mode, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = FindForPath(path, &canonical, op);
  return factory != nullptr && factory->SetModeWithOp(canonical.c_str(), mode, op);
}

// The Operation lives only for this call, so the caller learns whether it worked but not why it
// failed.
bool File::SetMode(std::string_view path, uint32_t mode) {
  file::Operation op;
  return SetModeWithOp(path, mode, &op);
}

bool File::SetGroupWithOp(std::string_view path, const char* group, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = FindForPath(path, &canonical, op);
  return factory != nullptr && factory->SetGroupWithOp(canonical.c_str(), group, op);
}

bool File::SetGroup(std::string_view path, const char* group) {
  file::Operation op;
  return SetGroupWithOp(path, group, &op);
}

bool File::SetStatWithOp(std::string_view path, const file::SetStatOptions& values,
                         file::Operation* op) {
  std::string canonical;
  FileFactory* factory = FindForPath(path, &canonical, op);
  return factory != nullptr && factory->SetStatWithOp(canonical, values, op);
}

namespace {

// What one tree walk carries down its recursion. A null files, dirs or errors means that this
// result is not collected. seen spans the whole walk, which is how a directory reached a second
// time is recognised.
struct ListState {
  file::MatchType type;
  std::vector<std::string>* files;
  std::vector<std::string>* dirs;
  int* errors;
  file::Operation* op;
  // What the factories are handed instead of `op`, so that a later call does not clear the first
  // failure recorded there; null without `op`.
  file::Operation* scratch;
  // (device, inode) of the directories listed so far; only for trees on the local disk.
  std::set<std::pair<dev_t, ino_t>>* seen;
};

void CountError(ListState* state) {
  if (state->errors != nullptr) ++*state->errors;
}

// Keeps the earliest failure: once op holds a non-OK status, later ones passed here are dropped.
void RecordFirstError(ListState* state, const core::Status& status) {
  if (state->op != nullptr && state->op->status().ok()) state->op->set_status(status);
}

// Lists one name and, for a directory, what lies beneath it. A directory joins dirs after its
// children, so a tree holding a/b/f adds a/b/f to files, then a/b and a to dirs. A failure on one
// entry does not stop the walk over its siblings.
void ListEntry(std::string name, ListState* state) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  FileStat stat;
  bool stat_ok = false;
  // An empty name skips the lookup and ends as a failed stat.
  if (!name.empty()) {
    // Built on first use and kept for the life of the process. The mode is enough, as the walk
    // only asks whether the entry is a directory.
    static const file::Options* const mode_only = [] {
      auto* options = new file::Options(file::Defaults());
      options->mutable_stat()->set_statmask(tech::file::STAT_MODE);
      return options;
    }();
    std::string canonical;
    FileFactory* factory = StatPrepare(name.c_str(), &canonical);
    if (factory == nullptr) {
      file::SetOpStatus(UnknownFileFactoryError(name), state->op);
    } else if (state->scratch != nullptr) {
      // Removes what the previous factory call left, so the status of one entry does not carry
      // over to the next.
      state->scratch->ClearError();
      stat_ok = factory->StatWithOp(canonical.c_str(), &stat, state->scratch);
    } else {
      stat_ok = factory->Stat(canonical, &stat, *mode_only).ok();
    }
  }
  if (!stat_ok) {
    RecordFirstError(state, core::UnknownError(core::Substitute("Error trying to stat '$0'", name)));
    CountError(state);
    VLOG(2) << "Listing found bad filename of " << name;
    return;
  }
  if (!stat.IsDirectory()) {
    if (state->files != nullptr) state->files->push_back(name);
    return;
  }
  // A link back to a directory above would otherwise send the walk round for ever. Device and
  // inode identify a directory whatever name led to it: with a/loop pointing to a, a/loop is added
  // to dirs but not entered.
  if (state->seen != nullptr) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
      CountError(state);
      return;
    }
    if (!state->seen->insert({st.st_dev, st.st_ino}).second) {
      if (state->dirs != nullptr) state->dirs->push_back(name);
      return;
    }
  }
  // Escaping makes wildcard characters in the directory's own name literal; without it a directory
  // called d[1] would be searched as d1.
  const std::string pattern = util::GlobEscape(name) + "/*";
  std::vector<std::string> children;
  if (state->scratch != nullptr) state->scratch->ClearError();
  if (File::ExtendedMatchWithOp(pattern, &children, state->type, state->scratch)) {
    for (std::string& child : children) {
      const std::string_view base = file::Basename(child);
      // Following the two dot entries would list the directory again or climb to its parent.
      if (base != "." && base != "..") ListEntry(std::move(child), state);
    }
  } else {
    RecordFirstError(state, core::UnknownError(core::Substitute(
                                "Error in ExtendedMatch '$0' on dir '$1'", pattern, name)));
  }
  if (state->dirs != nullptr) state->dirs->push_back(name);
}

}  // namespace

void File::DFListFileAndDir(const std::string& path, file::MatchType type,
                            std::vector<std::string>* files, std::vector<std::string>* dirs,
                            int* errors) {
  DFListFileAndDirWithOp(path, type, files, dirs, errors, nullptr);
}

// Sets up the state of one walk and starts it at path. Results are appended and *errors is counted
// up, not reset, so the caller must initialise it. op should hold no failure on entry, because
// RecordFirstError keeps what it finds there.
void File::DFListFileAndDirWithOp(const std::string& path, file::MatchType type,
                                  std::vector<std::string>* files,
                                  std::vector<std::string>* dirs, int* errors,
                                  file::Operation* op) {
  std::set<std::pair<dev_t, ino_t>> seen;
  // NOT_FOUND is taken to mean that no factory claims the path, so its names belong to the local
  // disk and ListEntry can call ::stat on them.
  const bool local = FileFactory::FindFactory(path, nullptr, nullptr, file::Defaults()).code() ==
                     core::StatusCode::kNotFound;
  file::Operation scratch;
  // The copy lets the factories start from the caller's operation while their status changes stay
  // out of op.
  if (op != nullptr) scratch.CopyFrom(*op);
  ListState state{type, files, dirs, errors, op, op != nullptr ? &scratch : nullptr,
                  local ? &seen : nullptr};
  ListEntry(path, &state);
}

// The file layer's own start-up: publish the data directory.
REGISTER_MODULE_INITIALIZER(file, {
  static auto* const datadir = new ExportedVariable<std::string>("datadir", &FLAGS_datadir);
  datadir->Initialize();
});
