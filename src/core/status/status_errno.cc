// The mapping from Linux error numbers to canonical codes.
#include <cerrno>

#include "core/base/internal/strerror.h"
#include "core/status/status.h"

namespace core {
namespace {

// The highest number with a table entry, inclusive, so the table has 127 slots. ErrnoToStatusCode
// tests the same constant before it indexes.
constexpr int kMaxMappedErrno = 126;

struct ErrnoGroup {
  StatusCode code;
  std::initializer_list<int> numbers;
};

// Every number from 0 to kMaxMappedErrno not listed here is UNKNOWN.
constexpr ErrnoGroup kErrnoGroups[] = {
    {StatusCode::kCancelled, {ECANCELED}},
    {StatusCode::kInvalidArgument,
     {E2BIG, EFAULT, EINVAL, ENOTTY, ESPIPE, EDOM, ENAMETOOLONG, ENOSTR, EILSEQ, ENOTSOCK,
      EDESTADDRREQ, EPROTOTYPE, ENOPROTOOPT}},
    {StatusCode::kDeadlineExceeded, {ETIME, ETIMEDOUT}},
    {StatusCode::kNotFound, {ENOENT, ESRCH, ENXIO, ENODEV, ENOMEDIUM}},
    {StatusCode::kAlreadyExists, {EEXIST, ENOTUNIQ, EADDRNOTAVAIL, EALREADY}},
    {StatusCode::kPermissionDenied, {EPERM, EACCES, EROFS, ENOKEY}},
    {StatusCode::kResourceExhausted,
     {ENOMEM, ENFILE, EMFILE, ENOSPC, EMLINK, ENODATA, ENOSR, EUSERS, ENOBUFS, EDQUOT}},
    {StatusCode::kFailedPrecondition,
     {EBADF, ECHILD, ENOTBLK, EBUSY, ENOTDIR, EISDIR, ETXTBSY, EPIPE, ENOTEMPTY, EUNATCH, EBADFD,
      EADDRINUSE, EISCONN, ENOTCONN, ESHUTDOWN, EISNAM}},
    {StatusCode::kAborted, {EDEADLK, ESTALE}},
    {StatusCode::kOutOfRange, {EFBIG, ERANGE, ECHRNG, EOVERFLOW}},
    {StatusCode::kUnimplemented,
     {EXDEV, ENOSYS, ENOPKG, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP, EPFNOSUPPORT,
      EAFNOSUPPORT}},
    {StatusCode::kUnavailable,
     {EINTR, EAGAIN, ENOLCK, ENONET, ENOLINK, ECOMM, ENETDOWN, ENETUNREACH, ENETRESET,
      ECONNABORTED, ECONNRESET, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH}},
};

struct ErrnoTable {
  StatusCode codes[kMaxMappedErrno + 1];
};

// Every slot is set to kUnknown before the groups are applied, because the value-initialized table
// holds 0, which is kOk, and an unlisted error number would then read as success.
constexpr ErrnoTable MakeErrnoTable() {
  ErrnoTable table{};
  for (StatusCode& code : table.codes) code = StatusCode::kUnknown;
  table.codes[0] = StatusCode::kOk;
  for (const ErrnoGroup& group : kErrnoGroups) {
    // A number listed in two groups takes the code of the later one. One above 126 fails to
    // compile, since the table is a constant expression.
    for (int number : group.numbers) table.codes[number] = group.code;
  }
  return table;
}

constexpr ErrnoTable kErrnoTable = MakeErrnoTable();

}  // namespace

StatusCode ErrnoToStatusCode(int error_number) {
  // Negative numbers would index before the array, so both ends are tested: -1 and 127 give
  // kUnknown, 126 is still looked up.
  if (error_number < 0 || error_number > kMaxMappedErrno) return StatusCode::kUnknown;
  return kErrnoTable.codes[error_number];
}

// Only 0 gives OK, and its message is dropped. For other numbers the text holds at least ": ", so
// the status gets a record even when `message` is empty, and `location` stays the caller's.
Status ErrnoToStatus(int error_number, std::string_view message, SourceLocation location) {
  if (error_number == 0) return Status();
  std::string text(message);
  text.append(": ");
  text.append(base_internal::StrError(error_number));
  return Status(ErrnoToStatusCode(error_number), text, location);
}

}  // namespace core
