/*
 * Checks how schema messages become linked descriptor objects and how those objects answer
 * lookups, default texts, lazy type resolution, rollback and export. Most cases fill a
 * FileDescriptorProto in code, pass it to DescriptorLayout with a pool and compare the accessors'
 * answers with the schema. DescriptorLayout first lays out the objects and collects their symbols,
 * then registers the symbols and links types, extendees and defaults by name. The memory goes to
 * the pool's tables, so a pool must outlive the descriptors read from it. The last two cases run
 * DescriptorBuilder with the pool's mutex held.
 */
#include "msg/descriptor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/strings/ascii.h"
#include "core/strings/escaping.h"
#include "core/strings/numbers.h"
#include "core/synchronization/mutex.h"
#include "msg/internal/descriptor_builder.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace internal {

// Lays the descriptor objects of one schema message out and registers them in a pool's tables,
// as the pool's builder will: names, arrays, options, defaults, sequential runs, the file's
// tables. Types named by fields and methods are either looked up now in the pool (which must
// already hold them) or, with `lazy`, stored as names for resolution on first use.
class DescriptorLayout {
 public:
  // The layout object dies on return, but the result stays valid because its memory was handed to
  // the pool's tables. `proto` is read only during the call, since lazy type names are copied.
  // Building the same file name twice in one pool fails the REQUIRE on AddFile.
  static const FileDescriptor* Build(DescriptorPool* pool, const FileDescriptorProto& proto,
                                     bool lazy = false) {
    DescriptorLayout layout(pool, lazy);
    return layout.BuildFile(proto);
  }

  // The once-flag of a field's lazy type, null when its type was resolved at build time.
  static core::once_flag* TypeOnce(const FieldDescriptor* field) { return field->type_once_; }
  // The same value filed inside its enum (kind 6).
  static Symbol InEnumSymbol(const EnumValueDescriptor* value) { return Symbol(value, true); }
  // The limit is the index of the last value in the run, not a count: numbers 5, 6, 9 give 1.
  static int SequentialValueLimit(const EnumDescriptor* e) { return e->sequential_value_limit_; }
  static void SetFinishedBuilding(const FileDescriptor* file, bool finished) {
    const_cast<FileDescriptor*>(file)->finished_building_ = finished;
  }

 private:
  // All the memory of one laid-out file.
  struct Memory : FlatAllocation {
    // A deque keeps its elements in place when it grows at the end, so the string pointers stored
    // in the file and in field defaults stay valid as more are added.
    std::deque<std::string> strings;
    std::vector<std::unique_ptr<std::string[]>> name_arrays;
    std::unique_ptr<FileDescriptor> file;
    // Each array has its own heap block, so growing the outer vector moves only the owning
    // pointers. Nested messages add to the same vectors while pointers into earlier arrays are in
    // use.
    std::vector<std::unique_ptr<Descriptor[]>> messages;
    std::vector<std::unique_ptr<FieldDescriptor[]>> fields;
    std::vector<std::unique_ptr<OneofDescriptor[]>> oneofs;
    std::vector<std::unique_ptr<EnumDescriptor[]>> enums;
    std::vector<std::unique_ptr<EnumValueDescriptor[]>> values;
    std::vector<std::unique_ptr<ServiceDescriptor[]>> services;
    std::vector<std::unique_ptr<MethodDescriptor[]>> methods;
    std::vector<std::unique_ptr<Descriptor::ExtensionRange[]>> ranges;
    // Words of 64 bits give the once-flag at the start of each block its alignment.
    std::vector<std::unique_ptr<uint64_t[]>> once_blocks;
    // Holds the copied options of every kind and the source code info through their common base
    // class, so one list can free them all.
    std::vector<std::unique_ptr<MessageLite>> options;
    std::unique_ptr<FileDescriptorTables> tables;
  };

  DescriptorLayout(DescriptorPool* pool, bool lazy) : pool_(pool), lazy_(lazy) {}

  // Gives null for a count of zero, so an empty list has a null array beside its zero count. The
  // elements get no values here beyond what T's constructor sets; the Lay functions fill them in.
  template <typename T>
  T* Array(std::vector<std::unique_ptr<T[]>>* owner, int count) {
    if (count == 0) return nullptr;
    owner->emplace_back(new T[count]);
    return owner->back().get();
  }
  // Callers put the short name at index 0 and the full name at index 1. LayField appends up to
  // three more names and refers to them by index.
  const std::string* Names(std::vector<std::string> names) {
    memory_->name_arrays.emplace_back(new std::string[names.size()]);
    for (size_t i = 0; i < names.size(); ++i) memory_->name_arrays.back()[i] = names[i];
    return memory_->name_arrays.back().get();
  }
  // An element without options points at the shared default instance, which must not be owned or
  // freed here. Otherwise the copy belongs to memory_, so the schema message may go away after the
  // build.
  template <typename Options, typename Proto>
  const Options* OptionsOf(const Proto& proto) {
    if (!proto.has_options()) return &Options::default_instance();
    auto* copy = new Options(proto.options());
    memory_->options.emplace_back(copy);
    return copy;
  }
  // A once-flag followed by NUL-terminated texts.
  core::once_flag* OnceWith(const std::vector<std::string>& texts) {
    // One extra byte per text holds its NUL, and the sum is rounded up to whole 8-byte words. If
    // the flag took 4 bytes, ".pkg.E" and "SECOND" would need 4 + 7 + 7 = 18 bytes, hence (18 + 7)
    // / 8 = 3 words.
    size_t size = sizeof(core::once_flag);
    for (const std::string& t : texts) size += t.size() + 1;
    memory_->once_blocks.emplace_back(new uint64_t[(size + 7) / 8]());
    char* block = reinterpret_cast<char*>(memory_->once_blocks.back().get());
    // The flag must sit at the very start of the block: no pointer to the texts is stored, so
    // whoever resolves the type can find them only by stepping past the flag.
    auto* flag = new (block) core::once_flag();
    char* p = block + sizeof(core::once_flag);
    for (const std::string& t : texts) {
      // Copies the NUL too. An empty text still takes one byte, so the text after it can be found
      // by skipping a terminator.
      std::memcpy(p, t.c_str(), t.size() + 1);
      p += t.size() + 1;
    }
    return flag;
  }
  // An empty scope adds no dot: "M" in no package stays "M", while "M" in "pkg" becomes "pkg.M".
  std::string Scoped(const std::string& scope, const std::string& name) {
    return scope.empty() ? name : scope + "." + name;
  }

  // Runs the two passes: lay out messages, enums, extensions and services, then register their
  // symbols and only then link. Linking earlier would fail for a field whose type is declared
  // further down in the same file.
  const FileDescriptor* BuildFile(const FileDescriptorProto& proto) {
    // Ownership moves to the pool's tables before anything is filled in. Moving the unique_ptr
    // leaves the object where it is, so memory_ stays usable, and a rollback of the tables covers
    // the file from its first allocation on.
    auto owned = std::make_unique<Memory>();
    memory_ = owned.get();
    pool_->tables().AddFlatAllocation(std::move(owned));
    memory_->tables = std::make_unique<FileDescriptorTables>();
    tables_ = memory_->tables.get();

    FileDescriptor* file = new FileDescriptor();
    memory_->file.reset(file);
    file_ = file;
    file->is_placeholder_ = false;
    // Stays false until symbols and links are complete; the last step of this method sets it.
    file->finished_building_ = false;
    // Stores 3 for "proto3", 99 for "editions" and 2 for anything else, which includes a schema
    // that leaves its syntax unset.
    file->syntax_ = proto.syntax() == "proto3"     ? 3
                    : proto.syntax() == "editions" ? 99
                                                   : 2;
    file->name_ = &memory_->strings.emplace_back(proto.name());
    file->package_ = &memory_->strings.emplace_back(proto.package());
    file->pool_ = pool_;
    // Null stands for no edition; edition() then answers with an empty string.
    file->edition_ = proto.has_edition() ? &memory_->strings.emplace_back(proto.edition())
                                         : nullptr;
    // Imports are not recorded. Links are made by searching the whole pool, so a type from another
    // file resolves without being listed as a dependency.
    file->dependencies_once_ = nullptr;
    file->dependency_count_ = file->public_dependency_count_ = file->weak_dependency_count_ = 0;
    file->dependencies_ = nullptr;
    file->public_dependencies_ = file->weak_dependencies_ = nullptr;
    file->options_ = OptionsOf<FileOptions>(proto);
    file->tables_ = tables_;
    // Copied even when the schema has none, so that source_code_info_ is never null.
    auto* info = new SourceCodeInfo(proto.source_code_info());
    memory_->options.emplace_back(info);
    file->source_code_info_ = info;

    file->message_type_count_ = proto.message_type_size();
    file->message_types_ = Array(&memory_->messages, proto.message_type_size());
    for (int i = 0; i < proto.message_type_size(); ++i) {
      // The package is the outermost scope and there is no parent message. The objects must
      // already be in their final array, because children and symbols keep pointers to them.
      LayMessage(proto.message_type(i), proto.package(), nullptr, &file->message_types_[i]);
    }
    file->enum_type_count_ = proto.enum_type_size();
    file->enum_types_ = Array(&memory_->enums, proto.enum_type_size());
    for (int i = 0; i < proto.enum_type_size(); ++i) {
      LayEnum(proto.enum_type(i), proto.package(), nullptr, &file->enum_types_[i]);
    }
    file->extension_count_ = proto.extension_size();
    file->extensions_ = Array(&memory_->fields, proto.extension_size());
    for (int i = 0; i < proto.extension_size(); ++i) {
      // The null parent leaves the extension without a scope message; Link fills in the message it
      // extends.
      LayField(proto.extension(i), proto.package(), nullptr, &file->extensions_[i], true);
    }
    file->service_count_ = proto.service_size();
    file->services_ = Array(&memory_->services, proto.service_size());
    for (int i = 0; i < proto.service_size(); ++i) {
      LayService(proto.service(i), proto.package(), &file->services_[i]);
    }

    // Symbols first, so that types of this file resolve too; then the links between objects.
    REQUIRE(pool_->tables().AddFile(file));
    for (Symbol s : symbols_) {
      // Files the symbol under its parent and short name. The tests find it that way, for example
      // "Inner" under M, although neither key is passed here explicitly.
      REQUIRE(tables_->AddAliasUnderParent(nullptr, "", s));
      // An enum value has two symbols, and only the plain one goes into the pool-wide table of
      // full names. The one filed inside the enum has no full name, and asking for it aborts.
      if (s.type() != kEnumValueInEnumSymbol) REQUIRE(pool_->tables().AddSymbol("", s));
    }
    // With the symbols registered, a field may name its own message, a later one or a nested one.
    for (auto& [field, field_proto] : fields_) Link(field, *field_proto);
    for (auto& [method, method_proto] : methods_) {
      LinkLazy(&method->input_type_, method_proto->input_type());
      LinkLazy(&method->output_type_, method_proto->output_type());
    }
    file->finished_building_ = true;
    return file;
  }

  // Lays out one message and, by recursion, the messages nested in it; full_name becomes the scope
  // and `d` the parent of what lies inside. Fields come before oneofs because a oneof points into
  // the field array and writes back into its members.
  void LayMessage(const DescriptorProto& proto, const std::string& scope, const Descriptor* parent,
                  Descriptor* d) {
    const std::string full_name = Scoped(scope, proto.name());
    d->all_names_ = Names({proto.name(), full_name});
    d->file_ = file_;
    d->containing_type_ = parent;
    d->options_ = OptionsOf<MessageOptions>(proto);
    // The well-known type code sits above the low three bits: code 10 is stored as 80, and code 16
    // as 128. A uint8_t has room for codes up to 31.
    d->flags_ = static_cast<uint8_t>(pool_->tables().WellKnownTypeCode(full_name) << 3);
    // Only collected here; BuildFile registers the symbols once every object of the file exists.
    symbols_.push_back(Symbol(d));

    d->field_count_ = proto.field_size();
    d->fields_ = Array(&memory_->fields, proto.field_size());
    int sequential = 0;
    for (int i = 0; i < proto.field_size(); ++i) {
      LayField(proto.field(i), full_name, d, &d->fields_[i], false);
      // Counts the leading fields numbered 1, 2, 3 and so on, in order. For 1, 2, 1000, -4 the
      // count stops at 2, and after the first gap it can't grow again because it no longer equals
      // i.
      if (sequential == i && proto.field(i).number() == i + 1) ++sequential;
    }
    d->sequential_field_limit_ = static_cast<uint16_t>(sequential);

    d->oneof_decl_count_ = proto.oneof_decl_size();
    d->real_oneof_decl_count_ = 0;
    d->oneof_decls_ = Array(&memory_->oneofs, proto.oneof_decl_size());
    for (int i = 0; i < proto.oneof_decl_size(); ++i) {
      OneofDescriptor* o = &d->oneof_decls_[i];
      o->all_names_ = Names({proto.oneof_decl(i).name(), Scoped(full_name, proto.oneof_decl(i).name())});
      o->containing_type_ = d;
      o->options_ = &OneofOptions::default_instance();
      o->field_count_ = 0;
      o->fields_ = nullptr;
      // A oneof is stored as a pointer to its first member plus a count, so its members must be
      // consecutive in the message for the pair to describe them.
      for (int j = 0; j < proto.field_size(); ++j) {
        if (!proto.field(j).has_oneof_index() || proto.field(j).oneof_index() != i) continue;
        if (o->fields_ == nullptr) o->fields_ = &d->fields_[j];
        ++o->field_count_;
        // LayField has already set kInOneof from the schema, but the oneof object is known only
        // here, so the pointer is filled in now.
        d->fields_[j].scope_.containing_oneof = o;
      }
      // Asked only after the members are attached, since a oneof counts as synthetic because of
      // its proto3 optional member. Synthetic ones are left out of the real count.
      if (!o->is_synthetic()) ++d->real_oneof_decl_count_;
      symbols_.push_back(Symbol(o));
    }

    d->nested_type_count_ = proto.nested_type_size();
    d->nested_types_ = Array(&memory_->messages, proto.nested_type_size());
    for (int i = 0; i < proto.nested_type_size(); ++i) {
      LayMessage(proto.nested_type(i), full_name, d, &d->nested_types_[i]);
    }
    d->enum_type_count_ = proto.enum_type_size();
    d->enum_types_ = Array(&memory_->enums, proto.enum_type_size());
    for (int i = 0; i < proto.enum_type_size(); ++i) {
      LayEnum(proto.enum_type(i), full_name, d, &d->enum_types_[i]);
    }
    d->extension_range_count_ = proto.extension_range_size();
    d->extension_ranges_ = Array(&memory_->ranges, proto.extension_range_size());
    for (int i = 0; i < proto.extension_range_size(); ++i) {
      // The end is exclusive: a range of 100 to 200 holds 199 but not 200.
      d->extension_ranges_[i] = {proto.extension_range(i).start(), proto.extension_range(i).end(),
                                 &ExtensionRangeOptions::default_instance()};
    }
    d->extension_count_ = proto.extension_size();
    d->extensions_ = Array(&memory_->fields, proto.extension_size());
    for (int i = 0; i < proto.extension_size(); ++i) {
      // The message passed here is where the extension is declared, not the one it extends.
      LayField(proto.extension(i), full_name, d, &d->extensions_[i], true);
    }
    d->reserved_range_count_ = d->reserved_name_count_ = 0;
    d->reserved_ranges_ = nullptr;
    d->reserved_names_ = nullptr;
  }

  // Drops each underscore and raises the letter after it. "Foo_Bar" becomes "fooBar" with
  // lower_first and "FooBar" without; repeated and trailing underscores simply vanish.
  static std::string CamelCase(const std::string& name, bool lower_first) {
    std::string out;
    bool upper_next = false;
    for (char c : name) {
      if (c == '_') {
        upper_next = true;
      } else {
        out += upper_next ? core::ascii_toupper(c) : c;
        upper_next = false;
      }
    }
    if (lower_first && !out.empty()) out[0] = core::ascii_tolower(out[0]);
    return out;
  }

  // Stores the names, flags and number, and leaves whatever depends on other symbols to Link. A
  // name variant that equals one already stored shares its slot.
  void LayField(const FieldDescriptorProto& proto, const std::string& scope,
                const Descriptor* parent, FieldDescriptor* f, bool is_extension) {
    std::vector<std::string> names = {proto.name(), Scoped(scope, proto.name())};
    // Returns the slot of an equal name or appends a new one. Slot 1 is skipped because it is
    // reserved for the full name, which must not stand in for a variant.
    const auto index_of = [&names](const std::string& name) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (i != 1 && names[i] == name) return static_cast<uint8_t>(i);
      }
      names.push_back(name);
      return static_cast<uint8_t>(names.size() - 1);
    };
    std::string lower = proto.name();
    core::AsciiStrToLower(&lower);
    // The order of the three calls keeps the indexes small enough for their bits: lowercase can be
    // at most 2, camel case at most 3 and JSON at most 4. Lowercase and camel case have only two
    // bits each.
    const uint8_t lower_index = index_of(lower);
    const uint8_t camel_index = index_of(CamelCase(proto.name(), true));
    // Without an explicit JSON name the first letter keeps its case, so "Foo_Bar" gives "FooBar"
    // rather than "fooBar".
    const uint8_t json_index =
        index_of(proto.has_json_name() ? proto.json_name() : CamelCase(proto.name(), false));
    // For "Foo_Bar" the three variants land in slots 2, 3 and 4, which gives 2 + 12 + 64 = 78. For
    // "baz" with the JSON name "theBaz" the indexes are 0, 0 and 2, which gives 32.
    f->name_indexes_ = static_cast<uint8_t>(lower_index | camel_index << 2 | json_index << 4);
    f->all_names_ = Names(names);
    // Records whether a JSON name or default was given, not just its value, so CopyTo can leave
    // out what the schema left out. The label goes in from bit 5 upwards: optional, which is 1,
    // adds 32 and repeated, which is 3, adds 96.
    f->flags_ = static_cast<uint8_t>(
        (proto.has_default_value() ? FieldDescriptor::kHasDefaultValue : 0) |
        (proto.proto3_optional() ? FieldDescriptor::kProto3Optional : 0) |
        (proto.has_json_name() ? FieldDescriptor::kHasJsonName : 0) |
        (is_extension ? FieldDescriptor::kIsExtension : 0) |
        (proto.has_oneof_index() ? FieldDescriptor::kInOneof : 0) | proto.label() << 5);
    // Provisional when the field names a type: Link corrects it once it knows whether the name is
    // an enum or a message.
    f->type_ = static_cast<uint8_t>(proto.type());
    f->number_ = proto.number();
    f->file_ = file_;
    f->type_once_ = nullptr;
    // For an extension the enclosing message is only its scope. The containing type is the
    // extended message, which needs a lookup and so waits for Link.
    f->containing_type_ = is_extension ? nullptr : parent;
    f->scope_.extension_scope = is_extension ? parent : nullptr;
    f->type_descriptor_.message_type = nullptr;
    f->options_ = OptionsOf<FieldOptions>(proto);
    f->default_value_.uint64_value = 0;
    symbols_.push_back(Symbol(f));
    // Keeps a pointer into the schema message, which is valid because the caller's `proto` lives
    // through the whole build.
    fields_.emplace_back(f, &proto);
  }

  // Turns the schema's default text into the value for the field's C++ type. Enum defaults don't
  // come through here, since they need the enum's values; Link handles them.
  void SetDefault(FieldDescriptor* f, const std::string& text) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // Base 0 also accepts "0x" for hexadecimal and a leading 0 for octal. Nothing checks the
        // range or trailing text, so the schema must hold a well-formed number.
        f->default_value_.int32_value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        f->default_value_.int64_value = std::strtoll(text.c_str(), nullptr, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        f->default_value_.uint32_value =
            static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        f->default_value_.uint64_value = std::strtoull(text.c_str(), nullptr, 0);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // strtod itself understands "inf", "-inf" and "nan", so these need no special case.
        f->default_value_.double_value = std::strtod(text.c_str(), nullptr);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // Parses straight to float, which rounds once. Going through double would round twice and
        // could end on a neighbouring float.
        f->default_value_.float_value = std::strtof(text.c_str(), nullptr);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        f->default_value_.bool_value = text == "true";
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // String defaults are stored as written, but bytes defaults are C-escaped in the schema
        // and are decoded first: \000a'\377 becomes the four bytes 0, 'a', a quote and 255.
        std::string value = text;
        if (f->type_ == FieldDescriptor::TYPE_BYTES) REQUIRE(core::CUnescape(text, &value));
        f->default_value_.string_value = &memory_->strings.emplace_back(value);
        break;
      }
      default:
        break;
    }
  }

  // Resolves what one field refers to: the extended message, then its type and default, and last
  // its entry by number. The containing type must be known before either table can use it as a
  // key.
  void Link(FieldDescriptor* f, const FieldDescriptorProto& proto) {
    if (f->is_extension()) {
      // Resolved now even in a lazy build, because the pool files an extension by the message it
      // extends. The name must start with a dot, which substr(1) removes.
      f->containing_type_ = pool_->tables().FindSymbol(proto.extendee().substr(1)).descriptor();
      REQUIRE(f->containing_type_ != nullptr);
      // Refused when the extended message already has an extension with this number, which fails
      // the test.
      REQUIRE(pool_->tables().AddExtension(f));
    }
    if (!proto.type_name().empty()) {
      if (lazy_) {
        // Nothing is looked up, so a missing type is no error yet. The default's name is stored
        // beside the type name, as an empty text when there is none, because it can be resolved
        // only together with the enum.
        f->type_once_ = OnceWith({proto.type_name(), proto.default_value()});
      } else {
        const Symbol type = pool_->tables().FindSymbol(proto.type_name().substr(1));
        if (type.enum_descriptor() != nullptr) {
          // The kind of symbol found decides the type and overrides what the schema said.
          f->type_ = FieldDescriptor::TYPE_ENUM;
          f->type_descriptor_.enum_type = type.enum_descriptor();
          // Without an explicit default an enum field takes the first declared value, whatever its
          // number, so the enum needs at least one value.
          f->default_value_.enum_value =
              proto.has_default_value()
                  ? type.enum_descriptor()->FindValueByName(proto.default_value())
                  : type.enum_descriptor()->value(0);
        } else {
          REQUIRE(type.descriptor() != nullptr);
          // A group also refers to a message, but keeps its own type since it is encoded
          // differently on the wire.
          if (f->type_ != FieldDescriptor::TYPE_GROUP) f->type_ = FieldDescriptor::TYPE_MESSAGE;
          f->type_descriptor_.message_type = type.descriptor();
        }
      }
    } else if (proto.has_default_value()) {
      SetDefault(f, proto.default_value());
    }
    if (f->containing_type_ != nullptr) {
      // A false result means that the number is already taken in this message. That is an error
      // for an ordinary field, while an extension has already been checked by the pool's own
      // table.
      const bool added = tables_->AddFieldByNumber(f);
      if (!f->is_extension()) REQUIRE(added);
    }
  }

  // Sets one of two states: a once-flag with the name behind it for later, or the descriptor found
  // now. A name that isn't a message, such as an enum, leaves the descriptor null in an eager
  // build.
  void LinkLazy(LazyDescriptor* lazy, const std::string& type_name) {
    lazy->descriptor_ = nullptr;
    lazy->once_ = nullptr;
    if (lazy_) {
      lazy->once_ = OnceWith({type_name});
    } else {
      lazy->descriptor_ = pool_->tables().FindSymbol(type_name.substr(1)).descriptor();
    }
  }

  // Lays out an enum with its values and splits the values into two groups by number: a leading
  // run that needs no table, and the rest, which go into the file's table.
  void LayEnum(const EnumDescriptorProto& proto, const std::string& scope,
               const Descriptor* parent, EnumDescriptor* e) {
    const std::string full_name = Scoped(scope, proto.name());
    e->all_names_ = Names({proto.name(), full_name});
    e->flags_ = 0;
    e->file_ = file_;
    e->containing_type_ = parent;
    e->options_ = OptionsOf<EnumOptions>(proto);
    e->reserved_range_count_ = e->reserved_name_count_ = 0;
    e->reserved_ranges_ = nullptr;
    e->reserved_names_ = nullptr;
    symbols_.push_back(Symbol(e));
    e->value_count_ = proto.value_size();
    e->values_ = Array(&memory_->values, proto.value_size());
    int last_sequential = 0;
    for (int i = 0; i < proto.value_size(); ++i) {
      EnumValueDescriptor* v = &e->values_[i];
      v->number_ = proto.value(i).number();
      // Values are siblings of their enum.
      v->all_names_ = Names({proto.value(i).name(), Scoped(scope, proto.value(i).name())});
      v->type_ = e;
      v->options_ = &EnumValueOptions::default_instance();
      // Each value gets two symbols: one found beside the enum, as in "pkg.RED", and one found
      // inside the enum by its short name.
      symbols_.push_back(Symbol(v, false));
      symbols_.push_back(Symbol(v, true));
      // Extends the run while each number equals the first number plus its index. For 5, 6, 9, 9
      // the run ends at index 1, because 9 is not 5 + 2. The sum is made in 64 bits so that a
      // first number near the int32 limit can't overflow.
      if (last_sequential == i - 1 && i > 0 &&
          static_cast<int64_t>(v->number_) == int64_t{e->values_[0].number_} + i) {
        last_sequential = i;
      }
    }
    // An enum with a single value gives 0, which still stands for a run of one.
    e->sequential_value_limit_ = static_cast<int16_t>(last_sequential);
    // Values inside the run are found by arithmetic. The result of adding is ignored because two
    // values may share a number; the first one added keeps it.
    for (int i = last_sequential + 1; i < proto.value_size(); ++i) {
      tables_->AddEnumValueByNumber(&e->values_[i]);
    }
  }

  // Lays out a service and its methods, whose full names lie below the service's, as in
  // "vornel.msg.S.Call".
  void LayService(const ServiceDescriptorProto& proto, const std::string& scope,
                  ServiceDescriptor* s) {
    const std::string full_name = Scoped(scope, proto.name());
    s->all_names_ = Names({proto.name(), full_name});
    s->file_ = file_;
    s->options_ = &ServiceOptions::default_instance();
    s->method_count_ = proto.method_size();
    s->methods_ = Array(&memory_->methods, proto.method_size());
    symbols_.push_back(Symbol(s));
    for (int i = 0; i < proto.method_size(); ++i) {
      MethodDescriptor* m = &s->methods_[i];
      m->all_names_ = Names({proto.method(i).name(), Scoped(full_name, proto.method(i).name())});
      m->service_ = s;
      m->client_streaming_ = proto.method(i).client_streaming();
      m->server_streaming_ = proto.method(i).server_streaming();
      m->options_ = &MethodOptions::default_instance();
      symbols_.push_back(Symbol(m));
      // Input and output types wait for the link pass, since they may name messages of this same
      // file.
      methods_.emplace_back(m, &proto.method(i));
    }
  }

  DescriptorPool* const pool_;
  const bool lazy_;
  // Not owned: this points into the allocation that the pool's tables hold.
  Memory* memory_ = nullptr;
  FileDescriptor* file_ = nullptr;
  FileDescriptorTables* tables_ = nullptr;
  // These three lists carry work from the layout pass to the link pass and die with the layout.
  std::vector<Symbol> symbols_;
  std::vector<std::pair<FieldDescriptor*, const FieldDescriptorProto*>> fields_;
  std::vector<std::pair<MethodDescriptor*, const MethodDescriptorProto*>> methods_;
};

}  // namespace internal

namespace {

using internal::DescriptorLayout;

// Adds one field and returns it so that callers can set a type name, options or a oneof index. The
// casts rely on the descriptor's enums and the schema's enums using the same numbers.
FieldDescriptorProto* AddField(DescriptorProto* m, const std::string& name, int number,
                               FieldDescriptor::Type type,
                               FieldDescriptor::Label label =
                                   FieldDescriptor::LABEL_OPTIONAL) {
  FieldDescriptorProto* f = m->add_field();
  f->set_name(name);
  f->set_number(number);
  f->set_type(static_cast<FieldDescriptorProto_Type>(type));
  f->set_label(static_cast<FieldDescriptorProto_Label>(label));
  return f;
}

// Keeps the given order and accepts repeated numbers, so a test can control both the leading run
// and values that share a number.
void AddValues(EnumDescriptorProto* e, const std::vector<std::pair<std::string, int>>& values) {
  for (const auto& [name, number] : values) {
    EnumValueDescriptorProto* v = e->add_value();
    v->set_name(name);
    v->set_number(number);
  }
}

// Leaves the syntax unset when it is empty, which BuildFile treats as proto2. The package is set
// even when empty, and that counts as present when the message is serialized.
FileDescriptorProto MakeFile(const std::string& name, const std::string& package,
                             const std::string& syntax) {
  FileDescriptorProto file;
  file.set_name(name);
  file.set_package(package);
  if (!syntax.empty()) file.set_syntax(syntax);
  return file;
}

// Each default must come back as the expected text, both quoted and unquoted, and the same in an
// eager and a lazy build. Only the enum field takes a different route in the two builds.
TEST_CASE("FieldDescriptor: default values as text") {
  FileDescriptorProto proto = MakeFile("d.proto", "pkg", "proto2");
  EnumDescriptorProto* e = proto.add_enum_type();
  e->set_name("Color");
  AddValues(e, {{"RED", 1}, {"GREEN", 2}});
  DescriptorProto* m = proto.add_message_type();
  m->set_name("D");
  // The text may differ from the schema's: 1e8 comes back as 1e+08. Quoting matters only for
  // strings and bytes; a string is escaped only when quoted, while bytes are escaped either way,
  // so their single quote gains a backslash.
  const struct {
    FieldDescriptor::Type type;
    const char* default_text;  // as the schema gives it
    const char* quoted;
    const char* unquoted;
  } cases[] = {
      {FieldDescriptor::TYPE_INT32, "-5", "-5", "-5"},
      {FieldDescriptor::TYPE_SINT64, "-9223372036854775808", "-9223372036854775808",
       "-9223372036854775808"},
      {FieldDescriptor::TYPE_FIXED32, "4294967295", "4294967295", "4294967295"},
      {FieldDescriptor::TYPE_UINT64, "18446744073709551615", "18446744073709551615",
       "18446744073709551615"},
      {FieldDescriptor::TYPE_DOUBLE, "inf", "inf", "inf"},
      {FieldDescriptor::TYPE_DOUBLE, "-inf", "-inf", "-inf"},
      {FieldDescriptor::TYPE_DOUBLE, "nan", "nan", "nan"},
      {FieldDescriptor::TYPE_DOUBLE, "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {FieldDescriptor::TYPE_FLOAT, "0.1", "0.1", "0.1"},
      {FieldDescriptor::TYPE_FLOAT, "1e8", "1e+08", "1e+08"},
      {FieldDescriptor::TYPE_BOOL, "true", "true", "true"},
      {FieldDescriptor::TYPE_STRING, "say \"hi\"\n\x01", "\"say \\\"hi\\\"\\n\\001\"",
       "say \"hi\"\n\x01"},
      {FieldDescriptor::TYPE_BYTES, "\\000a'\\377", "\"\\000a\\'\\377\"", "\\000a\\'\\377"},
      {FieldDescriptor::TYPE_ENUM, "GREEN", "GREEN", "GREEN"},
  };
  int number = 0;
  for (const auto& c : cases) {
    ++number;
    FieldDescriptorProto* f = AddField(m, "f" + std::to_string(number), number, c.type);
    f->set_default_value(c.default_text);
    if (c.type == FieldDescriptor::TYPE_ENUM) f->set_type_name(".pkg.Color");
  }
  // Comes after the fields of the table, so the loop over `cases` never reaches it and field(i)
  // still matches cases[i].
  AddField(m, "no_default", 100, FieldDescriptor::TYPE_INT32);

  for (const bool lazy : {false, true}) {
    CAPTURE(lazy);
    // Each pass needs its own pool, since a pool refuses a second file of the same name.
    DescriptorPool pool;
    const FileDescriptor* file = DescriptorLayout::Build(&pool, proto, lazy);
    const Descriptor* d = file->message_type(0);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      const std::string schema_text = cases[i].default_text;
      CAPTURE(schema_text);
      const FieldDescriptor* f = d->field(i);
      REQUIRE(f->has_default_value());
      EXPECT_EQ(f->DefaultValueAsString(true), cases[i].quoted);
      EXPECT_EQ(f->DefaultValueAsString(false), cases[i].unquoted);
    }
    EXPECT_FALSE(d->FindFieldByName("no_default")->has_default_value());
  }

  // Asking a field without a default for its default's text, or a message field, ends the
  // process.
  DescriptorPool pool;
  const FileDescriptor* file = DescriptorLayout::Build(&pool, proto);
  const testing::ChildResult no_default = testing::RunInChild([&] {
    (void)file->message_type(0)->FindFieldByName("no_default")->DefaultValueAsString(false);
  });
  EXPECT(no_default.Aborted());
  // Checks the message as well as the abort, so that a crash for some other reason doesn't count
  // as a pass.
  EXPECT_NE(no_default.output.find("Check failed: has_default_value() No default value"),
            std::string::npos);
  CAPTURE(no_default.output);
}

// Each case builds one field `f` and compares four answers about it. Presence and has-bits are
// separate questions: a real oneof member and a weak message have presence but no has-bit.
TEST_CASE("FieldDescriptor: packing, presence, has-bits, UTF-8 and enum openness") {
  struct Case {
    const char* what;
    std::string syntax;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    int packed;         // -1 unset, else the option's value
    bool in_oneof;      // a member of a two-field oneof
    bool proto3_optional;
    bool weak;
    bool is_packed, has_presence, has_hasbit;
  };
  using F = FieldDescriptor;
  // An unset packed option follows the syntax: repeated numbers are packed in proto3 and editions
  // but not in proto2. An explicit option wins, except for strings, which can't be packed even
  // when it asks for it.
  const Case cases[] = {
      {"proto3 repeated int32", "proto3", F::TYPE_INT32, F::LABEL_REPEATED, -1, false, false,
       false, true, false, false},
      {"proto2 repeated int32", "proto2", F::TYPE_INT32, F::LABEL_REPEATED, -1, false, false,
       false, false, false, false},
      {"proto2 repeated int32 packed", "proto2", F::TYPE_INT32, F::LABEL_REPEATED, 1, false,
       false, false, true, false, false},
      {"proto3 repeated int32 not packed", "proto3", F::TYPE_INT32, F::LABEL_REPEATED, 0, false,
       false, false, false, false, false},
      {"editions repeated double", "editions", F::TYPE_DOUBLE, F::LABEL_REPEATED, -1, false,
       false, false, true, false, false},
      {"proto3 repeated string", "proto3", F::TYPE_STRING, F::LABEL_REPEATED, 1, false, false,
       false, false, false, false},
      {"proto3 optional scalar", "proto3", F::TYPE_INT32, F::LABEL_OPTIONAL, -1, false, true,
       false, false, true, true},
      {"plain proto3 scalar", "proto3", F::TYPE_INT32, F::LABEL_OPTIONAL, -1, false, false,
       false, false, false, false},
      {"proto3 message", "proto3", F::TYPE_MESSAGE, F::LABEL_OPTIONAL, -1, false, false, false,
       false, true, true},
      {"member of a real oneof", "proto3", F::TYPE_INT32, F::LABEL_OPTIONAL, -1, true, false,
       false, false, true, false},
      {"proto2 scalar", "proto2", F::TYPE_INT64, F::LABEL_OPTIONAL, -1, false, false, false,
       false, true, true},
      {"proto2 weak message", "proto2", F::TYPE_MESSAGE, F::LABEL_OPTIONAL, -1, false, false,
       true, false, true, false},
      {"proto2 repeated message", "proto2", F::TYPE_MESSAGE, F::LABEL_REPEATED, -1, false, false,
       false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    FileDescriptorProto proto = MakeFile("p.proto", "pkg", c.syntax);
    DescriptorProto* other = proto.add_message_type();
    other->set_name("Other");
    DescriptorProto* m = proto.add_message_type();
    m->set_name("M");
    FieldDescriptorProto* f = AddField(m, "f", 1, c.type, c.label);
    if (c.type == F::TYPE_MESSAGE) f->set_type_name(".pkg.Other");
    if (c.packed >= 0) f->mutable_options()->set_packed(c.packed == 1);
    if (c.weak) f->mutable_options()->set_weak(true);
    if (c.in_oneof || c.proto3_optional) {
      // A proto3 optional field is the sole member of a synthetic oneof, named "_f" here, while
      // "choice" is a real oneof that gets a second member below.
      m->add_oneof_decl()->set_name(c.proto3_optional ? "_f" : "choice");
      f->set_oneof_index(0);
      f->set_proto3_optional(c.proto3_optional);
    }
    if (c.in_oneof) AddField(m, "g", 2, F::TYPE_STRING)->set_oneof_index(0);
    DescriptorPool pool;
    // Index 1 is M, because Other was added first.
    const FieldDescriptor* field = DescriptorLayout::Build(&pool, proto)->message_type(1)->field(0);
    EXPECT_EQ(field->is_packed(), c.is_packed);
    EXPECT_EQ(field->has_presence(), c.has_presence);
    EXPECT_EQ(internal::cpp::HasHasbit(field), c.has_hasbit);
    // The synthetic oneof of a proto3 optional field must not be reported, so only the in_oneof
    // case expects one.
    EXPECT_EQ(field->real_containing_oneof() != nullptr, c.in_oneof);
  }

  // UTF-8 checks and open enums follow the file's syntax and the field's options.
  for (const char* syntax : {"proto2", "proto3"}) {
    const bool proto3 = std::string(syntax) == "proto3";
    FileDescriptorProto proto = MakeFile("u.proto", "pkg", syntax);
    AddValues(proto.add_enum_type(), {{"E0", 0}});
    proto.mutable_enum_type(0)->set_name("E");
    DescriptorProto* m = proto.add_message_type();
    m->set_name("M");
    AddField(m, "s", 1, F::TYPE_STRING);
    // The option turns validation off even in proto3, where the field before it requires it.
    AddField(m, "lax", 2, F::TYPE_STRING)->mutable_options()->set_enforce_utf8(false);
    AddField(m, "b", 3, F::TYPE_BYTES);
    AddField(m, "e", 4, F::TYPE_ENUM)->set_type_name(".pkg.E");
    FieldDescriptorProto* open = AddField(m, "open", 5, F::TYPE_ENUM);
    open->set_type_name(".pkg.E");
    open->mutable_options()->set_cc_open_enum(true);
    DescriptorPool pool;
    const Descriptor* d = DescriptorLayout::Build(&pool, proto)->message_type(0);
    CAPTURE(proto3);
    EXPECT_EQ(d->field(0)->requires_utf8_validation(), proto3);
    EXPECT_FALSE(d->field(1)->requires_utf8_validation());
    EXPECT_FALSE(d->field(2)->requires_utf8_validation());
    // Where validation is required the mode is 0 whatever the second argument is. Where it isn't,
    // that argument chooses between 1 and 2.
    EXPECT_EQ(internal::cpp::GetUtf8CheckMode(d->field(0), false), proto3 ? 0 : 1);
    EXPECT_EQ(internal::cpp::GetUtf8CheckMode(d->field(0), true), proto3 ? 0 : 2);
    EXPECT_EQ(internal::cpp::GetUtf8CheckMode(d->field(1), false), 1);
    // The same enum counts as closed in a proto2 file and open in a proto3 file. The cc_open_enum
    // option on field 4 opens it in both.
    EXPECT_EQ(d->field(3)->legacy_enum_field_treated_as_closed(), !proto3);
    EXPECT_EQ(internal::cpp::HasPreservingUnknownEnumSemantics(d->field(3)), proto3);
    EXPECT(internal::cpp::HasPreservingUnknownEnumSemantics(d->field(4)));
    // A string field answers true as well: only a field of a closed enum loses unknown values.
    EXPECT(internal::cpp::HasPreservingUnknownEnumSemantics(d->field(0)));
  }
}

// One schema serves all the lookups, so the same names and numbers can be tried where they must be
// found and where they must not.
TEST_CASE("Descriptor objects: names, indexes, symbols, lookups and the any-message fields") {
  using F = FieldDescriptor;
  FileDescriptorProto proto = MakeFile("vornel/msg/any.proto", "vornel.msg", "proto3");
  DescriptorProto* any = proto.add_message_type();
  any->set_name("Any");
  AddField(any, "type_url", 1, F::TYPE_STRING);
  AddField(any, "value", 2, F::TYPE_BYTES);
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  AddField(m, "Foo_Bar", 1, F::TYPE_INT32);
  AddField(m, "baz", 2, F::TYPE_INT32)->set_json_name("theBaz");
  // The numbers 1000 and -4 lie outside the leading run of 1 and 2, so finding them depends on the
  // table by number, including for a negative number.
  AddField(m, "far", 1000, F::TYPE_INT32);
  AddField(m, "neg", -4, F::TYPE_INT32);
  m->add_extension_range()->set_start(100);
  m->mutable_extension_range(0)->set_end(200);
  DescriptorProto* inner = m->add_nested_type();
  inner->set_name("Inner");
  FieldDescriptorProto* ext = inner->add_extension();
  ext->set_name("Ext_Field");
  ext->set_number(100);
  ext->set_type(static_cast<FieldDescriptorProto_Type>(F::TYPE_INT32));
  ext->set_label(static_cast<FieldDescriptorProto_Label>(F::LABEL_OPTIONAL));
  ext->set_extendee(".vornel.msg.M");
  EnumDescriptorProto* e = proto.add_enum_type();
  e->set_name("E");
  // A and B form the run, while C and D share the number 9 outside it. That tests the table and
  // the rule for equal numbers.
  AddValues(e, {{"A", 5}, {"B", 6}, {"C", 9}, {"D", 9}});
  ServiceDescriptorProto* s = proto.add_service();
  s->set_name("S");
  s->add_method()->set_name("Call");
  s->mutable_method(0)->set_input_type(".vornel.msg.M");
  // Names an enum on purpose; the output type is expected to be null further down.
  s->mutable_method(0)->set_output_type(".vornel.msg.E");

  DescriptorPool pool;
  const FileDescriptor* file = DescriptorLayout::Build(&pool, proto);
  const Descriptor* d = file->message_type(1);
  EXPECT_EQ(d->well_known_type(), Descriptor::WELLKNOWNTYPE_UNSPECIFIED);
  EXPECT_EQ(file->message_type(0)->well_known_type(), Descriptor::WELLKNOWNTYPE_ANY);

  // Names.
  const FieldDescriptor* foo = d->field(0);
  EXPECT_EQ(foo->full_name(), "vornel.msg.M.Foo_Bar");
  EXPECT_EQ(foo->lowercase_name(), "foo_bar");
  EXPECT_EQ(foo->camelcase_name(), "fooBar");
  EXPECT_EQ(foo->json_name(), "FooBar");
  EXPECT_EQ(d->field(1)->json_name(), "theBaz");
  EXPECT_EQ(d->field(1)->lowercase_name(), "baz");
  EXPECT(d->field(1)->has_json_name());
  // The enum's own name E is not part of a value's full name, because values are siblings of their
  // enum.
  EXPECT_EQ(file->enum_type(0)->value(2)->full_name(), "vornel.msg.C");
  EXPECT_EQ(file->edition(), "");

  // Lookups by number, name and lowercase name.
  EXPECT_EQ(d->sequential_field_limit(), 2);
  EXPECT_EQ(d->FindFieldByNumber(2), d->field(1));
  EXPECT_EQ(d->FindFieldByNumber(1000), d->field(2));
  EXPECT_EQ(d->FindFieldByNumber(-4), d->field(3));
  EXPECT_EQ(d->FindFieldByNumber(0), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(100), nullptr);  // an extension is not a field
  EXPECT_EQ(d->FindFieldByName("far"), d->field(2));
  // Inner is a symbol in the same scope, so the lookup has to check the kind as well as the name.
  EXPECT_EQ(d->FindFieldByName("Inner"), nullptr);
  EXPECT_EQ(d->FindFieldByLowercaseName("foo_bar"), foo);
  EXPECT_EQ(d->FindFieldByLowercaseName("Foo_Bar"), nullptr);
  // The file's table does hold this name for the extension, as the lookup two lines below shows.
  // The message's own lookup must filter extensions out.
  EXPECT_EQ(d->nested_type(0)->FindFieldByLowercaseName("ext_field"), nullptr);
  const FieldDescriptor* extension = d->nested_type(0)->extension(0);
  EXPECT_EQ(file->tables().FindFieldByLowercaseName(d->nested_type(0), "ext_field"), extension);
  EXPECT_EQ(extension->containing_type(), d);
  EXPECT_EQ(extension->extension_scope(), d->nested_type(0));
  EXPECT_EQ(extension->index(), 0);
  EXPECT_EQ(d->field(3)->index(), 3);
  EXPECT_EQ(pool.tables().FindExtension(d, 100), extension);
  EXPECT_EQ(extension->PrintableNameForExtension(), "vornel.msg.M.Inner.Ext_Field");

  // Enum values: a sequential run, then a table that keeps the first value of a number.
  const EnumDescriptor* en = file->enum_type(0);
  EXPECT_EQ(en->FindValueByNumber(6), en->value(1));
  // C and D both have the number 9; the first one declared answers, though D can still be found by
  // name.
  EXPECT_EQ(en->FindValueByNumber(9), en->value(2));
  EXPECT_EQ(en->FindValueByNumber(7), nullptr);
  EXPECT_EQ(en->FindValueByName("D"), en->value(3));
  EXPECT_EQ(en->FindValueByName("E"), nullptr);
  EXPECT_EQ(en->value(3)->index(), 3);

  // Symbols and where their files' tables file them.
  const Symbol value_symbol = pool.tables().FindSymbol("vornel.msg.B");
  EXPECT_EQ(value_symbol.type(), kEnumValueSymbol);
  EXPECT_EQ(value_symbol.enum_value_descriptor(), en->value(1));
  // The value is filed twice under the short name "B": here its parent is the file, since the enum
  // is at top level, and for the second symbol its parent is the enum.
  EXPECT_EQ(value_symbol.parent_name_key(),
            std::make_pair(static_cast<const void*>(file), std::string_view("B")));
  const Symbol in_enum = file->tables().FindNestedSymbol(en, "B");
  EXPECT_EQ(in_enum.type(), kEnumValueInEnumSymbol);
  EXPECT_EQ(in_enum.enum_value_descriptor(), en->value(1));
  EXPECT_EQ(in_enum.parent_name_key(),
            std::make_pair(static_cast<const void*>(en), std::string_view("B")));
  EXPECT_EQ(file->tables().FindNestedSymbol(d, "Inner").descriptor(), d->nested_type(0));
  EXPECT_EQ(file->tables().FindNestedSymbol(d->nested_type(0), "Ext_Field").field_descriptor(),
            extension);
  EXPECT(file->tables().FindNestedSymbol(d, "").IsNull());
  EXPECT_EQ(pool.tables().FindSymbol("vornel.msg.S.Call").method_descriptor()->input_type(), d);
  EXPECT_EQ(file->service(0)->method(0)->output_type(), nullptr);  // an enum is no message type
  EXPECT_EQ(Symbol(file).full_name(), "vornel.msg");
  // The 6 is the length of the package prefix: the first six characters of "vornel.msg" are
  // "vornel".
  const SubPackageSymbol sub{kSubPackageSymbol, 6, file};
  EXPECT_EQ(Symbol(&sub).full_name(), "vornel");
  EXPECT_EQ(Symbol(&sub).GetFile(), file);
  EXPECT(pool.tables().FindSymbol("vornel.msg.M.Inner.Nothing").IsNull());

  // The any-message's fields.
  const FieldDescriptor* type_url = nullptr;
  const FieldDescriptor* value = nullptr;
  EXPECT(internal::GetAnyFieldDescriptors(file->message_type(0), &type_url, &value));
  EXPECT_EQ(type_url, file->message_type(0)->field(0));
  EXPECT_EQ(value, file->message_type(0)->field(1));
  const FieldDescriptor* untouched = foo;
  // Both outputs are preset to a known field, so the checks can tell that a refused message leaves
  // them untouched.
  type_url = value = untouched;
  EXPECT_FALSE(internal::GetAnyFieldDescriptors(d, &type_url, &value));
  EXPECT_EQ(type_url, untouched);
  EXPECT_EQ(value, untouched);

  // A value filed inside its enum has no full name of its own.
  const testing::ChildResult r =
      testing::RunInChild([&] { (void)DescriptorLayout::InEnumSymbol(en->value(0)).full_name(); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: false"), std::string::npos);
  CAPTURE(r.output);

  // An editions file reports its edition.
  FileDescriptorProto editions = MakeFile("ed.proto", "ed", "editions");
  editions.set_edition("2023");
  EXPECT_EQ(DescriptorLayout::Build(&pool, editions)->edition(), "2023");
}

// Covers a valid default, a default name the enum doesn't have, no default, a message type and a
// type that doesn't exist. Before first use the once-flags must be unused, and afterwards each
// must be complete.
TEST_CASE("FieldDescriptor: lazy type resolution") {
  using F = FieldDescriptor;
  FileDescriptorProto proto = MakeFile("lazy.proto", "pkg", "proto2");
  AddValues(proto.add_enum_type(), {{"FIRST", 3}, {"SECOND", 4}});
  proto.mutable_enum_type(0)->set_name("E");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  FieldDescriptorProto* f = AddField(m, "with_default", 1, F::TYPE_ENUM);
  f->set_type_name(".pkg.E");
  f->set_default_value("SECOND");
  f = AddField(m, "default_gone", 2, F::TYPE_ENUM);
  f->set_type_name(".pkg.E");
  f->set_default_value("NO_LONGER_THERE");
  // Written without the leading dot, unlike the others, and still expected to resolve to the same
  // enum.
  AddField(m, "no_default", 3, F::TYPE_ENUM)->set_type_name("pkg.E");
  AddField(m, "message", 4, F::TYPE_MESSAGE)->set_type_name(".pkg.M");
  AddField(m, "missing", 5, F::TYPE_MESSAGE)->set_type_name(".pkg.Missing");
  AddField(m, "plain", 6, F::TYPE_INT32);

  DescriptorPool pool;
  const Descriptor* d = DescriptorLayout::Build(&pool, proto, /*lazy=*/true)->message_type(0);
  // A lazy build defers only the links; the symbols themselves are registered at once, so the enum
  // can be found here.
  const EnumDescriptor* e = pool.tables().FindSymbol("pkg.E").enum_descriptor();
  REQUIRE(e != nullptr);
  // Field 5 is a plain int32 with no type name, so there is nothing to defer and no flag.
  EXPECT_EQ(DescriptorLayout::TypeOnce(d->field(5)), nullptr);
  for (int i = 0; i < 5; ++i) {
    REQUIRE(DescriptorLayout::TypeOnce(d->field(i)) != nullptr);
    EXPECT_EQ(core::base_internal::ControlWord(DescriptorLayout::TypeOnce(d->field(i)))->load(),
              0u);
  }

  // Eight threads ask at once; each field resolves once and all see the same answer.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<const void*>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const FieldDescriptor* field = d->field(i);
        // The call to enum_type() triggers the resolution on first use. Its answer then decides
        // which pointer to record, as the field's kind isn't certain before that.
        seen[t].push_back(field->enum_type() != nullptr
                              ? static_cast<const void*>(field->default_value_enum())
                              : static_cast<const void*>(field->message_type()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Compares addresses, so all the threads must have been given the same objects, including the
  // one placeholder for the missing type.
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);

  EXPECT_EQ(d->field(0)->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(d->field(0)->enum_type(), e);
  EXPECT_EQ(d->field(0)->default_value_enum(), e->value(1));
  EXPECT_EQ(d->field(0)->DefaultValueAsString(false), "SECOND");
  EXPECT_EQ(d->field(1)->default_value_enum(), e->value(0));  // the stored name is gone
  EXPECT_EQ(d->field(2)->default_value_enum(), e->value(0));
  EXPECT_EQ(d->field(3)->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(d->field(3)->message_type(), d);
  EXPECT_EQ(d->field(3)->cpp_type(), FieldDescriptor::CPPTYPE_MESSAGE);
  // A name that resolves to nothing gets a placeholder message of that name, owned by the pool.
  const Descriptor* missing = d->field(4)->message_type();
  REQUIRE(missing != nullptr);
  EXPECT(missing->is_placeholder());
  EXPECT(!missing->is_unqualified_placeholder());
  EXPECT_EQ(missing->full_name(), "pkg.Missing");
  EXPECT_EQ(missing->file()->name(), "pkg.Missing.placeholder.proto");
  EXPECT_EQ(d->field(4)->type(), FieldDescriptor::TYPE_MESSAGE);
  // Each flag went from 0 to 221, the value of a finished once-flag, and that includes the field
  // whose type was never found.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(core::base_internal::ControlWord(DescriptorLayout::TypeOnce(d->field(i)))->load(),
              221u);
  }
}

// Builds files inside nested checkpoints and verifies that a rollback takes out exactly what was
// added since its checkpoint, across symbols, files and extensions.
TEST_CASE("DescriptorPool::Tables: duplicates, checkpoints and rollback") {
  using F = FieldDescriptor;
  DescriptorPool pool;
  DescriptorPool::Tables& tables = pool.tables();

  FileDescriptorProto base = MakeFile("base.proto", "base", "proto2");
  DescriptorProto* m = base.add_message_type();
  m->set_name("M");
  m->add_extension_range()->set_start(10);
  m->mutable_extension_range(0)->set_end(20);
  FieldDescriptorProto* ext = base.add_extension();
  ext->set_name("first");
  ext->set_number(10);
  ext->set_type(static_cast<FieldDescriptorProto_Type>(F::TYPE_INT32));
  ext->set_label(static_cast<FieldDescriptorProto_Label>(F::LABEL_OPTIONAL));
  ext->set_extendee(".base.M");
  // Opening a checkpoint and clearing it after the build keeps the base file for good, so the
  // rollbacks below can't reach it.
  tables.AddCheckpoint();
  const FileDescriptor* base_file = DescriptorLayout::Build(&pool, base);
  tables.ClearLastCheckpoint();
  const Descriptor* base_m = base_file->message_type(0);

  // The lookups a rollback has to restore, before a build.
  const std::vector<std::string> names = {"base.M", "base.first", "more.N", "more.N.x",
                                          "more.second", "more.E", "more.V"};
  // Records each name's file, the three files and the extensions numbered 10 to 13, with null for
  // whatever is absent. Comparing two snapshots then covers leftovers as well as losses.
  const auto snapshot = [&] {
    std::vector<const void*> state;
    for (const std::string& name : names) {
      const Symbol s = tables.FindSymbol(name);
      state.push_back(s.IsNull() ? nullptr : s.GetFile());
    }
    state.push_back(tables.FindFile("base.proto"));
    state.push_back(tables.FindFile("more.proto"));
    state.push_back(tables.FindFile("more2.proto"));
    for (int n = 10; n < 14; ++n) state.push_back(tables.FindExtension(base_m, n));
    return state;
  };
  const std::vector<const void*> before = snapshot();
  EXPECT_EQ(before[0], base_file);
  EXPECT_EQ(before[2], nullptr);

  // A second symbol of the same full name is refused and the first stays.
  EXPECT_FALSE(tables.AddSymbol("base.M", Symbol(base_file->message_type(0))));
  // Refused although the symbol is of another kind: the full name alone decides.
  EXPECT_FALSE(tables.AddSymbol("base.M", Symbol(base_file->extension(0))));
  EXPECT_FALSE(tables.AddFile(base_file));
  EXPECT_FALSE(tables.AddExtension(base_file->extension(0)));
  EXPECT_EQ(tables.FindSymbol("base.M").descriptor(), base_m);
  EXPECT_EQ(tables.FindExtension(base_m, 10), base_file->extension(0));

  // Two builds inside a checkpoint, the second nested in its own; both rolled back.
  FileDescriptorProto more = MakeFile("more.proto", "more", "proto2");
  DescriptorProto* n = more.add_message_type();
  n->set_name("N");
  AddField(n, "x", 1, F::TYPE_INT32);
  AddValues(more.add_enum_type(), {{"V", 1}});
  more.mutable_enum_type(0)->set_name("E");
  ext = more.add_extension();
  ext->set_name("second");
  ext->set_number(11);
  ext->set_type(static_cast<FieldDescriptorProto_Type>(F::TYPE_INT32));
  ext->set_label(static_cast<FieldDescriptorProto_Label>(F::LABEL_OPTIONAL));
  ext->set_extendee(".base.M");
  FileDescriptorProto more2 = MakeFile("more2.proto", "more2", "proto2");
  ext = more2.add_extension();
  ext->set_name("third");
  ext->set_number(12);
  ext->set_type(static_cast<FieldDescriptorProto_Type>(F::TYPE_INT32));
  ext->set_label(static_cast<FieldDescriptorProto_Label>(F::LABEL_OPTIONAL));
  ext->set_extendee(".base.M");

  tables.AddCheckpoint();
  // The returned pointer isn't kept, because the rollback below withdraws the file.
  EXPECT(DescriptorLayout::Build(&pool, more) != nullptr);
  void* bytes = tables.AllocateBytes(20);
  std::memset(bytes, 0xAB, 20);
  tables.AddCheckpoint();
  DescriptorLayout::Build(&pool, more2);
  EXPECT_NE(tables.FindExtension(base_m, 12), nullptr);
  // Undoes only the inner checkpoint: more2.proto and extension 12 go, while more.proto and
  // extension 11 remain.
  tables.RollbackToLastCheckpoint();
  EXPECT_EQ(tables.FindExtension(base_m, 12), nullptr);
  EXPECT_EQ(tables.FindFile("more2.proto"), nullptr);
  EXPECT_NE(tables.FindFile("more.proto"), nullptr);
  EXPECT_NE(tables.FindExtension(base_m, 11), nullptr);
  EXPECT(!tables.FindSymbol("more.V").IsNull());
  // Undoes the outer checkpoint, after which the tables must answer exactly as they did before
  // either build.
  tables.RollbackToLastCheckpoint();
  EXPECT_EQ(snapshot(), before);

  // Rolled-back names can be built again; a closed checkpoint keeps what it built.
  tables.AddCheckpoint();
  // Succeeds only if the rollback really freed the names; a leftover symbol, file or extension
  // would make the build's REQUIREs fail.
  const FileDescriptor* again = DescriptorLayout::Build(&pool, more);
  tables.ClearLastCheckpoint();
  EXPECT_EQ(tables.FindFile("more.proto"), again);
  EXPECT_EQ(tables.FindSymbol("more.N.x").GetFile(), again);
  EXPECT_EQ(tables.FindExtension(base_m, 11), again->extension(0));

  // The well-known type codes.
  EXPECT_EQ(tables.WellKnownTypeCode("vornel.msg.DoubleValue"), 1);
  EXPECT_EQ(tables.WellKnownTypeCode("vornel.msg.Any"), 10);
  EXPECT_EQ(tables.WellKnownTypeCode("vornel.msg.Struct"), 16);
  // The name must match in full: neither a different package nor a longer name that starts with a
  // known one gets a code.
  EXPECT_EQ(tables.WellKnownTypeCode("msg.Empty"), 0);
  EXPECT_EQ(tables.WellKnownTypeCode("vornel.msg.Struct.x"), 0);
}

// Asking for an undeclared number creates a value for it once and returns that same object from
// then on.
TEST_CASE("FileDescriptorTables: values for unknown enum numbers") {
  FileDescriptorProto proto = MakeFile("u.proto", "pkg", "proto2");
  AddValues(proto.add_enum_type(), {{"ZERO", 0}, {"ONE", 1}, {"TEN", 10}});
  proto.mutable_enum_type(0)->set_name("E");
  DescriptorPool pool;
  const EnumDescriptor* e = DescriptorLayout::Build(&pool, proto)->enum_type(0);

  // Declared numbers return the declared values, whether they lie in the run, like 1, or in the
  // table, like 10.
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(1), e->value(1));
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(10), e->value(2));
  const EnumValueDescriptor* minus5 = e->FindValueByNumberCreatingIfUnknown(-5);
  REQUIRE(minus5 != nullptr);
  EXPECT_EQ(minus5->name(), "UNKNOWN_ENUM_VALUE_E_-5");
  // Made values are named inside the enum, unlike declared ones, whose full names lie beside it.
  EXPECT_EQ(minus5->full_name(), "pkg.E.UNKNOWN_ENUM_VALUE_E_-5");
  EXPECT_EQ(minus5->number(), -5);
  EXPECT_EQ(minus5->type(), e);
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(-5), minus5);
  EXPECT_EQ(e->FindValueByNumber(-5), nullptr);  // made values are not declared ones

  // Eight threads race for one new number: one object, the same for all.
  std::vector<const EnumValueDescriptor*> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread creates the same hundred numbers, so the threads compete on the table
      // throughout, not just for the one value that is compared.
      for (int number = 1000; number < 1100; ++number) {
        const EnumValueDescriptor* v = e->FindValueByNumberCreatingIfUnknown(number);
        if (number == 1042) got[t] = v;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(got[0]->name(), "UNKNOWN_ENUM_VALUE_E_1042");
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(1042), got[0]);
}

// Locations are found by their exact path: a repeated path keeps the later entry, and a prefix of
// a path finds nothing.
TEST_CASE("FileDescriptorTables: source locations by path") {
  FileDescriptorProto proto = MakeFile("loc.proto", "pkg", "proto2");
  SourceCodeInfo* info = proto.mutable_source_code_info();
  const auto add = [&](std::vector<int> path, const std::string& comment) {
    SourceCodeInfo_Location* location = info->add_location();
    for (int n : path) location->add_path(n);
    location->set_leading_comments(comment);
  };
  add({}, "root");
  add({1, 2, 3}, "first");
  add({12, 3}, "other");
  add({1, 2, 3}, "second");  // the same path again replaces the first
  DescriptorPool pool;
  const FileDescriptor* file = DescriptorLayout::Build(&pool, proto);
  // Returns "(none)" for a missing location, which keeps it apart from one whose comment is empty.
  const auto comment = [&](const std::vector<int>& path) -> std::string {
    const SourceCodeInfo_Location* location =
        file->tables().GetSourceLocation(path, &file->source_code_info());
    return location == nullptr ? "(none)" : location->leading_comments();
  };
  EXPECT_EQ(comment({1, 2, 3}), "second");
  EXPECT_EQ(comment({}), "root");
  EXPECT_EQ(comment({12, 3}), "other");
  EXPECT_EQ(comment({1, 2}), "(none)");
  // The digits of {1, 23} run together just like those of {1, 2, 3}, so this catches a key that
  // joins the numbers without a separator.
  EXPECT_EQ(comment({1, 23}), "(none)");
  EXPECT_EQ(comment({12}), "(none)");
}


// Builds a schema that uses each element kind, exports it and compares serialized bytes. That also
// catches a field set on one side only, such as a JSON name the schema never gave.
TEST_CASE("CopyTo: every element kind writes back the schema it was built from") {
  using F = FieldDescriptor;
  FileDescriptorProto proto = MakeFile("export.proto", "pkg", "proto3");
  proto.mutable_options()->set_cc_api_version(3);
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  FieldDescriptorProto* f = AddField(m, "an_int", 1, F::TYPE_INT32);
  f->set_json_name("theInt");
  f = AddField(m, "maybe", 2, F::TYPE_STRING);
  f->set_proto3_optional(true);
  // Refers to the first oneof of the message, "_maybe", which is declared further down.
  f->set_oneof_index(0);
  AddField(m, "kind", 3, F::TYPE_ENUM, F::LABEL_REPEATED)->set_type_name(".pkg.E");
  AddField(m, "self", 4, F::TYPE_MESSAGE)->set_type_name(".pkg.M");
  AddField(m, "packed", 5, F::TYPE_INT64, F::LABEL_REPEATED)->mutable_options()->set_packed(true);
  m->add_oneof_decl()->set_name("_maybe");
  m->add_extension_range()->set_start(100);
  m->mutable_extension_range(0)->set_end(200);
  DescriptorProto* inner = m->add_nested_type();
  inner->set_name("Inner");
  FieldDescriptorProto* ext = inner->add_extension();
  ext->set_name("ext");
  ext->set_number(100);
  ext->set_label(static_cast<FieldDescriptorProto_Label>(F::LABEL_OPTIONAL));
  ext->set_type(static_cast<FieldDescriptorProto_Type>(F::TYPE_STRING));
  ext->set_extendee(".pkg.M");
  // The quote must come back unescaped, as a string default is stored in the schema as it is.
  ext->set_default_value("a\"b");
  m->mutable_options()->set_deprecated(true);
  EnumDescriptorProto* e = proto.add_enum_type();
  e->set_name("E");
  AddValues(e, {{"ZERO", 0}, {"ONE", 1}});
  ServiceDescriptorProto* s = proto.add_service();
  s->set_name("S");
  MethodDescriptorProto* method = s->add_method();
  method->set_name("Call");
  method->set_input_type(".pkg.M");
  method->set_output_type(".pkg.M.Inner");
  method->set_server_streaming(true);

  DescriptorPool pool;
  const FileDescriptor* file = DescriptorLayout::Build(&pool, proto);
  FileDescriptorProto exported;
  file->CopyTo(&exported);
  EXPECT_EQ(exported.SerializeAsString(), proto.SerializeAsString());

  // Lookups of ranges and extensions in the same file.
  const Descriptor* d = file->message_type(0);
  const FieldDescriptor* extension = d->nested_type(0)->extension(0);
  EXPECT_EQ(d->FindExtensionRangeContainingNumber(100), d->extension_range(0));
  EXPECT_EQ(d->FindExtensionRangeContainingNumber(199), d->extension_range(0));
  EXPECT_EQ(d->FindExtensionRangeContainingNumber(200), nullptr);
  EXPECT_EQ(d->FindReservedRangeContainingNumber(1), nullptr);
  EXPECT_EQ(pool.FindExtensionByNumber(d, 100), extension);
  EXPECT_EQ(pool.FindExtensionByNumber(d, 101), nullptr);
  // Inner is where the extension is declared, not the message it extends, so the lookup finds
  // nothing there.
  EXPECT_EQ(pool.FindExtensionByNumber(d->nested_type(0), 100), nullptr);
  EXPECT_EQ(pool.FindExtensionByPrintableName(d, "pkg.M.Inner.ext"), extension);
  // The name exists but belongs to an ordinary field, so it must not pass for an extension.
  EXPECT_EQ(pool.FindExtensionByPrintableName(d, "pkg.M.an_int"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("pkg.M.Inner"), d->nested_type(0));
  EXPECT_EQ(pool.FindMessageTypeByName("pkg.M.an_int"), nullptr);

  FileDescriptorProto heading;
  file->CopyHeadingTo(&heading);
  // The heading holds the name, package, syntax and options, but none of the messages, enums or
  // services.
  FileDescriptorProto expected_heading = MakeFile("export.proto", "pkg", "proto3");
  expected_heading.mutable_options()->set_cc_api_version(3);
  EXPECT_EQ(heading.SerializeAsString(), expected_heading.SerializeAsString());

  // proto2 writes no syntax; editions write their edition.
  for (const char* syntax : {"proto2", "editions"}) {
    CAPTURE(syntax);
    FileDescriptorProto plain = MakeFile(std::string(syntax) + ".proto", "", syntax);
    // MakeFile has set an empty package, which would count as present in the bytes compared below.
    plain.clear_package();
    if (std::string(syntax) == "editions") plain.set_edition("2023");
    DescriptorPool syntax_pool;
    FileDescriptorProto out;
    DescriptorLayout::Build(&syntax_pool, plain)->CopyHeadingTo(&out);
    // The export leaves proto2 out as it is the default syntax, so the expected message must not
    // name it either.
    if (std::string(syntax) == "proto2") plain.clear_syntax();
    EXPECT_EQ(out.SerializeAsString(), plain.SerializeAsString());
  }
}

TEST_CASE("CopyTo: a field of a type nothing defines writes its name and no type") {
  using F = FieldDescriptor;
  FileDescriptorProto proto = MakeFile("placeholder_export.proto", "pkg", "proto2");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  AddField(m, "qualified", 1, F::TYPE_MESSAGE)->set_type_name(".other.Gone");
  AddField(m, "unqualified", 2, F::TYPE_MESSAGE)->set_type_name("Gone");
  DescriptorPool pool;
  // The build has to be lazy: an eager one would fail its REQUIRE on the missing message types.
  const Descriptor* d = DescriptorLayout::Build(&pool, proto, /*lazy=*/true)->message_type(0);
  for (int i = 0; i < 2; ++i) {
    CAPTURE(i);
    FieldDescriptorProto out;
    d->field(i)->CopyTo(&out);
    // With nothing defining the name, it can't be known whether it is an enum or a message, so the
    // type is left out. The type name keeps its form, with a leading dot only if the schema had
    // one.
    EXPECT(!out.has_type());
    EXPECT_EQ(out.type_name(), proto.message_type(0).field(i).type_name());
    EXPECT_EQ(out.label(), FieldDescriptorProto_LABEL_OPTIONAL);
  }
}


// The schema repeats names on purpose: Bar exists in Outer and in the package, and Shadow is a
// field in Outer but a message in the package.
TEST_CASE("DescriptorBuilder: scoped lookup from the innermost scope outwards") {
  using F = FieldDescriptor;
  FileDescriptorProto proto = MakeFile("scopes.proto", "pkg", "proto2");
  DescriptorProto* outer = proto.add_message_type();
  outer->set_name("Outer");
  AddField(outer, "field", 1, F::TYPE_INT32);
  AddField(outer, "Shadow", 2, F::TYPE_INT32);
  outer->add_nested_type()->set_name("Bar");
  DescriptorProto* bar = proto.add_message_type();
  bar->set_name("Bar");
  bar->add_nested_type()->set_name("Baz");
  proto.add_message_type()->set_name("Shadow");

  // Imports are not enforced here: every symbol of the pool is visible.
  DescriptorPool pool;
  pool.InternalSetLazilyBuildDependencies();
  DescriptorLayout::Build(&pool, proto);
  // Held for as long as the builder is in use. Being declared first, it is released only after the
  // builder is destroyed.
  core::MutexLock lock(pool.mutex());
  DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
  const auto full_name_of = [](Symbol s) {
    return s.IsNull() ? std::string("null") : std::string(s.full_name());
  };
  struct Case {
    const char* name;
    DescriptorBuilder::ResolveMode mode;
    const char* found;
  };
  // Names are resolved from the position of pkg.Outer.field. "Bar" is therefore found in Outer
  // before the package's own Bar is considered, while the leading dot in ".pkg.Bar" skips the
  // search through scopes.
  const Case cases[] = {
      {"Bar", DescriptorBuilder::LOOKUP_ALL, "pkg.Outer.Bar"},
      {".pkg.Bar", DescriptorBuilder::LOOKUP_ALL, "pkg.Bar"},
      {"pkg.Bar.Baz", DescriptorBuilder::LOOKUP_ALL, "pkg.Bar.Baz"},
      // The first component settles the scope: Outer.Bar has no Baz, and pkg.Bar is not tried.
      {"Bar.Baz", DescriptorBuilder::LOOKUP_ALL, "null"},
      // A field is no type: looking for types goes on outwards.
      {"Shadow", DescriptorBuilder::LOOKUP_ALL, "pkg.Outer.Shadow"},
      {"Shadow", DescriptorBuilder::LOOKUP_TYPES, "pkg.Shadow"},
      {"field", DescriptorBuilder::LOOKUP_ALL, "pkg.Outer.field"},
      {"Nothing", DescriptorBuilder::LOOKUP_ALL, "null"},
      {"pkg", DescriptorBuilder::LOOKUP_ALL, "null"},  // laid out by hand: no package symbol
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CAPTURE(static_cast<int>(c.mode));
    EXPECT_EQ(full_name_of(builder.LookupSymbolNoPlaceholder(c.name, "pkg.Outer.field", c.mode)),
              c.found);
  }
}

// Runs the pool's own builder rather than the hand layout and checks that it computes the same
// kind of run limit. It then checks that a method type slot can't be deferred twice.
TEST_CASE("DescriptorBuilder: enum runs and deferred method types") {
  DescriptorPool pool;
  FileDescriptorProto proto;
  proto.set_name("runs.proto");
  const std::vector<std::vector<int>> runs = {{0, 1, 2, 4}, {5, 6}, {9}, {3, 4, 5, 6}};
  for (size_t e = 0; e < runs.size(); ++e) {
    EnumDescriptorProto* enum_proto = proto.add_enum_type();
    enum_proto->set_name("E" + std::to_string(e));
    for (size_t v = 0; v < runs[e].size(); ++v) {
      // Value names carry the enum's index because all values share the file's scope, where equal
      // names would clash.
      enum_proto->add_value()->set_name("E" + std::to_string(e) + "_" + std::to_string(v));
      enum_proto->mutable_value(static_cast<int>(v))->set_number(runs[e][v]);
    }
  }
  // Declared outside the block so that the lookups below run after the builder is gone and the
  // mutex is released.
  const FileDescriptor* file;
  {
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
    file = builder.BuildFile(proto);
  }
  REQUIRE(file != nullptr);
  // Indexes of the last value in each run: 0, 1, 2, 4 breaks after index 2, a single 9 gives 0,
  // and 3 to 6 is unbroken and gives 3.
  const int expected[] = {2, 1, 0, 3};
  for (size_t e = 0; e < runs.size(); ++e) {
    CAPTURE(e);
    EXPECT_EQ(internal::DescriptorLayout::SequentialValueLimit(file->enum_type(e)), expected[e]);
    for (size_t v = 0; v < runs[e].size(); ++v) {
      EXPECT_EQ(file->enum_type(e)->FindValueByNumber(runs[e][v]), file->enum_type(e)->value(v));
    }
  }

  // A method type slot is deferred at most once, and only while its file is being built.
  const testing::ChildResult twice = testing::RunInChild([] {
    DescriptorPool lazy;
    lazy.InternalSetLazilyBuildDependencies();
    FileDescriptorProto empty;
    empty.set_name("slot.proto");
    const FileDescriptor* slot_file;
    {
      core::MutexLock lock(lazy.mutex());
      DescriptorBuilder builder(&lazy, &lazy.tables(), nullptr);
      slot_file = builder.BuildFile(empty);
    }
    // The builder has finished the file, so it is marked as unfinished again; deferring a type is
    // allowed only while the file is being built.
    internal::DescriptorLayout::SetFinishedBuilding(slot_file, false);
    internal::LazyDescriptor slot;
    slot.Clear();
    // The first call fills the slot's once-flag and must pass; the second finds it set. Looking
    // for "!once_" in the output ties the abort to that check.
    slot.SetLazy("x.In", slot_file);
    slot.SetLazy("x.In", slot_file);
  });
  EXPECT(twice.Aborted());
  EXPECT(twice.output.find("!once_") != std::string::npos);
}

}  // namespace
}  // namespace msg
