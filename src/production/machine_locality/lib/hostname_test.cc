// The machine host name: its sources, the cache's reload rules, and readers racing reloads.
// Tests that change process-wide state (the environment, the read-copy-update thread) run in a
// child or a fresh process of their own.
#include "production/machine_locality/lib/hostname.h"

#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "dunmerrick/api/base/rcu/rcu.h"
#include "production/machine_locality/lib/machine_locality.msg.h"
#include "production/machine_locality/lib/ttm_cache.h"
#include "tesk/teskletlib/migration_info.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "util/testing/testvalue.h"

namespace production {
namespace machine_locality {
namespace {

using internal::CacheType;
using internal::CacheValidator;
using testing::TempDir;

// Writes the migration count in place, as the agent does: a mapping of the file sees it.
void WriteCount(const std::string& dir, uint32_t count) {
  const int fd = open((dir + "/count").c_str(), O_WRONLY | O_CREAT, 0644);
  REQUIRE(fd >= 0);
  REQUIRE_EQ(pwrite(fd, &count, sizeof count, 0), static_cast<ssize_t>(sizeof count));
  close(fd);
}

std::unique_ptr<tesk::MigrationInfo> Migrations(const std::string& dir) {
  core::StatusOr<std::unique_ptr<tesk::MigrationInfo>> info =
      tesk::MigrationInfo::CreateWithPath(dir);
  REQUIRE(info.ok());
  return *std::move(info);
}

// Runs `body` in a child; fails the test when the child does not end normally or its body failed
// (the body writes "failed" to standard error).
void InChild(const std::function<void()>& body) {
  const testing::ChildResult result = testing::RunInChild(body);
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT(result.output.find("failed") == std::string::npos);
}

// A cached value that counts the live copies, so that a test can see replaced values destroyed.
std::atomic<int> live_values{0};
struct Counted {
  explicit Counted(std::string t) : text(std::move(t)) { live_values.fetch_add(1); }
  Counted(const Counted& other) : text(other.text) { live_values.fetch_add(1); }
  ~Counted() { live_values.fetch_sub(1); }
  std::string text;
};

// Starts the read-copy-update callback thread, which destroys replaced values. Only in a fresh
// process: the thread must not be inherited by forked children.
void StartCallbacks() {
  ::dunmerrick::api::base::rcu::Domain::EnableCleanup();
  ::dunmerrick::api::base::rcu::DomainInit();
}

// Whether every value has been destroyed, waiting up to a minute for grace periods to end.
bool AllValuesDestroyed() {
  constexpr int kPolls = 60000;
  for (int i = 0; i < kPolls && live_values.load() != 0; ++i) usleep(1000);
  return live_values.load() == 0;
}

TEST_CASE("StripDomainAndPort cuts at the first dot, colon or white space") {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"abc12.domain:80", "abc12"}, {"abc12:80", "abc12"}, {"abc12 x", "abc12"},
      {"abc12\tx.y", "abc12"},      {"abc12", "abc12"},    {"", ""},
      {".abc", ""},                 {"a:b.c", "a"},        {"abc12\n", "abc12"},
  };
  for (const auto& c : cases) {
    const std::string in = c.in;
    CAPTURE(in);
    EXPECT_EQ(StripDomainAndPort(c.in), c.want);
  }
}

TEST_CASE("QMIHostnameFromFile reads fqdn and notes every other file") {
  TempDir dir;
  security_prodid::VornelMachineIdentityProto with;
  with.set_fqdn("abc12.prod.example");
  dir.Write("with", with.SerializeAsString() + std::string("\x12\x03xyz", 5));  // field 2 skipped
  dir.Write("without", std::string("\x12\x03xyz", 5));
  dir.Write("garbage", "\x0a\x7f");
  const std::string note_tail =
      "'. If this is a prod machine, it is probably broken. Off production machines the record is "
      "not installed, and this is expected.";
  const struct {
    const char* file;
    const char* want;
  } cases[] = {{"with", "abc12.prod.example"}, {"without", ""}, {"garbage", ""}, {"absent", ""}};
  for (const auto& c : cases) {
    const std::string file = c.file;
    CAPTURE(file);
    const std::string path = dir.path() + "/" + c.file;
    testing::LogRecords logs({"hostname.cc"}, "hostname=1");
    EXPECT_EQ(internal::QMIHostnameFromFile(path), c.want);
    const std::vector<std::string> lines = logs.Take();
    if (*c.want != '\0') {
      EXPECT(lines.empty());
    } else {
      REQUIRE_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "I Note: we could not read a QMI proto at '" + path + note_tail);
    }
  }
}

// The canonical name that getaddrinfo gives for `name`, or `name` itself.
std::string Canonical(const std::string& name) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return name;
  std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
  freeaddrinfo(result);
  return canonical;
}

TEST_CASE("SystemHostname resolves a dotless name and keeps a dotted one (child process)") {
  char own[256] = {};
  REQUIRE_EQ(gethostname(own, sizeof(own) - 1), 0);
  const std::string long_dotted = "a." + std::string(254, 'b');  // 256 bytes and no NUL
  const struct {
    std::string given;
    int result;
    std::string want;
  } cases[] = {
      {"localhost", 0, Canonical("localhost")},
      {own, 0, std::strchr(own, '.') != nullptr ? std::string(own) : Canonical(own)},
      {"no-such-host-name-here.invalid", 0, "no-such-host-name-here.invalid"},
      {"localhost.", 0, "localhost."},
      {long_dotted, 0, long_dotted},
      {"localhost", -1, ""},
  };
  // The task record is read once per process: the child's has no UTS namespace of its own.
  std::vector<std::string> got;
  for (const auto& c : cases) {
    const testing::ChildResult result = testing::RunInChild([&] {
      unsetenv("TESK_UTS_NS_ENABLED");
      size_t size_seen = 0;
      const std::string name = internal::SystemHostname([&](char* buffer, size_t size) {
        size_seen = size;
        std::memset(buffer, 0, size);
        std::memcpy(buffer, c.given.data(), std::min(size, c.given.size()));
        return c.result;
      });
      fprintf(stderr, "%zu:%s", size_seen, name.c_str());
    });
    CAPTURE(c.given);
    EXPECT(result.exited);
    EXPECT_EQ(result.output, "256:" + c.want);
  }
}

TEST_CASE("a task in its own UTS namespace has no host name (child process)") {
  REQUIRE(access(kMachineIdentityPath, F_OK) != 0);  // the identity record would win
  InChild([] {
    setenv("TESK_UTS_NS_ENABLED", "true", 1);
    testing::LogRecords logs({"hostname.cc"});
    const bool empty = InitHostname().empty();
    const std::vector<std::string> lines = logs.Take();
    const bool logged = !lines.empty() && lines.back() == "E Unable determine the machine hostname!";
    if (!empty || !logged) fprintf(stderr, "failed\n");
  });
}

constexpr char kValidatorCase[] =
    "each validator type reloads by its rule, with and without adjustable values, and replaced "
    "values are destroyed (fresh process)";

TEST_CASE(kValidatorCase) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kValidatorCase);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  StartCallbacks();
  TempDir dir;
  WriteCount(dir.path(), 3);
  // Loads after construction and two reads; after one more read once the count grew.
  const struct {
    CacheType type;
    bool adjustable;
    int loads_before;
    int loads_after;
  } cases[] = {
      {CacheType::kNever, false, 1, 1},
      {CacheType::kAlways, false, 3, 4},
      {CacheType::kMigrationCount, false, 1, 2},
      {CacheType::kAdjustedValue, false, 2, 2},  // the first check sees a value
      {CacheType::kNeverUnlessAdjusted, false, 1, 1},
      {CacheType::kAlwaysUnlessAdjusted, false, 3, 4},
      {CacheType::kMigrationCountUnlessAdjusted, false, 1, 2},
      {CacheType::kNever, true, 1, 1},
      {CacheType::kAlways, true, 3, 4},
      {CacheType::kMigrationCount, true, 1, 2},
      {CacheType::kAdjustedValue, true, 1, 1},  // seen at construction, never changes
      {CacheType::kNeverUnlessAdjusted, true, 1, 1},
      {CacheType::kAlwaysUnlessAdjusted, true, 1, 1},
      {CacheType::kMigrationCountUnlessAdjusted, true, 1, 1},
  };
  uint32_t count = 3;
  for (const auto& c : cases) {
    CAPTURE(static_cast<int>(c.type));
    CAPTURE(c.adjustable);
    testing::testvalue::internal_enable.store(c.adjustable);
    int loads = 0;
    {
      TTMCache<Counted> cache(
          [&] { return Counted(std::to_string(++loads)); },
          std::make_unique<CacheValidator>(c.type, Migrations(dir.path())));
      EXPECT_EQ(cache.Get().text, std::to_string(c.loads_before == 1 ? 1 : 2));
      EXPECT_EQ(cache.Get().text, std::to_string(c.loads_before));
      EXPECT_EQ(loads, c.loads_before);
      WriteCount(dir.path(), ++count);
      EXPECT_EQ(cache.Get().text, std::to_string(c.loads_after));
    }
    testing::testvalue::internal_enable.store(false);
    EXPECT(AllValuesDestroyed());
  }
}

constexpr char kMigrationCase[] =
    "with migration on, a grown count reloads once, and a migration during it twice "
    "(fresh process)";

TEST_CASE(kMigrationCase) {
  if (!testing::InFreshProcess()) {
    // The switch is read from the environment at start-up.
    setenv("TESK_TASK_MIGRATION_ENABLED", "true", 1);
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kMigrationCase);
    unsetenv("TESK_TASK_MIGRATION_ENABLED");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  REQUIRE(tesk::IsTeskTaskMigrationEnabled());
  StartCallbacks();
  TempDir dir;
  WriteCount(dir.path(), 0);
  const std::string path = dir.path();
  tesk::migration_internal::SetMigrationDirForTesting(path);
  std::unique_ptr<CacheValidator> validator = internal::AutoCacheValidator();
  EXPECT(validator->type() == CacheType::kMigrationCountUnlessAdjusted);
  int loads = 0;
  int migrate_during_load = 0;  // the load that raises the count once more
  uint32_t count = 0;
  {
    TTMCache<Counted> cache(
        [&] {
          ++loads;
          if (loads == migrate_during_load) WriteCount(path, ++count);
          return Counted("host-" + std::to_string(loads));
        },
        std::move(validator));
    EXPECT_EQ(cache.Get().text, "host-1");
    EXPECT_EQ(cache.Get().text, "host-1");
    WriteCount(path, ++count);
    EXPECT_EQ(cache.Get().text, "host-2");
    EXPECT_EQ(loads, 2);
    migrate_during_load = 3;
    WriteCount(path, ++count);
    EXPECT_EQ(cache.Get().text, "host-4");
    EXPECT_EQ(loads, 4);
    EXPECT_EQ(cache.Get().text, "host-4");
  }
  EXPECT(AllValuesDestroyed());

  // The agent's directory missing: reload on every read.
  tesk::migration_internal::SetMigrationDirForTesting(path + "/absent");
  EXPECT(internal::AutoCacheValidator()->type() == CacheType::kAlwaysUnlessAdjusted);
  tesk::migration_internal::SetMigrationDirForTesting("");
}

TEST_CASE("Hostname is the look-up's name, cached (child process)") {
  InChild([] {
    unsetenv("TESK_UTS_NS_ENABLED");
    if (internal::AutoCacheValidator()->type() != CacheType::kNeverUnlessAdjusted ||
        Hostname() != InitHostname() || Hostname().empty()) {
      fprintf(stderr, "failed\n");
    }
  });
}

TEST_CASE("eight readers while the migration count grows (fresh process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "eight readers while the migration count grows (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  // Replaced values are really destroyed, so a reader that kept one too long is caught.
  StartCallbacks();
  TempDir dir;
  WriteCount(dir.path(), 0);
  std::atomic<int> loads{0};
  auto cache = std::make_unique<TTMCache<Counted>>(
      [&] { return Counted("host-" + std::to_string(loads.fetch_add(1) + 1) + std::string(40, 'x')); },
      std::make_unique<CacheValidator>(CacheType::kMigrationCount, Migrations(dir.path())));
  constexpr int kReaders = 8;
  constexpr uint32_t kMigrations = 200;
  std::atomic<bool> done{false};
  std::atomic<int> malformed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      do {
        const std::string value = cache->Get().text;
        if (value.rfind("host-", 0) != 0 || value.size() < 46) malformed.fetch_add(1);
      } while (!done.load());
    });
  }
  for (uint32_t count = 1; count <= kMigrations; ++count) {
    WriteCount(dir.path(), count);
    std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(malformed.load(), 0);
  // One read catches up with the last count, if no reader did; then nothing reloads any more.
  // (Which load's value is current is not fixed: concurrent reloads publish in any order.)
  cache->Get();
  const int settled = loads.load();
  EXPECT_GE(settled, 2);
  EXPECT_EQ(cache->Get().text.rfind("host-", 0), 0u);
  EXPECT_EQ(loads.load(), settled);
  cache.reset();
  EXPECT(AllValuesDestroyed());
}

}  // namespace
}  // namespace machine_locality
}  // namespace production
