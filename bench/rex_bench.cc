// Searching with Rex against PCRE2 with its JIT, PCRE2 without it, and std::regex, on texts made
// from a seed: MB/s of each and the ratios ours / peer (above 1 means we are faster).
//
// (1) a literal-prefixed pattern, all matches counted, in 1 MiB and 64 MiB of English-like text;
// (2) an alternation of 500 words; (3) (a*)*b and (x+x+)+y on a run of a or x, one other byte and
// then the required byte; (4) a[ab]{20}c on random a/b text whose only match is at its end;
// (3) and (4) at 1 KiB to 1 MiB, doubling, with each doubling's time ratio, (4) also with a new
// Rex for every search; (5) one Rex from 1 to 8 threads, MB/s per thread against one thread's,
// by the wall clock and by each thread's CPU time, beside one Rex per thread.
//
// `rex_bench [cases]` runs only the numbered cases (for example `rex_bench 15`); all by default.
//
// std::regex runs in a forked child under a time cap, so a crash or a stack overflow is reported
// instead of ending the program; a peer that hits its match limit or the cap is reported as such.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rex/rex.h"

namespace {

using Clock = std::chrono::steady_clock;

// A count of matches, or a negative status: the peer failed this way.
constexpr long kMatchLimit = -1;
constexpr long kTimeCap = -2;
constexpr long kCrashed = -3;
constexpr long kOtherError = -4;
constexpr int kTimeCapSeconds = 5;

const char* StatusName(long status) {
  switch (status) {
    case kMatchLimit: return "match limit";
    case kTimeCap: return "time cap";
    case kCrashed: return "crashed";
    default: return "error";
  }
}

// One timed contestant: the best time of its runs so far and its last result.
struct Timed {
  std::function<long()> fn;
  double best = 1e30;
  long result = 0;
  bool done = false;  // failed, or too slow to repeat
};

// Runs the contestants in interleaved rounds, so that a change in machine load during the
// measurement falls on all of them alike; each keeps its best time.
void RunInterleaved(std::vector<Timed*> contestants, int rounds) {
  for (int i = 0; i < rounds; i++) {
    for (Timed* t : contestants) {
      if (t->done) continue;
      auto start = Clock::now();
      t->result = t->fn();
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      t->best = std::min(t->best, s);
      if (t->result < 0 || s > kTimeCapSeconds / 4.0) t->done = true;
    }
  }
}

std::string EnglishText(size_t size, uint32_t seed, const std::vector<std::string>& words) {
  std::mt19937 rng(seed);
  std::string t;
  t.reserve(size + 32);
  while (t.size() < size) {
    const std::string& w = words[rng() % words.size()];
    t += w;
    uint32_t r = rng() % 16;
    t += r == 0 ? ". " : r == 1 ? ", " : r == 2 ? "\n" : " ";
  }
  t.resize(size);
  return t;
}

std::vector<std::string> Words(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz";
  std::vector<std::string> words;
  while (static_cast<int>(words.size()) < n) {
    int len = 2 + static_cast<int>(rng() % 8);
    std::string w;
    for (int i = 0; i < len; i++) w += kLetters[std::min<uint32_t>(rng() % 26, rng() % 26)];
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  return words;
}

long CountOurs(const Rex& re, const std::string& text) {
  long n = 0;
  size_t pos = 0;
  std::string_view m;
  while (pos <= text.size() && re.Match(text, pos, text.size(), Rex::kAnchorNone, &m, 1)) {
    n++;
    size_t end = m.data() + m.size() - text.data();
    pos = m.empty() ? end + 1 : end;
  }
  return n;
}

class Pcre2 {
 public:
  Pcre2(const std::string& pattern, bool jit) : jit_(jit) {
    int error;
    PCRE2_SIZE offset;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                          &error, &offset, nullptr);
    if (code_ != nullptr && jit_) jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    data_ = pcre2_match_data_create(4, nullptr);
  }
  ~Pcre2() {
    pcre2_match_data_free(data_);
    if (code_ != nullptr) pcre2_code_free(code_);
  }
  bool jit() const { return jit_; }

  long Count(const std::string& text) {
    if (code_ == nullptr) return kOtherError;
    long n = 0;
    PCRE2_SIZE pos = 0;
    for (;;) {
      int rc = jit_ ? pcre2_jit_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                      text.size(), pos, 0, data_, nullptr)
                    : pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                  pos, 0, data_, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) return n;
      if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
          rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        return kMatchLimit;
      }
      if (rc < 0) return kOtherError;
      n++;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
      if (pos > text.size()) return n;
    }
  }

 private:
  bool jit_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// std::regex in a forked child under the time cap; the child writes its seconds and count.
double StdRegexSeconds(const std::string& pattern, const std::string& text, long* result) {
  int fds[2];
  if (pipe(fds) != 0) {
    *result = kOtherError;
    return 0;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kTimeCapSeconds);
    std::regex re(pattern, std::regex::ECMAScript);
    auto start = Clock::now();
    long n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
         it != std::sregex_iterator(); ++it) {
      n++;
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    char buf[64];
    int len = std::snprintf(buf, sizeof(buf), "%.9f %ld", s, n);
    if (write(fds[1], buf, len) != len) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  ssize_t got = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    *result = WTERMSIG(status) == SIGALRM ? kTimeCap : kCrashed;
    return 0;
  }
  double s = 0;
  if (got <= 0 || std::sscanf(buf, "%lf %ld", &s, result) != 2) *result = kOtherError;
  return s;
}

// Prints one line: ours and every peer in MB/s with the ratio ours / peer. Returns our seconds.
// A peer in `given_up` (a failure at a smaller size) is not run again.
// `jit_goal`, when above 0, is the ratio to the JIT peer the line is meant to reach.
double Line(const std::string& what, const std::string& pattern, const std::string& text,
            bool with_std_regex, bool* given_up = nullptr, double jit_goal = 0) {
  Rex re(pattern);
  if (!re.ok()) {
    std::printf("%s: our pattern did not compile\n", what.c_str());
    return 0;
  }
  const double mb = text.size() / 1e6;
  const int rounds = text.size() > (16u << 20) ? 3 : text.size() < (64u << 10) ? 50 : 20;
  Pcre2 jit(pattern, true);
  Pcre2 interp(pattern, false);
  Timed ours{[&] { return CountOurs(re, text); }};
  Timed peers[2] = {{[&] { return jit.Count(text); }}, {[&] { return interp.Count(text); }}};
  std::vector<Timed*> contestants = {&ours};
  for (int k = 0; k < 2; k++) {
    if ((given_up != nullptr && given_up[k]) || (k == 0 && !jit.jit())) continue;
    contestants.push_back(&peers[k]);
  }
  RunInterleaved(contestants, rounds);
  std::printf("%-34s ours %9.1f MB/s (%ld matches)", what.c_str(), mb / ours.best, ours.result);
  const char* names[] = {"peer-jit", "peer-interp", "std::regex"};
  for (int k = 0; k < 3; k++) {
    long n;
    double s;
    if (given_up != nullptr && given_up[k]) {
      std::printf(" | %s: -", names[k]);
      continue;
    }
    if (k == 0 && !jit.jit()) {
      std::printf(" | %s: no JIT", names[k]);
      continue;
    }
    if (k < 2) {
      n = peers[k].result;
      s = peers[k].best;
    } else {
      if (!with_std_regex) continue;
      s = StdRegexSeconds(pattern, text, &n);
    }
    if (n < 0) {
      std::printf(" | %s: %s", names[k], StatusName(n));
      if (given_up != nullptr) given_up[k] = true;
      continue;
    }
    if (n != ours.result) std::printf(" [count %ld differs]", n);
    std::printf(" | %s %9.1f MB/s ratio %6.2f", names[k], mb / s, s / ours.best);
  }
  if (jit_goal > 0) std::printf("   goal >= %.2f of peer-jit", jit_goal);
  std::printf("\n");
  std::fflush(stdout);
  return ours.best;
}

void Doubling(const std::string& name, const std::string& pattern,
              const std::function<std::string(size_t)>& make_text, double jit_goal = 0) {
  double previous = 0;
  bool given_up[3] = {};
  for (size_t size = 1 << 10; size <= (1u << 20); size *= 2) {
    std::string text = make_text(size);
    double s = Line(name + " " + std::to_string(size >> 10) + " KiB", pattern, text,
                    size <= (64u << 10), given_up, jit_goal);
    if (previous > 0) std::printf("    doubling cost x%.2f\n", s / previous);
    previous = s;
  }
}

// The same doubling, each timed search on a Rex built just before it, so that its DFA starts with
// an empty cache: every size pays for the states it makes, as a search does whose states no
// earlier search left behind. Only ours: the peers keep nothing between searches.
void DoublingFreshRex(const std::string& name, const std::string& pattern,
                      const std::function<std::string(size_t)>& make_text) {
  double previous = 0;
  for (size_t size = 1 << 10; size <= (1u << 20); size *= 2) {
    std::string text = make_text(size);
    const int runs = size < (64u << 10) ? 20 : 5;
    double best = 1e30;
    long n = 0;
    for (int i = 0; i < runs; i++) {
      Rex re(pattern);
      auto start = Clock::now();
      n = CountOurs(re, text);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("%-34s ours %9.1f MB/s (%ld matches)\n",
                (name + " " + std::to_string(size >> 10) + " KiB").c_str(), size / 1e6 / best, n);
    if (previous > 0) std::printf("    doubling cost x%.2f\n", best / previous);
    previous = best;
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cases = argc > 1 ? argv[1] : "12345";
  auto run = [&](char c) { return cases.find(c) != std::string::npos; };
  std::vector<std::string> words = Words(2000, 1);

  // (1) A literal-prefixed pattern.
  const std::string prefixed = "hello [a-z]+";
  std::vector<std::string> hello_words = words;
  for (int i = 0; i < 40; i++) hello_words.push_back("hello");
  for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
    if (!run('1')) break;
    std::string text = EnglishText(size, 2, hello_words);
    Line("(1) prefixed " + std::to_string(size >> 20) + " MiB", prefixed, text,
         size <= (1u << 20));
  }

  // (2) An alternation of 500 words.
  std::string alternation;
  for (int i = 0; i < 500; i++) alternation += (i > 0 ? "|" : "") + words[i * 4];
  if (run('2')) Line("(2) 500 words 1 MiB", alternation, EnglishText(1 << 20, 3, words), true);

  // (3) Nested repetitions; the required byte comes after one other byte.
  if (run('3')) {
    Doubling("(3) (a*)*b", "(a*)*b",
             [](size_t n) { return std::string(n - 2, 'a') + "cb"; });
    Doubling("(3) (x+x+)+y", "(x+x+)+y",
             [](size_t n) { return std::string(n - 2, 'x') + "zy"; });
  }

  // (4) A pattern whose DFA has about 2^21 states: the cache is reset over and over. With one Rex
  // searched repeatedly, a text whose states all fit the cache finds them made by the previous
  // search; past that size every search makes its states anew. The fresh-Rex series measures
  // every size that way.
  auto thrash_text = [](size_t n) {
    std::mt19937 rng(4);
    std::string t;
    for (size_t i = 0; i + 1 < n; i++) t += "ab"[rng() & 1];
    t[n - 22] = 'a';
    return t + "c";
  };
  if (run('4')) {
    Doubling("(4) a[ab]{20}c", "a[ab]{20}c", thrash_text, 0.5);
    DoublingFreshRex("(4) a[ab]{20}c fresh Rex", "a[ab]{20}c", thrash_text);
  }

  // (5) One Rex from several threads, and as a control one Rex per thread, which shares nothing
  // but the machine. Wall-clock speed per thread falls as soon as the threads outnumber the CPUs
  // that other work leaves free; speed per second of the thread's own CPU time falls only when the
  // threads slow each other down (shared cache lines, locks), which is what the goal is about.
  if (run('5')) {
    std::string text = EnglishText(1 << 20, 5, hello_words);
    Rex re(prefixed);
    // Enough rounds that each thread searches for a few hundred milliseconds: with fewer, thread
    // start-up and stagger decide the figure.
    const int kRounds = 1000;
    for (bool shared : {true, false}) {
      double one_wall = 0;
      double one_cpu = 0;
      for (int threads = 1; threads <= 8; threads *= 2) {
        auto start = Clock::now();
        std::vector<std::thread> pool;
        std::vector<long> counts(threads);
        std::vector<double> cpu_seconds(threads);
        for (int t = 0; t < threads; t++) {
          pool.emplace_back([&, t] {
            Rex own(shared ? "" : prefixed);
            const Rex& use = shared ? re : own;
            timespec a, b;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            for (int r = 0; r < kRounds; r++) counts[t] += CountOurs(use, text);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            cpu_seconds[t] = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
          });
        }
        for (std::thread& t : pool) t.join();
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        double per_thread = kRounds * text.size() / 1e6 / s;
        double cpu = 0;
        for (double c : cpu_seconds) cpu += c;
        double per_cpu_second = kRounds * text.size() / 1e6 * threads / cpu;
        if (threads == 1) {
          one_wall = per_thread;
          one_cpu = per_cpu_second;
        }
        std::printf("(5) %d threads, %s: %9.1f MB/s per thread, %.2f of one thread's; "
                    "%9.1f MB per CPU second, %.2f of one thread's%s\n",
                    threads, shared ? "one Rex" : "a Rex each", per_thread,
                    per_thread / one_wall, per_cpu_second, per_cpu_second / one_cpu,
                    shared && threads == 8 ? "   goal >= 0.85" : "");
      }
    }
  }
  return 0;
}
