/*
 * Keeps fields as small records, reads them in from a coded stream or a parse context, and writes
 * them back. A record's word holds its kind and, for length-delimited values, its state; the Add
 * methods fill in the value after Append has made room. Such a value can start as a Cord: readers
 * claim it by moving the word to kCordLocked, and the first that needs a string converts it for
 * good. Records do not free their values themselves, so the owning set must call Delete on them or
 * pass them on to another set.
 */
#include "msg/unknown_field_set.h"

#include <climits>
#include <cstring>
#include <utility>

#include "core/base/internal/spinlock_wait.h"
#include "core/strings/internal/cord_internal.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/helpers.h"
#include "msg/internal/parse_context.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/wire_format.h"

namespace msg {
namespace {

// Takes a Cord-held record (0x23 -> 0x33), announces a waiter (0x33 -> 0x43, waiting on), or
// finds the value already a string (0x13).
constexpr core::base_internal::SpinLockWaitTransition kUnknownCordLockTransitions[] = {
    {UnknownField::kCordFree, UnknownField::kCordLocked, true},
    {UnknownField::kCordLocked, UnknownField::kCordWaiters, false},
    {UnknownField::kStringHeld, UnknownField::kStringHeld, true},
};

std::atomic<int64_t> unknown_cord_conversions{0};


}  // namespace

// The wait returns the word it ended on: kCordFree means this thread has just changed it to
// kCordLocked, and kStringHeld means there is nothing left to lock.
bool UnknownField::LockLengthDelimitedAsCordSlow() const {
  return core::base_internal::SpinLockWait(&word_, 3, kUnknownCordLockTransitions,
                                           core::base_internal::kCooperativeAndKernel) ==
         kCordFree;
}

void UnknownField::UnlockLengthDelimited(uint32_t word) const {
  // Storing the new state and reading the old one must be a single step: a waiter that announced
  // itself between the two would not be woken. The exchange also wipes the kCordWaiters mark, so
  // waiters that lose the next race have to set it again.
  if (word_.exchange(word, std::memory_order_acq_rel) == kCordWaiters) {
    core::base_internal::SpinLockWake(&word_, true);
  }
}

void UnknownField::EnsureConvertedToStringSlow() const {
  if (!LockLengthDelimitedAsCordSlow()) return;  // another thread converted it
  core::Cord* cord = data_.cord_value;
  auto* text = new std::string(static_cast<std::string>(*cord));
  delete cord;
  // data_ is a union, so the pointer must be replaced before the word says kStringHeld; from then
  // on readers use string_value without locking.
  data_.string_value = text;
  unknown_cord_conversions.fetch_add(1, std::memory_order_relaxed);
  UnlockLengthDelimited(kStringHeld);
}

// Takes no lock, so no other thread may be using the record. Deleting a group runs the nested
// set's destructor, which deletes its records in turn; the number kinds own nothing.
void UnknownField::Delete() {
  switch (type()) {
    case kLengthDelimited:
      if (word_.load(std::memory_order_acquire) == kStringHeld) {
        delete data_.string_value;
      } else {
        delete data_.cord_value;
      }
      break;
    case kGroup:
      delete data_.group;
      break;
    default:
      break;
  }
}

// On entry both records hold the same pointer, so each branch must give this one a value of its
// own. The kind can be read whatever the state, since 0x13, 0x23, 0x33 and 0x43 all have 3 in the
// low four bits.
void UnknownField::DeepCopy(const UnknownField& from) {
  switch (type()) {
    case kLengthDelimited:
      if (from.word_.load(std::memory_order_acquire) != kStringHeld &&
          from.LockLengthDelimitedAsCordSlow()) {
        // The copy shares the Cord's tree.
        data_.cord_value = new core::Cord(*from.data_.cord_value);
        // The word copied from the source may say kCordLocked or kCordWaiters if another thread
        // held it then; the new record has its own Cord and starts unlocked.
        word_.store(kCordFree, std::memory_order_release);
        from.UnlockLengthDelimited(kCordFree);
      } else {
        data_.string_value = new std::string(*from.data_.string_value);
        word_.store(kStringHeld, std::memory_order_release);
      }
      break;
    case kGroup: {
      auto* group = new UnknownFieldSet;
      group->InternalMergeFrom(*from.data_.group);
      data_.group = group;
      break;
    }
    default:
      break;
  }
}

uint8_t* UnknownField::InternalSerializeLengthDelimitedNoTag(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  // The lock is kept until WriteCord returns, because a conversion in another thread would delete
  // the Cord being read. A string is final and is written without it.
  if (word_.load(std::memory_order_acquire) != kStringHeld && LockLengthDelimitedAsCordSlow()) {
    const core::Cord& cord = *data_.cord_value;
    target = io::EpsCopyOutputStream::UnsafeVarint(static_cast<uint32_t>(cord.size()), target);
    target = stream->WriteCord(cord, target);
    UnlockLengthDelimited(kCordFree);
    return target;
  }
  const std::string& value = *data_.string_value;
  target = io::EpsCopyOutputStream::UnsafeVarint(static_cast<uint32_t>(value.size()), target);
  return stream->WriteRaw(value.data(), static_cast<int>(value.size()), target);
}

const UnknownFieldSet& UnknownFieldSet::default_instance() {
  static const UnknownFieldSet* const instance = new UnknownFieldSet;
  return *instance;
}

// The vector's clear only drops the records, so their values are freed first. Using i - 1 while i
// stays above 0 keeps the unsigned index from wrapping.
void UnknownFieldSet::ClearFallback() {
  for (size_t i = fields_.size(); i > 0; --i) fields_[i - 1].Delete();
  fields_.clear();
}

// The new record's value is zero until the caller fills it in. The returned pointer holds only
// until the next append, which may move the vector's storage; strings and nested sets are separate
// heap objects and stay where they are.
UnknownField* UnknownFieldSet::Append(uint32_t number, uint32_t word) {
  if (fields_.size() == fields_.capacity()) {
    fields_.reserve(std::max(fields_.capacity() * 2, fields_.size() + 1));
  }
  fields_.push_back(UnknownField(number, word));
  return &fields_.back();
}

void UnknownFieldSet::AddVarint(int number, uint64_t value) {
  Append(static_cast<uint32_t>(number), UnknownField::kVarint)->data_.int_value = value;
}

void UnknownFieldSet::AddFixed32(int number, uint32_t value) {
  Append(static_cast<uint32_t>(number), UnknownField::kFixed32)->data_.int_value = value;
}

void UnknownFieldSet::AddFixed64(int number, uint64_t value) {
  Append(static_cast<uint32_t>(number), UnknownField::kFixed64)->data_.int_value = value;
}

std::string* UnknownFieldSet::AddLengthDelimited(int number) {
  UnknownField* field = Append(static_cast<uint32_t>(number), UnknownField::kLengthDelimited);
  field->data_.string_value = new std::string;
  // Append stored the bare kind 3, which is none of the four states; 0x13 adds the state and keeps
  // the kind.
  field->word_.exchange(UnknownField::kStringHeld, std::memory_order_acq_rel);
  return field->data_.string_value;
}

void UnknownFieldSet::AddLengthDelimitedCord(int number, core::Cord value) {
  UnknownField* field = Append(static_cast<uint32_t>(number), UnknownField::kLengthDelimited);
  field->data_.cord_value = new core::Cord(std::move(value));
  field->word_.exchange(UnknownField::kCordFree, std::memory_order_acq_rel);
}

UnknownFieldSet* UnknownFieldSet::AddGroup(int number) {
  UnknownField* field = Append(static_cast<uint32_t>(number), UnknownField::kGroup);
  field->data_.group = new UnknownFieldSet;
  return field->data_.group;
}

// The push_back and the DeepCopy belong together: a record left with the shared pointer would be
// deleted by both sets. Groups come back here for their nested sets.
void UnknownFieldSet::InternalMergeFrom(const UnknownFieldSet& other) {
  if (other.fields_.empty()) return;
  fields_.reserve(fields_.size() + other.fields_.size());
  for (const UnknownField& field : other.fields_) {
    fields_.push_back(field);
    fields_.back().DeepCopy(field);
  }
}

// An empty set reports 0 without looking at its capacity; otherwise the whole reserved capacity
// counts, not just the records in use.
int64_t UnknownFieldSet::SpaceUsedExcludingSelfLong() const {
  if (fields_.empty()) return 0;
  int64_t total = static_cast<int64_t>(sizeof(UnknownField) * fields_.capacity());
  for (const UnknownField& field : fields_) {
    switch (field.type()) {
      case UnknownField::kLengthDelimited:
        if (field.word_.load(std::memory_order_acquire) != UnknownField::kStringHeld &&
            field.LockLengthDelimitedAsCordSlow()) {
          // The record's Cord object, then the Cord's own estimate (its object and its tree).
          total += static_cast<int64_t>(sizeof(core::Cord)) +
                   static_cast<int64_t>(sizeof(core::Cord)) +
                   static_cast<int64_t>(
                       internal::CordSpaceUsedExcludingSelfLong(*field.data_.cord_value));
          field.UnlockLengthDelimited(UnknownField::kCordFree);
        } else {
          total += static_cast<int64_t>(sizeof(std::string)) +
                   static_cast<int64_t>(
                       internal::StringSpaceUsedExcludingSelfLong(*field.data_.string_value));
        }
        break;
      case UnknownField::kGroup:
        total += field.data_.group->SpaceUsedExcludingSelfLong() +
                 static_cast<int64_t>(sizeof(UnknownFieldSet));
        break;
      default:
        break;
    }
  }
  return total;
}

// Parsing into a temporary set keeps a failure away from this one; the temporary's destructor
// frees what was read. SkipMessage also succeeds when it stops at an end-group tag, which
// ConsumedEntireMessage then rejects.
bool UnknownFieldSet::MergeFromCodedStream(io::CodedInputStream* input) {
  UnknownFieldSet parsed;
  if (!internal::WireFormat::SkipMessage(input, &parsed) || !input->ConsumedEntireMessage()) {
    return false;
  }
  // The records change owner: `parsed` gives them up without deleting their values.
  if (fields_.empty()) {
    fields_.swap(parsed.fields_);
  } else {
    fields_.insert(fields_.end(), parsed.fields_.begin(), parsed.fields_.end());
    // This has to be the vector's clear and not Clear(), which would delete values that the
    // inserted records now own.
    parsed.fields_.clear();
  }
  return true;
}

bool UnknownFieldSet::ParseFromCodedStream(io::CodedInputStream* input) {
  Clear();
  return MergeFromCodedStream(input);
}

bool UnknownFieldSet::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  io::CodedInputStream coded(input);
  coded.SetTotalBytesLimit(INT_MAX);
  coded.SetRecursionLimit(io::CodedInputStream::GetDefaultRecursionLimit());
  Clear();
  return MergeFromCodedStream(&coded) && coded.ConsumedEntireMessage();
}

bool UnknownFieldSet::ParseFromArray(const void* data, int size) {
  io::ArrayInputStream input(data, size);
  return ParseFromZeroCopyStream(&input);
}

bool UnknownFieldSet::SerializeToString(std::string* output) const {
  const size_t size = internal::WireFormat::ComputeUnknownFieldsSize(*this);
  output->clear();
  output->resize(size);
  uint8_t* target;
  io::EpsCopyOutputStream stream(output->data(), static_cast<int>(size),
                                 io::CodedOutputStream::IsDefaultSerializationDeterministic(),
                                 &target);
  // The buffer has exactly the computed size, so that size and the bytes written must agree. Trim
  // brings out what the stream still holds in its own buffer.
  stream.Trim(internal::WireFormat::InternalSerializeUnknownFieldsToArray(*this, target, &stream));
  return true;
}

namespace internal {

// Fills a set from a parse context, for FieldParser.
class UnknownFieldParserHelper {
 public:
  explicit UnknownFieldParserHelper(UnknownFieldSet* unknown) : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value) {
    unknown_->AddVarint(static_cast<int>(number), value);
  }
  void AddFixed64(uint32_t number, const char* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    unknown_->AddFixed64(static_cast<int>(number), value);
  }
  void AddFixed32(uint32_t number, const char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    unknown_->AddFixed32(static_cast<int>(number), value);
  }
  const char* ParseLengthDelimited(uint32_t number, const char* ptr, ParseContext* ctx) {
    // The record is added before the length is read, so a malformed length leaves an empty string
    // in the set.
    std::string* value = unknown_->AddLengthDelimited(static_cast<int>(number));
    int size;
    ptr = ReadSize(ptr, &size);
    if (ptr == nullptr) return nullptr;
    return ctx->ReadString(ptr, size, value);
  }
  const char* ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx) {
    UnknownFieldParserHelper nested(unknown_->AddGroup(static_cast<int>(number)));
    // The context runs the nested helper's field loop and needs the start tag to check the closing
    // one: group 1 opens with (1 << 3) | 3 = 0x0B and closes with 0x0C.
    return ctx->ParseGroup(&nested, ptr, (number << 3) | 3);
  }

  // The field loop: up to the end of the input or limit, or an end-group or zero tag (which
  // becomes the context's last tag).
  const char* _InternalParse(const char* ptr, ParseContext* ctx) {
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag == 0 || (tag & 7) == 4) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      ptr = FieldParser(tag, *this, ptr, ctx);
      if (ptr == nullptr) return nullptr;
    }
    return ptr;
  }

 private:
  UnknownFieldSet* unknown_;
};

const char* UnknownFieldParse(uint64_t tag, UnknownFieldSet* unknown, const char* ptr,
                              ParseContext* ctx) {
  UnknownFieldParserHelper helper(unknown);
  return FieldParser(tag, helper, ptr, ctx);
}

int64_t UnknownFieldCordConversionsForTest() {
  return unknown_cord_conversions.load(std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace msg
