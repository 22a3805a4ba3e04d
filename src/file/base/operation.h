// file::Operation: the per-call record of the older boolean file calls (those named ...WithOp).
// It carries the request's deadline, priority, identity (CID), traffic class, credential tokens,
// data checksum and stale-metadata permission into a call, and brings the call's failure back in
// its status.
//
// States: idle on construction; InternalStart moves idle or finished to ACTIVE and clears the
// status; InternalFinish moves ACTIVE to finished. Destroying or starting an ACTIVE operation and
// finishing one that is not ACTIVE are fatal. An operation is used by one thread at a time.
//
// The flag --fileops_default_priority (besteffort, expedited or assured) sets the priority of new
// operations; any other non-empty value is fatal at the first operation constructed.
#ifndef FILE_BASE_OPERATION_H_
#define FILE_BASE_OPERATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "core/status/status.h"
#include "core/time/time.h"
#include "file/base/options.msg.h"
#include "msg/credential_token.msg.h"
#include "stats/norvik/cid.h"
#include "thread/priority.h"

CORE_DECLARE_FLAG(std::string, fileops_default_priority);

namespace file {

class Operation {
 public:
  enum State : int { IDLE = 0, ACTIVE = 1, FINISHED = 2 };

  Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  core::Time deadline() const { return deadline_; }
  void set_deadline(core::Time deadline) { deadline_ = deadline; }

  util::Priority priority() const { return priority_; }
  bool has_priority() const { return has_priority_; }
  void set_priority(util::Priority priority) {
    priority_ = priority;
    has_priority_ = true;
  }

  const stats_norvik::CID& cid() const { return cid_; }
  stats_norvik::CID* mutable_cid() { return &cid_; }

  bool has_traffic_class() const { return has_traffic_class_; }
  net_base::qos::TrafficClass traffic_class() const { return traffic_class_; }
  void set_traffic_class(net_base::qos::TrafficClass traffic_class) {
    traffic_class_ = traffic_class;
    has_traffic_class_ = true;
  }

  // Null when absent.
  const msg::CredentialToken* credential_token() const { return credential_token_.get(); }
  const msg::CredentialToken* destination_credential_token() const {
    return destination_credential_token_.get();
  }
  void set_credential_token(const msg::CredentialToken& token) {
    credential_token_ = std::make_unique<msg::CredentialToken>(token);
  }
  void set_destination_credential_token(const msg::CredentialToken& token) {
    destination_credential_token_ = std::make_unique<msg::CredentialToken>(token);
  }

  bool has_data_crc() const { return has_data_crc_; }
  // Fatal when unset.
  uint32_t data_crc() const;
  void set_data_crc(uint32_t crc) {
    data_crc_ = crc;
    has_data_crc_ = true;
  }

  bool allow_stale_metadata() const { return allow_stale_metadata_; }
  void set_allow_stale_metadata(bool allow) { allow_stale_metadata_ = allow; }

  State state() const { return state_; }

  // Copies everything but the state; the tokens deeply.
  void CopyFrom(const Operation& other);

  // Starts a call: ACTIVE, status OK. The names are accepted and not recorded.
  void InternalStart(std::string_view operation_name, std::string_view file_name);
  // Ends the call that InternalStart began.
  void InternalFinish();

  core::Status status() const { return status_; }
  // Stores `status` moved into the canonical space with its own canonical code: a failure of the
  // file space keeps its message and canonical code but not its file code.
  void set_status(const core::Status& status);
  void ClearError() { status_ = core::Status(); }

 private:
  core::Status status_;
  core::Time deadline_ = core::InfiniteFuture();
  util::Priority priority_ = util::kPriorityBestEffort;
  bool has_priority_ = false;
  stats_norvik::CID cid_;
  bool has_traffic_class_ = false;
  net_base::qos::TrafficClass traffic_class_ = net_base::qos::BE1;
  std::unique_ptr<msg::CredentialToken> credential_token_;
  std::unique_ptr<msg::CredentialToken> destination_credential_token_;
  uint32_t data_crc_ = 0;
  bool has_data_crc_ = false;
  bool allow_stale_metadata_ = false;
  State state_ = IDLE;
};

// With an operation, op->set_status(status). Without one, a failure is logged as one ERROR line;
// OK is ignored.
void SetOpStatus(const core::Status& status, Operation* op);

}  // namespace file

#endif  // FILE_BASE_OPERATION_H_
