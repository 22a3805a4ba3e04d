/*
 * Turns an iterable Java object into a list of named members by running its own iterator through
 * the method caller. The three method descriptions built in the constructor serve every
 * evaluation: iterator is invoked on the object, then hasNext and next alternate on the iterator
 * it gave. The member list doubles as the item counter, which sets both the index names and the
 * moment to stop, so it is emptied first.
 */
#include "zuraradi/zuvo/debuglets/java/iterable_type_evaluator.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {

IterableTypeEvaluator::IterableTypeEvaluator()
    : iterator_{JSignature{JType::Object, "Ljava/lang/Iterable;"}, "iterator",
                "()Ljava/util/Iterator;", 0},
      has_next_{JSignature{JType::Object, "Ljava/util/Iterator;"}, "hasNext", "()Z", 0},
      next_{JSignature{JType::Object, "Ljava/util/Iterator;"}, "next", "()Ljava/lang/Object;", 0} {}

bool IterableTypeEvaluator::IsIterable(jclass cls) {
  return IsClassAssignableTo(cls, BoundProxyClass(jniproxy::Iterable()));
}

void IterableTypeEvaluator::Evaluate(MethodCaller* method_caller,
                                     const ClassMetadataReader::Entry&, jobject obj,
                                     bool is_watch_expression,
                                     std::vector<NamedJVariant>* members) {
  Evaluate(method_caller, obj, is_watch_expression, members);
}

void IterableTypeEvaluator::Evaluate(MethodCaller* method_caller, jobject obj,
                                     bool is_watch_expression,
                                     std::vector<NamedJVariant>* members) {
  members->clear();
  ErrorOr<JVariant> iterator = method_caller->Invoke(iterator_, JVariant::BorrowedRef(obj), {});
  if (iterator.is_error()) {
    members->push_back(ErrorMember(iterator.error_message()));
    return;
  }
  jobject iterator_object = nullptr;
  // An iterator() written by the user may return null; that is reported as a null dereference and
  // nothing is called on it.
  if (!iterator.value().get(&iterator_object) || iterator_object == nullptr) {
    members->push_back(ErrorMember(UserMessage(NullPointerDereference)));
    return;
  }
  // Borrowed from the result held in iterator, which therefore has to stay alive for the whole
  // loop.
  const JVariant source = JVariant::BorrowedRef(iterator_object);

  const size_t limit = is_watch_expression ? kMaxExpressionItems : kMaxLocalItems;
  while (true) {
    // The note comes as soon as the limit is reached, without asking whether more items remain.
    if (members->size() == limit) {
      members->push_back(TruncationNote(is_watch_expression, static_cast<int32_t>(limit)));
      break;
    }
    ErrorOr<JVariant> has_next = method_caller->Invoke(has_next_, source, {});
    if (has_next.is_error()) {
      members->push_back(ErrorMember(has_next.error_message()));
      break;
    }
    jboolean more = JNI_FALSE;
    // A result that is not a boolean ends the list just as false does.
    if (!has_next.value().get(&more) || !more) break;
    ErrorOr<JVariant> next = method_caller->Invoke(next_, source, {});
    if (next.is_error()) {
      members->push_back(ErrorMember(next.error_message()));
      break;
    }
    NamedJVariant item;
    item.name = IndexMemberName(static_cast<int32_t>(members->size()));
    item.value = next.value();
    // A global reference keeps the item usable after the local references of this call are gone.
    item.value.change_ref_type(JVariant::ReferenceKind::Global);
    members->push_back(std::move(item));
  }
  // The list is still empty only when the first hasNext ended the loop without an error, since
  // errors and the truncation note add a member themselves.
  if (members->empty()) members->push_back(NoteMember(UserMessage(EmptyCollection)));
}

}  // namespace zuraradi::zuvo
