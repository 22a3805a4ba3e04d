/*
 * Exercises typed flags through GetFlag and SetFlag, through the text interface found by name, and
 * through PrivateHandleAccessor and the raw storage words. The flags are defined at file scope, so
 * the cases share them within one process. A case that stores to a flag either holds a
 * FlagsRestored, uses a flag of its own, or does the store in a child process, whose output and
 * exit status it then checks. Pair and Picky bring their own CoreParseFlag and CoreUnparseFlag in
 * their namespace.
 */
#include "core/flags/flag.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/flags/reflection.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_split.h"
#include "core/time/duration.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace flag_test {

// A value wider than one word: stored in sequence-locked words. Its two halves are always equal
// in the values the tests write, so a torn read shows.
struct Pair {
  int64_t a;
  int64_t b;
  bool operator==(const Pair&) const = default;
};
// Accepts exactly two parts, so "1" and "1:2:3" are both refused. A failure in the second half
// leaves p->a already overwritten, so a caller must drop *p when the result is false, as TryParse
// does with its tentative value. A message from a half's own parser is replaced by the common one.
bool CoreParseFlag(std::string_view text, Pair* p, std::string* error) {
  std::vector<std::string_view> parts = core::StrSplit(text, ':');
  if (parts.size() != 2 || !core::flags_internal::CoreParseFlag(parts[0], &p->a, error) ||
      !core::flags_internal::CoreParseFlag(parts[1], &p->b, error)) {
    *error = "want a:b";
    return false;
  }
  return true;
}
std::string CoreUnparseFlag(const Pair& p) { return core::StrCat(p.a, ":", p.b); }

// A type whose negative values print in a form its parser refuses.
struct Picky {
  int v;
};
// Writes p->v before testing the sign, so -4 ends up in *p although the result is false.
bool CoreParseFlag(std::string_view text, Picky* p, std::string* error) {
  return core::flags_internal::CoreParseFlag(text, &p->v, error) && p->v >= 0;
}
std::string CoreUnparseFlag(const Picky& p) { return core::StrCat(p.v); }

}  // namespace flag_test

CORE_FLAG(bool, ft_bool, false, "a bool");
CORE_FLAG(bool, ft_bool_true, true, "a bool that starts true");
CORE_FLAG(int, ft_int, 7, "an int");
CORE_FLAG(int64_t, ft_int64, -5, "an int64");
CORE_FLAG(uint64_t, ft_uint64, 18446744073709551615u, "a uint64");
CORE_FLAG(double, ft_double, 2.5, "a double");
CORE_FLAG(std::string, ft_string, "abc", "a string");
// The outer parentheses keep the comma inside the braces from splitting the macro argument.
CORE_FLAG(std::vector<std::string>, ft_list, (std::vector<std::string>{"x", "y"}), "a list");
CORE_FLAG(core::Duration, ft_duration, core::Seconds(5), "a duration");
CORE_FLAG(core::LogSeverity, ft_severity, core::LogSeverity::kWarning, "a severity");
CORE_FLAG(flag_test::Pair, ft_pair, (flag_test::Pair{1, 1}), "two words");
// The default is given as a value and not as text, so one that CoreParseFlag refuses can stand
// here and gives the round-trip case below something to report.
CORE_FLAG(flag_test::Picky, ft_picky, (flag_test::Picky{-1}), "defaults to what it refuses");
CORE_FLAG(int, ft_untouched_int, 3, "read only by the init test");
CORE_FLAG(int64_t, ft_untouched_int64, 4, "read only by the init test");
CORE_FLAG(bool, ft_untouched_bool, false, "read only by the init test");
CORE_FLAG(int, ft_modes, 10, "for the setting modes");
CORE_FLAG(std::string, ft_state, "saved", "for saved states");
CORE_FLAG(int, ft_state_int, 1, "for saved states");

int NonConstantDefault() { return 99; }
CORE_FLAG(int, ft_runtime_default, NonConstantDefault(), "default computed at start-up");

// These counters have constant initialisation, so they are ready before the dynamic initialisation
// that registers ft_callback and already runs its callback once.
std::atomic<int> callback_calls{0};
std::atomic<int> callback_seen_value{0};
void OnCallbackFlag();
CORE_FLAG(int, ft_callback, 1, "has a callback").OnUpdate(&OnCallbackFlag);
// Reads its own flag: the flag's lock is not held while a callback runs.
void OnCallbackFlag() {
  callback_calls++;
  callback_seen_value = core::GetFlag(FLAGS_ft_callback);
}

CORE_DECLARE_FLAG(int, ft_declared_elsewhere);
CORE_FLAG(int, ft_declared_elsewhere, 12, "declared before it is defined");

namespace core {
namespace flags_internal {
namespace {

template <typename T>
FlagImpl& Impl(Flag<T>& flag) {
  return flag.Impl();
}

// Gives the named flags back their values and marks when the test case ends, however it ends, so
// that the cases that read defaults pass in any order.
class FlagsRestored {
 public:
  // Takes the snapshots, so it has to be constructed before the case changes a flag. Each name
  // must belong to a registered flag, because the lookup result is dereferenced at once.
  explicit FlagsRestored(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      states_.push_back(PrivateHandleAccessor::SaveState(*FindCommandLineFlag(name)));
    }
  }
  ~FlagsRestored() {
    for (auto& state : states_) state->Restore();
  }

 private:
  std::vector<std::unique_ptr<FlagStateInterface>> states_;
};

// These are compile-time checks; the body does nothing when run. bool, int and LogSeverity leave
// room in the eight-byte word for an init byte behind the value, while int64_t and double fill the
// word. Duration and Pair take more than one word, and string and vector own memory, so they
// cannot be copied as plain words.
TEST_CASE("Storage kinds follow the value type") {
  static_assert(StorageKind<bool>() == FlagStorageKind::kWordAndInitBit);
  static_assert(StorageKind<int>() == FlagStorageKind::kWordAndInitBit);
  static_assert(StorageKind<LogSeverity>() == FlagStorageKind::kWordAndInitBit);
  static_assert(StorageKind<int64_t>() == FlagStorageKind::kAtomicWord);
  static_assert(StorageKind<double>() == FlagStorageKind::kAtomicWord);
  static_assert(StorageKind<Duration>() == FlagStorageKind::kSeqLockedWords);
  static_assert(StorageKind<flag_test::Pair>() == FlagStorageKind::kSeqLockedWords);
  static_assert(StorageKind<std::string>() == FlagStorageKind::kLockedBuffer);
  static_assert(StorageKind<std::vector<std::string>>() == FlagStorageKind::kLockedBuffer);
}

// The three flags belong to this case, since a read or store elsewhere would initialise them
// before the raw words are looked at. The expected words assume little-endian byte order.
TEST_CASE("The first read of a flag runs its initialisation and yields the default") {
  // Constant-initialised images: nothing ran yet for these flags.
  REQUIRE_EQ(Impl(FLAGS_ft_untouched_bool).OneWordValue().load(), 0);
  // An int64_t leaves no spare byte for a mark, so a reserved value stands for a flag not yet
  // initialised.
  REQUIRE_EQ(Impl(FLAGS_ft_untouched_int64).OneWordValue().load(), kUninitializedFlagValue);

  EXPECT_EQ(GetFlag(FLAGS_ft_untouched_bool), false);
  // false plus the init byte: the lock-free read can tell it from "not initialised".
  EXPECT_EQ(Impl(FLAGS_ft_untouched_bool).OneWordValue().load(), 256);
  EXPECT_EQ(GetFlag(FLAGS_ft_untouched_int64), 4);
  EXPECT_EQ(Impl(FLAGS_ft_untouched_int64).OneWordValue().load(), 4);
  EXPECT_EQ(GetFlag(FLAGS_ft_untouched_int), 3);
  // The value takes bytes 0 to 3 and the init byte is byte 4, so the word is 3 + 4294967296 =
  // 4294967299.
  EXPECT_EQ(Impl(FLAGS_ft_untouched_int).OneWordValue().load(), 3 + (int64_t{1} << 32));
}

// Reads the defaults, stores new values and reads them back typed, then compares text forms. The
// text table shows the values stored in the middle, so the parts have to stay in this order.
TEST_CASE("Every built-in type reads its default and stores what SetFlag gives it") {
  // Names every flag the case stores to; ft_runtime_default and ft_declared_elsewhere are only
  // read and need no entry.
  FlagsRestored restored({"ft_bool", "ft_bool_true", "ft_int", "ft_int64", "ft_uint64", "ft_double",
                          "ft_string", "ft_list", "ft_duration", "ft_severity", "ft_pair"});
  EXPECT_EQ(GetFlag(FLAGS_ft_bool), false);
  EXPECT_EQ(GetFlag(FLAGS_ft_bool_true), true);
  EXPECT_EQ(GetFlag(FLAGS_ft_int), 7);
  EXPECT_EQ(GetFlag(FLAGS_ft_int64), -5);
  EXPECT_EQ(GetFlag(FLAGS_ft_uint64), UINT64_MAX);
  EXPECT_EQ(GetFlag(FLAGS_ft_double), 2.5);
  EXPECT_EQ(GetFlag(FLAGS_ft_string), "abc");
  EXPECT_EQ(GetFlag(FLAGS_ft_list), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(GetFlag(FLAGS_ft_duration), Seconds(5));
  EXPECT_EQ(GetFlag(FLAGS_ft_severity), LogSeverity::kWarning);
  EXPECT_EQ(GetFlag(FLAGS_ft_pair), (flag_test::Pair{1, 1}));
  EXPECT_EQ(GetFlag(FLAGS_ft_runtime_default), 99);
  EXPECT_EQ(GetFlag(FLAGS_ft_declared_elsewhere), 12);

  SetFlag(&FLAGS_ft_bool, true);
  SetFlag(&FLAGS_ft_bool_true, false);
  SetFlag(&FLAGS_ft_int, -8);
  SetFlag(&FLAGS_ft_int64, int64_t{1} << 40);
  SetFlag(&FLAGS_ft_uint64, 3u);
  SetFlag(&FLAGS_ft_double, -0.125);
  SetFlag(&FLAGS_ft_string, "a longer string that does not fit a small buffer");
  SetFlag(&FLAGS_ft_list, std::vector<std::string>{});
  SetFlag(&FLAGS_ft_duration, Milliseconds(1500));
  SetFlag(&FLAGS_ft_severity, LogSeverity::kFatal);
  // The halves differ here, so a swap between them would show in the typed value and in the text
  // -2:3.
  SetFlag(&FLAGS_ft_pair, flag_test::Pair{-2, 3});

  EXPECT_EQ(GetFlag(FLAGS_ft_bool), true);
  EXPECT_EQ(GetFlag(FLAGS_ft_bool_true), false);
  EXPECT_EQ(GetFlag(FLAGS_ft_int), -8);
  EXPECT_EQ(GetFlag(FLAGS_ft_int64), int64_t{1} << 40);
  EXPECT_EQ(GetFlag(FLAGS_ft_uint64), 3u);
  EXPECT_EQ(GetFlag(FLAGS_ft_double), -0.125);
  EXPECT_EQ(GetFlag(FLAGS_ft_string), "a longer string that does not fit a small buffer");
  EXPECT_EQ(GetFlag(FLAGS_ft_list), std::vector<std::string>{});
  EXPECT_EQ(GetFlag(FLAGS_ft_duration), Milliseconds(1500));
  EXPECT_EQ(GetFlag(FLAGS_ft_severity), LogSeverity::kFatal);
  EXPECT_EQ(GetFlag(FLAGS_ft_pair), (flag_test::Pair{-2, 3}));

  // The text forms, through the reflection interface.
  const struct {
    const char* name;
    const char* current;
    const char* dflt;
  } kTexts[] = {
      {"ft_bool", "true", "false"},
      {"ft_int", "-8", "7"},
      {"ft_int64", "1099511627776", "-5"},
      {"ft_uint64", "3", "18446744073709551615"},
      {"ft_double", "-0.125", "2.5"},
      {"ft_list", "", "x,y"},
      {"ft_duration", "1.5s", "5s"},
      {"ft_severity", "FATAL", "WARNING"},
      {"ft_pair", "-2:3", "1:1"},
  };
  for (const auto& t : kTexts) {
    CAPTURE(t.name);
    CommandLineFlag* flag = FindCommandLineFlag(t.name);
    REQUIRE(flag != nullptr);
    EXPECT_EQ(flag->CurrentValue(), t.current);
    // SetFlag leaves the default alone, so this is still the text of the value in the flag's
    // definition.
    EXPECT_EQ(flag->DefaultValue(), t.dflt);
    EXPECT(PrivateHandleAccessor::IsModified(*flag));
  }
}

// The steps build on one another and cannot be reordered: the value goes 10, 20, 21, 30, 16, while
// the default goes 10, 20, 21, 40. No other case uses ft_modes, so its state is not put back.
TEST_CASE("ParseFrom in each setting mode") {
  CommandLineFlag& flag = Impl(FLAGS_ft_modes);
  std::string err;

  {  // a failed parse changes nothing in any mode
    for (FlagSettingMode mode : {kSetFlagValue, kSetFlagIfDefault, kSetFlagDefault}) {
      err.clear();
      EXPECT_FALSE(PrivateHandleAccessor::ParseFrom(flag, "ten", mode, kSourceCommandLine, err));
      EXPECT_EQ(err, "Illegal value 'ten' specified for flag 'ft_modes'");
      EXPECT_EQ(GetFlag(FLAGS_ft_modes), 10);
      EXPECT_EQ(flag.DefaultValue(), "10");
      EXPECT_FALSE(PrivateHandleAccessor::IsModified(flag));
      EXPECT_FALSE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));
    }
    // A parser's own explanation follows the common text.
    EXPECT_FALSE(FindCommandLineFlag("ft_severity")->ParseFrom("verbose", &err));
    EXPECT_EQ(err,
              "Illegal value 'verbose' specified for flag 'ft_severity'; only integers, "
              "core::LogSeverity enumerators, and DFATAL are accepted");
  }

  {  // ValidateInputValue answers without changing the flag
    EXPECT(PrivateHandleAccessor::ValidateInputValue(flag, "-3"));
    EXPECT_FALSE(PrivateHandleAccessor::ValidateInputValue(flag, "3.5"));
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 10);
    EXPECT_FALSE(PrivateHandleAccessor::IsModified(flag));
  }

  {  // set-default on an unmodified flag moves the value with it and stays unmodified
    REQUIRE(PrivateHandleAccessor::ParseFrom(flag, "20", kSetFlagDefault, kSourceProgrammatic,
                                             err));
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 20);
    EXPECT_EQ(flag.DefaultValue(), "20");
    // The next step needs this mark to be clear: a second default moves the value again just
    // because the flag still counts as unmodified.
    EXPECT_FALSE(PrivateHandleAccessor::IsModified(flag));
    // A second new default replaces the first one.
    REQUIRE(PrivateHandleAccessor::ParseFrom(flag, "21", kSetFlagDefault, kSourceProgrammatic,
                                             err));
    EXPECT_EQ(flag.DefaultValue(), "21");

    // Set-if-default applies only while nothing was stored.
    REQUIRE(PrivateHandleAccessor::ParseFrom(flag, "30", kSetFlagIfDefault,
                                             kSourceProgrammatic, err));
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 30);
    EXPECT(PrivateHandleAccessor::IsModified(flag));
    err.clear();
    // The flag is modified by now, so the call returns true before parsing, and even "bad" gives
    // no error.
    EXPECT(PrivateHandleAccessor::ParseFrom(flag, "bad", kSetFlagIfDefault, kSourceProgrammatic,
                                            err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 30);

    // Set-default on a modified flag keeps the value.
    REQUIRE(PrivateHandleAccessor::ParseFrom(flag, "40", kSetFlagDefault, kSourceProgrammatic,
                                             err));
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 30);
    EXPECT_EQ(flag.DefaultValue(), "40");

    // Only a command-line value marks the flag as given there.
    EXPECT_FALSE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));
    // The 0x prefix is read as hexadecimal, so the value is 16. The mark needs both this mode and
    // this source: kSetFlagValue with kSourceCommandLine.
    REQUIRE(PrivateHandleAccessor::ParseFrom(flag, "0x10", kSetFlagValue, kSourceCommandLine,
                                             err));
    EXPECT_EQ(GetFlag(FLAGS_ft_modes), 16);
    EXPECT(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));
  }
}

TEST_CASE("A parse starts from the default, not from the current value") {
  FlagsRestored restored({"ft_list"});
  // A list parse replaces the whole list; the tentative value starts as the default {x, y}.
  CommandLineFlag* flag = FindCommandLineFlag("ft_list");
  std::string err;
  // A parser that appended to what it was given would yield x, y, p, q, r here.
  REQUIRE(flag->ParseFrom("p,q,r", &err));
  EXPECT_EQ(GetFlag(FLAGS_ft_list), (std::vector<std::string>{"p", "q", "r"}));
}

// The counts are absolute, so the case holds once per process and no other case may store to
// ft_callback.
TEST_CASE("Update callbacks run at registration and after every store") {
  EXPECT_EQ(callback_calls.load(), 1);  // once when the flag was registered
  SetFlag(&FLAGS_ft_callback, 5);
  EXPECT_EQ(callback_calls.load(), 2);
  EXPECT_EQ(callback_seen_value.load(), 5);
  std::string err;
  EXPECT_FALSE(FindCommandLineFlag("ft_callback")->ParseFrom("x", &err));
  EXPECT_EQ(callback_calls.load(), 2);  // a failed parse stores nothing
  EXPECT(FindCommandLineFlag("ft_callback")->ParseFrom("6", &err));
  EXPECT_EQ(callback_calls.load(), 3);
  EXPECT_EQ(callback_seen_value.load(), 6);
}

TEST_CASE("Saved states restore value and marks, and only after a change") {
  CommandLineFlag* flag = FindCommandLineFlag("ft_state");
  // ft_state must be untouched when the case starts, since the marks expected after the restore
  // are the ones in this snapshot.
  std::unique_ptr<FlagStateInterface> saved = PrivateHandleAccessor::SaveState(*flag);
  auto& state = static_cast<FlagState&>(*saved);

  EXPECT_FALSE(Impl(FLAGS_ft_state).RestoreState(state));  // nothing was stored since

  std::string err;
  REQUIRE(PrivateHandleAccessor::ParseFrom(*flag, "changed", kSetFlagValue, kSourceCommandLine,
                                           err));
  REQUIRE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag));
  // The parse above raised the modification count, so it differs from the saved one. RestoreState
  // puts the value back first and the marks after it.
  EXPECT(Impl(FLAGS_ft_state).RestoreState(state));
  EXPECT_EQ(GetFlag(FLAGS_ft_state), "saved");
  EXPECT_FALSE(PrivateHandleAccessor::IsModified(*flag));
  EXPECT_FALSE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag));

  // A one-word flag keeps its init byte across a restore.
  std::unique_ptr<FlagStateInterface> int_saved =
      PrivateHandleAccessor::SaveState(Impl(FLAGS_ft_state_int));
  SetFlag(&FLAGS_ft_state_int, 2);
  int_saved->Restore();
  EXPECT_EQ(GetFlag(FLAGS_ft_state_int), 1);
  // Bytes 1 0 0 0 followed by the init byte 1 give 1 + 4294967296 = 4294967297.
  EXPECT_EQ(Impl(FLAGS_ft_state_int).OneWordValue().load(), 1 + (int64_t{1} << 32));
}

TEST_CASE("Restore logs the restored value only when it changed something (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    std::unique_ptr<FlagStateInterface> saved =
        PrivateHandleAccessor::SaveState(Impl(FLAGS_ft_duration));
    saved->Restore();  // no change in between: silent
    SetFlag(&FLAGS_ft_duration, Seconds(9));
    saved->Restore();
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("Restore saved value of ft_duration to: "), std::string::npos);
  // The first and the last occurrence coincide, so the message appears once; the check above rules
  // out that both are npos.
  EXPECT_EQ(r.output.find("Restore saved value"), r.output.rfind("Restore saved value"));
}

// The cast acts as a declaration with the wrong type in another source file would. The mismatch
// ends the process, so the store has to happen in a child.
TEST_CASE("Setting a flag through a declaration of another type is fatal (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    auto* wrong = reinterpret_cast<Flag<int64_t>*>(&FLAGS_ft_int);
    SetFlag(wrong, int64_t{1});
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Flag 'ft_int' is defined as one type and declared as another"),
            std::string::npos);
}

TEST_CASE("Values that do not survive their text form are logged but stored (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    SetFlag(&FLAGS_ft_picky, flag_test::Picky{-4});
    // A status of 3 tells a value that was not stored apart from other failures.
    if (GetFlag(FLAGS_ft_picky).v != -4) _exit(3);
    PrivateHandleAccessor::CheckDefaultValueParsingRoundtrip(Impl(FLAGS_ft_picky));
    PrivateHandleAccessor::CheckDefaultValueParsingRoundtrip(Impl(FLAGS_ft_int));  // silent
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("Attempt to set flag 'ft_picky' to invalid value -4"),
            std::string::npos);
  EXPECT_NE(r.output.find("Flag ft_picky (from "), std::string::npos);
  EXPECT_NE(r.output.find("): string form of default value '-1' could not be parsed; error="),
            std::string::npos);
  EXPECT_EQ(r.output.find("Flag ft_int "), std::string::npos);
}

// Pair goes through the sequence lock and the string through the locked buffer, so both multi-word
// paths run against three concurrent readers. The readers count mismatches in torn, and the main
// thread checks the count after joining them.
TEST_CASE("Readers never see a half-written value while writers store") {
  FlagsRestored restored({"ft_pair", "ft_string"});
  constexpr int kWrites = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  SetFlag(&FLAGS_ft_pair, flag_test::Pair{0, 0});
  SetFlag(&FLAGS_ft_string, "abc");
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        flag_test::Pair p = GetFlag(FLAGS_ft_pair);
        std::string s = GetFlag(FLAGS_ft_string);
        if (p.a != p.b) torn++;
        if (s != "abc" && s != std::string(64, 'z')) torn++;
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    SetFlag(&FLAGS_ft_pair, flag_test::Pair{i, i});
    // Stores a string on every 16th round, 1250 times in all: round 0 stores 64 letters z, round
    // 16 stores abc, round 32 the letters again. The change of length and letters makes a mixed
    // copy visible.
    if (i % 16 == 0) SetFlag(&FLAGS_ft_string, (i / 16) % 2 ? "abc" : std::string(64, 'z'));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last round stored {19999, 19999}, which must be what remains once the writer is finished.
  EXPECT_EQ(GetFlag(FLAGS_ft_pair), (flag_test::Pair{kWrites - 1, kWrites - 1}));
}

}  // namespace
}  // namespace flags_internal
}  // namespace core
