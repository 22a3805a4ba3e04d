/*
 * Turns schema source text into linked models and output bytes. Compile calls Load, which parses a
 * file, loads its imports depth first, works out which files it may see and passes it to Build.
 * Build registers names, checks rules that need no other types, links references and defaults,
 * then interprets options, and each step relies on what the earlier ones filled in. Symbols and
 * field numbers sit in tables shared by all files of one Compiler and point into models that
 * files_ owns. Problems are appended to errors_, and success is judged by whether that list grew.
 */
#include "msg/compiler/compiler.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/strings/charconv.h"
#include "core/strings/escaping.h"
#include "core/strings/numbers.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"
#include "msg/compiler/compiler_internal.h"
#include "msg/compiler/embedded_schema.h"
#include "msg/compiler/parser.h"
#include "msg/internal/field_rules.h"

namespace msg::compiler {
namespace {

// A package name of this length or more is refused.
constexpr size_t kMaxPackageNameBytes = 512;

// An empty scope is the global one and adds no dot, so names in a file without a package stay
// bare. Scope a.b and name C give a.b.C.
std::string JoinName(std::string_view scope, std::string_view name) {
  if (scope.empty()) return std::string(name);
  return core::StrCat(scope, ".", name);
}

// LinkDefault depends on this numbering: 1 and 2 are signed with 32 and 64 bits, 3 and 4 are
// unsigned with 32 and 64 bits. It tests for a signed type with `<= 2`, so a new class must keep
// that order. The result 0 means the type takes no integer default.
int CppTypeClass(int type) {
  switch (type) {
    case kTypeInt32:
    case kTypeSint32:
    case kTypeSfixed32:
      return 1;
    case kTypeInt64:
    case kTypeSint64:
    case kTypeSfixed64:
      return 2;
    case kTypeUint32:
    case kTypeFixed32:
      return 3;
    case kTypeUint64:
    case kTypeFixed64:
      return 4;
    default:
      return 0;
  }
}

// The value of a plain boolean option written as `name = true/false` among `options`, if any.
bool FindBoolOption(const std::vector<OptionStatement>& options, std::string_view name,
                    bool* value) {
  // The loop runs to the end, so the last of several matching options wins. An identifier other
  // than true reads as false. When nothing matches, *value is left alone, which lets callers
  // preset their default.
  bool found = false;
  for (const OptionStatement& o : options) {
    if (o.name.size() == 1 && !o.name[0].is_extension && o.name[0].name == name &&
        o.value.kind == TextValue::kIdentifier && !o.value.negative) {
      found = true;
      *value = o.value.text == "true";
    }
  }
  return found;
}

// Reads a decimal number as a double; a magnitude past the largest double reads as infinity
// (the core converter alone stops at the largest finite value).
double ReadDouble(std::string_view text) {
  double value = 0;
  auto result = core::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow and underflow both report result_out_of_range, and the size of the value tells them
  // apart. 1e999 comes back huge and becomes infinity, while 1e-999 comes back tiny and is kept.
  if (result.ec == std::errc::result_out_of_range && (value > 1 || value < -1)) {
    value = value > 0 ? std::numeric_limits<double>::infinity()
                      : -std::numeric_limits<double>::infinity();
  }
  return value;
}

// Text of the double `d` that reads back exactly: 15 significant digits when they suffice,
// else 17; never the locale's decimal point.
std::string DoubleText(double d) {
  // The sign of a NaN is dropped here, while an infinity keeps its sign.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = core::StrFormat("%.15g", d);
  // 0.1 prints as 0.1 and reads back equal, so it stays short. One third prints as
  // 0.333333333333333, which reads back as a different double, so it is printed again as
  // 0.33333333333333331.
  if (ReadDouble(text) != d) text = core::StrFormat("%.17g", d);
  return text;
}

std::string FloatText(float f) {
  char buffer[32];
  return core::numbers_internal::RoundTripFloatToBuffer(f, buffer);
}

// Gives each proto3 optional field its synthetic oneof, after the real ones: "_" + the field's
// name, with "X" put in front while that name is taken in the message.
void AddSyntheticOneofs(FileModel* file) {
  // An explicit stack replaces recursion. Messages may be visited in any order, since names are
  // compared within one message at a time.
  std::vector<MessageModel*> stack;
  for (auto& m : file->messages) stack.push_back(m.get());
  while (!stack.empty()) {
    MessageModel* m = stack.back();
    stack.pop_back();
    for (auto& n : m->nested) stack.push_back(n.get());
    // Oneofs are searched too, so a synthetic one added earlier in the loop below also blocks its
    // name. Field a gets _a, or X_a if _a is taken, or XX_a if both are.
    auto taken = [m](const std::string& name) {
      for (const FieldModel& f : m->fields) {
        if (f.name == name) return true;
      }
      for (const OneofModel& o : m->oneofs) {
        if (o.name == name) return true;
      }
      for (const auto& n : m->nested) {
        if (n->name == name) return true;
      }
      for (const auto& e : m->enums) {
        if (e->name == name) return true;
      }
      return false;
    };
    for (FieldModel& f : m->fields) {
      if (!f.proto3_optional) continue;
      std::string name = "_" + f.name;
      while (taken(name)) name = "X" + name;
      OneofModel oneof;
      oneof.name = name;
      oneof.synthetic = true;
      oneof.name_pos = f.name_pos;
      // The index is read before the push, so it is the slot the new oneof will fill. Appending
      // leaves the indexes of the real oneofs as they were.
      f.oneof_index = static_cast<int>(m->oneofs.size());
      m->oneofs.push_back(std::move(oneof));
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return core::StrCat("\"", s, "\""); }

// Casting a double outside the range of float is undefined in C++, so such values are settled by
// comparison before the cast. A NaN fails both comparisons and goes through the cast.
float NarrowToFloat(double d) {
  // The largest finite float, and the value half a unit past it, beyond which a double rounds
  // to infinity.
  constexpr double kMaxFloat = 0x1.fffffep127;
  constexpr double kHalfway = 0x1.ffffffp127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // 3.4028235e38 lies just above kMaxFloat but below kHalfway, so it gives kMaxFloat, while 1e39
  // gives infinity. A value equal to kHalfway stays finite.
  if (d > kMaxFloat) return d <= kHalfway ? static_cast<float>(kMaxFloat) : kInfinity;
  if (d < -kMaxFloat) return d >= -kHalfway ? -static_cast<float>(kMaxFloat) : -kInfinity;
  return static_cast<float>(d);
}

// Returns false and leaves *out alone when the token is not a number. The words for infinity and
// NaN count as numbers just when allow_words is set. The token keeps its minus sign apart from its
// text, so the magnitude is read first and negated at the end.
bool NumberValue(const TextValue& v, bool allow_words, double* out) {
  double magnitude = 0;
  if (v.kind == TextValue::kInteger) {
    uint64_t u = 0;
    // Base 0 lets the prefix choose the base, so 0x10 is 16 and 010 is 8. Digits that do not fit
    // in 64 bits are read as a double instead: 18446744073709551616 becomes two to the power 64.
    magnitude = core::numbers_internal::safe_strtou64_base(v.text, &u, 0) ? static_cast<double>(u)
                                                                          : ReadDouble(v.text);
  } else if (v.kind == TextValue::kFloat) {
    std::string_view text = v.text;
    if (!text.empty() && (text.back() == 'f' || text.back() == 'F')) text.remove_suffix(1);
    magnitude = ReadDouble(text);
  } else if (v.kind == TextValue::kIdentifier && allow_words &&
             (v.text == "inf" || v.text == "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (v.kind == TextValue::kIdentifier && allow_words && v.text == "nan") {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    return false;
  }
  *out = v.negative ? -magnitude : magnitude;
  return true;
}

// The text of a value as written, for error messages.
std::string WrittenText(const TextValue& v) { return core::StrCat(v.negative ? "-" : "", v.text); }

Compiler::Compiler(CompileOptions options) : options_(options) {}
Compiler::~Compiler() = default;

void Compiler::AddImportDirectory(std::string directory) {
  directories_.push_back(std::move(directory));
}

void Compiler::AddSource(std::string name, std::string text) {
  // A second call with the same name replaces the text, but a file that Load has already cached
  // keeps the text it was read with.
  sources_[std::move(name)] = std::move(text);
}

const FileModel* Compiler::FindFile(std::string_view name) const {
  auto it = files_.find(name);
  // A file with errors is hidden, because its model may be only partly linked. The returned model
  // stays owned by files_.
  return it != files_.end() && it->second->ok ? it->second->model.get() : nullptr;
}

void Compiler::Error(const FileModel& file, Position pos, std::string text) {
  errors_.push_back(core::StrCat(file.name, ":", pos.line, ":", pos.column, ": ", text));
}

// Option values are keyed by the address of the statement vector, so callers must pass the vector
// inside the model and not a copy of it. The result is null when options are not interpreted or
// when no file that compiled has an entry for that vector.
const OptionValues* Compiler::FindOptions(const std::vector<OptionStatement>& statements) const {
  if (!options_.interpret_options) return nullptr;
  for (const auto& [name, state] : files_) {
    if (!state->ok) continue;
    auto it = state->options.find(&statements);
    if (it != state->options.end()) return &it->second->values;
  }
  return nullptr;
}

bool Compiler::ReadSource(const std::string& name, std::string* text) const {
  // Added sources win over the directories, which are tried in the order they were added. The
  // embedded descriptor schema comes last, so a caller can supply its own text under that name.
  if (auto it = sources_.find(name); it != sources_.end()) {
    *text = it->second;
    return true;
  }
  for (const std::string& dir : directories_) {
    // An empty directory string means the name is opened as it stands, with no slash put in front.
    std::string path = dir.empty() ? name : core::StrCat(dir, "/", name);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    text->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text->append(buffer, n);
    std::fclose(f);
    return true;
  }
  if (name == kDescriptorSchemaName) {
    *text = kEmbeddedDescriptorSchema;
    return true;
  }
  return false;
}

bool Compiler::Compile(const std::string& name, std::string* bytes) {
  // errors_ keeps the messages of earlier calls, so this call's failures are found by comparing
  // sizes and not by testing for an empty list.
  size_t errors_before = errors_.size();
  std::vector<std::string> pending;
  FileState* state = Load(name, std::string(), Position(), &pending);
  // pending was empty, so Load cannot have returned null because of an import cycle. The file
  // itself was not found, and Load leaves that message to its caller.
  if (state == nullptr) {
    errors_.push_back(core::StrCat(name, ":1:1: File not found."));
    return false;
  }
  // The ok test catches a file that failed in an earlier call: Load returns it from the cache
  // without adding a new error.
  if (!state->ok || errors_.size() != errors_before) return false;
  *bytes = WriteFile(state);
  return true;
}

Compiler::FileState* Compiler::Load(const std::string& name, const std::string& importer,
                                    Position import_pos, std::vector<std::string>* pending) {
  // This test must come before the cache lookup. A file enters files_ before its imports are
  // loaded, so a cycle would otherwise find the half-built entry. If a imports b and b imports a,
  // the error is placed at the import in b and its chain reads a -> b -> a.
  for (size_t i = 0; i < pending->size(); ++i) {
    if ((*pending)[i] != name) continue;
    std::string chain = "File recursively imports itself: ";
    for (size_t j = i; j < pending->size(); ++j) chain += core::StrCat((*pending)[j], " -> ");
    chain += name;
    errors_.push_back(
        core::StrCat(importer, ":", import_pos.line, ":", import_pos.column, ": ", chain));
    return nullptr;
  }
  // Files that failed are cached as well, so callers must look at ok and not just for null.
  if (auto it = files_.find(name); it != files_.end()) return it->second.get();

  auto owned = std::make_unique<FileState>();
  FileState* state = owned.get();
  if (!ReadSource(name, &state->text)) return nullptr;
  // The state moves into files_ but stays at the same heap address, so the raw pointer remains
  // good. A name that could not be read has already returned and leaves no entry.
  files_[name] = std::move(owned);
  size_t errors_before = errors_.size();
  state->model = ParseSchema(name, state->text, [&](Position pos, std::string text) {
    errors_.push_back(core::StrCat(name, ":", pos.line, ":", pos.column, ": ", text));
  });
  FileModel& file = *state->model;
  // After a syntax error the imports are not read. The state is returned without ok set, so a file
  // that imports this one reports it as having errors.
  if (errors_.size() != errors_before) {
    return state;
  }

  // The name is on the stack just while its imports load. Failures in the loop are gathered in
  // imports_ok so that the pop below runs in either case and all bad imports are reported.
  pending->push_back(name);
  std::set<std::string> seen;
  bool imports_ok = true;
  for (const ImportModel& import : file.imports) {
    if (!seen.insert(import.name).second) {
      Error(file, import.pos, core::StrCat("Import ", Quote(import.name), " was listed twice."));
      imports_ok = false;
      continue;
    }
    FileState* dep = Load(import.name, name, import.pos, pending);
    if (dep == nullptr || !dep->ok) {
      Error(file, import.pos,
            core::StrCat("Import ", Quote(import.name), " was not found or had errors."));
      imports_ok = false;
      continue;
    }
    // A skipped import clears imports_ok, so in a file that ends up ok this list matches
    // file.imports index by index. The visibility loop below depends on that.
    state->imports.push_back(dep);
  }
  pending->pop_back();
  if (!imports_ok) {
    return state;
  }

  // Visibility: the file, its imports and their public imports, transitively.
  state->visible.insert(&file);
  std::vector<FileState*> work(state->imports.begin(), state->imports.end());
  while (!work.empty()) {
    FileState* dep = work.back();
    work.pop_back();
    // The insert doubles as the visited test, so a file reached by two routes is expanded once. If
    // this file imports b, and b imports c publicly and d privately, then b and c become visible
    // and d does not.
    if (!state->visible.insert(dep->model.get()).second) continue;
    for (size_t i = 0; i < dep->model->imports.size() && i < dep->imports.size(); ++i) {
      if (dep->model->imports[i].is_public) work.push_back(dep->imports[i]);
    }
  }

  Build(state);
  // The count was taken before parsing, so an error from any step since then fails the file,
  // including one raised while Build loads the descriptor schema.
  state->ok = errors_.size() == errors_before;
  return state;
}

// Registers, checks and links the symbols of a parsed file whose imports compiled, then
// interprets its options against the descriptor schema.
void Compiler::Build(FileState* state) {
  FileModel& file = *state->model;
  size_t errors_before = errors_.size();
  if (file.package.size() >= kMaxPackageNameBytes) {
    Error(file, file.package_pos, "Package name is too long");
    return;
  }
  // The options are interpreted against the descriptor schema. It is loaded before the file's
  // own symbols so that a clash with one of its names is the file's error.
  if (options_.interpret_options && file.name != kDescriptorSchemaName) {
    // A separate list keeps this implicit load out of the import chain, so it is not taken for a
    // cycle.
    std::vector<std::string> schema_pending;
    FileState* schema =
        Load(std::string(kDescriptorSchemaName), file.name, Position{1, 1}, &schema_pending);
    if (schema == nullptr || !schema->ok) {
      Error(file, Position{1, 1}, "The descriptor schema could not be compiled.");
      return;
    }
  }
  // This must come before registration, because symbols keep the address of each OneofModel and a
  // later push could move them. It also lets the synthetic names be registered like the others.
  AddSyntheticOneofs(&file);
  AddPackage(state);
  // The whole file is registered before any linking, so a type can be used above the place where
  // it is defined.
  for (auto& m : file.messages) RegisterMessage(state, m.get(), file.package);
  for (auto& e : file.enums) RegisterEnum(state, e.get(), file.package);
  for (FieldModel& f : file.extensions) RegisterField(state, &f, file.package);
  for (ServiceModel& s : file.services) {
    s.full_name = JoinName(file.package, s.name);
    for (MethodModel& m : s.methods) {
      // The service's full name has to be set first, as it is the scope of its methods.
      m.full_name = JoinName(s.full_name, m.name);
      AddSymbol(state, m.full_name, m.name_pos, {SymbolKind::kMethod, &file, &m});
    }
    AddSymbol(state, s.full_name, s.name_pos, {SymbolKind::kService, &file, &s});
  }

  // Checking and linking both run even if registration reported errors, so one compile shows as
  // many problems as it can.
  for (auto& m : file.messages) CheckMessage(state, m.get());
  for (auto& e : file.enums) CheckEnum(state, e.get());
  // Whether the number lies in a range the extended message declares is tested in LinkField, once
  // that message is known.
  for (FieldModel& f : file.extensions) {
    if (f.number <= 0) Error(file, f.number_pos, "Field numbers must be positive integers.");
  }

  for (auto& m : file.messages) LinkMessage(state, m.get());
  for (FieldModel& f : file.extensions) LinkField(state, &f);
  for (ServiceModel& s : file.services) {
    for (MethodModel& m : s.methods) LinkMethod(state, &m);
  }

  // Interpreting options needs resolved names and types, so it is skipped after any error above.
  // The pool rules in turn run just when the options raised no error.
  if (errors_.size() != errors_before) return;
  InterpretFileOptions(state);
  if (errors_.size() == errors_before && options_.check_pool_rules &&
      file.name != kDescriptorSchemaName) {
    Validate(state);
  }
}

// ---------------------------------------------------------------------------------------------
// Symbols

bool Compiler::AddSymbol(FileState* state, const std::string& full_name, Position pos,
                         Symbol symbol) {
  // The table spans files, so this also catches a clash with a file compiled earlier. The first
  // definition stays in place, and later lookups resolve to it.
  auto [it, inserted] = symbols_.emplace(full_name, symbol);
  if (inserted) return true;
  const FileModel& file = *state->model;
  const Symbol& existing = it->second;
  if (existing.file == &file) {
    // The name is split at its last dot for the message: a second a.b.C is reported as "C" already
    // defined in "a.b". A name without a dot has no scope to show.
    size_t dot = full_name.rfind('.');
    if (dot == std::string::npos) {
      Error(file, pos, core::StrCat(Quote(full_name), " is already defined."));
    } else {
      Error(file, pos,
            core::StrCat(Quote(full_name.substr(dot + 1)), " is already defined in ",
                         Quote(full_name.substr(0, dot)), "."));
    }
  } else {
    Error(file, pos,
          core::StrCat(Quote(full_name), " is already defined in file ",
                       Quote(existing.file != nullptr ? existing.file->name : "null"), "."));
  }
  return false;
}

void Compiler::AddPackage(FileState* state) {
  const FileModel& file = *state->model;
  std::string_view package = file.package;
  if (package.empty()) return;
  size_t end = 0;
  // Registers each prefix in turn: a.b.c adds a, then a.b, then a.b.c. Searching from end + 1
  // steps past the dot just found. In the last round end is npos, so substr takes the whole name
  // and the loop stops.
  while (end != std::string_view::npos) {
    end = package.find('.', end + 1);
    std::string prefix(package.substr(0, end));
    auto it = symbols_.find(prefix);
    if (it == symbols_.end()) {
      // The first file to use a package stays recorded for it, and later files that share it add
      // nothing. FindSymbol makes up for this by comparing package names.
      symbols_.emplace(prefix, Symbol{SymbolKind::kPackage, &file, nullptr});
    } else if (it->second.kind != SymbolKind::kPackage) {
      Error(file, file.package_pos,
            core::StrCat(Quote(prefix),
                         " is already defined (as something other than a package) in file ",
                         Quote(it->second.file->name), "."));
      return;
    }
  }
}

// The scope is where the field is written. For an extension that is the surrounding message or
// package, not the message it extends.
void Compiler::RegisterField(FileState* state, FieldModel* field, const std::string& scope) {
  field->full_name = JoinName(scope, field->name);
  field->file = state->model.get();
  AddSymbol(state, field->full_name, field->name_pos,
            {SymbolKind::kField, state->model.get(), field});
}

void Compiler::RegisterEnum(FileState* state, EnumModel* e, const std::string& scope) {
  const FileModel* file = state->model.get();
  e->full_name = JoinName(scope, e->name);
  e->file = file;
  for (EnumValueModel& v : e->values) {
    // Values take the scope of the enum and not its name: value RED of enum Color in package p is
    // p.RED, not p.Color.RED.
    v.full_name = JoinName(scope, v.name);
    v.parent = e;
    // Looked up before AddSymbol to see what already holds the name. A clash with another value of
    // this same enum needs no note on scoping, while a clash with anything else gets one after the
    // plain error.
    auto it = symbols_.find(v.full_name);
    bool clash_outside = it != symbols_.end() &&
                         !(it->second.kind == SymbolKind::kEnumValue &&
                           static_cast<const EnumValueModel*>(it->second.object)->parent == e);
    if (!AddSymbol(state, v.full_name, v.name_pos, {SymbolKind::kEnumValue, file, &v}) &&
        clash_outside) {
      std::string outer = scope.empty() ? "the global scope" : Quote(scope);
      Error(*file, v.name_pos,
            core::StrCat("Note that enum values use C++ scoping rules, meaning that enum values "
                         "are siblings of their type, not children of it.  Therefore, ",
                         Quote(v.name), " must be unique within ", outer, ", not just within ",
                         Quote(e->name), "."));
    }
  }
  AddSymbol(state, e->full_name, e->name_pos, {SymbolKind::kEnum, file, e});
}

void Compiler::RegisterMessage(FileState* state, MessageModel* message, const std::string& scope) {
  const FileModel* file = state->model.get();
  message->full_name = JoinName(scope, message->name);
  message->file = file;
  // Symbols point straight into these vectors, so the vectors must not grow or be reordered from
  // here on.
  for (OneofModel& o : message->oneofs) {
    AddSymbol(state, JoinName(message->full_name, o.name), o.name_pos,
              {SymbolKind::kOneof, file, &o});
  }
  for (FieldModel& f : message->fields) {
    f.containing = message;
    RegisterField(state, &f, message->full_name);
  }
  for (auto& e : message->enums) RegisterEnum(state, e.get(), message->full_name);
  for (FieldModel& f : message->extensions) {
    // For an extension this is the message it is declared in. RegisterNumber therefore goes by
    // extendee_type and not by containing.
    f.containing = message;
    RegisterField(state, &f, message->full_name);
  }
  for (auto& n : message->nested) RegisterMessage(state, n.get(), message->full_name);
  // The message's own name goes in after its members, so when a message is defined twice, clashes
  // between members are reported before the clash of the message.
  AddSymbol(state, message->full_name, message->name_pos, {SymbolKind::kMessage, file, message});
}

// Returns a symbol just when this file may see it. One that exists but is not visible is noted in
// lookup, so that NotDefined can name the import to add. The note can remain after a search that
// later succeeds, so it has meaning only when the final result is null.
const Compiler::Symbol* Compiler::FindSymbol(FileState* state, const std::string& name,
                                             Lookup* lookup) {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return nullptr;
  const Symbol& sym = it->second;
  if (state->visible.count(sym.file) != 0) return &sym;
  // A package symbol records a single file, which may be out of sight even though a visible file
  // uses the same package. The name foo.bar covers the packages foo.bar and foo.bar.baz, but not
  // foo.barn.
  if (sym.kind == SymbolKind::kPackage) {
    auto covers = [&](const std::string& package) {
      return package == name ||
             (package.size() > name.size() && package.compare(0, name.size(), name) == 0 &&
              package[name.size()] == '.');
    };
    for (const FileModel* f : state->visible) {
      if (covers(f->package)) return &sym;
    }
  }
  lookup->undeclared_file = sym.file;
  lookup->undeclared_name = name;
  return nullptr;
}

// Resolves a name as seen from inside relative_to, innermost scope first. For B.C seen from
// pkg.M.f it drops f and tries pkg.M.B, then pkg.B, and at last the whole name B.C. Just the first
// part is searched for on the way out; the rest is added once that part is found.
const Compiler::Symbol* Compiler::LookupSymbol(FileState* state, const std::string& name,
                                               const std::string& relative_to, bool types_only,
                                               Lookup* lookup) {
  *lookup = Lookup();
  // A leading dot makes the name absolute, so no scope is searched.
  if (!name.empty() && name[0] == '.') return FindSymbol(state, name.substr(1), lookup);
  size_t first_dot = name.find('.');
  std::string first_part = name.substr(0, first_dot);
  std::string scope = relative_to;
  while (true) {
    size_t dot = scope.rfind('.');
    // No scope is left, so the name is tried as written. types_only is not applied here, so
    // callers must still check the kind of the result.
    if (dot == std::string::npos) return FindSymbol(state, name, lookup);
    scope.resize(dot);
    size_t old_size = scope.size();
    scope += "." + first_part;
    const Symbol* found = FindSymbol(state, scope, lookup);
    if (found != nullptr) {
      if (first_dot != std::string::npos) {
        // Once the first part names an aggregate, the search stays in that scope even if the rest
        // is missing there, and misresolved keeps the full name that was tried. A first part that
        // is not an aggregate is passed over and the search moves outward.
        if (found->is_aggregate()) {
          scope += name.substr(first_dot);
          const Symbol* result = FindSymbol(state, scope, lookup);
          if (result == nullptr) lookup->misresolved = scope;
          return result;
        }
      } else if (!types_only || found->kind == SymbolKind::kMessage ||
                 found->kind == SymbolKind::kEnum) {
        // With types_only a field does not hide a type of the same name. A field Foo of type Foo
        // in message M first finds itself as M.Foo, and the search goes on to the outer Foo.
        return found;
      }
    }
    // Takes the tried name off again, so the next round drops one level of the real scope.
    scope.resize(old_size);
  }
}

// A lookup can carry both hints, and then two errors are reported for one name: the import to add
// and the scope that captured the name.
void Compiler::NotDefined(FileState* state, Position pos, const std::string& name,
                          const Lookup& lookup) {
  const FileModel& file = *state->model;
  if (lookup.undeclared_file == nullptr && lookup.misresolved.empty()) {
    Error(file, pos, core::StrCat(Quote(name), " is not defined."));
    return;
  }
  if (lookup.undeclared_file != nullptr) {
    Error(file, pos,
          core::StrCat(Quote(lookup.undeclared_name), " seems to be defined in ",
                       Quote(lookup.undeclared_file->name), ", which is not imported by ",
                       Quote(file.name), ".  To use it here, please add the necessary import."));
  }
  if (!lookup.misresolved.empty()) {
    Error(file, pos,
          core::StrCat(Quote(name), " is resolved to ", Quote(lookup.misresolved),
                       ", which is not defined. The innermost scope is searched first in name "
                       "resolution. Consider using a leading '.'(i.e., \".",
                       name, "\") to start from the outermost scope."));
  }
}

// ---------------------------------------------------------------------------------------------
// Checks that need no other types

void Compiler::CheckMessage(FileState* state, MessageModel* message) {
  const FileModel& file = *state->model;
  // A message set's extensions may use every positive int32 number.
  bool message_set = false;
  // This is settled before the range tests, because the end of a range written with `max` depends
  // on it and the overlap tests read that end.
  FindBoolOption(message->options, "message_set_wire_format", &message_set);
  message->message_set_wire_format = message_set;
  if (message_set) {
    for (RangeModel& r : message->extension_ranges) {
      if (r.to_max) r.end = INT32_MAX;
    }
  }
  for (const FieldModel& f : message->fields) {
    if (f.number <= 0) {
      Error(file, f.number_pos, "Field numbers must be positive integers.");
    } else if (f.number > kMaxFieldNumber) {
      Error(file, f.number_pos,
            core::StrCat("Field numbers cannot be greater than ", kMaxFieldNumber, "."));
    }
  }
  for (const FieldModel& f : message->extensions) {
    if (f.number <= 0) Error(file, f.number_pos, "Field numbers must be positive integers.");
  }
  for (const RangeModel& r : message->reserved_ranges) {
    if (r.start <= 0) Error(file, r.pos, "Reserved numbers must be positive integers.");
    // Ranges in a message have an exclusive end. The range 5 to 9 is held as start 5 and end 10,
    // so end equal to start is empty and refused, and messages print end - 1.
    if (r.end <= r.start) {
      Error(file, r.pos, "Reserved range end number must be greater than start number.");
    }
  }
  for (const RangeModel& r : message->extension_ranges) {
    if (r.start <= 0) Error(file, r.pos, "Extension numbers must be positive integers.");
    if (r.start >= r.end) {
      Error(file, r.pos, "Extension range end number must be greater than start number.");
    }
  }
  const auto& reserved = message->reserved_ranges;
  for (size_t i = 0; i < reserved.size(); ++i) {
    for (size_t j = i + 1; j < reserved.size(); ++j) {
      // Two half-open ranges overlap when each starts before the other ends. Held as 5 to 10 and
      // 10 to 12 they merely touch, since 10 > 10 is false, and that is allowed.
      if (reserved[i].end > reserved[j].start && reserved[j].end > reserved[i].start) {
        Error(file, reserved[j].pos,
              core::StrCat("Reserved range ", reserved[j].start, " to ", reserved[j].end - 1,
                           " overlaps with already-defined range ", reserved[i].start, " to ",
                           reserved[i].end - 1, "."));
      }
    }
  }
  std::set<std::string> reserved_names;
  for (const std::string& name : message->reserved_names) {
    if (!reserved_names.insert(name).second) {
      // Reserved names carry no position of their own, so the error points at the message name.
      Error(file, message->name_pos,
            core::StrCat("Field name ", Quote(name), " is reserved multiple times."));
    }
  }
  for (const FieldModel& f : message->fields) {
    for (const RangeModel& r : message->extension_ranges) {
      // The end is exclusive here as well: a range held as 100 to 201 includes field 200 but not
      // 201.
      if (r.start <= f.number && f.number < r.end) {
        Error(file, f.number_pos,
              core::StrCat("Extension range ", r.start, " to ", r.end - 1, " includes field ",
                           Quote(f.name), " (", f.number, ")."));
      }
    }
    for (const RangeModel& r : reserved) {
      if (r.start <= f.number && f.number < r.end) {
        Error(file, f.number_pos,
              core::StrCat("Field ", Quote(f.name), " uses reserved number ", f.number, "."));
      }
    }
    if (reserved_names.count(f.name) != 0) {
      Error(file, f.name_pos, core::StrCat("Field name ", Quote(f.name), " is reserved."));
    }
  }
  const auto& ranges = message->extension_ranges;
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (const RangeModel& r : reserved) {
      if (r.start < ranges[i].end && ranges[i].start < r.end) {
        Error(file, ranges[i].pos,
              core::StrCat("Extension range ", ranges[i].start, " to ", ranges[i].end - 1,
                           " overlaps with reserved range ", r.start, " to ", r.end - 1, "."));
      }
    }
    // Starting at i + 1 compares each pair once, so an overlap is reported once, at the later
    // range.
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      if (ranges[j].start < ranges[i].end && ranges[i].start < ranges[j].end) {
        Error(file, ranges[j].pos,
              core::StrCat("Extension range ", ranges[j].start, " to ", ranges[j].end - 1,
                           " overlaps with already-defined range ", ranges[i].start, " to ",
                           ranges[i].end - 1, "."));
      }
    }
  }
  for (size_t i = 0; i < message->oneofs.size(); ++i) {
    bool has_member = false;
    // Fields refer to their oneof by index, so membership is found by scanning the fields.
    // Synthetic oneofs pass because AddSyntheticOneofs gave each of them its field.
    for (const FieldModel& f : message->fields) has_member |= f.oneof_index == static_cast<int>(i);
    if (!has_member) {
      Error(file, message->oneofs[i].name_pos, "Oneof must have at least one field.");
    }
  }
  for (const FieldModel& f : message->fields) {
    if (f.has_default && f.label == kLabelRepeated) {
      Error(file, f.default_pos, "Repeated fields can't have default values.");
    }
    if (f.has_default && file.syntax == 3) {
      Error(file, f.default_pos, "Explicit default values are not allowed in proto3.");
    }
  }
  for (auto& e : message->enums) CheckEnum(state, e.get());
  for (auto& n : message->nested) CheckMessage(state, n.get());
}

void Compiler::CheckEnum(FileState* state, EnumModel* e) {
  const FileModel& file = *state->model;
  // The return is needed, because values[0] is read just below.
  if (e->values.empty()) {
    Error(file, e->name_pos, "Enums must contain at least one value.");
    return;
  }
  if (file.syntax == 3 && e->values[0].number != 0) {
    Error(file, e->values[0].number_pos, "The first enum value must be zero in proto3.");
  }
  const auto& ranges = e->reserved_ranges;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Unlike ranges in a message, these include their end. A single number has start equal to end
    // and is valid, and the ranges 1 to 5 and 5 to 8 overlap.
    if (ranges[i].end < ranges[i].start) {
      Error(file, ranges[i].pos, "Reserved range end number must be greater than start number.");
    }
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      if (ranges[j].start <= ranges[i].end && ranges[i].start <= ranges[j].end) {
        Error(file, ranges[j].pos,
              core::StrCat("Reserved range ", ranges[j].start, " to ", ranges[j].end,
                           " overlaps with already-defined range ", ranges[i].start, " to ",
                           ranges[i].end, "."));
      }
    }
  }
  std::set<std::string> names;
  for (const std::string& name : e->reserved_names) {
    if (!names.insert(name).second) {
      Error(file, e->name_pos,
            core::StrCat("Enum value ", Quote(name), " is reserved multiple times."));
    }
  }
  bool allow_alias = false;
  FindBoolOption(e->options, "allow_alias", &allow_alias);
  // Keeps the first value seen for each number. With A = 1, B = 1 and C = 1, both B and C are
  // reported against A, unless allow_alias is set.
  std::map<int, const EnumValueModel*> by_number;
  for (const EnumValueModel& v : e->values) {
    for (const RangeModel& r : ranges) {
      if (r.start <= v.number && v.number <= r.end) {
        Error(file, v.number_pos,
              core::StrCat("Enum value ", Quote(v.name), " uses reserved number ", v.number, "."));
      }
    }
    if (names.count(v.name) != 0) {
      Error(file, v.name_pos, core::StrCat("Enum value ", Quote(v.name), " is reserved."));
    }
    auto [it, inserted] = by_number.emplace(v.number, &v);
    if (!inserted && !allow_alias) {
      Error(file, v.number_pos,
            core::StrCat(Quote(v.full_name), " uses the same enum value as ",
                         Quote(it->second->full_name),
                         ". If this is intended, set 'option allow_alias = true;' to the enum "
                         "definition."));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Linking

void Compiler::LinkMessage(FileState* state, MessageModel* message) {
  // Nested messages are linked first, because the key check below reads the type of a map entry's
  // field. A key written as an enum name has type 0 until LinkField turns it into kTypeEnum.
  for (auto& n : message->nested) LinkMessage(state, n.get());
  for (FieldModel& f : message->fields) LinkField(state, &f);
  for (FieldModel& f : message->extensions) LinkField(state, &f);
  const FileModel& file = *state->model;
  for (const FieldModel& f : message->fields) {
    if (f.message_type == nullptr || !f.message_type->map_entry ||
        f.message_type->fields.size() != 2) {
      continue;
    }
    // The first field of a map entry is its key. The error is placed at the map field, which is
    // what the schema's author wrote.
    int key = f.message_type->fields[0].type;
    if (key == kTypeDouble || key == kTypeFloat || key == kTypeGroup || key == kTypeMessage ||
        key == kTypeBytes) {
      Error(file, f.type_pos, "Key in map fields cannot be float/double, bytes or message types.");
    } else if (key == kTypeEnum) {
      Error(file, f.type_pos, "Key in map fields cannot be enum types.");
    }
  }
}

void Compiler::LinkField(FileState* state, FieldModel* field) {
  const FileModel& file = *state->model;
  if (field->is_extension) {
    Lookup lookup;
    const Symbol* sym = LookupSymbol(state, field->extendee, field->full_name, false, &lookup);
    if (sym == nullptr) {
      NotDefined(state, field->extendee_pos, field->extendee, lookup);
      return;
    }
    if (sym->kind != SymbolKind::kMessage) {
      Error(file, field->extendee_pos,
            core::StrCat(Quote(field->extendee), " is not a message type."));
      return;
    }
    field->extendee_type = static_cast<const MessageModel*>(sym->object);
    // The stored name becomes absolute, so it no longer depends on the scope it was written in.
    field->extendee = "." + field->extendee_type->full_name;
    bool declared = false;
    for (const RangeModel& r : field->extendee_type->extension_ranges) {
      // With an exclusive end, `extensions 100 to 200` is held as 100 to 201 and accepts 200. A
      // number outside the ranges is an error, but linking goes on so that problems with the type
      // are reported too.
      declared |= r.start <= field->number && field->number < r.end;
    }
    if (!declared) {
      Error(file, field->number_pos,
            core::StrCat(Quote(field->extendee_type->full_name), " does not declare ",
                         field->number, " as an extension number."));
    }
    if (field->label == kLabelRequired) {
      Error(file, field->label_pos,
            core::StrCat("The extension ", field->full_name, " cannot be required."));
    }
  }
  if (!field->type_name.empty()) {
    Lookup lookup;
    const Symbol* sym = LookupSymbol(state, field->type_name, field->full_name, true, &lookup);
    if (sym == nullptr) {
      NotDefined(state, field->type_pos, field->type_name, lookup);
      return;
    }
    if (sym->kind == SymbolKind::kMessage) {
      // Type 0 means that just a name was known until now, which could be a message or an enum.
      // The symbol found decides between them.
      if (field->type == 0) field->type = kTypeMessage;
      if (field->type != kTypeMessage && field->type != kTypeGroup) {
        Error(file, field->type_pos,
              core::StrCat(Quote(field->type_name), " is not a message type."));
        return;
      }
      // A group-encoded field is linked as a message first and then changed to the group type, so
      // it still gets its message_type.
      if (field->group_encoded) field->type = kTypeGroup;
      field->message_type = static_cast<const MessageModel*>(sym->object);
      field->type_name = "." + field->message_type->full_name;
    } else if (sym->kind == SymbolKind::kEnum) {
      if (field->type != 0 && field->type != kTypeEnum) {
        Error(file, field->type_pos,
              core::StrCat(Quote(field->type_name), " is not a message type."));
        return;
      }
      if (field->group_encoded) {
        Error(file, field->type_pos, "Option \"group\" needs a message type.");
        return;
      }
      field->type = kTypeEnum;
      field->enum_type = static_cast<const EnumModel*>(sym->object);
      field->type_name = "." + field->enum_type->full_name;
    } else {
      Error(file, field->type_pos, core::StrCat(Quote(field->type_name), " is not a type."));
      return;
    }
  } else if (field->group_encoded) {
    Error(file, field->type_pos, "Option \"group\" needs a message type.");
    return;
  }
  // Defaults and packing both depend on the final type, so they come after the name is resolved.
  // An enum field had type 0 before that.
  if (field->has_default) LinkDefault(state, field);
  bool packed = false;
  bool packed_set = FindBoolOption(field->options, "packed", &packed);
  field->packed =
      msg::internal::IsPacked(field->label, field->type, file.syntax, packed_set, packed);
  // Reached just by fields whose references resolved, since the failures above return early.
  RegisterNumber(state, field);
}

void Compiler::LinkMethod(FileState* state, MethodModel* method) {
  // Pointers to both names, so that the absolute form can be written back in place.
  std::string* types[] = {&method->input_type, &method->output_type};
  const Position positions[] = {method->input_pos, method->output_pos};
  for (int i = 0; i < 2; ++i) {
    Lookup lookup;
    // types_only is false, so the nearest visible symbol of any kind is taken. If it is not a
    // message, that is an error and no outer scope is tried.
    const Symbol* sym = LookupSymbol(state, *types[i], method->full_name, false, &lookup);
    if (sym == nullptr) {
      NotDefined(state, positions[i], *types[i], lookup);
    } else if (sym->kind != SymbolKind::kMessage) {
      Error(*state->model, positions[i], core::StrCat(Quote(*types[i]), " is not a message type."));
    } else {
      *types[i] = "." + static_cast<const MessageModel*>(sym->object)->full_name;
    }
  }
}

// Checks a default against the resolved type and stores it as text in one normal form. On a
// mismatch it reports an error and leaves default_text alone.
void Compiler::LinkDefault(FileState* state, FieldModel* field) {
  const FileModel& file = *state->model;
  const TextValue& v = field->default_value;
  auto cannot_parse = [&] {
    Error(file, field->default_pos,
          core::StrCat("Couldn't parse default value ", Quote(WrittenText(v)), "."));
  };
  int int_class = CppTypeClass(field->type);
  if (int_class != 0) {
    uint64_t magnitude = 0;
    if (v.kind != TextValue::kInteger ||
        !core::numbers_internal::safe_strtou64_base(v.text, &magnitude, 0)) {
      cannot_parse();
      return;
    }
    bool is_signed = int_class <= 2;
    uint64_t max = int_class == 1   ? INT32_MAX
                   : int_class == 2 ? INT64_MAX
                   : int_class == 3 ? UINT32_MAX
                                    : UINT64_MAX;
    // The sign is held apart, so a negative magnitude may be one more than max: int32 accepts
    // -2147483648 but not 2147483648. Unsigned types refuse a minus sign, even in -0. Testing for
    // that first also means max + 1 is not computed for uint64, where it would wrap to 0.
    if (v.negative ? (!is_signed || magnitude > max + 1) : magnitude > max) {
      cannot_parse();
      return;
    }
    // Integers are stored in decimal however they were written, so 0x10 becomes 16, and -0 becomes
    // 0.
    if (v.negative) {
      field->default_text = magnitude == 0 ? "0" : core::StrCat("-", magnitude);
    } else {
      field->default_text = core::StrCat(magnitude);
    }
    return;
  }
  switch (field->type) {
    case kTypeDouble:
    case kTypeFloat: {
      double d = 0;
      if (!NumberValue(v, true, &d)) {
        cannot_parse();
        return;
      }
      // A float default is narrowed before it is printed, so the text describes the value the
      // field will hold. For a float, 1e39 has already become infinity at this point.
      field->default_text =
          field->type == kTypeDouble ? DoubleText(d) : FloatText(NarrowToFloat(d));
      return;
    }
    case kTypeBool:
      if (v.kind != TextValue::kIdentifier || v.negative ||
          (v.text != "true" && v.text != "false")) {
        Error(file, field->default_pos, "Boolean default must be true or false.");
        return;
      }
      field->default_text = v.text;
      return;
    case kTypeString:
    case kTypeBytes:
      if (v.kind != TextValue::kString) {
        cannot_parse();
        return;
      }
      // Bytes may hold any value, so they are stored in C-escaped form, while string text is kept
      // as it is.
      field->default_text = field->type == kTypeString ? v.text : core::CEscape(v.text);
      return;
    case kTypeEnum: {
      if (v.kind != TextValue::kIdentifier || v.negative) {
        Error(file, field->default_pos, "Default value for an enum field must be an identifier.");
        return;
      }
      // LinkField sets enum_type before it calls this. The default is matched by the value's short
      // name and stored as that name, not as its number.
      for (const EnumValueModel& value : field->enum_type->values) {
        if (value.name == v.text) {
          field->default_text = v.text;
          return;
        }
      }
      Error(file, field->default_pos,
            core::StrCat("Enum type ", Quote(field->enum_type->full_name), " has no value named ",
                         Quote(v.text), "."));
      return;
    }
    // What remains here are messages and groups, which have no default syntax.
    default:
      Error(file, field->default_pos, "Messages can't have default values.");
      return;
  }
}

void Compiler::RegisterNumber(FileState* state, const FieldModel* field) {
  // An extension takes its number from the message it extends, so it shares one number space with
  // that message's own fields and with its other extensions.
  const MessageModel* owner = field->is_extension ? field->extendee_type : field->containing;
  if (owner == nullptr) return;
  // Keyed by the owner's full name and shared between files, so extensions of one message in
  // different files meet here. The first user of a number stays in the map.
  auto [it, inserted] = numbers_.emplace(std::make_pair(owner->full_name, field->number), field);
  if (inserted) return;
  const FieldModel* other = it->second;
  if (field->is_extension && other->file != field->file) return;  // a warning only
  Error(*state->model, field->number_pos,
        field->is_extension
            ? core::StrCat("Extension number ", field->number, " has already been used in ",
                           Quote(owner->full_name), " by extension ", Quote(other->full_name), ".")
            : core::StrCat("Field number ", field->number, " has already been used in ",
                           Quote(owner->full_name), " by field ", Quote(other->name), "."));
}

}  // namespace msg::compiler
