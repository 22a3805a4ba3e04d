/*
 * Checks the errno conversion value by value against a hand-written table, then checks the source
 * location a converted error carries. The table holds only values with a specific code, so a
 * missed lookup stands for UNKNOWN.
 */
#include "util/task/errno_mapping.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testing/test.h"

namespace {

using core::StatusCode;

// Every errno value with a code other than UNKNOWN; all others in 1..126 read UNKNOWN.
const std::map<int, StatusCode>& NonUnknownCodes() {
  // Built on the first call and never freed, so no destructor runs at exit.
  static const auto* table = [] {
    auto* t = new std::map<int, StatusCode>;
    const std::pair<StatusCode, std::vector<int>> groups[] = {
        {StatusCode::kCancelled, {125}},
        {StatusCode::kInvalidArgument, {7, 14, 22, 25, 29, 33, 36, 60, 84, 88, 89, 91, 92}},
        {StatusCode::kDeadlineExceeded, {62, 110}},
        {StatusCode::kNotFound, {2, 3, 6, 19, 123}},
        {StatusCode::kAlreadyExists, {17, 76, 99, 114}},
        {StatusCode::kPermissionDenied, {1, 13, 30, 126}},
        {StatusCode::kResourceExhausted, {12, 23, 24, 28, 31, 61, 63, 87, 105, 122}},
        {StatusCode::kFailedPrecondition,
         {9, 10, 15, 16, 20, 21, 26, 32, 39, 49, 77, 98, 106, 107, 108, 120}},
        {StatusCode::kAborted, {35, 116}},
        {StatusCode::kOutOfRange, {27, 34, 44, 75}},
        {StatusCode::kUnimplemented, {18, 38, 65, 93, 94, 95, 96, 97}},
        {StatusCode::kUnavailable,
         {4, 11, 37, 64, 67, 70, 100, 101, 102, 103, 104, 111, 112, 113}},
    };
    for (const auto& [code, values] : groups) {
      // emplace keeps the first entry of a repeated key: an errno listed in two groups would
      // silently keep the earlier group's code.
      for (int value : values) t->emplace(value, code);
    }
    return t;
  }();
  return *table;
}

TEST_CASE("ErrnoToCanonicalStatus follows the errno table over 0..127, -1 and 200") {
  std::vector<int> values = {-1, 200};
  for (int e = 0; e <= 127; ++e) values.push_back(e);
  for (int e : values) {
    CAPTURE(e);
    const core::Status status = util::ErrnoToCanonicalStatus(e, "op");
    // Zero is success. It must leave the loop here, because the table has no entry for 0 and the
    // lookup below would expect UNKNOWN.
    if (e == 0) {
      EXPECT(status.ok());
      continue;
    }
    const auto it = NonUnknownCodes().find(e);
    const StatusCode expected = it == NonUnknownCodes().end() ? StatusCode::kUnknown : it->second;
    EXPECT_EQ(status.code(), expected);
    EXPECT_EQ(std::string(status.message()), std::string("op: ") + strerror(e));
  }
}

TEST_CASE("ErrnoToCanonicalStatus records the converting routine as its location") {
  const core::Status status = util::ErrnoToCanonicalStatus(ENOENT, "open");
  EXPECT_EQ(status.code(), StatusCode::kNotFound);
  // The count comes first because the checks below index element 0.
  REQUIRE_EQ(status.GetSourceLocations().size(), 1u);
  EXPECT_EQ(std::string(status.GetSourceLocations()[0].file_name()), "util/task/errno_mapping");
  // 14 is the constant given to kConversionSite, so moving code in the source file does not change
  // it.
  EXPECT_EQ(status.GetSourceLocations()[0].line(), 14u);
}

}  // namespace
