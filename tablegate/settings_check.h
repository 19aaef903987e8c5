// Checked reading of the bridge's own settings: a key that is present must
// hold a value the bridge can use, or start-up stops with a line naming the
// key, its value, its group and the configuration line that set it. A key
// that is not present is left to the caller's default.
//
// The library's cfg_get_integer and cfg_get_bool stay as they are (trailing
// text ignored, any odd boolean word read as true); these functions look at
// the text first. Called on the main thread during start-up only.
#ifndef TABLEGATE_SETTINGS_CHECK_H
#define TABLEGATE_SETTINGS_CHECK_H

struct CfgGroup;
struct Octstr;

// The whole decimal numbers a key accepts (an optional sign and digits
// only), and the words that say so when a value is refused.
struct IntegerRule {
    long min;
    long max;
    const char *expected; // e.g. "not a port number (1-65535)"
};

extern const IntegerRule RULE_PORT;         // 1-65535
extern const IntegerRule RULE_COUNT;        // 0 or more
extern const IntegerRule RULE_POSITIVE;     // 1 or more
extern const IntegerRule RULE_LOG_LEVEL;    // 0-4
extern const IntegerRule RULE_MILLISECONDS; // 0-2147483647

enum class Checked { UNSET, OK, NOT_A_NUMBER, OUT_OF_RANGE };

// Reads `key` of `grp` by `rule`. UNSET: not present, *n unchanged. OK: *n
// holds the value. NOT_A_NUMBER, OUT_OF_RANGE: present and refused; *why
// (when not null) gets a new "Bad value 'V' for 'KEY' in group 'G' (line N
// of FILE): EXPECTED" line; with OUT_OF_RANGE *n holds the number, else it
// is unchanged.
Checked check_integer(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule,
                      Octstr **why);

// As check_integer; a refused value panics with the "Bad value" line.
// Returns true when the key was present (and *n set), false when not.
bool checked_integer(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule);

// As check_integer for a key whose refusal has a panic text of its own: a
// refused value logs the "Bad value" line as an error and then panics with
// `panic_text` (null: panics with the "Bad value" line, as checked_integer).
bool checked_integer_or(long *n, CfgGroup *grp, const char *key, const IntegerRule &rule,
                        const char *panic_text);

// A boolean as cfg_get_bool reads it (true/yes/on/1, false/no/off/0 in any
// case; any other word is read as true), with the warning for an odd word
// naming the key, the value and its line. 0 and *n set, or -1 and *n = 0
// when the key is not present.
int checked_bool(int *n, CfgGroup *grp, const char *key);

// "(line N of FILE)" of the key for messages, or "" when it has none
// (new, the caller's).
Octstr *settings_where(CfgGroup *grp, const char *key);

// True when `name` is a plain SQL name: letters, digits and '_', not
// empty and not starting with a digit.
bool is_plain_sql_name(const Octstr *name);

#endif
