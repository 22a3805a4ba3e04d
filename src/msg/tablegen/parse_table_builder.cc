/*
 * Lays out a message's parse table as one contiguous block and checks such blocks. LayoutFromInfo
 * turns the generator's table facts and the message's memory offsets into a TableLayout;
 * BuildParseTable then sorts the fields and packs header, fast slots, lookup blocks, field
 * entries, aux words and names, in that order. LayoutFromInfo leaves the default instance, the
 * fallback and the empty-slot parser unset, so these have to be filled in before BuildParseTable
 * copies them. CheckParseTable goes the other way: it recovers the field numbers from the bytes
 * and compares the sections with each other. The sections agree only because they share one order,
 * ascending field number.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "core/log/check.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::internal {

namespace fl = field_layout;

namespace {

constexpr uint32_t kDirectFields = 32;
constexpr uint32_t kGroupFields = 16;
// A fast entry holds at most two tag bytes, so 14 payload bits; three are the wire type, which
// leaves 11 for the number: 2^11 - 1 = 2047.
constexpr uint32_t kLargestFastNumber = 2047;
// Fast entries carry the field offset in 16 bits, so an offset of 65536 or more cannot be stored
// in one.
constexpr uint32_t kFastOffsetLimit = 65536;
constexpr uint8_t kHasbitWordBits = 32;

// Integer division drops the remainder, so RoundUp(13, 8) is 20 / 8 * 8 = 16 and a multiple stays
// as it is. It works for any nonzero step, not just powers of two.
size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Writes the low byte first, whatever the host's byte order.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The lookup blocks of the numbers above 32, as the generator groups them, and the terminator.
std::vector<uint8_t> LookupBlocks(const std::vector<TableField>& sorted) {
  // The numbers must arrive ascending, since the entry offsets in the groups count positions in
  // the same order the field entries are written.
  std::vector<int> numbers;
  for (const TableField& f : sorted) numbers.push_back(static_cast<int>(f.number));
  std::vector<uint8_t> out;
  for (const auto& block : BuildNumToEntryTable(numbers).blocks) {
    // The 32-bit first number goes out as two halves, low half first, which is how CheckParseTable
    // joins them again.
    Put16(out, static_cast<uint16_t>(block.first_fnum));
    Put16(out, static_cast<uint16_t>(block.first_fnum >> 16));
    Put16(out, static_cast<uint16_t>(block.entries.size()));
    for (const auto& entry : block.entries) {
      Put16(out, entry.skipmap);
      Put16(out, entry.field_entry_offset);
    }
  }
  // Two 0xFFFF halves read back as the first number 0xFFFFFFFF, which ends the walk. They are
  // written even when there are no blocks.
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  return out;
}

}  // namespace

ParseTable ParseTable::FromBytes(const void* data, size_t size) {
  ParseTable table;
  table.size_ = size;
  // Storage is whole eight-byte words with a zeroed tail, while size_ keeps the exact length: 13
  // bytes take two words.
  table.words_.assign(RoundUp(size, 8) / 8, 0);
  std::memcpy(table.words_.data(), data, size);
  return table;
}

// Computes every section offset first, then allocates once and copies each section into place. The
// aux words keep the layout's order because field entries refer to them by index.
ParseTable BuildParseTable(const TableLayout& layout) {
  const size_t n_fast = layout.fast_entry_count;
  // The slot count must be a power of two so that a bit mask can select the slot.
  CHECK(n_fast >= 1 && n_fast <= 32 && (n_fast & (n_fast - 1)) == 0);
  std::vector<TableField> fields = layout.fields;
  // The skip map, lookup blocks, field entries and names all depend on this order, and the last
  // field then gives the largest number.
  std::sort(fields.begin(), fields.end(),
            [](const TableField& a, const TableField& b) { return a.number < b.number; });

  const std::vector<uint8_t> lookup = LookupBlocks(fields);
  const size_t lookup_offset = sizeof(TcParseTableBase) + 16 * n_fast;
  const size_t entries_offset = RoundUp(lookup_offset + lookup.size(), 4);
  const size_t aux_offset = RoundUp(entries_offset + 12 * fields.size(), 8);
  // No rounding is needed here: the aux section starts on a multiple of eight and its words are
  // eight bytes each.
  const size_t names_offset = aux_offset + 8 * layout.aux.size();

  std::vector<std::string_view> field_names;
  for (const TableField& f : fields) field_names.push_back(f.name);
  std::vector<uint8_t> names = EncodeFieldNames(layout.message_name, field_names);
  // Without names the length bytes are still written, all zero.
  if (names.empty()) names.resize(RoundUp(1 + fields.size(), 8), 0);
  const size_t size = names_offset + names.size();

  ParseTable table;
  table.size_ = size;
  table.words_.assign(RoundUp(size, 8) / 8, 0);
  char* base = reinterpret_cast<char*>(table.words_.data());

  TcParseTableBase header{};
  header.has_bits_offset = layout.has_bits_offset;
  header.extension_offset = layout.extension_offset;
  header.max_field_number = fields.empty() ? 0 : fields.back().number;
  // The factor of 8 moves the mask past the three wire-type bits. With 8 slots it is 7 * 8 = 0x38,
  // so tag 0x08 (field 1, varint) gives 0x08 >> 3 = slot 1. With 32 slots it is 0xF8, which still
  // fits the byte.
  header.fast_idx_mask = static_cast<uint8_t>((n_fast - 1) * 8);
  header.lookup_table_offset = static_cast<uint16_t>(lookup_offset);
  // A set bit means the number is absent. Fields 1 and 3 clear bits 0 and 2, leaving 0xFFFFFFFA.
  header.skipmap32 = 0xFFFFFFFF;
  for (const TableField& f : fields) {
    if (f.number >= 1 && f.number <= kDirectFields) header.skipmap32 &= ~(1u << (f.number - 1));
  }
  header.field_entries_offset = static_cast<uint32_t>(entries_offset);
  header.num_field_entries = static_cast<uint16_t>(fields.size());
  header.num_aux_entries = static_cast<uint16_t>(layout.aux.size());
  header.aux_offset = static_cast<uint32_t>(aux_offset);
  header.default_instance = layout.default_instance;
  header.fallback = layout.fallback;
  std::memcpy(base, &header, sizeof(header));

  for (size_t i = 0; i < n_fast; ++i) {
    // A slot that no fast entry names keeps the empty-slot parser with default data. If two
    // entries name the same slot, the later one wins.
    TcParseTableBase::FastFieldEntry entry{layout.empty_slot, TcFieldData()};
    for (const TableFastEntry& f : layout.fast) {
      if (f.slot == i) entry = {f.target, f.data};
    }
    std::memcpy(base + sizeof(TcParseTableBase) + 16 * i, &entry, sizeof(entry));
  }
  std::memcpy(base + lookup_offset, lookup.data(), lookup.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const TcParseTableBase::FieldEntry entry{fields[i].offset, fields[i].has_idx,
                                             fields[i].aux_idx, fields[i].type_card};
    std::memcpy(base + entries_offset + 12 * i, &entry, sizeof(entry));
  }
  for (size_t i = 0; i < layout.aux.size(); ++i) {
    std::memcpy(base + aux_offset + 8 * i, &layout.aux[i], 8);
  }
  std::memcpy(base + names_offset, names.data(), names.size());
  return table;
}

// The placement's offsets are indexed like message.fields, not like the table entries, hence the
// lookups through the field index. Fields may come out in any order here, as BuildParseTable sorts
// them.
TableLayout LayoutFromInfo(const TcMessageFacts& message, const TailCallTableInfo& info,
                           const MessagePlacement& placement,
                           const TailCallParseFunc* fast_parsers) {
  using T = TailCallTableInfo;
  CHECK(placement.has_bits_offset < kFastOffsetLimit);
  CHECK(placement.extension_offset < kFastOffsetLimit);
  CHECK(placement.field_offsets.size() == message.fields.size());
  TableLayout layout;
  layout.has_bits_offset = static_cast<uint16_t>(placement.has_bits_offset);
  layout.extension_offset = static_cast<uint16_t>(placement.extension_offset);
  layout.fast_entry_count = info.fast_path_fields.size();
  layout.message_name = message.full_name;
  auto target = [&](int function) -> TailCallParseFunc {
    // Without a parser array the targets stay null, and CheckParseTable reports a null target as
    // an empty slot.
    return fast_parsers == nullptr ? nullptr : fast_parsers[function];
  };
  for (size_t slot = 0; slot < info.fast_path_fields.size(); ++slot) {
    const T::FastFieldInfo& fast = info.fast_path_fields[slot];
    if (fast.func_name.empty()) continue;
    // A negative field index marks an entry that belongs to no field, so there is no offset to
    // look up. The coded tag takes the low 16 bits and the extra information starts at bit 16.
    if (fast.field < 0) {
      layout.fast.push_back({slot, target(fast.function),
                             TcFieldData(uint64_t{fast.coded_tag} |
                                         uint64_t{fast.nonfield_info} << 16)});
      continue;
    }
    const uint32_t offset = placement.field_offsets[fast.field];
    // The offset would be cut to 16 bits, so the slot is left empty; the field still gets its
    // ordinary entry below, with the full offset.
    if (offset >= kFastOffsetLimit) continue;
    layout.fast.push_back({slot, target(fast.function),
                           TcFieldData::Fast(fast.coded_tag, fast.hasbit_idx, fast.aux_idx,
                                             static_cast<uint16_t>(offset))});
  }
  for (const T::FieldEntryInfo& entry : info.field_entries) {
    const TcFieldFacts& f = message.fields[entry.field];
    int32_t has_idx = placement.has_bits_offset == 0 ? 0 : -1;
    if (entry.hasbit_idx >= 0) {
      // Counted in bits from the start of the message: has-bits at byte 16 and has-bit 3 give 16 *
      // 8 + 3 = 131. A oneof member instead stores the offset of its oneof case.
      has_idx = static_cast<int32_t>(placement.has_bits_offset * 8) + entry.hasbit_idx;
    } else if (f.in_real_oneof) {
      has_idx = static_cast<int32_t>(placement.oneof_case_offsets[entry.field]);
    }
    // Only strings under a UTF-8 check, and maps with a string, keep their name. Other fields pass
    // an empty one so that the name positions still match the entries.
    const bool named = f.utf8_mode != Utf8CheckMode::kNone &&
                       (f.is_map ? f.map_has_string : f.type == kRuleTypeString);
    layout.fields.push_back({static_cast<uint32_t>(f.number),
                             placement.field_offsets[entry.field], has_idx, entry.aux_idx,
                             entry.type_card, named ? f.name : std::string()});
  }
  for (const T::AuxEntry& aux : info.aux_entries) {
    TcParseTableBase::FieldAux word;
    switch (aux.type) {
      case T::kAuxEnumRange:
        word.enum_range.start = aux.enum_first;
        word.enum_range.length = aux.enum_count;
        break;
      case T::kAuxNumericOffset: word.index = aux.number; break;
      case T::kAuxInlinedStringDonatedOffset:
        word.offset = placement.inlined_string_donated_offset;
        break;
      case T::kAuxSplitOffset: word.offset = placement.split_offset; break;
      case T::kAuxSplitSizeof: word.offset = placement.split_sizeof; break;
      default: break;  // pointers, filled by the caller
    }
    layout.aux.push_back(word);
  }
  return layout;
}

// Gathers every mismatch it finds instead of stopping at the first; an empty result means that all
// checks passed. The size is used to bound the aux section.
std::vector<std::string> CheckParseTable(const TcParseTableBase* t, size_t size,
                                         TailCallParseFunc mini_parse) {
  std::vector<std::string> bad;
  auto fail = [&bad](std::string what) { bad.push_back(std::move(what)); };
  const size_t n_fast = t->fast_entry_count();
  if ((t->fast_idx_mask & 7) != 0 || (n_fast & (n_fast - 1)) != 0 || n_fast > 32) {
    fail("fast index mask");
  }
  if (t->lookup_table_offset != sizeof(TcParseTableBase) + 16 * n_fast) {
    fail("lookup table offset");
  }
  if (t->fallback == nullptr) fail("no fallback");

  // Field numbers of the entries, from the skip map and the lookup blocks.
  std::vector<uint32_t> numbers;
  for (uint32_t f = 1; f <= kDirectFields; ++f) {
    if (((t->skipmap32 >> (f - 1)) & 1) == 0) numbers.push_back(f);
  }
  const uint16_t* block = t->field_lookup_begin();
  // Starts at 33, so a block that overlaps the numbers covered by the 32-bit skip map is reported
  // as out of order.
  uint32_t previous_end = kDirectFields + 1;
  while (true) {
    if (reinterpret_cast<const char*>(block) + 4 > t->base() + t->field_entries_offset) {
      fail("lookup table runs into the field entries");
      break;
    }
    const uint32_t first = uint32_t{block[0]} | uint32_t{block[1]} << 16;
    if (first == TcParseTableBase::kLookupEnd) break;
    if (first < previous_end) fail("lookup blocks out of order");
    const uint32_t groups = block[2];
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t skip = block[3 + 2 * g];
      const uint32_t index = block[4 + 2 * g];
      // A group's index must equal the number of fields before it. A group with all 16 bits set
      // holds no field, so its index does not matter.
      if (index != numbers.size() && skip != 0xFFFF) fail("group first entry index");
      for (uint32_t b = 0; b < kGroupFields; ++b) {
        // With first = 33, group 1 and bit 2, the number is 33 + 16 + 2 = 51.
        if (((skip >> b) & 1) == 0) numbers.push_back(first + kGroupFields * g + b);
      }
    }
    previous_end = first + kGroupFields * groups;
    // A block is three 16-bit words, two for the number and one for the group count, followed by
    // two words per group.
    block += 3 + 2 * groups;
  }
  if (numbers.size() != t->num_field_entries) fail("field entry count");
  if (!numbers.empty() && numbers.back() != t->max_field_number) fail("largest field number");
  if (t->field_entries_offset % 4 != 0) fail("field entries misaligned");
  if (t->aux_offset % 8 != 0 || t->aux_offset < t->field_entries_offset + 12 * numbers.size()) {
    fail("aux entries offset");
  }
  if (t->aux_offset + 8 * size_t{t->num_aux_entries} > size) fail("aux entries beyond table");

  std::map<uint32_t, const TcParseTableBase::FieldEntry*> by_number;
  // Both bounds are needed because a count mismatch has been reported but does not end the check.
  for (size_t i = 0; i < numbers.size() && i < t->num_field_entries; ++i) {
    const TcParseTableBase::FieldEntry& e = t->field_entries_begin()[i];
    by_number[numbers[i]] = &e;
    const uint16_t kind = e.type_card & fl::kFkMask;
    if ((e.type_card & 0xE000) != 0) fail("reserved type-card bits");
    if ((e.type_card & fl::kSplitMask) &&
        (kind == fl::kFkNone || kind == fl::kFkPackedVarint || kind == fl::kFkPackedFixed ||
         kind == fl::kFkMap)) {
      fail("split bit on a kind without a split form: field " + std::to_string(numbers[i]));
    }
    const uint16_t xform = e.type_card & fl::kTvMask;
    const bool needs_aux =
        kind == fl::kFkMessage || kind == fl::kFkMap ||
        ((kind == fl::kFkVarint || kind == fl::kFkPackedVarint) && (xform & fl::kTvEnum));
    // A lazy message field uses two consecutive aux words, so the second must also lie inside the
    // section.
    const size_t aux_needed =
        kind == fl::kFkMessage && (e.type_card & fl::kRepMask) == fl::kRepLazy ? 2 : 1;
    if (needs_aux && (e.aux_idx == TcParseTableBase::kNoAux ||
                      e.aux_idx + aux_needed > t->num_aux_entries)) {
      fail("aux index of field " + std::to_string(numbers[i]));
    }
  }

  for (size_t slot = 0; slot < n_fast; ++slot) {
    const TcParseTableBase::FastFieldEntry& f = *t->fast_entry(slot);
    if (f.target == nullptr) {
      fail("empty fast slot " + std::to_string(slot));
      continue;
    }
    // The mini parser with zero data is how a deliberately empty slot looks; there is no tag to
    // check.
    if (f.target == mini_parse && f.bits.data == 0) continue;
    const uint16_t coded = f.bits.coded_tag<uint16_t>();
    const uint32_t low = coded & 0xFFu;
    const uint32_t high = static_cast<uint32_t>(coded) >> 8;
    // Rebuilds the tag from its encoded bytes. Field 16 as varint is 0x80 0x01, read as 0x0180:
    // low is 0x80, high is 1, so the tag is 0 | 1 << 7 = 128 and the number 16.
    const uint32_t tag = (low & 0x80) ? (low & 0x7F) | high << 7 : low;
    if (((coded & size_t{t->fast_idx_mask}) >> 3) != slot) {
      fail("fast slot of tag " + std::to_string(tag));
    }
    if ((tag & 7) == 4) continue;  // an end-group entry
    const uint32_t number = tag >> 3;
    if (number == 0 || number > kLargestFastNumber) fail("fast entry for a long tag");
    auto it = by_number.find(number);
    if (it == by_number.end()) {
      fail("fast entry without field entry: " + std::to_string(number));
      continue;
    }
    if (it->second->offset >= kFastOffsetLimit || f.bits.offset() != it->second->offset) {
      fail("fast entry offset of field " + std::to_string(number));
    }
    const uint8_t hasbit = f.bits.hasbit_idx();
    if (hasbit != TcParseTableBase::kNoHasbit) {
      // Undoes the bit offset added in LayoutFromInfo: 131 with has-bits at byte 16 gives 131 -
      // 128 = 3, which must match the fast entry's own has-bit.
      const int32_t relative = it->second->has_idx - 8 * int32_t{t->has_bits_offset};
      if (hasbit >= kHasbitWordBits || relative != hasbit) {
        fail("fast entry has-bit of field " + std::to_string(number));
      }
    }
  }
  return bad;
}

}  // namespace msg::internal
