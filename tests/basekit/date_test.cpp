// Dates: HTTP and ISO formatting, the three HTTP parse forms, ISO parsing
// and the Gregorian second count.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "basekit/date.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// Googletest builds a fresh fixture for each test, so `scope` spans exactly one test body.
// Formatting tests pass driver strings through take(), which frees them, and HTTP parsing tests go
// through parse_http(), so the case tables can hold plain C strings and numbers.
class DateTest : public testing::Test {
protected:
    BasekitScope scope;
};

// Takes ownership of `os`: the bytes are copied out before the string is destroyed, so the caller
// must not use it afterwards. A null result turns into "<null>", which makes a refused date show
// up as a readable mismatch.
std::string take(Octstr *os)
{
    std::string s = os ? std::string(octstr_get_cstr(os), (size_t)octstr_len(os)) : "<null>";
    octstr_destroy(os);
    return s;
}

// Returns the parser's result unchanged. -1 means refusal, yet it is also the count for 1969-12-31
// 23:59:59, so no accepted text in the tables below stands for that second.
long parse_http(const std::string &text)
{
    Octstr *os = octstr_create_from_data(text.data(), (long)text.size());
    long t = date_parse_http(os);
    octstr_destroy(os);
    return t;
}

TEST_F(DateTest, FormatsHttpAndIsoDates)
{
    struct Case {
        long t;
        const char *http;
        const char *iso;
    };
    // 68256000 is 790 days of 86400 seconds: 365 + 365 + 31 + 29, so 1 March 1972 comes out right
    // only if that February has 29 days. The 2100 row is above the signed 32-bit range and needs a
    // 64-bit long.
    const std::vector<Case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00Z"},
        {68256000, "Wed, 01 Mar 1972 00:00:00 GMT", "1972-03-01T00:00:00Z"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT", "2100-01-01T00:00:00Z"},
        {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT", "1900-01-01T00:00:00Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(c.http, take(date_format_http(c.t)));
        EXPECT_EQ(c.iso, take(date_format_iso(c.t)));
    }
}

TEST_F(DateTest, HttpFormatRefusesYearsBefore1900)
{
    testing::internal::CaptureStderr();
    // One second before the last row of the table above, so this is 1899-12-31 23:59:59, the first
    // instant on the refused side.
    EXPECT_EQ(nullptr, date_format_http(-2208988801L));
    std::string err = testing::internal::GetCapturedStderr();
    // The warning prints the timestamp as unsigned, so the expected text needs the same cast. With
    // a 64-bit long, -2208988801 reads 18446744071500562815.
    EXPECT_NE(std::string::npos,
              err.find("WARNING: Bad date for timestamp " +
                       std::to_string((unsigned long)-2208988801L) + ", cannot format."))
        << err;
}

TEST_F(DateTest, ParsesTheThreeHttpForms)
{
    struct Case {
        const char *text;
        long t;
    };
    // 784111777 is 9075 whole days plus 31777 seconds, and 31777 is 08:49:37. The same instant is
    // written in each of the three forms, so a difference between rows points at the form and not
    // at the arithmetic.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        // The weekday is not checked, the zone name is not interpreted.
        {"Xyz, 06 Nov 1994 08:49:37 UTC", 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // Two-digit years: above 60 in the 1900s, the others in the 2000s.
        {"Sunday, 06-Nov-05 08:49:37 GMT", 1131266977},
        {"Monday, 06-Nov-61 08:49:37 GMT", -257267423},
        {"Wednesday, 06-Nov-60 08:49:37 GMT", 2866956577},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.t, parse_http(c.text));
    }
}

TEST_F(DateTest, RefusesMalformedHttpDates)
{
    // The separators decide how wide the year must be: four digits between blanks, two between
    // hyphens. That is why 94 is refused in the first form and 1994 in the second.
    const std::vector<const char *> cases = {
        "",
        "Sun,06-Nov-1994",                  // no blank at all
        "Sun, ",                            // nothing after the blank
        "Sun,  6 Nov 1994 08:49:37 GMT",    // padded day outside asctime
        "Sun, 6 Nov 1994 08:49:37 GMT",     // one-digit day
        "Sun, 06 nov 1994 08:49:37 GMT",    // month spelling
        "Sun, 06 Now 1994 08:49:37 GMT",    // no such month
        "Sun, 06 Nov 94 08:49:37 GMT",      // two-digit year in the first form
        "Sun, 06 Nov 1994 08:49 GMT",       // short time
        "Sun, 06 Nov 1994 08-49-37 GMT",    // time separators
        "Sun, 06 Nov 1994 08:49:37",        // no zone
        "Sun, 06 Nov 1994 08:49:37 ",       // empty zone
        "Sun, 06.Nov.1994 08:49:37 GMT",    // date separators
        "Sunday, 06-Nov-1994 08:49:37 GMT", // four-digit year in the second form
        "Sunday, 06-Nov-94 08:49:37",       // no zone
        "Sun Nov  6 08:49:37 94",           // two-digit year in asctime
        "Sun Nov  6 08:49:37",              // no year
        "Sun Nov 6 08:49:37 1994",          // day without its padding
        "Sun Nov  x 08:49:37 1994",         // day not a digit
        "Sun 1994",                         // nothing of the three forms
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(-1, parse_http(text));
    }
}

TEST_F(DateTest, ParsesIsoDates)
{
    // `ut` holds the month counted from zero, so March is 2 and December 11, while day and year
    // are as written.
    struct Case {
        const char *text;
        int result;
        UniversalTime ut; // day, month, year, hour, minute, second
    };
    // Parts absent from the text get the start of their period: "2024" gives day 1, month 0 and
    // midnight. The two-digit pivot differs from the HTTP one: here 69 is 2069 and 70 is 1970,
    // whereas the HTTP parser already puts 61 in 1961.
    const std::vector<Case> cases = {
        {"2024-03-05T10:20:30Z", 0, {5, 2, 2024, 10, 20, 30}},
        {"20240305T102030", 0, {5, 2, 2024, 10, 20, 30}},
        {"2024-03-05 10:20:30", 0, {5, 2, 2024, 0, 0, 0}}, // no T: date only
        {"2024-03-05T10", 0, {5, 2, 2024, 10, 0, 0}},
        {"2024-03", 0, {1, 2, 2024, 0, 0, 0}},
        {"2024", 0, {1, 0, 2024, 0, 0, 0}},
        {"24-12-31", 0, {31, 11, 2024, 0, 0, 0}},
        {"69-01-02", 0, {2, 0, 2069, 0, 0, 0}},
        {"70-01-02", 0, {2, 0, 1970, 0, 0, 0}},
        {"99/7/4", 0, {4, 6, 1999, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // -9 occurs in no expected value, so a field the parser leaves unwritten fails the
        // comparison. Zeros would hide a missing hour, minute or second.
        UniversalTime ut{-9, -9, -9, -9, -9, -9};
        Octstr *os = octstr_create(c.text);
        EXPECT_EQ(c.result, date_parse_iso(&ut, os));
        octstr_destroy(os);
        EXPECT_EQ(c.ut.year, ut.year);
        EXPECT_EQ(c.ut.month, ut.month);
        EXPECT_EQ(c.ut.day, ut.day);
        EXPECT_EQ(c.ut.hour, ut.hour);
        EXPECT_EQ(c.ut.minute, ut.minute);
        EXPECT_EQ(c.ut.second, ut.second);
    }

    // None of these starts with a digit, so there is no year to read. Only the result is checked,
    // not what is left in `ut`.
    for (const char *text : {"", "T10:20:30", "-2024", "abcd"}) {
        SCOPED_TRACE(text);
        UniversalTime ut{};
        Octstr *os = octstr_create(text);
        EXPECT_EQ(-1, date_parse_iso(&ut, os));
        octstr_destroy(os);
    }
}

TEST_F(DateTest, IsoTextRoundTripsThroughTheSecondCount)
{
    // The last value is 2099-12-31T23:59:59. 1709634030 is 2024-03-05T10:20:30, which gives every
    // field a nonzero value.
    for (long t : {0L, 784111777L, 951782400L, 1709634030L, 4102444799L}) {
        SCOPED_TRACE(t);
        Octstr *iso = date_format_iso(t);
        UniversalTime ut{};
        EXPECT_EQ(0, date_parse_iso(&ut, iso));
        octstr_destroy(iso);
        EXPECT_EQ(t, date_to_seconds(&ut));
    }
}

TEST_F(DateTest, SecondCountMatchesTheSystemCalendar)
{
    // Every 37 days and 7 hours from 1901 to 2199: leap days, century rules
    // (1900 and 2100 are common years, 2000 a leap year) and times before
    // 1970 all come up.
    for (long t = -2177452800L; t < 7258118400L; t += 37L * 86400 + 7 * 3600 + 59) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        ASSERT_NE(nullptr, gmtime_r(&tt, &tm));
        // tm_mon already counts from zero as `ut` does, but tm_year counts from 1900 and has to be
        // shifted.
        UniversalTime ut{tm.tm_mday, tm.tm_mon, tm.tm_year + 1900L,
                         tm.tm_hour, tm.tm_min, tm.tm_sec};
        // An assertion rather than an expectation: the loop makes over 2900 passes, and one wrong
        // leap rule would otherwise report a failure for most of them.
        ASSERT_EQ(t, date_to_seconds(&ut))
            << (tm.tm_year + 1900) << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
    }
    // Days around the end of February. In 2100 the 28th and 1 March are 86400 seconds apart, so no
    // 29th lies between them; in 2000 the 29th itself has a count.
    for (auto [day, month, year, expected] : {std::tuple{29L, 1L, 2000L, 951782400L},
                                              {1L, 2L, 2000L, 951868800L},
                                              {28L, 1L, 2100L, 4107456000L},
                                              {1L, 2L, 2100L, 4107542400L},
                                              {1L, 2L, 1900L, -2203891200L}}) {
        UniversalTime ut{day, month, year, 0, 0, 0};
        EXPECT_EQ(expected, date_to_seconds(&ut)) << year << "-" << month + 1 << "-" << day;
    }
}

TEST_F(DateTest, SecondCountRefusesMonthsOutsideTheYear)
{
    // -1 and 12 are the nearest values outside the valid range 0 to 11.
    for (long month : {-1L, 12L, 98L}) {
        UniversalTime ut{1, month, 2024, 0, 0, 0};
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, date_to_seconds(&ut));
        std::string err = testing::internal::GetCapturedStderr();
        // Since -1 can also be a real count, the logged error is what shows that the month was
        // refused.
        EXPECT_NE(std::string::npos, err.find("ERROR: ")) << err;
    }
    // A month of 00 in an ISO text is stored as -1, which the count refuses.
    UniversalTime ut{};
    Octstr *os = octstr_create("2024-00-10");
    // Parsing succeeds here: the month is not range-checked until the seconds are counted, so a
    // result of 0 does not promise a usable date.
    EXPECT_EQ(0, date_parse_iso(&ut, os));
    octstr_destroy(os);
    EXPECT_EQ(-1, ut.month);
    // Captured only to keep the expected error out of the test output; the text is dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, date_to_seconds(&ut));
    testing::internal::GetCapturedStderr();
}

TEST_F(DateTest, NowIsTheSystemTime)
{
    long before = static_cast<long>(time(nullptr));
    long now = date_now();
    long after = static_cast<long>(time(nullptr));
    // Both bounds include equality, because the three clock readings usually fall within the same
    // second.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

} // namespace
