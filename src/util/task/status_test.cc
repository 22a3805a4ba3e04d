/*
 * Builds statuses in a small error space and in the generic one, then checks canonical code,
 * message, payloads and printed text after operations that edit them. The space's own code travels
 * in a payload under kErrorSpaceUrl, and the canonical code can be changed apart from it. The last
 * two tests go below that interface and pin the payload's bytes, for valid input and for malformed
 * input, which must count as no payload.
 */
#include "util/task/status.h"

#include <climits>
#include <optional>
#include <string>

#include "testing/test.h"
#include "util/task/internal/status_internal.h"

namespace {

using core::StatusCode;
using util::status_internal::kErrorSpaceUrl;

// Code 7 maps to OK, every other code to PERMISSION_DENIED.
struct DoorSpace : util::ErrorSpaceImpl<DoorSpace> {
  static std::string_view space_name() { return "door"; }
  static std::string code_to_string(int code) { return "door_" + std::to_string(code); }
  static core::StatusCode canonical_code(int code) {
    return code == 7 ? StatusCode::kOk : StatusCode::kPermissionDenied;
  }
};

}  // namespace

// Stands outside the unnamed namespace because C++ allows an explicit instantiation only in a
// namespace that encloses its template.
template struct util::ErrorSpace::Registerer<DoorSpace>;

namespace {

const util::ErrorSpace* Door() { return util::ErrorSpace::GetBase<DoorSpace>(); }

TEST_CASE("MakeStatus: OK for code 0, no payload in the generic space, payload elsewhere") {
  EXPECT(util::MakeStatus(Door(), 0, "dropped").ok());
  EXPECT(util::MakeStatus(util::CanonicalErrorSpace(), 0, "dropped").ok());

  const core::Status generic = util::MakeStatus(util::CanonicalErrorSpace(), 5, "m");
  EXPECT_EQ(generic.code(), StatusCode::kNotFound);
  EXPECT_FALSE(generic.GetPayload(kErrorSpaceUrl).has_value());
  EXPECT_EQ(util::StatusToString(generic), "generic::not_found: m");

  const core::Status door = util::MakeStatus(Door(), 3, "locked");
  EXPECT_EQ(door.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(std::string(door.message()), "locked");
  EXPECT_EQ(util::StatusToString(door), "door::door_3: locked");
  const auto retrieved = util::status_internal::ErrorSpacePayload::Retrieve(door);
  EXPECT_EQ(retrieved.GetErrorSpace(), Door());
  EXPECT_EQ(retrieved.code, 3);
  // The core library's text goes through the installed payload printer.
  EXPECT(door.ToString().find("door::door_3") != std::string::npos);
}

TEST_CASE("MakeStatus of a code whose canonical code is OK gives an error that reads OK") {
  const core::Status status = util::MakeStatus(Door(), 7, "ajar");
  // ok() and code() disagree here: code 7 is nonzero, so the status is an error, yet DoorSpace
  // maps it to kOk. Code that must detect failure has to test ok().
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.code(), StatusCode::kOk);
  EXPECT_EQ(std::string(status.message()), "ajar");
  EXPECT(status.GetSourceLocations().empty());
  EXPECT_EQ(util::StatusToString(status), "door::door_7: ajar");
}

TEST_CASE("StatusToString prints other payloads escaped, and keeps ': ' for an empty message") {
  core::Status status = util::MakeStatus(Door(), 4, "");
  // The explicit length covers three bytes: a, 0x01 and a quote. The last two are printed as
  // escapes.
  status.SetPayload("extra", core::Cord(std::string("a\x01'", 3)));
  // Two spaces follow the colon: one ends the ': ' separator, the other starts the payload list,
  // with the empty message between them.
  EXPECT_EQ(util::StatusToString(status), "door::door_4:  [extra='a\\x01\\'']");
  EXPECT_EQ(util::StatusToString(core::Status()), "OK");
  EXPECT_EQ(util::StatusToString(core::NotFoundError("")), "generic::not_found: ");
}

TEST_CASE("Annotate and SetMessage keep the space, code, payloads and locations") {
  const core::Status plain = core::NotFoundError("a");
  EXPECT_EQ(std::string(util::Annotate(plain, "b").message()), "a; b");
  // Equal representations show that an empty annotation hands back the same status rather than a
  // rebuilt copy.
  EXPECT_EQ(util::Annotate(plain, "").RawRepForTesting(), plain.RawRepForTesting());
  EXPECT(util::Annotate(core::Status(), "b").ok());
  EXPECT_EQ(std::string(util::Annotate(core::NotFoundError(""), "b").message()), "b");

  core::Status door = util::MakeStatus(Door(), 3, "a");
  door.SetPayload("extra", core::Cord("x"));
  // kAborted differs from the PERMISSION_DENIED that code 3 maps to, so the check below would fail
  // if Annotate recomputed the code from the space.
  util::SetCanonicalCode(StatusCode::kAborted, &door);
  const core::Status annotated = util::Annotate(door, "b");
  EXPECT_EQ(std::string(annotated.message()), "a; b");
  EXPECT_EQ(annotated.code(), StatusCode::kAborted);  // a code set apart from the space survives
  EXPECT_EQ(util::StatusToString(annotated), "door::door_3: a; b [extra='x']");
  EXPECT_EQ(annotated.GetSourceLocations().size(), door.GetSourceLocations().size());
  EXPECT(util::SetMessage(core::Status(), "x").ok());
}

TEST_CASE("SetCanonicalCode: no effect outside a space; OK restores the space's own code") {
  core::Status plain = core::NotFoundError("m");
  util::SetCanonicalCode(StatusCode::kInternal, &plain);
  EXPECT_EQ(plain.code(), StatusCode::kNotFound);

  core::Status door = util::MakeStatus(Door(), 3, "m");
  util::SetCanonicalCode(StatusCode::kInternal, &door);
  EXPECT_EQ(door.code(), StatusCode::kInternal);
  EXPECT_EQ(util::StatusToString(door), "door::door_3: m");
  // kOk is not stored as the code: it drops the override, and code 3 maps to PERMISSION_DENIED
  // again.
  util::SetCanonicalCode(StatusCode::kOk, &door);
  EXPECT_EQ(door.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(std::string(door.message()), "m");
}

TEST_CASE("SetErrorSpaceAndCode replaces the space and keeps message and other payloads") {
  core::Status status = core::NotFoundError("m");
  status.SetPayload("extra", core::Cord("x"));
  const core::Status moved = util::SetErrorSpaceAndCode(status, Door(), 2);
  EXPECT_EQ(moved.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(util::StatusToString(moved), "door::door_2: m [extra='x']");
  const core::Status back = util::SetErrorSpaceAndCode(moved, util::CanonicalErrorSpace(), 5);
  EXPECT_EQ(util::StatusToString(back), "generic::not_found: m [extra='x']");
}

TEST_CASE("Error-space payload bytes round-trip and have the fixed layout") {
  // 300 is 0x2C in its low seven bits and 2 above them, giving AC (0x2C with the continuation bit)
  // and 02. The literal is split before ab because the hex escape would otherwise take those
  // letters as digits.
  EXPECT_EQ(util::status_internal::SerializeErrorSpacePayload("ab", 300),
            std::string("\x08\xAC\x02\x12\x02" "ab"));
  // -1 is encoded as 32 bits: four groups of seven ones, then the remaining four ones as 0F. The
  // length 8 is given because the final zero byte would otherwise end the string.
  EXPECT_EQ(util::status_internal::SerializeErrorSpacePayload("", -1),
            std::string("\x08\xFF\xFF\xFF\xFF\x0F\x12\x00", 8));
  const std::string long_name(300, 'n');  // beyond the stack buffer
  for (const std::string& name : {std::string(), std::string("door"), long_name}) {
    // 127 and 128 sit on either side of the step from one varint byte to two; INT_MAX and the
    // negative values need all five.
    for (int code : {0, 1, 127, 128, -1, INT_MAX, INT_MIN}) {
      CAPTURE(code);
      const auto parsed = util::status_internal::ParseErrorSpacePayload(
          core::Cord(util::status_internal::SerializeErrorSpacePayload(name, code)));
      REQUIRE(parsed.has_value());
      EXPECT_EQ(parsed->SpaceName(), name);
      EXPECT_EQ(parsed->code, code);
    }
  }
}

TEST_CASE("Malformed error-space payloads read as no payload") {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Four varint bytes supply 28 bits, so a fifth byte above 15 would set bits beyond the 32 that a
  // code has.
  const Case cases[] = {
      {"empty", ""},
      {"sixth varint byte", std::string("\x08\x80\x80\x80\x80\x80\x01\x12\x01" "a", 10)},
      {"fifth byte above 15", std::string("\x08\xFF\xFF\xFF\xFF\x10\x12\x01" "a", 9)},
      {"unknown tag", std::string("\x08\x01\x1A\x01" "a", 5)},
      {"missing name", std::string("\x08\x01", 2)},
      {"missing code", std::string("\x12\x01" "a", 3)},
      {"name cut short", std::string("\x08\x01\x12\x05" "ab", 6)},
      {"varint cut short", std::string("\x08\x80", 2)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_FALSE(util::status_internal::ParseErrorSpacePayload(core::Cord(c.bytes)).has_value());
    core::Status status = core::Status(StatusCode::kAborted, "m");
    status.SetPayload(kErrorSpaceUrl, core::Cord(c.bytes));
    // Searching back from position 0 tests only the prefix, which leaves open what is printed
    // after the message.
    EXPECT_EQ(util::StatusToString(status).rfind("generic::aborted: m", 0), 0u);
  }
  // A repeated field keeps its last value.
  const auto parsed = util::status_internal::ParseErrorSpacePayload(
      core::Cord(std::string("\x08\x01\x12\x01" "a\x08\x02", 7)));
  REQUIRE(parsed.has_value());
  EXPECT_EQ(parsed->code, 2);
}

}  // namespace
