// ArrayReader: reads one element of a Java array for the array index expression. One reader
// exists per primitive element type and one for all reference element types; the readers factory
// picks it from the array's static type when the expression compiles. Readers have no state.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_READER_H_

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

namespace zuraradi::zuvo {

class ArrayReader {
 public:
  virtual ~ArrayReader() = default;

  // The element of `array` (an object value) at `index` (a long value), or the message saying
  // why there is none: a null array, an index out of bounds (the JVM's exception, taken and
  // cleared), or values of the wrong kinds. An index outside the int range is out of bounds,
  // never narrowed to another element.
  virtual ErrorOr<JVariant> ReadValue(const JVariant& array, const JVariant& index) const = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_READER_H_
