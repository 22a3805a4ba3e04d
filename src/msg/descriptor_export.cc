// Writing descriptors back as the schema messages they were built from. Every CopyTo appends to
// the target's repeated fields and sets its singular fields without clearing it first. Options
// are written only when they are not the default instance of their type; referenced types are
// written with a leading "." unless they are unqualified placeholders.
#include <string>

#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

// Compares addresses, not contents: options that were never set share the default instance, while
// a separate object is written even if it is empty. The test has to come first, because
// mutable_options() alone would mark the field as present.
template <typename Options, typename Proto>
void CopyOptionsIfSet(const Options& options, Proto* proto) {
  if (&options != &Options::default_instance()) proto->mutable_options()->CopyFrom(options);
}

// A qualified type such as pkg.M becomes ".pkg.M", which a reader resolves from the root. The name
// of an unqualified placeholder has no known scope, and a dot would wrongly declare it absolute.
template <typename Type>
std::string ReferencedTypeName(const Type* type) {
  if (type->is_unqualified_placeholder()) return type->full_name();
  return core::StrCat(".", type->full_name());
}

}  // namespace

void FileDescriptor::CopyHeadingTo(FileDescriptorProto* proto) const {
  proto->set_name(name());
  if (!package().empty()) proto->set_package(package());
  // Any other syntax leaves the field unset, and the edition is written only together with
  // "editions".
  if (syntax() == SYNTAX_PROTO3) {
    proto->set_syntax("proto3");
  } else if (syntax() == SYNTAX_EDITIONS) {
    proto->set_syntax("editions");
    proto->set_edition(edition());
  }
  CopyOptionsIfSet(options(), proto);
}

void FileDescriptor::CopyTo(FileDescriptorProto* proto) const {
  CopyHeadingTo(proto);
  for (int i = 0; i < dependency_count(); ++i) {
    // An import left for lazy resolution is written by its name, which is also the name of the
    // placeholder file it would resolve to; this needs no lock, so export may run inside a build.
    const char* lazy_name = dependencies_once_ != nullptr ? LazyDependencyName(i) : "";
    if (*lazy_name != '\0') {
      proto->add_dependency(lazy_name);
    } else {
      proto->add_dependency(dependencies_[i]->name());
    }
  }
  // Public and weak imports are positions in the dependency list, copied unchanged. They stay
  // right only if the target had no dependencies before, since the names above are appended.
  for (int i = 0; i < public_dependency_count(); ++i) {
    proto->add_public_dependency(public_dependencies_[i]);
  }
  for (int i = 0; i < weak_dependency_count(); ++i) {
    proto->add_weak_dependency(weak_dependencies_[i]);
  }
  for (int i = 0; i < message_type_count(); ++i) message_type(i)->CopyTo(proto->add_message_type());
  for (int i = 0; i < enum_type_count(); ++i) enum_type(i)->CopyTo(proto->add_enum_type());
  for (int i = 0; i < service_count(); ++i) service(i)->CopyTo(proto->add_service());
  for (int i = 0; i < extension_count(); ++i) extension(i)->CopyTo(proto->add_extension());
}

// Calls itself for nested types, so the whole tree of messages below this one is written.
void Descriptor::CopyTo(DescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < field_count(); ++i) field(i)->CopyTo(proto->add_field());
  // Declaration order has to be kept, because fields name their oneof by its position in this
  // list.
  for (int i = 0; i < oneof_decl_count(); ++i) {
    OneofDescriptorProto* oneof = proto->add_oneof_decl();
    oneof->set_name(oneof_decl(i)->name());
    CopyOptionsIfSet(oneof_decl(i)->options(), oneof);
  }
  for (int i = 0; i < nested_type_count(); ++i) nested_type(i)->CopyTo(proto->add_nested_type());
  for (int i = 0; i < enum_type_count(); ++i) enum_type(i)->CopyTo(proto->add_enum_type());
  for (int i = 0; i < extension_range_count(); ++i) {
    DescriptorProto_ExtensionRange* range = proto->add_extension_range();
    range->set_start(extension_range(i)->start);
    range->set_end(extension_range(i)->end);
    // The options of a range may be null, unlike those reached through options(), so they are
    // tested before being dereferenced.
    if (extension_range(i)->options != nullptr) {
      CopyOptionsIfSet(*extension_range(i)->options, range);
    }
  }
  for (int i = 0; i < extension_count(); ++i) extension(i)->CopyTo(proto->add_extension());
  for (int i = 0; i < reserved_range_count(); ++i) {
    DescriptorProto_ReservedRange* range = proto->add_reserved_range();
    range->set_start(reserved_range(i)->start);
    range->set_end(reserved_range(i)->end);
  }
  for (int i = 0; i < reserved_name_count(); ++i) proto->add_reserved_name(reserved_name(i));
  CopyOptionsIfSet(options(), proto);
}

void FieldDescriptor::CopyTo(FieldDescriptorProto* proto) const {
  proto->set_name(name());
  proto->set_number(number());
  if (has_json_name()) proto->set_json_name(json_name());
  // Written only when true, so an ordinary field leaves the flag absent instead of storing an
  // explicit false.
  if (proto3_optional()) proto->set_proto3_optional(true);
  proto->set_label(static_cast<FieldDescriptorProto_Label>(label()));
  // The casts rely on the descriptor enums and the schema enums using the same numbers. A
  // placeholder type clears this value again further down, so it has to be set first.
  proto->set_type(static_cast<FieldDescriptorProto_Type>(type()));
  // For an extension, containing_type() is the extended message, not the scope in which the
  // extension is declared.
  if (is_extension()) proto->set_extendee(ReferencedTypeName(containing_type()));
  if (cpp_type() == CPPTYPE_MESSAGE) {
    const Descriptor* type = message_type();
    // A placeholder may stand for an enum: its kind is not known.
    if (type->is_placeholder()) proto->clear_type();
    proto->set_type_name(ReferencedTypeName(type));
  } else if (cpp_type() == CPPTYPE_ENUM) {
    proto->set_type_name(ReferencedTypeName(enum_type()));
  }
  if (has_default_value()) proto->set_default_value(DefaultValueAsString(false));
  // Index 0 is a real position, so membership is tested through the pointer and not through the
  // number.
  if (containing_oneof() != nullptr && !is_extension()) {
    proto->set_oneof_index(containing_oneof()->index());
  }
  CopyOptionsIfSet(options(), proto);
}

void EnumDescriptor::CopyTo(EnumDescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < value_count(); ++i) {
    EnumValueDescriptorProto* value_proto = proto->add_value();
    value_proto->set_name(value(i)->name());
    value_proto->set_number(value(i)->number());
    CopyOptionsIfSet(value(i)->options(), value_proto);
  }
  for (int i = 0; i < reserved_range_count(); ++i) {
    EnumDescriptorProto_EnumReservedRange* range = proto->add_reserved_range();
    // The bounds lie in one flat array, two per range: range 1 takes its start from element 2 and
    // its end from element 3.
    range->set_start(reserved_ranges_[2 * i]);
    range->set_end(reserved_ranges_[2 * i + 1]);
  }
  for (int i = 0; i < reserved_name_count(); ++i) proto->add_reserved_name(reserved_name(i));
  CopyOptionsIfSet(options(), proto);
}

void ServiceDescriptor::CopyTo(ServiceDescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < method_count(); ++i) method(i)->CopyTo(proto->add_method());
  CopyOptionsIfSet(options(), proto);
}

void MethodDescriptor::CopyTo(MethodDescriptorProto* proto) const {
  proto->set_name(name());
  // Both types get the same leading dot rule as field types, so unqualified placeholders keep
  // their bare names here too.
  proto->set_input_type(ReferencedTypeName(input_type()));
  proto->set_output_type(ReferencedTypeName(output_type()));
  CopyOptionsIfSet(options(), proto);
  // As with the optional flag of fields, false is left unset, so a method without streaming has
  // neither field present.
  if (client_streaming()) proto->set_client_streaming(true);
  if (server_streaming()) proto->set_server_streaming(true);
}

}  // namespace msg
