/*
 * Tests the CPU list parser on its own and then the topology built on it. The parser gets the same
 * texts in reads of different sizes and from real files. The topology is checked with one
 * partition, where no node may be opened, and with two partitions over a made-up sysfs tree, once
 * per setting of the environment variable. Settings or lists that must end the process run in a
 * child, whose output is then searched for the message.
 */
#include "pcmalloc/internal/numa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "dunmerrick/api/base/percpu.h"
#include "pcmalloc/internal/util.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::InitNumaTopology;
using pcmalloc::pcmalloc_internal::NumaBindMode;
using pcmalloc::pcmalloc_internal::ParseCpulist;

// Lists the set's members in ascending order, so that sets can be compared with the expected
// vectors.
std::vector<int> Cpus(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Parses `text` handing out at most `step` bytes per read.
std::optional<cpu_set_t> Parse(const std::string& text, size_t step) {
  size_t pos = 0;
  return ParseCpulist([&](char* buf, size_t count) -> ssize_t {
    // Once pos reaches the end of the text n is 0, which the parser takes as the end of input.
    const size_t n = std::min({count, step, text.size() - pos});
    memcpy(buf, text.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  });
}

TEST_CASE("CPU lists parse the same whatever the size of the reads") {
  struct Case {
    std::string text;
    std::optional<std::vector<int>> cpus;
  };
  // The third list is longer than the parser's 16-byte buffer, so it passes only if consumed bytes
  // make room for new ones. In "-3" the text before the dash is empty and thus no number, and 1024
  // is the first CPU number past CPU_SETSIZE.
  const Case cases[] = {
      {"0-3,8,10-11\n", std::vector<int>{0, 1, 2, 3, 8, 10, 11}},
      {"0-3,8,10-11", std::vector<int>{0, 1, 2, 3, 8, 10, 11}},
      {"1,3,5,7,9,11,13,15,17,19,1000-1002,1023\n",
       std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 1000, 1001, 1002, 1023}},
      {"7\n", std::vector<int>{7}},
      {"", std::vector<int>{}},
      {"\n", std::vector<int>{}},
      {"5-5,9\n", std::vector<int>{5, 9}},
      {"5-3,9\n", std::nullopt},
      {"0-\n", std::nullopt},
      {"0-", std::nullopt},
      {"1-2-3\n", std::nullopt},
      {"-3\n", std::nullopt},
      {"1024", std::nullopt},
      {"0-1024\n", std::nullopt},
      {"1,x\n", std::nullopt},
      {"1,,2\n", std::nullopt},
      {"1,3,\n", std::vector<int>{1, 3}},  // the list ends at the end of the text
      {",\n", std::nullopt},
      {"00000000000000000001\n", std::nullopt},  // a number longer than the buffer
  };
  for (const Case& c : cases) {
    // Steps of 1 and 3 split numbers and ranges across reads, while with 1000 only the parser's
    // buffer limits a read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1000}}) {
      CAPTURE(c.text);
      CAPTURE(step);
      const std::optional<cpu_set_t> got = Parse(c.text, step);
      REQUIRE_EQ(got.has_value(), c.cpus.has_value());
      if (got.has_value()) EXPECT_EQ(Cpus(*got), *c.cpus);
    }
  }
  // A failed read gives no set at all, not an empty one.
  EXPECT_FALSE(ParseCpulist([](char*, size_t) -> ssize_t { return -1; }).has_value());

  // Files, read as the topology reads them.
  testing::TempDir dir;
  // A short list, one that takes several reads, an empty file and a malformed range.
  for (const Case& c : {cases[0], cases[2], cases[4], cases[7]}) {
    CAPTURE(c.text);
    dir.Write("cpulist", c.text);
    const int fd = open((dir.path() + "/cpulist").c_str(), O_RDONLY);
    REQUIRE_GE(fd, 0);
    const std::optional<cpu_set_t> got = ParseCpulist([fd](char* buf, size_t count) {
      return pcmalloc::pcmalloc_internal::signal_safe_read(fd, buf, count);
    });
    close(fd);
    REQUIRE_EQ(got.has_value(), c.cpus.has_value());
    if (got.has_value()) EXPECT_EQ(Cpus(*got), *c.cpus);
  }
}

TEST_CASE("One partition: NUMA awareness is off and every CPU is in partition 0") {
  size_t table[CPU_SETSIZE + 2] = {};
  uint64_t nodes[1] = {};
  // Starts at a value other than the default, so the check below shows that mode is left
  // untouched.
  NumaBindMode mode = NumaBindMode::kStrict;
  int opened = 0;
  // The callback is a plain function pointer, so its lambda cannot capture; it reaches the counter
  // through this static.
  static int* opened_ptr;
  opened_ptr = &opened;
  EXPECT_FALSE(InitNumaTopology(table, nodes, &mode, 1, 86, [](size_t) {
    ++*opened_ptr;
    return -1;
  }));
  EXPECT_EQ(nodes[0], 1u);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(mode, NumaBindMode::kStrict);
  for (size_t entry : table) EXPECT_EQ(entry, 0u);

  pcmalloc::pcmalloc_internal::NumaTopology<1, 86> topology;
  topology.Init();
  EXPECT_FALSE(topology.numa_aware());
  EXPECT_EQ(topology.active_partitions(), 1u);
  EXPECT_EQ(topology.GetPartitionNodes(0), 1u);
  // The negative id -2 lands on entry 0 of the table, the lowest valid index.
  EXPECT_EQ(topology.GetCpuScaledPartition(-2), 0u);
  EXPECT_EQ(topology.GetCpuScaledPartition(0), 0u);
}

// Two partitions over a sysfs tree of the test's own: nodes 0 and 2 go to partition 0, node 1
// (CPUs 2-3) and node 3 (CPU 6) to partition 1.
TEST_CASE("Two partitions read the nodes' CPU lists (fresh process)") {
  // The environment and the sysfs root belong to the whole process, so the test body runs in one
  // of its own.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r =
        testing::RunTestCaseInFreshProcess("Two partitions read the nodes' CPU lists (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  if (!base::subtle::percpu::IsFast()) {
    MESSAGE("no restartable sequences here: NUMA awareness cannot be on");
    return;
  }
  testing::TempDir dir;
  // The list's position is the node number. There is no node4, so the walk ends there with ENOENT.
  const std::string lists[] = {"0-1\n", "2-3\n", "4-5\n", "6\n"};
  for (size_t node = 0; node < 4; ++node) {
    const std::string sub = dir.path() + "/node" + std::to_string(node);
    REQUIRE_EQ(mkdir(sub.c_str(), 0755), 0);
    dir.Write("node" + std::to_string(node) + "/cpulist", lists[node]);
  }
  pcmalloc::pcmalloc_internal::SetSysfsNodeRootForTesting(dir.path().c_str());

  struct Case {
    const char* env;  // null: unset
    bool aware;
    NumaBindMode mode;
  };
  const Case cases[] = {
      {nullptr, false, NumaBindMode::kNone},        {"0", false, NumaBindMode::kNone},
      {"1", true, NumaBindMode::kAdvisory},         {"advisory-binding", true, NumaBindMode::kAdvisory},
      {"no-binding", true, NumaBindMode::kNone},    {"strict-binding", true, NumaBindMode::kStrict},
  };
  for (const Case& c : cases) {
    CAPTURE(c.env);
    if (c.env != nullptr) {
      setenv("PCMALLOC_NUMA_AWARE", c.env, 1);
    } else {
      unsetenv("PCMALLOC_NUMA_AWARE");
    }
    // Fresh zeroed arrays for each case: InitNumaTopology writes only the entries of partitions
    // other than 0 and ORs bits into the masks, so old results would remain.
    size_t table[CPU_SETSIZE + 2] = {};
    uint64_t nodes[2] = {};
    NumaBindMode mode = NumaBindMode::kNone;
    EXPECT_EQ(InitNumaTopology(table, nodes, &mode, 2, 86,
                               pcmalloc::pcmalloc_internal::OpenSysfsCpulist),
              c.aware);
    EXPECT_EQ(mode, c.mode);
    if (!c.aware) continue;
    // Bit n stands for node n: nodes 0 and 2 give 0b0101, nodes 1 and 3 give 0b1010.
    EXPECT_EQ(nodes[0], 0b0101u);
    EXPECT_EQ(nodes[1], 0b1010u);
    std::vector<int> in_partition_1;
    // Starts at -2 to cover the two entries for negative ids, which must stay 0. Partition 1 times
    // the scale of 86 is the only other value expected.
    for (int cpu = -2; cpu < CPU_SETSIZE; ++cpu) {
      const size_t entry = table[cpu + 2];
      if (entry == 86) in_partition_1.push_back(cpu);
      if (entry != 86) EXPECT_EQ(entry, 0u);
    }
    EXPECT_EQ(in_partition_1, (std::vector<int>{2, 3, 6}));
  }

  setenv("PCMALLOC_NUMA_AWARE", "maybe", 1);
  // The crash ends only the child, leaving this process to examine its output.
  const testing::ChildResult bad = testing::RunInChild([] {
    size_t table[CPU_SETSIZE + 2] = {};
    uint64_t nodes[2] = {};
    NumaBindMode mode;
    InitNumaTopology(table, nodes, &mode, 2, 1, pcmalloc::pcmalloc_internal::OpenSysfsCpulist);
  });
  EXPECT(bad.Aborted());
  EXPECT_NE(bad.output.find("] bad PCMALLOC_NUMA_AWARE env var maybe @"), std::string::npos);
  unsetenv("PCMALLOC_NUMA_AWARE");

  // An unreadable list ends the process too.
  setenv("PCMALLOC_NUMA_AWARE", "1", 1);
  // Node 1 belongs to partition 1, so its list is parsed; a bad list for node 0 or 2 would go
  // unnoticed because partition 0's lists are not read.
  dir.Write("node1/cpulist", "2-x\n");
  const testing::ChildResult unreadable = testing::RunInChild([] {
    size_t table[CPU_SETSIZE + 2] = {};
    uint64_t nodes[2] = {};
    NumaBindMode mode;
    InitNumaTopology(table, nodes, &mode, 2, 1, pcmalloc::pcmalloc_internal::OpenSysfsCpulist);
  });
  EXPECT(unreadable.Aborted());
  // The message is the text of the failed check itself, which tells this abort from one caused by
  // the variable.
  EXPECT_NE(unreadable.output.find("] node_cpus.has_value() @"), std::string::npos);
  unsetenv("PCMALLOC_NUMA_AWARE");
  // Puts back the default root, so that later lookups do not depend on the temporary directory.
  pcmalloc::pcmalloc_internal::SetSysfsNodeRootForTesting("/sys/devices/system/node");
}

}  // namespace
