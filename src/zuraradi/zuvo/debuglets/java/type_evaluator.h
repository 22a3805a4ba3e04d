// TypeEvaluator: a pretty printer, which turns one captured Java object of the kinds it knows into
// a short list of named members (a string's value, an array's length and first elements, a map's
// entries, an object's fields). The object evaluator chooses one printer per object by its class.
//
// Member shapes shared by all printers: an error member and a note member have an empty name, a
// void value and a status about the value (an error, or informational text); object values of
// members are global references that the member owns. A truncated collection ends with a note
// saying how many items were captured.
//
// Printers hold only constants once built: any number of threads may call Evaluate at once, each
// with its own method caller and member list, on a thread with a JNI environment.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_EVALUATOR_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"

namespace zuraradi::zuvo {

// The note ending a truncated collection ($0: the number of items captured): in a watched
// expression, elsewhere.
inline constexpr char ExpressionCollectionNotAllItemsCaptured[] =
    "Only first $0 items were captured.";
inline constexpr char LocalCollectionNotAllItemsCaptured[] =
    "Only first $0 items were captured. Use in an expression to see more items.";
inline constexpr char EmptyCollection[] = "Empty collection";
inline constexpr char ObjectHasNoFields[] = "Object has no fields";
inline constexpr char InstanceFieldsOmitted[] = "Non-public fields of system classes omitted";

class TypeEvaluator {
 public:
  virtual ~TypeEvaluator() = default;

  // The printer's name, for diagnostics.
  virtual std::string GetEvaluatorName() = 0;

  // Replaces `members` by the members of `obj` (not null), an object of the class that
  // `class_metadata` describes. Java methods are called only through `method_caller`. Problems
  // come back as error or note members, never as an empty list.
  virtual void Evaluate(MethodCaller* method_caller,
                        const ClassMetadataReader::Entry& class_metadata, jobject obj,
                        bool is_watch_expression, std::vector<NamedJVariant>* members) = 0;
};

// A member carrying only `message` as an error about the value.
NamedJVariant ErrorMember(FormatMessageModel message);
// A member carrying only `message` as information about the value.
NamedJVariant NoteMember(FormatMessageModel message);
// The note ending a collection of which `captured` items were captured.
NamedJVariant TruncationNote(bool is_watch_expression, int32_t captured);
// The name of the collection item at `index`: "[7]".
std::string IndexMemberName(int32_t index);

// True when objects of `cls` are assignable to `target` (JNI IsAssignableFrom); false when
// either is null.
bool IsClassAssignableTo(jclass cls, jclass target);
// The class that a JNI proxy holds; null while the proxy is unbound.
template <typename Proxy>
jclass BoundProxyClass(const Proxy* proxy) {
  return proxy == nullptr ? nullptr : proxy->GetClass();
}

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_EVALUATOR_H_
