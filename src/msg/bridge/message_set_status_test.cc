/*
 * Checks that a message set survives the trip into a status payload and back, and that both status
 * printers show it as text. The tests share one small encoded set and the text expected for it.
 * They cover an error, an OK status, a second payload beside the set and a payload that ends in a
 * malformed tag.
 */
#include "msg/bridge/message_set_status.h"

#include <optional>
#include <string>

#include "core/strings/cord.h"
#include "testing/test.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace {

using util::status_internal::kMessageSetUrl;

// A message set with one item of type 12345 whose message has field 1 = 7.
constexpr char kItem[] = "\x0b\x10\xb9\x60\x1a\x02\x08\x07\x0c";
constexpr char kItemText[] = "1 { 2: 12345 3 { 1: 7 } }";

msg::bridge::MessageSet OneItem() {
  msg::bridge::MessageSet set;
  // sizeof counts the literal's closing zero byte, which is not part of the item and would be read
  // as a tag.
  REQUIRE(set.ParseFromString(std::string_view(kItem, sizeof kItem - 1)));
  return set;
}

TEST_CASE("MakeStatus with a message set carries it; MakePayloadsSet gives it back") {
  const msg::bridge::MessageSet set = OneItem();
  const core::Status status =
      util::MakeStatus(util::CanonicalErrorSpace(), 5, "gone", &set);
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "gone");
  REQUIRE(util::HasPayload(status));
  const std::optional<core::Cord> payload = status.GetPayload(kMessageSetUrl);
  REQUIRE(payload.has_value());
  EXPECT_EQ(std::string(*payload), set.SerializeAsString());
  EXPECT_EQ(util::MakePayloadsSet(status).SerializeAsString(), set.SerializeAsString());

  // Without a set, or for OK, there is no payload and the set read back is empty.
  const core::Status plain = util::MakeStatus(util::CanonicalErrorSpace(), 5, "gone", nullptr);
  EXPECT_FALSE(util::HasPayload(plain));
  EXPECT(util::MakePayloadsSet(plain).Empty());
  // Code 0 gives an OK status, so the set is dropped although the pointer is not null.
  const core::Status ok = util::MakeStatus(util::CanonicalErrorSpace(), 0, "fine", &set);
  EXPECT(ok.ok());
  EXPECT_FALSE(util::HasPayload(ok));
}

TEST_CASE("Both status printers show a message set as its one-line text") {
  const msg::bridge::MessageSet set = OneItem();
  core::Status status = util::MakeStatus(util::CanonicalErrorSpace(), 5, "gone", &set);
  // With a second payload the forms differ: StatusToString prints the set bare and the other with
  // its URL, while ToString gives the set its URL too.
  status.SetPayload("type.example/other", core::Cord("x"));
  EXPECT_EQ(util::StatusToString(status),
            std::string("generic::not_found: gone ") + kItemText + " [type.example/other='x']");
  EXPECT_NE(status.ToString(core::StatusToStringMode::kWithPayload)
                .find(std::string(" [") + kMessageSetUrl + "='" + kItemText + "']"),
            std::string::npos);
}

TEST_CASE("A message-set payload that parses only in part prints what parsed") {
  core::Status status(core::StatusCode::kInternal, "partial");
  // A whole item, then a tag of no wire type.
  status.SetPayload(kMessageSetUrl, core::Cord(std::string(kItem, sizeof kItem - 1) + "\x0f"));
  EXPECT(util::HasPayload(status));
  // The printer ignores the parse result, so the item read before 0x0f (15 & 7 = 7) is still
  // shown.
  EXPECT_EQ(util::StatusToString(status), std::string("generic::internal: partial ") + kItemText);
}

}  // namespace
