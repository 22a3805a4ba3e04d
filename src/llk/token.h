// Tokens: the units the scanner makes and the parser consumes, shared through `RefCount`.
//
// Token types are ints: 0 invalid, 1 end of input, 3 the tree walker's null node, 4 the first type
// a grammar defines; 2 is never produced. A plain `Token` carries only its type; `CommonToken` adds
// the text and the position of its first character.
#ifndef LLK_TOKEN_H_
#define LLK_TOKEN_H_

#include <string>

#include "llk/ref_count.h"

namespace llk {

inline constexpr int kInvalidTokenType = 0;
inline constexpr int kEofTokenType = 1;
inline constexpr int kNullTreeLookahead = 3;
inline constexpr int kMinUserTokenType = 4;

class Token {
 public:
  constexpr Token() = default;
  explicit constexpr Token(int t) : type(t) {}
  // The text is ignored: a plain token has none.
  Token(int t, const std::string& /*text*/) : type(t) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // The plain token has no position (0) and no text ("<no text>"); its setters do nothing.
  virtual int getColumn() const;
  virtual int getLine() const;
  virtual std::string getText() const;
  virtual int getType() const;
  virtual void setColumn(int c);
  virtual void setLine(int l);
  virtual void setText(const std::string& t);
  virtual void setType(int t);
  // ["<text>",<type>]
  virtual std::string toString() const;
  virtual constexpr ~Token() = default;

  // Permanent references to plain tokens of type 0 and 1, made before any dynamic initialisation.
  static const RefCount<Token> badToken;
  static const RefCount<Token> eofToken;

 private:
  int type = kInvalidTokenType;
};

// The token every scanner makes: type, text, line and column (both 1 until set).
class CommonToken : public Token {
 public:
  CommonToken() = default;
  CommonToken(int t, const std::string& txt) : Token(t), text(txt) {}

  int getColumn() const override;
  int getLine() const override;
  std::string getText() const override;
  void setColumn(int c) override;
  void setLine(int l) override;
  void setText(const std::string& t) override;
  // ["<text>",<type>,line=<line>,column=<column>]
  std::string toString() const override;

  // A new empty token in a new reference; the scanners' default token-object factory.
  static RefCount<Token> factory();

 private:
  int line = 1;
  int column = 1;
  std::string text;
};

// The empty token reference.
extern const RefCount<Token> nullToken;

}  // namespace llk

#endif  // LLK_TOKEN_H_
