// The shared test schema of the message core (test_messages.schema), written by hand until the
// schema compiler exists: three message classes over MessageLite with their own parse loops,
// serialisers, sizes, clearing, merging and field-wise equality.
//
//   vtest.Scalars  every scalar type, a string and a bytes field, packed repeated scalars and a
//                  repeated string; unknown fields are kept
//   vtest.Tree     a value, a sub-message, repeated sub-messages and a group (Branch) that holds
//                  a value and a Tree again
//   vtest.Person   two required fields, a sub-message of its own type, and the extension range
//                  100 to 199 held in an ExtensionSet
//   vtest.Kinds    inlined and Cord strings, enums checked by range and by function (singular,
//                  repeated and packed), repeated and singular groups (Leaf) parsed through the
//                  group class's own entry, and lazily parsed Scalars
//
// Each class parses through its parse table (test_messages_tables_test_lib.cc); its hand-coded
// parser stays as the twin the table-driven parse is compared with.
//
// Test-only; objects follow the usual message rules (one thread at a time).
#ifndef MSG_TESTING_TEST_MESSAGES_H_
#define MSG_TESTING_TEST_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/parse_table.h"
#include "msg/message_lite.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"

namespace vtest {

// While one of these lives, the classes parse with their hand-coded parsers (the twins of the
// table-driven parse) instead of their parse tables.
class HandCodedParsing {
 public:
  HandCodedParsing();
  ~HandCodedParsing();
  HandCodedParsing(const HandCodedParsing&) = delete;
  HandCodedParsing& operator=(const HandCodedParsing&) = delete;
  static bool active();
};

// While one of these lives, the classes parse through the twins of their parse tables whose fast
// slots all hold MiniParse.
class MiniParseOnly {
 public:
  MiniParseOnly();
  ~MiniParseOnly();
  MiniParseOnly(const MiniParseOnly&) = delete;
  MiniParseOnly& operator=(const MiniParseOnly&) = delete;
  static bool active();
};

// Lays out the classes' parse tables (test_messages_tables_test_lib.cc).
struct SchemaTableAccess;

// Common parts of the three classes: arena, unknown fields and the cached size.
class TestMessage : public msg::MessageLite {
 public:
  int GetCachedSize() const override { return cached_size_; }
  void OnDemandRegisterArenaDtor(msg::Arena*) override {}
  const std::string& unknown_fields() const { return _internal_metadata_.unknown_fields(); }

 protected:
  TestMessage() = default;
  explicit TestMessage(msg::Arena* arena) : msg::MessageLite(arena) {}
  ~TestMessage() override { _internal_metadata_.Delete(); }

  // Ends the parse loop on a zero or end-group tag; otherwise keeps the field as unknown.
  const char* ParseUnknown(uint32_t tag, const char* ptr, msg::internal::ParseContext* ctx);
  template <typename Field>
  const char* ParseLoop(const char* ptr, msg::internal::ParseContext* ctx, Field field);
  uint8_t* SerializeUnknown(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const;
  size_t CachedSize(size_t size) const {
    cached_size_ = static_cast<int>(size);
    return size;
  }

  mutable int cached_size_ = 0;
};

class Scalars final : public TestMessage {
 public:
  Scalars() = default;
  explicit Scalars(msg::Arena* arena)
      : TestMessage(arena), packed_i32(arena), packed_s64(arena), packed_f32(arena),
        packed_db(arena), packed_b(arena), rep_str(arena) {}
  ~Scalars() override;

  static const Scalars& default_instance();
  static const msg::internal::TcParseTableBase* Table();

  std::string GetTypeName() const override { return "vtest.Scalars"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Scalars>(arena, arena);
  }
  void Clear() override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  bool Has(int number) const { return (has_bits_ >> number) & 1; }
  void Mark(int number) { has_bits_ |= uint32_t{1} << number; }

  const std::string& str() const { return str_.Get(); }
  void set_str(std::string_view v) { Mark(14), str_.Set(v, GetArena()); }
  const std::string& byt() const { return byt_.Get(); }
  void set_byt(std::string_view v) { Mark(15), byt_.Set(v, GetArena()); }
  const msg::internal::ArenaStringPtr& str_field() const { return str_; }
  const char* ParseByHand(const char* ptr, msg::internal::ParseContext* ctx);

  int32_t i32 = 0;        // 1
  int64_t i64 = 0;        // 2
  uint32_t u32 = 0;       // 3
  uint64_t u64 = 0;       // 4
  int32_t s32 = 0;        // 5 (zigzag)
  int64_t s64 = 0;        // 6 (zigzag)
  uint32_t f32 = 0;       // 7
  uint64_t f64 = 0;       // 8
  int32_t sf32 = 0;       // 9
  int64_t sf64 = 0;       // 10
  float fl = 0;           // 11
  double db = 0;          // 12
  bool b = false;         // 13
  msg::RepeatedField<int> packed_i32;         // 16
  msg::RepeatedField<long> packed_s64;        // 17 (zigzag)
  msg::RepeatedField<unsigned> packed_f32;    // 18
  msg::RepeatedField<double> packed_db;       // 19
  msg::RepeatedField<bool> packed_b;          // 20
  msg::RepeatedPtrField<std::string> rep_str;  // 21

 private:
  friend struct SchemaTableAccess;
  uint32_t has_bits_ = 0;
  msg::internal::ArenaStringPtr str_;  // 14
  msg::internal::ArenaStringPtr byt_;  // 15
};

class Tree final : public TestMessage {
 public:
  Tree() = default;
  explicit Tree(msg::Arena* arena) : TestMessage(arena), children(arena) {}
  ~Tree() override;

  static const Tree& default_instance();
  static const msg::internal::TcParseTableBase* Table();

  std::string GetTypeName() const override { return "vtest.Tree"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Tree>(arena, arena);
  }
  void Clear() override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  // The group field 4.
  class Branch final : public TestMessage {
   public:
    Branch() = default;
    explicit Branch(msg::Arena* arena) : TestMessage(arena) {}
    ~Branch() override;

    static const Branch& default_instance();
    static const msg::internal::TcParseTableBase* Table();
    const char* ParseByHand(const char* ptr, msg::internal::ParseContext* ctx);

    std::string GetTypeName() const override { return "vtest.Tree.Branch"; }
    msg::MessageLite* New(msg::Arena* arena) const override {
      return msg::Arena::Create<Branch>(arena, arena);
    }
    void Clear() override;
    bool IsInitialized() const override { return true; }
    void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
    size_t ByteSizeLong() const override;
    const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
    uint8_t* _InternalSerialize(uint8_t* ptr,
                                msg::io::EpsCopyOutputStream* stream) const override;

    bool has_leaf = false;
    int32_t leaf = 0;      // 5
    Tree* tree = nullptr;  // 6
    Tree* mutable_tree();
  };

  bool has_value = false;
  int32_t value = 0;              // 1
  Tree* child = nullptr;          // 2
  msg::RepeatedPtrField<msg::MessageLite> children;  // 3
  Branch* branch = nullptr;       // 4 (group)

  Tree* mutable_child();
  Tree* add_children();
  const Tree& children_at(int i) const { return static_cast<const Tree&>(children.Get(i)); }
  const char* ParseByHand(const char* ptr, msg::internal::ParseContext* ctx);
  Branch* mutable_branch();
};

class Person final : public TestMessage {
 public:
  Person() = default;
  explicit Person(msg::Arena* arena) : TestMessage(arena), extensions(arena) {}
  ~Person() override;

  // The instance extensions of Person are registered against.
  static const Person& default_instance();
  static const msg::internal::TcParseTableBase* Table();
  const char* ParseByHand(const char* ptr, msg::internal::ParseContext* ctx);

  std::string GetTypeName() const override { return "vtest.Person"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Person>(arena, arena);
  }
  void Clear() override;
  bool IsInitialized() const override;
  std::string InitializationErrorString() const override;
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  const std::string& name() const { return name_.Get(); }
  void set_name(std::string_view v) { has_name = true, name_.Set(v, GetArena()); }
  Person* mutable_buddy();

  bool has_name = false;   // 1, required
  bool has_id = false;
  int32_t id = 0;          // 2, required
  Person* buddy = nullptr; // 3
  msg::internal::ExtensionSet extensions;  // 100 to 199

 private:
  friend struct SchemaTableAccess;
  void CollectMissing(const std::string& prefix, std::vector<std::string>* out) const;
  msg::internal::ArenaStringPtr name_;
};

// The field kinds the other classes leave out. On an arena its inlined strings start donated
// (their storage is the arena's); Clear keeps that storage.
class Kinds final : public TestMessage {
 public:
  enum Level { LOW = -1, MID = 0, HIGH = 1, TOP = 2 };  // checked by range
  static bool OddIsValid(int32_t value) { return (value & 1) != 0; }  // Odd: checked by function

  // The group fields 12, 13, 20 and 21.
  class Leaf final : public TestMessage {
   public:
    Leaf() = default;
    explicit Leaf(msg::Arena* arena) : TestMessage(arena) {}
    ~Leaf() override { y_.Destroy(); }

    static const Leaf& default_instance();
    static const msg::internal::TcParseTableBase* Table();

    std::string GetTypeName() const override { return "vtest.Kinds.Leaf"; }
    msg::MessageLite* New(msg::Arena* arena) const override {
      return msg::Arena::Create<Leaf>(arena, arena);
    }
    void Clear() override;
    bool IsInitialized() const override { return true; }
    void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
    size_t ByteSizeLong() const override;
    const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
    uint8_t* _InternalSerialize(uint8_t* ptr,
                                msg::io::EpsCopyOutputStream* stream) const override;

    bool Has(int number) const { return (has_bits_ >> number) & 1; }
    const std::string& y() const { return y_.Get(); }
    void set_x(int32_t v) { has_bits_ |= 2, x = v; }
    void set_y(std::string_view v) { has_bits_ |= 4, y_.Set(v, GetArena()); }

    int32_t x = 0;  // 1

   private:
    friend struct SchemaTableAccess;
    uint32_t has_bits_ = 0;
    msg::internal::ArenaStringPtr y_;  // 2
  };

  Kinds() = default;
  explicit Kinds(msg::Arena* arena);
  ~Kinds() override;

  static const Kinds& default_instance();
  static const msg::internal::TcParseTableBase* Table();

  std::string GetTypeName() const override { return "vtest.Kinds"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Kinds>(arena, arena);
  }
  void Clear() override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  bool Has(int number) const { return (has_bits_ >> number) & 1; }
  void Mark(int number) { has_bits_ |= uint32_t{1} << number; }

  // The inlined strings by number (1, 2, 3, 16).
  const std::string& inlined(int number) const { return InlinedField(number).Get(); }
  void set_inlined(int number, std::string_view v);
  // The lazy sub-messages by number (14, 22); null when absent.
  const Scalars* lazy(int number) const;
  Scalars* mutable_lazy(int number);
  const msg::internal::LazyField& lazy_field(int number) const {
    return number == 14 ? lazy_ : lazy2_;
  }
  Leaf* mutable_leaf(int number);  // 12, 20
  Leaf* add_leaves(int number);    // 13, 21
  const Leaf* leaf(int number) const { return number == 12 ? leaf_ : leaf2_; }
  const msg::RepeatedPtrField<msg::MessageLite>& leaves(int number) const {
    return number == 13 ? leaves_ : leaves2_;
  }

  core::Cord bc;                          // 4 bytes
  core::Cord sc;                          // 5 string
  core::Cord uc;                          // 6 string, valid UTF-8 required
  int32_t level = 0;                      // 7 Level
  msg::RepeatedField<int> levels;         // 8 Level
  msg::RepeatedField<int> packed_levels;  // 9 Level, packed
  msg::RepeatedField<int> odds;           // 10 Odd
  msg::RepeatedField<int> packed_odds;    // 11 Odd, packed
  int32_t odd = 0;                        // 15 Odd
  core::Cord sc2;                         // 17 string
  msg::RepeatedField<int> levels2;        // 18 Level
  msg::RepeatedField<int> packed_odds2;   // 19 Odd, packed

 private:
  friend struct SchemaTableAccess;
  const msg::internal::InlinedStringField& InlinedField(int number) const;
  int DonationBit(int number) const;
  bool Donated(int number) const { return (donated_[0] >> DonationBit(number)) & 1; }

  uint32_t has_bits_ = 0;
  uint32_t donated_[1] = {0};  // donation bits of the inlined strings, by DonationBit
  msg::internal::InlinedStringField bi_;   // 1 bytes
  msg::internal::InlinedStringField si_;   // 2 string
  msg::internal::InlinedStringField ui_;   // 3 string, valid UTF-8 required
  msg::internal::InlinedStringField bi2_;  // 16 bytes
  Leaf* leaf_ = nullptr;                   // 12
  msg::RepeatedPtrField<msg::MessageLite> leaves_;   // 13
  msg::internal::LazyField lazy_;          // 14 Scalars
  Leaf* leaf2_ = nullptr;                  // 20
  msg::RepeatedPtrField<msg::MessageLite> leaves2_;  // 21
  msg::internal::LazyField lazy2_;         // 22 Scalars
};

// Field-wise equality, unknown fields included.
bool Equals(const Scalars& a, const Scalars& b);
bool Equals(const Tree& a, const Tree& b);
bool Equals(const Person& a, const Person& b);
bool Equals(const Kinds& a, const Kinds& b);
bool Equals(const Kinds::Leaf& a, const Kinds::Leaf& b);

}  // namespace vtest

#endif  // MSG_TESTING_TEST_MESSAGES_H_
