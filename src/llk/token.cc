/*
 * Implements the token accessors and sets up the two shared tokens before any dynamic
 * initialisation. Each is a static object behind a static record, and the public references point
 * at those records, so they can be used from other static initialisers.
 */
#include "llk/token.h"

#include <string>

namespace llk {
namespace {

constinit Token bad_token_object(kInvalidTokenType);
constinit Token eof_token_object(kEofTokenType);
// The permanent count keeps Down from ever reaching Destroy, which would delete objects that did
// not come from new.
constinit RefCount<Token>::Record bad_token_record{&bad_token_object, RefCount<Token>::kPermanent};
constinit RefCount<Token>::Record eof_token_record{&eof_token_object, RefCount<Token>::kPermanent};

}  // namespace

constinit const RefCount<Token> Token::badToken =
    RefCount<Token>(RefCount<Token>::FromRecord{}, &bad_token_record);
constinit const RefCount<Token> Token::eofToken =
    RefCount<Token>(RefCount<Token>::FromRecord{}, &eof_token_record);
constinit const RefCount<Token> nullToken;

int Token::getColumn() const { return 0; }
int Token::getLine() const { return 0; }
std::string Token::getText() const { return "<no text>"; }
int Token::getType() const { return type; }
void Token::setColumn(int) {}
void Token::setLine(int) {}
void Token::setText(const std::string&) {}
void Token::setType(int t) { type = t; }

std::string Token::toString() const {
  return "[\"" + getText() + "\",<" + std::to_string(getType()) + ">]";
}

int CommonToken::getColumn() const { return column; }
int CommonToken::getLine() const { return line; }
std::string CommonToken::getText() const { return text; }
void CommonToken::setColumn(int c) { column = c; }
void CommonToken::setLine(int l) { line = l; }
void CommonToken::setText(const std::string& t) { text = t; }

std::string CommonToken::toString() const {
  return "[\"" + text + "\",<" + std::to_string(getType()) + ">,line=" + std::to_string(line) +
         ",column=" + std::to_string(column) + "]";
}

RefCount<Token> CommonToken::factory() { return RefCount<Token>::Make<CommonToken>(); }

}  // namespace llk
