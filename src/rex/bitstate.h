// The bit-state matcher: a depth-first backtracking search over a flat program with an explicit
// job stack, which remembers every (list, text position) pair it has visited in a bitmap so that no
// pair is explored twice. Work is linear in list count x text length; submatches of any number of
// groups are reported. Meant for small programs (those with a list-head table) and short texts
// (within the program's bit-state text limit, which keeps the bitmap at 32 KiB or less).
//
// Thread safety: one matcher serves one search on one thread; the program is only read. Search
// allocates the bitmap, the capture array and the job stack.
#ifndef REX_BITSTATE_H_
#define REX_BITSTATE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rex/prog.h"

namespace rex {

class BitState {
 public:
  // A job stands for (id, p), (id, p + 1), ..., (id, p + rle); a negative id -i means: restore
  // the capture slot of instruction i to p.
  struct Job {
    int id;
    int rle;
    const char* p;
  };

  explicit BitState(Prog* prog);
  BitState(const BitState&) = delete;
  BitState& operator=(const BitState&) = delete;

  // Searches text within context (a null context means the text itself); one call per matcher.
  bool Search(std::string_view text, std::string_view context, bool anchored, bool longest,
              std::string_view* submatch, int nsubmatch);

  // Pushes a job, merging it into the top job when it continues that job's run.
  void Push(int id, const char* p);

  int njob() const { return njob_; }
  const Job& job(int i) const { return job_[i]; }

 private:
  bool ShouldVisit(int id, const char* p);
  bool GrowStack();
  bool TrySearch(int id0, const char* p0);

  Prog* prog_;
  std::string_view text_;
  std::string_view context_;
  bool anchored_ = false;
  bool longest_ = false;
  bool endmatch_ = false;
  std::string_view* submatch_ = nullptr;
  int nsubmatch_ = 0;
  std::unique_ptr<uint64_t[]> visited_;
  std::unique_ptr<const char*[]> cap_;
  int ncap_ = 0;
  std::unique_ptr<Job[]> job_;
  int njob_ = 0;
  int job_capacity_ = 0;
};

}  // namespace rex

#endif  // REX_BITSTATE_H_
