/*
 * Builds small schema files into descriptor pools and checks the returned descriptors together
 * with the exact log lines. Files reach a pool in two ways: BuildInPool runs the builder directly
 * under the pool's lock, while PoolTestDatabase feeds serialised files to lookups that build on
 * demand. Log records are captured before a build and emptied by Take, so each comparison covers
 * what was logged since the previous one. Later tests run lookups on several threads against one
 * pool, and checks that end the process run in a child process.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/flat_allocator.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace msg {
namespace {

// Makes a file without messages. An empty package leaves the field unset, and imports keep the
// order given, which the public and weak dependency indexes refer to.
FileDescriptorProto PoolTestFile(const std::string& name, const std::string& package = "",
                                 const std::vector<std::string>& imports = {}) {
  FileDescriptorProto file;
  file.set_name(name);
  if (!package.empty()) file.set_package(package);
  for (const std::string& import : imports) file.add_dependency(import);
  return file;
}

// A fallback database holding serialised schemas, as generated code registers them.
class PoolTestDatabase {
 public:
  void Add(const FileDescriptorProto& file) {
    // Each serialised file sits in its own heap string, so the address given to the database stays
    // valid when the vector grows and moves its elements.
    bytes_.push_back(std::make_unique<std::string>(file.SerializeAsString()));
    REQUIRE(database_.Add(bytes_.back()->data(), static_cast<int>(bytes_.back()->size())));
  }
  DescriptorDatabase* get() { return &database_; }

 private:
  // Declared before the database and therefore destroyed after it, so the registered bytes outlive
  // the object that was given their addresses.
  std::vector<std::unique_ptr<std::string>> bytes_;
  EncodedDescriptorDatabase database_;
};

// Builds `proto` into `pool` as a lookup from the database would, under the pool's lock.
const FileDescriptor* BuildInPool(DescriptorPool* pool, const FileDescriptorProto& proto) {
  // The caller must not hold the lock. With no error collector passed to the builder, its reports
  // go to the log, which is where the tests read them.
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), nullptr);
  return builder.BuildFile(proto);
}

// Gives the log of one failed build: a header line naming the file, then one indented line for
// each error, in the order given. One error therefore makes two records.
std::vector<std::string> ErrorLines(const std::string& file, std::vector<std::string> errors) {
  std::vector<std::string> lines = {"E Invalid proto descriptor for file \"" + file + "\":"};
  for (std::string& e : errors) lines.push_back("E   " + e);
  return lines;
}

TEST_CASE("DescriptorBuilder: file-level builds and their exact reports") {
  struct Case {
    const char* what;
    // Each case gets a fresh pool and returns the file under test. Steps a case needs first, such
    // as loading an import, happen inside the function.
    std::function<const FileDescriptor*(DescriptorPool*)> build;
    bool built;
    std::vector<std::string> log;
  };
  // The longest package name that is accepted. The next case adds one character, and 512 is
  // refused.
  const std::string package_511(511, 'p');
  // Starts with one component and appends 100 more, giving 100 dots in 201 characters. That is
  // well below the length limit, so these cases test the depth limit alone.
  std::string dots_100 = "p";
  for (int i = 0; i < 100; ++i) dots_100 += ".p";
  const Case cases[] = {
      {"an empty file", [](DescriptorPool* p) { return BuildInPool(p, PoolTestFile("e.proto")); },
       true, {}},
      {"a package of 511 characters",
       [&](DescriptorPool* p) { return BuildInPool(p, PoolTestFile("x.proto", package_511)); },
       true, {}},
      {"a package of 512 characters",
       [&](DescriptorPool* p) {
         return BuildInPool(p, PoolTestFile("x.proto", package_511 + "q"));
       },
       false, ErrorLines("x.proto", {package_511 + "q: Package name is too long"})},
      {"a package of 100 dots",
       [&](DescriptorPool* p) { return BuildInPool(p, PoolTestFile("x.proto", dots_100)); },
       true, {}},
      {"a package of 101 dots",
       [&](DescriptorPool* p) {
         // One more component makes 101 dots, just past the limit, at 203 characters.
         return BuildInPool(p, PoolTestFile("x.proto", dots_100 + ".p"));
       },
       false, ErrorLines("x.proto", {dots_100 + ".p: Exceeds Maximum Package Depth"})},
      {"an import listed twice",
       [](DescriptorPool* p) {
         // The import must be present already, so that the repetition is the one thing left to
         // report.
         REQUIRE(BuildInPool(p, PoolTestFile("d.proto")) != nullptr);
         return BuildInPool(p, PoolTestFile("x.proto", "", {"d.proto", "d.proto"}));
       },
       false, ErrorLines("x.proto", {"d.proto: Import \"d.proto\" was listed twice."})},
      {"an import not loaded",
       [](DescriptorPool* p) {
         // The pool has no fallback database, so an import that was not built beforehand cannot be
         // fetched.
         return BuildInPool(p, PoolTestFile("x.proto", "", {"nowhere.proto"}));
       },
       false,
       ErrorLines("x.proto", {"nowhere.proto: Import \"nowhere.proto\" has not been loaded."})},
      {"an import not loaded, unknown imports allowed",
       [](DescriptorPool* p) {
         // The same missing import as in the case before now yields a placeholder file under the
         // import's name, and the build succeeds without a log line.
         p->AllowUnknownDependencies();
         const FileDescriptor* file =
             BuildInPool(p, PoolTestFile("x.proto", "", {"nowhere.proto"}));
         REQUIRE(file != nullptr);
         EXPECT(file->dependency(0)->is_placeholder());
         EXPECT_EQ(file->dependency(0)->name(), "nowhere.proto");
         return file;
       },
       true, {}},
      {"a public index of -1",
       [](DescriptorPool* p) {
         FileDescriptorProto proto = PoolTestFile("x.proto");
         // Public dependencies are indexes into the import list, so a negative number cannot name
         // an import.
         proto.add_public_dependency(-1);
         return BuildInPool(p, proto);
       },
       false, ErrorLines("x.proto", {"x.proto: Invalid public dependency index."})},
      {"an unknown syntax",
       [](DescriptorPool* p) {
         FileDescriptorProto proto = PoolTestFile("x.proto");
         proto.set_syntax("x");
         return BuildInPool(p, proto);
       },
       false, ErrorLines("x.proto", {"x.proto: Unrecognized syntax: x"})},
      {"a weak import without the empty message",
       [](DescriptorPool* p) {
         FileDescriptorProto proto = PoolTestFile("x.proto", "", {"weak.proto"});
         // Index 0 marks weak.proto, the first import, as weak. The expected report is about the
         // absent import of empty.proto and not about weak.proto being unknown.
         proto.add_weak_dependency(0);
         return BuildInPool(p, proto);
       },
       false,
       ErrorLines("x.proto", {"weak: To use weak fields in proto2 C++ API, an explicit dependency "
                              "to net/msg/proto/empty.proto must be added."})},
      {"an unused import tracked as a warning",
       [](DescriptorPool* p) {
         // The apostrophe in the name tests the shell quoting in the suggested command: the quote
         // is closed, an escaped apostrophe added and the quote opened again, giving
         // 'it'\''s.proto'. Tracking with false logs a warning and lets the build succeed.
         p->AddUnusedImportTrackFile("it's.proto", false);
         REQUIRE(BuildInPool(p, PoolTestFile("d.proto")) != nullptr);
         return BuildInPool(p, PoolTestFile("it's.proto", "", {"d.proto"}));
       },
       true,
       {"W it's.proto d.proto: Import d.proto is unused.\n\nTo fix from the vornel3 root:\n\n"
        "msgc_format --remove_unused_imports --in_place 'it'\\''s.proto'"}},
      {"an unused import tracked as an error",
       [](DescriptorPool* p) {
         // The same situation tracked with true: the text is now an error under the file's header,
         // and no file is built.
         p->AddUnusedImportTrackFile("u.proto", true);
         REQUIRE(BuildInPool(p, PoolTestFile("d.proto")) != nullptr);
         return BuildInPool(p, PoolTestFile("u.proto", "", {"d.proto"}));
       },
       false,
       ErrorLines("u.proto", {"d.proto: Import d.proto is unused.\n\nTo fix from the vornel3 "
                              "root:\n\nmsgc_format --remove_unused_imports --in_place "
                              "'u.proto'"})},
      {"a used public import tracked as an error",
       [](DescriptorPool* p) {
         p->AddUnusedImportTrackFile("u.proto", true);
         REQUIRE(BuildInPool(p, PoolTestFile("d.proto")) != nullptr);
         FileDescriptorProto proto = PoolTestFile("u.proto", "", {"d.proto"});
         // Index 0 makes d.proto a public import, which counts as used even though nothing in this
         // file refers to it.
         proto.add_public_dependency(0);
         return BuildInPool(p, proto);
       },
       true, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // Created inside the loop, like the pool, so neither log records nor file names carry over.
    // Many cases can therefore reuse x.proto and d.proto.
    testing::LogRecords log({"descriptor_builder.cc"});
    DescriptorPool pool;
    const FileDescriptor* file = c.build(&pool);
    EXPECT_EQ(file != nullptr, c.built);
    EXPECT_EQ(log.Take(), c.log);
    if (file != nullptr) {
      EXPECT(file->finished_building());
      // The lookup must return the very descriptor that the build returned, and not an equal copy.
      EXPECT_EQ(pool.FindFileByName(file->name()), file);
    } else {
      // A failed build leaves neither its file nor its package behind.
      for (const char* name : {"x.proto", "u.proto"}) EXPECT_EQ(pool.FindFileByName(name), nullptr);
      // The packages of the failing cases that set one begin with "p" or are a run of that letter;
      // for the dotted names this is the outermost sub-package, which a partial undo would leave
      // behind.
      EXPECT(pool.tables().FindSymbol("p").IsNull());
    }
  }
}

TEST_CASE("DescriptorBuilder: the same file twice, syntax, editions and failed builds undone") {
  testing::LogRecords log({"descriptor_builder.cc"});
  DescriptorPool pool;
  FileDescriptorProto proto = PoolTestFile("same.proto", "a.b");
  proto.set_syntax("proto2");
  const FileDescriptor* file = BuildInPool(&pool, proto);
  REQUIRE(file != nullptr);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Building identical content again is not an error: the existing descriptor comes back and
  // nothing is logged.
  EXPECT_EQ(BuildInPool(&pool, proto), file);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  // Same name but different content. The build must fail, and the first file must stay as it was,
  // which the later check on the owner of "a" relies on.
  proto.set_package("a.c");
  EXPECT_EQ(BuildInPool(&pool, proto), nullptr);
  EXPECT_EQ(log.Take(),
            ErrorLines("same.proto", {"same.proto: A file with this name is already in the pool."}));

  FileDescriptorProto editions = PoolTestFile("ed.proto");
  // An editions file needs both the syntax word and the edition. The descriptor gives the edition
  // back as the same text.
  editions.set_syntax("editions");
  editions.set_edition("2023");
  const FileDescriptor* editions_file = BuildInPool(&pool, editions);
  REQUIRE(editions_file != nullptr);
  EXPECT_EQ(editions_file->syntax(), FileDescriptor::SYNTAX_EDITIONS);
  EXPECT_EQ(editions_file->edition(), "2023");

  // Packages a.b and a.c share the sub-package a, which stays the first file's.
  const FileDescriptor* second = BuildInPool(&pool, PoolTestFile("second.proto", "a.c"));
  REQUIRE(second != nullptr);
  const Symbol a = pool.tables().FindSymbol("a");
  EXPECT_EQ(a.type(), kSubPackageSymbol);
  EXPECT_EQ(a.GetFile(), file);
  EXPECT_EQ(pool.tables().FindSymbol("a.b").type(), kPackageSymbol);
  EXPECT_EQ(pool.tables().FindSymbol("a.c").GetFile(), second);

  struct BadPackage {
    const char* package;
    std::string error;
  };
  // Both names have the valid prefix "n.a" before the faulty part, so the sub-packages "n" and
  // "n.a" are what an incomplete undo could leave in the tables.
  const BadPackage bad_packages[] = {
      {"n.a..b", "n.a..b: Missing name."},
      {"n.a.b-c", "n.a.b-c: \"b-c\" is not a valid identifier."},
  };
  for (const BadPackage& bad : bad_packages) {
    CAPTURE(bad.package);
    EXPECT_EQ(BuildInPool(&pool, PoolTestFile("bad.proto", bad.package)), nullptr);
    EXPECT_EQ(log.Take(), ErrorLines("bad.proto", {bad.error}));
    // Nothing of the failed build stays: not the file, its package or the new sub-packages.
    EXPECT_EQ(pool.FindFileByName("bad.proto"), nullptr);
    EXPECT(pool.tables().FindSymbol(bad.package).IsNull());
    EXPECT(pool.tables().FindSymbol("n").IsNull());
    EXPECT(pool.tables().FindSymbol("n.a").IsNull());
  }
  // The name may be used again once the failed build is gone.
  EXPECT(BuildInPool(&pool, PoolTestFile("bad.proto", "n.a")) != nullptr);
}

TEST_CASE("DescriptorPool: imports from the fallback database") {
  testing::LogRecords log({"descriptor_builder.cc"});
  PoolTestDatabase database;
  // These two files import each other, so neither can be built whichever is asked for first.
  database.Add(PoolTestFile("a.proto", "", {"b.proto"}));
  database.Add(PoolTestFile("b.proto", "", {"a.proto"}));
  database.Add(PoolTestFile("uses_missing.proto", "", {"missing.proto"}));
  database.Add(PoolTestFile("base.proto", "base"));
  database.Add(PoolTestFile("top.proto", "top", {"base.proto"}));

  DescriptorPool pool(database.get());
  // Asking for a.proto starts on b.proto, which asks for a.proto again. The reports come from the
  // inside out: the cycle is found first, then b.proto fails for want of a.proto, and last a.proto
  // fails for want of b.proto.
  EXPECT_EQ(pool.FindFileByName("a.proto"), nullptr);
  std::vector<std::string> expected =
      ErrorLines("a.proto", {"b.proto: File recursively imports itself: a.proto -> b.proto -> "
                             "a.proto"});
  for (const std::string& line :
       ErrorLines("b.proto", {"a.proto: Import \"a.proto\" was not found or had errors."})) {
    expected.push_back(line);
  }
  for (const std::string& line :
       ErrorLines("a.proto", {"b.proto: Import \"b.proto\" was not found or had errors."})) {
    expected.push_back(line);
  }
  EXPECT_EQ(log.Take(), expected);
  // A new lookup clears the names remembered as bad, so b.proto is tried afresh and logs again.
  // The Take that follows drops those records to keep them out of the next comparison.
  EXPECT_EQ(pool.FindFileByName("b.proto"), nullptr);
  log.Take();

  // The importer is in the database but its import is not. With eager imports that fails the
  // importer, unlike in the lazy test below.
  EXPECT_EQ(pool.FindFileByName("uses_missing.proto"), nullptr);
  EXPECT_EQ(log.Take(), ErrorLines("uses_missing.proto",
                                   {"missing.proto: Import \"missing.proto\" was not found or "
                                    "had errors."}));

  // An import is fetched and built first; a symbol lookup finds the file of a package.
  const FileDescriptor* top = pool.FindFileByName("top.proto");
  REQUIRE(top != nullptr);
  REQUIRE(top->dependency_count() == 1);
  EXPECT_EQ(top->dependency(0), pool.FindFileByName("base.proto"));
  EXPECT_EQ(pool.tables().FindByNameHelper(&pool, "top").GetFile(), top);
  // A file unknown to the database is an ordinary miss: null, with no report, because no build was
  // attempted.
  EXPECT_EQ(pool.FindFileByName("nothing.proto"), nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

TEST_CASE("DescriptorPool: lazily built imports become placeholder files on first use") {
  testing::LogRecords log({"descriptor_builder.cc"});
  PoolTestDatabase database;
  database.Add(PoolTestFile("lazy_base.proto", "lazy"));
  // The first import exists in the database and the second does not, so resolving them shows both
  // outcomes within one file.
  FileDescriptorProto importer = PoolTestFile("lazy_top.proto", "", {"lazy_base.proto", "gone.proto"});
  importer.add_public_dependency(0);
  database.Add(importer);

  DescriptorPool pool(database.get());
  // Must come before the first lookup, because lazy_top.proto is built by that lookup and would
  // otherwise fail on gone.proto.
  pool.InternalSetLazilyBuildDependencies();
  const FileDescriptor* top = pool.FindFileByName("lazy_top.proto");
  REQUIRE(top != nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  // Nothing was fetched for the imports yet.
  EXPECT_EQ(pool.tables().FindFile("lazy_base.proto"), nullptr);
  // Export writes the names without resolving them.
  FileDescriptorProto exported;
  top->CopyTo(&exported);
  // The comparison covers the import names and the public index byte for byte, so even the missing
  // gone.proto must be written under its name.
  EXPECT_EQ(exported.SerializeAsString(), importer.SerializeAsString());
  EXPECT_EQ(pool.tables().FindFile("lazy_base.proto"), nullptr);

  // First use of an import. Resolving runs once for the whole file, so this call settles
  // lazy_base.proto as well, although index 1 is asked for.
  const FileDescriptor* gone = top->dependency(1);
  REQUIRE(gone != nullptr);
  EXPECT(gone->is_placeholder());
  EXPECT_EQ(gone->name(), "gone.proto");
  EXPECT_EQ(gone->pool(), &pool);
  EXPECT_EQ(top->dependency(0), pool.FindFileByName("lazy_base.proto"));
  // Public imports share the descriptors of the ordinary import list: public index 0 refers to
  // import 0.
  EXPECT_EQ(top->public_dependency(0), top->dependency(0));
  EXPECT(!top->dependency(0)->is_placeholder());
  // Asking again gives the same placeholder, since the resolved pointers are kept in the file and
  // not made anew.
  EXPECT_EQ(top->dependency(1), gone);
}

TEST_CASE("DescriptorPool: placeholders for names nothing defines") {
  DescriptorPool pool;
  // Held for the whole test because making a placeholder asserts it. The checks therefore read the
  // tables directly; the pool's own lookups take this lock themselves and cannot be called here.
  core::MutexLock lock(pool.mutex());
  struct Case {
    const char* name;
    const char* package;
    const char* file;
    bool unqualified;
  };
  // A leading dot means the name is fully qualified. It is dropped from the full name, and what
  // stands before the last remaining dot becomes the package.
  const Case cases[] = {
      {".foo.Bar", "foo", "foo.Bar.placeholder.proto", false},
      {"Bar", "", "Bar.placeholder.proto", true},
      {".a.b.C", "a.b", "a.b.C.placeholder.proto", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const Descriptor* message =
        pool.NewPlaceholderWithMutexHeld(c.name, DescriptorPool::PLACEHOLDER_MESSAGE).descriptor();
    REQUIRE(message != nullptr);
    EXPECT(message->is_placeholder());
    EXPECT_EQ(message->is_unqualified_placeholder(), c.unqualified);
    // The expected full name is the case's name without its leading dot, if it has one.
    EXPECT_EQ(message->full_name(), std::string(c.name).substr(c.name[0] == '.' ? 1 : 0));
    EXPECT_EQ(message->file()->package(), c.package);
    EXPECT_EQ(message->file()->name(), c.file);
    EXPECT(message->file()->is_placeholder());
    EXPECT_EQ(message->extension_range_count(), 0);
    EXPECT_EQ(message->field_count(), 0);
    // Each call makes new objects; none is registered.
    EXPECT(pool.NewPlaceholderWithMutexHeld(c.name, DescriptorPool::PLACEHOLDER_MESSAGE)
               .descriptor() != message);
    EXPECT(pool.tables().FindSymbol(message->full_name()).IsNull());

    const EnumDescriptor* placeholder_enum =
        pool.NewPlaceholderWithMutexHeld(c.name, DescriptorPool::PLACEHOLDER_ENUM)
            .enum_descriptor();
    REQUIRE(placeholder_enum != nullptr);
    EXPECT(placeholder_enum->is_placeholder());
    EXPECT_EQ(placeholder_enum->is_unqualified_placeholder(), c.unqualified);
    REQUIRE(placeholder_enum->value_count() == 1);
    EXPECT_EQ(placeholder_enum->value(0)->name(), "PLACEHOLDER_VALUE");
    // The value's name is scoped by the package and not by the enum: ".foo.Bar" gives
    // "foo.PLACEHOLDER_VALUE", and "Bar" gives the bare name.
    EXPECT_EQ(placeholder_enum->value(0)->full_name(),
              std::string(c.package).empty() ? std::string("PLACEHOLDER_VALUE")
                                             : std::string(c.package) + ".PLACEHOLDER_VALUE");
    EXPECT_EQ(placeholder_enum->value(0)->number(), 0);
    EXPECT_EQ(placeholder_enum->value(0)->type(), placeholder_enum);

    const Descriptor* extendable =
        pool.NewPlaceholderWithMutexHeld(c.name, DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE)
            .descriptor();
    REQUIRE(extendable != nullptr);
    REQUIRE(extendable->extension_range_count() == 1);
    // The range covers the field numbers 1 to 536870911; the end itself is excluded. The plain
    // message placeholder above has no range at all.
    EXPECT_EQ(extendable->extension_range(0)->start, 1);
    EXPECT_EQ(extendable->extension_range(0)->end, 536870912);
  }
  // In turn: an empty component, a trailing dot, an empty name, a foreign character, a dot with no
  // name after it, and a space. A refusal is a null symbol, for messages and enums alike.
  for (const char* rejected : {"a..b", "a.", "", "a-b", ".", "a b"}) {
    CAPTURE(rejected);
    EXPECT(pool.NewPlaceholderWithMutexHeld(rejected, DescriptorPool::PLACEHOLDER_MESSAGE)
               .IsNull());
    EXPECT(pool.NewPlaceholderWithMutexHeld(rejected, DescriptorPool::PLACEHOLDER_ENUM).IsNull());
  }
}

TEST_CASE("FlatAllocator: plans, takes and refuses one take too many") {
  internal::FlatAllocator empty_file;
  PlanFileAllocation(PoolTestFile("e.proto"), empty_file);
  // Plain data is counted in bytes, with each array rounded up to a multiple of 8. A size of 100
  // would become 107 & ~7, which is 104.
  EXPECT_EQ(empty_file.total<char>(), static_cast<int32_t>((sizeof(FileDescriptor) + 7) & ~7u));
  EXPECT_EQ(empty_file.total<std::string>(), 2);
  EXPECT_EQ(empty_file.total<FileDescriptorTables>(), 1);
  // A file without options or source information plans none, so these counts stay zero.
  EXPECT_EQ(empty_file.total<FileOptions>(), 0);
  EXPECT_EQ(empty_file.total<SourceCodeInfo>(), 0);

  internal::FlatAllocator ints;
  // Three 4-byte ints take 12 bytes, rounded up to 16. Planning zero elements afterwards adds
  // nothing.
  ints.PlanArray<int>(3);
  EXPECT_EQ(ints.total<char>(), 16);
  ints.PlanArray<int>(0);
  EXPECT_EQ(ints.total<char>(), 16);

  struct FieldNames {
    const char* name;
    const char* json_name;  // null: none given
    int strings;
  };
  // The name forms share strings where they can. "foo" gets by with 2, "foo_bar" needs a third,
  // and giving "fooBar" as its JSON name adds no fourth. A JSON name unlike the others, such as
  // "x" for "foo", does cost one more.
  const FieldNames field_names[] = {
      {"foo", nullptr, 2}, {"foo_bar", nullptr, 3}, {"Foo", nullptr, 3},
      {"foo_bar", "fooBar", 3}, {"foo", "x", 3}, {"", nullptr, 2}, {"fooBar", nullptr, 3},
  };
  for (const FieldNames& f : field_names) {
    CAPTURE(f.name);
    CAPTURE(f.json_name);
    internal::FlatAllocator alloc;
    // The pointer passed below is null when no JSON name was given, which is a different case from
    // a given but empty one. The local string has to live until that call is done.
    const std::string json = f.json_name != nullptr ? f.json_name : "";
    alloc.PlanFieldNames(f.name, f.json_name != nullptr ? &json : nullptr);
    EXPECT_EQ(alloc.total<std::string>(), f.strings);
  }

  // An empty file takes exactly its plan: the build checks that and would end the process.
  DescriptorPool pool;
  EXPECT(BuildInPool(&pool, PoolTestFile("e.proto")) != nullptr);

  // Two strings are planned. The first call takes both, and the second asks for a third, so the
  // count would be 3 against a total of 2 and the check aborts. That happens in a child process so
  // that this one carries on.
  const testing::ChildResult child = testing::RunInChild([] {
    DescriptorPool child_pool;
    internal::FlatAllocator alloc;
    alloc.PlanArray<std::string>(2);
    alloc.PlanArray<FileDescriptor>(1);
    {
      // Finishing the plan is given the pool's tables, so it runs under the lock; taking from the
      // finished plan happens outside it.
      core::MutexLock lock(child_pool.mutex());
      alloc.FinalizePlanning(&child_pool.tables());
    }
    alloc.AllocateStrings("a", "b");
    alloc.AllocateStrings("c");
  });
  EXPECT(child.Aborted());
  // Looks for the text of the failed condition, so an abort for some other reason does not pass as
  // the expected one.
  EXPECT(child.output.find("used <= total_.template Get<TypeToUse>()") != std::string::npos);
}

// A file of package `package` with messages M0 .. M<messages - 1>.
FileDescriptorProto FileOfMessages(const std::string& name, const std::string& package,
                                   int messages) {
  FileDescriptorProto file = PoolTestFile(name, package);
  for (int m = 0; m < messages; ++m) file.add_message_type()->set_name("M" + std::to_string(m));
  return file;
}

TEST_CASE("DescriptorPool: names found without the lock, names added since, failed builds") {
  testing::LogRecords log({"descriptor_builder.cc"});
  DescriptorPool pool;
  // 41 symbols (package, sub-package, 39 messages) are published when the build closes; the
  // second file's 5 are found under the lock until the symbols double.
  REQUIRE(BuildInPool(&pool, FileOfMessages("big.proto", "lf.big", 39)) != nullptr);
  {
    // Published names are found while another thread holds the pool's lock.
    std::atomic<int> found{0};
    std::atomic<bool> done{false};
    // While this thread holds the lock exclusively, the finder can succeed only through the
    // published symbols. A lookup that fell back to the shared lock would block here.
    pool.mutex()->Lock();
    std::thread finder([&] {
      for (int m = 0; m < 39; ++m) {
        const std::string name = "lf.big.M" + std::to_string(m);
        const Descriptor* message = pool.FindMessageTypeByName(name);
        if (message != nullptr && message->full_name() == name) ++found;
      }
      done = true;
    });
    // Waits for at most 1000 times 10 ms, about ten seconds, so a blocked finder shows up as a
    // failed check and not as a hang. The lock is released before the join, which lets even a
    // blocked finder finish.
    for (int i = 0; i < 1000 && !done.load(); ++i) usleep(10000);
    EXPECT(done.load());
    pool.mutex()->Unlock();
    finder.join();
    EXPECT_EQ(found.load(), 39);
  }
  // Adds the package lf.small and four messages; the sub-package "lf" exists already. That makes
  // 46 symbols, short of twice the published 41.
  REQUIRE(BuildInPool(&pool, FileOfMessages("small.proto", "lf.small", 4)) != nullptr);
  for (const char* name : {"lf.big.M0", "lf.big.M38", "lf.small.M0", "lf.small.M3"}) {
    CAPTURE(name);
    const Descriptor* message = pool.FindMessageTypeByName(name);
    REQUIRE(message != nullptr);
    EXPECT_EQ(message->full_name(), name);
  }
  // The 39 messages end at M38, so this name was not defined.
  EXPECT_EQ(pool.FindMessageTypeByName("lf.big.M39"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("lf.big"), nullptr);  // a package, not a message
  EXPECT(pool.tables().FindByNameHelper(&pool, "lf.big").IsPackage());

  // A build that fails after adding its messages leaves none of them, whatever is published
  // afterwards; its names may be built again.
  FileDescriptorProto failing = FileOfMessages("failing.proto", "lf.failing", 60);
  // The repeated M0 comes after 60 good messages, so the failure strikes when many names of the
  // file could already have been entered.
  failing.add_message_type()->set_name("M0");
  EXPECT_EQ(BuildInPool(&pool, failing), nullptr);
  // The header line and one error, for the second M0.
  EXPECT_EQ(log.Take().size(), 2u);
  // With 101 new symbols the total passes twice the 41 published before, so the names become due
  // for publishing again. The lookups after it check that none of the failed file's names came
  // along.
  REQUIRE(BuildInPool(&pool, FileOfMessages("after.proto", "lf.after", 100)) != nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("lf.failing.M0"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("lf.failing.M59"), nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("lf.after.M99")->full_name(), "lf.after.M99");
  // The same file without the repeated message must now build, which shows that neither its name
  // nor its symbols were left taken.
  REQUIRE(BuildInPool(&pool, FileOfMessages("failing.proto", "lf.failing", 60)) != nullptr);
  EXPECT_EQ(pool.FindMessageTypeByName("lf.failing.M59")->full_name(), "lf.failing.M59");
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

TEST_CASE("DescriptorPool: lookups on four threads while a fifth builds files on demand") {
  constexpr int kFiles = 60;
  PoolTestDatabase database;
  for (int f = 0; f < kFiles; ++f) {
    // File f has 1 + f % 7 messages, between one and seven, so its last one is M<f % 7>. File 9,
    // for example, has M0, M1 and M2.
    database.Add(FileOfMessages("conc_" + std::to_string(f) + ".proto",
                                "conc.f" + std::to_string(f), 1 + f % 7));
  }
  DescriptorPool pool(database.get());
  // Files [0, built) have been built: their first message must be found by every thread.
  std::atomic<int> built{0};
  // Reader threads just raise this flag; it is checked on the main thread after they have been
  // joined.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Readers go on until every file is built and for 50 rounds at least, so they look names up
      // both during the builds and after them.
      for (int round = 0; built.load() < kFiles || round < 50; ++round) {
        // Read once per round, so the files checked are those whose build had finished when the
        // round began.
        const int limit = built.load();
        for (int f = 0; f < limit; ++f) {
          const std::string name = "conc.f" + std::to_string(f) + ".M" + std::to_string(f % 7);
          const Descriptor* message = pool.FindMessageTypeByName(name);
          if (message == nullptr || message->full_name() != name) wrong = true;
        }
        // No file has more than seven messages, so M7 does not exist. Such a miss passes through
        // the exclusive lock and the database, which mixes that path with the fast lookups.
        if (pool.FindMessageTypeByName("conc.f" + std::to_string(t) + ".M7") != nullptr) {
          wrong = true;
        }
      }
    });
  }
  for (int f = 0; f < kFiles; ++f) {
    REQUIRE(pool.FindFileByName("conc_" + std::to_string(f) + ".proto") != nullptr);
    // Stored after the lookup has returned, so a reader that sees f + 1 may rely on file f being
    // complete.
    built.store(f + 1);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(wrong.load());
}

TEST_CASE("DescriptorPool: the generated pool builds each file once for eight threads") {
  // Names of this test only: the generated pool lives as long as the process.
  constexpr int kFiles = 6;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "pool_test/generated_" + std::to_string(i) + ".proto";
    names.push_back(name);
    // Each file after the first imports the one before it, which forms a chain. Whichever file a
    // thread asks for first, its imports are left to be resolved lazily.
    FileDescriptorProto proto =
        PoolTestFile(name, "pool_test.generated" + std::to_string(i),
                     i > 0 ? std::vector<std::string>{names[i - 1]} : std::vector<std::string>{});
    // The registered bytes are not freed, since the generated database they are given to lives
    // until the process ends.
    static std::vector<std::unique_ptr<std::string>>* const kept =
        new std::vector<std::unique_ptr<std::string>>();
    kept->push_back(std::make_unique<std::string>(proto.SerializeAsString()));
    DescriptorPool::InternalAddGeneratedFile(kept->back()->data(),
                                             static_cast<int>(kept->back()->size()));
  }
  testing::LogRecords log({"descriptor_builder.cc"});
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // One list for each thread, sized before the threads start, so that no two threads write to the
  // same vector.
  std::vector<std::vector<const void*>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kFiles; ++k) {
        // Each thread starts at a different file, apart from wrapping round after six: thread 2
        // asks for 2, 3, 4, 5, 0, 1. First lookups of different files thus overlap.
        const int i = (k + t) % kFiles;
        const FileDescriptor* file = pool->FindFileByName(names[i]);
        seen[t].push_back(file);
        // Once built, the file's package is a symbol of the pool, found under the shared lock.
        const Symbol package = pool->tables().FindByNameHelper(
            pool, "pool_test.generated" + std::to_string(i));
        // A package that belongs to another descriptor is recorded as null, so the comparison
        // after the join fails for this entry.
        if (package.GetFile() != file) seen[t].back() = nullptr;
      }
      // Turns the list back into file order. Thread 2 holds 2, 3, 4, 5, 0, 1, and moving its last
      // two entries to the front gives 0 to 5. For threads 0 and 6 the shift is zero and nothing
      // moves.
      std::rotate(seen[t].begin(), seen[t].end() - t % kFiles, seen[t].end());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kFiles; ++i) {
    CAPTURE(i);
    const FileDescriptor* file = static_cast<const FileDescriptor*>(seen[0][i]);
    REQUIRE(file != nullptr);
    EXPECT_EQ(file->name(), names[i]);
    // Equal pointers in all eight lists show that each file was built once and shared, and not
    // built again by a later thread.
    for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t][i], file);
  }
  EXPECT_EQ(log.Take(), std::vector<std::string>{});

  // The descriptor schema's own file was registered once (a second registration would end the
  // process), and builds in the generated pool without a report.
  EXPECT_EQ(DescriptorPool::generated_pool(), pool);
  const FileDescriptor* schema = pool->FindFileByName("net/msg/proto/descriptor.proto");
  EXPECT(schema != nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  // The type is looked up by its full name, which shows that the messages of the schema's file are
  // reachable and not merely the file itself.
  if (schema != nullptr) EXPECT(pool->FindMessageTypeByName("msg.FileDescriptorProto") != nullptr);

  // A registration the database refuses (here, bytes that do not parse) ends the process.
  const testing::ChildResult refused = testing::RunInChild([] {
    static const char kNotASchema[] = "\xff\xff\xff";
    // The size of 3 leaves out the terminating NUL of the array. The call runs in a child process
    // because the refusal ends the process that makes it.
    DescriptorPool::InternalAddGeneratedFile(kNotASchema, 3);
  });
  EXPECT(refused.Aborted());
  // The text of the condition in InternalAddGeneratedFile ties the abort to the refused
  // registration.
  EXPECT(refused.output.find("GeneratedDatabase()->Add(encoded_file_descriptor, size)") !=
         std::string::npos);
}

}  // namespace
}  // namespace msg
