// Fuzz target: the readers of the node agent's files (the migration count and records, the
// memory-upscaling record, the session id file, a usage monitor's limit file) on files the input
// writes into a temporary tree.
//
// Input: one byte: its value modulo 5 picks the file, bits 3-4 what stands at its path (0 or 1:
// a regular file holding the rest of the input, 2: nothing, 3: a directory). Then:
//  0  count file: one byte n, then the first n bytes are the file; each later group of 4 bytes is
//     a new count written in place. MigrationCount, MigrationInfo and UserspaceMonitorLimit are
//     made exactly when the file holds 4 bytes or more; they then read the first 4 bytes as the
//     native-endian count (limit), see every write, and CheckForMigration is true exactly for a
//     count above every count it saw before.
//  1  "checkpoints_info", 2  "restores_info": the getters give INTERNAL "Failed to parse the file:
//     <path>" exactly when the bytes are no valid wire form (by a plain reading of it below) or
//     the file cannot be read; otherwise the last varint of each field's number, 0 when there is
//     none.
//  3  the memory-upscaling record: the same rule, with the file layer's status for a file that
//     cannot be read and the field present exactly when a varint of its number is there.
//  4  "session.uid" beside the session component's working directory: the bytes as they are, or
//     INTERNAL when the file cannot be read.
// Nothing may crash, whatever stands at the path.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/strings/escaping.h"
#include "core/time/time.h"
#include "file/base/test_tree_factory.h"
#include "tesk/teskletlib/memory_upscaling_data_reader.h"
#include "tesk/teskletlib/migration_info.h"
#include "tesk/teskletlib/teskdata_tmpfs_reader.h"
#include "tesk/teskletlib/userspace_monitor_utils.h"

namespace tesk {
namespace {

constexpr int kNodeAgentFuzzFiles = 5;
constexpr size_t kNodeAgentFuzzMaxCountWrites = 64;
constexpr int kNodeAgentFuzzRestoreFields = 4;

enum class Standing { kFile, kNothing, kDirectory };

// The temporary tree, made once: the migration directory, the data directory and the session
// component's working directory.
struct Tree {
  Tree() {
    char dir[] = "/tmp/node_agent_files_fuzz.XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    root = dir;
    for (const char* sub :
         {"/migration", "/teskdata", "/teskdata/memory_upscaling", "/session", "/session/work"}) {
      CHECK_EQ(mkdir((root + sub).c_str(), 0700), 0) << root << sub;
    }
    migration = root + "/migration";
    count = migration + "/count";
    session_uid = root + "/session/session.uid";
    file_testing::InitLocalFiles();
    teskdata_internal::SetTeskdataDirForTesting(root + "/teskdata");
    setenv("ORVANE_PELMAR_WORKING_DIR", (root + "/session/work").c_str(), 1);
    core::StatusOr<std::unique_ptr<MemoryUpscalingDataReader>> made =
        MemoryUpscalingDataReader::Create();
    CHECK(made.ok()) << made.status();
    upscaling = std::move(made).value();
    upscaling_record = std::string(upscaling->MemoryUpscalingDataFilePath());
  }

  std::string root, migration, count, session_uid, upscaling_record;
  std::unique_ptr<MemoryUpscalingDataReader> upscaling;
};

Tree& TheTree() {
  static Tree* tree = [] {
    Tree* t = new Tree;
    atexit([] {
      const std::string cmd = "rm -rf " + TheTree().root;
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cmd.c_str());
    });
    return t;
  }();
  return *tree;
}

// Puts `standing` at `path`, holding `bytes` when it is a file.
void Place(const std::string& path, Standing standing, std::string_view bytes) {
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  if (standing == Standing::kNothing) return;
  if (standing == Standing::kDirectory) {
    CHECK_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK_GE(fd, 0) << path;
  CHECK_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The last varint of each field number 1 to kNodeAgentFuzzRestoreFields at the top level.
struct Fields {
  std::optional<int64_t> value[kNodeAgentFuzzRestoreFields + 1];
  int64_t Or0(int number) const { return value[number].value_or(0); }
};

// A plain reading of the wire form. Where the form leaves the reader a choice (a tag or a length
// written in more than 5 bytes, a tag above 32 bits, a ten-byte varint with bits past 64, groups
// nested deeper than any record has) it gives up, and the input is not compared.
class WireReference {
 public:
  enum class Verdict { kValid, kInvalid, kUnsure };

  explicit WireReference(std::string_view bytes) : rest_(bytes) {}

  Verdict Read(Fields* fields) {
    const Verdict verdict = ReadFields(0, 0, fields);
    return verdict == Verdict::kValid && !rest_.empty() ? Verdict::kInvalid : verdict;
  }

 private:
  static constexpr int kMaxVarintBytes = 10;
  static constexpr int kMaxShortVarintBytes = 5;
  static constexpr int kMaxSureDepth = 32;

  // A varint of up to ten bytes, its low 64 bits; its length in *length (0 for a ten-byte one
  // with bits past 64).
  bool Varint(uint64_t* value, int* length) {
    *value = 0;
    for (int i = 0; i < kMaxVarintBytes && i < static_cast<int>(rest_.size()); ++i) {
      const uint8_t byte = static_cast<uint8_t>(rest_[i]);
      *value |= uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        *length = i == kMaxVarintBytes - 1 && byte > 1 ? 0 : i + 1;
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }

  bool Skip(uint64_t n) {
    if (n > rest_.size()) return false;
    rest_.remove_prefix(n);
    return true;
  }

  // Fields up to the end of the input (`group` 0) or to the end of group `group`.
  Verdict ReadFields(int depth, uint32_t group, Fields* fields) {
    if (depth > kMaxSureDepth) return Verdict::kUnsure;
    while (!rest_.empty()) {
      uint64_t tag, value;
      int length;
      if (!Varint(&tag, &length)) return Verdict::kInvalid;
      if (length == 0 || length > kMaxShortVarintBytes || tag > UINT32_MAX) return Verdict::kUnsure;
      const uint32_t number = static_cast<uint32_t>(tag >> 3);
      if (number == 0) return Verdict::kInvalid;
      switch (tag & 7) {
        case 0:
          if (!Varint(&value, &length)) return Verdict::kInvalid;
          if (length == 0) return Verdict::kUnsure;
          if (depth == 0 && number <= kNodeAgentFuzzRestoreFields) {
            fields->value[number] = static_cast<int64_t>(value);
          }
          break;
        case 1:
          if (!Skip(8)) return Verdict::kInvalid;
          break;
        case 2:
          if (!Varint(&value, &length)) return Verdict::kInvalid;
          if (length == 0 || length > kMaxShortVarintBytes) return Verdict::kUnsure;
          if (value > INT32_MAX || !Skip(value)) return Verdict::kInvalid;
          break;
        case 3: {
          Fields ignored;
          const Verdict inner = ReadFields(depth + 1, number, &ignored);
          if (inner != Verdict::kValid) return inner;
          break;
        }
        case 4:
          return number == group ? Verdict::kValid : Verdict::kInvalid;
        case 5:
          if (!Skip(4)) return Verdict::kInvalid;
          break;
        default:
          return Verdict::kInvalid;
      }
    }
    return group == 0 ? Verdict::kValid : Verdict::kInvalid;
  }

  std::string_view rest_;
};

// The fields of valid bytes; nothing for invalid ones; false in *sure when the reference gives up.
std::optional<Fields> ReferenceFields(std::string_view bytes, bool* sure) {
  Fields fields;
  const WireReference::Verdict verdict = WireReference(bytes).Read(&fields);
  *sure = verdict != WireReference::Verdict::kUnsure;
  if (verdict != WireReference::Verdict::kValid) return std::nullopt;
  return fields;
}

template <typename T>
void CheckRecord(const core::StatusOr<T>& got, const std::optional<Fields>& want,
                 const std::string& path, const T& want_value, std::string_view bytes) {
  if (!want.has_value()) {
    CHECK(!got.ok()) << "accepted " << core::CHexEscape(bytes) << " in " << path;
    CHECK(got.status().code() == core::StatusCode::kInternal) << got.status();
    CHECK_EQ(got.status().message(), "Failed to parse the file: " + path);
    return;
  }
  CHECK(got.ok()) << got.status() << " for " << core::CHexEscape(bytes);
  CHECK(*got == want_value) << "wrong value from " << core::CHexEscape(bytes) << " in " << path;
}

void FuzzCount(std::string_view input, Standing standing) {
  Tree& tree = TheTree();
  const size_t length = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  input.remove_prefix(std::min<size_t>(1, input.size()));
  const std::string_view contents = input.substr(0, length);
  input.remove_prefix(contents.size());
  Place(tree.count, standing, contents);
  const bool valid = standing == Standing::kFile && contents.size() >= sizeof(uint32_t);

  core::StatusOr<std::unique_ptr<MigrationCount>> count =
      MigrationCount::CreateWithPath(tree.migration);
  core::StatusOr<std::unique_ptr<MigrationInfo>> info =
      MigrationInfo::CreateWithPath(tree.migration);
  core::StatusOr<std::unique_ptr<UserspaceMonitorLimit>> limit =
      UserspaceMonitorLimit::Create(tree.count);
  CHECK_EQ(count.ok(), valid) << count.status() << " for " << core::CHexEscape(contents);
  CHECK_EQ(info.ok(), valid) << info.status();
  CHECK_EQ(limit.ok(), valid) << limit.status();
  if (!valid) {
    CHECK(count.status().code() == core::StatusCode::kInternal) << count.status();
    CHECK(info.status().code() == core::StatusCode::kInternal) << info.status();
    return;
  }
  uint32_t current;
  memcpy(&current, contents.data(), sizeof(current));
  uint32_t highest = 0;
  const int fd = open(tree.count.c_str(), O_WRONLY | O_CLOEXEC);
  CHECK_GE(fd, 0);
  for (size_t writes = 0;; ++writes) {
    CHECK_EQ((*count)->GetNumberOfMigrations(), current);
    CHECK_EQ((*info)->GetNumberOfMigrations(), current);
    CHECK_EQ((*limit)->GetLimit(), static_cast<int32_t>(current));
    const bool grew = current > highest;
    CHECK_EQ((*info)->CheckForMigration(), grew) << "count " << current << " after " << highest;
    if (grew) highest = current;
    CHECK(!(*info)->CheckForMigration());
    if (input.size() < sizeof(current) || writes == kNodeAgentFuzzMaxCountWrites) break;
    memcpy(&current, input.data(), sizeof(current));
    input.remove_prefix(sizeof(current));
    CHECK_EQ(pwrite(fd, &current, sizeof(current), 0), static_cast<ssize_t>(sizeof(current)));
  }
  close(fd);
}

void FuzzMigrationRecord(bool restores, std::string_view bytes, Standing standing) {
  Tree& tree = TheTree();
  Place(tree.count, Standing::kFile, std::string(sizeof(uint32_t), '\0'));
  const std::string path = tree.migration + (restores ? "/restores_info" : "/checkpoints_info");
  Place(path, standing, bytes);
  core::StatusOr<std::unique_ptr<MigrationInfo>> made =
      MigrationInfo::CreateWithPath(tree.migration);
  CHECK(made.ok()) << made.status();
  const MigrationInfo& info = **made;
  bool sure = true;
  const std::optional<Fields> want =
      standing == Standing::kFile ? ReferenceFields(bytes, &sure) : std::nullopt;
  if (!sure) {
    (void)info.GetLatestCheckpointTime();
    (void)info.GetVirtualBootTimeOffset();
    return;
  }
  if (!restores) {
    CheckRecord(info.GetLatestCheckpointTime(), want, path,
                core::FromUnixMicros(want ? want->Or0(1) : 0), bytes);
    return;
  }
  CheckRecord(info.GetLatestRestoreTime(), want, path,
              core::FromUnixMicros(want ? want->Or0(1) : 0), bytes);
  CheckRecord(info.GetVirtualCycleOffset(), want, path, want ? want->Or0(2) : 0, bytes);
  CheckRecord(info.GetVirtualMonotonicOffset(), want, path,
              core::Nanoseconds(want ? want->Or0(3) : 0), bytes);
  CheckRecord(info.GetVirtualBootTimeOffset(), want, path,
              core::Nanoseconds(want ? want->Or0(4) : 0), bytes);
}

void FuzzUpscaling(std::string_view bytes, Standing standing) {
  Tree& tree = TheTree();
  Place(tree.upscaling_record, standing, bytes);
  const core::StatusOr<MemoryUpscalingData> got = tree.upscaling->GetMemoryUpscalingData();
  if (standing != Standing::kFile) {
    CHECK(!got.ok()) << "a record from "
                     << (standing == Standing::kNothing ? "nothing" : "a directory");
    if (standing == Standing::kNothing) {
      CHECK(got.status().code() == core::StatusCode::kNotFound) << got.status();
    }
    return;
  }
  bool sure = true;
  const std::optional<Fields> want = ReferenceFields(bytes, &sure);
  if (!sure) return;
  if (!want.has_value()) {
    CHECK(!got.ok()) << "accepted " << core::CHexEscape(bytes);
    CHECK(got.status().code() == core::StatusCode::kInternal) << got.status();
    return;
  }
  CHECK(got.ok()) << got.status() << " for " << core::CHexEscape(bytes);
  CHECK_EQ(got->has_memory_bytes_potential(), want->value[1].has_value())
      << core::CHexEscape(bytes);
  CHECK_EQ(got->memory_bytes_potential(), want->Or0(1)) << core::CHexEscape(bytes);
}

void FuzzSessionFile(std::string_view bytes, Standing standing) {
  Tree& tree = TheTree();
  Place(tree.session_uid, standing, bytes);
  const core::StatusOr<std::string> got = ReadPelmarSessionFile("session.uid");
  if (standing != Standing::kFile) {
    CHECK(!got.ok()) << "read " << (got.ok() ? core::CHexEscape(*got) : "") << " from "
                     << (standing == Standing::kNothing ? "nothing" : "a directory");
    CHECK(got.status().code() == core::StatusCode::kInternal) << got.status();
    return;
  }
  CHECK(got.ok()) << got.status();
  CHECK(*got == bytes) << "read " << core::CHexEscape(*got) << " for " << core::CHexEscape(bytes);
}

}  // namespace
}  // namespace tesk

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tesk::Standing;
  if (size == 0) return 0;
  const int standing_bits = (data[0] >> 3) & 3;
  const Standing standing = standing_bits < 2    ? Standing::kFile
                            : standing_bits == 2 ? Standing::kNothing
                                                 : Standing::kDirectory;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % tesk::kNodeAgentFuzzFiles) {
    case 0:
      tesk::FuzzCount(rest, standing);
      break;
    case 1:
      tesk::FuzzMigrationRecord(false, rest, standing);
      break;
    case 2:
      tesk::FuzzMigrationRecord(true, rest, standing);
      break;
    case 3:
      tesk::FuzzUpscaling(rest, standing);
      break;
    default:
      tesk::FuzzSessionFile(rest, standing);
      break;
  }
  return 0;
}
