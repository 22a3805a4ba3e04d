/*
 * Gives two nested message classes the operations their message library calls: clear, merge, size,
 * serialize and table-driven parse. Parsing hands the bytes to the library's parse loop with a
 * table built once, on first use; each table records where fields and presence bits sit inside the
 * object, and the outer table points to the inner one. Serializing takes two passes in a fixed
 * order: ByteSizeLong walks the tree and caches sizes, then _InternalSerialize writes the bytes
 * and reads nested lengths back from those caches. Presence bits decide which singular fields are
 * merged, counted and written.
 */
#include "bench/message_catalog.h"

#include <cstddef>
#include <cstring>

#include "msg/internal/tc_parser.h"
#include "msg/io/coded_output_stream.h"
#include "msg/tablegen/parse_table_builder.h"

namespace bench_msg {

namespace {

namespace fl = msg::internal::field_layout;
using msg::internal::TcFieldData;
using msg::internal::TcParseTableBase;
using msg::internal::TcParser;
using msg::io::EpsCopyOutputStream;

size_t VarintSize(uint64_t v) { return msg::io::CodedOutputStream::VarintSize64(v); }
// One tag byte, the length varint and the payload: 200 bytes take 1 + 2 + 200 = 203. The single
// tag byte holds for field numbers up to 15. Nested messages are length-delimited too, so Catalog
// uses this for its items.
size_t StringSize(size_t n) { return 1 + VarintSize(n) + n; }

// Measured on a live object because offsetof is only conditionally supported for classes with
// virtual functions, such as these messages.
template <typename C, typename M>
uint32_t OffsetOf(const C& instance, const M& member) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&member) -
                               reinterpret_cast<const char*>(&instance));
}

// The fast entry of a field with a one-byte tag in a table of 8 fast slots.
msg::internal::TableFastEntry Fast(uint32_t number, uint32_t wire_type,
                                  msg::internal::TailCallParseFunc target, uint8_t hasbit,
                                  uint8_t aux, uint32_t offset) {
  // The slot is bits 3 to 5 of the tag, which for numbers below 8 is the field number itself:
  // number 5 with wire type 1 gives tag 41 (0x29) and slot 5. Number 9 would land in slot 1 and
  // collide with field 1. The offset is cut to 16 bits, so a field must start within the first 64
  // KiB of the object.
  const uint16_t tag = static_cast<uint16_t>(number << 3 | wire_type);
  return {(tag & 0x38u) >> 3, target,
          TcFieldData::Fast(tag, hasbit, aux, static_cast<uint16_t>(offset))};
}

// Fills in what both tables share; the caller still has to add the fields, the fast entries and
// any aux entries before building.
msg::internal::TableLayout Layout(const msg::MessageLite* instance, const char* name,
                                 uint32_t has_bits_offset) {
  msg::internal::TableLayout layout;
  layout.has_bits_offset = static_cast<uint16_t>(has_bits_offset);
  layout.fast_entry_count = 8;
  layout.default_instance = instance;
  layout.fallback = &TcParser::GenericFallbackLite;
  layout.empty_slot = &TcParser::MiniParse;
  layout.message_name = name;
  return layout;
}

}  // namespace

// Both message classes befriend this struct, since it measures the offsets of their private
// members.
struct CatalogTables {
  msg::internal::ParseTable item, catalog;

  CatalogTables() {
    constexpr uint16_t kOpt = fl::kFcOptional, kRep = fl::kFcRepeated;
    constexpr uint16_t kNoAux = TcParseTableBase::kNoAux;
    constexpr uint8_t kNoHasbit = TcParseTableBase::kNoHasbit;
    {
      const Item& d = Item::default_instance();
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      msg::internal::TableLayout layout = Layout(&d, "bench.Item", hb);
      // Field entries count presence bits from the start of the object: with has_bits_ at byte 16,
      // bit 2 becomes 8 * 16 + 2 = 130. Repeated fields have no presence bit and pass -1.
      const auto has = [hb](int bit) { return static_cast<int32_t>(8 * hb) + bit; };
      layout.fields = {
          {1, OffsetOf(d, d.id_), has(0), kNoAux, uint16_t(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {2, OffsetOf(d, d.title_), has(1), kNoAux, uint16_t(fl::kFkString | kOpt | fl::kRepAString), ""},
          {3, OffsetOf(d, d.tags), -1, kNoAux, uint16_t(fl::kFkString | kRep | fl::kRepSString), ""},
          {4, OffsetOf(d, d.stock_), has(2), kNoAux, uint16_t(fl::kFkVarint | kOpt | fl::kRep64Bits), ""},
          {5, OffsetOf(d, d.price_), has(3), kNoAux, uint16_t(fl::kFkFixed | kOpt | fl::kRep64Bits), ""},
      };
      // Here the presence bit is the plain bit number, and it must agree with the field entries
      // above and the kHas constants. Stock is field 4 but bit 2, because tags takes no bit.
      layout.fast = {
          Fast(1, 0, &TcParser::FastV32S1, 0, 0, OffsetOf(d, d.id_)),
          Fast(2, 2, &TcParser::FastSS1, 1, 0, OffsetOf(d, d.title_)),
          Fast(3, 2, &TcParser::FastSR1, kNoHasbit, 0, OffsetOf(d, d.tags)),
          Fast(4, 0, &TcParser::FastV64S1, 2, 0, OffsetOf(d, d.stock_)),
          Fast(5, 1, &TcParser::FastF64S1, 3, 0, OffsetOf(d, d.price_)),
      };
      item = msg::internal::BuildParseTable(layout);
    }
    {
      const Catalog& d = Catalog::default_instance();
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      msg::internal::TableLayout layout = Layout(&d, "bench.Catalog", hb);
      layout.aux.resize(1);  // 0: Item's table
      // The item table must already be built here, as its pointer is stored in this one. Field 2
      // below refers to it by aux index 0.
      layout.aux[0].table = item.get();
      layout.fields = {
          {1, OffsetOf(d, d.name_), static_cast<int32_t>(8 * hb), kNoAux,
           uint16_t(fl::kFkString | kOpt | fl::kRepAString), ""},
          {2, OffsetOf(d, d.items), -1, 0,
           uint16_t(fl::kFkMessage | kRep | fl::kRepMessage | fl::kTvTable), ""},
      };
      layout.fast = {
          Fast(1, 2, &TcParser::FastSS1, 0, 0, OffsetOf(d, d.name_)),
          Fast(2, 2, &TcParser::FastMtR1, kNoHasbit, 0, OffsetOf(d, d.items)),
      };
      catalog = msg::internal::BuildParseTable(layout);
    }
  }

  static const CatalogTables& Get() {
    // Built by the first caller, with later or concurrent callers getting the same object. It is
    // never deleted, so the tables stay usable during process exit.
    static const CatalogTables* tables = new CatalogTables;
    return *tables;
  }
};

// ---------------------------------------------------------------------------------------------
// Item

const Item& Item::default_instance() {
  static const Item* instance = new Item();
  return *instance;
}
const TcParseTableBase* Item::Table() { return CatalogTables::Get().item.get(); }

// Releases only what has no destructor call of its own here; tags cleans up as a member
// afterwards.
Item::~Item() {
  title_.Destroy();
  _internal_metadata_.Delete();
}

void Item::Clear() {
  // Reads the presence bit, so this must come before has_bits_ is zeroed below.
  if (has_bits_ & kHasTitle) title_.ClearToEmpty();
  tags.Clear();
  id_ = 0, stock_ = 0, price_ = 0;
  has_bits_ = 0;
  _internal_metadata_.Clear();
}

// The cast is unchecked, so other must be an Item. Present scalars and the title overwrite, absent
// ones leave this object's value alone, and tags are appended.
void Item::CheckTypeAndMergeFrom(const msg::MessageLite& other) {
  const auto& o = static_cast<const Item&>(other);
  if (o.has_bits_ & kHasId) set_id(o.id_);
  if (o.has_bits_ & kHasTitle) set_title(o.title());
  for (int i = 0; i < o.tags.size(); ++i) tags.Add(o.tags.Get(i));
  if (o.has_bits_ & kHasStock) set_stock(o.stock_);
  if (o.has_bits_ & kHasPrice) set_price(o.price_);
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Item::ByteSizeLong() const {
  size_t n = 0;
  const uint32_t has = has_bits_;
  // A negative id is sign-extended to 64 bits, so -1 takes a 10-byte varint, 11 with its tag,
  // while 300 takes 3 in all. _InternalSerialize widens the same way, and the two must stay in
  // step.
  if (has & kHasId) n += 1 + VarintSize(static_cast<uint64_t>(int64_t{id_}));
  if (has & kHasTitle) n += StringSize(title().size());
  for (int i = 0; i < tags.size(); ++i) n += StringSize(tags.Get(i).size());
  if (has & kHasStock) n += 1 + VarintSize(static_cast<uint64_t>(stock_));
  if (has & kHasPrice) n += 1 + 8;
  n += _internal_metadata_.unknown_fields().size();
  // Kept for the enclosing Catalog, which writes it as this item's length prefix.
  cached_size_ = static_cast<int>(n);
  return n;
}

const char* Item::_InternalParse(const char* ptr, msg::internal::ParseContext* ctx) {
  return TcParser::ParseLoop(this, ptr, ctx, Table());
}

uint8_t* Item::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  const uint32_t has = has_bits_;
  if (has & kHasId) {
    // One space check covers both the tag and the varint, up to 11 bytes, since neither write
    // below checks for itself.
    ptr = stream->EnsureSpace(ptr);
    *ptr++ = 1 << 3;
    ptr = EpsCopyOutputStream::UnsafeVarint(static_cast<uint64_t>(int64_t{id_}), ptr);
  }
  if (has & kHasTitle) ptr = stream->WriteString(2, title(), stream->EnsureSpace(ptr));
  for (int i = 0; i < tags.size(); ++i) {
    ptr = stream->WriteString(3, tags.Get(i), stream->EnsureSpace(ptr));
  }
  if (has & kHasStock) {
    ptr = stream->EnsureSpace(ptr);
    *ptr++ = 4 << 3;
    ptr = EpsCopyOutputStream::UnsafeVarint(static_cast<uint64_t>(stock_), ptr);
  }
  if (has & kHasPrice) {
    ptr = stream->EnsureSpace(ptr);
    *ptr++ = 5 << 3 | 1;
    std::memcpy(ptr, &price_, 8);
    ptr += 8;
  }
  // Unknown fields go last, whatever their numbers, so bytes may come out in a different order
  // than they were parsed.
  const std::string& unknown = _internal_metadata_.unknown_fields();
  if (!unknown.empty()) {
    ptr = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                           stream->EnsureSpace(ptr));
  }
  return ptr;
}

// ---------------------------------------------------------------------------------------------
// Catalog

const Catalog& Catalog::default_instance() {
  static const Catalog* instance = new Catalog();
  return *instance;
}
const TcParseTableBase* Catalog::Table() { return CatalogTables::Get().catalog.get(); }

Catalog::~Catalog() {
  name_.Destroy();
  _internal_metadata_.Delete();
}

void Catalog::Clear() {
  if (has_bits_ & kHasName) name_.ClearToEmpty();
  items.Clear();
  has_bits_ = 0;
  _internal_metadata_.Clear();
}

void Catalog::CheckTypeAndMergeFrom(const msg::MessageLite& other) {
  const auto& o = static_cast<const Catalog&>(other);
  if (o.has_bits_ & kHasName) set_name(o.name_.Get());
  // Each source item is merged into a newly added one, so items are appended and never combined
  // with those at the same index.
  for (int i = 0; i < o.items.size(); ++i) add_items()->CheckTypeAndMergeFrom(o.item(i));
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Catalog::ByteSizeLong() const {
  size_t n = 0;
  if (has_bits_ & kHasName) n += StringSize(name_.Get().size());
  // Besides giving the size, this call refreshes the item's cached size, which _InternalSerialize
  // depends on.
  for (int i = 0; i < items.size(); ++i) n += StringSize(item(i).ByteSizeLong());
  n += _internal_metadata_.unknown_fields().size();
  cached_size_ = static_cast<int>(n);
  return n;
}

const char* Catalog::_InternalParse(const char* ptr, msg::internal::ParseContext* ctx) {
  return TcParser::ParseLoop(this, ptr, ctx, Table());
}

uint8_t* Catalog::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (has_bits_ & kHasName) ptr = stream->WriteString(1, name_.Get(), stream->EnsureSpace(ptr));
  for (int i = 0; i < items.size(); ++i) {
    const Item& it = item(i);
    ptr = stream->EnsureSpace(ptr);
    // The length comes from the last ByteSizeLong pass. If an item changes after that pass, the
    // prefix no longer matches the bytes that follow it.
    ptr = EpsCopyOutputStream::WriteLengthDelim(2, static_cast<uint32_t>(it.GetCachedSize()), ptr);
    ptr = it._InternalSerialize(ptr, stream);
  }
  const std::string& unknown = _internal_metadata_.unknown_fields();
  if (!unknown.empty()) {
    ptr = stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()),
                           stream->EnsureSpace(ptr));
  }
  return ptr;
}

}  // namespace bench_msg
