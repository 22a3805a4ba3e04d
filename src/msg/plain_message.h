// Messages written by hand until the schema compiler generates them: a class derives from
// msg::plain::Message<Class>, declares itself with MSG_PLAIN_MESSAGE(Class, "package.Name") and
// one macro per field, and gets the usual accessors, value semantics (copies are deep) with
// field-wise equality, and the whole of MessageLite (clearing, merging, sizing, parsing and
// serialising) from the field table that the macros fill:
//
//   MSG_OPTIONAL(int64_t, length, 2, 0)           varint scalar, bool or enum: has_length(),
//                                                 length(), set_length(v), clear_length()
//   MSG_OPTIONAL_FIXED32(crc32c, 11)              the same for a fixed32 field
//   MSG_OPTIONAL_STRING(owner, 8)                 string or bytes: has_owner(), owner(),
//                                                 set_owner(view), mutable_owner(),
//                                                 clear_owner()
//   MSG_OPTIONAL_MESSAGE(Type, stat, 1)           has_stat(), stat() (the empty default while
//                                                 absent), mutable_stat(), clear_stat()
//   MSG_OPTIONAL_MESSAGE_CODEC(Type, token, 22, Eq, Codec)
//                                                 a sub-message of a type that is no
//                                                 MessageLite, with its equality and codec
//   MSG_ONEOF_MESSAGE(Type, bucket, 22, clear_fs) a sub-message that is one case of a one-of:
//                                                 making it present first calls clear_fs(), the
//                                                 class's member that clears every case
//   MSG_REPEATED(Type, names, 4)                  strings or messages: names_size(), names(i),
//                                                 names(), add_names(), add_names(value),
//                                                 mutable_names(), mutable_names(i),
//                                                 clear_names()
//   MSG_IMPLICIT(uint64_t, id, 1)                 a varint scalar or bool without presence:
//                                                 written only when it is not zero; id(),
//                                                 set_id(v), clear_id()
//   MSG_IMPLICIT_STRING(name, 3)                  a string or bytes field without presence:
//                                                 written only when not empty; name(),
//                                                 set_name(view), mutable_name(), clear_name()
//   MSG_REPEATED_PACKED(int64_t, values, 2)       varint scalars written as one packed run
//                                                 (parsed packed or one by one): values_size(),
//                                                 values(i), values(), add_values(v),
//                                                 set_values(i, v), mutable_values(),
//                                                 clear_values()
//
// Each field also gets `static constexpr int name_number`. Two messages are equal when the same
// fields are present with equal values and their unknown fields are the same bytes. An absent
// field holds its default, so reading it gives the default. Unknown fields met by a parse are
// kept and written back. Objects follow the usual message rules: one writer at a time; a class's
// field table is built once, on its first use, and only read afterwards.
//
// Exactly one source file defines each class, inside the class's namespace:
//
//   MSG_PLAIN_DEFINE(Leaf);
//
// It holds the class's constructors, destructor and virtual functions, and with them the code of
// every field's wire operations: files that only include the header compile none of it (a header
// of a dozen messages otherwise costs each including file megabytes of code). A class nobody
// defines fails to link.
#ifndef MSG_PLAIN_MESSAGE_H_
#define MSG_PLAIN_MESSAGE_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/message_lite.h"

namespace msg {
namespace plain {

// ---------------------------------------------------------------------------------------------
// Field storage.

// A value with a presence bit. While absent the value is the field's default.
template <typename T>
class Optional {
 public:
  explicit Optional(T default_value) : value_(default_value), default_(std::move(default_value)) {}

  bool has() const { return has_; }
  const T& get() const { return value_; }
  void set(T value) {
    value_ = std::move(value);
    has_ = true;
  }
  T* mutable_value() {
    has_ = true;
    return &value_;
  }
  void clear() {
    value_ = default_;
    has_ = false;
  }
  bool operator==(const Optional& other) const {
    return has_ == other.has_ && value_ == other.value_;
  }

 private:
  T value_;
  T default_;
  bool has_ = false;
};

// A sub-message created on first mutable access; reads of an absent one see the type's empty
// instance. Copies are deep.
template <typename T, typename Eq = std::equal_to<T>>
class OptionalMessage {
 public:
  OptionalMessage() = default;
  OptionalMessage(const OptionalMessage& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalMessage& operator=(const OptionalMessage& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalMessage(OptionalMessage&&) = default;
  OptionalMessage& operator=(OptionalMessage&&) = default;

  bool has() const { return value_ != nullptr; }
  const T& get() const { return value_ ? *value_ : Empty(); }
  T* mutable_value() {
    if (!value_) value_ = std::make_unique<T>();
    return value_.get();
  }
  void clear() { value_.reset(); }
  bool operator==(const OptionalMessage& other) const {
    if (has() != other.has()) return false;
    return !has() || Eq()(*value_, *other.value_);
  }

 private:
  static const T& Empty() {
    static const T* const empty = new T();
    return *empty;
  }

  std::unique_ptr<T> value_;
};

// A scalar without presence: zero is its only default, and a zero value is not written.
template <typename T>
struct Implicit {
  T value{};
  bool operator==(const Implicit&) const = default;
};

// Repeated varint scalars written packed.
template <typename T>
struct Packed {
  std::vector<T> values;
  bool operator==(const Packed&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Wire codecs of single values.

inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireLengthDelimited = 2;
inline constexpr uint32_t kWireFixed32 = 5;

inline size_t VarintSize(uint64_t v) { return io::CodedOutputStream::VarintSize64(v); }
inline size_t TagSize(int number) { return VarintSize(uint64_t(number) << 3); }

// Integers, bools and enums as varints; negative values take ten bytes.
template <typename T>
struct VarintCodec {
  static constexpr uint32_t kWireType = kWireVarint;
  static uint64_t Encode(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      return static_cast<uint64_t>(v);
    }
  }
  static size_t Size(const T& v) { return VarintSize(Encode(v)); }
  static uint8_t* Write(int number, const T& v, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = io::EpsCopyOutputStream::WriteTag(number, kWireType, ptr);
    return io::EpsCopyOutputStream::UnsafeVarint(Encode(v), ptr);
  }
  static T Decode(uint64_t raw) {
    if constexpr (std::is_same_v<T, bool>) {
      return raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(static_cast<std::underlying_type_t<T>>(raw));
    } else {
      return static_cast<T>(raw);
    }
  }
  static const char* Read(const char* ptr, internal::ParseContext*, T* out) {
    uint64_t raw;
    ptr = internal::VarintParse(ptr, &raw);
    if (ptr == nullptr) return nullptr;
    *out = Decode(raw);
    return ptr;
  }
};

struct Fixed32Codec {
  static constexpr uint32_t kWireType = kWireFixed32;
  static size_t Size(const uint32_t&) { return 4; }
  static uint8_t* Write(int number, const uint32_t& v, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = io::EpsCopyOutputStream::WriteTag(number, kWireType, ptr);
    const uint32_t little_endian = v;  // x86-64 is little-endian
    std::memcpy(ptr, &little_endian, 4);
    return ptr + 4;
  }
  static const char* Read(const char* ptr, internal::ParseContext*, uint32_t* out) {
    std::memcpy(out, ptr, 4);
    return ptr + 4;
  }
};

struct StringCodec {
  static constexpr uint32_t kWireType = kWireLengthDelimited;
  static size_t Size(const std::string& s) { return VarintSize(s.size()) + s.size(); }
  static uint8_t* Write(int number, const std::string& s, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
    return stream->WriteBytes(number, s, ptr);
  }
  static const char* Read(const char* ptr, internal::ParseContext* ctx, std::string* out) {
    out->clear();
    return internal::InlineGreedyStringParser(out, ptr, ctx);
  }
};

// A sub-message; its size is the one the last ByteSizeLong cached.
template <typename M>
struct MessageCodec {
  static constexpr uint32_t kWireType = kWireLengthDelimited;
  static size_t Size(const M& m) {
    const size_t size = m.ByteSizeLong();
    return VarintSize(size) + size;
  }
  static uint8_t* Write(int number, const M& m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    ptr = stream->EnsureSpace(ptr);
    ptr = io::EpsCopyOutputStream::WriteLengthDelim(number,
                                                    static_cast<uint32_t>(m.GetCachedSize()), ptr);
    return m._InternalSerialize(ptr, stream);
  }
  static const char* Read(const char* ptr, internal::ParseContext* ctx, M* out) {
    return ctx->ParseMessage(out, ptr);
  }
  static void Merge(const M& from, M* to) { to->CheckTypeAndMergeFrom(from); }
};

// The codec of a field type: strings, messages, or varint scalars.
template <typename T>
using CodecFor = std::conditional_t<
    std::is_same_v<T, std::string>, StringCodec,
    std::conditional_t<std::is_base_of_v<MessageLite, T>, MessageCodec<T>, VarintCodec<T>>>;

// ---------------------------------------------------------------------------------------------
// Field tables.

struct FieldInfo {
  int number;
  uint32_t wire_type;
  // Encoded size of the field, tags included; 0 when absent or empty.
  size_t (*size)(const void* message);
  uint8_t* (*serialize)(const void* message, uint8_t* ptr, io::EpsCopyOutputStream* stream);
  // Parses one occurrence (after its tag); null on malformed input.
  const char* (*parse)(void* message, const char* ptr, internal::ParseContext* ctx);
  // Merges the field of `from` into `message`.
  void (*merge)(void* message, const void* from);
  // For packed fields: parses one element written on its own (a varint after its tag).
  const char* (*parse_unpacked)(void* message, const char* ptr,
                                internal::ParseContext* ctx) = nullptr;
};

// The fields of one class, ordered by number.
class FieldTable {
 public:
  void Add(const FieldInfo& field);
  const FieldInfo* Find(int number) const;
  const std::vector<FieldInfo>& fields() const { return fields_; }

 private:
  std::vector<FieldInfo> fields_;
};

// Gives a field of storage `Storage` at `member` of `Self` its table entry. For a case of a
// one-of (kOneOf; a flag of its own, since comparing a member function pointer with null is no
// constant expression under every compiler setting), `ClearOthers` runs before the case is
// parsed or merged into.
template <typename Self, typename Storage, Storage Self::*member, typename Codec, int number,
          bool kOneOf = false, void (Self::*ClearOthers)() = nullptr>
struct Field;

template <typename Self, typename T, Optional<T> Self::*member, typename Codec, int number,
          bool kOneOf, void (Self::*ClearOthers)()>
struct Field<Self, Optional<T>, member, Codec, number, kOneOf, ClearOthers> {
  static FieldInfo Info() { return {number, Codec::kWireType, &Size, &Serialize, &Parse, &Merge}; }
  static size_t Size(const void* m) {
    const Optional<T>& f = static_cast<const Self*>(m)->*member;
    return f.has() ? TagSize(number) + Codec::Size(f.get()) : 0;
  }
  static uint8_t* Serialize(const void* m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    const Optional<T>& f = static_cast<const Self*>(m)->*member;
    return f.has() ? Codec::Write(number, f.get(), ptr, stream) : ptr;
  }
  static const char* Parse(void* m, const char* ptr, internal::ParseContext* ctx) {
    return Codec::Read(ptr, ctx, (static_cast<Self*>(m)->*member).mutable_value());
  }
  static void Merge(void* m, const void* from) {
    const Optional<T>& f = static_cast<const Self*>(from)->*member;
    if (f.has()) (static_cast<Self*>(m)->*member).set(f.get());
  }
};

template <typename Self, typename T, typename Eq, OptionalMessage<T, Eq> Self::*member,
          typename Codec, int number, bool kOneOf, void (Self::*ClearOthers)()>
struct Field<Self, OptionalMessage<T, Eq>, member, Codec, number, kOneOf, ClearOthers> {
  static FieldInfo Info() { return {number, Codec::kWireType, &Size, &Serialize, &Parse, &Merge}; }
  static size_t Size(const void* m) {
    const auto& f = static_cast<const Self*>(m)->*member;
    return f.has() ? TagSize(number) + Codec::Size(f.get()) : 0;
  }
  static uint8_t* Serialize(const void* m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    const auto& f = static_cast<const Self*>(m)->*member;
    return f.has() ? Codec::Write(number, f.get(), ptr, stream) : ptr;
  }
  static T* Mutable(Self* self) {
    auto& f = self->*member;
    if constexpr (kOneOf) {
      if (!f.has()) (self->*ClearOthers)();
    }
    return f.mutable_value();
  }
  static const char* Parse(void* m, const char* ptr, internal::ParseContext* ctx) {
    return Codec::Read(ptr, ctx, Mutable(static_cast<Self*>(m)));
  }
  static void Merge(void* m, const void* from) {
    const auto& f = static_cast<const Self*>(from)->*member;
    if (f.has()) Codec::Merge(f.get(), Mutable(static_cast<Self*>(m)));
  }
};

template <typename Self, typename T, std::vector<T> Self::*member, typename Codec, int number,
          bool kOneOf, void (Self::*ClearOthers)()>
struct Field<Self, std::vector<T>, member, Codec, number, kOneOf, ClearOthers> {
  static FieldInfo Info() { return {number, Codec::kWireType, &Size, &Serialize, &Parse, &Merge}; }
  static size_t Size(const void* m) {
    size_t size = 0;
    for (const T& v : static_cast<const Self*>(m)->*member) {
      size += TagSize(number) + Codec::Size(v);
    }
    return size;
  }
  static uint8_t* Serialize(const void* m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    for (const T& v : static_cast<const Self*>(m)->*member) {
      ptr = Codec::Write(number, v, ptr, stream);
      if (ptr == nullptr) return nullptr;
    }
    return ptr;
  }
  static const char* Parse(void* m, const char* ptr, internal::ParseContext* ctx) {
    return Codec::Read(ptr, ctx, &(static_cast<Self*>(m)->*member).emplace_back());
  }
  static void Merge(void* m, const void* from) {
    const std::vector<T>& f = static_cast<const Self*>(from)->*member;
    std::vector<T>& to = static_cast<Self*>(m)->*member;
    to.insert(to.end(), f.begin(), f.end());
  }
};

template <typename Self, typename T, Implicit<T> Self::*member, typename Codec, int number,
          bool kOneOf, void (Self::*ClearOthers)()>
struct Field<Self, Implicit<T>, member, Codec, number, kOneOf, ClearOthers> {
  static FieldInfo Info() { return {number, Codec::kWireType, &Size, &Serialize, &Parse, &Merge}; }
  static const T& Get(const void* m) { return (static_cast<const Self*>(m)->*member).value; }
  static size_t Size(const void* m) {
    const T& v = Get(m);
    return v != T{} ? TagSize(number) + Codec::Size(v) : 0;
  }
  static uint8_t* Serialize(const void* m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    const T& v = Get(m);
    return v != T{} ? Codec::Write(number, v, ptr, stream) : ptr;
  }
  static const char* Parse(void* m, const char* ptr, internal::ParseContext* ctx) {
    return Codec::Read(ptr, ctx, &(static_cast<Self*>(m)->*member).value);
  }
  static void Merge(void* m, const void* from) {
    const T& v = Get(from);
    if (v != T{}) (static_cast<Self*>(m)->*member).value = v;
  }
};

template <typename Self, typename T, Packed<T> Self::*member, typename Codec, int number,
          bool kOneOf, void (Self::*ClearOthers)()>
struct Field<Self, Packed<T>, member, Codec, number, kOneOf, ClearOthers> {
  static FieldInfo Info() {
    return {number, kWireLengthDelimited, &Size, &Serialize, &Parse, &Merge, &ParseUnpacked};
  }
  static const std::vector<T>& Get(const void* m) {
    return (static_cast<const Self*>(m)->*member).values;
  }
  static std::vector<T>& Mutable(void* m) { return (static_cast<Self*>(m)->*member).values; }
  static size_t PayloadSize(const std::vector<T>& values) {
    size_t size = 0;
    for (const T& v : values) size += Codec::Size(v);
    return size;
  }
  static size_t Size(const void* m) {
    const std::vector<T>& values = Get(m);
    if (values.empty()) return 0;
    const size_t payload = PayloadSize(values);
    return TagSize(number) + VarintSize(payload) + payload;
  }
  static uint8_t* Serialize(const void* m, uint8_t* ptr, io::EpsCopyOutputStream* stream) {
    const std::vector<T>& values = Get(m);
    if (values.empty()) return ptr;
    ptr = stream->EnsureSpace(ptr);
    ptr = io::EpsCopyOutputStream::WriteLengthDelim(
        number, static_cast<uint32_t>(PayloadSize(values)), ptr);
    for (const T& v : values) {
      ptr = stream->EnsureSpace(ptr);
      ptr = io::EpsCopyOutputStream::UnsafeVarint(Codec::Encode(v), ptr);
    }
    return ptr;
  }
  static const char* Parse(void* m, const char* ptr, internal::ParseContext* ctx) {
    std::vector<T>& values = Mutable(m);
    return ctx->ReadPackedVarint(ptr,
                                 [&values](uint64_t raw) { values.push_back(Codec::Decode(raw)); });
  }
  static const char* ParseUnpacked(void* m, const char* ptr, internal::ParseContext* ctx) {
    return Codec::Read(ptr, ctx, &Mutable(m).emplace_back());
  }
  static void Merge(void* m, const void* from) {
    const std::vector<T>& f = Get(from);
    std::vector<T>& to = Mutable(m);
    to.insert(to.end(), f.begin(), f.end());
  }
};

// ---------------------------------------------------------------------------------------------
// The message base.

// Parsing, serialising, sizing and merging over a field table, shared by every plain message.
class MessageBase : public MessageLite {
 public:
  bool IsInitialized() const override { return true; }
  int GetCachedSize() const override { return cached_size_; }
  void OnDemandRegisterArenaDtor(Arena*) override {}
  const std::string& unknown_fields() const { return _internal_metadata_.unknown_fields(); }
  // Unknown fields compare as bytes; the classes compare their fields.
  bool operator==(const MessageBase& other) const {
    return unknown_fields() == other.unknown_fields();
  }

 protected:
  MessageBase() = default;
  MessageBase(const MessageBase& other) : MessageLite() {
    _internal_metadata_.MergeFrom(other._internal_metadata_);
  }
  MessageBase& operator=(const MessageBase& other) {
    if (this != &other) {
      _internal_metadata_.Clear();
      _internal_metadata_.MergeFrom(other._internal_metadata_);
    }
    return *this;
  }
  ~MessageBase() override { _internal_metadata_.Delete(); }

  size_t TableByteSize(const FieldTable& table) const;
  uint8_t* TableSerialize(const FieldTable& table, uint8_t* ptr,
                          io::EpsCopyOutputStream* stream) const;
  const char* TableParse(const FieldTable& table, const char* ptr, internal::ParseContext* ctx);
  void TableMerge(const FieldTable& table, const MessageBase& from);

  mutable int cached_size_ = 0;
};

// A class holds at most this many fields (the registration slots it enumerates).
inline constexpr int kMaxFields = 256;

// The tag of a field's registration slot: its place among the class's fields.
template <int kSlot>
struct FieldSlot {};

template <typename Self>
class Message : public MessageBase {
 public:
  // The class's fields in declaration order, each slot's registration called once.
  static const FieldTable& Table() {
    static const FieldTable* const table = [] {
      auto* t = new FieldTable();
      AddFields(*t, std::make_integer_sequence<int, kMaxFields>());
      return t;
    }();
    return *table;
  }

  std::string GetTypeName() const override { return std::string(Self::type_name()); }
  MessageLite* New(Arena* arena) const override { return Arena::Create<Self>(arena); }
  void Clear() override { static_cast<Self&>(*this) = Self(); }
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    TableMerge(Table(), static_cast<const Self&>(other));
  }
  size_t ByteSizeLong() const override { return TableByteSize(Table()); }
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override {
    return TableParse(Table(), ptr, ctx);
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override {
    return TableSerialize(Table(), ptr, stream);
  }

  void CopyFrom(const Self& other) {
    if (this != &other) static_cast<Self&>(*this) = other;
  }
  void MergeFrom(const Self& other) { CheckTypeAndMergeFrom(other); }
  bool operator==(const Message& other) const { return MessageBase::operator==(other); }

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

 private:
  template <int... kSlots>
  static void AddFields(FieldTable& table, std::integer_sequence<int, kSlots...>) {
    (AddField<kSlots>(table), ...);
  }
  template <int kSlot>
  static void AddField(FieldTable& table) {
    if constexpr (requires { Self::PlainAddField(FieldSlot<kSlot>(), table); }) {
      Self::PlainAddField(FieldSlot<kSlot>(), table);
    }
  }
};

}  // namespace plain
}  // namespace msg

// The members a class declares here are defined by MSG_PLAIN_DEFINE in one source file; the
// destructor, the first of them, is the class's key function, so its virtual table and the
// field code behind it are emitted there alone.
#define MSG_PLAIN_MESSAGE(Class, full_name)                               \
 public:                                                                  \
  using Self = Class;                                                     \
  static constexpr std::string_view type_name() { return full_name; }     \
  ~Class() override;                                                      \
  Class();                                                                \
  Class(const Class&);                                                    \
  Class(Class&&) noexcept;                                                \
  Class& operator=(const Class&);                                         \
  Class& operator=(Class&&) noexcept;                                     \
  bool operator==(const Class&) const = default;                          \
  friend class ::msg::plain::Message<Class>;                              \
  static constexpr int kPlainSlotBase_ = __COUNTER__

// (A class of an unnamed namespace may leave some of them unused.)
#define MSG_PLAIN_DEFINE(Class)                                           \
  Class::~Class() = default;                                              \
  [[maybe_unused]] Class::Class() = default;                              \
  [[maybe_unused]] Class::Class(const Class&) = default;                  \
  [[maybe_unused]] Class::Class(Class&&) noexcept = default;              \
  [[maybe_unused]] Class& Class::operator=(const Class&) = default;       \
  [[maybe_unused]] Class& Class::operator=(Class&&) noexcept = default;   \
  static_assert(sizeof(Class) > 0, "MSG_PLAIN_DEFINE of " #Class)

// Gives the field whose storage member is `name##_` the next registration slot of its class;
// the class's table calls it on first use. Nothing here is compiled unless the table is.
#define MSG_PLAIN_INTERNAL_REGISTER(name, number, codec, one_of, clear_others)           \
  static constexpr int name##_slot_ = __COUNTER__ - kPlainSlotBase_ - 1;                 \
  static_assert(name##_slot_ < ::msg::plain::kMaxFields, "too many fields");             \
  static void PlainAddField(::msg::plain::FieldSlot<name##_slot_>,                       \
                            ::msg::plain::FieldTable& table) {                           \
    table.Add(::msg::plain::Field<Self, decltype(Self::name##_), &Self::name##_, codec,  \
                                  number, one_of, clear_others>::Info());                \
  }

#define MSG_PLAIN_INTERNAL_OPTIONAL(type, name, number, default_value, codec) \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  type name() const { return name##_.get(); }                             \
  void set_##name(type value) { name##_.set(value); }                     \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::Optional<type> name##_{default_value};                    \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, codec, false, nullptr)

#define MSG_OPTIONAL(type, name, number, default_value) \
  MSG_PLAIN_INTERNAL_OPTIONAL(type, name, number, default_value, ::msg::plain::VarintCodec<type>)

#define MSG_OPTIONAL_FIXED32(name, number) \
  MSG_PLAIN_INTERNAL_OPTIONAL(uint32_t, name, number, 0u, ::msg::plain::Fixed32Codec)

#define MSG_OPTIONAL_STRING(name, number)                                 \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  const std::string& name() const { return name##_.get(); }               \
  void set_##name(std::string_view value) { name##_.set(std::string(value)); } \
  std::string* mutable_##name() { return name##_.mutable_value(); }       \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::Optional<std::string> name##_{std::string()};             \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::StringCodec, false, nullptr)

// A sub-message of a type that is no MessageLite, with its own equality and codec (the codec
// also supplies Merge(from, to)).
#define MSG_OPTIONAL_MESSAGE_CODEC(type, name, number, eq, codec)         \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  const type& name() const { return name##_.get(); }                      \
  type* mutable_##name() { return name##_.mutable_value(); }              \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::OptionalMessage<type, eq> name##_;                        \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, codec, false, nullptr)

#define MSG_OPTIONAL_MESSAGE(type, name, number)                     \
  MSG_OPTIONAL_MESSAGE_CODEC(type, name, number, std::equal_to<type>, \
                             ::msg::plain::MessageCodec<type>)

#define MSG_ONEOF_MESSAGE(type, name, number, clear_other_cases)          \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  const type& name() const { return name##_.get(); }                      \
  type* mutable_##name() {                                                \
    if (!name##_.has()) clear_other_cases();                              \
    return name##_.mutable_value();                                       \
  }                                                                       \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::OptionalMessage<type> name##_;                            \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::MessageCodec<type>, true,      \
                              &Self::clear_other_cases)

#define MSG_REPEATED(type, name, number)                                  \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  int name##_size() const { return static_cast<int>(name##_.size()); }    \
  const type& name(int i) const { return name##_[i]; }                    \
  const std::vector<type>& name() const { return name##_; }               \
  type* add_##name() { return &name##_.emplace_back(); }                  \
  void add_##name(const type& value) { name##_.push_back(value); }        \
  std::vector<type>* mutable_##name() { return &name##_; }                \
  type* mutable_##name(int i) { return &name##_[i]; }                     \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  std::vector<type> name##_;                                              \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::CodecFor<type>, false, nullptr)

#define MSG_IMPLICIT(type, name, number)                                  \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  type name() const { return name##_.value; }                             \
  void set_##name(type value) { name##_.value = value; }                  \
  void clear_##name() { name##_.value = type{}; }                         \
                                                                          \
 private:                                                                 \
  ::msg::plain::Implicit<type> name##_;                                   \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::VarintCodec<type>, false, nullptr)

#define MSG_IMPLICIT_STRING(name, number)                                 \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  const std::string& name() const { return name##_.value; }               \
  void set_##name(std::string_view value) { name##_.value.assign(value); } \
  std::string* mutable_##name() { return &name##_.value; }                \
  void clear_##name() { name##_.value.clear(); }                          \
                                                                          \
 private:                                                                 \
  ::msg::plain::Implicit<std::string> name##_;                            \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::StringCodec, false, nullptr)

#define MSG_REPEATED_PACKED(type, name, number)                           \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  int name##_size() const { return static_cast<int>(name##_.values.size()); } \
  type name(int i) const { return name##_.values[i]; }                    \
  const std::vector<type>& name() const { return name##_.values; }        \
  void add_##name(type value) { name##_.values.push_back(value); }        \
  void set_##name(int i, type value) { name##_.values[i] = value; }       \
  std::vector<type>* mutable_##name() { return &name##_.values; }         \
  void clear_##name() { name##_.values.clear(); }                         \
                                                                          \
 private:                                                                 \
  ::msg::plain::Packed<type> name##_;                                     \
  MSG_PLAIN_INTERNAL_REGISTER(name, number, ::msg::plain::VarintCodec<type>, false, nullptr)

#endif  // MSG_PLAIN_MESSAGE_H_
