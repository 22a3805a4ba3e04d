// Glob escapes and the translation of a glob into a regular expression.
//
// The glob-special characters are '*', '?', '[' and '\'; ']' is special only inside a bracket
// expression. GlobEscape makes a glob that matches exactly a given text, GlobUnescape turns a glob
// without wildcards back into its text, and GlobToRegexp translates one glob into an anchored
// expression for Rex, in which '*' and '?' never match '/' (unless a double star may) and a
// bracket expression never matches '/'. All functions are pure and thread-safe.
#ifndef UTIL_GLOB_GLOB_H_
#define UTIL_GLOB_GLOB_H_

#include <string>
#include <string_view>

namespace util {

struct GlobOptions {
  // A wildcard at the start of a component may match a leading '.'.
  bool match_leading_dot = false;
  // A wildcard at the start of a component may match a leading '_'.
  bool match_leading_underscore = false;
  // A run of two or more '*' may cross '/'.
  bool match_double_star = false;
};

// `text` with a '\' before every glob-special character.
std::string GlobEscape(std::string_view text);

// Clears *out and stores `glob` with its escapes removed. True when the glob holds no unescaped
// wildcard; a trailing lone '\' is kept and makes the result false.
bool GlobUnescape(std::string_view glob, std::string* out);

// An expression beginning with '^' and ending with '$' that matches what `glob` matches. A bracket
// expression without members other than '/' becomes an empty class that ends the expression, which
// the engine refuses.
std::string GlobToRegexp(std::string_view glob, const GlobOptions& options);

}  // namespace util

#endif  // UTIL_GLOB_GLOB_H_
