#include "file/base/file.h"

#include <algorithm>
#include <new>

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
#include "util/task/status.h"

namespace {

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
  if (!status.ok() && !core::IsOutOfRange(status)) {
    VLOG(1) << "Read(" << filename() << ") returned non-OK: " << util::StatusToString(status);
    return -1;
  }
  CopyCordToBuffer(cord, buffer);
  return static_cast<int64_t>(cord.size());
}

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

bool File::PWriteAsync(int64_t, IOBuffer*, int64_t*, AsyncIO*) {
  LOG(FATAL) << "PWriteAsync is not supported by " << filename();
  return false;
}

strings::MemBlock* File::StdGetMemBlockFromDisk(int64_t position, int64_t size) {
  VLOG(3) << "Creating a newed memblock of size " << size;
  if (size < 0) return nullptr;
  char* buffer = new (std::nothrow) char[static_cast<size_t>(size)];
  if (buffer == nullptr) return nullptr;
  auto* block = new strings::NewedMemBlock(buffer, static_cast<size_t>(size));
  constexpr int64_t kChunk = 16 << 20;
  int64_t done = 0;
  while (done < size) {
    int64_t n = PRead(position + done, buffer + done, std::min(size - done, kChunk));
    if (n < 1) break;
    done += n;
  }
  if (done == size) return block;
  LOG_EVERY_N(ERROR, 100) << core::Substitute("Tried to read $0 bytes at offset $1. Read only $2.",
                                              size, position, done);
  delete block;
  return nullptr;
}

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
  if (size - offset < length && !options.read().allow_partial_reads()) {
    return core::OutOfRangeError(core::Substitute(
        "$0 bytes requested at position $1 but file size is only $2 bytes; $3 bytes have been "
        "read.",
        length, offset, size, *bytes_to_read));
  }
  return core::Status();
}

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

bool File::TruncateWithOp(int64_t length, file::Operation* op) {
  op->set_status(core::Status());
  return file::compatibility::TruncateWithOp(this, length, op);
}

core::Status File::Stat(tech::file::StatProto* stat, const file::Options& options) {
  return file::Stat(filename(), stat, options);
}

core::Status File::Stat(FileStat* stat, const file::Options& options) {
  return file::Stat(filename(), stat, options);
}

bool File::StatWithOp(FileStat* stat, file::Operation* op) {
  return StatWithOpInternal(filename().c_str(), stat, op, file::Defaults());
}

int64_t File::Size() {
  int64_t size = -1;
  (void)file::GetSize(this, &size, file::Defaults());
  return size;
}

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

// The file layer's own start-up: publish the data directory.
REGISTER_MODULE_INITIALIZER(file, {
  static auto* const datadir = new ExportedVariable<std::string>("datadir", &FLAGS_datadir);
  datadir->Initialize();
});
