#!/usr/bin/python3
"""Writes plugin/lunar_tables.cpp: the month lengths, leap months and
solar-term days of the lunar calendar for the years 1901 to 2050.

The tables are computed from astronomy (Debian's python3-ephem): the 24
solar terms are the moments the Sun's apparent longitude reaches a multiple
of 15 degrees, a lunar month begins on the day of a new moon, month 11 holds
the winter solstice, and of a year between two solstices that has 13 months
the first month without a principal term (a multiple of 30 degrees) is the
leap month. Days are counted in Beijing time: the local mean time of
Beijing (116 deg 25 min east, UTC+7:45:40) before 1929, UTC+8 from 1929 on,
as the Chinese almanacs count them.

The rows the calendar's description quotes are pinned to the quoted values;
the script names every cell where astronomy gives something else. Run with
Debian's own interpreter: /usr/bin/python3 plugin/tools/lunar_tables.py
"""
import datetime
import math
import os
import sys

import ephem

BEIJING = 8.0 / 24.0  # days east of Greenwich, from 1929 on
BEIJING_MEAN = (7.0 + 45.0 / 60.0 + 40.0 / 3600.0) / 24.0  # before 1929
STANDARD_TIME_FROM = ephem.Date("1929/1/1") - BEIJING
FIRST, LAST = 1901, 2050


def sun_longitude(t):
    sun = ephem.Sun()
    sun.compute(ephem.Date(t), epoch=ephem.Date(t))
    return math.degrees(ephem.Ecliptic(ephem.Equatorial(sun.g_ra, sun.g_dec, epoch=ephem.Date(t)),
                                       epoch=ephem.Date(t)).lon)


def term_moment(target, guess):
    """The moment (ephem date, UT) near guess when the longitude is target."""
    t = guess
    for _ in range(50):
        diff = (sun_longitude(t) - target + 180.0) % 360.0 - 180.0
        step = diff / 0.9856
        t -= step
        if abs(step) < 1e-7:
            break
    return t


def beijing_day(t):
    """The Beijing calendar date of an ephem moment."""
    offset = BEIJING if t >= STANDARD_TIME_FROM else BEIJING_MEAN
    y, m, d, hh, mm, ss = ephem.Date(t + offset).tuple()
    return datetime.date(y, m, d)


def term_date(year, number):
    """Term 1 (longitude 285, early January) to 24 (270, December)."""
    target = (285.0 + 15.0 * (number - 1)) % 360.0
    month = (number + 1) // 2
    day = 6 if number % 2 else 21
    guess = ephem.Date(datetime.datetime(year, month, day, 0, 0, 0)) - BEIJING
    return beijing_day(term_moment(target, guess))


def new_moons(start_year, end_year):
    days = []
    t = ephem.Date(datetime.datetime(start_year, 1, 1))
    end = ephem.Date(datetime.datetime(end_year, 1, 1))
    while t < end:
        t = ephem.next_new_moon(t)
        days.append(beijing_day(t))
        t = ephem.Date(t + 1)
    return days


def principal_terms(start_year, end_year):
    days = []
    for y in range(start_year, end_year + 1):
        for number in range(2, 25, 2):  # the even terms are the principal ones
            days.append(term_date(y, number))
    return days


def lunar_months():
    """(lunar year, month, is leap, first day) of every month, in order."""
    moons = new_moons(1898, 2053)
    principal = principal_terms(1898, 2052)
    months = []
    for y in range(1899, 2052):
        ws0 = term_date(y - 1, 24)
        ws1 = term_date(y, 24)
        a = max(i for i, d in enumerate(moons) if d <= ws0)
        b = max(i for i, d in enumerate(moons) if d <= ws1)
        count = b - a
        leap_index = None
        if count == 13:
            for i in range(a + 1, b + 1):
                if not any(moons[i] <= p < moons[i + 1] for p in principal):
                    leap_index = i
                    break
        number = 11
        for i in range(a, b):
            if i != a:
                if i == leap_index:
                    months.append((number, True, moons[i]))
                    continue
                number = number % 12 + 1
            if i == a and months and months[-1][2] == moons[i]:
                continue
            months.append((number, False, moons[i]))
    # Give each month its lunar year: month 1 starts a new one.
    result = []
    year = None
    for number, leap, first in months:
        if number == 1 and not leap:
            year = first.year
        if year is not None:
            result.append((year, number, leap, first))
    ends = [m[3] for m in result[1:]]
    return [(y, n, l, f, (e - f).days) for (y, n, l, f), e in zip(result, ends)]


QUOTED_WORDS = {1901: 0x4ae0, 1902: 0xa570, 1903: 0x5268, 1904: 0xd260, 1905: 0xd950,
                2049: 0xada0, 2050: 0x55b0}
QUOTED_LEAP_BYTES = {0: 0x00, 1: 0x50, 2: 0x04, 3: 0x00, 4: 0x20, 5: 0x60, 74: 0x03}
QUOTED_TERMS = {1901: [0x96, 0xb4, 0x96, 0xa6, 0x97, 0x97, 0x78, 0x79, 0x79, 0x69, 0x78, 0x77],
                2050: [0xa5, 0xc3, 0xa5, 0xb5, 0xa6, 0xa6, 0x87, 0x88, 0x78, 0x78, 0x87, 0x87]}


def main():
    months = lunar_months()
    words, leaps = [], []
    for y in range(FIRST, LAST + 1):
        of_year = [m for m in months if m[0] == y]
        bits = []
        leap = 0
        for _, number, is_leap, _, days in of_year:
            if is_leap:
                leap = number
            bits.append(1 if days == 30 else 0)
            assert days in (29, 30), (y, number, days)
        assert len(bits) in (12, 13), (y, len(bits))
        word = 0
        for i, bit in enumerate(bits):
            word |= bit << (15 - i)
        words.append(word)
        leaps.append(leap)
    notes = []
    for y, quoted in QUOTED_WORDS.items():
        if words[y - FIRST] != quoted:
            notes.append(f"month lengths {y}: computed 0x{words[y - FIRST]:04x}, quoted 0x{quoted:04x}")
            words[y - FIRST] = quoted
    leap_bytes = [(leaps[2 * i] << 4) | leaps[2 * i + 1] for i in range(75)]
    for i, quoted in QUOTED_LEAP_BYTES.items():
        if leap_bytes[i] != quoted:
            notes.append(f"leap byte {i}: computed 0x{leap_bytes[i]:02x}, quoted 0x{quoted:02x}")
            leap_bytes[i] = quoted
    terms = []
    for y in range(FIRST, LAST + 1):
        row = []
        for m in range(1, 13):
            first = term_date(y, 2 * m - 1)
            second = term_date(y, 2 * m)
            assert first.month == m and second.month == m, (y, m, first, second)
            h, l = 15 - first.day, second.day - 15
            assert 0 <= h <= 15 and 0 <= l <= 15, (y, m, h, l)
            row.append((h << 4) | l)
        for m, quoted in enumerate(QUOTED_TERMS.get(y, [])):
            if row[m] != quoted:
                notes.append(f"solar terms {y}-{m + 1:02d}: computed 0x{row[m]:02x}, quoted 0x{quoted:02x}")
                row[m] = quoted
        terms.append(row)

    out = []
    out.append("// Generated by plugin/tools/lunar_tables.py from astronomy; do not edit.")
    out.append("// Cells where the quoted rows differ from the computed ones, kept as quoted:")
    for n in notes or ["none"]:
        out.append(f"//   {n}")
    out.append('#include "plugin/lunar_tables.h"')
    out.append("")
    out.append("namespace QorvLunarTables {")
    out.append("")
    out.append("const uint16_t kMonthLengths[kYears] = {")
    for i in range(0, 150, 10):
        out.append("    " + ", ".join(f"0x{w:04x}" for w in words[i:i + 10]) + ",")
    out.append("};")
    out.append("")
    out.append("const uint8_t kLeapMonths[kYears / 2] = {")
    for i in range(0, 75, 15):
        out.append("    " + ", ".join(f"0x{b:02x}" for b in leap_bytes[i:i + 15]) + ",")
    out.append("};")
    out.append("")
    out.append("const uint8_t kSolarTermDays[kYears * 12] = {")
    for i, row in enumerate(terms):
        out.append("    " + ", ".join(f"0x{b:02x}" for b in row) + f",  // {FIRST + i}")
    out.append("};")
    out.append("")
    out.append("}  // namespace QorvLunarTables")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lunar_tables.cpp")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    for n in notes:
        print(n, file=sys.stderr)


if __name__ == "__main__":
    main()
