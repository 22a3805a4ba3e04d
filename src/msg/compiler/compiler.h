// The schema compiler's front end: schema files to the canonical bytes of their descriptor
// message (`msg.FileDescriptorProto`).
//
// A Compiler loads a file and, recursively, its imports: in-memory sources first, then the import
// directories in order, and for the descriptor schema itself ("net/msg/proto/descriptor.proto")
// the copy built into the tool. It parses each file (parser.h), registers and links its symbols
// with the scoping and import rules of the schema language, checks names, numbers, ranges and
// defaults, interprets every option (standard and custom) against the descriptor schema, and
// writes the bytes in canonical form: fields in ascending number, shortest varints, label and type
// on every field, referenced types as ".pkg.Type".
//
// Errors read "file:line:column: text" with 1-based lines and columns. A file with errors gives no
// bytes; neither does a file that imports one. Not thread-safe; a Compiler and its models live
// together.
#ifndef MSG_COMPILER_COMPILER_H_
#define MSG_COMPILER_COMPILER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msg/compiler/model.h"

namespace msg::compiler {

inline constexpr std::string_view kDescriptorSchemaName = "net/msg/proto/descriptor.proto";

struct CompileOptions {
  // Write `source_code_info`: a location (path, span, comments) for every element.
  bool source_code_info = false;
  // Interpret options. When false every option is written as an `uninterpreted_option`, for tests
  // of a pool that interprets them itself.
  bool interpret_options = true;
  // Refuse what a descriptor pool would refuse to build (validation.cc). Off only for tests that
  // hold those rules against the pool's own.
  bool check_pool_rules = true;
};

// The values set in one options message (or a message inside one): per field number, the encoded
// payloads of a scalar field or the values of a message field, in the order they were set.
struct OptionValues {
  struct Entry {
    const FieldModel* field = nullptr;
    std::vector<std::string> scalars;  // varint, fixed or raw string bytes, without tag
    std::vector<OptionValues> messages;
  };
  const MessageModel* type = nullptr;
  std::map<int, Entry> fields;
};

class Compiler {
 public:
  explicit Compiler(CompileOptions options = {});
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  void AddImportDirectory(std::string directory);
  // Makes `text` the content of the file `name`, found before any directory.
  void AddSource(std::string name, std::string text);

  // Compiles `name` (and what it imports). On success stores the canonical bytes and returns
  // true; otherwise returns false and errors() says why.
  bool Compile(const std::string& name, std::string* bytes);

  const std::vector<std::string>& errors() const { return errors_; }
  // The model of a file compiled without errors, or null.
  const FileModel* FindFile(std::string_view name) const;
  // The interpreted options of an element of such a file, given the element's `options` member
  // (e.g. a field's ctype or a file's optimize_for for the code generator). Null when options are
  // left uninterpreted or the file had errors.
  const OptionValues* FindOptions(const std::vector<OptionStatement>& statements) const;

 private:
  friend class FileWriter;
  enum class SymbolKind {
    kMessage,
    kField,
    kOneof,
    kEnum,
    kEnumValue,
    kService,
    kMethod,
    kPackage
  };
  struct Symbol {
    SymbolKind kind = SymbolKind::kPackage;
    const FileModel* file = nullptr;
    const void* object = nullptr;
    bool is_aggregate() const {
      return kind == SymbolKind::kMessage || kind == SymbolKind::kEnum ||
             kind == SymbolKind::kService || kind == SymbolKind::kPackage;
    }
  };
  struct FileState;
  // Options of one element, interpreted or not, with the location path of the element.
  struct ElementOptions {
    std::vector<OptionStatement>* statements = nullptr;
    std::string type_name;   // "msg.FieldOptions" and so on
    std::string name_scope;  // names in parentheses are resolved from here
    OptionValues values;
  };
  struct Lookup;

  FileState* Load(const std::string& name, const std::string& importer, Position import_pos,
                  std::vector<std::string>* pending);
  void Build(FileState* state);
  bool ReadSource(const std::string& name, std::string* text) const;
  void Error(const FileModel& file, Position pos, std::string text);

  // Symbols.
  bool AddSymbol(FileState* state, const std::string& full_name, Position pos, Symbol symbol);
  void AddPackage(FileState* state);
  void RegisterMessage(FileState* state, MessageModel* message, const std::string& scope);
  void RegisterEnum(FileState* state, EnumModel* e, const std::string& scope);
  void RegisterField(FileState* state, FieldModel* field, const std::string& scope);
  const Symbol* FindSymbol(FileState* state, const std::string& name, Lookup* lookup);
  const Symbol* LookupSymbol(FileState* state, const std::string& name,
                             const std::string& relative_to, bool types_only, Lookup* lookup);
  void NotDefined(FileState* state, Position pos, const std::string& name, const Lookup& lookup);

  // Checks and links.
  void CheckMessage(FileState* state, MessageModel* message);
  void CheckEnum(FileState* state, EnumModel* e);
  void LinkMessage(FileState* state, MessageModel* message);
  void LinkField(FileState* state, FieldModel* field);
  void LinkDefault(FileState* state, FieldModel* field);
  void LinkMethod(FileState* state, MethodModel* method);
  void RegisterNumber(FileState* state, const FieldModel* field);

  // The rules of loading into a descriptor pool (validation.cc).
  void Validate(FileState* state);
  void ValidateMessage(FileState* state, const MessageModel& message);
  void ValidateField(FileState* state, const FieldModel& field);
  void ValidateJsonNames(FileState* state, const MessageModel& message, bool custom);
  void ValidateEnum(FileState* state, const EnumModel& e);

  // Options (option_values.cc).
  void InterpretFileOptions(FileState* state);
  void InterpretElement(FileState* state, ElementOptions* element);
  bool InterpretOption(FileState* state, ElementOptions* element, OptionStatement* option);
  bool SetOptionValue(FileState* state, const FieldModel& field, const TextValue& value,
                      bool in_aggregate, const std::string& option_short_name,
                      OptionValues::Entry* entry);
  bool ParseAggregate(FileState* state, const MessageModel& type, const TextValue& value,
                      const std::string& option_short_name, OptionValues* out);
  const MessageModel* OptionsType(const std::string& name) const;

  // Output (writer.cc).
  std::string WriteFile(FileState* state);

  CompileOptions options_;
  std::vector<std::string> directories_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::map<std::string, std::unique_ptr<FileState>, std::less<>> files_;
  std::map<std::string, Symbol, std::less<>> symbols_;
  // (containing message full name, number) -> the field or extension that holds it.
  std::map<std::pair<std::string, int>, const FieldModel*> numbers_;
  std::vector<std::string> errors_;
};

}  // namespace msg::compiler

#endif  // MSG_COMPILER_COMPILER_H_
