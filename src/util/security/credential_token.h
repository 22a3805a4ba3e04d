// Equality of end-user credential tokens. The bytes of the token are compared in time that does
// not depend on where they differ, so that the comparison reveals no prefix of a secret.
// Thread-safe; allocation-free.
#ifndef UTIL_SECURITY_CREDENTIAL_TOKEN_H_
#define UTIL_SECURITY_CREDENTIAL_TOKEN_H_

#include <string_view>

namespace credential_token {

// The OR of the XOR of every byte pair of `a` and `b`, which have the same length: zero exactly
// when they are equal, computed without a branch on their contents.
unsigned char DiffBytes(std::string_view a, std::string_view b);

// Whether the one-hop messages (absent reads as empty) and the signed messages, in order, are
// equal. Lengths and the number of signed messages decide first; equal-length bytes are then
// compared in full without an early exit. `Token` is the credential token message
// (msg/credential_token.schema) or any class with its accessors: signature_and_message_size(),
// signature_and_message(i) and one_hop_message().
template <typename Token>
bool IsEqual(const Token& a, const Token& b) {
  if (a.one_hop_message().size() != b.one_hop_message().size()) return false;
  const int count = a.signature_and_message_size();
  if (count != b.signature_and_message_size()) return false;
  for (int i = 0; i < count; ++i) {
    if (a.signature_and_message(i).size() != b.signature_and_message(i).size()) return false;
  }
  unsigned char diff = DiffBytes(a.one_hop_message(), b.one_hop_message());
  for (int i = 0; i < count; ++i) {
    diff |= DiffBytes(a.signature_and_message(i), b.signature_and_message(i));
  }
  return diff == 0;
}

}  // namespace credential_token

#endif  // UTIL_SECURITY_CREDENTIAL_TOKEN_H_
