// The checks of extension declarations: that declarations are well formed, that an extension
// matches the declaration of its number, and that numbers from 525000000 up are declared where
// the pool enforces it.
#include <optional>
#include <string>
#include <string_view>

#include "core/container/flat_hash_set.h"
#include "core/strings/str_cat.h"
#include "core/strings/substitute.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/extension_declaration.h"
#include "msg/internal/name_allowlist.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

using DeclarationLoc = DescriptorPool::ErrorCollector;

// Letters, digits, '_' and '.', never two dots in a row, not ending with a dot.
bool IsDottedIdentifier(std::string_view text) {
  // Rejecting a final dot here also rules out the string "." on its own, so a text that passes
  // always ends in a letter, digit or underscore.
  if (text.empty() || text.back() == '.') return false;
  // Starting from '\0' lets a text begin with a dot: ".foo.Bar" passes, "foo..Bar" fails at the
  // second dot. A part may start with a digit, so "foo.1a" passes too.
  char previous = '\0';
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    if (!word && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

// Like IsDottedIdentifier but without dots, for a single name part. An empty text returns true
// because the loop never runs, so a caller that needs a name has to test for emptiness first, as
// ValidateExtensionMetadata does.
bool IsPlainIdentifier(std::string_view text) {
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// Returns the error text for a bad symbol and nullopt for a good one, leaving it to the caller to
// choose the element and location to report. ".foo.Bar" is good, "foo.Bar" lacks the leading dot,
// and "." has the dot but fails the second test.
std::optional<std::string> ValidateSymbolForDeclaration(std::string_view symbol) {
  if (symbol.empty() || symbol[0] != '.') {
    return core::Substitute(
        "\"$0\" must have a leading dot to indicate the fully-qualified scope.", symbol);
  }
  if (!IsDottedIdentifier(symbol)) {
    return core::Substitute("\"$0\" contains invalid identifiers.", symbol);
  }
  return std::nullopt;
}

// The request that ends the warning about an allowlisted, undeclared extension.
std::string CrumpleZoneRequest() {
  // Starts with the docs constant and no space because both callers end their text with "is
  // allowlisted in ", which this completes.
  return core::StrCat(internal::kCrumpleZoneAllowlistDocs,
                      ". Please turn it into an extension declaration (see ",
                      internal::kExtensionDeclarationDocs,
                      ") and remove it from the allowlist.");
}

// The pointers that end the error about an undeclared extension below 530000000.
std::string UndeclaredExtensionPointers() {
  // The leading space is needed because callers append this directly after the full stop of their
  // own sentence.
  return core::StrCat(" See ", internal::kExtensionDeclarationDocs, " and ",
                      internal::kCrumpleZoneAllowlistDocs, ".");
}

}  // namespace

// Checks the pool's own declaration table for one message, as opposed to declarations written in
// range options, which ValidateExtensionDeclaration handles. Most faults end the walk at once, so
// one bad entry can hide faults in later ones; a number outside the ranges or a type without its
// dot is reported and the walk goes on.
void DescriptorBuilder::ValidateExtensionDeclForDescriptorMessage(const Descriptor* message,
                                                                  const DescriptorProto& proto) {
  if (message->extension_range_count() == 0) return;
  const auto declarations = pool_->extension_declarations_->find(message->full_name());
  if (declarations == pool_->extension_declarations_->end()) return;
  const std::string& name = message->full_name();
  // Holds views into the names stored in the pool's table, not copies, so the table must not
  // change while this loop runs.
  core::flat_hash_set<std::string_view> full_names;
  for (const auto& [number, declaration] : declarations->second) {
    if (declaration->number <= 0) {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Descriptor extension declaration must have an extension number "
                                ">= $0.",
                                internal::kFirstDeclaredExtensionNumber));
      return;
    }
    // Zero and negative numbers have already been turned away, so this catches the positive ones
    // from 1 to just below the first declared number.
    if (declaration->number < internal::kFirstDeclaredExtensionNumber) {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Descriptor extension declaration must not declare a number "
                                "smaller than $0.",
                                internal::kFirstDeclaredExtensionNumber));
      return;
    }
    // No return here: the same entry still has its names and type checked, so a wrong number and a
    // wrong name can both be reported in one pass.
    if (message->FindExtensionRangeContainingNumber(declaration->number) == nullptr) {
      AddError(name, proto, DeclarationLoc::NUMBER,
               core::Substitute("Extension declaration number $0 is not in the extension "
                                "range(s).",
                                declaration->number));
    }
    if (declaration->full_name.empty() || declaration->type.empty()) {
      if (declaration->full_name.empty() && declaration->type.empty() && declaration->reserved) {
        return;
      }
      // Reached when just one of the two is empty, even on a reserved entry, or when both are
      // empty and the entry isn't reserved.
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension declaration #$0 should have both \"field_name\" and "
                                "\"type\" set.",
                                declaration->number));
      return;
    }
    // Indexing the first character relies on the emptiness test above; keep that test first.
    if (declaration->full_name[0] != '.') {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension declaration #$0: missing a required leading \".\" of "
                                "the field name \"$1\" to indicate the fully-qualified scope.",
                                declaration->number, declaration->full_name));
      return;
    }
    // insert() yields false in its second member when the name is already present, so the check
    // and the recording are one step. Names are compared with their leading dot.
    if (!full_names.insert(declaration->full_name).second) {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension declaration field name \"$0\" is defined multiple "
                                "times as extension declarations.",
                                declaration->full_name));
      return;
    }
    // Types that IsNonMessageType accepts are written without a dot; any other type must be fully
    // qualified. The type is known to be non-empty by now, so its first character can be read.
    if (!internal::IsNonMessageType(declaration->type) && declaration->type[0] != '.') {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension declaration #$0: missing a required leading \".\" of "
                                "the type \"$1\" to indicate the fully-qualified scope.",
                                declaration->number, declaration->type));
    }
  }
}

// Compares an extension with the pool's declaration table. Without an entry, the outcome depends
// on enforcement and on the number; with one, the reserved flag, type, repeatedness and name are
// compared in that order. The field must already have its containing type set, since it is
// dereferenced without a test.
void DescriptorBuilder::CheckDescriptorExtensionFields(const FieldDescriptor* field,
                                                       const FieldDescriptorProto& proto) {
  const std::string& name = field->full_name();
  const std::string& extendee = field->containing_type()->full_name();
  const int number = field->number();
  const internal::ExtensionDeclaration* declaration = pool_->GetExtensionDeclaration(*field);
  if (declaration == nullptr) {
    if (!pool_->enforce_extension_declarations_) return;
    // The higher bound has to be tested first, as every number above it also passes the lower one.
    // 531000000 is an error here with no look at the allowlist, while 526000000 goes on to the
    // next branch, where the allowlist can turn the error into a warning.
    if (number >= internal::kFirstStrictExtensionNumber) {
      AddError(name, proto, DeclarationLoc::EXTENDEE,
               core::StrCat("Descriptor extension field ", name, " with number ", number,
                            " does not have a declaration in the extendee message ", extendee,
                            ", but declarations are required for all extension numbers at 530 "
                            "million and above. See ",
                            internal::kExtensionDeclarationDocs));
    } else if (number >= internal::kFirstDeclaredExtensionNumber) {
      if (internal::IsCrumpleZoneAllowlisted(*field)) {
        AddWarning(name, proto, DeclarationLoc::EXTENDEE,
                   core::StrCat("Descriptor Extension field ", name, " with number ", number,
                                " of extendee ", extendee, " is allowlisted in ",
                                CrumpleZoneRequest()));
      } else {
        AddError(name, proto, DeclarationLoc::EXTENDEE,
                 core::StrCat("Descriptor extension field ", name, " with number ", number,
                              " does not have a declaration in the extendee message ", extendee,
                              ", but declarations are required for all extension numbers at "
                              "525 million and above.",
                              UndeclaredExtensionPointers()));
      }
    }
    // Numbers below the first declared number arrive here with nothing reported. Without a
    // declaration there is nothing to compare, so the pointer must not be used past this point.
    return;
  }
  // A reserved number may not be used by any extension, so its type, repeatedness and name are not
  // compared as well.
  if (declaration->reserved) {
    AddError(name, proto, DeclarationLoc::EXTENDEE,
             core::Substitute("Cannot use number $0 for extension field $1, as it is reserved in "
                              "the extension declarations for descriptor message $2.",
                              number, name, extendee));
    return;
  }
  // The three comparisons from here on are independent: a mismatch in one does not stop the next,
  // so a field can collect up to three errors.
  CheckDescriptorExtensionFieldType(field, proto, declaration->type);
  if (declaration->is_repeated != field->is_repeated()) {
    AddError(name, proto, DeclarationLoc::EXTENDEE,
             core::Substitute("\"$0\" extension field $1 is expected be $2repeated.", extendee,
                              number, declaration->is_repeated ? "" : "non-"));
  }
  // The field's full name has no leading dot while the declared one does, so "foo.bar" is turned
  // into ".foo.bar" before comparing.
  const std::string dotted_name = core::StrCat(".", name);
  if (declaration->full_name != dotted_name) {
    AddError(name, proto, DeclarationLoc::EXTENDEE,
             core::Substitute("\"$0\" extension field $1 is expected to have field name \"$2\", "
                              "not \"$3\".",
                              extendee, number, declaration->full_name, dotted_name));
  }
}

// Brings both sides to one spelling and compares them as strings: the type keyword for scalar
// fields, the dotted full name for messages, groups and enums. Shared by the check against the
// pool's table and the check against range options.
void DescriptorBuilder::CheckDescriptorExtensionFieldType(const FieldDescriptor* field,
                                                          const FieldDescriptorProto& proto,
                                                          std::string_view declared_type) {
  // Once the build has recorded an error the comparison is skipped, so silence from here does not
  // prove that the types match.
  if (had_errors_) return;
  const FieldDescriptor::Type type = field->type();
  std::string actual_type = FieldDescriptor::TypeName(type);
  // The null tests matter: without a linked message or enum, actual_type keeps the general type
  // name set above instead of dereferencing a null pointer.
  if ((type == FieldDescriptor::TYPE_MESSAGE || type == FieldDescriptor::TYPE_GROUP) &&
      field->message_type() != nullptr) {
    actual_type = core::StrCat(".", field->message_type()->full_name());
  } else if (type == FieldDescriptor::TYPE_ENUM && field->enum_type() != nullptr) {
    actual_type = core::StrCat(".", field->enum_type()->full_name());
  }
  // Adds the dot a declaration may lack, so "foo.Bar" and ".foo.Bar" both match a field of message
  // type foo.Bar. Names accepted by IsNonMessageType are kept as they are. The emptiness test
  // guards the read of the first character.
  const std::string expected_type =
      internal::IsNonMessageType(declared_type) ||
              (!declared_type.empty() && declared_type[0] == '.')
          ? std::string(declared_type)
          : core::StrCat(".", declared_type);
  if (expected_type != actual_type) {
    AddError(field->full_name(), proto, DeclarationLoc::EXTENDEE,
             core::Substitute("\"$0\" extension field $1 is expected to be type \"$2\", not "
                              "\"$3\".",
                              field->containing_type()->full_name(), field->number(),
                              expected_type, actual_type));
  }
}

// Compares a field with what its extension range states, whether that came from a declaration or
// from metadata. An empty name or type means nothing was stated and is not compared.
void DescriptorBuilder::CheckExtensionDeclaration(const FieldDescriptor* field,
                                                  const FieldDescriptorProto& proto,
                                                  std::string_view declared_full_name,
                                                  std::string_view declared_type,
                                                  bool is_repeated) {
  const std::string& extendee = field->containing_type()->full_name();
  if (!declared_type.empty()) CheckDescriptorExtensionFieldType(field, proto, declared_type);
  const std::string dotted_name = core::StrCat(".", field->full_name());
  if (!declared_full_name.empty() && declared_full_name != dotted_name) {
    AddError(field->full_name(), proto, DeclarationLoc::EXTENDEE,
             core::Substitute("\"$0\" extension field $1 is expected to have field name \"$2\", "
                              "not \"$3\".",
                              extendee, field->number(), declared_full_name, dotted_name));
  }
  // Repeatedness has no "not stated" value, unlike the name and type, so it is compared on each
  // call and the caller must settle any default beforehand.
  if (field->is_repeated() != is_repeated) {
    AddError(field->full_name(), proto, DeclarationLoc::EXTENDEE,
             core::Substitute("\"$0\" extension field $1 is expected to be $2.", extendee,
                              field->number(), is_repeated ? "repeated" : "optional"));
  }
}

// Works in two stages: first, where the pool enforces it, whether a high number is declared at
// all; then whether the field agrees with its range's options. The first stage does not return, so
// an undeclared number can be reported there and again as missing from its range.
void DescriptorBuilder::CheckExtensionFieldDeclared(const FieldDescriptor* field,
                                                    const FieldDescriptorProto& proto) {
  const Descriptor* extendee = field->containing_type();
  if (extendee == nullptr) return;
  // Extendees listed in the pool's table are left alone here; CheckDescriptorExtensionFields is
  // the check that compares against that table.
  if (pool_->extension_declarations_->contains(extendee->full_name())) return;
  const Descriptor::ExtensionRange* range =
      extendee->FindExtensionRangeContainingNumber(field->number());
  // A number outside every range has no options to be checked against, so it passes through
  // without a report from this method.
  if (range == nullptr) return;
  const std::string& name = field->full_name();
  const int number = field->number();
  const ExtensionRangeOptions* options = range->options;

  if (pool_->enforce_extension_declarations_) {
    bool declared = false;
    if (options != nullptr) {
      // Only the number is compared, so a reserved declaration counts as declared at this stage.
      // Its use is reported by the second loop below, which keeps it to one error.
      for (int i = 0; i < options->declaration_size() && !declared; ++i) {
        declared = options->declaration(i).number() == number;
      }
    }
    // Being exempt covers the enforcement stage alone: the comparison with the range options
    // further down still runs for these fields.
    const bool exempt =
        declared || (options != nullptr && options->has_metadata()) ||
        LazyInitializedWhitelist<enforce_undeclared_extension_range_list>::IsWhitelisted(
            extendee->full_name());
    // 530000000 itself falls in this branch and cannot be excused by the allowlist; 529999999 goes
    // to the next one, where it can.
    if (!exempt && number >= internal::kFirstStrictExtensionNumber) {
      AddError(name, proto, DeclarationLoc::EXTENDEE,
               core::StrCat("Extension field ", name, " with number ", number,
                            " does not have a declaration in the extendee message ",
                            extendee->full_name(),
                            ", but declarations are required for all extension numbers at ",
                            internal::kFirstStrictExtensionNumber, " and above. See ",
                            internal::kExtensionDeclarationDocs));
    } else if (!exempt && number >= internal::kFirstDeclaredExtensionNumber) {
      if (internal::IsCrumpleZoneAllowlisted(*field)) {
        AddWarning(name, proto, DeclarationLoc::EXTENDEE,
                   core::StrCat("Extension field ", name, " with number ", number,
                                " of extendee ", extendee->full_name(), " is allowlisted in ",
                                CrumpleZoneRequest()));
      } else {
        AddError(name, proto, DeclarationLoc::EXTENDEE,
                 core::StrCat("Extension field ", name, " with number ", number,
                              " does not have a declaration in the extendee message ",
                              extendee->full_name(),
                              ", but declarations are required for all extension numbers at "
                              "525 million and above.",
                              UndeclaredExtensionPointers()));
      }
    }
  }

  // From here on the checks run whether or not the pool enforces declarations, and they need range
  // options to compare with.
  if (options == nullptr) return;
  for (int i = 0; i < options->declaration_size(); ++i) {
    const ExtensionRangeOptions_Declaration& declaration = options->declaration(i);
    // The first declaration with this number decides and the method returns after it. Duplicates
    // of a number are reported by ValidateExtensionDeclaration instead.
    if (declaration.number() != number) continue;
    if (declaration.reserved()) {
      AddError(name, proto, DeclarationLoc::EXTENDEE,
               core::Substitute("Cannot use number $0 for extension field $1, as it is reserved "
                                "in the extension declarations for message $2.",
                                number, name, extendee->full_name()));
    } else {
      // The `repeated` field wins whenever it is set, even to false; is_repeated is read only when
      // it is absent. With repeated set to false and is_repeated to true, the field is expected
      // not to be repeated.
      CheckExtensionDeclaration(
          field, proto, declaration.full_name(), declaration.type(),
          declaration.has_repeated() ? declaration.repeated() : declaration.is_repeated());
    }
    return;
  }
  // Reached when no declaration has this number. One declaration obliges the whole range: if a
  // range of 1000 to 1999 declares just 1000, a field numbered 1001 is an error here.
  if (options->declaration_size() > 0 ||
      options->verification() == ExtensionRangeOptions_DECLARATION) {
    AddError(name, proto, DeclarationLoc::EXTENDEE,
             core::Substitute("Missing extension declaration for field $0 with number $1 in "
                              "extendee message $2. An extension range must declare for all "
                              "extension fields if its verification state is DECLARATION or "
                              "there's any declaration in the range already. Otherwise, consider "
                              "splitting up the range.",
                              name, number, extendee->full_name()));
    return;
  }
  // Metadata is consulted only for ranges with no declarations and no DECLARATION verification. It
  // must state a type or a full name; metadata with neither leads to no comparison, not even of
  // is_repeated.
  if (options->has_metadata() &&
      (options->metadata().has_type() || options->metadata().has_full_name())) {
    const ExtensionRangeOptions_Metadata& metadata = options->metadata();
    CheckExtensionDeclaration(field, proto, metadata.full_name(), metadata.type(),
                              metadata.is_repeated());
  }
}

// Checks the declarations of one range for form, without looking at any actual extension.
// full_name_set belongs to the caller and is added to, so passing the same set for several ranges
// finds names repeated across them. The number set is local and covers this one call.
void DescriptorBuilder::ValidateExtensionDeclaration(
    const std::string& full_name, const RepeatedPtrField<MessageLite>& declarations,
    const DescriptorProto_ExtensionRange& proto,
    core::flat_hash_set<std::string>& full_name_set) {
  core::flat_hash_set<int> numbers;
  for (int i = 0; i < declarations.size(); ++i) {
    // The cast is unchecked: the caller must pass a list whose elements really are
    // ExtensionRangeOptions_Declaration.
    const auto& declaration =
        static_cast<const ExtensionRangeOptions_Declaration&>(declarations.Get(i));
    // The end is exclusive: with start 10 and end 20, numbers 10 to 19 are accepted and 20 is
    // reported. The entry's other checks still follow.
    if (declaration.number() < proto.start() || declaration.number() >= proto.end()) {
      AddError(full_name, proto, DeclarationLoc::NUMBER,
               core::Substitute("Extension declaration number $0 is not in the extension range.",
                                declaration.number()));
    }
    if (!numbers.insert(declaration.number()).second) {
      AddError(full_name, proto, DeclarationLoc::NUMBER,
               core::Substitute("Extension declaration number $0 is declared multiple times.",
                                declaration.number()));
    }
    // Tests whether the fields are set, not whether they hold text; a name set to "" gets past
    // this and fails the symbol check below. Leaving out both is allowed for a reserved number,
    // which then needs no name or type.
    if (!declaration.has_full_name() || !declaration.has_type()) {
      if (!declaration.has_full_name() && !declaration.has_type() && declaration.reserved()) {
        continue;
      }
      AddError(full_name, proto, DeclarationLoc::EXTENDEE,
               core::Substitute("Extension declaration #$0 should have both \"full_name\" and "
                                "\"type\" set.",
                                declaration.number()));
      continue;
    }
    // Unlike the faults above, a repeated name ends the method, so later declarations in the range
    // go unchecked. The name is recorded before its form is checked, which means malformed names
    // are compared for duplicates too.
    if (!full_name_set.insert(declaration.full_name()).second) {
      AddError(declaration.full_name(), proto, DeclarationLoc::NAME,
               core::Substitute("Extension field name \"$0\" is declared multiple times.",
                                declaration.full_name()));
      return;
    }
    if (const auto error = ValidateSymbolForDeclaration(declaration.full_name())) {
      AddError(full_name, proto, DeclarationLoc::NAME, *error);
    }
    // Types accepted by IsNonMessageType are exempt from the leading dot and identifier rules; the
    // rest follow the same rules as full names.
    if (!internal::IsNonMessageType(declaration.type())) {
      if (const auto error = ValidateSymbolForDeclaration(declaration.type())) {
        AddError(full_name, proto, DeclarationLoc::NAME, *error);
      }
    }
  }
}

// Checks the form of the metadata on one range. Both name sets are the caller's and grow with each
// call, so duplicates can be found between ranges, while reserved_names is only read. A duplicate
// or reserved name ends the method before the final comparison of name and full name.
void DescriptorBuilder::ValidateExtensionMetadata(
    const std::string& full_name, const ExtensionRangeOptions_Metadata& metadata,
    const DescriptorProto_ExtensionRange& proto,
    core::flat_hash_set<std::string>& full_name_set, core::flat_hash_set<std::string>& name_set,
    const core::flat_hash_set<std::string>& reserved_names) {
  // The end is exclusive, so a range of one number has end equal to start plus one, as in 10 and
  // 11. Metadata describes a single field, but a wider range is still checked further after the
  // error.
  if (proto.start() != proto.end() - 1) {
    AddError(full_name, proto, DeclarationLoc::OTHER,
             core::Substitute("\"$0\" declares a metadata on an extension range that is not of "
                              "size 1.",
                              full_name));
  }
  // No leading dot is demanded here, unlike for a declaration's type, because
  // CheckDescriptorExtensionFieldType adds a missing one. A type set to the empty string is
  // reported.
  if (metadata.has_type() && !IsDottedIdentifier(metadata.type())) {
    AddError(full_name, proto, DeclarationLoc::NAME,
             core::Substitute("\"$0\" contains invalid identifiers.", metadata.type()));
  }
  if (metadata.has_full_name()) {
    if (!full_name_set.insert(metadata.full_name()).second) {
      AddError(metadata.full_name(), proto, DeclarationLoc::NAME,
               core::Substitute("Extension field name \"$0\" is declared multiple times.",
                                metadata.full_name()));
      return;
    }
    if (const auto error = ValidateSymbolForDeclaration(metadata.full_name())) {
      AddError(full_name, proto, DeclarationLoc::NAME, *error);
    }
  }
  if (metadata.has_name()) {
    const std::string& name = metadata.name();
    // Has to come before IsPlainIdentifier, which accepts an empty text.
    if (name.empty()) {
      AddError(full_name, proto, DeclarationLoc::NAME, "Missing name.");
    } else if (!IsPlainIdentifier(name)) {
      AddError(full_name, proto, DeclarationLoc::NAME,
               core::Substitute("\"$0\" is not a valid identifier.", name));
    }
    // An empty or malformed name is recorded as well, so a second empty name is reported both as
    // missing and as a duplicate.
    if (!name_set.insert(name).second) {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension field name \"$0\" is declared multiple times.", name));
      return;
    }
    if (reserved_names.contains(name)) {
      AddError(name, proto, DeclarationLoc::NAME,
               core::Substitute("Extension field name \"$0\" is reserved.", name));
      return;
    }
  }
  if (metadata.has_name() && metadata.has_full_name()) {
    const std::string& declared = metadata.full_name();
    const size_t dot = declared.rfind('.');
    // Takes the part after the last dot, or the whole text if there is none: ".foo.bar" gives
    // "bar", which must equal the name, so a name of "baz" is an error. The view points into the
    // metadata's own string and copies nothing.
    const std::string_view last =
        dot == std::string::npos ? std::string_view(declared)
                                 : std::string_view(declared).substr(dot + 1);
    if (last != metadata.name()) {
      AddError(full_name, proto, DeclarationLoc::EXTENDEE,
               core::Substitute("Extension declaration #$0 declares \"name: $1\" which does not "
                                "match the declared full name \"$2\"",
                                proto.start(), metadata.name(), declared));
    }
  }
}

}  // namespace msg
