// InstanceFieldReader: reads one instance field of objects of a class. A reader knows the field's
// name and declared type; the source object comes with each read. Callers refuse a null object
// before reading.
//
// A reader may carry a read error instead of reading (a value hidden by the data-visibility
// policy): reading it yields that message unchanged.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READER_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class InstanceFieldReader {
 public:
  virtual ~InstanceFieldReader() = default;

  virtual std::unique_ptr<InstanceFieldReader> Clone() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const JSignature& GetStaticType() const = 0;
  // Reads the field of `source` (not null) into `result` (releasing what it held) and returns
  // true; otherwise returns false with `error` set and `result` untouched.
  virtual bool ReadValue(jobject source, JVariant* result, FormatMessageModel* error) const = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READER_H_
