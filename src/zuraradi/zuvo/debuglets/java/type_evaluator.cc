/*
 * Builds the status-only members and item names that pretty printers share, so that errors, notes
 * and truncation messages have one shape.
 */
#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

// Leaves the name and value at their defaults; errors and notes differ only in `is_error`.
NamedJVariant TypeEvaluatorStatusMember(bool is_error, FormatMessageModel message) {
  NamedJVariant member;
  member.status.is_error = is_error;
  member.status.refers_to = StatusMessageModel::Reference::kVariableValue;
  member.status.description = std::move(message);
  return member;
}

}  // namespace

NamedJVariant ErrorMember(FormatMessageModel message) {
  return TypeEvaluatorStatusMember(true, std::move(message));
}

NamedJVariant NoteMember(FormatMessageModel message) {
  return TypeEvaluatorStatusMember(false, std::move(message));
}

// The text for a watched expression omits the advice to use an expression, which would be
// pointless there.
NamedJVariant TruncationNote(bool is_watch_expression, int32_t captured) {
  return NoteMember(FormatMessageModel{
      is_watch_expression ? ExpressionCollectionNotAllItemsCaptured
                          : LocalCollectionNotAllItemsCaptured,
      {std::to_string(captured)}});
}

std::string IndexMemberName(int32_t index) { return "[" + std::to_string(index) + "]"; }

bool IsClassAssignableTo(jclass cls, jclass target) {
  // The null tests must come first, since an unbound proxy yields a null class through
  // BoundProxyClass.
  return cls != nullptr && target != nullptr && jni()->IsAssignableFrom(cls, target);
}

}  // namespace zuraradi::zuvo
