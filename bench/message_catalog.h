// The nested message of the message benchmark, written the way generated code would be: a
// catalogue holding a name and repeated items, each item a few scalars, a title and repeated
// tags. Both parse through parse tables whose fast entries cover every field.
//
//   message Catalog { optional string name = 1; repeated Item items = 2; }
//   message Item {
//     optional int32 id = 1; optional string title = 2; repeated string tags = 3;
//     optional int64 stock = 4; optional double price = 5;
//   }
//
// Objects follow the usual message rules (one thread at a time).
#ifndef BENCH_MESSAGE_CATALOG_H_
#define BENCH_MESSAGE_CATALOG_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/parse_table.h"
#include "msg/message_lite.h"
#include "msg/repeated_ptr_field.h"

namespace bench_msg {

// A new message on `arena`, or on the heap when it is null. On an arena a message's destructor
// has nothing to release (its strings, arrays and unknown fields belong to the arena), so none
// is registered with the arena.
template <typename T>
T* NewMessage(msg::Arena* arena) {
  if (arena == nullptr) return new T();
  return new (arena->Allocate((sizeof(T) + 7) & ~size_t{7})) T(arena);
}

class Item final : public msg::MessageLite {
 public:
  Item() = default;
  explicit Item(msg::Arena* arena) : msg::MessageLite(arena), tags(arena) {}
  ~Item() override;

  static const Item& default_instance();
  static const msg::internal::TcParseTableBase* Table();

  std::string GetTypeName() const override { return "bench.Item"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return NewMessage<Item>(arena);
  }
  size_t InPlaceSize() const override { return sizeof(Item); }
  msg::MessageLite* NewInPlace(void* memory) const override { return new (memory) Item(); }
  void Clear() override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  int GetCachedSize() const override { return cached_size_; }
  void OnDemandRegisterArenaDtor(msg::Arena*) override {}
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  const std::string& title() const { return title_.Get(); }
  void set_id(int32_t v) { id_ = v, has_bits_ |= kHasId; }
  void set_title(std::string_view v) { title_.Set(v, GetArena()), has_bits_ |= kHasTitle; }
  void set_stock(int64_t v) { stock_ = v, has_bits_ |= kHasStock; }
  void set_price(double v) { price_ = v, has_bits_ |= kHasPrice; }

  msg::RepeatedPtrField<std::string> tags;  // 3

 private:
  friend struct CatalogTables;
  static constexpr uint32_t kHasId = 1u << 0, kHasTitle = 1u << 1, kHasStock = 1u << 2,
                            kHasPrice = 1u << 3;

  uint32_t has_bits_ = 0;
  mutable int cached_size_ = 0;
  int32_t id_ = 0;                      // 1
  msg::internal::ArenaStringPtr title_;  // 2
  int64_t stock_ = 0;                    // 4
  double price_ = 0;                     // 5
};

class Catalog final : public msg::MessageLite {
 public:
  Catalog() = default;
  explicit Catalog(msg::Arena* arena) : msg::MessageLite(arena), items(arena) {}
  ~Catalog() override;

  static const Catalog& default_instance();
  static const msg::internal::TcParseTableBase* Table();

  std::string GetTypeName() const override { return "bench.Catalog"; }
  msg::MessageLite* New(msg::Arena* arena) const override {
    return NewMessage<Catalog>(arena);
  }
  size_t InPlaceSize() const override { return sizeof(Catalog); }
  msg::MessageLite* NewInPlace(void* memory) const override { return new (memory) Catalog(); }
  void Clear() override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override;
  size_t ByteSizeLong() const override;
  int GetCachedSize() const override { return cached_size_; }
  void OnDemandRegisterArenaDtor(msg::Arena*) override {}
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream* stream) const override;

  void set_name(std::string_view v) { name_.Set(v, GetArena()), has_bits_ |= kHasName; }
  Item* add_items() { return static_cast<Item*>(items.Add(Item::default_instance())); }
  const Item& item(int i) const { return static_cast<const Item&>(items.Get(i)); }

  msg::RepeatedPtrField<msg::MessageLite> items;  // 2

 private:
  friend struct CatalogTables;
  static constexpr uint32_t kHasName = 1u << 0;

  uint32_t has_bits_ = 0;
  mutable int cached_size_ = 0;
  msg::internal::ArenaStringPtr name_;  // 1
};

}  // namespace bench_msg

#endif  // BENCH_MESSAGE_CATALOG_H_
