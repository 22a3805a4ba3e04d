#include "util/security/credential_token.h"

#include <cstddef>
#include <string>

namespace credential_token {
namespace {

// OR of the XOR of every byte pair: zero exactly when equal; no branch on the contents.
unsigned char DiffBytes(const std::string& a, const std::string& b) {
  const volatile unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
  const volatile unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= pa[i] ^ pb[i];
  return diff;
}

}  // namespace

bool IsEqual(const msg::CredentialToken& a, const msg::CredentialToken& b) {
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
