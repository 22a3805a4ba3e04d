#include "util/security/credential_token.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace {

struct Token {
  std::vector<std::string> signed_messages;
  const char* one_hop;  // null for absent
};

// A token with the accessors of the credential token message, whose class the message runtime
// generates above this library.
class TokenValue {
 public:
  explicit TokenValue(const Token& t)
      : signed_messages_(t.signed_messages), one_hop_(t.one_hop != nullptr ? t.one_hop : "") {}

  int signature_and_message_size() const { return static_cast<int>(signed_messages_.size()); }
  const std::string& signature_and_message(int i) const { return signed_messages_[i]; }
  const std::string& one_hop_message() const { return one_hop_; }

 private:
  std::vector<std::string> signed_messages_;
  std::string one_hop_;
};

TEST_CASE("credential_token::IsEqual compares every field in order") {
  struct Case {
    Token a;
    Token b;
    bool equal;
  };
  const Case cases[] = {
      {{{}, nullptr}, {{}, nullptr}, true},
      {{{}, nullptr}, {{}, ""}, true},  // absent reads as empty
      {{{"s1", "s2"}, "hop"}, {{"s1", "s2"}, "hop"}, true},
      {{{"s1", "s2"}, "hop"}, {{"s2", "s1"}, "hop"}, false},  // order matters
      {{{"s1"}, "hop"}, {{"s1"}, "hoq"}, false},               // last byte of one-hop
      {{{"s1"}, "hop"}, {{"s1"}, "ho"}, false},                // one-hop length
      {{{"s1"}, nullptr}, {{"s1", ""}, nullptr}, false},       // entry count
      {{{"abc", "x"}, nullptr}, {{"abc", "y"}, nullptr}, false},  // a later entry
      {{{"xbc"}, nullptr}, {{"abc"}, nullptr}, false},         // first byte
      {{{std::string("a\0b", 3)}, nullptr}, {{std::string("a\0c", 3)}, nullptr}, false},
      {{{"ab", "c"}, nullptr}, {{"a", "bc"}, nullptr}, false},  // same bytes, other split
  };
  for (const Case& c : cases) {
    const TokenValue a(c.a);
    const TokenValue b(c.b);
    EXPECT_EQ(credential_token::IsEqual(a, b), c.equal);
    EXPECT_EQ(credential_token::IsEqual(b, a), c.equal);
  }
}

}  // namespace
