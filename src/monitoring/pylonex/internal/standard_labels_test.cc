/*
 * Checks the host name and environment parsing with tables of made-up inputs, then the functions
 * that read the real machine. Expectations about the real host are conditional or guarded, because
 * its name, container and task agent differ between machines. Log lines are part of the contract
 * here: LogRecords picks up those of standard_labels.cc and the tests compare them word for word.
 * The supervisor test changes the environment of the whole process and relies on
 * KestraneEnvironment to clear it before the next row or test.
 */
#include "monitoring/pylonex/internal/standard_labels.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "production/machine_locality/lib/hostname.h"
#include "tesk/utils/container.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "vurevured/tracing/internal/global_process_id.h"

namespace monitoring {
namespace pylonex {
namespace internal {
namespace {

// The order is shared with the env column of the supervisor test, since KestraneEnvironment pairs
// names and values by index.
constexpr const char* kKestraneVariables[] = {"KESTRANE_ZONE",  "KESTRANE_SERVICE",
                                              "KESTRANE_SERVERTYPE", "KESTRANE_PORT",
                                              "KESTRANE_METRO", "KESTRANE_CLUSTER"};

// Sets the supervisor's variables for the life of the object (null: unset) and unsets them after.
class KestraneEnvironment {
 public:
  // `values` needs an entry for each of the six variables, with null for an unset one; a shorter
  // vector would be read past its end.
  explicit KestraneEnvironment(const std::vector<const char*>& values) {
    for (size_t i = 0; i < std::size(kKestraneVariables); ++i) {
      if (values[i] == nullptr) {
        unsetenv(kKestraneVariables[i]);
      } else {
        // The last argument asks setenv to overwrite, so a value inherited from the shell cannot
        // leak into a row.
        setenv(kKestraneVariables[i], values[i], 1);
      }
    }
  }
  // Removes the variables rather than restoring earlier values, so code that runs later sees no
  // supervisor.
  ~KestraneEnvironment() {
    for (const char* name : kKestraneVariables) unsetenv(name);
  }
};

// The rows cover the domain check, the cluster taken from the name and the suffix rules of the
// label. For hosts outside production the label must equal the input.
TEST_CASE("Production hosts by domain, with their cluster and label host name") {
  struct Case {
    std::string host;
    bool prod;
    std::string cluster;
    std::string label;
  } cases[] = {
      {"abc12.prod.vornel.net", true, "ab", "abc12"},
      {"abc12.prodx.vornel.net", true, "ab", "abc12"},
      {"abc12", true, "ab", "abc12"},  // no domain: the default production domain
      {"abc12-v6.prod.vornel.net", true, "ab", "abc12"},
      {"abc12-v4.prod.vornel.net", true, "ab", "abc12"},
      {"abc12switch.prod.vornel.net", true, "ab", "abc12switch"},
      {"abc12zz.prod.vornel.net", true, "ab", "abc12zz"},
      {"abcdefg-xy3.prod.vornel.net", true, "abcdefg", "abcdefg-xy3"},
      {"abc12.example.com", false, "", "abc12.example.com"},
      {"vm", false, "", "vm"},
      {"laptop.nyc.corp.vornel.com", false, "", "laptop.nyc.corp.vornel.com"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.host);
    // The marker value shows that IsProd leaves the output alone when it returns false.
    std::string cluster = "untouched";
    EXPECT_EQ(IsProd(c.host, &cluster), c.prod);
    EXPECT_EQ(cluster, c.prod ? c.cluster : "untouched");
    EXPECT_EQ(HostnameForLabelOf(c.host), c.label);
  }
  // Recording starts after the table because its "zz" row logs the same warning; the expected list
  // holds exactly one entry, from the call below. The message shows the name without its domain.
  testing::LogRecords records({"standard_labels.cc"});
  HostnameForLabelOf("abc12zz.prod.vornel.net");
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "W Unexpected hostname suffix for abc12zz: zz"}));
}

// Separates a campus read from the name from the default "vhq". The false rows show that the bare
// domain is not a host and that the suffix must end the name.
TEST_CASE("Corporate hosts give their campus, or the default one") {
  struct Case {
    std::string host;
    bool corp;
    std::string campus;
  } cases[] = {
      {"laptop.nyc.corp.vornel.com", true, "nyc"},
      {"a.b.zrh.corp.vornel.com", true, "zrh"},
      {"laptop.corp.vornel.com", true, "vhq"},
      {"x.nyca.corp.vornel.com", true, "vhq"},  // four characters: no campus
      {"box.desk.vornel.com", true, "vhq"},
      {".nyc.corp.vornel.com", true, "vhq"},  // nothing before the campus
      {"corp.vornel.com", false, ""},
      {"laptop.nyc.corp.vornel.comx", false, ""},
      {"abc12.prod.vornel.net", false, ""},
      {"vm", false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.host);
    // Starts empty, so the empty campus in the false rows also shows that nothing was written.
    std::string campus;
    EXPECT_EQ(IsCorp(c.host, &campus), c.corp);
    EXPECT_EQ(campus, c.campus);
  }
}

// The table fixes the container and element for chosen names; the second half repeats the check
// for whatever name this machine has.
TEST_CASE("Spatial location: corporate site, production cluster or unknown address") {
  struct Case {
    std::string host;
    std::string container, element;
  } cases[] = {
      {"laptop.nyc.corp.vornel.com", "corp_site", "nyc"},
      {"abc12.prod.vornel.net", "cluster", "ab"},
      {"web-1.example.com:8080", "unknown-ip", "web-1"},
      {"vm", "unknown-ip", "vm"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.host);
    std::string container, element;
    ContainerAndElementOf(c.host, &container, &element);
    EXPECT_EQ(container, c.container);
    EXPECT_EQ(element, c.element);
  }
  // Created only now, so the unknown rows of the table, which log too, do not appear in the
  // comparison below.
  testing::LogRecords records({"standard_labels.cc"});
  std::string container, element;
  GetContainerAndElement(&container, &element);
  const std::string host = production::machine_locality::Hostname();
  std::string unused;
  // Only a host that is neither corporate nor production takes the fallback path; on other
  // machines this part asserts nothing.
  if (!IsCorp(host, &unused) && !IsProd(host, &unused)) {
    EXPECT_EQ(container, "unknown-ip");
    EXPECT_EQ(element, production::machine_locality::StripDomainAndPort(host));
    EXPECT_EQ(records.Take(),
              (std::vector<std::string>{"I [pylonex] Unparseable hostname: " + host}));
  }
}

// Each row runs IsKestrane directly and then through GetStandardRootLabels, under the same
// variables. The third row sets both metro and cluster and expects the metro alone.
TEST_CASE("The supervisor's placement from its environment") {
  struct Case {
    std::vector<const char*> env;  // zone, service, servertype, port, metro, cluster
    bool kestrane;
    std::string metro, cluster;
    std::vector<std::string> logs;
  } cases[] = {
      {{"z1", "svc", "web", "8080", "nyc", nullptr}, true, "nyc", "", {}},
      {{"z1", "svc", "web", "8080", nullptr, "c7"}, true, "", "c7", {}},
      {{"z1", "svc", "web", "8080", "nyc", "c7"}, true, "nyc", "", {}},
      {{"z1", "svc", "web", "80x", "nyc", nullptr},
       false,
       "",
       "",
       {"I [pylonex] Invalid kestrane port in environment: '80x'"}},
      {{"z1", "svc", "web", "8080", nullptr, nullptr},
       false,
       "",
       "",
       {"I [pylonex] Kestrane environment did not have cluster or metro."}},
      {{"z1", "svc", nullptr, "8080", "nyc", "c7"}, false, "", "", {}},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, false, "", "", {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.logs.size());
    // Lives until the end of the iteration, so both routes see the row's variables and the next
    // row starts without them.
    KestraneEnvironment env(c.env);
    testing::LogRecords records({"standard_labels.cc"});
    std::string zone, service, servertype, metro, cluster;
    int64_t port = 0;
    EXPECT_EQ(IsKestrane(&zone, &service, &servertype, &port, &metro, &cluster), c.kestrane);
    EXPECT_EQ(metro, c.metro);
    EXPECT_EQ(cluster, c.cluster);
    // Taken before the later calls, which read the same environment and would log the same message
    // again.
    EXPECT_EQ(records.Take(), c.logs);
    if (c.kestrane) {
      EXPECT_EQ(zone, "z1");
      EXPECT_EQ(service, "svc");
      EXPECT_EQ(servertype, "web");
      EXPECT_EQ(port, 8080);
      // Absent outputs are skipped.
      EXPECT(IsKestrane(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    PylonexRootLabels labels;
    GetStandardRootLabels(&labels);
    std::vector<std::string> kestrane_names;
    for (const PylonexRootLabel& label : labels) {
      // Filtered by prefix, because the other labels depend on the machine that runs the test.
      if (label.name().starts_with("kestrane_")) kestrane_names.push_back(label.name());
    }
    std::vector<std::string> expected;
    if (c.kestrane) {
      expected = {"kestrane_zone", "kestrane_service", "kestrane_servertype", "kestrane_port"};
      // The metro or cluster label comes after the four required ones, and never both.
      expected.push_back(c.metro.empty() ? "kestrane_cluster" : "kestrane_metro");
    }
    EXPECT_EQ(kestrane_names, expected);
  }
}

// Compares the complete list of names in order, so a new standard label or a changed order must be
// reflected here. It also expects the supervisor's variables to be unset.
TEST_CASE("Standard labels of a process outside the cluster agent and the supervisor") {
  if (getenv("TESK_TASK_HANDLE") != nullptr) return;  // this machine runs tasks itself
  const std::string host = production::machine_locality::Hostname();
  std::string unused;
  // A corporate or production host would add a campus or cluster label and break the exact list,
  // so the test stops here on such a machine.
  REQUIRE(!IsCorp(host, &unused));
  REQUIRE(!IsProd(host, &unused));
  PylonexRootLabels labels;
  GetStandardRootLabels(&labels);
  std::vector<std::string> names;
  for (const PylonexRootLabel& label : labels) names.push_back(label.name());
  std::vector<std::string> expected = {"global_pid", "hostname", "unix_user", "binary_name"};
  const std::optional<std::string> container = tesk::utils::TryGetContainerNameFromProc();
  if (container.has_value()) expected.push_back("container_name");
  // Must stop the test on a mismatch, because the checks below index into labels by position.
  REQUIRE_EQ(names, expected);
  EXPECT_EQ(labels[0].int64_value(),
            static_cast<int64_t>(vurevured::tracing::GetGlobalProcessId()));
  // The host is known not to be in production here, so its name must arrive unchanged.
  EXPECT_EQ(labels[1].string_value(), host);
  EXPECT(!labels[2].string_value().empty());
  EXPECT_EQ(labels[3].string_value(), std::string(base::ProgramInvocationShortName()));
  // Index 4 exists only when the container label was added.
  if (container.has_value()) EXPECT_EQ(labels[4].string_value(), *container);
}

}  // namespace
}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
