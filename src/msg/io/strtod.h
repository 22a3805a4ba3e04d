// Floating-point values as text, independent of the C locale: the decimal separator is always
// ".". Pure functions; any thread may call them.
#ifndef MSG_IO_STRTOD_H_
#define MSG_IO_STRTOD_H_

#include <string>

namespace msg::io {

// Reads the longest prefix of the NUL-terminated `text` that is a number, with "." as the decimal
// point whatever the locale. A magnitude too large for a double reads as the signed infinity; an
// underflow reads as what the converter rounds it to. `end`, when given, receives the position
// just past the number (`text` itself when no number starts there, and the result is 0).
double NoLocaleStrtod(const char* text, char** end);

// The shortest of 15 or 17 significant digits ("%.*g") that reads back as exactly `value`;
// "inf", "-inf" and "nan" for the special values.
std::string SimpleDtoa(double value);

// The shortest text that reads back as the same float: plain decimal notation for magnitudes
// from 1e-4 up to below 1e8, exponent notation ("1e+08") outside; "inf", "-inf", "nan".
std::string SimpleFtoa(float value);

// Narrows `value` to a float without undefined behaviour: a value beyond the largest finite
// float but within half a unit in its last place gives that float, one further out gives the
// signed infinity; everything else (NaN included) rounds as the processor does.
float SafeDoubleToFloat(double value);

}  // namespace msg::io

#endif  // MSG_IO_STRTOD_H_
