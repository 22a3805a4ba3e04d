// MethodLocals: the cache of local-variable readers per method, built from JVMTI's local-variable
// table the first time a method is asked for and kept until the JVM unloads the method's compiled
// code (JvmtiOnCompiledMethodUnload), when its method id may stop being valid.
//
// An entry lists a reader per entry of the table ("this" of an instance method included), in the
// table's order, less those the data-visibility policy hides; a variable whose value alone is
// hidden gets a reader that yields the policy's reason. A variable is an argument when its slot
// lies below the method's arguments size. An instance method's entry also has the reader of
// "this" apart (slot 0, defined everywhere).
//
// A method without debug information or without bytecode (abstract, native) gets a stored entry
// without locals. A failure before the table is read (declaring class, method name) or an
// unexpected table error gives an empty entry that is not stored, so the next call tries again.
//
// Entries are immutable once built and shared: a caller keeps using its entry after an unload
// dropped it from the cache.
//
// Thread safety: any thread may ask at once; the cache's mutex guards the map and is not held
// while an entry is built (two threads may build the same entry; the first stored wins and both
// get it).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_LOCALS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_LOCALS_H_

#include <jni.h>

#include <map>
#include <memory>
#include <vector>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"

namespace zuraradi::zuvo {

class MethodLocals {
 public:
  struct Entry {
    std::vector<std::unique_ptr<LocalVariableReader>> locals;
    std::unique_ptr<LocalVariableReader> local_instance;  // "this"; null for static methods
  };

  // `policy` is not owned and may be null (nothing hidden).
  explicit MethodLocals(DataVisibilityPolicy* policy) : policy_(policy) {}
  MethodLocals(const MethodLocals&) = delete;
  MethodLocals& operator=(const MethodLocals&) = delete;
  virtual ~MethodLocals() = default;

  // The method's entry; never null.
  virtual std::shared_ptr<const Entry> GetLocalVariables(jmethodID method);
  // Drops the entry of `method`.
  void JvmtiOnCompiledMethodUnload(jmethodID method);

 private:
  // The method's entry, or null when it cannot be built now.
  std::shared_ptr<const Entry> LoadEntry(jmethodID method);
  static std::unique_ptr<LocalVariableReader> LoadLocalInstance(jclass cls, jmethodID method);

  DataVisibilityPolicy* const policy_;
  core::Mutex mu_;
  std::map<jmethodID, std::shared_ptr<const Entry>> entries_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_LOCALS_H_
