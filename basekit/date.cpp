// Dates: HTTP and ISO date texts in UTC, and broken-down UTC times.
#include "basekit/date.h"

#include <ctime>

#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/protected.h"

namespace {

// Indexed by tm_wday, where 0 is Sunday. The names are fixed English text, as HTTP requires, while
// strftime would follow the locale.
constexpr const char *wkday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *monthname[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days of a common year before the first of each month.
constexpr long monthstart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Takes an int so that the -1 read past the end of a string is simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos` into *value; false if any is not a
// digit (positions past the end read as -1, never as digits).
bool read_digits(const Octstr *os, long pos, int count, long *value)
{
    long v = 0;
    // Builds the number from the left: "1994" gives 1, 19, 199, 1994. *value is written after the
    // last digit has passed, so a failure leaves it as it was.
    for (int i = 0; i < count; ++i) {
        int c = octstr_get_char(os, pos + i);
        if (!is_digit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool expect_char(const Octstr *os, long pos, int ch) { return octstr_get_char(os, pos) == ch; }

// Month name "Jan".."Dec" at `pos` -> 0..11, or -1.
long read_month(const Octstr *os, long pos)
{
    for (long m = 0; m < 12; ++m) {
        int i = 0;
        // The comparison is case-sensitive and stops at the first difference. A string that ends
        // early reads -1 there and matches no month.
        while (i < 3 && octstr_get_char(os, pos + i) == monthname[m][i])
            ++i;
        if (i == 3)
            return m;
    }
    return -1;
}

// "hh:mm:ss" at `pos`.
bool read_time(const Octstr *os, long pos, UniversalTime *ut)
{
    // The chain stops at the first mismatch, so on failure some fields may already be written.
    // date_parse_http then discards the whole structure.
    return read_digits(os, pos, 2, &ut->hour) && expect_char(os, pos + 2, ':') &&
           read_digits(os, pos + 3, 2, &ut->minute) && expect_char(os, pos + 5, ':') &&
           read_digits(os, pos + 6, 2, &ut->second);
}

// A blank at `pos` followed by a zone name.
bool read_zone(const Octstr *os, long pos)
{
    // The zone name is not interpreted: its first character must exist and not be a blank, and the
    // time is taken as UTC.
    int c = octstr_get_char(os, pos + 1);
    return expect_char(os, pos, ' ') && c != -1 && c != ' ';
}

// "06 Nov 1994 08:49:37 GMT"
bool parse_rfc1123(const Octstr *os, long pos, UniversalTime *ut)
{
    // Offsets from pos: day 0-1, month 3-5, year 7-10, time 12-19, blank before the zone at 20.
    return read_digits(os, pos, 2, &ut->day) && expect_char(os, pos + 2, ' ') &&
           (ut->month = read_month(os, pos + 3)) >= 0 && expect_char(os, pos + 6, ' ') &&
           read_digits(os, pos + 7, 4, &ut->year) && expect_char(os, pos + 11, ' ') &&
           read_time(os, pos + 12, ut) && read_zone(os, pos + 20);
}

// "06-Nov-94 08:49:37 GMT"
bool parse_rfc850(const Octstr *os, long pos, UniversalTime *ut)
{
    // The two-digit year puts everything after it two places earlier than in parse_rfc1123: time
    // at 10, zone blank at 18.
    if (!(read_digits(os, pos, 2, &ut->day) && expect_char(os, pos + 2, '-') &&
          (ut->month = read_month(os, pos + 3)) >= 0 && expect_char(os, pos + 6, '-') &&
          read_digits(os, pos + 7, 2, &ut->year) && expect_char(os, pos + 9, ' ') &&
          read_time(os, pos + 10, ut) && read_zone(os, pos + 18)))
        return false;
    // 94 becomes 1994 and 61 becomes 1961, while 60 becomes 2060.
    ut->year += ut->year > 60 ? 1900 : 2000;
    return true;
}

// "Nov  6 08:49:37 1994"
bool parse_asctime(const Octstr *os, long pos, UniversalTime *ut)
{
    if ((ut->month = read_month(os, pos)) < 0 || !expect_char(os, pos + 3, ' '))
        return false;
    // The day is two characters wide, padded with a blank below 10.
    long day_pos = pos + 4;
    int day_digits = 2;
    // Both layouts end the day at pos + 5: "Nov  6" has its digit there, "Nov 16" its second
    // digit. The offsets below therefore hold for either.
    if (expect_char(os, day_pos, ' ')) {
        ++day_pos;
        day_digits = 1;
    }
    return read_digits(os, day_pos, day_digits, &ut->day) && expect_char(os, pos + 6, ' ') &&
           read_time(os, pos + 7, ut) && expect_char(os, pos + 15, ' ') &&
           read_digits(os, pos + 16, 4, &ut->year);
}

// Reads at most `max` digits at *pos; false when there is none.
bool read_number(const Octstr *os, long *pos, int max, long *value)
{
    long v = 0;
    int n = 0;
    // Stopping at `max` lets fields stand without separators: in "19941106" the year takes 1994
    // and leaves *pos at the 1 of the month.
    while (n < max && is_digit(octstr_get_char(os, *pos))) {
        v = v * 10 + (octstr_get_char(os, *pos) - '0');
        ++*pos;
        ++n;
    }
    if (n == 0)
        return false;
    *value = v;
    return true;
}

// Skips non-digits, then reads at most two digits.
bool read_field(const Octstr *os, long *pos, long *value)
{
    long len = octstr_len(os);
    while (*pos < len && !is_digit(octstr_get_char(os, *pos)))
        ++*pos;
    return read_number(os, pos, 2, value);
}

// Counts the Gregorian leap days of the years 1 to `year`. For 1969 that is 492 - 19 + 4 = 477,
// the base that date_to_seconds subtracts.
long leap_days_through(long year) { return year / 4 - year / 100 + year / 400; }

} // namespace

Octstr *date_format_http(long unixtime)
{
    struct tm tm = gw_gmtime(static_cast<time_t>(unixtime));
    // The weekday and month index the name tables below, so they must be in range first. Seconds
    // up to 61 leave room for leap seconds.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mday < 0 || tm.tm_mday > 31 || tm.tm_year < 0 ||
        tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 61) {
        log_warning(0, "Bad date for timestamp %lu, cannot format.",
                    static_cast<unsigned long>(unixtime));
        return nullptr;
    }
    return octstr_format("%s, %02d %s %04d %02d:%02d:%02d GMT", wkday[tm.tm_wday], tm.tm_mday,
                         monthname[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

long date_parse_http(const Octstr *date)
{
    gw_assert(date != NULL);
    // The weekday before the first blank is not checked.
    long pos = octstr_search_char(date, ' ', 0);
    if (pos < 0)
        return -1;
    ++pos;

    UniversalTime ut{};
    bool ok;
    int c = octstr_get_char(date, pos);
    // The first character after the weekday tells asctime (a month letter) from the other two. For
    // those the third character decides: a blank in "06 Nov", a dash in "06-Nov".
    if (is_digit(c)) {
        int sep = octstr_get_char(date, pos + 2);
        ok =
            sep == ' ' ? parse_rfc1123(date, pos, &ut) : sep == '-' && parse_rfc850(date, pos, &ut);
    } else {
        ok = parse_asctime(date, pos, &ut);
    }
    return ok ? date_to_seconds(&ut) : -1;
}

int date_parse_iso(UniversalTime *ut, const Octstr *os)
{
    gw_assert(ut != NULL);
    gw_assert(os != NULL);
    ut->month = 0;
    ut->day = 1;
    ut->hour = 0;
    ut->minute = 0;
    ut->second = 0;

    long pos = 0;
    // The year must start at the first character; unlike the later fields, nothing is skipped
    // before it.
    if (!read_number(os, &pos, 4, &ut->year))
        return -1;
    if (ut->year < 70)
        ut->year += 2000;
    else if (ut->year < 100)
        ut->year += 1900;

    long month;
    if (!read_field(os, &pos, &month))
        return 0;
    // The text counts months from 1, the structure from 0. The range is not checked here;
    // date_to_seconds refuses a month outside 0-11.
    ut->month = month - 1;
    if (!read_field(os, &pos, &ut->day))
        return 0;
    // The T must follow the day's digits directly. With anything else there the time stays
    // 00:00:00.
    if (octstr_get_char(os, pos) != 'T')
        return 0;
    if (read_field(os, &pos, &ut->hour) && read_field(os, &pos, &ut->minute))
        read_field(os, &pos, &ut->second);
    return 0;
}

Octstr *date_format_iso(long unixtime)
{
    struct tm tm = gw_gmtime(static_cast<time_t>(unixtime));
    return octstr_format("%d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

long date_to_seconds(const UniversalTime *ut)
{
    gw_assert(ut != NULL);
    // The month indexes monthstart, so it must be checked. The other fields are just added up: day
    // 32 of January counts as 1 February.
    if (ut->month < 0 || ut->month > 11) {
        log_error(0, "Cannot count seconds for month %ld, months run from 0 to 11.", ut->month);
        return -1;
    }
    // January and February count their leap day with the previous year.
    long leap_year = ut->month < 2 ? ut->year - 1 : ut->year;
    // For 6 Nov 1994: 24 * 365 + 304 + 6 - 1 = 9069, plus 483 - 477 = 6 leap days, gives 9075
    // days. With 08:49:37 the result is 784111777.
    long days = (ut->year - 1970) * 365 + monthstart[ut->month] + ut->day - 1 +
                leap_days_through(leap_year) - leap_days_through(1969);
    return ((days * 24 + ut->hour) * 60 + ut->minute) * 60 + ut->second;
}

long date_now(void) { return static_cast<long>(time(nullptr)); }
