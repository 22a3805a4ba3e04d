// MethodLocals: the cache of local-variable readers per method, built from JVMTI's local-variable
// table the first time a method is asked for and kept until the JVM unloads the method's compiled
// code (JvmtiOnCompiledMethodUnload), when its method id may stop being valid.
//
// An entry lists a reader per entry of the table ("this" of an instance method included), in the
// table's order, less those the data-visibility policy hides; a variable whose value alone is
// hidden gets a reader that yields the policy's reason. A variable is an argument when its slot
// lies below the method's arguments size. An instance method's entry also has the reader of
// "this" apart (slot 0, defined everywhere).
// A method without a readable table (compiled without local-variable information) has an empty
// entry.
//
// Thread safety: any thread may ask at once; the cache's mutex guards the map and is not held
// while an entry is built (two threads may build the same entry; the first stored wins).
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

  // The method's entry; never null.
  std::shared_ptr<const Entry> GetLocalVariables(jmethodID method);
  // Drops the entry of `method`.
  void JvmtiOnCompiledMethodUnload(jmethodID method);

 private:
  std::shared_ptr<const Entry> BuildEntry(jmethodID method);

  DataVisibilityPolicy* const policy_;
  core::Mutex mu_;
  std::map<jmethodID, std::shared_ptr<const Entry>> entries_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_LOCALS_H_
