/*
 * Exercises core::Status through its public calls: the stored word, sharing between copies,
 * payloads, source locations, printed text, saved stacks and the error-number mapping.
 * Table-driven cases compare results with literal values, and RawRepForTesting shows whether a
 * status is an inlined word or points to a record. Small helpers turn payloads, raw stack records
 * and text into values that compare directly. The payload printer and the stack-saving switch are
 * process-wide, so the printer is installed only in a child process and the switch is turned off
 * again within its own test. The fatal CHECK_OK runs in a child too.
 */
#include "core/status/status.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "pcmalloc/nallocx.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace {

// Collects the visited payloads in a map, so comparisons don't depend on the unspecified visiting
// order. The count check is needed because the map would hide a URL visited twice by overwriting
// its entry. URLs and bytes are copied, so the result doesn't refer to the status.
std::map<std::string, std::string> CollectPayloads(const Status& s) {
  std::map<std::string, std::string> seen;
  s.ForEachPayload([&](std::string_view url, const Cord& payload) {
    EXPECT_EQ(seen.count(std::string(url)), 0u);
    seen[std::string(url)] = std::string(payload);
  });
  return seen;
}

// Builds the raw bytes of one stack record. `depth` is stored as given and need not match
// `frames.size()`, which lets tests make malformed records such as depth 21 with no frames. Slots
// not filled stay zero; `frames` must fit in the record's array.
std::string StackRecordBytes(int64_t depth, const std::vector<uint64_t>& frames) {
  status_internal::StackTraceRecord record = {};
  record.depth = depth;
  for (size_t i = 0; i < frames.size(); ++i) record.frames[i] = frames[i];
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each match: "aa" occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
    ++n;
  }
  return n;
}

// Covers the three forms of a status: OK, an error in an inlined word, and an error with a record.
// The branches at the end of the loop check what is particular to each form.
TEST_CASE("Status words, codes, messages and texts") {
  struct Case {
    int code;
    std::string message;
    uintptr_t inlined_word;  // 0 when a record is expected (or OK)
    bool ok;
    int raw;
    StatusCode canonical;
    std::string text;
  };
  // An inlined word is code * 4: 5 gives 20, 42 gives 168, and -3 gives -12 converted to unsigned.
  // The raw codes 42 and -3 are kept, while code() maps both to kUnknown.
  const Case cases[] = {
      {0, "", 0, true, 0, StatusCode::kOk, "OK"},
      {0, "ignored", 0, true, 0, StatusCode::kOk, "OK"},
      {5, "", 20, false, 5, StatusCode::kNotFound, "NOT_FOUND: "},
      {5, "x", 0, false, 5, StatusCode::kNotFound, "NOT_FOUND: x"},
      {16, "who", 0, false, 16, StatusCode::kUnauthenticated, "UNAUTHENTICATED: who"},
      {42, "", 168, false, 42, StatusCode::kUnknown, "UNKNOWN: "},
      {42, "odd", 0, false, 42, StatusCode::kUnknown, "UNKNOWN: odd"},
      {-3, "", static_cast<uintptr_t>(-12), false, -3, StatusCode::kUnknown, "UNKNOWN: "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.code);
    CAPTURE(c.message);
    const Status s(static_cast<StatusCode>(c.code), c.message);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(s.raw_code(), c.raw);
    EXPECT(s.code() == c.canonical);
    EXPECT_EQ(IsUnknown(s), c.canonical == StatusCode::kUnknown);
    EXPECT_EQ(s.ToString(StatusToStringMode::kWithNoExtraData), c.text);
    if (c.ok) {
      EXPECT_EQ(s.RawRepForTesting(), 0u);
      EXPECT(s.message().empty());
    } else if (c.message.empty()) {
      EXPECT_EQ(s.RawRepForTesting(), c.inlined_word);
      EXPECT(s.GetSourceLocations().empty());
    } else {
      // Bit 0 marks a record address; inlined words have it clear.
      EXPECT_EQ(s.RawRepForTesting() & 1, 1u);
      EXPECT_EQ(s.message(), c.message);
      REQUIRE_EQ(s.GetSourceLocations().size(), 1u);
      // The default location is evaluated where the constructor is called, so it names this file.
      EXPECT_EQ(std::string(s.GetSourceLocations()[0].file_name()), __FILE__);
    }
  }
}

// Every row goes through all four predicates and is compared with the expected code, so a
// predicate must be true for its own code and false for the others.
TEST_CASE("Canonical constructors and predicates") {
  struct Case {
    Status status;
    StatusCode code;
    std::string name;
  };
  const Case cases[] = {
      {CancelledError("m"), StatusCode::kCancelled, "CANCELLED"},
      {UnknownError("m"), StatusCode::kUnknown, "UNKNOWN"},
      {InvalidArgumentError("m"), StatusCode::kInvalidArgument, "INVALID_ARGUMENT"},
      {DeadlineExceededError("m"), StatusCode::kDeadlineExceeded, "DEADLINE_EXCEEDED"},
      {NotFoundError("m"), StatusCode::kNotFound, "NOT_FOUND"},
      {AlreadyExistsError("m"), StatusCode::kAlreadyExists, "ALREADY_EXISTS"},
      {PermissionDeniedError("m"), StatusCode::kPermissionDenied, "PERMISSION_DENIED"},
      {FailedPreconditionError("m"), StatusCode::kFailedPrecondition, "FAILED_PRECONDITION"},
      {OutOfRangeError("m"), StatusCode::kOutOfRange, "OUT_OF_RANGE"},
      {UnimplementedError("m"), StatusCode::kUnimplemented, "UNIMPLEMENTED"},
      {InternalError("m"), StatusCode::kInternal, "INTERNAL"},
      {Status(StatusCode::kResourceExhausted, "m"), StatusCode::kResourceExhausted,
       "RESOURCE_EXHAUSTED"},
      {Status(StatusCode::kAborted, "m"), StatusCode::kAborted, "ABORTED"},
      {Status(StatusCode::kUnavailable, "m"), StatusCode::kUnavailable, "UNAVAILABLE"},
      {Status(StatusCode::kDataLoss, "m"), StatusCode::kDataLoss, "DATA_LOSS"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT(c.status.code() == c.code);
    EXPECT_EQ(c.status.ToString(StatusToStringMode::kWithNoExtraData), c.name + ": m");
    EXPECT_EQ(IsNotFound(c.status), c.code == StatusCode::kNotFound);
    EXPECT_EQ(IsOutOfRange(c.status), c.code == StatusCode::kOutOfRange);
    EXPECT_EQ(IsPermissionDenied(c.status), c.code == StatusCode::kPermissionDenied);
    EXPECT_EQ(IsUnknown(c.status), c.code == StatusCode::kUnknown);
  }
  // The location of the canonical constructors is their caller's.
  const int line = __LINE__ + 1;
  const Status located = NotFoundError("here");
  // `line` was computed as `__LINE__ + 1`, so the NotFoundError call must stay on the line
  // directly below it. Anything put between the two, even a comment, makes the line check below
  // fail.
  REQUIRE_EQ(located.GetSourceLocations().size(), 1u);
  EXPECT_EQ(located.GetSourceLocations()[0].line(), static_cast<uint32_t>(line));
}

// The move leaves the word 54 = 13 * 4 + 2. Shifting it right by 2 gives 13, INTERNAL, and bit 1
// sets it apart from 52, a plain messageless INTERNAL error.
TEST_CASE("A moved-from status reads INTERNAL until it is changed") {
  Status a = NotFoundError("gone");
  Status b = std::move(a);
  EXPECT_EQ(b.message(), "gone");
  EXPECT_EQ(a.RawRepForTesting(), 54u);  // NOLINT: reading the moved-from value is the point
  EXPECT(a.code() == StatusCode::kInternal);
  EXPECT_EQ(a.message(), "Status accessed after move.");
  EXPECT_EQ(a.ToString(), "INTERNAL: Status accessed after move.");

  // Storing a payload replaces the special word with a record. The code carries over, but the
  // moved-from message doesn't, so message() is empty afterwards.
  a.SetPayload("t", Cord("v"));
  EXPECT(a.code() == StatusCode::kInternal);
  EXPECT(a.message().empty());
  EXPECT_EQ(std::string(*a.GetPayload("t")), "v");

  // Assigning over a moved-from status and self-moving keep the values intact.
  Status c = InvalidArgumentError("c");
  // By now `a` holds the record made for payload "t"; the assignment releases it and shares the
  // record of `c`.
  a = c;
  EXPECT_EQ(a.ToString(StatusToStringMode::kWithNoExtraData), "INVALID_ARGUMENT: c");
  // The reference makes the next statement a self-move. Without the `this != &x` test in the move
  // assignment, `c` would be left with the word 54 and its record would be released.
  Status& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.ToString(StatusToStringMode::kWithNoExtraData), "INVALID_ARGUMENT: c");
}

// Follows one status from an inlined word through a single entry to ten entries, checking after
// the changes that each URL has one value and can be found both by visiting and by lookup.
TEST_CASE("Payloads: one entry per URL, none on OK, every one visited") {
  Status ok;
  ok.SetPayload("t", Cord("v"));
  EXPECT(ok.ok());
  EXPECT_FALSE(ok.GetPayload("t").has_value());

  Status s(StatusCode::kAborted, "");  // inlined: the first payload makes a record
  EXPECT_FALSE(s.GetPayload("a").has_value());
  s.SetPayload("a", Cord("first"));
  s.SetPayload("a", Cord("second"));
  // The code must survive the change from the inlined word 40 (10 * 4) to a record.
  EXPECT(s.code() == StatusCode::kAborted);
  EXPECT_EQ(CollectPayloads(s), (std::map<std::string, std::string>{{"a", "second"}}));

  // Past the one inline entry the vector moves to the heap; every entry stays reachable.
  std::map<std::string, std::string> expected = {{"a", "second"}};
  // Values are i * 40 bytes long, from 0 for "url0" to 320 for "url8", so an empty payload is
  // covered as well. With "a" this makes ten entries.
  for (int i = 0; i < 9; ++i) {
    const std::string url = "url" + std::to_string(i);
    const std::string value(static_cast<size_t>(i) * 40, static_cast<char>('A' + i));
    s.SetPayload(url, Cord(value));
    expected[url] = value;
  }
  // Replacing an entry must also work once there are many, without adding an eleventh;
  // CollectPayloads would report the second "url3".
  s.SetPayload("url3", Cord("replaced"));
  expected["url3"] = "replaced";
  EXPECT_EQ(CollectPayloads(s), expected);
  for (const auto& [url, value] : expected) {
    EXPECT_EQ(std::string(*s.GetPayload(url)), value);
  }
  EXPECT_FALSE(s.GetPayload("url").has_value());  // no prefix match
}

// Checks that growth uses the real size of the allocated block rather than only the requested
// size, so spare room at the end of a block becomes capacity.
TEST_CASE("The payload vector takes the allocator's whole block as its capacity") {
  struct Big {
    char bytes[520];
  };
  InlinedVector<Big, 1, status_internal::SizeReturningAllocator<Big>> v;
  // Starts with the inline capacity, then gains one value for each change, which makes it the
  // growth history.
  std::vector<size_t> capacities = {v.capacity()};
  for (int i = 0; i < 10; ++i) {
    v.push_back(Big{{static_cast<char>(i)}});
    if (v.capacity() != capacities.back()) capacities.push_back(v.capacity());
  }
  // Each move asks for twice the capacity and keeps what the allocator's class holds.
  const size_t ninth = nallocx(8 * sizeof(Big), 0) / sizeof(Big);
  // The fifth element makes the vector ask for 8 * 520 = 4160 bytes, and `ninth` is how many
  // elements that block holds. Ten pushes reach the next growth only if `ninth` is 8 or 9, so the
  // list expected below relies on that.
  const size_t tenth = nallocx(2 * ninth * sizeof(Big), 0) / sizeof(Big);
  // The literal 2 and 4 hold only if the blocks for 1040 and 2080 bytes have less than 520 bytes
  // to spare; a larger block would hold another element and raise the capacity.
  EXPECT(capacities == (std::vector<size_t>{1, 2, 4, ninth, tenth}));
  // Each element carries its index, so one lost or misplaced while the vector moved to a new block
  // shows up here.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i].bytes[0], static_cast<char>(i));
}

// Shows copy on write from both sides: equal words mean one shared record, and a change through
// one copy must give that copy its own record and leave the other's content alone.
TEST_CASE("Copies share a record until one of them changes") {
  Status a = UnknownError("shared");
  a.SetPayload("k", Cord("v"));
  a.AddSourceLocation();
  Status b = a;
  EXPECT_EQ(a.RawRepForTesting(), b.RawRepForTesting());

  b.SetPayload("k2", Cord("w"));
  EXPECT_NE(a.RawRepForTesting(), b.RawRepForTesting());
  EXPECT_EQ(CollectPayloads(a), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(CollectPayloads(b), (std::map<std::string, std::string>{{"k", "v"}, {"k2", "w"}}));
  EXPECT_EQ(b.message(), "shared");
  // The clone must carry the message and locations as well as the payloads. The two locations are
  // the one from UnknownError and the one from AddSourceLocation.
  EXPECT_EQ(b.GetSourceLocations().size(), 2u);

  // Appending a location to a copy leaves the original's list alone, too.
  Status c = a;
  c.AddSourceLocation();
  EXPECT_EQ(a.GetSourceLocations().size(), 2u);
  EXPECT_EQ(c.GetSourceLocations().size(), 3u);

  // Copy assignment releases the old record and shares the new one.
  Status d = NotFoundError("d");
  d = a;
  EXPECT_EQ(d.RawRepForTesting(), a.RawRepForTesting());
}

// Locations need a record to live in and a nonempty file name. The first status has no record; the
// second has one because of its message "x", but its first two locations have empty file names and
// are dropped.
TEST_CASE("Source locations: recorded in order, never for inlined words or empty files") {
  Status inlined(StatusCode::kNotFound, "");
  inlined.AddSourceLocation();
  EXPECT(inlined.GetSourceLocations().empty());

  Status s(StatusCode::kNotFound, "x", SourceLocation(7, ""));
  EXPECT(s.GetSourceLocations().empty());
  s.AddSourceLocation(SourceLocation(8, ""));
  s.AddSourceLocation(SourceLocation(9, "a.cc"));
  s.AddSourceLocation(SourceLocation(10, "b.cc"));
  REQUIRE_EQ(s.GetSourceLocations().size(), 2u);
  // Index 1 is the later of the two accepted locations, which confirms that they are kept oldest
  // first.
  EXPECT_EQ(s.GetSourceLocations()[1].line(), 10u);

  const std::string text = s.ToString(StatusToStringMode::kWithSourceLocation);
  // Two texts are accepted; they differ only in a space after the closing "===" of the header.
  const bool spaced = text == "NOT_FOUND: x\n=== Source Location Trace: === \na.cc:9\nb.cc:10\n";
  EXPECT((spaced || text == "NOT_FOUND: x\n=== Source Location Trace: ===\na.cc:9\nb.cc:10\n"));
  EXPECT_EQ(s.ToString(StatusToStringMode::kWithNoExtraData), "NOT_FOUND: x");
}

TEST_CASE("Text modes select payloads and locations") {
  Status s(StatusCode::kInternal, "boom", SourceLocation(3, "f.cc"));
  // The four bytes are a letter, 0x01, 0xff and a quote, so the printed payload has to show plain,
  // hex-escaped and backslash-escaped characters. The length is given explicitly.
  s.SetPayload("type.x/A", Cord(std::string("a\x01\xff'", 4)));
  struct Case {
    StatusToStringMode mode;
    bool payload;
    bool location;
  };
  const Case cases[] = {{StatusToStringMode::kWithNoExtraData, false, false},
                        {StatusToStringMode::kWithPayload, true, false},
                        {StatusToStringMode::kWithSourceLocation, false, true},
                        {StatusToStringMode::kWithEverything, true, true}};
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.mode));
    const std::string text = s.ToString(c.mode);
    // Comparing the search result with the flag checks absence as well as presence: a mode that
    // doesn't select payloads must not print them.
    EXPECT_EQ(text.find("boom [type.x/A='a\\x01\\xff\\'']") != std::string::npos, c.payload);
    EXPECT_EQ(text.find("\nf.cc:3\n") != std::string::npos, c.location);
    EXPECT_EQ(text.rfind("INTERNAL: boom", 0), 0u);
  }
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), s.ToString(StatusToStringMode::kWithEverything));

  // The function returns a string that the caller owns, so the unique_ptr frees it, and the reset
  // below frees this one when it takes the second.
  std::unique_ptr<std::string> check(status_internal::MakeCheckFailString(&s, nullptr));
  EXPECT_EQ(*check, " (" + s.ToString() + ")");
  check.reset(status_internal::MakeCheckFailString(&s, "x.ok()"));
  EXPECT_EQ(*check, "x.ok() (" + s.ToString() + ")");
}

// Renders only the "upper" payload. Returning nullopt for other URLs makes the status text fall
// back to the escaped bytes.
std::optional<std::string> PrintUpperOnly(std::string_view url, const Cord& payload) {
  if (url != "upper") return std::nullopt;
  std::string text(payload);
  for (char& ch : text) ch = static_cast<char>(toupper(ch));
  return text;
}
// Serves only as the second printer offered; it must not replace the first.
std::optional<std::string> PrintNothing(std::string_view, const Cord&) { return "never"; }

// Runs in a child because an installed printer stays for the life of the process and would change
// the text seen by later tests. The exit codes 2 to 5 tell which step failed; 0 means that all of
// them passed.
TEST_CASE("The payload printer renders payloads; the first one installed stays (child)") {
  const auto r = testing::RunInChild([] {
    if (status_internal::GetStatusPayloadPrinter() != nullptr) _exit(2);
    status_internal::SetStatusPayloadPrinter(PrintUpperOnly);
    status_internal::SetStatusPayloadPrinter(PrintNothing);
    if (status_internal::GetStatusPayloadPrinter() != PrintUpperOnly) _exit(3);
    // The message is empty, so the expected text has two spaces after the colon: one ends
    // "NOT_FOUND: " and the other starts the payload section.
    Status s(StatusCode::kNotFound, "", SourceLocation());
    s.SetPayload("upper", Cord("abc"));
    const std::string text = s.ToString(StatusToStringMode::kWithPayload);
    if (text != "NOT_FOUND:  [upper='ABC']") _exit(4);
    s.SetPayload("raw", Cord("\n"));
    const std::string both = s.ToString(StatusToStringMode::kWithPayload);
    if (both.find(" [raw='\\n']") == std::string::npos) _exit(5);
  });
  EXPECT_EQ(r.exit_status, 0);
}

// Feeds hand-made payload bytes to the stack printer and checks where it stops. Frame lines are
// counted separately from the other lines, so the expected texts needn't contain addresses.
TEST_CASE("Stack-trace payloads print record by record") {
  const std::string rec2 = StackRecordBytes(2, {0x1234, 0xabcdef0123});
  struct Case {
    std::string bytes;
    std::string expected;  // "\n" and the "== STACK ==" lines with their frame counts, in order
    int frames;
  };
  // A depth of 21 or -1 ends the output, and valid records after it aren't printed. A depth of 0
  // prints its header alone and goes on, so the third row has three headers and 2 + 0 + 2 = 4
  // frames. Bytes too few for a whole record print nothing beyond the leading newline.
  const Case cases[] = {
      {rec2 + "xy", "\n== STACK ==\n", 2},                           // 2 trailing bytes ignored
      {StackRecordBytes(21, {}) + rec2, "\n", 0},                     // depth 21 ends the text
      {rec2 + StackRecordBytes(0, {}) + rec2, "\n== STACK ==\n== STACK ==\n== STACK ==\n", 4},
      {rec2 + StackRecordBytes(-1, {}) + rec2, "\n== STACK ==\n", 2},  // negative = huge
      {"short", "\n", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.bytes.size());
    Status s(StatusCode::kUnknown, "m", SourceLocation());
    s.SetPayload(status_internal::kStackTraceUrl, Cord(c.bytes));
    // The stack payload is hidden from visitors but can still be fetched by its URL.
    EXPECT(CollectPayloads(s).empty());
    REQUIRE(s.GetPayload(status_internal::kStackTraceUrl).has_value());

    std::string stack;
    status_internal::AppendStackTraces(s, &stack);
    std::string skeleton;
    // Splits the text into lines and keeps those that aren't frames, newline included. The walk
    // relies on the text ending in a newline, because `end + 1` is both the end of this line and
    // the start of the next.
    for (size_t pos = 0; pos < stack.size();) {
      const size_t end = stack.find('\n', pos);
      const std::string line = stack.substr(pos, end + 1 - pos);
      if (line.rfind("    @ ", 0) != 0) skeleton += line;
      pos = end + 1;
    }
    EXPECT_EQ(skeleton, c.expected);
    EXPECT_EQ(static_cast<int>(CountOf(stack, "    @ 0x")), c.frames);
    // Whatever the mode, the section ends the text.
    EXPECT_EQ(s.ToString(StatusToStringMode::kWithNoExtraData), "UNKNOWN: m" + stack);
  }
  Status s(StatusCode::kUnknown, "m", SourceLocation());
  s.SetPayload(status_internal::kStackTraceUrl, Cord(rec2));
  std::string stack;
  status_internal::AppendStackTraces(s, &stack);
  // 12 is the length of "== STACK ==" plus its newline, so the first frame must follow the header
  // directly. 0x1234 is padded to eight digits, while the ten digits of 0xabcdef0123 print in
  // full.
  EXPECT_EQ(stack.find("    @ 0x00001234 ((unknown))\n"), stack.find("== STACK ==\n") + 12);
  EXPECT_NE(stack.find("    @ 0xabcdef0123 ((unknown))\n"), std::string::npos);
}

// Must not be inlined: the stack test looks for this function's name in the printed frames, so it
// needs a frame of its own.
__attribute__((noinline)) Status MakeErrorForStackTest() {
  Status s = NotFoundError("deep");
  asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
  return s;
}

// Compares errors made while the switch is on, with and without a message, with an OK status made
// then and an error made after it is off. Only the first two may carry a stack.
TEST_CASE("With stack saving on, every error records its creation stack") {
  StatusSavesStackTrace(true);
  const Status with_message = MakeErrorForStackTest();
  const Status messageless(StatusCode::kNotFound, "");
  const Status ok(StatusCode::kOk, "m");
  // Switched off before the checks begin, so a check that ends the test early can't leave it on
  // for the tests that follow.
  StatusSavesStackTrace(false);
  const Status after = NotFoundError("later");

  EXPECT_EQ(ok.RawRepForTesting(), 0u);
  EXPECT_FALSE(after.GetPayload(status_internal::kStackTraceUrl).has_value());
  EXPECT_EQ(messageless.RawRepForTesting() & 1, 1u);  // the payload needs a record

  for (const Status* s : {&with_message, &messageless}) {
    const std::optional<Cord> payload = s->GetPayload(status_internal::kStackTraceUrl);
    REQUIRE(payload.has_value());
    // The payload must be exactly one record; this also has to hold before the copy below reads
    // sizeof(record) bytes from it.
    REQUIRE_EQ(payload->size(), status_internal::kStackTraceRecordSize);
    status_internal::StackTraceRecord record;
    const std::string bytes(*payload);
    // The bytes are copied into a real record because a string's buffer isn't guaranteed to have
    // the record's alignment.
    std::memcpy(&record, bytes.data(), sizeof(record));
    // At least this test or the helper and one caller must be on the stack; 20 is the largest
    // depth a record may have.
    EXPECT_GT(record.depth, 1);
    EXPECT_LE(record.depth, 20);
    EXPECT(CollectPayloads(*s).empty());

    const std::string text = s->ToString();
    const size_t section = text.find("\n== STACK ==\n");
    REQUIRE_NE(section, std::string::npos);
    // Every saved frame must be printed, one line each; counting from the section start leaves out
    // the rest of the text.
    EXPECT_EQ(CountOf(text.substr(section), "    @ 0x"), static_cast<size_t>(record.depth));
    EXPECT_EQ(text.back(), '\n');
  }
  // The frames start in the code that asked for the error, not in the constructor.
  const std::string text = with_message.ToString();
  EXPECT_NE(text.find("MakeErrorForStackTest"), std::string::npos);
  EXPECT_EQ(text.find("Status::Status"), std::string::npos);
}

TEST_CASE("Error numbers map to codes") {
  struct Case {
    int number;
    StatusCode code;
  };
  // The rows include both ends of the table: ENOKEY is 126, the last number mapped, and 127 and -1
  // lie just outside. EIO and EMEDIUMTYPE are inside the range but in no group, so they show the
  // kUnknown default.
  const Case cases[] = {
      {0, StatusCode::kOk},
      {-1, StatusCode::kUnknown},
      {127, StatusCode::kUnknown},
      {41, StatusCode::kUnknown},  // unassigned on Linux
      {ECANCELED, StatusCode::kCancelled},
      {EINVAL, StatusCode::kInvalidArgument},
      {ENOPROTOOPT, StatusCode::kInvalidArgument},
      {ETIME, StatusCode::kDeadlineExceeded},
      {ENOENT, StatusCode::kNotFound},
      {ENOMEDIUM, StatusCode::kNotFound},
      {EALREADY, StatusCode::kAlreadyExists},
      {EDQUOT, StatusCode::kResourceExhausted},
      {EISNAM, StatusCode::kFailedPrecondition},
      {ESTALE, StatusCode::kAborted},
      {EOVERFLOW, StatusCode::kOutOfRange},
      {EAFNOSUPPORT, StatusCode::kUnimplemented},
      {EHOSTUNREACH, StatusCode::kUnavailable},
      {EIO, StatusCode::kUnknown},
      {EMEDIUMTYPE, StatusCode::kUnknown},
      {ENOKEY, StatusCode::kPermissionDenied},
  };
  for (const Case& c : cases) {
    CAPTURE(c.number);
    EXPECT(ErrnoToStatusCode(c.number) == c.code);
  }
  // No number produces the codes that only software can report.
  for (int n = -5; n < 200; ++n) {
    // The range -5 to 199 covers the whole table and numbers on both sides of it, so the
    // out-of-range result is checked too.
    const StatusCode code = ErrnoToStatusCode(n);
    EXPECT((code != StatusCode::kInternal && code != StatusCode::kDataLoss &&
            code != StatusCode::kUnauthenticated));
  }

  const Status s = ErrnoToStatus(ENOENT, "open");
  EXPECT(s.code() == StatusCode::kNotFound);
  EXPECT_EQ(s.message(), std::string("open: ") + std::strerror(ENOENT));
  // Error number 0 is success, so the message "fine" is dropped.
  EXPECT(ErrnoToStatus(0, "fine").ok());
  EXPECT(NullSafeStringView(nullptr).empty());
  EXPECT_EQ(NullSafeStringView("ab"), "ab");
}

TEST_CASE("CHECK_OK of an error ends the process with the status text (child)") {
  // An OK status must pass without ending the process, so this one runs in the test process
  // itself.
  CHECK_OK(Status());
  const auto r = testing::RunInChild([] { CHECK_OK(NotFoundError("nope")); });
  EXPECT(r.Aborted());
  // The expected output has the checked expression as written, then the status text in
  // parentheses. It stops at the closing "===" of the location header, so it matches with or
  // without a space after it and doesn't depend on a line number.
  EXPECT_NE(r.output.find("Check failed: NotFoundError(\"nope\") is OK (NOT_FOUND: nope\n"
                          "=== Source Location Trace: ==="),
            std::string::npos);
}

}  // namespace
}  // namespace core
