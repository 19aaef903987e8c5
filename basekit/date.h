// Dates: the date texts of HTTP and an ISO-like notation, all in UTC.
//
// Times are seconds since 1 January 1970 UTC (signed 64-bit). A
// UniversalTime is a plain broken-down UTC time owned by its caller: day of
// month 1-31, month 0-11, year in full, hour, minute and second.
//
// The module keeps no state: every operation may be called from any thread.
// Strings returned are new and belong to the caller; arguments are borrowed.
#ifndef BASEKIT_DATE_H
#define BASEKIT_DATE_H

#include "basekit/octstr.h"

struct UniversalTime {
    long day;    // 1-31
    long month;  // 0-11
    long year;   // in full, 1994
    long hour;   // 0-23
    long minute; // 0-59
    long second; // 0-61
};

// New string such as "Sun, 06 Nov 1994 08:49:37 GMT"; null after a warning
// when the time cannot be broken down into a valid date.
Octstr *date_format_http(long unixtime);

// Reads the three HTTP date forms after the text up to the first blank:
//   "06 Nov 1994 08:49:37 GMT"  (blank separators, any zone name after)
//   "06-Nov-94 08:49:37 GMT"    (two-digit year: above 60 19xx, else 20xx)
//   "Nov  6 08:49:37 1994"      (the day may be padded with a blank)
// Every number needs exactly its digits, every separator its place, the
// month one of Jan to Dec in that spelling. Returns the time, or -1.
long date_parse_http(const Octstr *date);

// Reads "YYYY-MM-DD" with optional "THH:MM:SS" (any non-digits separate the
// fields after the year) into *ut. A year below 70 is 20xx, below 100 19xx.
// Fields not present keep month 0, day 1, time 0. Returns 0, or -1 when no
// year can be read. Panics: ut == NULL; os == NULL.
int date_parse_iso(UniversalTime *ut, const Octstr *os);

// New string "YYYY-MM-DDTHH:MM:SSZ".
Octstr *date_format_iso(long unixtime);

// Seconds since the epoch of the broken-down UTC time (Gregorian calendar).
// Returns -1 after an error line when the month is outside 0-11.
// Panics: ut == NULL.
long date_to_seconds(const UniversalTime *ut);

// The current time.
long date_now(void);

#endif
