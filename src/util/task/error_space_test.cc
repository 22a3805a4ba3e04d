/*
 * Exercises the registry through its static and dynamic phases, then the texts and codes of the
 * generic space. Globals register three spaces before the test bodies run, two of them under one
 * name and one under "generic". The first test depends on its order of calls, since its first
 * lookup ends the static phase for the whole process.
 */
#include "util/task/error_space.h"

#include <string>

#include "testing/test.h"

namespace {

// kTag makes spaces of the same name distinct types, each with its own constant record. Comparing
// addresses therefore tells which registration won, and the tag in the text shows which class
// answered.
template <const char* kName, int kTag>
struct NamedSpace : util::ErrorSpaceImpl<NamedSpace<kName, kTag>> {
  static std::string_view space_name() { return kName; }
  static std::string code_to_string(int code) { return std::to_string(kTag) + ":" + std::to_string(code); }
  static core::StatusCode canonical_code(int) { return core::StatusCode::kInternal; }
};

constexpr char kDup[] = "dup_space";
constexpr char kLate[] = "late_space";
constexpr char kGeneric[] = "generic";
using FirstDup = NamedSpace<kDup, 1>;
using SecondDup = NamedSpace<kDup, 2>;
using LateSpace = NamedSpace<kLate, 3>;
using LateDup = NamedSpace<kDup, 4>;
using FakeGeneric = NamedSpace<kGeneric, 5>;

// Registered in this order during static initialisation (ordered: plain globals of one file).
const bool first_dup_token = util::ErrorSpace::Register(&util::ErrorSpace::GetBase<FirstDup>);
// The return value is true although the registry drops this space when it builds the static map.
const bool fake_generic_token = util::ErrorSpace::Register(&util::ErrorSpace::GetBase<FakeGeneric>);
const bool second_dup_token = util::ErrorSpace::Register(&util::ErrorSpace::GetBase<SecondDup>);

TEST_CASE("Error-space registry: static phase, generic name and late registrations") {
  EXPECT((first_dup_token && second_dup_token && fake_generic_token));
  // The later static registration of a name wins.
  EXPECT_EQ(util::ErrorSpace::Find(kDup), util::ErrorSpace::GetBase<SecondDup>());
  // "generic" answers the generic space, never a space registered under that name.
  EXPECT_EQ(util::ErrorSpace::Find("generic"), util::CanonicalErrorSpace());
  // Both maps are consulted for this name; no dynamic map has been created yet, so the result is
  // null.
  EXPECT(util::ErrorSpace::Find("no_such_space") == nullptr);

  // After the first lookup: a new name is found, a name of the static map is never replaced.
  EXPECT(util::ErrorSpace::Find(kLate) == nullptr);
  EXPECT(util::ErrorSpace::Register(&util::ErrorSpace::GetBase<LateSpace>));
  // Also reports true: the space enters the dynamic map, where the static entry of the same name
  // hides it.
  EXPECT(util::ErrorSpace::Register(&util::ErrorSpace::GetBase<LateDup>));
  EXPECT_EQ(util::ErrorSpace::Find(kLate), util::ErrorSpace::GetBase<LateSpace>());
  EXPECT_EQ(util::ErrorSpace::Find(kDup), util::ErrorSpace::GetBase<SecondDup>());
  // Tag 3 and code 9 give "3:9", so the call reached LateSpace through its record.
  EXPECT_EQ(util::ErrorSpace::Find(kLate)->String(9), "3:9");
}

TEST_CASE("Generic space texts and canonical codes") {
  const util::ErrorSpace* generic = util::CanonicalErrorSpace();
  EXPECT_EQ(generic->SpaceName(), "generic");
  struct Case {
    int code;
    const char* text;
    core::StatusCode canonical;
  };
  // Covers both ends of the canonical range, the first value past it, the reserved 20 and a
  // negative code.
  const Case cases[] = {
      {0, "OK", core::StatusCode::kOk},
      {1, "cancelled", core::StatusCode::kCancelled},
      {5, "not_found", core::StatusCode::kNotFound},
      {16, "unauthenticated", core::StatusCode::kUnauthenticated},
      {17, "17", core::StatusCode::kUnknown},
      {20, "unknown", core::StatusCode::kUnknown},
      {-3, "-3", core::StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    CAPTURE(c.code);
    EXPECT_EQ(generic->String(c.code), c.text);
    EXPECT_EQ(generic->CanonicalCode(c.code), c.canonical);
  }
  // Runs one past each end, so -1, the gap 17..19 and 21 are all checked as invalid.
  for (int v = -1; v <= 21; ++v) {
    EXPECT_EQ(util::error::Code_IsValid(v), (v >= 0 && v <= 16) || v == 20);
  }
}

}  // namespace
