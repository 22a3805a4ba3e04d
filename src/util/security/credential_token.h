// Equality of end-user credential tokens. The bytes of the token are compared in time that does
// not depend on where they differ, so that the comparison reveals no prefix of a secret.
// Thread-safe; allocation-free.
#ifndef UTIL_SECURITY_CREDENTIAL_TOKEN_H_
#define UTIL_SECURITY_CREDENTIAL_TOKEN_H_

#include "msg/credential_token.h"

namespace credential_token {

// Whether the one-hop messages (absent reads as empty) and the signed messages, in order, are
// equal. Lengths and the number of signed messages decide first; equal-length bytes are then
// compared in full without an early exit.
bool IsEqual(const msg::CredentialToken& a, const msg::CredentialToken& b);

}  // namespace credential_token

#endif  // UTIL_SECURITY_CREDENTIAL_TOKEN_H_
