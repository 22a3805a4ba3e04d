#include "core/container/internal/raw_hash_set.h"

#include <iterator>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace container_internal {

alignas(16) const ctrl_t kEmptyGroup[16] = {
    ctrl_t::kSentinel, ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
};

namespace {
constexpr H2SplatTable MakeH2Splats() {
  H2SplatTable t{};
  for (size_t h = 0; h < std::size(t.rows); ++h) {
    for (uint8_t& b : t.rows[h]) b = static_cast<uint8_t>(h);
  }
  return t;
}
}  // namespace

constinit const H2SplatTable kH2Splats = MakeH2Splats();

void ReportFullTable(size_t capacity) {
  RAW_LOG(FATAL, "Check %s failed: %s", "probe length <= capacity",
          capacity == 0 ? "hash table has no slots" : "hash table probe went around the table");
  __builtin_unreachable();
}

void ReportMissingMapKey() {
  RAW_LOG(FATAL, "Check %s failed: %s", "it != end()", "key not found in hash map at()");
  __builtin_unreachable();
}

FindInfo find_first_non_full_outofline(const CommonFields& common, size_t hash) {
  return find_first_non_full(common, hash);
}

namespace {

void ConvertDeletedToEmptyAndFullToDeleted(ctrl_t* ctrl, size_t capacity) {
  for (ctrl_t* pos = ctrl; pos < ctrl + capacity; pos += Group::kWidth) {
    Group(pos).ConvertSpecialToEmptyAndFullToDeleted(pos);
  }
  // The clones and the sentinel were overwritten (or are stale): restore them.
  std::memcpy(ctrl + capacity + 1, ctrl, Group::kWidth - 1);
  ctrl[capacity] = ctrl_t::kSentinel;
}

}  // namespace

void DropDeletesWithoutResize(CommonFields& common, const PolicyFunctions& policy,
                              void* tmp_space) {
  // After the conversion, "deleted" marks an element still waiting to be placed and "empty"
  // marks a free slot; placed elements get their H2 back.
  ConvertDeletedToEmptyAndFullToDeleted(common.control, common.capacity);
  const size_t capacity = common.capacity;
  const size_t slot_size = policy.slot_size;
  char* slots = static_cast<char*>(common.slots);
  ctrl_t* ctrl = common.control;
  size_t total_probe_length = 0;
  for (size_t i = 0; i != capacity; ++i) {
    if (!IsDeleted(ctrl[i])) continue;
    char* slot = slots + i * slot_size;
    const size_t hash = policy.hash_slot(common, slot);
    const FindInfo target = find_first_non_full(common, hash);
    const size_t new_i = target.offset;
    total_probe_length += target.probe_length;

    // An element that would land in the group it already occupies, counted from its probe
    // start, stays where it is: lookups reach both positions in the same step.
    const size_t probe_start = Probe(common, hash).offset();
    if ((((new_i - probe_start) ^ (i - probe_start)) & capacity) < Group::kWidth) {
      SetCtrl(common, i, H2(hash));
      continue;
    }
    char* new_slot = slots + new_i * slot_size;
    if (IsEmpty(ctrl[new_i])) {
      SetCtrl(common, new_i, H2(hash));
      policy.transfer(common, new_slot, slot);
      SetCtrl(common, i, ctrl_t::kEmpty);
    } else {
      // The target holds another element waiting to be placed: swap the two and place the
      // one now in slot i on the next round.
      SetCtrl(common, new_i, H2(hash));
      policy.transfer(common, tmp_space, new_slot);
      policy.transfer(common, new_slot, slot);
      policy.transfer(common, slot, tmp_space);
      --i;
    }
  }
  ResetGrowthLeft(common);
  common.sample_info.RecordRehash(total_probe_length);
}

void EraseMetaOnly(CommonFields& common, const ctrl_t* it, size_t /*slot_size*/) {
  --common.size;
  const size_t index = static_cast<size_t>(it - common.control);
  const size_t index_before = (index - Group::kWidth) & common.capacity;
  const BitMask empty_after = Group(it).MaskEmpty();
  const BitMask empty_before = Group(common.control + index_before).MaskEmpty();

  // If no group-sized window around the slot was ever completely non-empty, no probe sequence
  // can have passed over this slot, and it may become empty rather than a tombstone.
  const bool was_never_full =
      empty_before && empty_after &&
      empty_after.TrailingZeros() + empty_before.LeadingZeros() < Group::kWidth;

  SetCtrl(common, index, was_never_full ? ctrl_t::kEmpty : ctrl_t::kDeleted);
  common.remaining_growth += was_never_full ? 1 : 0;
  common.sample_info.RecordErase();
}

void ClearBackingArray(CommonFields& common, const PolicyFunctions& policy, bool reuse) {
  common.size = 0;
  if (reuse) {
    ResetCtrl(common);
    ResetGrowthLeft(common);
    common.sample_info.RecordStorageChanged(0, common.capacity);
    return;
  }
  policy.dealloc(common, policy, common.control, common.slots, common.capacity);
  common.control = EmptyGroup();
  common.slots = nullptr;
  common.capacity = 0;
  common.remaining_growth = 0;
  common.sample_info.RecordClearedReservation();
  common.sample_info.RecordStorageChanged(0, 0);
}

}  // namespace container_internal
}  // namespace core
