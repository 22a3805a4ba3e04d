// The expression tests' frames: the Java classes of testdata/expressions, loaded and initialised
// once per test process through a class loader of their own, and a probe that runs test code at
// the call of Frames.probe(), a native method, against the frame of the fixture method that
// called it (depth 1 of the calling thread).
//
// A FrameProbe owns the evaluation services of a test (class index, method locals, class
// metadata and a class-path lookup whose answers the test sets); its class index records every
// class prepared when the probe is made, the fixture classes included. The local references a
// test makes while its probe lives are released with the probe.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_TEST_FRAMES_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_TEST_FRAMES_H_

#include <jni.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo::testing {

// The class of dotted binary name `name` ("com.vornel.zuvoexpr.Frames$Inner", "Process") from
// the expression classes, loaded and initialised; a global reference kept for the process.
jclass ExpressionTestClass(const char* name);

inline constexpr char kFramesSignature[] = "Lcom/vornel/zuvoexpr/Frames;";

// A class-path lookup whose FindClassesByName answers come from `candidates` (none for a name
// that is not there).
class CandidatesClassPathLookup : public ClassPathLookup {
 public:
  void ResolveSourceLocation(const std::string&, int, ResolvedSourceLocation*) override {}
  std::vector<std::string> FindClassesByName(const std::string& class_name) override;
  std::string ComputeDebuggeeUniquifier(const std::string&) override { return ""; }
  std::set<std::string> ReadApplicationResource(const std::string&) override { return {}; }

  std::map<std::string, std::vector<std::string>> candidates;
};

class FrameProbe {
 public:
  // What runs at the probe: the factory of the calling frame's method and location, and the
  // context that reads that frame. It runs inside a native method: its checks must not throw
  // (EXPECT, never REQUIRE).
  using Body = std::function<void(ReadersFactory* factory, const EvaluationContext& context)>;

  FrameProbe();
  ~FrameProbe();
  FrameProbe(const FrameProbe&) = delete;
  FrameProbe& operator=(const FrameProbe&) = delete;

  // Calls the static method `method` ("()V", or "(I)V" given 0) of Frames and runs `body` at its
  // probe.
  void RunStatic(const char* method, const Body& body);
  // Calls the instance method `method` ("()V") of a new Frames and runs `body` at its probe.
  void RunInstance(const char* method, const Body& body);

  // Compiles each expression at the probe of the method and evaluates it there; one text per
  // expression (see ShowCompiled).
  std::vector<std::string> EvaluateStatic(const char* method,
                                          const std::vector<std::string>& expressions);
  std::vector<std::string> EvaluateInstance(const char* method,
                                            const std::vector<std::string>& expressions);

  // The id of the method `method` (signature `signature`) of Frames, for factories that read no
  // frame.
  jmethodID FramesMethod(const char* method, const char* signature, bool is_static);

  JvmEvaluators evaluators;
  JvmClassIndexer indexer;
  MethodLocals method_locals{nullptr};
  JvmClassMetadataReader class_metadata_reader;
  CandidatesClassPathLookup class_path_lookup;
};

// "compile error: <format> <parameters...>", or the value evaluated in `context`: "int 5",
// "string \"text\"", "object <type name>", "object null", "error: <format> <parameters...>".
// A Java exception left pending is reported and cleared (" +pending").
std::string ShowCompiled(const CompiledExpression& compiled, const EvaluationContext& context);
// The value as ShowCompiled writes it.
std::string ShowJavaValue(const ErrorOr<JVariant>& value);

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_TEST_FRAMES_H_
