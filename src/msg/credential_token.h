// CredentialToken: an end-user credential attached to file operations: signed messages
// (field 1, repeated bytes) and an optional one-hop message (field 2, bytes; an absent field
// reads as empty). A plain value class; not thread-safe for concurrent writes.
#ifndef MSG_CREDENTIAL_TOKEN_H_
#define MSG_CREDENTIAL_TOKEN_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msg {

class CredentialToken {
 public:
  const std::vector<std::string>& signature_and_message() const { return signature_and_message_; }
  int signature_and_message_size() const {
    return static_cast<int>(signature_and_message_.size());
  }
  const std::string& signature_and_message(int i) const { return signature_and_message_[i]; }
  void add_signature_and_message(std::string_view value) {
    signature_and_message_.emplace_back(value);
  }

  bool has_one_hop_message() const { return has_one_hop_message_; }
  const std::string& one_hop_message() const { return one_hop_message_; }
  void set_one_hop_message(std::string_view value) {
    one_hop_message_ = std::string(value);
    has_one_hop_message_ = true;
  }
  void clear_one_hop_message() {
    one_hop_message_.clear();
    has_one_hop_message_ = false;
  }

 private:
  std::vector<std::string> signature_and_message_;
  std::string one_hop_message_;
  bool has_one_hop_message_ = false;
};

}  // namespace msg

#endif  // MSG_CREDENTIAL_TOKEN_H_
