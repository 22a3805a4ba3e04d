/*
 * Drives the reader against a temporary data directory and checks its paths, its read results and
 * its change callbacks. TestDataDir must be constructed before TestReader::Create, which needs the
 * directory to exist; TestReader then points both reads and watches at that directory's record.
 * Callbacks run on the watcher's thread, so the tests collect values in a locked Seen and wait for
 * the watcher either by count or by a marker file whose log line shows that earlier events are
 * done.
 */
#include "tesk/teskletlib/memory_upscaling_data_reader.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "file/base/test_tree_factory.h"
#include "tesk/teskletlib/teskdata_tmpfs_reader.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace tesk {
namespace {

// The data directory of a test, set for the reader while the object lives.
class TestDataDir {
 public:
  TestDataDir() {
    file_testing::InitLocalFiles();
    REQUIRE(mkdir((dir_.path() + "/memory_upscaling").c_str(), 0755) == 0);
    teskdata_internal::SetTeskdataDirForTesting(dir_.path());
  }
  // This body runs before dir_ is destroyed, so the setting stops naming the directory first.
  ~TestDataDir() { teskdata_internal::SetTeskdataDirForTesting(""); }
  std::string record() const { return dir_.path() + "/memory_upscaling/memory_upscaling_data.binarypb"; }
  // Writes `bytes` beside the record and renames it to `name` in the record's directory, the
  // agent's way of replacing a record.
  void Publish(const std::string& bytes, const std::string& name = "memory_upscaling_data.binarypb") {
    // The temporary file sits one level above the record's directory, so that directory sees only
    // the rename, which swaps in the complete content at once.
    const std::string tmp = dir_.path() + "/incoming";
    dir_.Write("incoming", bytes);
    REQUIRE(rename(tmp.c_str(), (dir_.path() + "/memory_upscaling/" + name).c_str()) == 0);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// The reader pointed at a test's record file.
class TestReader : public MemoryUpscalingDataReader {
 public:
  static std::unique_ptr<TestReader> Create(std::string path) {
    auto reader = TeskdataTmpfsReader::Create();
    REQUIRE(reader.ok());
    return std::unique_ptr<TestReader>(new TestReader(*std::move(reader), std::move(path)));
  }
  // The base class calls this for both GetMemoryUpscalingData and AddMemoryUpscalingDataCallback.
  // The view points into path_, so it is valid only while this reader lives.
  std::string_view MemoryUpscalingDataFilePath() const override { return path_; }

 private:
  TestReader(std::unique_ptr<TeskdataTmpfsReader> reader, std::string path)
      : MemoryUpscalingDataReader(std::move(reader)), path_(std::move(path)) {}
  std::string path_;
};

std::string Record(int64_t potential) {
  MemoryUpscalingData data;
  data.set_memory_bytes_potential(potential);
  return data.SerializeAsString();
}

// Counts this process's threads: each has one entry in /proc/self/task, and the test on the first
// character skips "." and "..".
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST_CASE("the record's wire format and path") {
  // Field 1 as a varint: 12 GiB.
  EXPECT_EQ(Record(int64_t{12} << 30), std::string("\x08\x80\x80\x80\x80\x30", 6));
  // No TestDataDir is alive here, so these are the default paths.
  EXPECT_EQ(TeskdataFile<kMemoryUpscaling>("memory_upscaling_data.binarypb"),
            "/var/vornel/session/tesklet/teskdata/memory_upscaling/"
            "memory_upscaling_data.binarypb");
  EXPECT_EQ(TeskdataFile<kTaskAcceleratorMetrics>("x"),
            "/var/vornel/session/tesklet/teskdata/task_accelerator_metrics/x");
}

TEST_CASE("Create fails without the data directory and starts no thread") {
  file_testing::InitLocalFiles();
  // Taken before Create so that a watcher thread left running after the failure would show up as a
  // higher count.
  const int threads = ThreadCount();
  auto reader = MemoryUpscalingDataReader::Create();
  REQUIRE(!reader.ok());
  EXPECT_EQ(reader.status().code(), core::StatusCode::kNotFound);
  EXPECT_NE(reader.status().message().find(
                "Teskdata base directory /var/vornel/session/tesklet/teskdata/ is not found."),
            std::string::npos);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_CASE("reads: a record, an empty file, bytes that are no record, a missing file") {
  TestDataDir dir;
  // No record exists yet: creating the reader needs the directory, not the file.
  auto reader = TestReader::Create(dir.record());
  struct Case {
    const char* what;
    const char* bytes;  // null: no file
    size_t size;
    core::StatusCode code;
    int64_t potential;
    bool has;
  };
  // An empty file is a valid message with no fields set, so it reads as OK with potential 0 and
  // has false, unlike a missing file. The bad bytes announce field 1 as a length-delimited value
  // of 5 bytes, but only the 2 bytes "zz" follow.
  const Case cases[] = {
      {"record", "\x08\x80\x80\x80\x80\x30", 6, core::StatusCode::kOk, int64_t{12} << 30, true},
      {"empty", "", 0, core::StatusCode::kOk, 0, false},
      {"bad bytes", "\x0a\x05zz", 4, core::StatusCode::kInternal, 0, false},
      {"missing", nullptr, 0, core::StatusCode::kNotFound, 0, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // Clears the previous case's file; without it the "missing" case would still find the bad
    // bytes. On the first pass there is nothing to remove and the result is ignored.
    unlink(dir.record().c_str());
    if (c.bytes != nullptr) dir.Publish(std::string(c.bytes, c.size));
    auto data = reader->GetMemoryUpscalingData();
    EXPECT_EQ(data.status().code(), c.code);
    if (c.code == core::StatusCode::kInternal) {
      EXPECT_EQ(data.status().message(), "Failed to parse " + dir.record() +
                                             " contents as a tesk.MemoryUpscalingData proto "
                                             "message");
    }
    if (!data.ok()) continue;
    EXPECT_EQ(data->has_memory_bytes_potential(), c.has);
    EXPECT_EQ(data->memory_bytes_potential(), c.potential);
  }
}

// The values a callback received, shared between the watcher thread that appends and the test
// thread that reads; potentials is touched only with mu held.
struct Seen {
  core::Mutex mu;
  std::vector<int64_t> potentials;
  bool WaitForCount(size_t n) {
    // Polls about once a millisecond, 60000 times, so it gives up after a minute or a little more.
    // The lock's scope ends before the sleep, or the callback could not append meanwhile.
    for (int i = 0; i < 60000; ++i) {
      {
        core::MutexLock lock(&mu);
        if (potentials.size() >= n) return true;
      }
      usleep(1000);
    }
    return false;
  }
  std::vector<int64_t> Take() {
    core::MutexLock lock(&mu);
    // Leaves the list empty, so each Take returns only what arrived since the one before.
    return std::exchange(potentials, {});
  }
};

TEST_CASE("callbacks: one per rename into place, nothing for other names or in-place writes") {
  TestDataDir dir;
  auto reader = TestReader::Create(dir.record());

  // The record file does not exist yet, so the registration must fail.
  auto before = reader->AddMemoryUpscalingDataCallback([](const MemoryUpscalingData&) {});
  REQUIRE(!before.ok());
  EXPECT_NE(before.status().message().find("Unable to add file watch."), std::string::npos);

  // Published before the registration succeeds, so 1 must never reach the callback; the later
  // check that nothing was seen covers this too.
  dir.Publish(Record(1));
  auto seen = std::make_shared<Seen>();
  // The lambda holds its own shared_ptr, so the Seen stays alive for as long as the callback does,
  // even if the test leaves early.
  auto handler = reader->AddMemoryUpscalingDataCallback([seen](const MemoryUpscalingData& d) {
    core::MutexLock lock(&seen->mu);
    seen->potentials.push_back(d.memory_bytes_potential());
  });
  REQUIRE(handler.ok());

  // Level 1 is needed because the line handled() waits for, about an ignored event, is logged at
  // V1.
  testing::LogRecords logs({"teskdata_tmpfs_reader.cc", "teskdata_tmpfs_reader.h"},
                           "teskdata_tmpfs_reader=1");
  // The watcher handles events in order and reads the record when it handles one: a file moved
  // in under another name marks that everything before it has been handled.
  int marks = 0;
  auto handled = [&] {
    // Each call uses a new name, and the wanted text continues with " because", so the line of an
    // earlier mark, or mark10 when waiting for mark1, cannot match.
    const std::string name = "mark" + std::to_string(++marks);
    dir.Publish(Record(100), name);
    const std::string want = dir.path() + "/memory_upscaling/" + name + " because it is not "
                             "associated with the watched file " + dir.record();
    std::vector<std::string> lines;
    for (int i = 0; i < 60000; ++i) {
      // Lines gather over all polls, so the caller also gets what was logged before the mark's
      // line, such as parse errors.
      for (std::string& line : logs.Take()) lines.push_back(std::move(line));
      for (const std::string& line : lines) {
        if (line.rfind("V1 Ignoring file watcher event ", 0) == 0 &&
            line.find(want) != std::string::npos) {
          return lines;
        }
      }
      usleep(1000);
    }
    FAIL_TEST("the watcher did not handle " << name);
    return lines;
  };
  {
    // Truncates and rewrites the record in place, with no rename; 3 must not be delivered although
    // the file now holds it.
    FILE* f = fopen(dir.record().c_str(), "w");
    REQUIRE(f != nullptr);
    fputs(Record(3).c_str(), f);
    fclose(f);
  }
  EXPECT_EQ(handled().size(), 1u);  // only the mark's line
  EXPECT(seen->Take().empty());

  int errors = 0;
  for (const char* bad : {"\x0a\x05zz", "\x0a\x07yy"}) {  // twice within a minute: one line
    dir.Publish(bad);
    for (const std::string& line : handled()) {
      // Adds 1 for each line that starts with the parse error. Both files are malformed, but the
      // total over the two rounds must be 1.
      errors += line.rfind("E Failed to parse proto from " + dir.record() + ", error: ", 0) == 0;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT(seen->Take().empty());

  dir.Publish(Record(4));
  // 4 has to be handled before 5 replaces it: the watcher reads the file when it gets to the
  // event, so publishing both at once could deliver 5 twice.
  handled();
  dir.Publish(Record(5));
  handled();
  EXPECT_EQ(seen->Take(), (std::vector<int64_t>{4, 5}));

  EXPECT(reader->RemoveCallback(*handler).ok());
  dir.Publish(Record(6));
  // A second registration sees the next record; the removed one does not.
  auto again = std::make_shared<Seen>();
  auto second = reader->AddMemoryUpscalingDataCallback([again](const MemoryUpscalingData& d) {
    core::MutexLock lock(&again->mu);
    again->potentials.push_back(d.memory_bytes_potential());
  });
  REQUIRE(second.ok());
  dir.Publish(Record(7));
  // The callback runs on another thread, so the test waits for the value before comparing.
  REQUIRE(again->WaitForCount(1));
  EXPECT_EQ(again->Take(), std::vector<int64_t>{7});
  EXPECT(seen->Take().empty());
}

}  // namespace
}  // namespace tesk
