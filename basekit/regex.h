// Regular expressions: Octstr wrappers over PCRE2's POSIX interface.
//
// A Regex is an opaque compiled expression made by gw_regex_comp; it
// belongs to its caller and is released with gw_regex_destroy. Once
// compiled it is only read, so several threads may match against it at
// once; the module keeps no other state. The library's own types stay out
// of this header so that it can be used next to the system's <regex.h>.
// Texts are handed to the library as NUL-terminated bytes, so matching
// stops at the first NUL byte of a text or pattern.
//
// Each operation that logs has a _real form taking the caller's source
// place, which its messages name; the plain names supply it. A null
// compiled expression given to any operation that matches is a panic
// ("preg != NULL").
#ifndef BASEKIT_REGEX_H
#define BASEKIT_REGEX_H

#include <cstddef>

#include "basekit/octstr.h"

struct Regex;

// One match slot: byte offsets of the start and the end (exclusive) of the
// whole match (slot 0) or of a group; both -1 for a group that did not
// take part in the match.
struct RegexMatch {
    long rm_so;
    long rm_eo;
};

// Compile flags, with the values of the library's POSIX interface.
constexpr int REGEX_ICASE = 0x0001;   // ignore case
constexpr int REGEX_NEWLINE = 0x0002; // ^ and $ match at line breaks
constexpr int REGEX_DOTALL = 0x0010;  // . matches a line break too
constexpr int REGEX_NOSUB = 0x0020;   // report no match slots
constexpr int REGEX_UTF = 0x0040;     // pattern and texts are UTF-8
// Execution flags.
constexpr int REGEX_NOTBOL = 0x0004; // the text does not start a line
constexpr int REGEX_NOTEOL = 0x0008; // the text does not end a line
// Execution result for a text that does not match (0 is a match).
constexpr int REGEX_NOMATCH = 17;

// Number of match slots used by substitution: the whole match and nine groups.
constexpr size_t REGEX_MAX_SUB_MATCH = 10;

// New compiled expression for `pattern` with compile flags `cflags`, or
// null after an error line naming the pattern and the library's error
// text. Panics: pattern == NULL.
Regex *gw_regex_comp_real(const Octstr *pattern, int cflags, const char *file, long line,
                          const char *func);
#define gw_regex_comp(pattern, cflags)                                                             \
    gw_regex_comp_real((pattern), (cflags), __FILE__, __LINE__, __func__)

// Releases the expression; null does nothing.
void gw_regex_destroy(Regex *preg);

// Matches `string` with execution flags `eflags`, filling `nmatch` slots of
// `pmatch` on a match. Returns the library's code: 0 for a match,
// REGEX_NOMATCH, or an error code after an error line.
// Panics: preg == NULL; string == NULL; pmatch == NULL with nmatch > 0.
int gw_regex_exec_real(const Regex *preg, const Octstr *string, size_t nmatch, RegexMatch pmatch[],
                       int eflags, const char *file, long line, const char *func);
#define gw_regex_exec(preg, string, nmatch, pmatch, eflags)                                        \
    gw_regex_exec_real((preg), (string), (nmatch), (pmatch), (eflags), __FILE__, __LINE__, __func__)

// New string with the library's text for `errcode` (preg may be null).
Octstr *gw_regex_error(int errcode, const Regex *preg);

// 1 if `string` matches `re` compiled case-insensitively, else 0 (also when
// the pattern does not compile). Panics: either argument null.
int gw_regex_match(const Octstr *re, const Octstr *string);

// 1 if `string` matches the compiled expression, else 0.
int gw_regex_match_pre_real(const Regex *preg, const Octstr *string, const char *file, long line,
                            const char *func);
#define gw_regex_match_pre(preg, string)                                                           \
    gw_regex_match_pre_real((preg), (string), __FILE__, __LINE__, __func__)

// New string: `rule` with its references expanded from the match of `re`
// (compiled case-insensitively) in `string`: & and $0 the whole match, $1
// to $9 the groups, \& and \$ a literal & or $; every other byte is kept,
// and a group that did not take part or matched nothing adds nothing.
// Null when there is no match or the pattern does not compile.
// Panics: any argument null.
Octstr *gw_regex_subst_real(const Octstr *re, const Octstr *string, const Octstr *rule,
                            const char *file, long line, const char *func);
#define gw_regex_subst(re, string, rule)                                                           \
    gw_regex_subst_real((re), (string), (rule), __FILE__, __LINE__, __func__)

// The same with an expression compiled beforehand.
Octstr *gw_regex_subst_pre_real(const Regex *preg, const Octstr *string, const Octstr *rule,
                                const char *file, long line, const char *func);
#define gw_regex_subst_pre(preg, string, rule)                                                     \
    gw_regex_subst_pre_real((preg), (string), (rule), __FILE__, __LINE__, __func__)

#endif
