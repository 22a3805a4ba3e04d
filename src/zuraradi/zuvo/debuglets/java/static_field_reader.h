// StaticFieldReader: reads one static field of a class. A reader knows the field's name and
// declared type and keeps its class reachable until ReleaseRef or its destruction.
//
// A reader may carry a read error instead of reading (a value hidden by the data-visibility
// policy): reading it yields that message unchanged.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class StaticFieldReader {
 public:
  virtual ~StaticFieldReader() = default;

  // Drops the reader's reference to its class early, so that the reader no longer keeps the class
  // loaded; reads fail afterwards. Must not run at the same time as a read of the same reader.
  virtual void ReleaseRef() = 0;
  virtual std::unique_ptr<StaticFieldReader> Clone() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const JSignature& GetStaticType() const = 0;
  // Reads the field into `result` (releasing what it held) and returns true; otherwise returns
  // false with `error` set and `result` untouched.
  virtual bool ReadValue(JVariant* result, FormatMessageModel* error) const = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_
