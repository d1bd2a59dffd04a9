// Rounding and number formatting.
#pragma once

#include <cstdint>
#include <string>

// Rounds half away from zero to `decimals` places; a fraction of 0.49999999
// already counts as a half. Negative `decimals` return x unchanged.
double RoundDouble(int32_t decimals, double x);
long double RoundLongDouble(int32_t decimals, long double x);
// x rounded to `decimals` places in fixed notation with a full stop; with
// three or more decimals, trailing zeros are dropped down to two.
std::u16string FloatToText(int32_t decimals, long double x);
int32_t MinInt(int32_t a, int32_t b);
