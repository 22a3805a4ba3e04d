/*
 * Lists the contents of a Java map as named members by calling entrySet on it and giving the set
 * to the iterable printer. The finished list is then rewritten in place so that keys become names.
 * That rewriting takes two passes: the first only inspects the entries and may give up, the second
 * changes them. Because nothing is touched before the first pass has finished, giving up leaves
 * the list as the iterable printer made it.
 */
#include "zuraradi/zuvo/debuglets/java/map_type_evaluator.h"

#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

namespace zuraradi::zuvo {

namespace {

// The longest key text that names an inlined entry.
constexpr int32_t kMaxInlinedKeyLength = 256;

}  // namespace

MapTypeEvaluator::MapTypeEvaluator()
    : entry_set_{JSignature{JType::Object, "Ljava/util/Map;"}, "entrySet", "()Ljava/util/Set;",
                 0} {}

bool MapTypeEvaluator::IsMap(jclass cls) {
  return IsClassAssignableTo(cls, BoundProxyClass(jniproxy::Map()));
}

void MapTypeEvaluator::Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry&,
                                jobject obj, bool is_watch_expression,
                                std::vector<NamedJVariant>* members) {
  members->clear();
  ErrorOr<JVariant> entry_set = method_caller->Invoke(entry_set_, JVariant::BorrowedRef(obj), {});
  if (entry_set.is_error()) {
    members->push_back(ErrorMember(entry_set.error_message()));
    return;
  }
  // The call can succeed and still return null, so both cases are tested. The set is a bare
  // reference read out of entry_set, which therefore stays in scope until the iterable printer is
  // done.
  jobject set = nullptr;
  if (!entry_set.value().get(&set) || set == nullptr) {
    members->push_back(ErrorMember(UserMessage(NullPointerDereference)));
    return;
  }
  iterable_.Evaluate(method_caller, set, is_watch_expression, members);
  TryInlineMap(method_caller, members);
}

void MapTypeEvaluator::TryInlineMap(MethodCaller* method_caller,
                                    std::vector<NamedJVariant>* members) {
  bool first = true;
  WellKnownJClass key_class = WellKnownJClass::Unknown;
  for (const NamedJVariant& member : *members) {
    if (member.value.type() == JType::Void) continue;  // notes and errors
    jobject entry = nullptr;
    if (!member.value.get(&entry) || entry == nullptr) return;
    const WellKnownJClass entry_key_class = map_entry_.GetKeyWellKnownJClass(method_caller, entry);
    if (!ValueFormatter::IsImmutableValueObject(entry_key_class)) return;
    // The first entry has no earlier class to agree with, hence the flag. With keys of class
    // String, String and then another immutable class, the third entry ends the pass here and no
    // member has been renamed.
    if (!first && entry_key_class != key_class) return;
    key_class = entry_key_class;
    first = false;
  }

  for (NamedJVariant& member : *members) {
    jobject entry = nullptr;
    if (!member.value.has_non_null_object() || !member.value.get(&entry)) continue;
    NamedJVariant key;
    NamedJVariant value;
    map_entry_.Evaluate(method_caller, entry, &key, &value);
    key.well_known_jclass = key_class;
    std::string key_text;
    // A key cut at the limit reads with its marker; the status saying so is not shown.
    ValueFormatter::Format(key, ValueFormatter::Options{true, kMaxInlinedKeyLength}, &key_text,
                           nullptr);
    member.name = "[" + key_text + "]";
    // The status moves together with the value, so a message about the entry's value is shown on
    // the renamed member.
    member.status = value.status;
    std::swap(member.value, value.value);  // the entry goes with the discarded value member
  }
}

}  // namespace zuraradi::zuvo
