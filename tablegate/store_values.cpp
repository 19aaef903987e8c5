// The repair of log-row values that a store's server would refuse: UTF-8
// validation with U+FFFD replacement, NUL bytes, column lengths; and the
// passage of URL-coded fields to and from binary columns. No state; called
// by the stores' read and write paths on whichever thread runs them.
#include "tablegate/store_values.h"

#include <cstring>

#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// The length of the valid UTF-8 character at `p` (n bytes left), or 0 when
// the bytes there are ill-formed; *bad then says how many bytes form the
// maximal ill-formed part (at least 1).
long valid_char(const unsigned char *p, long n, long *bad)
{
    unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    long need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0; // below: an overlong form
    } else if (b == 0xED) {
        need = 2;
        hi = 0x9F; // above: a surrogate
    } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
    } else if (b == 0xF0) {
        need = 3;
        lo = 0x90; // below: an overlong form
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F; // above: beyond U+10FFFF
    } else {
        *bad = 1; // a continuation byte, C0, C1 or F5 to FF
        return 0;
    }
    long i = 1;
    for (; i <= need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) {
            *bad = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// The byte length of the first `chars` characters of `text`, no longer
// than `max_bytes` (when above 0) and never inside a character.
long cut_point(const Octstr *text, long chars, long max_bytes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(text));
    long len = octstr_len(text);
    long limit = max_bytes > 0 && max_bytes < len ? max_bytes : len;
    long seen = 0, last_start = 0;
    for (long i = 0; i < len; ++i) {
        if ((p[i] & 0xC0) == 0x80)
            continue;
        if (chars > 0 && seen == chars)
            return i;
        if (i > limit)
            return last_start;
        last_start = i;
        seen++;
    }
    return len <= limit ? len : last_start;
}

// Which repairs a text field of column `col` needs under `rules`.
struct FieldRepair {
    long replaced = 0; // U+FFFD (or '?') replacements
    long cut_from = 0; // characters before a cut; 0: not cut
    long cut_to = 0;   // characters after it
    bool utf8 = false; // replacements were of ill-formed UTF-8 or NUL
};

// Repairs `text` in place under `rules` for column `col`.
FieldRepair repair_text(Octstr *text, int col, const StoreValueRules &rules)
{
    FieldRepair done;
    if (rules.utf8) {
        done.replaced = store_values_repair_utf8(text, rules.no_nul, rules.bmp_only[col]);
        done.utf8 = true;
    } else if (rules.no_nul) {
        done.replaced = store_values_replace_nul(text);
    }
    done.cut_from = store_values_cut(text, rules.max_chars[col], rules.max_bytes[col]);
    if (done.cut_from > 0)
        done.cut_to = store_values_char_count(text);
    return done;
}

// What a replacement of column `col` stood for, for the warning.
const char *faults_named(const StoreValueRules &rules, int col)
{
    if (rules.no_nul)
        return rules.bmp_only[col] ? "ill-formed UTF-8 sequences, NULs or characters above U+FFFF"
                                   : "ill-formed UTF-8 sequences or NULs";
    return rules.bmp_only[col] ? "ill-formed UTF-8 sequences or characters above U+FFFF"
                               : "ill-formed UTF-8 sequences";
}

bool repairs_column(const StoreValueRules &rules, int i)
{
    return store_columns[i].kind == STORE_COL_OCTSTR && !rules.binary[i];
}

} // namespace

StoreValueRules::StoreValueRules()
{
    gw_assert(store_column_count <= STORE_VALUES_MAX_COLUMNS);
    for (int i = 0; i < store_column_count; ++i)
        binary[i] = store_column_holds_bytes(store_columns[i]);
}

bool store_column_holds_bytes(const StoreColumn &col)
{
    return strncmp(col.sqlite_type, "BLOB", 4) == 0;
}

bool store_values_url_coded(const StoreColumn &col)
{
    return col.str_field == &SmsFields::msgdata || col.str_field == &SmsFields::udhdata;
}

Octstr *store_values_to_bytes(const StoreColumn &col, const Octstr *value)
{
    Octstr *bytes = octstr_duplicate(value);
    if (bytes == nullptr || !store_values_url_coded(col))
        return bytes;
    // What the bridge encoded has no NUL byte, where the decoding would
    // stop: text that has one, or a broken escape, is kept as it came.
    if (octstr_search_char(bytes, 0, 0) >= 0 || octstr_url_decode(bytes) == -1) {
        octstr_destroy(bytes);
        bytes = octstr_duplicate(value);
    }
    return bytes;
}

void store_values_from_bytes(const StoreColumn &col, Octstr *bytes)
{
    if (bytes != nullptr && store_values_url_coded(col))
        octstr_url_encode(bytes);
}

long store_values_repair_utf8(Octstr *text, bool nul, bool bmp_only)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(text));
    long len = octstr_len(text);
    // Most text is fine: nothing is copied until the first fault.
    long i = 0, bad = 0;
    for (; i < len; i += bad) {
        long n = valid_char(p + i, len - i, &bad);
        if (n == 0 || (nul && p[i] == 0) || (bmp_only && n == 4))
            break;
        bad = n;
    }
    if (i == len)
        return 0;
    Octstr *out = octstr_create_from_data(reinterpret_cast<const char *>(p), i);
    long replaced = 0;
    while (i < len) {
        long n = valid_char(p + i, len - i, &bad);
        if (n == 0 || (nul && p[i] == 0) || (bmp_only && n == 4)) {
            octstr_append_cstr(out, REPLACEMENT);
            replaced++;
            i += n == 0 ? bad : n;
        } else {
            octstr_append_data(out, reinterpret_cast<const char *>(p + i), n);
            i += n;
        }
    }
    octstr_truncate(text, 0);
    octstr_append(text, out);
    octstr_destroy(out);
    return replaced;
}

long store_values_replace_nul(Octstr *text)
{
    long replaced = 0;
    for (long i = 0; i < octstr_len(text); ++i) {
        if (octstr_get_char(text, i) == 0) {
            octstr_set_char(text, i, '?');
            replaced++;
        }
    }
    return replaced;
}

long store_values_char_count(const Octstr *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(text));
    long chars = 0;
    for (long i = 0; i < octstr_len(text); ++i)
        if ((p[i] & 0xC0) != 0x80)
            chars++;
    return chars;
}

long store_values_cut(Octstr *text, long max_chars, long max_bytes)
{
    if (max_chars <= 0 && max_bytes <= 0)
        return 0;
    long keep = cut_point(text, max_chars, max_bytes);
    if (keep >= octstr_len(text))
        return 0;
    long chars = store_values_char_count(text);
    octstr_truncate(text, keep);
    return chars;
}

bool store_values_fit(const Msg *msg, const StoreValueRules &rules)
{
    gw_assert(store_column_count <= STORE_VALUES_MAX_COLUMNS);
    for (int i = 0; i < store_column_count; ++i) {
        if (!repairs_column(rules, i))
            continue;
        const Octstr *value = msg->sms.*store_columns[i].str_field;
        if (value == nullptr || octstr_len(value) == 0)
            continue;
        Octstr *copy = octstr_duplicate(value);
        FieldRepair done = repair_text(copy, i, rules);
        octstr_destroy(copy);
        if (done.replaced > 0 || done.cut_from > 0)
            return false;
    }
    return true;
}

bool store_values_repair(Msg *msg, const Octstr *momt, long sql_id, const StoreValueRules &rules)
{
    gw_assert(store_column_count <= STORE_VALUES_MAX_COLUMNS);
    Octstr *what = nullptr;
    for (int i = 0; i < store_column_count; ++i) {
        if (!repairs_column(rules, i))
            continue;
        Octstr *value = msg->sms.*store_columns[i].str_field;
        if (value == nullptr || octstr_len(value) == 0)
            continue;
        FieldRepair done = repair_text(value, i, rules);
        if (done.replaced == 0 && done.cut_from == 0)
            continue;
        if (what == nullptr)
            what = octstr_create("");
        else
            octstr_append_cstr(what, "; ");
        octstr_append_cstr(what, store_columns[i].name);
        if (done.replaced > 0 && done.utf8)
            octstr_format_append(what, ": %ld %s replaced by U+FFFD", done.replaced,
                                 faults_named(rules, i));
        else if (done.replaced > 0)
            octstr_format_append(what, ": %ld NUL bytes replaced by '?'", done.replaced);
        if (done.cut_from > 0)
            octstr_format_append(what, "%s cut from %ld to %ld characters to fit its column",
                                 done.replaced > 0 ? "," : ":", done.cut_from, done.cut_to);
    }
    if (what == nullptr)
        return false;
    const char *kind = momt != nullptr ? octstr_get_cstr(momt) : "MT";
    if (sql_id > 0)
        log_warning(0, "Log row %s with sql_id %ld: %s", kind, sql_id, octstr_get_cstr(what));
    else
        log_warning(0, "Log row %s: %s", kind, octstr_get_cstr(what));
    octstr_destroy(what);
    return true;
}
