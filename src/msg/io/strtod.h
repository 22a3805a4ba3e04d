// Floating-point values as text, independent of the C locale: the decimal separator is always
// ".". Pure functions; any thread may call them.
#ifndef MSG_IO_STRTOD_H_
#define MSG_IO_STRTOD_H_

#include <string>

namespace msg::io {

// The shortest of 15 or 17 significant digits ("%.*g") that reads back as exactly `value`;
// "inf", "-inf" and "nan" for the special values.
std::string SimpleDtoa(double value);

// The shortest text that reads back as the same float: plain decimal notation for magnitudes
// from 1e-4 up to below 1e8, exponent notation ("1e+08") outside; "inf", "-inf", "nan".
std::string SimpleFtoa(float value);

}  // namespace msg::io

#endif  // MSG_IO_STRTOD_H_
