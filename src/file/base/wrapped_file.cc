/*
 * Puts a file object in front of another one. WrappedFile passes each call to the inner file and
 * returns its answer unchanged. StatusFile goes through those forwarders and also remembers the
 * last failure, as a pair of statuses: one in the file error space and one in the canonical space.
 * How a failure is picked up depends on the kind of call: from the returned status, from the
 * operation object, or from the inner file's current error. A later success does not erase it;
 * ClearError does.
 */
#include "file/base/wrapped_file.h"

#include "file/base/error_space.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

// The name is read from `inner`, so it must not be null.
WrappedFile::WrappedFile(File* inner, bool owned)
    : File(inner->filename()), inner_(inner), owned_(owned) {}

// Closes the inner file only if it is owned and has not been released. The result is lost here, so
// a caller who needs it must use Close.
WrappedFile::~WrappedFile() {
  if (inner_ != nullptr && owned_) (void)inner_->Close(file::Defaults());
  inner_ = nullptr;
}

// Gives the inner file to the caller and destroys the wrapper. The pointer is cleared first,
// because the destructor would otherwise close the file that is being handed out. The wrapper must
// have been created with new and must not be touched afterwards.
File* WrappedFile::Release() {
  File* inner = inner_;
  inner_ = nullptr;
  delete this;
  return inner;
}

core::Status WrappedFile::Close(const file::Options& options) {
  // Read before Release, which deletes this object and its members with it. A file that is not
  // owned stays open, and the answer is then OK.
  const bool owned = owned_;
  File* inner = Release();
  if (owned && inner != nullptr) return inner->Close(options);
  return core::Status();
}

// This and the other forwarders use inner_ without a check. That holds because Release clears it
// only just before the wrapper is deleted.
core::Status WrappedFile::Read(core::Cord* out, int64_t length, const file::Options& options) {
  return inner_->Read(out, length, options);
}
core::Status WrappedFile::Write(const core::Cord& data, int64_t* bytes_written,
                                const file::Options& options) {
  return inner_->Write(data, bytes_written, options);
}
core::Status WrappedFile::Flush(const file::Options& options) { return inner_->Flush(options); }
core::Status WrappedFile::Seek(int64_t position, const file::Options& options) {
  return inner_->Seek(position, options);
}
core::Status WrappedFile::Tell(int64_t* position, const file::Options& options) {
  return inner_->Tell(position, options);
}
bool WrappedFile::eof() { return inner_->eof(); }
core::Status WrappedFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                                const file::Options& options) {
  return inner_->PRead(offset, out, length, options);
}
core::Status WrappedFile::PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                                 const file::Options& options) {
  return inner_->PWrite(offset, data, bytes_written, options);
}
core::Status WrappedFile::Stat(tech::file::StatProto* stat, const file::Options& options) {
  return inner_->Stat(stat, options);
}
core::Status WrappedFile::Truncate(int64_t length, const file::Options& options) {
  return inner_->Truncate(length, options);
}
// The wrapper claims exactly the asynchronous abilities of the inner file, since the calls end up
// there.
bool WrappedFile::SupportsAsyncWrite() const { return inner_->SupportsAsyncWrite(); }
bool WrappedFile::SupportsAsyncOpen() const { return inner_->SupportsAsyncOpen(); }
bool WrappedFile::SupportsAsyncRead() const { return inner_->SupportsAsyncRead(); }
bool WrappedFile::SupportsAsyncStat() const { return inner_->SupportsAsyncStat(); }
// `done` is passed on as it is, so completion is reported straight to the caller and not by way of
// the wrapper.
bool WrappedFile::PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                              AsyncIO* done) {
  return inner_->PWriteAsync(offset, data, bytes_written, done);
}
bool WrappedFile::PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                                    AsyncIO* done, file::Operation* op) {
  return inner_->PWriteAsyncWithOp(offset, data, bytes_written, done, op);
}
bool WrappedFile::SyncAsync(AsyncIO* done) { return inner_->SyncAsync(done); }
int64_t WrappedFile::Size() { return inner_->Size(); }
int64_t WrappedFile::Read(void* buffer, size_t length) { return inner_->Read(buffer, length); }
// The inner file gets the caller's own `op`, so an error it stores there reaches the caller
// directly.
int64_t WrappedFile::ReadWithOp(void* buffer, size_t length, file::Operation* op) {
  return inner_->ReadWithOp(buffer, length, op);
}
int64_t WrappedFile::Write(const void* data, size_t length) { return inner_->Write(data, length); }
int64_t WrappedFile::WriteWithOp(const void* data, size_t length, file::Operation* op) {
  return inner_->WriteWithOp(data, length, op);
}
int64_t WrappedFile::PReadWithOp(int64_t offset, void* buffer, int64_t length,
                                 file::Operation* op) {
  return inner_->PReadWithOp(offset, buffer, length, op);
}
int64_t WrappedFile::PRead(int64_t offset, void* buffer, int64_t length) {
  return inner_->PRead(offset, buffer, length);
}
int64_t WrappedFile::PWrite(int64_t offset, const void* data, int64_t length) {
  return inner_->PWrite(offset, data, length);
}
int64_t WrappedFile::PWriteWithOp(int64_t offset, const void* data, int64_t length,
                                  file::Operation* op) {
  return inner_->PWriteWithOp(offset, data, length, op);
}
// Differs from the Truncate above in parameters and in how it reports failure: a plain bool, with
// the reason left in the inner file's current error.
bool WrappedFile::Truncate(int64_t length) { return inner_->Truncate(length); }
bool WrappedFile::TruncateWithOp(int64_t length, file::Operation* op) {
  return inner_->TruncateWithOp(length, op);
}
bool WrappedFile::PReadAsync(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                             AsyncIO* done) {
  return inner_->PReadAsync(offset, length, out, bytes_read, done);
}
bool WrappedFile::PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out,
                                   int64_t* bytes_read, AsyncIO* done, file::Operation* op) {
  return inner_->PReadAsyncWithOp(offset, length, out, bytes_read, done, op);
}
bool WrappedFile::OpenAsync(AsyncIO* done) { return inner_->OpenAsync(done); }
core::Status WrappedFile::Stat(FileStat* stat, const file::Options& options) {
  return inner_->Stat(stat, options);
}
bool WrappedFile::StatWithOp(FileStat* stat, file::Operation* op) {
  return inner_->StatWithOp(stat, op);
}
int64_t WrappedFile::SizeHint() { return inner_->SizeHint(); }
strings::MemBlock* WrappedFile::GetMemBlock(int64_t position, int64_t size, int64_t mlock_bytes) {
  return inner_->GetMemBlock(position, size, mlock_bytes);
}
strings::MemBlock* WrappedFile::TryMMap(int64_t position, int64_t size) {
  return inner_->TryMMap(position, size);
}
// This class keeps no error of its own, so the three error calls speak for the inner file;
// StatusFile answers them from its own record instead.
std::string WrappedFile::GetCurrentErrorMessage() { return inner_->GetCurrentErrorMessage(); }
int WrappedFile::GetCurrentErrorCode() { return inner_->GetCurrentErrorCode(); }
void WrappedFile::ClearError() { inner_->ClearError(); }
bool WrappedFile::IsLocalFile() { return inner_->IsLocalFile(); }
bool WrappedFile::Resize(int64_t length, file::Operation* op) { return inner_->Resize(length, op); }
bool WrappedFile::Open() { return inner_->Open(); }
bool WrappedFile::OpenWithOp(file::Operation* op) { return inner_->OpenWithOp(op); }
bool WrappedFile::DeleteWithOp(file::Operation* op) { return inner_->DeleteWithOp(op); }

// ---- StatusFile.

StatusFile::StatusFile(File* inner, int inner_ownership)
    : WrappedFile(inner, false), inner_ownership_(inner_ownership) {}

// The base class is built as not owning, so its destructor never closes the inner file: only this
// method does, and only when inner_ownership_ is 1. The value is saved first because Release
// deletes the object. A failing close is returned but not recorded, as there is nothing left to
// record it in.
core::Status StatusFile::Close(const file::Options& options) {
  const bool owned = inner_ownership_ == 1;
  File* inner = Release();
  if (owned && inner != nullptr) return inner->Close(options);
  return core::Status();
}

// Keeps the given status as the file one and derives the canonical one from its raw code. The pair
// is set together here and in set_canonical_status, so both describe the same failure.
void StatusFile::set_file_status(const core::Status& status) {
  canonical_status_ =
      util::SetErrorSpaceAndCode(status, util::CanonicalErrorSpace(), status.raw_code());
  file_status_ = status;
}

// The opposite direction: the given status is kept as the canonical one, and the file error code
// is worked out from it.
void StatusFile::set_canonical_status(const core::Status& status) {
  file_status_ = util::SetErrorSpaceAndCode(status, file::ErrorSpace(),
                                            file::CanonicalStatusToFileError(status));
  canonical_status_ = status;
}

// Asks the inner file, not this object, whose own error methods would return the failure recorded
// before. It must run before another call on the inner file changes that error.
void StatusFile::SaveStatus() {
  const int code = inner()->GetCurrentErrorCode();
  const std::string message = inner()->GetCurrentErrorMessage();
  set_file_status(util::MakeStatus(file::ErrorSpace(), code, message));
}

// Called only after a failure. A null `op`, or one whose status is still OK, is recorded as an
// unknown error, so that the failure never shows up as success.
void StatusFile::SetStatusFromOp(const file::Operation* op) {
  if (op != nullptr && !op->status().ok()) {
    set_canonical_status(op->status());
  } else {
    set_canonical_status(core::UnknownError(""));
  }
}

// Hands the status back unchanged. An OK one leaves an earlier failure in place.
core::Status StatusFile::Record(core::Status status) {
  if (!status.ok()) set_canonical_status(status);
  return status;
}

namespace {
// The overload is chosen by the result type, and both are needed: if a count were converted to
// bool, -1 would become true and pass as success, while 0 would count as a failure.
bool Failed(bool result) { return !result; }
// A count of 0 is a valid result, such as a read at the end of the file.
bool Failed(int64_t result) { return result < 0; }
}  // namespace

// For calls that return neither a status nor take an operation: the reason has to be fetched from
// the inner file.
template <typename T>
T StatusFile::RecordPlain(T result) {
  if (Failed(result)) SaveStatus();
  return result;
}

// The wrapped call is evaluated as the first argument, so by the time `op` is examined here the
// inner file has finished with it.
template <typename T>
T StatusFile::RecordOp(T result, const file::Operation* op) {
  if (Failed(result)) SetStatusFromOp(op);
  return result;
}

// The call names WrappedFile explicitly; a plain Read with these arguments would come back to this
// method and never end. The same holds for the methods below.
core::Status StatusFile::Read(core::Cord* out, int64_t length, const file::Options& options) {
  return Record(WrappedFile::Read(out, length, options));
}
core::Status StatusFile::Write(const core::Cord& data, int64_t* bytes_written,
                               const file::Options& options) {
  return Record(WrappedFile::Write(data, bytes_written, options));
}
core::Status StatusFile::Flush(const file::Options& options) {
  return Record(WrappedFile::Flush(options));
}
core::Status StatusFile::Seek(int64_t position, const file::Options& options) {
  return Record(WrappedFile::Seek(position, options));
}
core::Status StatusFile::Tell(int64_t* position, const file::Options& options) {
  return Record(WrappedFile::Tell(position, options));
}
core::Status StatusFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                               const file::Options& options) {
  return Record(WrappedFile::PRead(offset, out, length, options));
}
core::Status StatusFile::PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                                const file::Options& options) {
  return Record(WrappedFile::PWrite(offset, data, bytes_written, options));
}
core::Status StatusFile::Stat(tech::file::StatProto* stat, const file::Options& options) {
  return Record(WrappedFile::Stat(stat, options));
}
core::Status StatusFile::Truncate(int64_t length, const file::Options& options) {
  return Record(WrappedFile::Truncate(length, options));
}
core::Status StatusFile::Stat(FileStat* stat, const file::Options& options) {
  return Record(WrappedFile::Stat(stat, options));
}

// Records only a refusal to start. An error that arrives later through `done` does not pass
// through here.
bool StatusFile::PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                             AsyncIO* done) {
  return RecordPlain(WrappedFile::PWriteAsync(offset, data, bytes_written, done));
}
bool StatusFile::SyncAsync(AsyncIO* done) { return RecordPlain(WrappedFile::SyncAsync(done)); }
// A short read, say 5 of 10 bytes, is a success; only a negative count saves the inner file's
// error.
int64_t StatusFile::Read(void* buffer, size_t length) {
  return RecordPlain(WrappedFile::Read(buffer, length));
}
int64_t StatusFile::Write(const void* data, size_t length) {
  return RecordPlain(WrappedFile::Write(data, length));
}
int64_t StatusFile::PRead(int64_t offset, void* buffer, int64_t length) {
  return RecordPlain(WrappedFile::PRead(offset, buffer, length));
}
int64_t StatusFile::PWrite(int64_t offset, const void* data, int64_t length) {
  return RecordPlain(WrappedFile::PWrite(offset, data, length));
}
// The overload that returns a status records that status, while this one has only false to go by
// and so asks the inner file.
bool StatusFile::Truncate(int64_t length) { return RecordPlain(WrappedFile::Truncate(length)); }
bool StatusFile::PReadAsync(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                            AsyncIO* done) {
  return RecordPlain(WrappedFile::PReadAsync(offset, length, out, bytes_read, done));
}
bool StatusFile::OpenAsync(AsyncIO* done) { return RecordPlain(WrappedFile::OpenAsync(done)); }
bool StatusFile::Open() { return RecordPlain(WrappedFile::Open()); }

// `op` is passed twice: to the inner file, which may store its error there, and to RecordOp, which
// reads it.
bool StatusFile::PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                                   AsyncIO* done, file::Operation* op) {
  return RecordOp(WrappedFile::PWriteAsyncWithOp(offset, data, bytes_written, done, op), op);
}
int64_t StatusFile::ReadWithOp(void* buffer, size_t length, file::Operation* op) {
  return RecordOp(WrappedFile::ReadWithOp(buffer, length, op), op);
}
int64_t StatusFile::WriteWithOp(const void* data, size_t length, file::Operation* op) {
  return RecordOp(WrappedFile::WriteWithOp(data, length, op), op);
}
int64_t StatusFile::PReadWithOp(int64_t offset, void* buffer, int64_t length,
                                file::Operation* op) {
  return RecordOp(WrappedFile::PReadWithOp(offset, buffer, length, op), op);
}
int64_t StatusFile::PWriteWithOp(int64_t offset, const void* data, int64_t length,
                                 file::Operation* op) {
  return RecordOp(WrappedFile::PWriteWithOp(offset, data, length, op), op);
}
bool StatusFile::TruncateWithOp(int64_t length, file::Operation* op) {
  return RecordOp(WrappedFile::TruncateWithOp(length, op), op);
}
bool StatusFile::PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out,
                                  int64_t* bytes_read, AsyncIO* done, file::Operation* op) {
  return RecordOp(WrappedFile::PReadAsyncWithOp(offset, length, out, bytes_read, done, op), op);
}
bool StatusFile::StatWithOp(FileStat* stat, file::Operation* op) {
  return RecordOp(WrappedFile::StatWithOp(stat, op), op);
}
// Takes an operation although its name does not say so, and therefore belongs with the RecordOp
// group.
bool StatusFile::Resize(int64_t length, file::Operation* op) {
  return RecordOp(WrappedFile::Resize(length, op), op);
}
bool StatusFile::OpenWithOp(file::Operation* op) {
  return RecordOp(WrappedFile::OpenWithOp(op), op);
}
bool StatusFile::DeleteWithOp(file::Operation* op) {
  return RecordOp(WrappedFile::DeleteWithOp(op), op);
}

// Comes from the recorded failure, so it is empty after ClearError whatever the inner file holds.
std::string StatusFile::GetCurrentErrorMessage() { return std::string(file_status_.message()); }

// Gives the code in the file error space, not the canonical one. After a failure recorded through
// set_canonical_status, that is the code CanonicalStatusToFileError chose.
int StatusFile::GetCurrentErrorCode() {
  return util::status_internal::ErrorSpacePayload::Retrieve(file_status_).code;
}

// Clears both halves of the pair together; the inner file's own error is not touched.
void StatusFile::ClearError() {
  file_status_ = core::Status();
  canonical_status_ = core::Status();
}
