// Test helper that runs a check under several locales.
#ifndef TESTING_LOCALES_H_
#define TESTING_LOCALES_H_

#include <clocale>
#include <initializer_list>
#include <string>

namespace testing {

// The C locale and the German ones, whose decimal separator is a comma.
inline constexpr std::initializer_list<const char*> kCAndCommaLocales = {"C", "de_DE.UTF-8",
                                                                         "de_DE.utf8", "de_DE"};

// Runs `check(name)` with LC_ALL set to each locale of `names` the system has, then restores the
// locale the process had. Returns how many of those locales write a decimal comma.
template <typename Check>
int UnderEachLocale(std::initializer_list<const char*> names, Check check) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  int comma_locales = 0;
  for (const char* name : names) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    if (std::string(std::localeconv()->decimal_point) == ",") ++comma_locales;
    check(name);
  }
  std::setlocale(LC_ALL, saved.c_str());
  return comma_locales;
}

}  // namespace testing

#endif  // TESTING_LOCALES_H_
