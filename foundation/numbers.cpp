/*
 * Rounds floating values half away from zero through one template shared by the double and long
 * double versions, and prints a value in fixed notation. FloatToText limits the decimals to 0..30,
 * rounds first, then prints with that many decimals and trims trailing zeros. MinInt returns the
 * smaller of two integers.
 */
#include "foundation/numbers.h"

#include <cmath>
#include <charconv>
#include <system_error>

namespace {

// The magnitude is scaled and its fraction compared with a threshold just below one half, so
// values stored slightly under a half still round up. For example, 1.005 * 100 is about
// 100.4999999, which passes the threshold and gives 101, then 1.01. The sign is put back only on a
// non-zero result, so -0.2 rounded to 0 decimals gives +0.
template <typename F>
F RoundHalfAway(int32_t decimals, F x, F threshold) {
  if (decimals < 0) {
    return x;
  }
  F scale = std::pow(static_cast<F>(10), static_cast<F>(decimals));
  F b = std::fabs(x) * scale;
  F whole = std::floor(b);
  F result = (b - whole >= threshold) ? whole + 1 : whole;
  result /= scale;
  if (x < 0 && result != 0) {
    result = -result;
  }
  return result;
}

}  // namespace

double RoundDouble(int32_t decimals, double x) {
  return RoundHalfAway<double>(decimals, x, 0.49999999);
}

long double RoundLongDouble(int32_t decimals, long double x) {
  return RoundHalfAway<long double>(decimals, x, 0.49999999L);
}

std::u16string FloatToText(int32_t decimals, long double x) {
  if (decimals < 0) {
    decimals = 0;
  }
  if (decimals > 30) {
    decimals = 30;
  }
  long double rounded = RoundLongDouble(decimals, x);
  if (rounded == 0) {
    rounded = 0;  // no "-0.00"
  }
  // to_chars ignores the process locale, so the separator is always a full
  // stop; the value is already rounded.
  std::string text(5000, '\0');
  auto res = std::to_chars(text.data(), text.data() + text.size(), rounded,
                           std::chars_format::fixed, static_cast<int>(decimals));
  // A failed conversion gives "0".
  if (res.ec != std::errc()) {
    return u"0";
  }
  text.resize(static_cast<size_t>(res.ptr - text.data()));
  // Trailing zeros are cut until two decimals remain: 1.5 with 5 decimals prints "1.50000" and
  // ends as "1.50", while 1.234 ends as "1.234". Below three decimals nothing is trimmed.
  if (decimals >= 3) {
    size_t point = text.find('.');
    while (point != std::string::npos && text.size() - point - 1 > 2 && text.back() == '0') {
      text.pop_back();
    }
  }
  return std::u16string(text.begin(), text.end());
}

int32_t MinInt(int32_t a, int32_t b) {
  return a < b ? a : b;
}
