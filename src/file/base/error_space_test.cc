/*
 * Pins the code tables by repeating them as literal numbers and texts, so that a row moved or
 * dropped in the implementation fails here. Codes go out through ErrorToString and the space's own
 * String and CanonicalCode, and come back through CanonicalStatusToFileError. The conversions are
 * tried on plain canonical statuses and on statuses made in the file space, since the two take
 * different paths.
 */
#include "file/base/error_space.h"

#include <string>

#include "testing/test.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace {

using core::StatusCode;

// Asks for each known code through both the free function and the space pointer, as the two have
// separate lookups.
TEST_CASE("File codes: texts and canonical codes") {
  struct Case {
    int code;
    const char* text;
    StatusCode canonical;
  } cases[] = {
      {0, "no error", StatusCode::kOk},
      {1, "invalid argument", StatusCode::kInvalidArgument},
      {2, "deadline exceeded", StatusCode::kDeadlineExceeded},
      {3, "not found", StatusCode::kNotFound},
      {4, "already exists", StatusCode::kAlreadyExists},
      {5, "permission denied", StatusCode::kPermissionDenied},
      {6, "wrong type", StatusCode::kFailedPrecondition},
      {7, "directory is not empty", StatusCode::kFailedPrecondition},
      {8, "out of space", StatusCode::kResourceExhausted},
      {9, "past end of file", StatusCode::kOutOfRange},
      {10, "unknown error", StatusCode::kUnknown},
      {11, "operation is not supported", StatusCode::kUnimplemented},
      {12, "internal error", StatusCode::kInternal},
      {13, "temporary error", StatusCode::kUnavailable},
      {14, "data loss", StatusCode::kDataLoss},
      {15, "error occurred but not propagated correctly to fileop.", StatusCode::kUnknown},
      {16, "failed precondition", StatusCode::kFailedPrecondition},
  };
  const util::ErrorSpace* space = file::ErrorSpace();
  for (const Case& c : cases) {
    CAPTURE(c.code);
    EXPECT_EQ(file::ErrorToString(static_cast<file::ErrorCode>(c.code)), c.text);
    EXPECT_EQ(space->String(c.code), c.text);
    EXPECT_EQ(space->CanonicalCode(c.code), c.canonical);
  }
  // 17 is the first code past the table and -1 the last before it. The two text functions differ
  // in their fallback wording, so both are checked.
  for (int code : {17, -1, 1000}) {
    CAPTURE(code);
    EXPECT_EQ(space->String(code), "Unknown error code: " + std::to_string(code));
    EXPECT_EQ(file::ErrorToString(static_cast<file::ErrorCode>(code)),
              "unknown error code " + std::to_string(code));
    EXPECT_EQ(space->CanonicalCode(code), StatusCode::kUnknown);
  }
}

TEST_CASE("The file space is registered as \"file\"") {
  EXPECT_EQ(file::ErrorSpace()->SpaceName(), "file");
  // Compares pointers: the lookup by name must find the very object that ErrorSpace returns.
  EXPECT_EQ(util::ErrorSpace::Find("file"), file::ErrorSpace());
}

TEST_CASE("CanonicalStatusToFileError maps canonical codes and keeps file codes") {
  // Indexed by canonical code. Entries 1, 2 and 10 share file code 10, and entries 7 and 16 share
  // 5, so the mapping cannot be undone.
  const int kFileCodeOfCanonical[] = {0, 10, 10, 1, 2, 3, 4, 5, 8, 16, 10, 9, 11, 12, 13, 14, 5};
  for (int canonical = 1; canonical <= 16; ++canonical) {
    CAPTURE(canonical);
    const core::Status status(static_cast<StatusCode>(canonical), "m");
    EXPECT_EQ(file::CanonicalStatusToFileError(status), kFileCodeOfCanonical[canonical]);
  }
  EXPECT_EQ(file::CanonicalStatusToFileError(core::Status()), 0);
  // A raw code beyond the canonical ones.
  EXPECT_EQ(file::CanonicalStatusToFileError(core::Status(static_cast<StatusCode>(20), "x")), 10);
  // Statuses of the file space give back their own code; codes 6, 7 and 15 included, which the
  // canonical code alone could not tell apart.
  for (int code : {3, 6, 7, 15, 16}) {
    CAPTURE(code);
    EXPECT_EQ(file::CanonicalStatusToFileError(util::MakeStatus(file::ErrorSpace(), code, "m")),
              code);
  }
  // The space matches but the code is unknown, so the result is 10 without a look at the canonical
  // table.
  EXPECT_EQ(file::CanonicalStatusToFileError(util::MakeStatus(file::ErrorSpace(), 17, "m")), 10);
}

TEST_CASE("CanonicalStatusToFileStatus rebuilds the failure in the file space") {
  // The canonical code may change on the way: UNAUTHENTICATED becomes file code 5, whose own
  // canonical code is PERMISSION_DENIED.
  struct Case {
    core::Status in;
    int file_code;
    StatusCode canonical;
    const char* message;
  } cases[] = {
      {core::Status(StatusCode::kNotFound, "gone"), 3, StatusCode::kNotFound, "canonical: gone"},
      {core::Status(StatusCode::kFailedPrecondition, "p"), 16, StatusCode::kFailedPrecondition,
       "canonical: p"},
      {core::Status(StatusCode::kUnauthenticated, "who"), 5, StatusCode::kPermissionDenied,
       "canonical: who"},
      {core::Status(StatusCode::kAborted, ""), 10, StatusCode::kUnknown, "canonical: "},
      {util::MakeStatus(file::ErrorSpace(), 7, "full"), 7, StatusCode::kFailedPrecondition,
       "canonical: full"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    const core::Status out = file::CanonicalStatusToFileStatus(c.in);
    EXPECT_EQ(out.code(), c.canonical);
    EXPECT_EQ(out.message(), c.message);
    // File codes 7 and 16 both read as FAILED_PRECONDITION, so only the payload shows which one
    // was stored.
    const auto payload = util::status_internal::ErrorSpacePayload::Retrieve(out);
    EXPECT_EQ(payload.SpaceName(), "file");
    EXPECT_EQ(payload.code, c.file_code);
  }
  // An OK input maps to file code 0 and has to stay OK although a message is passed along.
  EXPECT(file::CanonicalStatusToFileStatus(core::Status()).ok());
}

}  // namespace
