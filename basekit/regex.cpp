// Regular expressions over PCRE2's POSIX interface, with back-reference
// substitution.
#include "basekit/regex.h"

#include <pcre2posix.h>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

// The compiled expression of the library.
struct Regex {
    regex_t re;
};

// Callers' flags go to regcomp and regexec unconverted and the result code comes back unconverted,
// so a differing value has to stop the build.
static_assert(REGEX_ICASE == REG_ICASE && REGEX_NEWLINE == REG_NEWLINE &&
                  REGEX_DOTALL == REG_DOTALL && REGEX_NOSUB == REG_NOSUB && REGEX_UTF == REG_UTF &&
                  REGEX_NOTBOL == REG_NOTBOL && REGEX_NOTEOL == REG_NOTEOL &&
                  REGEX_NOMATCH == REG_NOMATCH,
              "flag values differ from the library's");

namespace {

// Longest error text fetched for a failed compilation.
constexpr size_t ERROR_TEXT_MAX = 512;

// Appends the bytes of match slot `m` of `string`; an unset or empty slot
// adds nothing.
void append_group(Octstr *out, const Octstr *string, const RegexMatch &m)
{
    // Covers both the unset slot (-1, -1) and a group that matched nothing, such as (3, 3). A slot
    // (2, 5) on "abcdef" passes and appends the three bytes "cde".
    if (m.rm_so < 0 || m.rm_eo <= m.rm_so)
        return;
    Octstr *part = octstr_copy(string, m.rm_so, m.rm_eo - m.rm_so);
    octstr_append(out, part);
    octstr_destroy(part);
}

} // namespace

Regex *gw_regex_comp_real(const Octstr *pattern, int cflags, const char *file, long line,
                          const char *func)
{
    gw_assert_place(pattern != NULL, file, line, func);
    Regex *preg = gw_new(Regex);
    int rc = regcomp(&preg->re, octstr_get_cstr(pattern), cflags);
    if (rc != 0) {
        char buffer[ERROR_TEXT_MAX];
        // The text is fetched while preg still exists, and is cut to fit the buffer, NUL included.
        regerror(rc, &preg->re, buffer, sizeof(buffer));
        log_error(0, "%s:%ld: %s: regex compilation `%s' failed: %s (Called from %s:%ld:%s.)",
                  __FILE__, static_cast<long>(__LINE__), __func__, octstr_get_cstr(pattern), buffer,
                  file, line, func);
        // A failed regcomp leaves nothing to regfree.
        gw_free(preg);
        return nullptr;
    }
    return preg;
}

void gw_regex_destroy(Regex *preg)
{
    if (preg == nullptr)
        return;
    // regfree releases what the library allocated inside the record, so it has to come before the
    // record itself is freed.
    regfree(&preg->re);
    gw_free(preg);
}

int gw_regex_exec_real(const Regex *preg, const Octstr *string, size_t nmatch, RegexMatch pmatch[],
                       int eflags, const char *file, long line, const char *func)
{
    gw_assert_place(preg != NULL, file, line, func);
    gw_assert_place(string != NULL, file, line, func);
    gw_assert_place(nmatch == 0 || pmatch != NULL, file, line, func);

    // The library's slots, on the stack for the usual few.
    regmatch_t local[REGEX_MAX_SUB_MATCH];
    // Up to ten slots stay on the stack; a larger nmatch takes a heap array, which is released
    // below on every outcome. The separate array is needed because RegexMatch holds long offsets
    // and need not have the layout of regmatch_t.
    regmatch_t *slots = nmatch <= REGEX_MAX_SUB_MATCH
                            ? local
                            : static_cast<regmatch_t *>(gw_malloc(nmatch * sizeof(regmatch_t)));
    // Slots the library leaves alone (REGEX_NOSUB) read as unset.
    for (size_t i = 0; i < nmatch; ++i)
        slots[i].rm_so = slots[i].rm_eo = -1;
    int rc =
        regexec(&preg->re, octstr_get_cstr(string), nmatch, nmatch > 0 ? slots : nullptr, eflags);
    // The caller's slots are written on a match only; after any other result pmatch keeps its
    // previous content.
    if (rc == 0) {
        for (size_t i = 0; i < nmatch; ++i) {
            pmatch[i].rm_so = slots[i].rm_so;
            pmatch[i].rm_eo = slots[i].rm_eo;
        }
    }
    if (slots != local)
        gw_free(slots);
    // A text that does not match is an ordinary outcome and is returned without a log line.
    if (rc != 0 && rc != REG_NOMATCH) {
        char buffer[ERROR_TEXT_MAX];
        regerror(rc, &preg->re, buffer, sizeof(buffer));
        log_error(0, "%s:%ld: %s: regex execution on `%s' failed: %s (Called from %s:%ld:%s.)",
                  __FILE__, static_cast<long>(__LINE__), __func__, octstr_get_cstr(string), buffer,
                  file, line, func);
    }
    return rc;
}

Octstr *gw_regex_error(int errcode, const Regex *preg)
{
    const regex_t *re = preg != nullptr ? &preg->re : nullptr;
    // With a size of 0 regerror writes nothing and returns the room the text needs, NUL included;
    // the second call then fills a buffer of exactly that size.
    size_t size = regerror(errcode, re, nullptr, 0);
    if (size == 0)
        return octstr_create("");
    char *buffer = static_cast<char *>(gw_malloc(size));
    regerror(errcode, re, buffer, size);
    Octstr *text = octstr_create(buffer);
    gw_free(buffer);
    return text;
}

// The pattern is compiled and released on every call, so repeated matching is cheaper with
// gw_regex_comp once and gw_regex_match_pre.
int gw_regex_match(const Octstr *re, const Octstr *string)
{
    gw_assert(re != NULL);
    gw_assert(string != NULL);
    Regex *preg = gw_regex_comp(re, REGEX_ICASE);
    if (preg == nullptr)
        return 0;
    int matched = gw_regex_match_pre(preg, string);
    gw_regex_destroy(preg);
    return matched;
}

int gw_regex_match_pre_real(const Regex *preg, const Octstr *string, const char *file, long line,
                            const char *func)
{
    gw_assert_place(preg != NULL, file, line, func);
    // Asks for no slots, as only the result code matters. An execution error also gives 0, and
    // differs from a plain mismatch only by its log line.
    return gw_regex_exec_real(preg, string, 0, nullptr, 0, file, line, func) == 0 ? 1 : 0;
}

// Null string and rule are caught in gw_regex_subst_pre_real, after compilation, so a pattern that
// does not compile returns null before they are looked at.
Octstr *gw_regex_subst_real(const Octstr *re, const Octstr *string, const Octstr *rule,
                            const char *file, long line, const char *func)
{
    gw_assert_place(re != NULL, file, line, func);
    Regex *preg = gw_regex_comp_real(re, REGEX_ICASE, file, line, func);
    if (preg == nullptr)
        return nullptr;
    Octstr *result = gw_regex_subst_pre_real(preg, string, rule, file, line, func);
    gw_regex_destroy(preg);
    return result;
}

Octstr *gw_regex_subst_pre_real(const Regex *preg, const Octstr *string, const Octstr *rule,
                                const char *file, long line, const char *func)
{
    gw_assert_place(preg != NULL, file, line, func);
    gw_assert_place(string != NULL, file, line, func);
    gw_assert_place(rule != NULL, file, line, func);

    // Ten slots cover $0 to $9, so a single digit is always a valid index. Groups the pattern
    // lacks stay unset and expand to nothing.
    RegexMatch pmatch[REGEX_MAX_SUB_MATCH];
    if (gw_regex_exec_real(preg, string, REGEX_MAX_SUB_MATCH, pmatch, 0, file, line, func) != 0)
        return nullptr;

    // The result is built from the rule alone; text around the match is not carried over. Pattern
    // "([0-9]+)-([0-9]+)" on "tel 12-34" with rule "$2/$1" gives "34/12", without "tel ".
    Octstr *result = octstr_create("");
    long len = octstr_len(rule);
    for (long pos = 0; pos < len; ++pos) {
        int c = octstr_get_char(rule, pos);
        // At the last byte this is -1, which fits no two-byte form, so a trailing backslash or $
        // is copied as it stands.
        int next = octstr_get_char(rule, pos + 1);
        // Tested first so that an escaped & or $ is consumed here and not expanded on the next
        // round. A backslash before any other byte is kept.
        if (c == '\\' && (next == '&' || next == '$')) {
            octstr_append_char(result, next);
            ++pos;
        } else if (c == '&') {
            append_group(result, string, pmatch[0]);
        } else if (c == '$' && next >= '0' && next <= '9') {
            // Exactly one digit is read: "$12" is group 1 followed by a literal 2.
            append_group(result, string, pmatch[next - '0']);
            ++pos;
        } else {
            octstr_append_char(result, c);
        }
    }
    return result;
}
