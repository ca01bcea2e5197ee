// The one number form of log lines and error messages: the shortest decimal text that reads back to the
// same value, with at least one fractional digit ("0.0", "0.8", "4.0", "100000.0", "0.84000003"), an exponent
// only below 1e-4 or from 1e16 on ("1.5e-07", "1.0e+20"), and "inf", "-inf" and "nan" for the special values.
#pragma once

#include <string>

namespace solvane {

// Shortest form of the value as a float: 0.7f * 1.2f prints "0.84000003", not its double expansion.
std::string formatNumber(float value);
std::string formatNumber(double value);

// Times as outputs give them (text, RTTM, JSON): to the millisecond. The nearest double to a whole number of
// milliseconds, which JSON prints shortest ("endTime": 2.4, not 2.4000000000000004); not finite: unchanged.
double millisecondPrecision(double value);
// Three decimals, "-0.000" as "0.000": "11.760", "74.880".
std::string formatSeconds(double seconds);

} // namespace solvane
