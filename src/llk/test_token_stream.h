// Test support: a token stream that hands out scripted tokens, can fail at a chosen call, and
// counts the tokens it made that are still alive.
#ifndef LLK_TEST_TOKEN_STREAM_H_
#define LLK_TEST_TOKEN_STREAM_H_

#include <string>
#include <utility>
#include <vector>

#include "llk/recognition_exceptions.h"
#include "llk/ref_count.h"
#include "llk/token.h"
#include "llk/token_stream.h"

namespace llk {
namespace testing_internal {

// A CommonToken that counts live instances.
class CountedToken : public CommonToken {
 public:
  CountedToken(int type, const std::string& text, int* live)
      : CommonToken(type, text), live_(live) {
    ++*live_;
  }
  ~CountedToken() override { --*live_; }

 private:
  int* live_;
};

class ScriptedTokenStream : public TokenStream {
 public:
  // Hands out (type, text) pairs in order, then end-of-input tokens; the call numbered
  // `fail_at_call` (1-based; 0 never) stores a RecognitionException and returns an empty reference.
  explicit ScriptedTokenStream(std::vector<std::pair<int, std::string>> script,
                               int fail_at_call = 0)
      : script_(std::move(script)), fail_at_call_(fail_at_call) {}

  RefCount<Token> nextToken() override {
    ++calls_;
    if (calls_ == fail_at_call_) {
      SetException(new RecognitionException("stream failed", "", 1, calls_));
      return RefCount<Token>();
    }
    const size_t i = next_++;
    if (i >= script_.size()) return RefCount<Token>(new CountedToken(kEofTokenType, "", &live_));
    RefCount<Token> t(new CountedToken(script_[i].first, script_[i].second, &live_));
    t->setColumn(static_cast<int>(i) + 1);
    return t;
  }

  int calls() const { return calls_; }
  int live() const { return live_; }

 private:
  std::vector<std::pair<int, std::string>> script_;
  int fail_at_call_;
  int calls_ = 0;
  size_t next_ = 0;
  int live_ = 0;
};

}  // namespace testing_internal
}  // namespace llk

#endif  // LLK_TEST_TOKEN_STREAM_H_
