// Chains of instance-field readers: how a field is reached from an object of a class, directly
// or, from an inner class, through the references to its enclosing instances. The compiler of
// the Java sources names those references "this$" and a nesting number that counts down to 0 for
// the outermost class, so a field of the outer class of an inner class is ["this$0", field], and
// of the outermost of a doubly nested class ["this$1", "this$0", field].
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READERS_CHAIN_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READERS_CHAIN_H_

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

using InstanceFieldReadersChain = std::vector<std::unique_ptr<InstanceFieldReader>>;

// The readers that lead from an object of the class of `class_signature` to its field
// `field_name`, or to that field of one of its enclosing instances; empty when none is reached,
// with `error` saying why (the message of the lookup in the class itself when no enclosing
// instance exists). At most ten enclosing references and the field.
InstanceFieldReadersChain CreateInstanceFieldReadersChain(ReadersFactory* readers_factory,
                                                          const std::string& class_signature,
                                                          const std::string& field_name,
                                                          FormatMessageModel* error);

// Reads along `chain` starting from `value`: each step needs an object (otherwise the internal
// error of `unit` and `site`) that is not null ("Null pointer dereference").
ErrorOr<JVariant> ReadInstanceFieldsChain(JVariant value, const InstanceFieldReadersChain& chain,
                                          const char* unit, int site);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_INSTANCE_FIELD_READERS_CHAIN_H_
