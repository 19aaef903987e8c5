// Checked reading of the bridge's settings (see settings_check.h).
#include "tablegate/settings_check.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "basekit/cfg.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

// Namespace-scope constants are local to their file unless first declared extern, so these rules
// link elsewhere only because settings_check.h is included above. Both bounds are inclusive, and
// the text ends the "Bad value" line after its colon.
const IntegerRule RULE_PORT = {1, 65535, "not a port number (1-65535)"};
const IntegerRule RULE_COUNT = {0, LONG_MAX, "not a whole number of 0 or more"};
const IntegerRule RULE_POSITIVE = {1, LONG_MAX, "not a whole number of 1 or more"};
const IntegerRule RULE_LOG_LEVEL = {
    0, 4, "not a log level (0 debug, 1 info, 2 warning, 3 error, 4 panic)"};
const IntegerRule RULE_MILLISECONDS = {0, 2147483647,
                                       "not a number of milliseconds (0-2147483647)"};

namespace {

// The whole decimal number `text` holds: an optional sign and digits, no
// blanks, no other characters, within the range of a long.
bool parse_decimal(const char *text, long *n)
{
    const char *p = text;
    // Only one sign is skipped, so "+5" passes while "+-5" fails in the digit loop.
    if (*p == '+' || *p == '-')
        ++p;
    // Refuses both an empty value and a lone sign.
    if (*p == '\0')
        return false;
    // strtol by itself would skip leading blanks and stop quietly at trailing text; testing each
    // character first refuses " 80" and "80x".
    for (const char *q = p; *q != '\0'; ++q) {
        if (!isdigit(static_cast<unsigned char>(*q)))
            return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (errno == ERANGE || end == nullptr || *end != '\0')
        return false;
    *n = value;
    return true;
}

// Builds the refusal text for check_integer; the caller owns the result. The three %s after the
// group are the opening bracket, the location and the closing bracket, all empty when the location
// is unknown, so no bare "()" is printed.
Octstr *bad_value_line(CfgGroup *grp, const char *key, const Octstr *value, const char *expected)
{
    Octstr *group = cfg_get_group_name(grp);
    Octstr *where = cfg_get_location(grp, octstr_imm(key));
    Octstr *line = octstr_format(
        "Bad value '%S' for '%s' in group '%s'%s%s%s: %s", value, key,
        group != nullptr ? octstr_get_cstr(group) : "?", where != nullptr ? " (" : "",
        where != nullptr ? octstr_get_cstr(where) : "", where != nullptr ? ")" : "", expected);
    octstr_destroy(group);
    octstr_destroy(where);
    return line;
}

} // namespace

// With RULE_PORT, "70000" gives OUT_OF_RANGE and *n = 70000, while a number too big for a long
// fails in parse_decimal and gives NOT_A_NUMBER with *n untouched.
Checked check_integer(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule,
                      Octstr **why)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr)
        return Checked::UNSET;
    // The NUL search must come before the parse: as a C string the value ends at the first NUL, so
    // "80", NUL, "x" would otherwise pass as 80.
    long number = 0;
    Checked result = Checked::OK;
    // A value with a NUL byte in it is not a number either.
    if (octstr_search_char(value, '\0', 0) != -1 || !parse_decimal(octstr_get_cstr(value), &number))
        result = Checked::NOT_A_NUMBER;
    else if (number < rule.min || number > rule.max)
        result = Checked::OUT_OF_RANGE;
    if (result != Checked::NOT_A_NUMBER)
        *n = number;
    if (result != Checked::OK && why != nullptr)
        *why = bad_value_line(grp, key, value, rule.expected);
    octstr_destroy(value);
    return result;
}

bool checked_integer_or(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule,
                        const char *panic_text)
{
    // The number goes to a local first, so the caller's *n, which may already hold its default,
    // changes only on OK.
    long number = 0;
    Octstr *why = nullptr;
    switch (check_integer(&number, grp, key, rule, &why)) {
    case Checked::UNSET:
        return false;
    case Checked::OK:
        *n = number;
        return true;
    // Reached by NOT_A_NUMBER and OUT_OF_RANGE alike; both have filled `why`.
    default:
        if (panic_text == nullptr)
            log_panic(0, "%s", octstr_get_cstr(why));
        log_error(0, "%s", octstr_get_cstr(why));
        octstr_destroy(why);
        log_panic(0, "%s", panic_text);
    }
    return false;
}

bool checked_integer(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule)
{
    return checked_integer_or(n, grp, key, rule, nullptr);
}

int checked_bool(int *n, CfgGroup *grp, const char *key)
{
    // A missing key overwrites *n with 0, unlike the integer readers, so a caller whose default is
    // true must look at the -1.
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr) {
        *n = 0;
        return -1;
    }
    // Must hold the words cfg_get_bool knows: a word missing here would be taken as true without
    // asking the library.
    static const char *const words[] = {"true", "yes", "on", "1", "false", "no", "off", "0"};
    bool known = false;
    for (const char *word : words)
        known = known || octstr_str_case_compare(value, word) == 0;
    // An odd word is settled here and does not reach cfg_get_bool, so the warning can name the
    // configuration line.
    if (!known) {
        Octstr *group = cfg_get_group_name(grp);
        Octstr *where = settings_where(grp, key);
        log_warning(0,
                    "bool variable '%s' in group '%s'%s set to strange value '%s', assuming "
                    "'true'",
                    key, group != nullptr ? octstr_get_cstr(group) : "?", octstr_get_cstr(where),
                    octstr_get_cstr(value));
        octstr_destroy(group);
        octstr_destroy(where);
        octstr_destroy(value);
        *n = 1;
        return 0;
    }
    octstr_destroy(value);
    return cfg_get_bool(n, grp, octstr_imm(key));
}

// The text starts with a blank and is empty rather than null without a location, so callers can
// print it straight after a closing quote.
Octstr *settings_where(CfgGroup *grp, const char *key)
{
    Octstr *where = cfg_get_location(grp, octstr_imm(key));
    if (where == nullptr)
        return octstr_create("");
    Octstr *text = octstr_format(" (%S)", where);
    octstr_destroy(where);
    return text;
}

bool is_plain_sql_name(const Octstr *name)
{
    long len = octstr_len(name);
    // The length test comes first, so character 0 is read only when there is one.
    if (len == 0 || isdigit(octstr_get_char(name, 0)))
        return false;
    for (long i = 0; i < len; ++i) {
        int c = octstr_get_char(name, i);
        // isascii keeps out bytes above 127, which isalnum may accept in some locales. "log_2"
        // passes; "2log" and "log-2" do not.
        if (!(isascii(c) && (isalnum(c) || c == '_')))
            return false;
    }
    return true;
}
