// ExtensionIdentifier: the typed handle of one extension field, which generated code declares
// beside the extension (a constant-initialised namespace-scope object) and hands to the typed
// accessors of the extended class (`HasExtension`, `GetExtension`, `SetExtension`,
// `MutableExtension`, `AddExtension`, `ExtensionSize`, `ClearExtension`). The extended class is
// part of the identifier's type, so an identifier of another class does not compile.
//
// The traits turn the typed calls into the extension set's untyped ones: primitive values
// (int32_t ... bool), closed or open enums (held as int), strings and bytes (std::string, with
// a declared default built on first use) and messages of a generated class. Identifiers are
// immutable and may be used on any number of threads; the messages follow the usual rules.
#ifndef MSG_EXTENSION_IDENTIFIER_H_
#define MSG_EXTENSION_IDENTIFIER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"

namespace msg {
namespace internal {

#define MSG_PRIMITIVE_EXTENSION_TRAITS(Name, CppType)                                        \
  struct Name##ExtensionTraits {                                                              \
    using Default = CppType;                                                                  \
    static CppType Get(int number, const ExtensionSet& set, CppType default_value) {          \
      return set.Get##Name(number, default_value);                                            \
    }                                                                                         \
    static CppType GetRepeated(int number, const ExtensionSet& set, int index) {              \
      return set.GetRepeated##Name(number, index);                                            \
    }                                                                                         \
    static void Set(int number, FieldType type, CppType value, ExtensionSet* set) {           \
      set->Set##Name(number, type, value, nullptr);                                           \
    }                                                                                         \
    static void Add(int number, FieldType type, bool packed, CppType value,                   \
                    ExtensionSet* set) {                                                      \
      set->Add##Name(number, type, packed, value, nullptr);                                   \
    }                                                                                         \
  };
MSG_PRIMITIVE_EXTENSION_TRAITS(Int32, int32_t)
MSG_PRIMITIVE_EXTENSION_TRAITS(Int64, int64_t)
MSG_PRIMITIVE_EXTENSION_TRAITS(UInt32, uint32_t)
MSG_PRIMITIVE_EXTENSION_TRAITS(UInt64, uint64_t)
MSG_PRIMITIVE_EXTENSION_TRAITS(Float, float)
MSG_PRIMITIVE_EXTENSION_TRAITS(Double, double)
MSG_PRIMITIVE_EXTENSION_TRAITS(Bool, bool)
#undef MSG_PRIMITIVE_EXTENSION_TRAITS

template <typename E>
struct EnumExtensionTraits {
  using Default = int;
  static E Get(int number, const ExtensionSet& set, int default_value) {
    return static_cast<E>(set.GetEnum(number, default_value));
  }
  static E GetRepeated(int number, const ExtensionSet& set, int index) {
    return static_cast<E>(set.GetRepeatedEnum(number, index));
  }
  static void Set(int number, FieldType type, E value, ExtensionSet* set) {
    set->SetEnum(number, type, value, nullptr);
  }
  static void Add(int number, FieldType type, bool packed, E value, ExtensionSet* set) {
    set->AddEnum(number, type, packed, value, nullptr);
  }
};

struct StringExtensionTraits {
  using Default = LazyString;
  static const std::string& Get(int number, const ExtensionSet& set,
                                const LazyString& default_value) {
    return set.GetString(number, default_value.get());
  }
  static const std::string& GetRepeated(int number, const ExtensionSet& set, int index) {
    return set.GetRepeatedString(number, index);
  }
  static void Set(int number, FieldType type, std::string_view value, ExtensionSet* set) {
    set->MutableString(number, type, nullptr)->assign(value.data(), value.size());
  }
  static std::string* Mutable(int number, FieldType type, ExtensionSet* set) {
    return set->MutableString(number, type, nullptr);
  }
  static std::string* Add(int number, FieldType type, ExtensionSet* set) {
    return set->AddString(number, type, nullptr);
  }
  static void Add(int number, FieldType type, bool, std::string_view value, ExtensionSet* set) {
    Add(number, type, set)->assign(value.data(), value.size());
  }
};

// M is a generated class: it has `default_instance()`.
template <typename M>
struct MessageExtensionTraits {
  struct Default {};
  static const M& Get(int number, const ExtensionSet& set, Default) {
    return static_cast<const M&>(set.GetMessage(number, M::default_instance()));
  }
  static const M& GetRepeated(int number, const ExtensionSet& set, int index) {
    return static_cast<const M&>(set.GetRepeatedMessage(number, index));
  }
  static M* Mutable(int number, FieldType type, ExtensionSet* set) {
    return static_cast<M*>(set->MutableMessage(number, type, M::default_instance(), nullptr));
  }
  static M* Add(int number, FieldType type, ExtensionSet* set) {
    return static_cast<M*>(set->AddMessage(number, type, M::default_instance(), nullptr));
  }
};

}  // namespace internal

template <typename Extendee, typename Traits>
class ExtensionIdentifier {
 public:
  // `default_args` construct the default value (none for messages).
  template <typename... DefaultArgs>
  constexpr ExtensionIdentifier(int number, internal::FieldType type, bool packed,
                                DefaultArgs... default_args)
      : number_(number), type_(type), packed_(packed), default_(default_args...) {}
  ExtensionIdentifier(const ExtensionIdentifier&) = delete;
  ExtensionIdentifier& operator=(const ExtensionIdentifier&) = delete;

  int number() const { return number_; }

  // The typed accessors of `Extendee` call these with its extension set.
  bool Has(const Extendee&, const internal::ExtensionSet& set) const { return set.Has(number_); }
  int Size(const Extendee&, const internal::ExtensionSet& set) const {
    return set.ExtensionSize(number_);
  }
  void Clear(Extendee*, internal::ExtensionSet* set) const { set->ClearExtension(number_); }
  decltype(auto) Get(const Extendee&, const internal::ExtensionSet& set) const {
    return Traits::Get(number_, set, default_);
  }
  decltype(auto) Get(const Extendee&, const internal::ExtensionSet& set, int index) const {
    return Traits::GetRepeated(number_, set, index);
  }
  template <typename V>
  void Set(Extendee*, internal::ExtensionSet* set, V&& value) const {
    Traits::Set(number_, type_, std::forward<V>(value), set);
  }
  auto* Mutable(Extendee*, internal::ExtensionSet* set) const {
    return Traits::Mutable(number_, type_, set);
  }
  auto* Add(Extendee*, internal::ExtensionSet* set) const {
    return Traits::Add(number_, type_, set);
  }
  template <typename V>
  void Add(Extendee*, internal::ExtensionSet* set, V&& value) const {
    Traits::Add(number_, type_, packed_, std::forward<V>(value), set);
  }

 private:
  int number_;
  internal::FieldType type_;
  bool packed_;
  typename Traits::Default default_;
};

}  // namespace msg

#endif  // MSG_EXTENSION_IDENTIFIER_H_
