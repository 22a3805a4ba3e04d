// Builds one schema file into a pool: lays its objects out in one block, registers its symbols,
// resolves its imports and either commits the result or rolls the pool's tables back. One builder
// per file; its caller holds the pool's mutex for the whole build, imports fetched on the way
// included (each with a builder of its own, on the same thread).
//
// Errors are reported with an element name and a location and do not stop the build (except where
// noted); the build fails at its end when any was reported. Without an error collector the first
// error of a build is preceded by one "Invalid proto descriptor for file" line in the log.
#ifndef MSG_INTERNAL_DESCRIPTOR_BUILDER_H_
#define MSG_INTERNAL_DESCRIPTOR_BUILDER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/io/tokenizer.h"
#include "msg/text_format.h"
#include "msg/internal/flat_allocator.h"

namespace msg {

class EncodedDescriptorDatabase;
class SourceCodeInfo;
class UninterpretedOption;
class UnknownFieldSet;

namespace internal {
// A field name with every '_' dropped and the byte after a run of them upper-cased; the first
// byte lower-cased when `lower_first`, else kept (the default JSON name).
std::string CamelCaseForNames(std::string_view name, bool lower_first);
// The schemas compiled into the program, registered before main; never destroyed.
EncodedDescriptorDatabase* GeneratedDatabase();
}  // namespace internal

class DescriptorBuilder {
 public:
  using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;
  // 0 accepts any symbol; 1 accepts only a message or enum for a single-component name.
  enum ResolveMode { LOOKUP_ALL = 0, LOOKUP_TYPES = 1 };

  DescriptorBuilder(const DescriptorPool* pool, DescriptorPool::Tables* tables,
                    DescriptorPool::ErrorCollector* error_collector);
  DescriptorBuilder(const DescriptorBuilder&) = delete;
  DescriptorBuilder& operator=(const DescriptorBuilder&) = delete;

  // The built file, an identical file already in the pool, or null on failure.
  const FileDescriptor* BuildFile(const FileDescriptorProto& proto);

  // The two names (short, full) of an element in `scope`, taken from `alloc`.
  static const std::string* AllocateNameStrings(std::string_view scope, std::string_view name,
                                                internal::FlatAllocator& alloc);

  // Symbol lookups with the import rule of the file being built (tests reach them through a
  // builder too).
  Symbol FindSymbol(std::string_view name, bool build_it = true);
  Symbol LookupSymbolNoPlaceholder(std::string_view name, std::string_view relative_to,
                                   ResolveMode mode = LOOKUP_ALL, bool build_it = true);

 private:
  const FileDescriptor* BuildFileImpl(const FileDescriptorProto& proto,
                                      internal::FlatAllocator& alloc);

  // Requests for free field numbers, gathered per message while building.
  struct MessageHints {
    int fields_to_suggest = 0;
    const MessageLite* first_reason = nullptr;
    ErrorLocation first_reason_location = DescriptorPool::ErrorCollector::OTHER;
    // Counts the numbers [range_start, range_end) as wanted; the first caller is the one reported.
    void RequestHintOnFieldNumbers(const MessageLite& reason, ErrorLocation location,
                                   int range_start = 0, int range_end = 1);
  };

 public:
  // The uninterpreted options of one options class, whose messages have no reflection.
  struct UninterpretedOptionsAccess {
    int (*size)(const MessageLite& options);
    const UninterpretedOption& (*get)(const MessageLite& options, int index);
    void (*clear)(MessageLite* options);
    UninterpretedOption* (*add)(MessageLite* options);
    const std::string& (*unknown_fields)(const MessageLite& options);
  };

 private:
  // An options copy whose uninterpreted options are still to be resolved.
  struct OptionsToInterpret {
    std::string name_scope;
    std::string element_name;
    std::vector<int> element_path;
    const MessageLite* original_options;
    MessageLite* options;
    const UninterpretedOptionsAccess* access;
  };

 public:
  // The first pass: each fills `result` from its schema element and registers its symbols.
  void BuildMessage(const DescriptorProto& proto, const Descriptor* parent, Descriptor* result,
                    internal::FlatAllocator& alloc);
  void BuildOneof(const OneofDescriptorProto& proto, Descriptor* parent, OneofDescriptor* result,
                  internal::FlatAllocator& alloc);
  void BuildExtensionRange(const DescriptorProto_ExtensionRange& proto, const Descriptor* parent,
                           Descriptor::ExtensionRange* result, internal::FlatAllocator& alloc);
  void BuildFieldOrExtension(const FieldDescriptorProto& proto, Descriptor* parent,
                             FieldDescriptor* result, bool is_extension,
                             internal::FlatAllocator& alloc);
  void BuildEnum(const EnumDescriptorProto& proto, const Descriptor* parent,
                 EnumDescriptor* result, internal::FlatAllocator& alloc);
  void BuildEnumValue(const EnumValueDescriptorProto& proto, const EnumDescriptor* parent,
                      EnumValueDescriptor* result, internal::FlatAllocator& alloc);
  void BuildService(const ServiceDescriptorProto& proto, const void* parent,
                    ServiceDescriptor* result, internal::FlatAllocator& alloc);
  void BuildMethod(const MethodDescriptorProto& proto, const ServiceDescriptor* parent,
                   MethodDescriptor* result, internal::FlatAllocator& alloc);

  // The second pass: resolves names, fills oneof member lists and default options.
  void CrossLinkFile(FileDescriptor* file, const FileDescriptorProto& proto);
  void CrossLinkMessage(Descriptor* message, const DescriptorProto& proto);
  void CrossLinkField(FieldDescriptor* field, const FieldDescriptorProto& proto);
  void AddFieldNumberUsedError(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  void CrossLinkMethod(MethodDescriptor* method, const MethodDescriptorProto& proto);

  // Rules run by validation. JSON names of one message's fields must differ: the first chooses
  // the runs of the second, which checks default names only or custom names too.
  void CheckFieldJsonNameUniqueness(const DescriptorProto& proto, const Descriptor* result);
  void CheckFieldJsonNameUniqueness(const std::string& message_name,
                                    const DescriptorProto& message, FileDescriptor::Syntax syntax,
                                    bool use_custom_names);
  // Value names of one enum must differ once case, underscores and the enum's name as a prefix
  // are ignored (unless they share a number).
  void CheckEnumValueUniqueness(const EnumDescriptorProto& proto, const EnumDescriptor* result);
  // Without allow_alias, no two values of one enum may share a number.
  void CheckEnumValueNumbersUnique(const EnumDescriptorProto& proto,
                                   const EnumDescriptor* result);

  // Validation of a built, linked file: option combinations, proto3 rules, enum numbers and
  // extension ranges. Reports only; never changes a descriptor. Weak fields ([weak = true]) need
  // a weak import of their type's file. [enforce_utf8 = false] is refused where the pool checks
  // it, except in the files of enforce_utf8_white_list, which get a warning.
  void ValidateFileOptions(const FileDescriptor* file, const FileDescriptorProto& proto);
  void ValidateMessageOptions(const Descriptor* message, const DescriptorProto& proto);
  void ValidateFieldOptions(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  void ValidateJSType(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  // Whether the field's message type has exactly the shape of a generated map entry; reports
  // the key and value types a map may not have.
  bool ValidateMapEntry(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  // Whether a field of the message's containing message has it as its type.
  static bool IsUsedAsMapEntry(const Descriptor* message);
  void ValidateEnumOptions(const EnumDescriptor* enum_type, const EnumDescriptorProto& proto);
  void ValidateExtensionRangeOptions(const DescriptorProto& proto, const Descriptor& message);
  void ValidateProto3(const FileDescriptor* file, const FileDescriptorProto& proto);
  void ValidateProto3Message(const Descriptor* message, const DescriptorProto& proto);
  void ValidateProto3Field(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  // Explains a failed build whose generated map-entry types clash with other names.
  void DetectMapConflicts(const Descriptor* message, const DescriptorProto& proto);

  // Extension declarations (msg/internal/extension_declaration.h). The built-in declarations of
  // a descriptor options message must be well formed; an extension of one must match its
  // declaration; any other extension must match the declarations of its range.
  void ValidateExtensionDeclForDescriptorMessage(const Descriptor* message,
                                                 const DescriptorProto& proto);
  void CheckDescriptorExtensionFields(const FieldDescriptor* field,
                                      const FieldDescriptorProto& proto);
  void CheckDescriptorExtensionFieldType(const FieldDescriptor* field,
                                         const FieldDescriptorProto& proto,
                                         std::string_view declared_type);
  void CheckExtensionDeclaration(const FieldDescriptor* field, const FieldDescriptorProto& proto,
                                 std::string_view declared_full_name,
                                 std::string_view declared_type, bool is_repeated);
  void CheckExtensionFieldDeclared(const FieldDescriptor* field,
                                   const FieldDescriptorProto& proto);
  void ValidateExtensionDeclaration(const std::string& full_name,
                                    const RepeatedPtrField<MessageLite>& declarations,
                                    const DescriptorProto_ExtensionRange& proto,
                                    core::flat_hash_set<std::string>& full_name_set);
  void ValidateExtensionMetadata(const std::string& full_name,
                                 const ExtensionRangeOptions_Metadata& metadata,
                                 const DescriptorProto_ExtensionRange& proto,
                                 core::flat_hash_set<std::string>& full_name_set,
                                 core::flat_hash_set<std::string>& name_set,
                                 const core::flat_hash_set<std::string>& reserved_names);

  // Reports free field numbers for the top-level messages that asked for them.
  void SuggestFieldNumbers(FileDescriptor* file, const FileDescriptorProto& proto);

  // Copies `orig_options` into the file's block, points the element at it and queues it when it
  // holds uninterpreted options.
  void AllocateOptions(const FileOptions& orig_options, FileDescriptor* descriptor,
                       internal::FlatAllocator& alloc);
  template <typename Options, typename Element>
  void AllocateOptionsImpl(std::string_view name_scope, std::string_view element_name,
                           const Options& orig_options, Element* descriptor,
                           const std::vector<int>& options_path,
                           std::string_view option_type_name, internal::FlatAllocator& alloc);

  // Resolves the uninterpreted options of the queued options copies to the fields they name and
  // sets them: each name is walked part by part through the options message (parts in
  // parentheses are extensions, found from the element's scope), the value is checked against
  // the option field and encoded under its number, and each copy is parsed again from its own
  // bytes so that the fields known to the compiled-in schema become ordinary fields. Errors go
  // through the builder with the element's name and the option as the reported schema message:
  // at the option-name location for a name, at the option-value location for a value.
  // Message-typed options take their value as text between braces.
  class OptionInterpreter {
   public:
    // Resolves the extension names and any-message type URLs of an aggregate value through the
    // builder, with the import rule of the file being built.
    class AggregateOptionFinder : public TextFormat::Finder {
     public:
      explicit AggregateOptionFinder(DescriptorBuilder* builder) : builder_(builder) {}
      const FieldDescriptor* FindExtension(Message* message,
                                           const std::string& name) const override;
      const Descriptor* FindAnyType(const Message& message, const std::string& prefix,
                                    const std::string& name) const override;

     private:
      DescriptorBuilder* builder_;
    };
    // Joins the parser's errors with "; "; positions and warnings are dropped.
    class AggregateErrorCollector : public io::ErrorCollector {
     public:
      void RecordError(int line, int column, std::string_view message) override;
      void RecordWarning(int line, int column, std::string_view message) override;
      const std::string& text() const { return text_; }

     private:
      std::string text_;
    };

    explicit OptionInterpreter(DescriptorBuilder* builder);
    OptionInterpreter(const OptionInterpreter&) = delete;
    OptionInterpreter& operator=(const OptionInterpreter&) = delete;

    // Interprets every uninterpreted option of the entry's options copy, in order, stopping at
    // the first that fails; the copy is then parsed again from its own bytes.
    void InterpretOptions(OptionsToInterpret* entry);
    // Moves the location of each interpreted option to the path of the field it set and drops
    // the locations nested under it (its name parts and value). Copies the location list only
    // when some location moves.
    void UpdateSourceCodeInfo(SourceCodeInfo* info);

    // The option whose value the next SetOptionValue reads, and the element it is reported for.
    void SetCurrentOption(const UninterpretedOption* option, std::string_view element_name) {
      current_option_ = option;
      element_name_ = std::string(element_name);
    }

    // False after reporting a value that does not fit `option_field`.
    bool SetOptionValue(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);

    // Encode a checked value as a field of `type` under `number`.
    static void SetInt32(int number, int32_t value, FieldDescriptor::Type type,
                         UnknownFieldSet* unknown_fields);
    static void SetInt64(int number, int64_t value, FieldDescriptor::Type type,
                         UnknownFieldSet* unknown_fields);

   private:
    // Resolves the current option's name in `options` and merges its encoded value into the
    // message's unknown fields. `source_path` is the option's own location path, `options_path`
    // that of the options message. False after reporting why not.
    bool InterpretSingleOption(MessageLite* options, const std::vector<int>& source_path,
                               const std::vector<int>& options_path);
    // False after reporting when `innermost`, reached through `intermediate`, already has a value
    // in `unknown_fields`.
    bool ExamineIfOptionIsSet(std::vector<const FieldDescriptor*>::const_iterator intermediate,
                              std::vector<const FieldDescriptor*>::const_iterator end,
                              const FieldDescriptor* innermost, const std::string& display_name,
                              const UnknownFieldSet& unknown_fields);
    // Keeps `option` uninterpreted in `options`.
    void AddWithoutInterpreting(const UninterpretedOption& option, MessageLite* options);
    // The options message of `type_name` in `bytes` as one line of text, for reports.
    std::string OptionsDebugText(const std::string& type_name, const std::string& bytes);
    // Reports `text` about the current option's name; always false.
    bool ReportNameError(std::string_view text);
    // Parses the aggregate value into a message of the field's type and adds its bytes.
    bool SetAggregateOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    // Reports `text` for the current option; always false.
    bool ReportValueError(std::string_view text);
    // The value of `enum_type` named by the identifier, or null after reporting why not.
    const EnumValueDescriptor* ResolveEnumOptionValue(const FieldDescriptor* option_field,
                                                      const EnumDescriptor* enum_type,
                                                      const std::string& identifier);

    DescriptorBuilder* builder_;
    OptionsToInterpret* current_entry_ = nullptr;
    const UninterpretedOption* current_option_ = nullptr;
    std::string element_name_;
    // Source path of each interpreted option to the path of the field it set.
    std::map<std::vector<int>, std::vector<int>> option_path_map_;
    // Values set so far at each path of a repeated option field.
    std::map<std::vector<int>, int> repeated_index_counters_;
    // The unknown fields of the current entry's options copy: those it came with and the values
    // interpreted so far; and the latter alone, which the copy is parsed again with.
    UnknownFieldSet* entry_unknown_fields_ = nullptr;
    UnknownFieldSet* entry_interpreted_ = nullptr;
    DynamicMessageFactory aggregate_factory_;
  };

 private:
  template <typename Element, typename Options>
  static void SetDefaultOptions(Element* element, const Options& defaults) {
    if (element->options_ == nullptr) element->options_ = &defaults;
  }
  void RequestHint(const Descriptor* message, const MessageLite& reason, int start = 0,
                   int end = 1);

  // Every call reports, so the text is composed by the caller.
  void AddError(std::string_view element_name, const MessageLite& descriptor,
                ErrorLocation location, std::string_view error);
  void AddWarning(std::string_view element_name, const MessageLite& descriptor,
                  ErrorLocation location, std::string_view error);
  void AddNotDefinedError(std::string_view element_name, const MessageLite& descriptor,
                          ErrorLocation location, std::string_view undefined_symbol);
  void AddRecursiveImportError(const FileDescriptorProto& proto, int from_here);

  void RecordPublicDependencies(const FileDescriptor* file);
  void LogUnusedDependency(const FileDescriptorProto& proto, const FileDescriptor* file);

  bool AddSymbol(std::string_view full_name, const void* parent, std::string_view name,
                 const MessageLite& proto, Symbol symbol);
  void AddPackage(const std::string& name, const MessageLite& proto, FileDescriptor* file);
  void ValidateSymbolName(std::string_view name, std::string_view full_name,
                          const MessageLite& proto);
  Symbol FindSymbolNotEnforcingDepsHelper(const DescriptorPool* pool, std::string_view name,
                                          bool build_it = true);

  const DescriptorPool* pool_;
  DescriptorPool::Tables* tables_;
  DescriptorPool::ErrorCollector* error_collector_;
  bool had_errors_ = false;
  std::string filename_;
  FileDescriptor* file_ = nullptr;
  FileDescriptorTables* file_tables_ = nullptr;
  core::flat_hash_set<const FileDescriptor*> dependencies_;
  core::flat_hash_set<const FileDescriptor*> unused_dependency_;
  const FileDescriptor* possible_undeclared_dependency_ = nullptr;
  std::string possible_undeclared_dependency_name_;
  std::string undefine_resolved_name_;
  int recursion_depth_ = 32;
  core::flat_hash_map<const Descriptor*, MessageHints> message_hints_;
  std::vector<OptionsToInterpret> options_to_interpret_;
};

// Plans the pieces of one file's block: the file, its services and methods, the names, the
// messages, enums and extensions, the import arrays.
void PlanFileAllocation(const FileDescriptorProto& proto, internal::FlatAllocator& alloc);

// Whether `file` exported as a schema message serialises to the same bytes as `proto` (a proto2
// file with `syntax` set in `proto` counts as the same).
bool ExistingFileMatchesProto(const FileDescriptor* file, const FileDescriptorProto& proto);

}  // namespace msg

#endif  // MSG_INTERNAL_DESCRIPTOR_BUILDER_H_
