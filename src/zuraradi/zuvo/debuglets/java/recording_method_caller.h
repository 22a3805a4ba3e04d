// A method caller for tests: it calls nothing, records every call it is asked for (the method
// record, the receiver and the argument values) and answers each with the scripted value or
// message. The recorded values hold JNI references of the thread that made them: keep the caller
// inside the local frame where it is used.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_RECORDING_METHOD_CALLER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_RECORDING_METHOD_CALLER_H_

#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"

namespace zuraradi::zuvo::testing {

class RecordingMethodCaller : public MethodCaller {
 public:
  struct Call {
    ClassMetadataReader::Method method;
    JVariant source;
    std::vector<JVariant> arguments;
  };

  // Every later call returns a copy of `value`.
  void AnswerWith(JVariant value) {
    answer_value_ = std::move(value);
    answer_error_ = FormatMessageModel{};
  }
  // Every later call fails with `message`.
  void AnswerWith(FormatMessageModel message) { answer_error_ = std::move(message); }

  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata, const JVariant& source,
                           std::vector<JVariant> arguments) override {
    calls.push_back(Call{metadata, source, std::move(arguments)});
    if (!answer_error_.format.empty()) return answer_error_;
    return JVariant(answer_value_);
  }

  std::vector<Call> calls;

 private:
  JVariant answer_value_;  // void until scripted
  FormatMessageModel answer_error_;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_RECORDING_METHOD_CALLER_H_
