/*
 * Turns an allocator's mapping profile into a pprof profile. The encoder checks the title, writes
 * the header fields, then has the source profile call back with its entries, passing one Builder
 * through as the opaque argument. Strings and samples all land in that Builder, which adds the
 * process's mappings, finalises and hands over the result. Collecting fetches the live profile and
 * takes the same path with zero times.
 */
#include "vurevured/profiles/malloc_profile.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "pcmalloc/mmap_profile.h"
#include "vurevured/profiles/builder.h"

namespace vurevured {
namespace profiles {
namespace {

// Positions of an mmap entry's extra values.
enum MmapExtra : uint64_t {
  kMmapResident = 0,
  kMmapVirtual = 1,
  kMmapAlignment = 2,
  kMmapProtection = 3,
  kMmapFlags = 4,
  kMmapSwapped = 5,
  kMmapStale = 6,
};

constexpr std::string_view kMmapTitlePrefix = "mmapz";

// The sample types in value order: name, unit.
constexpr const char* kMmapSampleTypes[][2] = {
    {"virtual_size", "bytes"}, {"regions", "count"},   {"resident_size", "bytes"},
    {"swapped_size", "bytes"}, {"stale_size", "bytes"},
};

class MmapProfileEncoder {
 public:
  // One sample of one entry; `arg` is the Builder.
  static void RecordSample(void* arg, const base::Profile::Entry& entry);
};

// Entries may carry fewer extras than the enum names: with three, swapped (index 5) reads as 0
// instead of running past the array.
int64_t ExtraOrZero(const base::Profile::Entry& entry, uint64_t index) {
  return entry.nextra > index ? entry.extra[index] : 0;
}

void AddNumLabel(Builder* builder, Sample* sample, const char* key, int64_t value,
                 const char* unit) {
  Label* label = sample->add_label();
  label->set_key(builder->StringId(key));
  label->set_num(value);
  label->set_num_unit(builder->StringId(unit));
}

void MmapProfileEncoder::RecordSample(void* arg, const base::Profile::Entry& entry) {
  auto* builder = static_cast<Builder*>(arg);
  Sample* sample = builder->profile()->add_sample();
  // Must stay in the order of kMmapSampleTypes, since pprof pairs values with types by position.
  // Resident size is taken from entry.sum.
  for (int64_t value : {ExtraOrZero(entry, kMmapVirtual), entry.count, entry.sum,
                        ExtraOrZero(entry, kMmapSwapped), ExtraOrZero(entry, kMmapStale)}) {
    sample->add_value(value);
  }
  // Addresses for now: the builder makes locations of them when it finalises.
  for (int i = 0; i < entry.depth; ++i) {
    // A return address points past its call; one less falls inside the call, so it resolves to the
    // calling line.
    sample->add_location_id(reinterpret_cast<uintptr_t>(entry.stack[i]) - 1);
  }
  // The average region size, in whole bytes: 10000 over 2 regions gives 5000. The guard avoids
  // dividing by zero.
  if (entry.count > 0) AddNumLabel(builder, sample, "bytes", entry.sum / entry.count, "bytes");
  if (entry.nextra > kMmapVirtual && entry.extra[kMmapVirtual] > 0) {
    AddNumLabel(builder, sample, "request", entry.extra[kMmapVirtual], "bytes");
  }
  if (entry.nextra > kMmapAlignment && entry.extra[kMmapAlignment] > 0) {
    AddNumLabel(builder, sample, "alignment", entry.extra[kMmapAlignment], "bytes");
  }
  // Unlike the sizes above, a zero is still labelled here; just a missing extra drops the label.
  if (entry.nextra > kMmapProtection) {
    AddNumLabel(builder, sample, "protection", entry.extra[kMmapProtection], "");
  }
  if (entry.nextra > kMmapFlags) AddNumLabel(builder, sample, "flags", entry.extra[kMmapFlags], "");
}

}  // namespace

core::StatusOr<std::unique_ptr<Profile>> MakeMallocProfile(
    std::unique_ptr<const base::Profile> profile, core::Time start, core::Duration duration) {
  if (profile == nullptr) {
    return core::UnimplementedError("Memory profiling not available, try enabling pcmalloc");
  }
  const std::string_view title = profile->old_format_title();
  if (title.substr(0, kMmapTitlePrefix.size()) != kMmapTitlePrefix) {
    return core::InvalidArgumentError("Unexpected profile format");
  }
  Builder builder;
  Profile* out = builder.profile();
  out->mutable_period_type()->set_type(builder.StringId("space"));
  out->mutable_period_type()->set_unit(builder.StringId("bytes"));
  for (const auto& [type, unit] : kMmapSampleTypes) {
    ValueType* sample_type = out->add_sample_type();
    sample_type->set_type(builder.StringId(type));
    sample_type->set_unit(builder.StringId(unit));
  }
  // Has to match a name in kMmapSampleTypes.
  out->set_default_sample_type(builder.StringId("resident_size"));
  out->set_time_nanos(core::ToUnixNanos(start));
  out->set_duration_nanos(core::ToInt64Nanoseconds(duration));
  profile->Iterate(&builder, &MmapProfileEncoder::RecordSample);
  // Mappings go in before Finalize, which turns the recorded addresses into locations.
  builder.AddCurrentMappings();
  if (!builder.Finalize()) return core::UnknownError("failed to encode profile");
  return builder.ReleaseProfile();
}

core::StatusOr<std::unique_ptr<Profile>> CollectMmapProto() {
  std::unique_ptr<const base::Profile> profile;
  // The symbol's address is null when the allocator is not linked in, so it is tested before the
  // call.
  if (&pcmalloc::GetMmapProfile != nullptr) profile = pcmalloc::GetMmapProfile();
  if (profile == nullptr) {
    return core::NotFoundError("Mmap profiling not available, try enabling mmapz.");
  }
  return MakeMallocProfile(std::move(profile), core::UnixEpoch(), core::ZeroDuration());
}

}  // namespace profiles
}  // namespace vurevured
