/*
 * Translates between file codes, their texts and canonical status codes by table lookup. kCodes,
 * indexed by file code, gives the text and the canonical code; kFileCodeOfCanonical, indexed by
 * canonical code, leads back. The way back loses detail, since several file codes share a
 * canonical code, so a status that carries the file space is read by its payload before the table
 * is tried.
 */
#include "file/base/error_space.h"

#include "core/strings/str_cat.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace file {
namespace {

// One row of kCodes. A row's position is its only link to ErrorCode, so a new code needs its row
// at the index equal to its value.
struct CodeInfo {
  const char* text;
  core::StatusCode canonical;
};

// Indexed by file code.
constexpr CodeInfo kCodes[] = {
    {"no error", core::StatusCode::kOk},
    {"invalid argument", core::StatusCode::kInvalidArgument},
    {"deadline exceeded", core::StatusCode::kDeadlineExceeded},
    {"not found", core::StatusCode::kNotFound},
    {"already exists", core::StatusCode::kAlreadyExists},
    {"permission denied", core::StatusCode::kPermissionDenied},
    {"wrong type", core::StatusCode::kFailedPrecondition},
    {"directory is not empty", core::StatusCode::kFailedPrecondition},
    {"out of space", core::StatusCode::kResourceExhausted},
    {"past end of file", core::StatusCode::kOutOfRange},
    {"unknown error", core::StatusCode::kUnknown},
    {"operation is not supported", core::StatusCode::kUnimplemented},
    {"internal error", core::StatusCode::kInternal},
    {"temporary error", core::StatusCode::kUnavailable},
    {"data loss", core::StatusCode::kDataLoss},
    {"error occurred but not propagated correctly to fileop.", core::StatusCode::kUnknown},
    {"failed precondition", core::StatusCode::kFailedPrecondition},
};
constexpr int kNumCodes = static_cast<int>(sizeof(kCodes) / sizeof(kCodes[0]));

// File code of each canonical code 0 to 16.
constexpr int kFileCodeOfCanonical[] = {
    NO_ERROR,           // OK
    UNKNOWN_ERROR,      // CANCELLED
    UNKNOWN_ERROR,      // UNKNOWN
    INVALID_ARGUMENT,   // INVALID_ARGUMENT
    DEADLINE_EXCEEDED,  // DEADLINE_EXCEEDED
    NOT_FOUND,          // NOT_FOUND
    ALREADY_EXISTS,     // ALREADY_EXISTS
    PERMISSION_DENIED,  // PERMISSION_DENIED
    OUT_OF_SPACE,       // RESOURCE_EXHAUSTED
    FAILED_PRECONDITION,  // FAILED_PRECONDITION
    UNKNOWN_ERROR,      // ABORTED
    PAST_END_OF_FILE,   // OUT_OF_RANGE
    NOT_SUPPORTED,      // UNIMPLEMENTED
    INTERNAL_ERROR,     // INTERNAL
    TEMPORARY_ERROR,    // UNAVAILABLE
    DATA_LOSS,          // DATA_LOSS
    PERMISSION_DENIED,  // UNAUTHENTICATED
};

// Must hold before kCodes is indexed: with 17 rows, 16 is the last known code, while 17 and -1 are
// unknown.
bool IsKnown(int code) { return code >= 0 && code < kNumCodes; }

}  // namespace

std::string FileOpErrorSpace::code_to_string(int code) {
  if (IsKnown(code)) return kCodes[code].text;
  return core::StrCat("Unknown error code: ", code);
}

core::StatusCode FileOpErrorSpace::canonical_code(int code) {
  return IsKnown(code) ? kCodes[code].canonical : core::StatusCode::kUnknown;
}

// Reads the same table as code_to_string but words the fallback differently: 17 gives "unknown
// error code 17" here and "Unknown error code: 17" there.
std::string ErrorToString(ErrorCode code) {
  if (IsKnown(code)) return kCodes[code].text;
  return core::StrCat("unknown error code ", static_cast<int>(code));
}

const util::ErrorSpace* ErrorSpace() { return util::ErrorSpace::GetBase<FileOpErrorSpace>(); }

int CanonicalStatusToFileError(const core::Status& status) {
  const util::status_internal::ErrorSpaceAndCode payload =
      util::status_internal::ErrorSpacePayload::Retrieve(status);
  // The payload goes first because the canonical code is coarser: file code 7 has the canonical
  // code FAILED_PRECONDITION, which the table would turn into 16.
  if (payload.SpaceName() == FileOpErrorSpace::space_name()) {
    return IsKnown(payload.code) ? payload.code : UNKNOWN_ERROR;
  }
  const int canonical = static_cast<int>(status.code());
  // A status can hold a raw code beyond the canonical ones, such as 20, which would index past the
  // end of the table.
  if (canonical < 0 || canonical >= static_cast<int>(std::size(kFileCodeOfCanonical))) {
    return UNKNOWN_ERROR;
  }
  return kFileCodeOfCanonical[canonical];
}

// An input already in the file space keeps its known code but gains the prefix again, so two
// passes over "gone" give "canonical: canonical: gone".
core::Status CanonicalStatusToFileStatus(const core::Status& status) {
  return util::MakeStatus(ErrorSpace(), CanonicalStatusToFileError(status),
                          core::StrCat("canonical: ", status.message()));
}

}  // namespace file

// Registers the space under its name during static initialisation.
template struct util::ErrorSpace::Registerer<file::FileOpErrorSpace>;
