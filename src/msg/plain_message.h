// Building blocks of messages written by hand as plain value classes, until the schema compiler
// generates them: optional fields with presence, lazily created sub-messages, repeated fields,
// and the macros that give each field the usual accessors.
//
// A class declares itself with MSG_PLAIN_MESSAGE(Class, "package.Name") and one macro per field:
//
//   MSG_OPTIONAL(int64_t, length, 2, 0)           has_length(), length(), set_length(v),
//                                                 clear_length()
//   MSG_OPTIONAL_STRING(owner, 8)                 has_owner(), owner(), set_owner(view),
//                                                 mutable_owner(), clear_owner()
//   MSG_OPTIONAL_MESSAGE(Type, stat, 1)           has_stat(), stat() (the empty default while
//                                                 absent), mutable_stat(), clear_stat()
//   MSG_ONEOF_MESSAGE(Type, bucket, 22, clear_fs_except_bucket)
//                                                 a sub-message that is one case of a one-of:
//                                                 mutable_bucket() first calls the named member,
//                                                 which clears the other cases
//   MSG_REPEATED(Type, names, 4)                  names_size(), names(i), names(), add_names(),
//                                                 add_names(value), mutable_names(),
//                                                 clear_names()
//
// Each field also gets `static constexpr int name_number`. The class then has value semantics
// (copies are deep), Clear(), CopyFrom(other) and field-wise equality: two messages are equal
// when the same fields are present with equal values. An absent field holds its default, so
// reading it gives the default. Objects follow the usual message rules: one writer at a time.
#ifndef MSG_PLAIN_MESSAGE_H_
#define MSG_PLAIN_MESSAGE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msg {
namespace plain {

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

}  // namespace plain
}  // namespace msg

#define MSG_PLAIN_MESSAGE(Class, full_name)                               \
 public:                                                                  \
  static constexpr std::string_view type_name() { return full_name; }     \
  void Clear() { *this = Class(); }                                       \
  void CopyFrom(const Class& other) {                                     \
    if (this != &other) *this = other;                                    \
  }                                                                       \
  bool operator==(const Class&) const = default

#define MSG_OPTIONAL(type, name, number, default_value)                   \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  type name() const { return name##_.get(); }                             \
  void set_##name(type value) { name##_.set(value); }                     \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::Optional<type> name##_{default_value}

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
  ::msg::plain::Optional<std::string> name##_{std::string()}

#define MSG_OPTIONAL_MESSAGE_EQ(type, name, number, eq)                   \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  bool has_##name() const { return name##_.has(); }                       \
  const type& name() const { return name##_.get(); }                      \
  type* mutable_##name() { return name##_.mutable_value(); }              \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  ::msg::plain::OptionalMessage<type, eq> name##_

#define MSG_OPTIONAL_MESSAGE(type, name, number) \
  MSG_OPTIONAL_MESSAGE_EQ(type, name, number, std::equal_to<type>)

// One case of a one-of of sub-messages: making it present clears the other cases first.
#define MSG_ONEOF_MESSAGE(type, name, number, clear_other_cases)         \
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
  ::msg::plain::OptionalMessage<type> name##_

#define MSG_REPEATED(type, name, number)                                  \
 public:                                                                  \
  static constexpr int name##_number = number;                            \
  int name##_size() const { return static_cast<int>(name##_.size()); }    \
  const type& name(int i) const { return name##_[i]; }                    \
  const std::vector<type>& name() const { return name##_; }               \
  type* add_##name() { return &name##_.emplace_back(); }                  \
  void add_##name(type value) { name##_.push_back(std::move(value)); }    \
  std::vector<type>* mutable_##name() { return &name##_; }                \
  void clear_##name() { name##_.clear(); }                                \
                                                                          \
 private:                                                                 \
  std::vector<type> name##_

#endif  // MSG_PLAIN_MESSAGE_H_
