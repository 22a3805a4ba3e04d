/*
 * Tests the flag registry: lookup by name, enumeration, retired flags, conflicting registrations
 * and the state after finalisation. The macros below register four flags before the tests run, and
 * the cases look these up or define clashing ones against them. The registry is shared by the
 * whole process and has no way to remove a flag, so steps that end the process, finalise the
 * registry or install a configuration run in a child process. There the exit status and the
 * captured output are the result.
 */
#include "core/flags/reflection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/internal/raw_logging.h"
#include "core/flags/flag.h"
#include "core/flags/internal/registry.h"
#include "core/flags/usage_config.h"
#include "core/strings/match.h"
#include "testing/child_process.h"
#include "testing/test.h"

// The names, types and retired state of these four are relied on throughout: the conflict cases
// clash with rt_int and rt_retired_int, and the messages they expect name this file.
CORE_FLAG(int, rt_int, 1, "a live flag");
CORE_FLAG(bool, rt_bool, false, "another live flag");
CORE_RETIRED_FLAG(int, rt_retired_int);
CORE_RETIRED_FLAG(bool, rt_retired_bool);

namespace core {
namespace flags_internal {
namespace {

// A flag made at run time (never destroyed, like every registered flag).
template <typename T>
Flag<T>* NewFlag(const char* name, const char* file) {
  // The flag is not registered here; callers pass Impl() to RegisterCommandLineFlag. It must not
  // be freed after that, because the registry keeps a pointer to it and uses its name as the key.
  return new Flag<T>(name, file, HelpArg("made at run time"), InlineDefaultArg<T>(0));
}

// Filename() gives the normalised path, so the expected text has to be normalised in the same way.
std::string ThisFile() { return NormalizeFilename(__FILE__); }

TEST_CASE("FindCommandLineFlag finds live and retired names, and nothing for the empty name") {
  EXPECT_EQ(FindCommandLineFlag(""), nullptr);
  EXPECT_EQ(FindCommandLineFlag("rt_no_such_flag"), nullptr);
  CommandLineFlag* flag = FindCommandLineFlag("rt_int");
  REQUIRE(flag != nullptr);
  EXPECT_EQ(flag->Name(), "rt_int");
  EXPECT_EQ(flag->Filename(), ThisFile());
  EXPECT_EQ(flag->Help(), "a live flag");
  EXPECT(flag->IsOfType<int>());
  EXPECT_FALSE(flag->IsOfType<bool>());

  CommandLineFlag* retired = FindCommandLineFlag("rt_retired_int");
  REQUIRE(retired != nullptr);
  EXPECT(retired->IsRetired());
  EXPECT(retired->IsOfType<int>());  // no warning for the name and the type
}

TEST_CASE("GetAllFlags leaves retired flags out; ForEachFlag visits them") {
  flat_hash_map<string_view, CommandLineFlag*> all = GetAllFlags();
  EXPECT(all.contains("rt_int"));
  EXPECT(all.contains("rt_bool"));
  EXPECT_FALSE(all.contains("rt_retired_int"));
  // Counts visits instead of setting a mark, so a flag visited twice would fail the test as well.
  int retired_seen = 0;
  ForEachFlag([&](CommandLineFlag& flag) {
    if (flag.Name() == "rt_retired_int" || flag.Name() == "rt_retired_bool") retired_seen++;
  });
  EXPECT_EQ(retired_seen, 2);
}

TEST_CASE("A retired flag reports every access to its value (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    CommandLineFlag* retired = FindCommandLineFlag("rt_retired_bool");
    std::string err = "untouched";
    bool parsed = retired->ParseFrom("true", &err);
    // ParseFrom and CurrentValue each make one report, which gives the two lines expected below;
    // the lookup adds none. Status 3 marks a wrong return value or a changed error text.
    if (!retired->CurrentValue().empty() || parsed || err != "untouched") _exit(3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output,
            "ERROR: Accessing retired flag 'rt_retired_bool'\n"
            "ERROR: Accessing retired flag 'rt_retired_bool'\n");
}

TEST_CASE("Retiring a name again with the same type changes nothing") {
  // Static storage, because Retire builds the flag object inside this buffer and a registered
  // object has to last as long as the process.
  alignas(kRetiredFlagObjAlignment) static char buf[kRetiredFlagObjSize];
  // The name is already in the map, so the new object is not inserted. Both are retired and have
  // the same type, which the registry accepts without a report, and the first object stays
  // registered.
  Retire("rt_retired_int", base_internal::FastTypeId<int>(), buf);
  EXPECT_NE(FindCommandLineFlag("rt_retired_int"), nullptr);
  EXPECT(FindCommandLineFlag("rt_retired_int")->IsRetired());
}

TEST_CASE("Conflicting definitions end the process with status 1 (child process)") {
  static const std::string kFile = ThisFile();
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*define)();
    std::string message;
  } kCases[] = {
      {"retired again with another type",
       [] {
         // Both sides are retired, so the types are compared next, and int differs from bool. The
         // report takes the fixed text RETIRED for each file, since asking a retired flag for its
         // file would put an access report into the output.
         alignas(kRetiredFlagObjAlignment) static char buf[kRetiredFlagObjSize];
         Retire("rt_retired_int", base_internal::FastTypeId<bool>(), buf);
       },
       "ERROR: Flag 'rt_retired_int' was defined more than once but with differing types. "
       "Defined in files 'RETIRED' and 'RETIRED'.\n"},
      {"a typed flag after a retired one",
       [] { RegisterCommandLineFlag(NewFlag<int>("rt_retired_int", __FILE__)->Impl(), __FILE__); },
       "ERROR: Retired flag 'rt_retired_int' was defined normally in file '" + kFile + "'.\n"},
      {"a retired flag after a typed one",
       [] {
         alignas(kRetiredFlagObjAlignment) static char buf[kRetiredFlagObjSize];
         // The type matches rt_int on purpose: a retired and a live flag conflict whatever their
         // types, and the message names the file of the live one.
         Retire("rt_int", base_internal::FastTypeId<int>(), buf);
       },
       "ERROR: Retired flag 'rt_int' was defined normally in file '" + kFile + "'.\n"},
      {"the same name with another type",
       [] { RegisterCommandLineFlag(NewFlag<bool>("rt_int", "other.cc")->Impl(), "other.cc"); },
       "ERROR: Flag 'rt_int' was defined more than once but with differing types. Defined in "
       "files '" + kFile + "' and 'other.cc'.\n"},
      {"the same name in another file",
       [] { RegisterCommandLineFlag(NewFlag<int>("rt_int", "/other.cc")->Impl(), "/other.cc"); },
       "ERROR: Flag 'rt_int' was defined more than once (in files '" + kFile +
           "' and 'other.cc').\n"},
      {"the same object twice",
       [] {
         // Retired state, type and file all agree here, so the registry falls through to its last
         // message, the one about linking a file twice.
         RegisterCommandLineFlag(*FindCommandLineFlag("rt_int"), __FILE__);
       },
       "ERROR: Something is wrong with flag 'rt_int' in file '" + kFile + "'. One possibility: "
       "file '" + kFile + "' is being linked both statically and dynamically into this "
       "executable. e.g. some files listed as srcs to a test and also listed as srcs of some "
       "shared lib deps of the same test.\n"},
      {"a registration from another file than the definition",
       [] { RegisterCommandLineFlag(NewFlag<int>("rt_fresh", "a.cc")->Impl(), "b.cc"); },
       "ERROR: Inconsistency between flag object and registration for flag 'rt_fresh', likely "
       "due to duplicate flags or an ODR violation. Relevant files: a.cc and b.cc\n"},
  };
  for (const auto& c : kCases) {
    std::string what = c.what;
    CAPTURE(what);
    // Each definition ends the process that runs it, so every row gets its own child.
    testing::ChildResult r = testing::RunInChild(c.define);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    // The whole output is compared, so an additional report, such as an access to a retired flag,
    // would fail the row.
    EXPECT_EQ(r.output, c.message);
  }
}

TEST_CASE("A conflict reports without the standard streams and exits without the lock (child)") {
  // During static initialisation std::cerr may not be constructed yet, and exit handlers and
  // static destructors that look flags up run after the report: the text must not depend on the
  // stream, and the registry must be usable on the way out.
  static const std::string kFile = ThisFile();
  testing::ChildResult r = testing::RunInChild(
      [] {
        // With badbit set, inserting into std::cerr writes nothing, which imitates a stream that
        // cannot be used yet.
        std::cerr.setstate(std::ios::badbit);
        // Installed before the conflict, because the registration below does not return. The
        // handler runs inside std::exit, after the report has been written.
        atexit([] {
          // An unknown name reaches the locked part of the lookup even when the registry is
          // finalised. If the registration still held the lock at this point, the handler would
          // wait on it and print nothing.
          const bool found = FindCommandLineFlag("rt_no_such_flag") != nullptr;
          const char* text = found ? "exit handler: found\n" : "exit handler: not found\n";
          raw_log_internal::AsyncSignalSafeWriteToStderr(text, strlen(text));
        });
        RegisterCommandLineFlag(NewFlag<int>("rt_int", "/other.cc")->Impl(), "/other.cc");
      },
      30);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  // The order matters too: the conflict report comes first, then the line from the exit handler.
  EXPECT_EQ(r.output, "ERROR: Flag 'rt_int' was defined more than once (in files '" + kFile +
                          "' and 'other.cc').\nexit handler: not found\n");
}

TEST_CASE("A registration whose file names the definition's file is accepted") {
  // The registration's text may be the definition's own pointer, an equal copy, or a text that
  // only agrees once normalised; each must register the flag under the normalised name.
  static char copy_of_file[] = "core/flags/rt_copy.cc";
  const struct {
    const char* name;
    const char* defined_in;
    // Null stands for passing the very pointer in defined_in.
    const char* registered_from;
    const char* normalised;
  } kCases[] = {
      {"rt_same_pointer", "core/flags/rt_same.cc", nullptr, "core/flags/rt_same.cc"},
      {"rt_equal_text", "core/flags/rt_copy.cc", copy_of_file, "core/flags/rt_copy.cc"},
      {"rt_leading_slashes", "//core/flags/rt_slash.cc", "core/flags/rt_slash.cc",
       "core/flags/rt_slash.cc"},
      {"rt_leading_backslash", "core/flags/rt_back.cc", "\\core/flags/rt_back.cc",
       "core/flags/rt_back.cc"},
  };
  for (const auto& c : kCases) {
    std::string name = c.name;
    CAPTURE(name);
    // These flags are registered in the test process itself and stay there, so each row needs a
    // name that is not used elsewhere.
    Flag<int>* flag = NewFlag<int>(c.name, c.defined_in);
    const char* from = c.registered_from != nullptr ? c.registered_from : c.defined_in;
    EXPECT(RegisterCommandLineFlag(flag->Impl(), from));
    // Compares addresses, to show that this very object was registered and not just some flag of
    // that name.
    REQUIRE(FindCommandLineFlag(c.name) == &flag->Impl());
    EXPECT_EQ(FindCommandLineFlag(c.name)->Filename(), c.normalised);
  }
}

TEST_CASE("A registration under an installed normalisation compares the normalised names") {
  // Under a normalisation that keeps only the base name, different directories agree and
  // different base names still conflict, with the normalised names in the message.
  testing::ChildResult r = testing::RunInChild([] {
    FlagsUsageConfig config;
    config.normalize_filename = [](string_view file) {
      size_t slash = file.find_last_of('/');
      // For "x/one.cc" the slash is at 1, so the text from 2 on is "one.cc"; a name without a
      // slash is kept whole.
      return std::string(slash == string_view::npos ? file : file.substr(slash + 1));
    };
    // Has to come before the registrations, which read the configuration when the two file texts
    // differ.
    SetFlagsUsageConfig(config);
    // The raw texts differ but both normalise to "one.cc", so the flag is accepted.
    RegisterCommandLineFlag(NewFlag<int>("rt_base_only", "x/one.cc")->Impl(), "y/one.cc");
    // Status 3 keeps a missing flag apart from the conflict expected next, which exits with 1.
    if (FindCommandLineFlag("rt_base_only") == nullptr) _exit(3);
    RegisterCommandLineFlag(NewFlag<int>("rt_base_differs", "x/one.cc")->Impl(), "x/two.cc");
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output,
            "ERROR: Inconsistency between flag object and registration for flag "
            "'rt_base_differs', likely due to duplicate flags or an ODR violation. Relevant "
            "files: one.cc and two.cc\n");
}

TEST_CASE("After finalisation, late flags are still found and visited last (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    // Moves the flags registered so far into a vector sorted by name and empties the map. Flags
    // registered later go into the map, so lookups and visits have to cover both.
    FinalizeRegistry();
    FinalizeRegistry();  // the second call changes nothing
    if (FindCommandLineFlag("rt_int") == nullptr) _exit(3);
    RegisterCommandLineFlag(NewFlag<int>("rt_late", __FILE__)->Impl(), __FILE__);
    // The search in the sorted vector misses this name, and the lookup goes on to the map.
    if (FindCommandLineFlag("rt_late") == nullptr) _exit(4);
    // Finalised flags come in name order, then the late one.
    std::vector<std::string> names;
    ForEachFlag([&](CommandLineFlag& flag) { names.emplace_back(flag.Name()); });
    // The vector is visited before the map, and the map holds just this one flag, so its place at
    // the end is certain. Testing for an empty list first keeps back() and end() - 1 valid.
    if (names.empty() || names.back() != "rt_late") _exit(5);
    // The late flag is left out because it need not fit the order: "rt_late" sorts before
    // "rt_retired_int".
    if (!std::is_sorted(names.begin(), names.end() - 1)) _exit(6);
    if (!GetAllFlags().contains("rt_late")) _exit(7);
  });
  REQUIRE(r.exited);
  // Statuses 3 to 7 each belong to one step above, so a failure tells which step went wrong.
  EXPECT_EQ(r.exit_status, 0);
  // Visiting retired flags for their name and retired state must not report an access.
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace flags_internal
}  // namespace core
