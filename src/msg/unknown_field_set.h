// UnknownFieldSet: the fields of a parsed message that the parser did not store in the message
// (unknown numbers, mismatched wire types, undefined closed-enum values, unknown message-set
// items), kept in arrival order so that the message re-serialises without loss.
//
// A set is not safe for concurrent mutation; concurrent const use is. A length-delimited value
// may be held as a Cord; the const operations that read or convert it (reading it as a string,
// DeepCopy's source, the space estimate, the message-set item writer and size) serialise per
// record through a lock in the record's state word. Conversion to a string is one-way.
#ifndef MSG_UNKNOWN_FIELD_SET_H_
#define MSG_UNKNOWN_FIELD_SET_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/strings/cord.h"

namespace msg {

namespace io {
class CodedInputStream;
class EpsCopyOutputStream;
class ZeroCopyInputStream;
}  // namespace io

namespace internal {
class ParseContext;
class UnknownFieldParserHelper;
class WireFormat;
}  // namespace internal

class UnknownFieldSet;

// One record: number, kind-and-state word, value. Records are plain values inside their set;
// the set owns what they point at and frees it with Delete.
class UnknownField {
 public:
  enum Type {
    kVarint = 0,
    kFixed32 = 1,
    kFixed64 = 2,
    kLengthDelimited = 3,
    kGroup = 4,
  };

  // States of a length-delimited record's word.
  static constexpr uint32_t kStringHeld = 0x13;   // final: read without locking
  static constexpr uint32_t kCordFree = 0x23;     // Cord, not locked
  static constexpr uint32_t kCordLocked = 0x33;   // Cord, held by one thread
  static constexpr uint32_t kCordWaiters = 0x43;  // held, and others wait

  // A member-by-member copy: it shares the source's value until DeepCopy.
  UnknownField(const UnknownField& other)
      : number_(other.number_),
        word_(other.word_.load(std::memory_order_relaxed)),
        data_(other.data_) {}
  UnknownField& operator=(const UnknownField& other) {
    number_ = other.number_;
    word_.store(other.word_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    data_ = other.data_;
    return *this;
  }

  int number() const { return static_cast<int>(number_); }
  Type type() const { return static_cast<Type>(word_.load(std::memory_order_relaxed) & 0xF); }

  uint64_t varint() const { return data_.int_value; }
  uint32_t fixed32() const { return static_cast<uint32_t>(data_.int_value); }
  uint64_t fixed64() const { return data_.int_value; }
  // Converts a Cord-held value to a string first.
  const std::string& length_delimited() const {
    if (word_.load(std::memory_order_acquire) != kStringHeld) EnsureConvertedToStringSlow();
    return *data_.string_value;
  }
  std::string* mutable_length_delimited() {
    length_delimited();
    return data_.string_value;
  }
  const UnknownFieldSet& group() const { return *data_.group; }
  UnknownFieldSet* mutable_group() { return data_.group; }

  // True when the value is a Cord now; then the caller holds it (release with
  // UnlockLengthDelimited(kCordFree)). False when it is a string; no lock is held then.
  bool LockLengthDelimitedAsCordSlow() const;
  void UnlockLengthDelimited(uint32_t word) const;
  // The Cord of a locked record.
  const core::Cord& locked_cord() const { return *data_.cord_value; }

  // Writes the length and the bytes without a tag; a Cord is written as such, not converted.
  uint8_t* InternalSerializeLengthDelimitedNoTag(uint8_t* target,
                                                 io::EpsCopyOutputStream* stream) const;

 private:
  friend class UnknownFieldSet;

  UnknownField(uint32_t number, uint32_t word) : number_(number), word_(word), data_{} {}

  void Delete();
  // On a member-by-member copy of `from`: replaces the shared value by an owned copy.
  void DeepCopy(const UnknownField& from);
  void EnsureConvertedToStringSlow() const;

  uint32_t number_;
  mutable std::atomic<uint32_t> word_;
  mutable union Data {
    uint64_t int_value;
    std::string* string_value;
    core::Cord* cord_value;
    UnknownFieldSet* group;
  } data_;
};

class UnknownFieldSet {
 public:
  UnknownFieldSet() = default;
  UnknownFieldSet(const UnknownFieldSet&) = delete;
  UnknownFieldSet& operator=(const UnknownFieldSet&) = delete;
  ~UnknownFieldSet() { Clear(); }

  // The shared empty set that stands for an absent one; never destroyed.
  static const UnknownFieldSet& default_instance();

  // Deletes every record (last first), keeping the capacity.
  void Clear() {
    if (!fields_.empty()) ClearFallback();
  }
  bool empty() const { return fields_.empty(); }
  int field_count() const { return static_cast<int>(fields_.size()); }
  const UnknownField& field(int index) const { return fields_[static_cast<size_t>(index)]; }
  UnknownField* mutable_field(int index) { return &fields_[static_cast<size_t>(index)]; }

  void AddVarint(int number, uint64_t value);
  void AddFixed32(int number, uint32_t value);
  void AddFixed64(int number, uint64_t value);
  // A new empty string value for the caller to fill.
  std::string* AddLengthDelimited(int number);
  // A length-delimited value held as a Cord (shared, not copied) until something reads it as a
  // string.
  void AddLengthDelimitedCord(int number, core::Cord value);
  UnknownFieldSet* AddGroup(int number);

  // Appends an independent copy of each of `other`'s records.
  void MergeFrom(const UnknownFieldSet& other) { InternalMergeFrom(other); }
  void InternalMergeFrom(const UnknownFieldSet& other);

  // Heap bytes owned by the set, its records and their values.
  int64_t SpaceUsedExcludingSelfLong() const;

  // Reads fields in the plain wire form up to a clean end of the input or of its limit; on
  // failure the set is left as it was (the Parse calls have cleared it first).
  bool MergeFromCodedStream(io::CodedInputStream* input);
  bool ParseFromCodedStream(io::CodedInputStream* input);
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);
  bool ParseFromArray(const void* data, int size);
  // Replaces `output` by the plain wire form; always true.
  bool SerializeToString(std::string* output) const;

 private:
  void ClearFallback();
  UnknownField* Append(uint32_t number, uint32_t word);

  std::vector<UnknownField> fields_;
};

namespace internal {

// Reads the field of `tag` (already read) at `ptr` into `unknown`; the position after the field,
// or null on malformed input (the records added before the failure stay).
const char* UnknownFieldParse(uint64_t tag, UnknownFieldSet* unknown, const char* ptr,
                              ParseContext* ctx);

// How many Cord-held values have been converted to strings in this process.
int64_t UnknownFieldCordConversionsForTest();

}  // namespace internal
}  // namespace msg

#endif  // MSG_UNKNOWN_FIELD_SET_H_
