// The file error space: the older file error codes that the boolean and byte-count calls of a
// file report, their texts, the registered error space "file" that carries them inside a
// core::Status, and the conversions from canonical statuses.
//
// Everything here is immutable after static initialisation and safe on any thread.
#ifndef FILE_BASE_ERROR_SPACE_H_
#define FILE_BASE_ERROR_SPACE_H_

#include <string>
#include <string_view>

#include "core/status/status.h"
#include "util/task/error_space.h"

namespace file {

enum ErrorCode : int {
  NO_ERROR = 0,
  INVALID_ARGUMENT = 1,
  DEADLINE_EXCEEDED = 2,
  NOT_FOUND = 3,
  ALREADY_EXISTS = 4,
  PERMISSION_DENIED = 5,
  WRONG_TYPE = 6,
  DIRECTORY_NOT_EMPTY = 7,
  OUT_OF_SPACE = 8,
  PAST_END_OF_FILE = 9,
  UNKNOWN_ERROR = 10,
  NOT_SUPPORTED = 11,
  INTERNAL_ERROR = 12,
  TEMPORARY_ERROR = 13,
  DATA_LOSS = 14,
  ERROR_NOT_PROPAGATED = 15,
  FAILED_PRECONDITION = 16,
};

// The space "file": texts of codes 0 to 16, "Unknown error code: N" for any other code, whose
// canonical code is UNKNOWN.
class FileOpErrorSpace : public util::ErrorSpaceImpl<FileOpErrorSpace> {
 public:
  static std::string_view space_name() { return "file"; }
  static std::string code_to_string(int code);
  static core::StatusCode canonical_code(int code);
};

// The text of `code`; "unknown error code N" outside 0 to 16.
std::string ErrorToString(ErrorCode code);

// The single instance of the space.
const util::ErrorSpace* ErrorSpace();

// The file code describing `status`: its recorded code when it carries the file space (10 when
// that code is outside 0 to 16), else its canonical code mapped to the closest file code.
int CanonicalStatusToFileError(const core::Status& status);

// The same failure in the file space, with the message prefixed by "canonical: ".
core::Status CanonicalStatusToFileStatus(const core::Status& status);

}  // namespace file

#endif  // FILE_BASE_ERROR_SPACE_H_
