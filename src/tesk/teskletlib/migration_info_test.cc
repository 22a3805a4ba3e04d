// Migration records in a temporary directory standing for the node agent's migration directory.
#include "tesk/teskletlib/migration_info.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/status/status.h"
#include "tesk/teskletlib/migration.msg.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace tesk {
namespace {

using testing::TempDir;

// Writes the count in place, as the agent does: the mapping sees it.
void WriteCount(const std::string& dir, uint32_t count) {
  // Opened without O_TRUNC: emptying the file while it is mapped would make a read of the count
  // raise SIGBUS. O_CREAT lets tests use this to make the file as well, which is then exactly 4
  // bytes long.
  const int fd = open((dir + "/count").c_str(), O_WRONLY | O_CREAT, 0644);
  REQUIRE(fd >= 0);
  REQUIRE_EQ(pwrite(fd, &count, sizeof count, 0), static_cast<ssize_t>(sizeof count));
  close(fd);
}

TEST_CASE("CheckForMigration reports each growth of the shared count once") {
  TempDir dir;
  // A page of zeros, so the count starts at 0 and the first CheckForMigration has no growth to
  // report.
  dir.Write("count", std::string(4096, '\0'));
  core::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::CreateWithPath(dir.path());
  REQUIRE(info.ok());
  MigrationInfo& m = **info;
  EXPECT_EQ(m.GetNumberOfMigrations(), 0u);
  EXPECT_FALSE(m.CheckForMigration());
  WriteCount(dir.path(), 1);
  EXPECT_EQ(m.GetNumberOfMigrations(), 1u);
  EXPECT(m.CheckForMigration());
  EXPECT_FALSE(m.CheckForMigration());
  // The count jumps by two between checks, yet only one true follows, because the check compares
  // with the highest count seen and does not step through the values.
  WriteCount(dir.path(), 3);
  EXPECT(m.CheckForMigration());
  EXPECT_FALSE(m.CheckForMigration());
}

TEST_CASE("creating the count fails cleanly without a count of 4 bytes") {
  TempDir dir;
  struct Case {
    const char* name;
    // Optional keeps a missing file apart from an empty one, since the two fail at different steps
    // with different messages.
    std::optional<std::string> count;  // none: no file
    std::string want;                  // message prefix; empty: created
  };
  const std::string too_short =
      "Migration count file " + dir.path() + "/count is shorter than 4 bytes";
  // The byte strings carry explicit lengths because a plain literal would end at its first zero
  // byte. The last case is the smallest file accepted; its bytes are 5 as a little-endian uint32,
  // which is the count expected below.
  const Case cases[] = {
      {"no file", std::nullopt, "Unable to open migration count file: No such file or directory"},
      {"2 bytes", std::string("\x01\x00", 2), too_short},
      {"empty", std::string(), too_short},
      {"exactly 4 bytes", std::string("\x05\x00\x00\x00", 4), ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // Removes the file of the case before, so that "no file" holds whatever the order of the
    // cases.
    unlink((dir.path() + "/count").c_str());
    if (c.count.has_value()) dir.Write("count", *c.count);
    core::StatusOr<std::unique_ptr<MigrationInfo>> info =
        MigrationInfo::CreateWithPath(dir.path());
    if (c.want.empty()) {
      REQUIRE(info.ok());
      EXPECT_EQ((*info)->GetNumberOfMigrations(), 5u);
      // A fresh object has seen 0, so a count already at 5 is reported at once.
      EXPECT((*info)->CheckForMigration());
      continue;
    }
    REQUIRE_FALSE(info.ok());
    EXPECT_EQ(info.status().code(), core::StatusCode::kInternal);
    EXPECT_EQ(info.status().message(), c.want);
  }
}

TEST_CASE("Create uses the directory set for tests") {
  TempDir dir;
  WriteCount(dir.path(), 7);
  migration_internal::SetMigrationDirForTesting(dir.path());
  core::StatusOr<std::unique_ptr<MigrationInfo>> info = MigrationInfo::Create();
  core::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::Create();
  // Reset before the REQUIREs, so a failure there cannot leave the directory set for later tests.
  // Both objects keep working, since each holds its own mapping.
  migration_internal::SetMigrationDirForTesting("");
  REQUIRE(info.ok());
  REQUIRE(count.ok());
  EXPECT_EQ((*info)->GetNumberOfMigrations(), 7u);
  EXPECT_EQ((*count)->GetNumberOfMigrations(), 7u);
}

TEST_CASE("the record files: wire format, absent fields as 0, and parse failures") {
  TempDir dir;
  // Only the count file is needed for creation; the record files can be missing until a getter
  // wants them.
  WriteCount(dir.path(), 0);
  core::StatusOr<std::unique_ptr<MigrationInfo>> created =
      MigrationInfo::CreateWithPath(dir.path());
  REQUIRE(created.ok());
  const MigrationInfo& m = **created;

  // Nothing there yet.
  const std::string checkpoints = dir.path() + "/checkpoints_info";
  const std::string restores = dir.path() + "/restores_info";
  EXPECT_EQ(m.GetLatestCheckpointTime().status().message(),
            "Failed to parse the file: " + checkpoints);
  EXPECT_EQ(m.GetVirtualCycleOffset().status().message(), "Failed to parse the file: " + restores);
  EXPECT_EQ(m.GetLatestRestoreTime().status().code(), core::StatusCode::kInternal);

  // The messages' bytes, field by field: tag (number << 3 | varint), then the varint.
  CheckpointsInfo checkpoint;
  checkpoint.set_latest_checkpoint_timestamp(1700000000123456);
  checkpoint.set_number_of_checkpoints(2);
  // 08 is field 1, followed by the timestamp as 8 bytes of 7 bits each, lowest first; 10 02 is
  // field 2 with the value 2. That makes 11 bytes.
  EXPECT_EQ(checkpoint.SerializeAsString(),
            std::string("\x08\xc0\xc4\x80\xc1\xc1\xc4\x82\x03\x10\x02", 11));
  RestoresInfo restore;
  restore.set_latest_restore_timestamp(1);
  EXPECT_EQ(restore.SerializeAsString(), std::string("\x08\x01", 2));
  restore.set_virtual_cycle_offset(-1);
  restore.set_virtual_monotonic_offset(300);
  // A negative int64 is written as its full 64 bits, so -1 takes ten bytes: nine ff and a final
  // 01. 300 is ac 02, that is 44 + 2 * 128. The boot-time offset is unset and adds no bytes.
  EXPECT_EQ(restore.SerializeAsString(),
            std::string("\x08\x01\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x18\xac\x02", 16));

  dir.Write("checkpoints_info", checkpoint.SerializeAsString());
  // Only the timestamp is set, so the three offsets are absent from the file and must read as 0
  // rather than fail.
  RestoresInfo only_time;
  only_time.set_latest_restore_timestamp(1700000000123456);
  dir.Write("restores_info", only_time.SerializeAsString());
  EXPECT(*m.GetLatestCheckpointTime() == core::FromUnixMicros(1700000000123456));
  EXPECT(*m.GetLatestRestoreTime() == core::FromUnixMicros(1700000000123456));
  EXPECT_EQ(*m.GetVirtualCycleOffset(), 0);
  EXPECT(*m.GetVirtualMonotonicOffset() == core::ZeroDuration());
  EXPECT(*m.GetVirtualBootTimeOffset() == core::ZeroDuration());

  // Read again on every call.
  restore.set_virtual_boot_time_offset(-5000);
  // Replaces the file under the same MigrationInfo; the new values below show that nothing from
  // the earlier reads was kept.
  dir.Write("restores_info", restore.SerializeAsString());
  EXPECT(*m.GetLatestRestoreTime() == core::FromUnixMicros(1));
  EXPECT_EQ(*m.GetVirtualCycleOffset(), -1);
  EXPECT(*m.GetVirtualMonotonicOffset() == core::Nanoseconds(300));
  EXPECT(*m.GetVirtualBootTimeOffset() == core::Nanoseconds(-5000));

  // A truncated varint is no message.
  dir.Write("restores_info", std::string("\x08\xff", 2));
  // ff has its continuation bit set but no byte follows. The damage is in field 1, yet asking for
  // the boot-time offset fails as well, because the whole file must parse before any field is
  // returned.
  EXPECT_EQ(m.GetVirtualBootTimeOffset().status().message(),
            "Failed to parse the file: " + restores);
}

TEST_CASE("a directory standing for a record or session file is a failure, not a crash") {
  TempDir dir;
  WriteCount(dir.path(), 0);
  core::StatusOr<std::unique_ptr<MigrationInfo>> created =
      MigrationInfo::CreateWithPath(dir.path());
  REQUIRE(created.ok());
  const MigrationInfo& m = **created;
  // Opening a directory for reading succeeds on Linux and only the read fails, so this exercises
  // the read-error path and not the open failure of a missing file.
  REQUIRE(mkdir((dir.path() + "/checkpoints_info").c_str(), 0755) == 0);
  REQUIRE(mkdir((dir.path() + "/restores_info").c_str(), 0755) == 0);
  EXPECT_EQ(m.GetLatestCheckpointTime().status().message(),
            "Failed to parse the file: " + dir.path() + "/checkpoints_info");
  EXPECT_EQ(m.GetVirtualCycleOffset().status().message(),
            "Failed to parse the file: " + dir.path() + "/restores_info");

  // The session file's path runs through "work/..", so this directory has to exist for the lookup
  // to get as far as session.uid.
  REQUIRE(mkdir((dir.path() + "/work").c_str(), 0755) == 0);
  REQUIRE(mkdir((dir.path() + "/session.uid").c_str(), 0755) == 0);
  setenv("ORVANE_PELMAR_WORKING_DIR", (dir.path() + "/work").c_str(), 1);
  core::StatusOr<std::string> uid = ReadPelmarSessionFile("session.uid");
  EXPECT_EQ(uid.status().code(), core::StatusCode::kInternal);
  EXPECT_EQ(uid.status().message(),
            "can't read 'session.uid' - started or restored by old Pelmar code?");
  // The environment belongs to the whole process; a value left behind would reach later tests.
  unsetenv("ORVANE_PELMAR_WORKING_DIR");
}

TEST_CASE("RunningUnderOrvane only for \"true\"") {
  struct Case {
    const char* value;  // null: unset
    bool want;
  };
  // "True" and "1" show that the comparison is exact and case-sensitive, not a general reading of
  // truth values.
  const Case cases[] = {{"true", true}, {"True", false}, {"1", false}, {"", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so the unset case gets a printable
    // name.
    const std::string value = c.value == nullptr ? "(unset)" : c.value;
    CAPTURE(value);
    if (c.value == nullptr) {
      unsetenv("RUNNING_UNDER_ORVANE");
    } else {
      setenv("RUNNING_UNDER_ORVANE", c.value, 1);
    }
    EXPECT_EQ(RunningUnderOrvane(), c.want);
  }
  unsetenv("RUNNING_UNDER_ORVANE");
}

TEST_CASE("the session files beside the session component's working directory") {
  TempDir dir;
  mkdir((dir.path() + "/work").c_str(), 0755);
  const std::string work = dir.path() + "/work";

  unsetenv("ORVANE_PELMAR_WORKING_DIR");
  EXPECT_EQ(*ReadPelmarSessionFile("session.uid"), "");
  // With no working directory the uid is empty and the CHECK passes; only a file that cannot be
  // read ends the process.
  EXPECT_EQ(GetPelmarSessionUid(), "");
  setenv("ORVANE_PELMAR_WORKING_DIR", "", 1);
  EXPECT_EQ(*ReadPelmarSessionFile("session.uid"), "");

  setenv("ORVANE_PELMAR_WORKING_DIR", work.c_str(), 1);
  core::StatusOr<std::string> missing = ReadPelmarSessionFile("session.uid");
  EXPECT_EQ(missing.status().code(), core::StatusCode::kInternal);
  EXPECT_EQ(missing.status().message(),
            "can't read 'session.uid' - started or restored by old Pelmar code?");
  // The failed CHECK aborts the process, so it runs in a child, which inherits the variable set
  // above.
  const testing::ChildResult died = testing::RunInChild([] { GetPelmarSessionUid(); });
  EXPECT(died.Aborted());
  // The word "session" here is the name of the local variable given to CHECK_OK in
  // GetPelmarSessionUid.
  EXPECT_NE(died.output.find("Check failed: session is OK (INTERNAL: can't read 'session.uid'"),
            std::string::npos);

  // Six bytes with a leading space, a newline and a zero byte: the contents must come back
  // exactly, neither trimmed nor cut at the zero.
  dir.Write("session.uid", std::string(" id\n\0x", 6));
  EXPECT_EQ(*ReadPelmarSessionFile("session.uid"), std::string(" id\n\0x", 6));
  EXPECT_EQ(GetPelmarSessionUid(), std::string(" id\n\0x", 6));
  unsetenv("ORVANE_PELMAR_WORKING_DIR");
}

}  // namespace
}  // namespace tesk
