/*
 * Feeds serialised files to the database and compares what it accepts, finds and logs. The first
 * test walks a table: each case gets a new database, a store for its bytes and a log recorder,
 * adds its files in order, compares the result and log lines of each add, and then may run queries
 * of its own. A step without a file runs a lookup instead, so clashes are tried against both newly
 * added and merged entries. The store has to outlive the database, which points into its bytes.
 * The second test exhausts log limits, so it runs in a child process where no other test has used
 * them up.
 */
#include "msg/descriptor_database.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace doctest {
// Lets doctest print whole vectors when a comparison fails, for example {"0", "c"} for two
// strings, instead of a placeholder.
template <typename T>
struct StringMaker<std::vector<T>> {
  static String convert(const std::vector<T>& v) {
    std::string text = "{";
    for (const T& e : v) {
      // The opening brace alone makes the size 1, so the separator is skipped before the first
      // element. An empty string still adds its two quotes, so the element after it gets its
      // comma.
      if (text.size() > 1) text += ", ";
      if constexpr (std::is_same_v<T, std::string>) {
        text += "\"" + e + "\"";
      } else if constexpr (std::is_arithmetic_v<T>) {
        text += std::to_string(e);
      } else {
        // Other element types go through doctest's own conversion, whose String is not a
        // std::string; c_str() bridges the two.
        text += toString(e).c_str();
      }
    }
    return (text + "}").c_str();
  }
};
}  // namespace doctest

namespace msg {
namespace {

// Serialised files for the database, kept alive as long as the database that indexes them.
class Files {
 public:
  // A file with the given top-level message names and, for each "Outer.Inner" name, a nested
  // type inside Outer.
  const std::string& Make(const std::string& name, const std::string& package,
                          const std::vector<std::string>& messages,
                          const std::function<void(FileDescriptorProto*)>& more = nullptr) {
    FileDescriptorProto file;
    file.set_name(name);
    if (!package.empty()) file.set_package(package);
    for (const std::string& m : messages) {
      const size_t dot = m.find('.');
      if (dot == std::string::npos) {
        file.add_message_type()->set_name(m);
        continue;
      }
      // Only messages already added are searched, so "Outer" has to come before "Outer.Inner" in
      // the list. The name is split at its first dot, which gives one level of nesting.
      for (int i = 0; i < file.message_type_size(); ++i) {
        if (file.message_type(i).name() == m.substr(0, dot)) {
          file.mutable_message_type(i)->add_nested_type()->set_name(m.substr(dot + 1));
        }
      }
    }
    // Runs after the messages and nested types exist and before serialisation, so the callback can
    // reach them by index and its changes end up in the bytes.
    if (more) more(&file);
    return Keep(file.SerializeAsString());
  }
  // Takes ready-made bytes, which lets a case store input that a FileDescriptorProto would not
  // serialise to. The returned reference stays valid for the life of this object.
  const std::string& Keep(std::string bytes) {
    kept_.push_back(std::move(bytes));
    return kept_.back();
  }

 private:
  // A deque does not move its elements on push_back. A growing vector would move the strings, and
  // the characters of short ones with them, leaving the database with dangling pointers.
  std::deque<std::string> kept_;
};

// The extendee is stored exactly as given, because its leading dot matters: ".pkg.M" is indexed by
// type and number, while "pkg.M" is not.
template <typename Scope>  // FileDescriptorProto or DescriptorProto
void AddExtension(Scope* file, const std::string& name, const std::string& extendee, int number) {
  FieldDescriptorProto* f = file->add_extension();
  f->set_name(name);
  f->set_extendee(extendee);
  f->set_number(number);
}

// The database keeps the pointer, so `bytes` should be a string held by Files and not a temporary.
bool Add(EncodedDescriptorDatabase* db, const std::string& bytes) {
  return db->Add(bytes.data(), static_cast<int>(bytes.size()));
}

// The name of the file that the database gives for a symbol, or "" when it gives none.
std::string FileOfSymbol(EncodedDescriptorDatabase* db, const std::string& symbol) {
  FileDescriptorProto file;
  // A marker name shows whether a failed lookup wrote to the output, which the interface forbids.
  file.set_name("untouched");
  if (!db->FindFileContainingSymbol(symbol, &file)) {
    EXPECT_EQ(file.name(), "untouched");
    return "";
  }
  return file.name();
}

// Returns "" when the extension is not found. `type` is passed on unchanged, so a case can also
// try a name with a leading dot.
std::string FileOfExtension(EncodedDescriptorDatabase* db, const std::string& type, int number) {
  FileDescriptorProto file;
  if (!db->FindFileContainingExtension(type, number, &file)) return "";
  return file.name();
}

std::vector<std::string> AllFileNames(EncodedDescriptorDatabase* db) {
  // The old entry must disappear, since FindAllFileNames replaces its output where the other
  // listing calls append. The call has to succeed on an empty database too.
  std::vector<std::string> names = {"stale"};
  EXPECT(db->FindAllFileNames(&names));
  return names;
}

// With the defaults, a step that gives only a file means that the file is accepted and nothing is
// logged.
struct Step {
  Step(std::function<const std::string&(Files*)> f, bool a = true, std::string l = "")
      : file(std::move(f)), accepted(a), log(std::move(l)) {}
  // The file to add; kLookup instead runs a lookup in between (which flattens the index).
  std::function<const std::string&(Files*)> file;
  bool accepted;
  std::string log;  // the one error line the step logs, or "" for none
};

// An empty function, which the loop below recognises by testing `file` for null.
const std::function<const std::string&(Files*)> kLookup = nullptr;

// `check` may be null when the results and log lines of the steps already say everything.
struct Case {
  const char* what;
  std::vector<Step> steps;
  std::function<void(EncodedDescriptorDatabase*)> check;
};

TEST_CASE("EncodedDescriptorDatabase: what each file adds, refuses and logs") {
  // The lambdas return `auto&` so that they pass on the reference into Files. A plain `auto` would
  // return a copy, and the database would index bytes that die at once.
  const std::vector<Case> cases = {
      {"a symbol inside an existing one",
       {{[](Files* f) -> auto& { return f->Make("one.proto", "a.b", {"C"}); }},
        {[](Files* f) -> auto& { return f->Make("two.proto", "a.b.C", {"D"}); }, false,
         "E Symbol name \"a.b.C.D\" conflicts with the existing symbol \"a.b.C\"."}},
       [](EncodedDescriptorDatabase* db) {
         // The refused file's symbol still has an answer: a.b.C is a message of one.proto, and a
         // top-level symbol answers for every name below it.
         EXPECT_EQ(FileOfSymbol(db, "a.b.C.D"), "one.proto");
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{"one.proto"});
       }},
      {"a symbol holding an existing one",
       {{[](Files* f) -> auto& { return f->Make("two.proto", "a.b.C", {"D"}); }},
        {[](Files* f) -> auto& { return f->Make("one.proto", "a.b", {"C"}); }, false,
         "E Symbol name \"a.b.C\" conflicts with the existing symbol \"a.b.C.D\"."}},
       [](EncodedDescriptorDatabase* db) {
         // The refused message holds the existing symbol a.b.C.D, but that does not make the outer
         // name findable.
         EXPECT_EQ(FileOfSymbol(db, "a.b.C"), "");
         EXPECT_EQ(FileOfSymbol(db, "a.b.C.D"), "two.proto");
       }},
      {"the same conflict against flattened entries",
       {{[](Files* f) -> auto& { return f->Make("two.proto", "a.b.C", {"D"}); }},
        {kLookup},
        {[](Files* f) -> auto& { return f->Make("one.proto", "a.b", {"C"}); }, false,
         "E Symbol name \"a.b.C\" conflicts with the existing symbol \"a.b.C.D\"."}},
       nullptr},
      {"a package with a hyphen",
       {{[](Files* f) -> auto& { return f->Make("h.proto", "a-b", {"M"}); }, false,
         "E Invalid package name: a-b"}},
       [](EncodedDescriptorDatabase* db) {
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{});
         EXPECT_EQ(FileOfSymbol(db, "a-b.M"), "");
       }},
      {"an invalid symbol name",
       {{[](Files* f) -> auto& { return f->Make("s.proto", "pkg", {"M$"}); }, false,
         "E Invalid symbol name: pkg.M$"}},
       nullptr},
      {"names with control bytes are logged escaped, never as records of their own",
       {{[](Files* f) -> auto& { return f->Make("x\n.proto", "pkg", {"M"}); }},
        {[](Files* f) -> auto& { return f->Make("x\n.proto", "q", {"B"}); }, false,
         "E File already exists in database: x\\x0a.proto"},
        {[](Files* f) -> auto& { return f->Make("s.proto", "pkg", {"M\nE forged\\"}); }, false,
         "E Invalid symbol name: pkg.M\\x0aE forged\\\\"}},
       nullptr},
      {"one message twice",
       {{[](Files* f) -> auto& { return f->Make("one.proto", "pkg", {"M"}); }},
        {[](Files* f) -> auto& { return f->Make("two.proto", "pkg", {"M"}); }, false,
         "E Symbol name \"pkg.M\" conflicts with the existing symbol \"pkg.M\"."}},
       nullptr},
      {"a.b beside a.bc",
       {{[](Files* f) -> auto& { return f->Make("one.proto", "a", {"b"}); }},
        {[](Files* f) -> auto& { return f->Make("two.proto", "a", {"bc"}); }},
        {[](Files* f) -> auto& { return f->Make("three.proto", "", {"a"}); }, false,
         "E Symbol name \"a\" conflicts with the existing symbol \"a.b\"."}},
       [](EncodedDescriptorDatabase* db) {
         EXPECT_EQ(FileOfSymbol(db, "a.b"), "one.proto");
         EXPECT_EQ(FileOfSymbol(db, "a.bc"), "two.proto");
         EXPECT_EQ(FileOfSymbol(db, "a.bc.x"), "two.proto");
         // A prefix counts only when it ends at a dot. a.bd begins with a.b, but the next
         // character is "d", so it belongs to neither neighbour, while a.bc.x above belongs to
         // a.bc.
         EXPECT_EQ(FileOfSymbol(db, "a.bd"), "");
         EXPECT_EQ(FileOfSymbol(db, "a"), "");  // packages are not symbols
       }},
      {"one file name twice, before and after a lookup",
       {{[](Files* f) -> auto& { return f->Make("x.proto", "p", {"A"}); }},
        {[](Files* f) -> auto& { return f->Make("x.proto", "q", {"B"}); }, false,
         "E File already exists in database: x.proto"},
        {kLookup},
        {[](Files* f) -> auto& { return f->Make("x.proto", "r", {"C"}); }, false,
         "E File already exists in database: x.proto"}},
       [](EncodedDescriptorDatabase* db) {
         // Nothing of the refused files stays: one name, and only the first file's symbols.
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{"x.proto"});
         EXPECT_EQ(FileOfSymbol(db, "p.A"), "x.proto");
         EXPECT_EQ(FileOfSymbol(db, "q.B"), "");
         EXPECT_EQ(FileOfSymbol(db, "r.C"), "");
       }},
      {"a refused file leaves none of its entries",
       {{[](Files* f) -> auto& {
          return f->Make("one.proto", "pkg", {"M"}, [](FileDescriptorProto* file) {
            AddExtension(file, "x", ".pkg.M", 5);
          });
        }},
        {kLookup},
        {[](Files* f) -> auto& {
           return f->Make("two.proto", "pkg", {"New", "New.Deep"}, [](FileDescriptorProto* file) {
             // Message 0 is New and its nested type 0 is Deep, both already added by Make. This
             // puts an extension two levels down, where it must be withdrawn like the one at file
             // level.
             AddExtension(file->mutable_message_type(0)->mutable_nested_type(0), "deep",
                          ".pkg.M", 6);
             AddExtension(file, "y", ".pkg.M", 7);
             file->add_service()->set_name("M");  // the last symbol conflicts
           });
         },
         false, "E Symbol name \"pkg.M\" conflicts with the existing symbol \"pkg.M\"."}},
       [](EncodedDescriptorDatabase* db) {
         // Only the service name clashes, yet the message, both extensions and the file name have
         // to go with it.
         EXPECT_EQ(FileOfSymbol(db, "pkg.New"), "");
         EXPECT_EQ(FileOfSymbol(db, "pkg.y"), "");
         EXPECT_EQ(FileOfExtension(db, "pkg.M", 6), "");
         EXPECT_EQ(FileOfExtension(db, "pkg.M", 7), "");
         std::vector<int> numbers;
         EXPECT(db->FindAllExtensionNumbers("pkg.M", &numbers));
         // Number 5 comes from the accepted file; a leftover 6 or 7 would show up here.
         EXPECT_EQ(numbers, std::vector<int>{5});
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{"one.proto"});
       }},
      {"the same extension twice",
       {{[](Files* f) -> auto& {
          return f->Make("one.proto", "a", {}, [](FileDescriptorProto* file) {
            AddExtension(file, "x", ".pkg.M", 5);
          });
        }},
        {kLookup},
        {[](Files* f) -> auto& {
           return f->Make("two.proto", "b", {}, [](FileDescriptorProto* file) {
             // The names a.x and b.y differ, so the clash comes from the pair (pkg.M, 5) alone. No
             // file here defines pkg.M, which shows that the extended type need not be known.
             AddExtension(file, "y", ".pkg.M", 5);
           });
         },
         false,
         "E Extension conflicts with extension already in database: extend .pkg.M { y = 5 } "
         "from: two.proto"}},
       [](EncodedDescriptorDatabase* db) {
         EXPECT_EQ(FileOfExtension(db, "pkg.M", 5), "one.proto");
         // A refusal over an extension number also withdraws the symbol that the extension would
         // have defined.
         EXPECT_EQ(FileOfSymbol(db, "b.y"), "");
       }},
      {"extensions: relative extendees, nested declarations, lookups without the dot",
       {{[](Files* f) -> auto& {
          return f->Make("one.proto", "pkg", {"Outer", "Outer.Inner"},
                         [](FileDescriptorProto* file) {
                           // Without the leading dot the extendee is relative, so the database
                           // cannot tell which type is meant and leaves it out of the number
                           // index.
                           AddExtension(file, "rel", "pkg.M", 5);
                           AddExtension(file->mutable_message_type(0)->mutable_nested_type(0),
                                        "nested", ".pkg.M", 9);
                           AddExtension(file, "abs", ".pkg.M", -3);
                           // A type whose name starts with pkg.M; its number 1 must not appear
                           // among the numbers of pkg.M.
                           AddExtension(file, "other", ".pkg.MM", 1);
                         });
        }},
        {[](Files* f) -> auto& {
          return f->Make("two.proto", "q", {}, [](FileDescriptorProto* file) {
            AddExtension(file, "rel", "pkg.M", 5);  // relative: no conflict either
          });
        }}},
       [](EncodedDescriptorDatabase* db) {
         EXPECT_EQ(FileOfExtension(db, "pkg.M", 5), "");
         // Lookups take the type name without a dot, so the dotted form finds nothing even though
         // the file spells it that way.
         EXPECT_EQ(FileOfExtension(db, ".pkg.M", 9), "");
         EXPECT_EQ(FileOfExtension(db, "pkg.M", 9), "one.proto");
         EXPECT_EQ(FileOfExtension(db, "pkg.MM", 1), "one.proto");
         // The 100 put in beforehand has to survive, because the numbers are appended.
         std::vector<int> numbers = {100};
         EXPECT(db->FindAllExtensionNumbers("pkg.M", &numbers));
         // The walk starts at number 0: a (malformed) negative number is found only by itself.
         EXPECT_EQ(numbers, (std::vector<int>{100, 9}));
         EXPECT_EQ(FileOfExtension(db, "pkg.M", -3), "one.proto");
         std::vector<int> none = {100};
         // pkg is only a prefix of the extended types, so there is no answer and the vector keeps
         // its old content.
         EXPECT_FALSE(db->FindAllExtensionNumbers("pkg", &none));
         EXPECT_EQ(none, std::vector<int>{100});
       }},
      {"symbols found through their top-level type",
       {{[](Files* f) -> auto& {
          return f->Make("one.proto", "pkg", {"Outer", "Outer.Inner"},
                         [](FileDescriptorProto* file) {
                           EnumDescriptorProto* e = file->add_enum_type();
                           e->set_name("E");
                           e->add_value()->set_name("E_ZERO");
                           file->add_service()->set_name("S");
                           AddExtension(file, "ext", ".pkg.Outer", 100);
                         });
        }},
        {[](Files* f) -> auto& {
          return f->Make("two.proto", "", {"Top"}, [](FileDescriptorProto* file) {
            file->add_service()->set_name("Svc");
          });
        }}},
       [](EncodedDescriptorDatabase* db) {
         // No such field exists in the file. The answer rests on pkg.Outer alone, so a hit does
         // not prove that the full name is defined.
         EXPECT_EQ(FileOfSymbol(db, "pkg.Outer.Inner.field"), "one.proto");
         EXPECT_EQ(FileOfSymbol(db, "pkg.Outer"), "one.proto");
         EXPECT_EQ(FileOfSymbol(db, "pkg.OuterX"), "");
         EXPECT_EQ(FileOfSymbol(db, "pkg.E"), "one.proto");
         // Enum values live in the scope around their enum, which makes this the value's full
         // name, but values are not indexed.
         EXPECT_EQ(FileOfSymbol(db, "pkg.E_ZERO"), "");
         EXPECT_EQ(FileOfSymbol(db, "pkg.ext"), "one.proto");
         EXPECT_EQ(FileOfSymbol(db, "pkg.S.Method"), "one.proto");
         EXPECT_EQ(FileOfSymbol(db, "pkg"), "");
         EXPECT_EQ(FileOfSymbol(db, "Top.x"), "two.proto");
         EXPECT_EQ(FileOfSymbol(db, "To"), "");
         std::vector<std::string> services = {"first"};
         EXPECT(db->FindAllServiceNames(&services));
         // Svc would come before pkg.S in byte order, so this list is not sorted by full name;
         // here it follows the order in which the files were added.
         EXPECT_EQ(services, (std::vector<std::string>{"first", "pkg.S", "Svc"}));
         FileDescriptorProto file;
         REQUIRE(db->FindFileByName("two.proto", &file));
         EXPECT_EQ(file.message_type(0).name(), "Top");
         // File names match only as a whole: one character less or one more finds nothing.
         EXPECT_FALSE(db->FindFileByName("two.prot", &file));
         EXPECT_FALSE(db->FindFileByName("two.proto2", &file));
       }},
      {"file names: pending ones first, each half sorted",
       {{[](Files* f) -> auto& { return f->Make("b", "", {}); }},
        {[](Files* f) -> auto& { return f->Make("a", "", {}); }},
        {kLookup},
        {[](Files* f) -> auto& { return f->Make("c", "", {}); }},
        {[](Files* f) -> auto& { return f->Make("0", "", {}); }}},
       [](EncodedDescriptorDatabase* db) {
         // b and a were merged by the lookup step and c and 0 came later, so the pending pair 0, c
         // precedes the merged pair a, b.
         EXPECT_EQ(AllFileNames(db), (std::vector<std::string>{"0", "c", "a", "b"}));
         FileDescriptorProto file;
         // This lookup merges the pending names, which gives the single sorted list checked next.
         EXPECT(db->FindFileByName("0", &file));
         EXPECT_EQ(AllFileNames(db), (std::vector<std::string>{"0", "a", "b", "c"}));
       }},
      {"bytes that do not parse, and a padded length prefix",
       {{[](Files* f) -> auto& { return f->Keep(std::string("\x0a\x05" "ab", 4)); }, false,
         "E Invalid file descriptor data passed to EncodedDescriptorDatabase::Add()."},
        {[](Files* f) -> auto& {
           // name "p.proto" with its length written in two bytes instead of one
           return f->Keep(std::string("\x0a\x87\x00p.proto\x12\x01q", 13));
         },
         false, "E Invalid file descriptor data passed to EncodedDescriptorDatabase::Add()."},
        {[](Files* f) -> auto& {
           // The same padding in the second length prefix, so the check is not confined to the
           // name. The size is passed because the literal contains a zero byte, where a plain C
           // string would end.
           return f->Keep(std::string("\x0a\x07p.proto\x12\x81\x00q", 13));
         },
         false, "E Invalid file descriptor data passed to EncodedDescriptorDatabase::Add()."},
        {[](Files* f) -> auto& {  // a group closed by the wrong end tag
           return f->Keep(std::string("\x0a\x01x\x1b\x24", 5));
         },
         false, "E Invalid file descriptor data passed to EncodedDescriptorDatabase::Add()."},
        {[](Files* f) -> auto& {  // unknown fields and a well-formed group are skipped
           return f->Keep(std::string("\x0a\x07p.proto\x1b\x08\x01\x1c\x51\x01\x02\x03\x04"
                                      "\x05\x06\x07\x08\x12\x01q", 25));
         }}},
       [](EncodedDescriptorDatabase* db) {
         // Two of the refused inputs carried this same name. Had either left it behind, the last
         // file would have been refused as a duplicate.
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{"p.proto"});
       }},
      {"an empty database",
       {},
       [](EncodedDescriptorDatabase* db) {
         EXPECT_EQ(AllFileNames(db), std::vector<std::string>{});
         EXPECT_EQ(FileOfSymbol(db, "a"), "");
         EXPECT_EQ(FileOfSymbol(db, ""), "");
         EXPECT_EQ(FileOfExtension(db, "a", 1), "");
         std::vector<std::string> services;
         // Listing services succeeds with nothing to list, whereas FindAllExtensionNumbers below
         // reports false when it has no number.
         EXPECT(db->FindAllServiceNames(&services));
         EXPECT(services.empty());
         std::vector<int> numbers;
         EXPECT_FALSE(db->FindAllExtensionNumbers("a", &numbers));
       }},
  };

  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    // Declared before the database so that it is destroyed after it, keeping the indexed bytes
    // valid throughout.
    Files files;
    EncodedDescriptorDatabase db;
    testing::LogRecords logs({"descriptor_database.cc"});
    int step_number = 0;
    // Evaluated only when a check fails, so the message shows the step reached by then and not the
    // initial 0.
    CAPTURE(step_number);
    for (const Step& step : c.steps) {
      ++step_number;
      if (!step.file) {
        // No case defines this symbol; the lookup is run for its effect on the index, with its
        // miss checked as well.
        EXPECT_EQ(FileOfSymbol(&db, "no.such.symbol"), "");
        continue;
      }
      EXPECT_EQ(Add(&db, step.file(&files)), step.accepted);
      // Take also empties the recorder, so each step is compared with its own lines only. A
      // refusal must log exactly one line and an accepted file none.
      const std::vector<std::string> lines = logs.Take();
      EXPECT_EQ(lines, step.log.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{step.log});
    }
    if (c.check) c.check(&db);
  }
}

TEST_CASE("EncodedDescriptorDatabase: duplicate files and extensions log 100 times (fresh process)") {
  // The parent runs this same test by its title in a child process and checks the outcome. The
  // string has to match the title above exactly, or the child would not select this test.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "EncodedDescriptorDatabase: duplicate files and extensions log 100 times (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  Files files;
  EncodedDescriptorDatabase db;
  testing::LogRecords logs({"descriptor_database.cc"});
  REQUIRE(Add(&db, files.Make("a.proto", "", {}, [](FileDescriptorProto* file) {
    AddExtension(file, "x", ".M", 1);
  })));
  // Each round causes two kinds of refusal. Rounds 0 to 99 log both, 200 lines in all, and round
  // 100 logs neither, so each message has its own limit of 100.
  for (int i = 0; i < 101; ++i) {
    EXPECT_FALSE(Add(&db, files.Make("a.proto", "", {})));
    // A new file name in each round makes the extension the only reason for refusal.
    EXPECT_FALSE(Add(&db, files.Make("b" + std::to_string(i), "", {}, [](FileDescriptorProto* file) {
      AddExtension(file, "y", ".M", 1);
    })));
    EXPECT_EQ(logs.Take().size(), i < 100 ? 2u : 0u);
  }
  // The limits are per message: another kind of refusal still logs.
  EXPECT_FALSE(Add(&db, files.Make("c.proto", "a-b", {})));
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"E Invalid package name: a-b"});
}

}  // namespace
}  // namespace msg
