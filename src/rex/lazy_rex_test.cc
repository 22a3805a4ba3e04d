// Pattern objects shared between threads: LazyRex built on first use from many threads at once,
// and one Rex matched from many threads.
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rex/rex.h"
#include "testing/test.h"

namespace {

constexpr int kThreads = 8;

const char* const kTexts[] = {"-XX:+UseFoo",      "-XX:-UseBar=1", "-XX:UseFoo=true", "-XX:Other",
                              "-XX:+UseBarBaz",   "-Xmx1g",        "",                "-XX:+UseBar"};

// What each text gives: whether it matches whole and the value group.
std::string Answers(const Rex& re) {
  std::string out;
  for (const char* t : kTexts) {
    // A value other than empty shows what a match does to the argument: the expected answers hold
    // "yes:;" for "-XX:+UseFoo", so a group that took no part overwrites "unset" with an empty
    // string.
    std::string value = "unset";
    Rex::Arg arg(&value);
    const Rex::Arg* args[] = {&arg};
    bool matched = Rex::FullMatchN(t, re, args, 1);
    out += std::string(matched ? "yes:" : "no:") + (matched ? value : "") + ";";
  }
  return out;
}

TEST_CASE("A LazyRex used first by many threads at once is built once") {
  static LazyRex lazy = {"\\-XX:[+-]?(?:UseFoo|UseBar)(=.*)?"};
  // Holds every thread until all eight have arrived, so that their first calls of get() overlap.
  std::latch start(kThreads);
  // Sized before the threads start; each thread writes only its own slot, so no lock is needed,
  // and the slots are read only after the joins.
  std::vector<const Rex*> seen(kThreads);
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = lazy.get();
      answers[i] = Answers(*lazy);
    });
  }
  for (std::thread& t : threads) t.join();

  Rex alone("\\-XX:[+-]?(?:UseFoo|UseBar)(=.*)?");
  std::string want = Answers(alone);
  // One entry per text, in the order of kTexts: "-XX:-UseBar=1" gives "yes:=1;", while
  // "-XX:+UseBarBaz" gives "no:;" because only "=" or the end may follow UseBar.
  EXPECT_EQ(want, "yes:;yes:=1;yes:=true;no:;no:;no:;no:;yes:;");
  for (int i = 0; i < kThreads; i++) {
    CAPTURE(i);
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(answers[i], want);
  }
  EXPECT(lazy->ok());
  EXPECT_EQ(lazy->options().encoding(), Rex::Options::kEncodingUTF8);
}

TEST_CASE("A LazyRex takes its canned options") {
  // The lone byte E9 is a whole character in Latin-1 but not valid UTF-8, so the match depends on
  // the canned encoding.
  static LazyRex latin1 = {"\xE9+", Rex::kCannedLatin1};
  static LazyRex bad = {"a(", Rex::kCannedQuiet};
  EXPECT(Rex::FullMatchN("\xE9\xE9", *latin1, nullptr, 0));
  EXPECT_FALSE(bad->ok());
  EXPECT_FALSE(bad->options().report_errors());
}

TEST_CASE("One Rex matched from many threads gives each the answers it gets alone") {
  Rex re("(\\w+)@(\\w+)\\.(com|org)|(\\d+)-(\\d+)");
  std::vector<std::string> texts;
  for (int i = 0; i < 64; i++) {
    // Every third text ends its host in ".net", which the first alternative rejects: for i = 3 the
    // unanchored search has to go on to "3-9".
    texts.push_back("user" + std::to_string(i) + "@host" + std::to_string(i * 7) +
                    (i % 3 ? ".com" : ".net") + " and " + std::to_string(i) + "-" +
                    std::to_string(i * i));
  }
  auto run = [&](std::vector<std::string>* out) {
    for (const std::string& text : texts) {
      // Six entries: the whole match and the five groups.
      std::string_view m[6];
      std::string line;
      for (Rex::Anchor anchor : {Rex::kAnchorNone, Rex::kAnchorStart, Rex::kAnchorBoth}) {
        bool matched = re.Match(text, 0, text.size(), anchor, m, 6);
        line += matched ? "+" : "-";
        for (const std::string_view& s : m) {
          // Keeps a group without data apart from one that is merely empty.
          line += s.data() == nullptr ? std::string("null") : std::string(s);
          line += "|";
        }
      }
      out->push_back(line);
    }
  };
  std::vector<std::string> want;
  run(&want);

  std::latch start(kThreads);
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; round++) {
        got[i].clear();
        run(&got[i]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(got[i], want);
}

}  // namespace
