// Map fields on the wire through reflection, for every key type: the writer and sizes that read
// the map in place held against the walk of a MapIterator (which copies every key) and against
// the generated writer; deterministic output from the map held against the entry sorter's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "msg/descriptor.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/map_field.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/wire_map_keys.msg.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"
#include "msg/wire_format_map.h"
#include "testing/test.h"

namespace msg {
namespace wire_map_test {
namespace {

using internal::WireFormat;
using wmapkeys::KeyKinds;

template <typename T>
constexpr T Min() {
  return std::numeric_limits<T>::min();
}
template <typename T>
constexpr T Max() {
  return std::numeric_limits<T>::max();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Writes through a stream-backed output, so that a writer that outruns its size shows as extra
// bytes rather than an overflow.
template <typename Write>
std::string WriteWith(Write write, bool deterministic) {
  std::string out;
  {
    io::StringOutputStream sink(&out);
    uint8_t* ptr;
    io::EpsCopyOutputStream stream(&sink, deterministic, &ptr);
    stream.Trim(write(ptr, &stream));
  }
  return out;
}

// Keys at the ends of each type's range and around zero; string keys short, long enough for the
// heap and long enough for the stream's outline writer, with a byte above ASCII.
void FillKeyKinds(KeyKinds* m) {
  for (int32_t k : {Min<int32_t>(), -1, 0, 1, Max<int32_t>()}) (*m->mutable_k_i32())[k] = k / -2;
  for (int64_t k : {Min<int64_t>(), int64_t{-1}, int64_t{0}, int64_t{7}, Max<int64_t>()}) {
    (*m->mutable_k_i64())[k] = k == 0 ? -1 : k / 3;
  }
  for (uint32_t k : {0u, 1u, 127u, 128u, Max<uint32_t>()}) (*m->mutable_k_u32())[k] = k * 5;
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63, Max<uint64_t>()}) {
    (*m->mutable_k_u64())[k] = ~k;
  }
  for (int32_t k : {Min<int32_t>(), -1, 0, 1, Max<int32_t>()}) {
    (*m->mutable_k_s32())[k] = static_cast<uint32_t>(k);
  }
  for (int64_t k : {Min<int64_t>(), int64_t{-1}, int64_t{0}, int64_t{1}, Max<int64_t>()}) {
    (*m->mutable_k_s64())[k] = k ^ 0x5555;
  }
  for (uint32_t k : {0u, 1u, Max<uint32_t>()}) (*m->mutable_k_f32())[k] = static_cast<float>(k) / 3;
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, Max<uint64_t>()}) {
    (*m->mutable_k_f64())[k] = -static_cast<double>(k);
  }
  for (int32_t k : {Min<int32_t>(), -1, 0, 5}) (*m->mutable_k_sf32())[k] = k % 2 != 0;
  (*m->mutable_k_sf64())[Min<int64_t>()] = wmapkeys::TONE_NEG;
  (*m->mutable_k_sf64())[-1] = wmapkeys::TONE_ONE;
  (*m->mutable_k_sf64())[0] = wmapkeys::TONE_ZERO;
  (*m->mutable_k_sf64())[9] = wmapkeys::TONE_NEG;
  (*m->mutable_k_b())[false] = "";
  (*m->mutable_k_b())[true] = std::string("\0\x01\xFF", 3);
  const std::string long_key(200, 'q');
  const std::string heap_key = "a key too long to sit in place";
  for (const std::string& k : {std::string(), std::string("a"), std::string("ab"),
                               std::string("b"), std::string("\xFF"), heap_key, long_key}) {
    wmapkeys::Item& item = (*m->mutable_k_str())[k];
    if (k.size() > 1) {
      item.set_v(-static_cast<int32_t>(k.size()));
      item.set_s(k);
    }
    (*m->mutable_k_text())[k] = k.empty() ? std::string() : std::string(300, k[0]);
  }
  m->set_tail(3);
}

// The map fields of KeyKinds, in number order.
std::vector<const FieldDescriptor*> MapFields() {
  std::vector<const FieldDescriptor*> out;
  const Descriptor* d = KeyKinds::default_instance().GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->is_map()) out.push_back(d->field(i));
  }
  return out;
}

std::string FieldBytes(const Message& m, const FieldDescriptor* field, bool deterministic) {
  return WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) {
    return WireFormat::InternalSerializeField(field, m, p, s);
  }, deterministic);
}

// The entries of a map field as a MapIterator walk yields them, each written from the copy of
// its key that the iterator holds.
std::string IteratorWalkBytes(Message* m, const FieldDescriptor* field) {
  const Reflection* refl = m->GetReflection();
  return WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) {
    const MapIterator end = refl->MapEnd(m, field);
    for (MapIterator it = refl->MapBegin(m, field); it != end; ++it) {
      p = internal::InternalSerializeMapEntry(field, it.GetKey(), it.GetValueRef(), p, s);
    }
    return p;
  }, false);
}

// The payload of each entry in `bytes` (entries of one map field), sorted.
std::vector<std::string> SortedPayloads(std::string_view bytes) {
  UnknownFieldSet set;
  REQUIRE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<std::string> out;
  for (int i = 0; i < set.field_count(); ++i) out.push_back(set.field(i).length_delimited());
  std::sort(out.begin(), out.end());
  return out;
}

// A copy of `m` whose map fields hold their entries in the repeated view only.
void CopyAsEntries(const KeyKinds& m, KeyKinds* copy) {
  copy->set_tail(m.tail());
  const Reflection* refl = m.GetReflection();
  for (const FieldDescriptor* field : MapFields()) {
    for (int i = 0; i < refl->FieldSize(m, field); ++i) {
      refl->AddMessage(copy, field)->CopyFrom(refl->GetRepeatedMessage(m, field, i));
    }
    REQUIRE(!refl->GetMapData(*copy, field)->IsMapValid());
  }
}

TEST_CASE("Map entries read in place write and size as the iterator walk, every key type") {
  KeyKinds m;
  FillKeyKinds(&m);
  const Reflection* refl = m.GetReflection();
  REQUIRE_EQ(WireFormat::ByteSize(m), m.ByteSizeLong());  // caches the values' sizes
  for (const FieldDescriptor* field : MapFields()) {
    CAPTURE(field->name());
    REQUIRE(refl->GetMapData(m, field)->IsMapValid());
    const std::string walked = IteratorWalkBytes(&m, field);
    EXPECT(!walked.empty());
    EXPECT_EQ(Hex(FieldBytes(m, field, false)), Hex(walked));
    EXPECT_EQ(WireFormat::FieldByteSize(field, m), walked.size());
    // Sorted output holds the same entries.
    const std::string sorted = FieldBytes(m, field, true);
    EXPECT_EQ(SortedPayloads(sorted), SortedPayloads(walked));
    EXPECT_EQ(sorted.size(), walked.size());
  }
  // Unsorted, the whole message goes out as the generated writer puts it, map order and all.
  const std::string reflective = WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) {
    return WireFormat::_InternalSerialize(m, p, s);
  }, false);
  const std::string generated = m.SerializeAsString();
  EXPECT_EQ(Hex(reflective), Hex(generated));
  EXPECT_EQ(WireFormat::ByteSize(m), generated.size());
}

TEST_CASE("Sorted map output is the same from the map and from the entries, every key type") {
  KeyKinds m;
  FillKeyKinds(&m);
  KeyKinds entries;
  CopyAsEntries(m, &entries);
  REQUIRE_EQ(WireFormat::ByteSize(m), WireFormat::ByteSize(entries));
  for (const FieldDescriptor* field : MapFields()) {
    CAPTURE(field->name());
    const std::string from_map = FieldBytes(m, field, true);
    EXPECT_EQ(Hex(FieldBytes(entries, field, true)), Hex(from_map));
    EXPECT_EQ(WireFormat::FieldByteSize(field, entries), from_map.size());
    EXPECT_EQ(WireFormat::FieldByteSize(field, m), from_map.size());
  }
}

}  // namespace
}  // namespace wire_map_test
}  // namespace msg
