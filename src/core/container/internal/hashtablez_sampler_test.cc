/*
 * Checks table sampling through three routes: real tables feeding the global sampler, direct calls
 * on samplers local to one test, and a child process for rejected settings. Tests that change
 * global settings in this process hold a SettingsGuard, so later tests start from the earlier
 * values. Local samplers keep their limits and records apart from tables elsewhere in the process.
 */
#include "core/container/internal/hashtablez_sampler.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace container_internal {
namespace {

// Restores the global settings a test changes.
struct SettingsGuard {
  // Read when the guard is constructed, so declare the guard before the first setter call.
  int32_t parameter = GetHashtablezSampleParameter();
  size_t max_samples = GetHashtablezMaxSamples();
  bool enabled = IsHashtablezEnabled();
  ~SettingsGuard() {
    SetHashtablezSampleParameterInternal(parameter);
    SetHashtablezMaxSamplesInternal(max_samples);
    SetHashtablezEnabledInternal(enabled);
    global_next_sample = {0, 0};
  }
};

size_t LiveSamplesWithElementSize(size_t element_size) {
  size_t n = 0;
  GlobalHashtablezSampler().Iterate([&](const HashtablezInfo& info) {
    // The global sampler may also hold records of unrelated tables; the element size picks out the
    // test's own.
    if (info.inline_element_size == element_size) ++n;
  });
  return n;
}

// An element size no other test's tables have.
struct Odd {
  char bytes[77];
};

TEST_CASE("with sample parameter 1 every table's first allocation is sampled") {
  SettingsGuard guard;
  SetHashtablezSampleParameterInternal(1);
  global_next_sample = {0, 0};
  {
    // Default-constructed tables own no array, so sampling is decided at the insertion below, when
    // capacity goes from 0 to 1.
    std::vector<flat_hash_map<int, Odd>> tables(5);
    for (auto& t : tables) t[1] = Odd{};
    EXPECT_EQ(LiveSamplesWithElementSize(sizeof(std::pair<const int, Odd>)), 5u);
  }
  // Leaving the block destroyed the tables, and each destructor unregisters its record.
  EXPECT_EQ(LiveSamplesWithElementSize(sizeof(std::pair<const int, Odd>)), 0u);
}

TEST_CASE("a disabled sampler samples nothing but keeps counting down") {
  SettingsGuard guard;
  SetHashtablezSampleParameterInternal(1);
  SetHashtablezEnabledInternal(false);
  global_next_sample = {0, 0};
  EXPECT(SampleSlow(global_next_sample, 8) == nullptr);
  // The countdown is reloaded with the stride of 1 even though no record was handed out.
  EXPECT_EQ(global_next_sample.next_sample, 1);
}

TEST_CASE("registration beyond max samples is dropped; dead records are reused") {
  HashtablezSampler sampler;
  sampler.SetMaxSamples(1);
  HashtablezInfo* a = sampler.Register(int64_t{7}, size_t{16});
  HashtablezInfo* b = sampler.Register(int64_t{7}, size_t{16});
  REQUIRE(a != nullptr);
  REQUIRE(b != nullptr);
  // With a limit of 1, two registrations succeed and the third is the first refused.
  EXPECT(sampler.Register(int64_t{7}, size_t{16}) == nullptr);
  EXPECT_EQ(sampler.dropped_samples(), 1u);
  sampler.Unregister(a);
  HashtablezInfo* c = sampler.Register(int64_t{9}, size_t{32});
  // The same address comes back, so the new weight and element size must replace the old ones.
  EXPECT_EQ(c, a);
  EXPECT_EQ(c->weight, 9);
  EXPECT_EQ(c->inline_element_size, 32u);
  int live = 0;
  sampler.Iterate([&](const HashtablezInfo&) { ++live; });
  EXPECT_EQ(live, 2);
}

TEST_CASE("record functions keep the table statistics") {
  HashtablezSampler sampler;
  HashtablezInfo* info = sampler.Register(int64_t{1}, size_t{8});
  REQUIRE(info != nullptr);
  // All ones is the identity of AND, so the first hash is kept whole.
  EXPECT_EQ(info->hashes_bitwise_and.load(), ~size_t{0});
  // Probe lengths arrive in bytes and are kept in 16-byte groups: 48 and 16 become 3 and 1, giving
  // maximum 3 and total 4.
  RecordInsertSlow(info, 0b1100, 48);
  RecordInsertSlow(info, 0b1010, 16);
  EXPECT_EQ(info->size.load(), 2u);
  EXPECT_EQ(info->hashes_bitwise_and.load(), 0b1000u);
  EXPECT_EQ(info->hashes_bitwise_or.load(), 0b1110u);
  EXPECT_EQ(info->hashes_bitwise_xor.load(), 0b0110u);
  EXPECT_EQ(info->max_probe_length.load(), 3u);
  EXPECT_EQ(info->total_probe_length.load(), 4u);
  RecordEraseSlow(info);
  EXPECT_EQ(info->size.load(), 1u);
  EXPECT_EQ(info->num_erases.load(), 1u);
  RecordRehashSlow(info, 160);
  EXPECT_EQ(info->total_probe_length.load(), 10u);  // replaced, not added
  EXPECT_EQ(info->num_erases.load(), 0u);
  EXPECT_EQ(info->num_rehashes.load(), 1u);
  RecordReservationSlow(info, 100);
  RecordReservationSlow(info, 50);
  EXPECT_EQ(info->max_reserve.load(), 100u);
  RecordClearedReservationSlow(info);
  EXPECT_EQ(info->max_reserve.load(), 0u);
  // Makes the erase count nonzero again, so the reset by the storage change is visible.
  RecordEraseSlow(info);
  RecordStorageChangedSlow(info, 0, 64);
  EXPECT_EQ(info->capacity.load(), 64u);
  EXPECT_EQ(info->total_probe_length.load(), 0u);
  EXPECT_EQ(info->num_erases.load(), 0u);
  sampler.Unregister(info);
}

TEST_CASE("invalid settings are reported and ignored (child)") {
  auto r = testing::RunInChild([] {
    // A valid value comes first, so the check can tell that 0 and -5 left it alone.
    SetHashtablezSampleParameterInternal(100);
    SetHashtablezSampleParameterInternal(0);
    SetHashtablezSampleParameterInternal(-5);
    // Distinct exit codes show which setting failed.
    if (GetHashtablezSampleParameter() != 100) _exit(3);
    SetHashtablezMaxSamplesInternal(10);
    SetHashtablezMaxSamplesInternal(0);
    if (GetHashtablezMaxSamples() != 10) _exit(4);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("Invalid hashtablez sample rate: 0"), std::string::npos);
  EXPECT_NE(r.output.find("Invalid hashtablez sample rate: -5"), std::string::npos);
  EXPECT_NE(r.output.find("Invalid hashtablez max samples: 0"), std::string::npos);
}

}  // namespace
}  // namespace container_internal
}  // namespace core
