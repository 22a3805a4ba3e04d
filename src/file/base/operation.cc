/*
 * Guards the life cycle of a file call's record with fatal checks and gathers the call's failure
 * in it. A call goes through InternalStart, then set_status if it fails, then InternalFinish,
 * after which the record can be started again or destroyed. The status outlives the finish and is
 * cleared by the next start.
 */
#include "file/base/operation.h"

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/task/status.h"

// Kept in every program that links the file layer, so that the command line always knows the flag.
extern const char VornelFileOperationLinked;
const char VornelFileOperationLinked = 0;

CORE_FLAG(std::string, fileops_default_priority, "",
          "The priority of file operations that do not set their own: besteffort, expedited or "
          "assured. Empty means besteffort.");

namespace file {

Operation::Operation() {
  // The flag's value goes straight into priority_ while has_priority_ stays false, so a default
  // from the flag is not taken for a priority set on this operation.
  if (!core::GetFlag(FLAGS_fileops_default_priority).empty()) {
    CHECK(::util::String2Priority(core::GetFlag(FLAGS_fileops_default_priority), &priority_))
        << "Unknown priority " << core::GetFlag(FLAGS_fileops_default_priority);
  }
}

Operation::~Operation() { CHECK(state_ != ACTIVE) << ": deleting active operation"; }

uint32_t Operation::data_crc() const {
  CHECK(has_data_crc_);
  return data_crc_;
}

// state_ is left out: a copy of an ACTIVE operation can be destroyed at once, while a target that
// is ACTIVE stays so.
void Operation::CopyFrom(const Operation& other) {
  if (this == &other) return;
  status_ = other.status_;
  deadline_ = other.deadline_;
  priority_ = other.priority_;
  has_priority_ = other.has_priority_;
  cid_.CopyFrom(other.cid_);
  has_traffic_class_ = other.has_traffic_class_;
  traffic_class_ = other.traffic_class_;
  // An absent token resets the target's, so no token from its earlier use survives the copy.
  credential_token_ = other.credential_token_
                          ? std::make_unique<msg::CredentialToken>(*other.credential_token_)
                          : nullptr;
  destination_credential_token_ =
      other.destination_credential_token_
          ? std::make_unique<msg::CredentialToken>(*other.destination_credential_token_)
          : nullptr;
  data_crc_ = other.data_crc_;
  has_data_crc_ = other.has_data_crc_;
  allow_stale_metadata_ = other.allow_stale_metadata_;
}

void Operation::InternalStart(std::string_view, std::string_view) {
  CHECK(state_ != ACTIVE) << ": restarting active operation";
  state_ = ACTIVE;
  status_ = core::Status();
}

void Operation::InternalFinish() {
  CHECK(state_ == ACTIVE) << ": finishing operation that was not started";
  state_ = FINISHED;
}

void Operation::set_status(const core::Status& status) {
  status_ = util::SetErrorSpaceAndCode(status, util::CanonicalErrorSpace(), status.raw_code());
}

void SetOpStatus(const core::Status& status, Operation* op) {
  if (op != nullptr) {
    op->set_status(status);
    return;
  }
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
}

}  // namespace file
