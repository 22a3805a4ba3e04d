/*
 * Exercises the in-memory factory through its public calls: opening and refused writes, content
 * lifetime, stat records and space totals, matching, path cleaning and registration. Most cases
 * use a private MemFileFactory, filled either by Fixture or by hand, so they share no table. The
 * last case needs the process-wide factory pointer, which can be set once per process, and so runs
 * itself again in a fresh one. Contents are freed by reference count, so a case must close its
 * files and drop its registrations before its factory goes.
 */
#include "file/memfile/mem_file_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "file/base/test_tree_factory.h"
#include "file/memfile/mutable_str_file.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace {

using file::memfile::StringContents;

// A factory of its own (the registered one is tested in a fresh process), with contents of the
// given sizes.
struct Fixture {
  // Each StringContents passes to the factory once registration succeeds. The data arrives as a C
  // string, so it ends at the first zero byte.
  explicit Fixture(std::initializer_list<std::pair<const char*, const char*>> contents) {
    file_testing::AllowFileCallsBeforeInit();
    for (const auto& [path, data] : contents) {
      REQUIRE(factory.RegisterContents(path, new StringContents(&factory, data)).ok());
    }
  }
  // The factory's destructor deletes no contents, so they are unregistered here, while the factory
  // member still exists. The two patterns are needed because a star does not cross a slash; they
  // cover paths one and two levels below /memfile, and a fixture with deeper ones would need
  // another. Both calls append to the same vector. Files opened by a test must be gone by now,
  // since their destructors call the factory.
  ~Fixture() {
    std::vector<std::string> all;
    (void)factory.Match("/memfile/*", &all, file::MATCH_DOT);
    (void)factory.Match("/memfile/*/*", &all, file::MATCH_DOT);
    for (const std::string& path : all) (void)factory.UnregisterContents(path);
  }
  MemFileFactory factory;
};

TEST_CASE("MemFileFactory opens registered contents read-only under their clean path") {
  Fixture fx({{"/memfile/a/b", "hello"}});
  File* f = nullptr;
  // The path is registered, so the mode alone can be the cause of the failure.
  for (const char* mode : {"w", "r+", "a"}) {
    core::Status status = fx.factory.Open("/memfile/a/b", mode, &f, file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), std::string("Invalid mode string: ") + mode +
                                    ", only read-only modes are supported.");
    EXPECT(f == nullptr);
  }
  // Here the mode passes and the path fails: reaching NOT_FOUND shows that these three modes get
  // as far as the lookup.
  for (const char* mode : {"r", "rb", "rt"}) {
    core::Status status = fx.factory.Open("/memfile/none", mode, &f, file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), "File not found: /memfile/none");
  }
  // The doubled slash and the dot component vanish in cleaning, leading to the entry registered as
  // "/memfile/a/b".
  REQUIRE(fx.factory.Open("/memfile//a/./b", "rb", &f, file::Defaults()).ok());
  std::string got;
  char buf[16];
  const int64_t n = f->Read(buf, sizeof buf);
  // The guard keeps a negative result from Read from becoming a huge string length; a failed read
  // then compares as an empty string.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello");
  // Offset 1 and length 3 of "hello" select "ell".
  std::unique_ptr<strings::MemBlock> block(f->TryMMap(1, 3));
  REQUIRE(block != nullptr);
  EXPECT_EQ(std::string(block->data(), block->length()), "ell");
  // Stat takes the caller's path unchanged.
  EXPECT_EQ(fx.factory.Stat("/memfile//a/./b", static_cast<tech::file::StatProto*>(nullptr),
                            file::Defaults())
                .code(),
            core::StatusCode::kNotFound);
  REQUIRE(f->Close(file::Defaults()).ok());

  // Every write through a read-only handle is refused, and later readers see the bytes unchanged.
  for (int entry = 0; entry < 4; ++entry) {
    CAPTURE(entry);
    REQUIRE(fx.factory.Open("/memfile/a/b", "r", &f, file::Defaults()).ok());
    // Starts at -1 so that the 0 expected from the Cord forms must have been stored by the
    // refusal.
    int64_t written = -1;
    core::Status status;
    // Entries 0 and 1 are the Cord forms, which report a status; 2 and 3 are the raw forms, which
    // report through the return value.
    switch (entry) {
      case 0: status = f->Write(core::Cord("HE"), &written, file::Defaults()); break;
      case 1: status = f->PWrite(1, core::Cord("EL"), &written, file::Defaults()); break;
      case 2: written = f->Write("HE", 2); break;
      case 3: written = f->PWrite(1, "EL", 2); break;
    }
    if (entry < 2) {
      EXPECT_EQ(status.code(), core::StatusCode::kPermissionDenied);
      EXPECT_EQ(status.message(), "In-memory file opened read-only");
      EXPECT_EQ(written, 0);
    } else {
      EXPECT_EQ(written, -1);
    }
    REQUIRE(f->Close(file::Defaults()).ok());
    // Reads through a second handle, because a write that slipped through would have changed the
    // shared bytes and not just the first file.
    REQUIRE(fx.factory.Open("/memfile/a/b", "r", &f, file::Defaults()).ok());
    char bytes[8] = {};
    // The buffer has room for 8 bytes but the content has 5, so the read comes back short.
    EXPECT_EQ(f->PRead(0, bytes, sizeof bytes), 5);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    REQUIRE(f->Close(file::Defaults()).ok());
  }

  // Create is narrower than Open: "rb" is accepted there and refused here.
  EXPECT(fx.factory.Create("/memfile/a/b", "rb") == nullptr);
  EXPECT(fx.factory.Create("/memfile/none", "r") == nullptr);
  File* created = fx.factory.Create("/memfile/a/b", "r");
  REQUIRE(created != nullptr);
  int64_t pos = -1;
  REQUIRE(created->Tell(&pos, file::Defaults()).ok());
  EXPECT_EQ(pos, 0);
  // Deleting the file works as well as closing it, as the reference is given back by the
  // destructor.
  delete created;
}

// Follows one count through its life: 1 on registration, 3 with two files open, 2 after
// unregistering, 1 after the first close and 0 when the second file is deleted.
TEST_CASE("MemFileFactory contents live while registered or open, and are then deleted") {
  file_testing::AllowFileCallsBeforeInit();
  MemFileFactory factory;
  // A content that reports its deletion.
  struct Watched : StringContents {
    // The flag belongs to the test and is written from the destructor, so it must outlive the
    // content.
    Watched(MemFileFactory* f, bool* deleted) : StringContents(f, "data"), deleted(deleted) {}
    ~Watched() override { *deleted = true; }
    bool* deleted;
  };
  bool deleted = false;
  auto* contents = new Watched(&factory, &deleted);
  REQUIRE(factory.RegisterContents("/memfile/x", contents).ok());
  EXPECT_EQ(contents->refcount, 1);
  auto* other = new StringContents(&factory, "other");
  // "/memfile/./x" cleans to the registered path, so this is a duplicate although the spelling
  // differs.
  EXPECT_EQ(factory.RegisterContents("/memfile/./x", other).code(),
            core::StatusCode::kAlreadyExists);
  // A refused registration takes no ownership, so the test still has to free this content.
  delete other;
  File* f1 = factory.Create("/memfile/x", "r");
  File* f2 = factory.Create("/memfile/x", "r");
  REQUIRE(f1 != nullptr);
  REQUIRE(f2 != nullptr);
  EXPECT_EQ(contents->refcount, 3);
  REQUIRE(factory.UnregisterContents("/memfile/x").ok());
  // The table entry has gone even though both files are open and the content is alive.
  EXPECT_EQ(factory.UnregisterContents("/memfile/x").code(), core::StatusCode::kNotFound);
  EXPECT_FALSE(deleted);
  REQUIRE(f1->Close(file::Defaults()).ok());
  char c = 0;
  // Offset 3 is the last byte of "data", so one byte is all that can be read.
  EXPECT_EQ(f2->PRead(3, &c, 1), 1);  // still readable after the registration is gone
  EXPECT_EQ(c, 'a');
  EXPECT_FALSE(deleted);
  // The last reference goes here, and the content must be deleted before the next line looks at
  // the flag.
  delete f2;
  EXPECT(deleted);
}

TEST_CASE("MemFileFactory stats, stores stat records and sums the space used") {
  // The sizes 1 and 1024 add up to 1025, one byte over a whole KiB, which makes the rounding in
  // Statfs visible.
  const std::string kib(1024, 'k');
  Fixture fx({{"/memfile/one", "1"}, {"/memfile/kib", kib.c_str()}});
  tech::file::StatProto stat;
  REQUIRE(fx.factory.Stat("/memfile/kib", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.length(), 1024);
  EXPECT_EQ(stat.mode(), 0666u);
  EXPECT_EQ(stat.version(), "0");
  EXPECT_EQ(stat.file_type(), tech::file::FILE);
  core::Status status = fx.factory.Stat("/memfile/none", &stat, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "/memfile/none not found");

  tech::file::StatProto values;
  values.set_owner("ann");
  values.set_mode(0400);
  // Left out of the accepted mask further down, so this length must not reach the stored record.
  values.set_length(7);
  // These masks each contain a refused bit. STAT_ALL is among them, so asking for everything fails
  // as a whole instead of setting the permitted part.
  for (auto mask : {tech::file::STAT_LENGTH, tech::file::STAT_ALL, tech::file::STAT_FILE_TYPE,
                    tech::file::STAT_FS_PROPERTIES, tech::file::STAT_ALREADY_ENCRYPTED}) {
    status = fx.factory.SetStat("/memfile/one", mask, values, file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kUnimplemented);
    EXPECT_EQ(status.message(), "Unsupported property requested in SetStat mask: " +
                                    std::to_string(static_cast<int64_t>(mask)));
  }
  // The mask is acceptable here, which leaves the unknown path as the cause.
  status = fx.factory.SetStat("/memfile/none", tech::file::STAT_OWNER, values, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "Path not found");
  REQUIRE(fx.factory
              .SetStat("/memfile/one",
                       static_cast<tech::file::StatMask>(tech::file::STAT_OWNER |
                                                         tech::file::STAT_MODE),
                       values, file::Defaults())
              .ok());
  REQUIRE(fx.factory.Stat("/memfile/one", &stat, file::Defaults()).ok());
  // Starts from the default record of a one-byte content and changes just the two masked fields.
  // Comparing the serialised forms therefore also catches a change elsewhere, such as a length of
  // 7.
  tech::file::StatProto expected = file::memfile::DefaultStatProto(1);
  expected.set_owner("ann");
  expected.set_mode(0400);
  EXPECT(stat.SerializeAsString() == expected.SerializeAsString());

  // The callback match reports the stored record; with a zero mask, an empty one.
  for (uint64_t statmask : {~uint64_t{0}, uint64_t{0}}) {
    file::Options options;
    // A nonzero mask asks for stats, and zero turns them off.
    options.mutable_stat()->set_statmask(statmask);
    std::vector<std::string> seen;
    REQUIRE(fx.factory
                .Match("/memfile/o*",
                       [&](std::string_view name, FileStat* st, bool*) {
                         seen.push_back(std::string(name) + " " + st->owner + " " +
                                        std::to_string(st->length));
                       },
                       options)
                .ok());
    // With the zero mask the owner is empty, which leaves two spaces in a row, and -1 is the
    // length of a cleared FileStat.
    EXPECT_EQ(seen, std::vector<std::string>{statmask != 0 ? "/memfile/one ann 1"
                                                           : "/memfile/one  -1"});
  }

  // Five seconds become 5000000000 nanoseconds in the record.
  EXPECT(fx.factory.SetMtime("/memfile/kib", 5));
  EXPECT_FALSE(fx.factory.SetMtime("/memfile/none", 5));
  REQUIRE(fx.factory.Stat("/memfile/kib", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.mtime_nsecs(), 5000000000);

  file::SetStatOptions set;
  set.set_group("staff");
  // This value means that no mode was given and must come out as 0666.
  set.set_mode(2147483647);
  // The nanosecond option stays unset, so the seconds are used, replacing the time stored by
  // SetMtime above.
  set.set_mtime(7);
  set.set_attributes(static_cast<int32_t>(Attr_t::IMMUTABLE));
  file::Operation op;
  EXPECT(fx.factory.SetStatWithOp("/memfile/kib", set, &op));
  REQUIRE(fx.factory.Stat("/memfile/kib", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.group(), "staff");
  EXPECT_EQ(stat.mode(), 0666u);
  EXPECT_EQ(stat.mtime_nsecs(), 7000000000);
  EXPECT(stat.immutable());
  // The same operation object is used again, so its earlier success has to be overwritten by the
  // failure.
  EXPECT_FALSE(fx.factory.SetStatWithOp("/memfile/none", set, &op));
  EXPECT_EQ(op.status().code(), core::StatusCode::kNotFound);

  // Starting values that no correct answer equals, so an output left unwritten is noticed.
  int64_t total = -1, used = -1, available = -1;
  EXPECT(fx.factory.Statfs("/anything", &total, &used, &available));
  // 1025 bytes rounded up to KiB: (1025 + 1023) / 1024 = 2.
  EXPECT_EQ(total, 2);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(available, 0);
  tech::file::FSStat fs;
  REQUIRE(fx.factory.FSStat("/anything", &fs, file::Defaults()).ok());
  // FSStat reports exact bytes where Statfs rounds to KiB.
  EXPECT_EQ(fs.used_bytes().low_bits(), 1025u);
  EXPECT_EQ(fs.total_bytes().low_bits(), 1025u);
  EXPECT_EQ(fs.available_bytes().low_bits(), 0u);
  // A zero must still be present in the message, so that it reads as a reported value.
  EXPECT(fs.available_bytes().has_low_bits());
}

TEST_CASE("MemFileFactory matches with fnmatch, hides dot files and resumes after callbacks") {
  // In byte order the dot sorts before the letters, so "/memfile/.d" is walked ahead of
  // "/memfile/a".
  Fixture fx({{"/memfile/a", "1"}, {"/memfile/b/c", "22"}, {"/memfile/.d", "333"}});
  const struct {
    const char* pattern;
    int type;
    std::vector<std::string> want;
  } cases[] = {
      {"/memfile/*", 0, {"/memfile/a"}},
      {"/memfile/*", file::MATCH_DOT, {"/memfile/.d", "/memfile/a"}},
      {"/memfile/*/*", 0, {"/memfile/b/c"}},
      {"/memfile/b/c", 0, {"/memfile/b/c"}},
      {"/memfile/[ab]", 0, {"/memfile/a"}},
      {"/other/*", 0, {}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.pattern);
    std::vector<std::string> got;
    EXPECT(fx.factory.Match(c.pattern, &got, static_cast<file::MatchType>(c.type)));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(fx.factory.Match(nullptr, nullptr, file::MATCH_DEFAULT));

  // The callback registers a new content after the one it is told about, removes another, and
  // stops at the third: the walk sees the table as it is then.
  REQUIRE(fx.factory.RegisterContents("/memfile/e", new StringContents(&fx.factory, "")).ok());
  std::vector<std::string> seen;
  file::Options options;
  // Without this the walk would pass over "/memfile/.d", and the callback would not make its
  // changes.
  options.mutable_match()->set_match_dot(true);
  REQUIRE(fx.factory
              .Match("/memfile/*",
                     [&](std::string_view name, FileStat*, bool* stop) {
                       seen.emplace_back(name);
                       if (name == "/memfile/.d") {
                         // Registers from inside the callback, which would deadlock if Match still
                         // held the mutex. "/memfile/.z" sorts after the path being reported and
                         // so is still met.
                         REQUIRE(fx.factory
                                     .RegisterContents("/memfile/.z",
                                                       new StringContents(&fx.factory, ""))
                                     .ok());
                         REQUIRE(fx.factory.UnregisterContents("/memfile/a").ok());
                       }
                       if (name == "/memfile/e") *stop = true;
                     },
                     options)
              .ok());
  // "/memfile/a" was removed before the walk got there, and "/memfile/b/c" lies on the way but is
  // rejected because of its slash.
  EXPECT_EQ(seen, (std::vector<std::string>{"/memfile/.d", "/memfile/.z", "/memfile/e"}));
}

TEST_CASE("Read-only refusals and MemfileCleanPath") {
  file_testing::AllowFileCallsBeforeInit();
  MemFileFactory factory;
  // The three calls run while the array is initialised; the loop then compares what they returned.
  const struct {
    core::Status status;
    const char* message;
  } refusals[] = {
      {factory.Rename("/memfile/a", "/memfile/b", file::Defaults()),
       "Rename is not implemented for read-only filesystems: /memfile/a"},
      {factory.CreateDir("/memfile/d", file::Defaults()),
       "CreateDir is not implemented for read-only filesystems: /memfile/d"},
      {factory.Delete("/memfile/a", file::Defaults()),
       "Delete is not implemented for read-only filesystems: /memfile/a"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.status.code(), core::StatusCode::kUnimplemented);
    EXPECT_EQ(r.status.message(), r.message);
  }
  // Begins with one entry, so a size of 3 afterwards shows that the vector was fitted to the
  // number of paths.
  std::vector<core::Status> results(1);
  EXPECT_EQ(factory.BulkDelete({"/memfile/a", "/memfile/b", "/memfile/c"}, &results,
                               file::Defaults())
                .code(),
            core::StatusCode::kUnimplemented);
  REQUIRE_EQ(results.size(), 3u);
  for (const core::Status& s : results) {
    EXPECT_EQ(s.code(), core::StatusCode::kUnimplemented);
    EXPECT_EQ(s.message(), "BulkDelete is not implemented for read-only filesystems");
  }
  EXPECT_EQ(factory.BulkRename({"/memfile/a"}, {"/memfile/b"}, &results, file::Defaults())
                .message(),
            "BulkRename is not implemented for read-only filesystems");
  // The vector still held three statuses from BulkDelete; one source path brings it down to one.
  EXPECT_EQ(results.size(), 1u);

  EXPECT_EQ(file::memfile::MemfileCleanPath("/memfilex/y"), "/memfile/x/y");
  EXPECT_EQ(file::memfile::MemfileCleanPath("/memfile//a/../b/"), "/memfile/b");
  // Collects what the factory's source file logs, so that the error about the wrong prefix can be
  // checked together with the unchanged return value.
  testing::LogRecords logs({"mem_file_factory.cc"});
  EXPECT_EQ(file::memfile::MemfileCleanPath("/tmp/a"), "/tmp/a");
  EXPECT_EQ(logs.Take(), std::vector<std::string>{
                                "E Registering/unregistering memfile without /memfile/ prefix. "
                                "/tmp/a"});
}

TEST_CASE("The registered in-memory factory serves /memfile paths (fresh process)") {
  // On the first pass the case starts itself again in another process and judges that run; the
  // body below executes just there. The name passed on has to stay identical to the one in
  // TEST_CASE, since it selects the case to run.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "The registered in-memory factory serves /memfile paths (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  file_testing::AllowFileCallsBeforeInit();
  // Holds just in a process where nothing has registered the factory yet, which is the reason for
  // the fresh one.
  REQUIRE(mem_file_factory == nullptr);
  RegisterNewMemFileFactory();
  REQUIRE(mem_file_factory != nullptr);
  REQUIRE(mem_file_factory
              ->RegisterContents("/memfile/dir/f", new StringContents(mem_file_factory, "xyz"))
              .ok());
  File* f = nullptr;
  // Goes through the general file::Open instead of the factory object, so it succeeds only if the
  // registration routes /memfile paths here.
  REQUIRE(file::Open("/memfile/dir/f", "r", &f, file::Defaults()).ok());
  char buf[4];
  // Asks for 4 bytes of a 3-byte content and gets 3.
  EXPECT_EQ(f->Read(buf, 4), 3);
  REQUIRE(f->Close(file::Defaults()).ok());
  tech::file::StatProto stat;
  REQUIRE(file::Stat("/memfile/dir/f", &stat, file::Defaults()).ok());
  EXPECT_EQ(stat.length(), 3);
  // A second registration aborts the process, so it is tried in a child and judged by how that
  // child ended and what it printed.
  const testing::ChildResult again = testing::RunInChild([] { RegisterNewMemFileFactory(); });
  EXPECT(again.Aborted());
  EXPECT_NE(again.output.find("mem_file_factory already registered. Did you call InitVornel "
                              "already?"),
            std::string::npos);
}

}  // namespace
