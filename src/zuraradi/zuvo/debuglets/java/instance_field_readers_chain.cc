/*
 * Finds the way from a class to a field, going outwards through enclosing instances where needed,
 * and reads values along it. Building the chain needs only types and no object. Reading it feeds
 * each value to the next reader as its source, so the readers must stay in order.
 */
#include "zuraradi/zuvo/debuglets/java/instance_field_readers_chain.h"

#include <utility>

#include "core/log/log.h"

namespace zuraradi::zuvo {

namespace {

// A class whose own reference has a higher number is treated as having no enclosing instance.
constexpr int kMaxEnclosingInstanceNumber = 9;

std::string EnclosingInstanceFieldName(int number) { return "this$" + std::to_string(number); }

}  // namespace

InstanceFieldReadersChain CreateInstanceFieldReadersChain(ReadersFactory* readers_factory,
                                                          const std::string& class_signature,
                                                          const std::string& field_name,
                                                          FormatMessageModel* error) {
  InstanceFieldReadersChain chain;
  if (auto reader =
          readers_factory->CreateInstanceFieldReader(class_signature, field_name, error)) {
    chain.push_back(std::move(reader));
    return chain;
  }

  int number = kMaxEnclosingInstanceNumber;
  for (; number >= 0; --number) {
    // Misses are expected while counting down, and must not replace the message of the lookup in
    // the class itself.
    FormatMessageModel scratch;
    auto reader = readers_factory->CreateInstanceFieldReader(
        class_signature, EnclosingInstanceFieldName(number), &scratch);
    if (reader != nullptr) {
      chain.push_back(std::move(reader));
      break;
    }
  }
  if (chain.empty()) return chain;

  while (true) {
    const std::string enclosing_signature = chain.back()->GetStaticType().object_signature;
    if (auto reader =
            readers_factory->CreateInstanceFieldReader(enclosing_signature, field_name, error)) {
      chain.push_back(std::move(reader));
      return chain;
    }
    // this$0 already led to the outermost class, so error keeps that class's message.
    if (number == 0) return {};
    const std::string next_name = EnclosingInstanceFieldName(number - 1);
    auto next = readers_factory->CreateInstanceFieldReader(enclosing_signature, next_name, error);
    if (next == nullptr) {
      LOG(WARNING) << "Broken inner classes reference chain, inner class: " << enclosing_signature
                   << ", field: " << next_name;
      return {};
    }
    chain.push_back(std::move(next));
    --number;
  }
}

ErrorOr<JVariant> ReadInstanceFieldsChain(JVariant value, const InstanceFieldReadersChain& chain,
                                          const char* unit, int site) {
  // An empty chain returns value unchanged. A null read by the last reader is a valid result,
  // since a value is checked only before something is read from it.
  for (const auto& reader : chain) {
    jobject object = nullptr;
    if (!value.get(&object)) return InternalErrorMessage(unit, site);
    if (object == nullptr) return UserMessage(NullPointerDereference);
    JVariant next;
    FormatMessageModel error;
    if (!reader->ReadValue(object, &next, &error)) return error;
    value = std::move(next);
  }
  return value;
}

}  // namespace zuraradi::zuvo
