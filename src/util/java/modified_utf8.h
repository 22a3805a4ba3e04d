// The JVM's modified UTF-8 (the text of JNI's string functions, of JVMTI's names and of the JVM's
// own symbols) turned into standard UTF-8 for files, logs and messages. Modified UTF-8 writes a
// supplementary character as its two UTF-16 surrogates, three bytes each, and U+0000 as C0 80;
// text meant for anything but the JVM must carry the character's four-byte sequence instead.
//
// Pure functions of their input, callable from any thread.
#ifndef UTIL_JAVA_MODIFIED_UTF8_H_
#define UTIL_JAVA_MODIFIED_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace util {
namespace java {

// Appends `modified` as standard UTF-8: a surrogate pair (two three-byte sequences) becomes the
// four-byte sequence of its character, C0 80 becomes `nul_text`, and a lone surrogate or any byte
// that starts no valid sequence becomes U+FFFD. Valid UTF-8 passes unchanged, so text that is
// already standard (or was converted before) may be given again.
void AppendModifiedUtf8AsUtf8(std::string_view modified, std::string_view nul_text,
                              std::string* out);
// The same with U+0000 as one zero byte.
std::string ModifiedUtf8ToUtf8(std::string_view modified);

// Standard UTF-8 as JNI's string functions take it: U+0000 becomes C0 80, a four-byte sequence a
// surrogate pair, a byte that starts no valid sequence U+FFFD; modified UTF-8 (C0 80, encoded
// surrogates) passes unchanged.
std::string Utf8ToModifiedUtf8(std::string_view text);

// Joins each surrogate pair of the `length` bytes at `text` into its character's four-byte
// sequence, in place, and leaves every other byte as it is (a lone surrogate stays three bytes);
// returns the new length, at most `length`. Allocates nothing and takes no lock, so that a signal
// handler may name Java methods with it.
size_t JoinModifiedUtf8SurrogatePairs(char* text, size_t length);

}  // namespace java
}  // namespace util

#endif  // UTIL_JAVA_MODIFIED_UTF8_H_
