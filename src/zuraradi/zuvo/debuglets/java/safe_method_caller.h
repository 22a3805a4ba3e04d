// SafeMethodCaller: the method caller of expressions and pretty printers, made for one use under
// the quota of its call-site kind. So far it refuses every call with "Calling $0 is not allowed",
// $0 naming the method as class.method: no method runs on behalf of the debugger.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_

#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"

namespace zuraradi::zuvo {

class ClassIndexer;

inline constexpr char MethodNotSafe[] = "Calling $0 is not allowed";

class SafeMethodCaller : public MethodCaller {
 public:
  // None of the pointers is owned; all outlive the caller.
  SafeMethodCaller(const Config* config, Config::MethodCallQuota quota, ClassIndexer* class_indexer,
                   ClassFilesCache* class_files_cache)
      : config_(config),
        quota_(quota),
        class_indexer_(class_indexer),
        class_files_cache_(class_files_cache) {}

  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata, const JVariant& source,
                           std::vector<JVariant> arguments) override;

  const Config::MethodCallQuota& quota() const { return quota_; }

 private:
  const Config* const config_;
  const Config::MethodCallQuota quota_;
  ClassIndexer* const class_indexer_;
  ClassFilesCache* const class_files_cache_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_
