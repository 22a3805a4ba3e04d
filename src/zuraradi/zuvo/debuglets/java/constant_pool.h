// ConstantPool: the constant pool of one parsed class file. Initialize only splits the pool into
// its entries; an entry is decoded ("resolved") the first time somebody asks for it and the
// result is kept in the entry for the life of the class file. Resolving ties the symbolic entry to
// the running JVM: a class becomes a type handle of the class indexer, a field or method of a
// loaded, initialised class becomes a JNI identifier, a string constant a global reference.
//
// Class files are shared by every thread through the class-files cache, so resolution takes no
// lock: an entry's reference is published once by compare-and-swap and the losing thread deletes
// its own copy. The one exception is a field or method entry resolved while its class was not yet
// usable (not loaded, or not initialised): that reference is "not found" and is resolved again on
// its next use; a found one replaces it by compare-and-swap, and the replaced one is kept, still
// valid for whoever holds it, until the pool goes.
//
// Resolved references that name text point into the class bytes; they live exactly as long as the
// bytes the pool was initialised over.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CONSTANT_POOL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CONSTANT_POOL_H_

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/byte_source.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/nullable.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// Whether looking members of `cls` up through JNI runs no Java code: JNI Get[Static]FieldID and
// Get[Static]MethodID initialise the class first, running its static initialiser. True for a class
// whose JVMTI status says initialised, for array and primitive classes, and for a linked interface
// without a static initialiser (the JVM never initialises those, and initialising one runs
// nothing); false otherwise and when the status cannot be read.
bool IsClassInitialized(jclass cls);

class ConstantPool {
 public:
  // Tags of the entries this pool resolves.
  static constexpr uint8_t kUtf8Tag = 1;
  static constexpr uint8_t kIntegerTag = 3;
  static constexpr uint8_t kFloatTag = 4;
  static constexpr uint8_t kLongTag = 5;
  static constexpr uint8_t kDoubleTag = 6;
  static constexpr uint8_t kClassTag = 7;
  static constexpr uint8_t kStringTag = 8;
  static constexpr uint8_t kFieldTag = 9;
  static constexpr uint8_t kMethodTag = 10;
  static constexpr uint8_t kInterfaceMethodTag = 11;
  static constexpr uint8_t kNameAndTypeTag = 12;

  // Base of every resolved reference: the entry owns it and deletes it through this.
  struct Ref {
    virtual ~Ref() = default;
    Ref* next_retired = nullptr;  // chain of references replaced by a later resolution
  };

  // Modified UTF-8 text inside the class bytes, not terminated.
  struct Utf8Ref : Ref {
    Utf8Ref() = default;
    Utf8Ref(const char* d, int32_t n) : data(d), length(n) {}
    Utf8Ref(const Utf8Ref& other) : Ref(), data(other.data), length(other.length) {}
    Utf8Ref& operator=(const Utf8Ref& other) {
      data = other.data;
      length = other.length;
      return *this;
    }

    std::string_view view() const { return std::string_view(data, static_cast<size_t>(length)); }
    std::string str() const { return std::string(view()); }

    const char* data = nullptr;
    int32_t length = 0;
  };

  struct ClassRef : Ref {
    Utf8Ref name;  // the internal name or array descriptor of the entry
    std::shared_ptr<ClassIndexer::Type> type;
  };

  struct StringRef : Ref {
    ~StringRef() override;
    Utf8Ref utf8;
    jobject str = nullptr;  // global reference to a java.lang.String of the text
  };

  struct NameAndTypeRef : Ref {
    Utf8Ref name;
    Utf8Ref descriptor;
  };

  struct FieldRef : Ref {
    ~FieldRef() override;
    const ClassRef* owner = nullptr;
    std::string field_name;
    std::shared_ptr<ClassIndexer::Type> field_type;
    // False while the owner class is not loaded or not initialised; owner_cls and the field ids
    // are set only when true.
    bool is_found = false;
    jobject owner_cls = nullptr;  // global reference to the owner class, or null
    // The instance field and the static field of the name and type that JNI finds from the owner;
    // at least one is set once found. A class may declare a field of one kind that hides an
    // inherited field of the other: the instruction says which one it means (getfield and
    // putfield the instance field, getstatic and putstatic the static one).
    jfieldID instance_field_id = nullptr;
    jfieldID static_field_id = nullptr;
  };

  struct MethodRef : Ref {
    ~MethodRef() override;
    const ClassRef* owner = nullptr;
    JMethodSignature method_signature;
    // False while the owner class is not loaded or not initialised; metadata, owner_cls and
    // method_id are set only when true.
    bool is_found = false;
    // The owner's signature, the name, the descriptor (for a signature-polymorphic method the
    // real one) and modifiers 8 for a static method, else 0.
    Nullable<ClassMetadataReader::Method> metadata;
    jobject owner_cls = nullptr;  // global reference to the owner class, or null
    jmethodID method_id = nullptr;
  };

  struct Item {
    uint8_t type = 0;
    ByteSource data;  // from the tag byte to the end of the entry, clipped to the class bytes
    std::atomic<Ref*> ref{nullptr};
  };

  // `class_indexer` is not owned and outlives the pool.
  explicit ConstantPool(ClassIndexer* class_indexer) : class_indexer_(class_indexer) {}
  ~ConstantPool();
  ConstantPool(const ConstantPool&) = delete;
  ConstantPool& operator=(const ConstantPool&) = delete;

  // Splits the pool of the class file `class_file` into entries; `*end_offset` receives the
  // offset just after the pool. False (and a warning) when an entry lies outside the bytes.
  bool Initialize(ByteSource class_file, int* end_offset);

  // The entry at `index`, or null (and an error line) for a bad index or, when `expected_tag` has
  // a value, for an entry of another tag.
  Item* GetConstantPoolItem(int index, Nullable<uint8_t> expected_tag = {});
  // The tag of the entry at `index`; 0 for a bad index.
  uint8_t GetType(int index);
  int size() const { return count_; }

  // The entry's reference, made by `factory(tag, data)` (an owned `T` or null) on first use and
  // kept from then on. Null for a null item or a failed resolution (tried again next time).
  template <typename T, typename Factory>
  const T* Fetch(Item* item, Factory factory);

  const Utf8Ref* GetUtf8(int index);
  const ClassRef* GetClass(int index);
  const StringRef* GetString(int index);
  const NameAndTypeRef* GetNameAndType(int index);
  const FieldRef* GetField(int index);
  const MethodRef* GetMethod(int index);

  // Decoded on every call, not kept.
  Nullable<int32_t> GetInteger(int index);
  Nullable<float> GetFloat(int index);
  Nullable<int64_t> GetLong(int index);
  Nullable<double> GetDouble(int index);

 private:
  std::unique_ptr<Ref> NewUtf8(uint8_t tag, ByteSource data);
  std::unique_ptr<Ref> NewClass(uint8_t tag, ByteSource data);
  std::unique_ptr<Ref> NewString(uint8_t tag, ByteSource data);
  std::unique_ptr<Ref> NewNameAndType(uint8_t tag, ByteSource data);
  std::unique_ptr<Ref> NewField(uint8_t tag, ByteSource data);
  std::unique_ptr<Ref> NewMethod(uint8_t tag, ByteSource data);
  // The type handle of a JNI type signature, or null.
  std::shared_ptr<ClassIndexer::Type> TypeOf(const std::string& signature);
  // Publishes `fresh` in place of the not-found reference `stale`, which is retired.
  template <typename T>
  const T* Replace(Item* item, Ref* stale, std::unique_ptr<Ref> fresh);
  void Retire(Ref* ref);
  // The bits of a numeric entry with `tag`: four bytes, or eight when `wide`. False when the
  // index is not such an entry or its bytes run short.
  bool ReadNumberBits(int index, uint8_t tag, bool wide, uint64_t* bits);

  ClassIndexer* const class_indexer_;
  int count_ = 0;
  std::unique_ptr<Item[]> items_;
  std::atomic<Ref*> retired_{nullptr};
};

template <typename T, typename Factory>
const T* ConstantPool::Fetch(Item* item, Factory factory) {
  if (item == nullptr) {
    LOG(ERROR) << "Null constant pool item";
    return nullptr;
  }
  Ref* published = item->ref.load(std::memory_order_acquire);
  if (published != nullptr) return static_cast<const T*>(published);
  std::unique_ptr<Ref> fresh(factory(item->type, item->data));
  if (fresh == nullptr) {
    LOG(ERROR) << "Failed to resolve constant pool item of type " << static_cast<int>(item->type);
    return nullptr;
  }
  if (item->ref.compare_exchange_strong(published, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return static_cast<const T*>(fresh.release());
  }
  return static_cast<const T*>(published);  // another thread won; `fresh` goes
}

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CONSTANT_POOL_H_
