// Domain creation: concurrency, the choice of kind and its log line, the thread-limit raise, the
// missing UMCG domain and the default domain of this kernel.
#include "thread/fiber/init_domain.h"

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/fiber/ordered_scheduler.h"

// Two flag systems are in use: the first pair are plain variables set by assignment, the second
// pair go through SetFlag.
VORNEL_DECLARE_bool(fibers_use_pthread_compatibility_mode);
VORNEL_DECLARE_int32(fibers_default_domain_concurrency);
CORE_DECLARE_FLAG(bool, fibers_use_futex_domain);
CORE_DECLARE_FLAG(bool, fibers_experimental_use_swg_domain);

namespace {

using thread::internal::ChooseDomainKind;
using thread::internal::DomainChoice;
using thread::internal::DomainKind;
using thread::internal::DomainKindName;

TEST_CASE("Concurrency comes from the option, then the flag, then n + n/10 processors") {
  struct Case {
    int option, flag, cpus, want;
  };
  // A zero from the option or the flag is a real answer, not "unset", as the rows {0, 5, 10} and
  // {-1, 0, 10} show. The last four rows fix the rounding: a tenth of 9 or of 1 is 0, so nothing
  // is added, while 10 and 20 gain 1 and 2.
  const Case cases[] = {
      {3, 5, 10, 3}, {0, 5, 10, 0},  {-1, 5, 10, 5}, {-1, 0, 10, 0},
      {-1, -1, 10, 11}, {-1, -1, 9, 9}, {-1, -1, 20, 22}, {-1, -1, 1, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.option);
    CAPTURE(c.flag);
    CAPTURE(c.cpus);
    EXPECT_EQ(thread::internal::ResolveDomainConcurrency(c.option, c.flag, c.cpus), c.want);
  }
}

TEST_CASE("The domain kind: first match of futex, swg, switch-to, pthread, futex") {
  struct Case {
    DomainChoice choice;  // futex flag, swg flag, compat flag, futex/swg/switch-to available
    DomainKind want;
  };
  // The initializers fill DomainChoice by position, so reordering its fields would silently change
  // what the rows mean. Rows that set a flag without its domain being available check that the
  // choice moves on: the swg flag without groups gives switch-to, or futex when that is missing
  // too.
  const Case cases[] = {
      {{false, false, false, true, false, false}, DomainKind::kFutex},
      {{false, false, false, true, false, true}, DomainKind::kSwitchTo},
      {{false, false, true, true, false, true}, DomainKind::kPthread},
      {{true, false, true, true, false, true}, DomainKind::kFutex},
      {{false, true, false, true, true, true}, DomainKind::kSwg},
      {{false, true, false, true, false, true}, DomainKind::kSwitchTo},
      {{false, true, false, true, false, false}, DomainKind::kFutex},
      {{true, true, false, true, true, true}, DomainKind::kFutex},
      {{true, false, false, false, false, false}, DomainKind::kPthread},
      {{false, false, false, false, false, true}, DomainKind::kSwitchTo},
  };
  for (const Case& c : cases) {
    CAPTURE(c.choice.use_futex_flag);
    CAPTURE(c.choice.use_swg_flag);
    CAPTURE(c.choice.pthread_compatibility_flag);
    CAPTURE(c.choice.futex_available);
    CAPTURE(c.choice.swg_available);
    CAPTURE(c.choice.switchto_available);
    // Comparing names instead of enumerators makes a failure readable and runs DomainKindName for
    // all four kinds.
    EXPECT_EQ(std::string(DomainKindName(ChooseDomainKind(c.choice))), DomainKindName(c.want));
  }
}

// Runs each row in a child because the flags are global and the log has to be captured; the
// parent's flags stay as they were.
TEST_CASE("CreateCustomDomain names and logs its choice, and reports conflicting flags (child)") {
  struct Case {
    bool futex_flag;
    bool swg_flag;
    bool compat_flag;
    const char* line;
    bool conflict;
  };
  // The expected prefix is the full domain name, kind included, because that is what
  // CreateCustomDomain logs.
  constexpr char kFutex[] =
      "Fiber init: default domain = futex, concurrency = 3, prefix = futex-jobs";
  constexpr char kPthread[] =
      "Fiber init: default domain = pthread, concurrency = 3, prefix = pthread-jobs";
  const Case cases[] = {
      {false, false, false, kFutex, false},
      {false, false, true, kPthread, false},
      {true, false, true, kFutex, true},
      // No groups on this kernel: the swg flag falls through to the futex domain.
      {false, true, false, kFutex, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.line);
    testing::ChildResult r = testing::RunInChild([&c] {
      core::SetFlag(&FLAGS_fibers_use_futex_domain, c.futex_flag);
      core::SetFlag(&FLAGS_fibers_experimental_use_swg_domain, c.swg_flag);
      FLAGS_fibers_use_pthread_compatibility_mode = c.compat_flag;
      thread::CreateCustomDomainOptions options;
      options.name = "jobs";
      options.concurrency = 3;
      base::scheduling::Domain* d = thread::CreateCustomDomain(options);
      // Written to stderr so that it joins the log lines in the output the parent searches.
      fprintf(stderr, "\nname=%s concurrency=%d\n", d->name().c_str(), d->concurrency());
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(c.line), std::string::npos);
    // Compatibility mode gives pthread only when the futex flag is off. The third row sets both
    // and still gets futex, and it is the one row with two flags set, hence the one that expects
    // the conflict message.
    const std::string kind = c.compat_flag && !c.futex_flag ? "pthread" : "futex";
    EXPECT_NE(r.output.find("name=" + kind + "-jobs concurrency=3"), std::string::npos);
    // Compares presence with expectation, so a conflict message in a row with fewer than two flags
    // fails as well.
    EXPECT_EQ(r.output.find("More than one fiber domain flag set.") != std::string::npos,
              c.conflict);
  }
}

TEST_CASE("The default domain of this kernel is the futex domain with a FIFO root scheduler") {
  base::scheduling::Domain* d = thread::DefaultDomain();
  REQUIRE(d != nullptr);
  // A second call must return the same object, not build another domain.
  EXPECT(thread::DefaultDomain() == d);
  // The default domain is created with empty options, so its name is the kind followed by
  // "default".
  EXPECT_EQ(d->name(), "futex-default");
  // The cast gives null if the root scheduler is of another type, which the REQUIRE below catches
  // before the pointer is used.
  auto* root = dynamic_cast<thread::OrderedScheduler*>(d->root_scheduler());
  REQUIRE(root != nullptr);
  // The scheduler held by the domain and the one kept beside it by the initialization must be the
  // same object.
  EXPECT(thread::internal::DefaultRootScheduler() == root);
  EXPECT(root->ordering() == thread::Ordering::FIFO);
  EXPECT_EQ(root->num_slots(), d->concurrency());
  EXPECT(d->MutableCounters() != nullptr);
}

TEST_CASE("A soft thread limit below 131072 and unlike the hard limit is raised (child)") {
  struct Case {
    rlim_t soft, hard, want;
  };
  // The rows cover a hard limit below the target, an unlimited one, a soft limit one short of the
  // target, one exactly at it, one equal to its hard limit and one already above. The last three
  // must come back unchanged.
  const Case cases[] = {
      {1000, 2000, 2000},
      {1000, RLIM_INFINITY, 131072},
      {131071, 140000, 131072},
      {131072, 200000, 131072},
      {5000, 5000, 5000},
      {200000, RLIM_INFINITY, 200000},
  };
  // A hard limit cannot be raised without privilege: the children try only the limits within it.
  rlimit current;
  REQUIRE(getrlimit(RLIMIT_NPROC, &current) == 0);
  int tried = 0;
  for (const Case& c : cases) {
    CAPTURE(c.soft);
    CAPTURE(c.hard);
    EXPECT_EQ(thread::internal::RaisedThreadSoftLimit(c.soft, c.hard), c.want);
    // The pure calculation above is checked for every row. The system calls are tried only when
    // the row's hard limit fits under the current one; with an unlimited current hard limit no row
    // is skipped.
    if (current.rlim_max != RLIM_INFINITY &&
        (c.hard == RLIM_INFINITY || c.hard > current.rlim_max)) {
      continue;
    }
    ++tried;
    testing::ChildResult r = testing::RunInChild([&c] {
      // Lowers the hard limit as well, which an unprivileged process can't undo, so it must happen
      // in a child.
      rlimit limit = {c.soft, c.hard};
      // Exit codes 3 and 4 tell a failed setup from a failed read-back, and both fail the check
      // for status 0.
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(3);
      thread::internal::RaiseThreadLimit();
      if (getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(4);
      fprintf(stderr, "%llu %llu", static_cast<unsigned long long>(limit.rlim_cur),
              static_cast<unsigned long long>(limit.rlim_max));
    });
    EXPECT_EQ(r.exit_status, 0);
    // The hard value is compared too, since raising the soft limit must leave it as it was.
    EXPECT_EQ(r.output, std::to_string(static_cast<unsigned long long>(c.want)) + " " +
                            std::to_string(static_cast<unsigned long long>(c.hard)));
  }
  // Guards against an environment whose hard limit is so low that nearly every row is skipped and
  // the system calls go untested.
  EXPECT_GE(tried, 2);
}

TEST_CASE("There is no UMCG domain: asking for one ends the process (child)") {
  EXPECT_FALSE(thread::UseUmcgDomain());
  // The request aborts its process, so it is made in a child and recognized by its message.
  testing::ChildResult r = testing::RunInChild([] { thread::NewUmcgDomain("umcg", 2); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("UMCG domain unavailable."), std::string::npos);
}

}  // namespace
