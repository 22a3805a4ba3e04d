/*
 * Splits a class file's constant pool into tagged entries and decodes an entry when it is first
 * asked for. The Get methods check the tag and hand a matching New method to Fetch, which
 * publishes the result in the entry; New methods call the Get methods for the entries they refer
 * to, so resolution runs down from fields and methods through classes and name-and-type pairs to
 * text. Fields and methods also need an initialised owner class, and GetField and GetMethod
 * resolve again until they have one. Initialize must run before the getters, and the class bytes
 * must outlive the references into them.
 */
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"

#include <jvmti.h>

#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

// A class file opens with a four-byte magic and two u2 version numbers, so the u2 pool count sits
// at byte 8 and the first entry at byte 10.
constexpr int kPoolCountOffset = 8;
constexpr int kFirstPoolEntryOffset = 10;
constexpr int kUtf8HeaderBytes = 3;  // tag and u2 length
constexpr int32_t kVarargsModifier = 0x0080;
constexpr int32_t kNativeModifier = 0x0100;
constexpr char kMethodHandleSignature[] = "Ljava/lang/invoke/MethodHandle;";
constexpr char kVarHandleSignature[] = "Ljava/lang/invoke/VarHandle;";
constexpr char kPolymorphicParameters[] = "([Ljava/lang/Object;)";

// The byte length of a pool entry by its tag; `entry` starts at the tag byte.
int64_t PoolEntryLength(ByteSource* entry_bytes, int64_t offset, uint8_t tag) {
  switch (tag) {
    case ConstantPool::kUtf8Tag:
      // A text entry is the one kind whose length lies in the data: "abc" takes 3 + 3 = 6 bytes.
      return kUtf8HeaderBytes + static_cast<int64_t>(entry_bytes->ReadUInt16BE(offset + 1));
    case ConstantPool::kIntegerTag:
    case ConstantPool::kFloatTag:
    case ConstantPool::kFieldTag:
    case ConstantPool::kMethodTag:
    case ConstantPool::kInterfaceMethodTag:
    case ConstantPool::kNameAndTypeTag:
    case 17:  // dynamic
    case 18:  // invoke dynamic
      return 5;
    case ConstantPool::kLongTag:
    case ConstantPool::kDoubleTag:
      return 9;
    case 15:  // method handle
      return 4;
    default:  // class, string, method type, module, package and unassigned tags
      return 3;
  }
}

// Takes, clears and drops a pending Java exception; true when there was one.
bool DropPendingPoolException() {
  // JNI forbids most calls while an exception is pending, so the lookups below call this straight
  // after a call that may throw, before the next one.
  JNIEnv* env = jni();
  if (!env->ExceptionCheck()) return false;
  jthrowable exception = env->ExceptionOccurred();
  env->ExceptionClear();
  if (exception != nullptr) env->DeleteLocalRef(exception);
  return true;
}

// The result outlives the current native frame and can be used from other threads. It also keeps
// the class from being unloaded, which would invalidate the field and method ids stored beside it.
jobject NewPoolGlobalRef(jclass cls) { return jni()->NewGlobalRef(cls); }

// The first signature-polymorphic method `name` of `cls`: one Object[] parameter, varargs and
// native. Fills its id, whether it is static, and its real descriptor.
bool FindPolymorphicMethod(jclass cls, const std::string& name, jmethodID* method,
                           bool* is_static, std::string* descriptor) {
  jvmtiEnv* env = jvmti();
  jint count = 0;
  jmethodID* methods = nullptr;
  if (env->GetClassMethods(cls, &count, &methods) != JVMTI_ERROR_NONE) return false;
  bool found = false;
  for (jint i = 0; i < count && !found; ++i) {
    char* method_name = nullptr;
    char* signature = nullptr;
    jint modifiers = 0;
    if (env->GetMethodName(methods[i], &method_name, &signature, nullptr) != JVMTI_ERROR_NONE) {
      // A failed GetMethodName has handed over no strings, so skipping the two Deallocate calls
      // leaks nothing.
      continue;
    }
    const bool modifiers_read =
        env->GetMethodModifiers(methods[i], &modifiers) == JVMTI_ERROR_NONE;
    // Copied because the JVMTI buffer is released at the end of this pass, while the descriptor
    // may go back to the caller.
    const std::string signature_text = signature != nullptr ? signature : "";
    // The return type is left out of the comparison, since it differs between such methods:
    // invokeExact returns Object and VarHandle.set returns void.
    if (modifiers_read && method_name != nullptr && name == method_name &&
        TrimReturnType(signature_text) == kPolymorphicParameters &&
        (modifiers & kVarargsModifier) != 0 && (modifiers & kNativeModifier) != 0) {
      *method = methods[i];
      *is_static = (modifiers & ClassMetadataReader::kStaticModifier) != 0;
      *descriptor = signature_text;
      found = true;
    }
    env->Deallocate(reinterpret_cast<unsigned char*>(method_name));
    env->Deallocate(reinterpret_cast<unsigned char*>(signature));
  }
  env->Deallocate(reinterpret_cast<unsigned char*>(methods));
  return found;
}

// Whether the methods JVMTI lists for `cls` (static initialisers included) hold no "<clinit>";
// false when they cannot be read.
bool HasNoStaticInitializer(jclass cls) {
  jvmtiEnv* env = jvmti();
  jint count = 0;
  jmethodID* methods = nullptr;
  if (env->GetClassMethods(cls, &count, &methods) != JVMTI_ERROR_NONE) return false;
  bool none = true;
  for (jint i = 0; i < count && none; ++i) {
    char* name = nullptr;
    if (env->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) {
      // A name that cannot be read might be the initialiser, so the answer becomes false; the
      // break still reaches the Deallocate of the method list.
      none = false;
      break;
    }
    none = name != nullptr && std::strcmp(name, "<clinit>") != 0;
    env->Deallocate(reinterpret_cast<unsigned char*>(name));
  }
  env->Deallocate(reinterpret_cast<unsigned char*>(methods));
  return none;
}

}  // namespace

bool IsClassInitialized(jclass cls) {
  jvmtiEnv* env = jvmti();
  jint status = 0;
  if (cls == nullptr || env->GetClassStatus(cls, &status) != JVMTI_ERROR_NONE) return false;
  // The status is a set of bits: verified 1, prepared 2, initialised 4, error 8, array 16,
  // primitive 32. An initialised class with status 7 is accepted here; one with status 3 is linked
  // but not initialised and goes on to the interface test below.
  if ((status & (JVMTI_CLASS_STATUS_INITIALIZED | JVMTI_CLASS_STATUS_ARRAY |
                 JVMTI_CLASS_STATUS_PRIMITIVE)) != 0) {
    return true;
  }
  // The JVM initialises an interface only to run its static initialiser, and initialising one
  // initialises no other; a linked interface without an initialiser (Comparable, most
  // application interfaces) is never initialised, and looking its members up runs nothing.
  if ((status & JVMTI_CLASS_STATUS_PREPARED) == 0 || (status & JVMTI_CLASS_STATUS_ERROR) != 0) {
    return false;
  }
  jboolean is_interface = JNI_FALSE;
  // An ordinary class stops here even if it has no static initialiser, because initialising it
  // would also initialise its superclass.
  if (env->IsInterface(cls, &is_interface) != JVMTI_ERROR_NONE || !is_interface) return false;
  return HasNoStaticInitializer(cls);
}

// Also runs for a copy that lost the race in Fetch and for one whose NewGlobalRef failed; in the
// latter case str is null.
ConstantPool::StringRef::~StringRef() {
  if (str != nullptr) jni()->DeleteGlobalRef(str);
}

// owner_cls is null for a reference made before the owner class was usable, so there is nothing to
// release then.
ConstantPool::FieldRef::~FieldRef() {
  if (owner_cls != nullptr) jni()->DeleteGlobalRef(owner_cls);
}

ConstantPool::MethodRef::~MethodRef() {
  if (owner_cls != nullptr) jni()->DeleteGlobalRef(owner_cls);
}

ConstantPool::~ConstantPool() {
  // Current and retired references never overlap, because Replace retires a reference only after
  // swapping it out of its entry. The order of deletion does not matter either: a field or method
  // reference points to its ClassRef but its destructor does not follow that pointer.
  for (int i = 0; i < count_; ++i) delete items_[i].ref.load(std::memory_order_acquire);
  Ref* retired = retired_.load(std::memory_order_acquire);
  while (retired != nullptr) {
    Ref* next = retired->next_retired;
    delete retired;
    retired = next;
  }
}

bool ConstantPool::Initialize(ByteSource class_file, int* end_offset) {
  int64_t offset = kFirstPoolEntryOffset;
  // The stored count is one more than the highest index, as index 0 is reserved. count_ and the
  // array size are set together, so an index below count_ is inside items_ even after a failed
  // walk; entries not reached keep type 0.
  count_ = class_file.ReadUInt16BE(kPoolCountOffset);
  items_ = std::make_unique<Item[]>(static_cast<size_t>(count_));
  for (int i = 1; i < count_;) {
    const uint8_t tag = class_file.ReadUInt8(offset);
    const int64_t length = PoolEntryLength(&class_file, offset, tag);
    items_[i].data = class_file.SubRange(offset, length);
    // Must come before the tag is read from data()[0], which needs at least one byte.
    if (items_[i].data.empty()) {
      LOG(WARNING) << "Failed to initialize constant pool item " << i;
      return false;
    }
    items_[i].type = items_[i].data.data()[0];
    offset += length;
    // Long and double entries take two indexes. With a long at index 4 the next entry is 6, and
    // item 5 keeps type 0 and no data. Stepping by one would shift the later indexes away from
    // those used in the bytecode.
    i += (tag == kLongTag || tag == kDoubleTag) ? 2 : 1;
  }
  *end_offset = static_cast<int>(std::min<int64_t>(offset, class_file.size()));
  // PoolEntryLength reads through a pointer to this same object, so a failed length read is
  // reported here too.
  return !class_file.error();
}

ConstantPool::Item* ConstantPool::GetConstantPoolItem(int index, Nullable<uint8_t> expected_tag) {
  if (index < 0 || index >= count_) {
    LOG(ERROR) << "Bad constant pool item " << index;
    return nullptr;
  }
  // Index 0 and the second index of a long or double pass the range check with type 0. The tag
  // comparison is what rejects them, so a caller that gives no expected tag must look at the type
  // itself, as GetMethod does.
  Item* item = &items_[index];
  if (expected_tag.has_value && expected_tag.value != item->type) {
    LOG(ERROR) << "Constant pool item " << index << " has type " << static_cast<int>(item->type)
               << ", expected " << static_cast<int>(expected_tag.value);
    return nullptr;
  }
  return item;
}

uint8_t ConstantPool::GetType(int index) {
  if (index < 0 || index >= count_) {
    LOG(ERROR) << "Bad constant pool item " << index;
    return 0;
  }
  return items_[index].type;
}

const ConstantPool::Utf8Ref* ConstantPool::GetUtf8(int index) {
  return Fetch<Utf8Ref>(GetConstantPoolItem(index, Nullable<uint8_t>(kUtf8Tag)),
                        [this](uint8_t tag, ByteSource data) { return NewUtf8(tag, data); });
}

// The tag check on each step also bounds the recursion: a class entry leads to a text entry, which
// leads nowhere. A class entry whose name index points back at itself fails the text check instead
// of looping.
const ConstantPool::ClassRef* ConstantPool::GetClass(int index) {
  return Fetch<ClassRef>(GetConstantPoolItem(index, Nullable<uint8_t>(kClassTag)),
                         [this](uint8_t tag, ByteSource data) { return NewClass(tag, data); });
}

const ConstantPool::StringRef* ConstantPool::GetString(int index) {
  return Fetch<StringRef>(GetConstantPoolItem(index, Nullable<uint8_t>(kStringTag)),
                          [this](uint8_t tag, ByteSource data) { return NewString(tag, data); });
}

const ConstantPool::NameAndTypeRef* ConstantPool::GetNameAndType(int index) {
  return Fetch<NameAndTypeRef>(
      GetConstantPoolItem(index, Nullable<uint8_t>(kNameAndTypeTag)),
      [this](uint8_t tag, ByteSource data) { return NewNameAndType(tag, data); });
}

const ConstantPool::FieldRef* ConstantPool::GetField(int index) {
  Item* item = GetConstantPoolItem(index, Nullable<uint8_t>(kFieldTag));
  auto factory = [this](uint8_t tag, ByteSource data) { return NewField(tag, data); };
  const FieldRef* ref = Fetch<FieldRef>(item, factory);
  // A non-null result implies a non-null item, which the lines below rely on.
  if (ref == nullptr || ref->is_found) return ref;
  // Resolved while its class was not usable: the class may be by now.
  std::unique_ptr<Ref> fresh = factory(item->type, item->data);
  // If the second attempt fails or the class is still not usable, the new copy is dropped and the
  // published not-found reference is returned, so callers keep seeing the same pointer until a
  // found one exists.
  if (fresh == nullptr || !static_cast<FieldRef*>(fresh.get())->is_found) return ref;
  return Replace<FieldRef>(item, const_cast<FieldRef*>(ref), std::move(fresh));
}

const ConstantPool::MethodRef* ConstantPool::GetMethod(int index) {
  Item* item = GetConstantPoolItem(index);
  if (item == nullptr) return nullptr;
  // Checked before the cache: an entry of another tag may hold a reference of another kind.
  if (item->type != kMethodTag && item->type != kInterfaceMethodTag) {
    LOG(ERROR) << "Unexpected constant pool item type " << static_cast<int>(item->type);
    return nullptr;
  }
  auto factory = [this](uint8_t tag, ByteSource data) { return NewMethod(tag, data); };
  const MethodRef* ref = Fetch<MethodRef>(item, factory);
  if (ref == nullptr || ref->is_found) return ref;
  // Repeats the whole resolution, since the owner class may have been initialised since the last
  // call. Until that succeeds, each call on such an entry pays for a new attempt.
  std::unique_ptr<Ref> fresh = factory(item->type, item->data);
  if (fresh == nullptr || !static_cast<MethodRef*>(fresh.get())->is_found) return ref;
  return Replace<MethodRef>(item, const_cast<MethodRef*>(ref), std::move(fresh));
}

// An entry moves at most from empty to not found to found, or straight from empty to found,
// because callers pass a not-found `stale` and a found `fresh`. If the swap fails, `expected`
// therefore holds the found reference of the winning thread, and `fresh` is destroyed with its
// global reference. The release half of the swap makes the fields of `fresh` visible to the
// acquire load in Fetch.
template <typename T>
const T* ConstantPool::Replace(Item* item, Ref* stale, std::unique_ptr<Ref> fresh) {
  Ref* expected = stale;
  if (item->ref.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    // Only the thread whose swap succeeded gets here, so a reference is retired once and its
    // next_retired has one writer. Keeping it allocated also means its address cannot be reused
    // while another thread still compares against it.
    Retire(stale);
    return static_cast<const T*>(fresh.release());
  }
  return static_cast<const T*>(expected);  // another thread replaced it first
}

void ConstantPool::Retire(Ref* ref) {
  // A relaxed load is enough because the old head is linked to but not read through. A failed
  // exchange reloads head, and the loop links `ref` to the new one before trying again. Nothing is
  // taken off the list until the destructor runs.
  Ref* head = retired_.load(std::memory_order_relaxed);
  do {
    ref->next_retired = head;
  } while (!retired_.compare_exchange_weak(head, ref, std::memory_order_release,
                                           std::memory_order_relaxed));
}

bool ConstantPool::ReadNumberBits(int index, uint8_t tag, bool wide, uint64_t* bits) {
  Item* item = GetConstantPoolItem(index, Nullable<uint8_t>(tag));
  if (item == nullptr) return false;
  // Reads go through a local copy, so the error state of a short read does not land in the entry
  // that other threads share.
  ByteSource data = item->data;
  *bits = wide ? data.ReadUInt64BE(1) : data.ReadUInt32BE(1);
  return !data.error();
}

Nullable<int32_t> ConstantPool::GetInteger(int index) {
  uint64_t bits;
  if (!ReadNumberBits(index, kIntegerTag, false, &bits)) return {};
  // Narrowing first keeps the 32 bits as stored: 0xFFFFFFFF becomes -1, not 4294967295.
  return Nullable<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(bits)));
}

Nullable<float> ConstantPool::GetFloat(int index) {
  uint64_t bits;
  if (!ReadNumberBits(index, kFloatTag, false, &bits)) return {};
  const uint32_t narrow = static_cast<uint32_t>(bits);
  float value;
  // Copies the bit pattern instead of converting the number: 0x3F800000 gives 1.0f, where a cast
  // would give 1065353216.0f.
  std::memcpy(&value, &narrow, sizeof(value));
  return Nullable<float>(value);
}

Nullable<int64_t> ConstantPool::GetLong(int index) {
  uint64_t bits;
  // `index` must be the first of the two indexes a long takes; the second has type 0 and gives an
  // empty result.
  if (!ReadNumberBits(index, kLongTag, true, &bits)) return {};
  return Nullable<int64_t>(static_cast<int64_t>(bits));
}

Nullable<double> ConstantPool::GetDouble(int index) {
  uint64_t bits;
  if (!ReadNumberBits(index, kDoubleTag, true, &bits)) return {};
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return Nullable<double>(value);
}

std::shared_ptr<ClassIndexer::Type> ConstantPool::TypeOf(const std::string& signature) {
  const JSignature parsed = JSignatureFromSignature(signature);
  // Field descriptors can name a primitive, such as "I" for int, while NewClass passes only object
  // and array signatures.
  if (parsed.type == JType::Object) return class_indexer_->GetReference(parsed.object_signature);
  return class_indexer_->GetPrimitiveType(parsed.type);
}

std::unique_ptr<ConstantPool::Ref> ConstantPool::NewUtf8(uint8_t, ByteSource data) {
  const int64_t length = data.ReadUInt16BE(1);
  // The entry was clipped to the class bytes, so its stated length may exceed what is there. A
  // length of 5 needs 8 bytes with the header; without this test the view would run past the end.
  if (data.error() || data.size() < kUtf8HeaderBytes + length) {
    LOG(ERROR) << "Bad UTF-8 string in constant pool";
    return nullptr;
  }
  return std::make_unique<Utf8Ref>(reinterpret_cast<const char*>(data.data()) + kUtf8HeaderBytes,
                                   static_cast<int32_t>(length));
}

std::unique_ptr<ConstantPool::Ref> ConstantPool::NewClass(uint8_t, ByteSource data) {
  const uint16_t name_index = data.ReadUInt16BE(1);
  if (data.error()) return nullptr;
  const Utf8Ref* name = GetUtf8(name_index);
  if (name == nullptr) return nullptr;
  std::string signature = name->str();
  // Internal names become object signatures; array descriptors already are signatures. A
  // one-letter class name of the unnamed package is a class name like any other.
  if (signature.empty() || signature[0] != '[') signature = "L" + signature + ";";
  auto ref = std::make_unique<ClassRef>();
  ref->name = *name;
  ref->type = TypeOf(signature);
  if (ref->type == nullptr) {
    LOG(ERROR) << "Failed to obtain type reference from " << signature;
    return nullptr;
  }
  return ref;
}

std::unique_ptr<ConstantPool::Ref> ConstantPool::NewString(uint8_t, ByteSource data) {
  const uint16_t string_index = data.ReadUInt16BE(1);
  if (data.error()) return nullptr;
  const Utf8Ref* utf8 = GetUtf8(string_index);
  if (utf8 == nullptr) return nullptr;
  // NewStringUTF needs a terminated string and the text in the class bytes has no terminator,
  // hence the copy. Modified UTF-8 writes U+0000 as the two bytes C0 80, so c_str() does not cut
  // such text short.
  const std::string text = utf8->str();
  JNIEnv* env = jni();
  jstring local = env->NewStringUTF(text.c_str());
  if (local == nullptr) {
    // A failed allocation leaves an exception pending; left there, it would surface in whatever
    // Java code runs next on this thread.
    DropPendingPoolException();
    LOG(ERROR) << "UTF-8 string could not be constructed";
    return nullptr;
  }
  auto ref = std::make_unique<StringRef>();
  ref->utf8 = *utf8;
  ref->str = env->NewGlobalRef(local);
  // Released at once because many strings may be resolved within one native frame, where local
  // references would pile up.
  env->DeleteLocalRef(local);
  if (ref->str == nullptr) return nullptr;
  return ref;
}

std::unique_ptr<ConstantPool::Ref> ConstantPool::NewNameAndType(uint8_t, ByteSource data) {
  const uint16_t name_index = data.ReadUInt16BE(1);
  const uint16_t descriptor_index = data.ReadUInt16BE(3);
  if (data.error()) return nullptr;
  const Utf8Ref* name = GetUtf8(name_index);
  const Utf8Ref* descriptor = GetUtf8(descriptor_index);
  if (name == nullptr || descriptor == nullptr) return nullptr;
  auto ref = std::make_unique<NameAndTypeRef>();
  // The copies point into the class bytes and not into the text entry's reference, so they do not
  // depend on it.
  ref->name = *name;
  ref->descriptor = *descriptor;
  return ref;
}

// There are three outcomes. Null means a malformed entry, a failed lookup or a failed global
// reference, and nothing is published. A reference with is_found false carries the symbolic part
// while the owner class is not usable. With is_found true the ids are filled in as well.
std::unique_ptr<ConstantPool::Ref> ConstantPool::NewField(uint8_t, ByteSource data) {
  const uint16_t class_index = data.ReadUInt16BE(1);
  const uint16_t name_and_type_index = data.ReadUInt16BE(3);
  if (data.error()) return nullptr;
  const ClassRef* owner = GetClass(class_index);
  const NameAndTypeRef* name_and_type = GetNameAndType(name_and_type_index);
  if (owner == nullptr || name_and_type == nullptr) return nullptr;

  auto ref = std::make_unique<FieldRef>();
  // A plain pointer is enough: class references are never replaced, so this one lives as long as
  // the pool.
  ref->owner = owner;
  ref->field_name = name_and_type->name.str();
  const std::string descriptor = name_and_type->descriptor.str();
  ref->field_type = TypeOf(descriptor);
  if (ref->field_type == nullptr) {
    LOG(ERROR) << "Failed to obtain field type reference from " << descriptor;
    return nullptr;
  }
  jclass owner_class = owner->type->FindClass();
  // Looking a member up initialises its class: only an initialised class is asked.
  if (owner_class == nullptr || !IsClassInitialized(owner_class)) return ref;
  ref->owner_cls = NewPoolGlobalRef(owner_class);
  if (ref->owner_cls == nullptr) return nullptr;

  JNIEnv* env = jni();
  jclass cls = static_cast<jclass>(ref->owner_cls);
  // The entry does not say whether the field is static, so both lookups are made and a miss in one
  // of them is normal. Each miss raises a Java error that must be cleared before the next JNI
  // call.
  jfieldID instance_id = env->GetFieldID(cls, ref->field_name.c_str(), descriptor.c_str());
  if (DropPendingPoolException()) instance_id = nullptr;
  jfieldID static_id = env->GetStaticFieldID(cls, ref->field_name.c_str(), descriptor.c_str());
  if (DropPendingPoolException()) static_id = nullptr;
  if (instance_id == nullptr && static_id == nullptr) {
    LOG(ERROR) << "Field not available, class = " << owner->type->GetSignature()
               << ", field name = " << ref->field_name << ", field type = " << descriptor;
    // Returning here destroys `ref`, whose destructor releases the global reference taken above.
    return nullptr;
  }
  ref->instance_field_id = instance_id;
  ref->static_field_id = static_id;
  ref->is_found = true;
  return ref;
}

std::unique_ptr<ConstantPool::Ref> ConstantPool::NewMethod(uint8_t tag, ByteSource data) {
  if (tag != kMethodTag && tag != kInterfaceMethodTag) {
    LOG(ERROR) << "Unexpected constant pool item type " << static_cast<int>(tag);
    return nullptr;
  }
  const uint16_t class_index = data.ReadUInt16BE(1);
  const uint16_t name_and_type_index = data.ReadUInt16BE(3);
  if (data.error()) return nullptr;
  const ClassRef* owner = GetClass(class_index);
  const NameAndTypeRef* name_and_type = GetNameAndType(name_and_type_index);
  if (owner == nullptr || name_and_type == nullptr) return nullptr;

  auto ref = std::make_unique<MethodRef>();
  ref->owner = owner;
  const std::string name = name_and_type->name.str();
  std::string descriptor = name_and_type->descriptor.str();
  // Parsed before the class is looked up, so a not-found reference already carries the argument
  // and return types.
  if (!ParseJMethodSignature(descriptor, &ref->method_signature)) {
    LOG(ERROR) << "bad method signature " << descriptor;
    return nullptr;
  }
  jclass owner_class = owner->type->FindClass();
  if (owner_class == nullptr || !IsClassInitialized(owner_class)) return ref;
  ref->owner_cls = NewPoolGlobalRef(owner_class);
  if (ref->owner_cls == nullptr) return nullptr;

  JNIEnv* env = jni();
  jclass cls = static_cast<jclass>(ref->owner_cls);
  jmethodID instance_id = env->GetMethodID(cls, name.c_str(), descriptor.c_str());
  if (DropPendingPoolException()) instance_id = nullptr;
  jmethodID static_id = env->GetStaticMethodID(cls, name.c_str(), descriptor.c_str());
  if (DropPendingPoolException()) static_id = nullptr;
  // A MethodRef has room for one id, unlike a FieldRef, so a name and descriptor that match both
  // kinds cannot be represented.
  if (instance_id != nullptr && static_id != nullptr) {
    LOG(ERROR) << "Both static and instance method found";
    return nullptr;
  }
  const std::string& owner_signature = owner->type->GetSignature();
  // A call to MethodHandle.invokeExact carries the types of its call site, such as "(I)I", while
  // the method is declared with one Object[] parameter. The lookup by descriptor therefore misses,
  // and the method is searched for by name.
  if (instance_id == nullptr && static_id == nullptr &&
      (owner_signature == kMethodHandleSignature || owner_signature == kVarHandleSignature)) {
    jmethodID polymorphic = nullptr;
    bool is_static = false;
    // This overwrites `descriptor` with the declared one, which then goes into the metadata;
    // method_signature was parsed earlier and keeps the types of the call site.
    if (FindPolymorphicMethod(cls, name, &polymorphic, &is_static, &descriptor)) {
      (is_static ? static_id : instance_id) = polymorphic;
    }
  }
  if (instance_id == nullptr && static_id == nullptr) {
    LOG(ERROR) << "Method not available, class = " << owner_signature
               << ", method name = " << name << ", method signature = " << descriptor;
    return nullptr;
  }
  ClassMetadataReader::Method metadata;
  metadata.class_signature = JSignature{owner->type->GetType(), owner_signature};
  metadata.name = name;
  metadata.signature = descriptor;
  // Just the static bit is recorded, derived from which lookup succeeded; the method's other
  // modifiers are not in the metadata.
  metadata.modifiers = static_id != nullptr ? ClassMetadataReader::kStaticModifier : 0;
  ref->metadata = Nullable<ClassMetadataReader::Method>(std::move(metadata));
  ref->method_id = static_id != nullptr ? static_id : instance_id;
  ref->is_found = true;
  return ref;
}

}  // namespace zuraradi::zuvo
