/*
 * Drives StatusOr through its value and error states and checks that the value's lifetime follows
 * the status. Ordinary behaviour is checked in process with strings, a move-only pointer and an
 * instance counter. Paths that log or end the process run inside testing::RunInChild, and the
 * parent judges them by exit status and captured output. Those checks pin the numbers 74, 79, 86
 * and 96 passed in statusor.cc, so the two must change together.
 */
#include "core/status/statusor.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

// Counts live objects, so that a test sees every value built and destroyed exactly once.
struct Counted {
  // Constructors add one and the destructor subtracts one. Assignments leave it alone, since no
  // object begins or ends. A moved-from object still counts until it is destroyed.
  static int live;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  Counted(Counted&& o) noexcept : value(o.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
  int value;
};
int Counted::live = 0;

TEST_CASE("StatusOr holds a value or an error") {
  StatusOr<std::string> v = std::string("abc");
  REQUIRE(v.ok());
  EXPECT(v.status().ok());
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v->size(), 3u);

  StatusOr<std::string> e = NotFoundError("none");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status().ToString(StatusToStringMode::kWithNoExtraData), "NOT_FOUND: none");

  StatusOr<std::string> d;
  EXPECT(d.status().code() == StatusCode::kUnknown);

  StatusOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so this compiles only because value() on an rvalue returns T&&.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  StatusOr<std::string> converted = StatusOr<const char*>("lit");
  EXPECT_EQ(*converted, "lit");
  StatusOr<std::string> converted_error = StatusOr<const char*>(InternalError("e"));
  EXPECT_EQ(converted_error.status().message(), "e");
}

TEST_CASE("StatusOr builds and destroys its value exactly when it changes state") {
  {
    StatusOr<Counted> a = Counted(1);
    EXPECT_EQ(Counted::live, 1);
    StatusOr<Counted> b = a;
    EXPECT_EQ(Counted::live, 2);
    a = InvalidArgumentError("gone");  // value destroyed
    EXPECT_EQ(Counted::live, 1);
    a = b;  // value rebuilt
    EXPECT_EQ(Counted::live, 2);
    EXPECT_EQ(a->value, 1);
    b = Counted(5);  // assigned in place
    EXPECT_EQ(Counted::live, 2);
    EXPECT_EQ(b->value, 5);
    // The move copies b's status and leaves b OK with a moved-from value still alive, so the count
    // rises from 2 to 3.
    StatusOr<Counted> c = std::move(b);
    EXPECT_EQ(Counted::live, 3);
    StatusOr<Counted> e = NotFoundError("e");
    // e holds an error, so AssignValue constructs a new object instead of assigning; a, b, c and e
    // now each hold one.
    e = std::move(c);
    EXPECT_EQ(Counted::live, 4);
    EXPECT_EQ(e->value, 5);
    StatusOr<Counted>& same = e;
    e = same;  // self-assignment keeps the value
    EXPECT_EQ(e->value, 5);
    // The rvalue status() returns a fresh OK status while a holds a value, leaving status_
    // untouched. Were a no longer OK, its destructor would skip the value and the final count
    // would not reach zero.
    const Status taken = std::move(a).status();
    EXPECT(taken.ok());
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST_CASE("An OK status given to StatusOr becomes INTERNAL and is logged (child)") {
  const auto r = testing::RunInChild([] {
    StatusOr<int> s = Status();
    // Each check has its own exit code, so the parent's reported status tells which one failed.
    if (s.ok()) _exit(2);
    if (s.status().code() != StatusCode::kInternal) _exit(3);
    if (s.status().message() !=
        "An OK status is not a valid constructor argument to StatusOr<T>") {
      _exit(4);
    }
    const auto locations = s.status().GetSourceLocations();
    // 79 is the line given to the INTERNAL status itself; the log record carries 74, which the
    // parent looks for.
    if (locations.size() != 1 || locations[0].line() != 79 ||
        std::string(locations[0].file_name()) != "core/status/statusor") {
      _exit(5);
    }
    StatusOr<int> assigned = 3;
    // AssignStatus destroys the 3 and stores the OK status, then EnsureNotOk turns it into
    // INTERNAL.
    assigned = Status();
    if (assigned.status().code() != StatusCode::kInternal) _exit(6);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("core/status/statusor : 74] RAW: An OK status is not a valid "
                          "constructor argument to StatusOr<T>"),
            std::string::npos);
}

StatusOr<int> ErrorWithPayload() {
  Status s = NotFoundError("gone");
  s.SetPayload("k", Cord("v"));
  return s;
}

TEST_CASE("Reading the value of an error ends the process (child)") {
  struct Case {
    const char* name;
    void (*body)();
    int line;
  };
  // Lambdas without captures convert to the plain function pointer in body. Temporaries select the
  // rvalue overloads, the const local the const one.
  const Case cases[] = {
      {"value()", [] { (void)ErrorWithPayload().value(); }, 96},
      {"const value()",
       [] {
         const StatusOr<int> s = ErrorWithPayload();
         (void)s.value();
       },
       96},
      {"operator*", [] { (void)*ErrorWithPayload(); }, 86},
      {"operator->",
       [] {
         StatusOr<std::string> s = InternalError("x");
         (void)s->size();
       },
       86},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const auto r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    const std::string prefix = "[core/status/statusor : " + std::to_string(c.line) +
                               "] RAW: Attempting to fetch value instead of handling error ";
    EXPECT_NE(r.output.find(prefix), std::string::npos);
    // The operator-> row is left out because its error is a different one, without a payload.
    if (c.line == 96 || std::string(c.name) == "operator*") {
      // Mode 1: payloads, no location trace.
      EXPECT_NE(r.output.find(prefix + "NOT_FOUND: gone [k='v']\n"), std::string::npos);
    }
    EXPECT_EQ(r.output.find("Source Location"), std::string::npos);
  }
}

}  // namespace
}  // namespace core
