/*
 * Checks reading and writing of the sched context with the library disabled and enabled. Tests of
 * the enabled behaviour hold a ScopedEnableForTesting for their whole body, while the others run
 * without one. Values are written with SetOutgoing, ComposeSchedContextHandle or ReplaceTag and
 * read back through the public readers, so most checks cover a full round trip.
 */
#include "stats/norvik/schedcontext.h"

#include <string>
#include <utility>

#include "base/nsscache.h"
#include "stats/norvik/common/enable_for_testing.h"
#include "stats/norvik/request_priority.h"
#include "stats/norvik/tags.h"
#include "testing/test.h"

namespace {

using stats_norvik::common::ScopedEnableForTesting;
using stats_norvik::schedcontext::DefaultRequestPriority;
using stats_norvik::schedcontext::GetCIDValImpl;
using stats_norvik::schedcontext::GetOutgoingVal;
using stats_norvik::schedcontext::RequestPriorityUtil;
using stats_norvik::schedcontext::SetOutgoing;

// Collects what GetOutgoingVal returns and writes, so that one read can be checked field by field.
struct Outgoing {
  bool valid;
  std::string user;
  std::string isolation;
  std::pair<bool, base::RequestPriority> priority;
};

Outgoing ReadOutgoing(const NorvikHandle& handle) {
  // Starts with values that no test expects, so an output the reader leaves untouched is noticed.
  Outgoing out{false, "stale", "stale", {true, base::RequestPriority(0, false)}};
  out.valid = GetOutgoingVal(handle, &out.user, &out.isolation, &out.priority);
  return out;
}

// The library is enabled only inside this function. The caller receives a handle that was made
// with a real entry but is used while the library is disabled.
NorvikHandle DisabledTestTaggedHandle() {
  ScopedEnableForTesting enabled;
  const std::string_view keys[] = {"k"};
  const std::string_view values[] = {"v"};
  return stats_norvik::ReplaceTag(NorvikHandle(), keys, values);
}

TEST_CASE("The disabled sched context reads empty parts and writes null handles") {
  NorvikHandle handle = DisabledTestTaggedHandle();
  // Without a real entry the test would only show how null handles behave, and the count check at
  // its end would have nothing to read.
  REQUIRE_FALSE(handle.is_null());
  const Outgoing out = ReadOutgoing(handle);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(out.user, "");
  EXPECT_EQ(out.isolation, "");
  EXPECT_FALSE(out.priority.first);
  EXPECT_EQ(out.priority.second.request_class(), 4);
  EXPECT(out.priority.second.is_critical());
  EXPECT_EQ(RequestPriorityUtil::Encode(out.priority.second), "user");
  // The input is not passed through: the result is null although the given handle is not.
  EXPECT(SetOutgoing(handle, "u", "i", "s").is_null());
  // The readers and writers released the references they were given.
  EXPECT_EQ(handle.entry()->count(), 1);
}

TEST_CASE("An invalid handle reads the process's defaults when asked to fill them") {
  std::string user, isolation = "stale", service;
  std::pair<bool, base::RequestPriority> priority;
  // The handle is null and there is no caller tag to read, so the user comes from the process. The
  // isolation class starts as "stale" to show that it is cleared.
  EXPECT_FALSE(GetCIDValImpl(NorvikHandle(), "cid", true, &user, &isolation, &service, &priority));
  EXPECT_EQ(user, MyUserName());
  EXPECT_EQ(isolation, "");
  EXPECT_EQ(service, "latency");
  // The default counts as known here, unlike in a read without defaults.
  EXPECT(priority.first);
  EXPECT_EQ(priority.second.value(), DefaultRequestPriority().value());
}

TEST_CASE("Enabled: the sched context written is read back, absent parts kept") {
  ScopedEnableForTesting enabled;
  NorvikHandle first = SetOutgoing(NorvikHandle(), "alice", "batch", "be");
  Outgoing out = ReadOutgoing(first);
  EXPECT(out.valid);
  EXPECT_EQ(out.user, "alice");
  EXPECT_EQ(out.isolation, "batch");
  EXPECT(out.priority.first);
  EXPECT_EQ(RequestPriorityUtil::Encode(out.priority.second), "be");

  // Only the service class given: user and isolation class stay.
  NorvikHandle second = SetOutgoing(first, std::string_view(), std::string_view(), "transfer");
  out = ReadOutgoing(second);
  EXPECT_EQ(out.user, "alice");
  EXPECT_EQ(out.isolation, "batch");
  EXPECT_EQ(RequestPriorityUtil::Encode(out.priority.second), "transfer");

  // An unknown service class reads as the default priority, flagged absent.
  out = ReadOutgoing(SetOutgoing(first, "alice", "batch", "nonsense"));
  // The text "nonsense" matches no token, so the flag is false and the default priority stands in.
  EXPECT_FALSE(out.priority.first);
  EXPECT_EQ(out.priority.second.value(), DefaultRequestPriority().value());
}

TEST_CASE("Enabled: a missing user and service class read as the caller and latency") {
  ScopedEnableForTesting enabled;
  const std::string_view keys[] = {"caller"};
  const std::string_view values[] = {"frontend"};
  NorvikHandle handle = stats_norvik::ReplaceTag(NorvikHandle(), keys, values);
  // These empty literals have a character pointer, so they count as given and leave the user and
  // service class empty in the tag. The read below then fills them from the caller tag and the
  // "latency" default.
  handle = SetOutgoing(handle, "", "iso", "");
  std::string user, isolation, service;
  // The null last argument also shows that an output can be skipped.
  EXPECT(GetCIDValImpl(handle, "cid", true, &user, &isolation, &service, nullptr));
  EXPECT_EQ(user, "frontend");
  EXPECT_EQ(isolation, "iso");
  EXPECT_EQ(service, "latency");
}

TEST_CASE("Enabled: another key takes the absent parts from the schedc tag") {
  ScopedEnableForTesting enabled;
  const std::string_view keys[] = {"schedc"};
  const std::string_view values[] = {"bob+gold+be"};
  NorvikHandle handle = stats_norvik::ReplaceTag(NorvikHandle(), keys, values);
  // The user and service class are absent and come from "bob+gold+be", while "silver" replaces
  // "gold". The result is stored under "mine", the key that is read back below.
  NorvikHandle composed = stats_norvik::ComposeSchedContextHandle(handle, "mine", std::nullopt,
                                                                  "silver", std::nullopt);
  std::string text;
  const std::pair<std::string_view, std::string*> requests[] = {{"mine", &text}};
  stats_norvik::GetTagValues(composed, requests);
  EXPECT_EQ(text, "bob+silver+be");
}

}  // namespace
