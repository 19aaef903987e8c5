// Making a log row's values storable before a store binds them: each
// store states what its server refuses (text that is not UTF-8, a NUL in
// text, characters above U+FFFF, a column's length) as StoreValueRules,
// and the row's text fields are repaired in place to fit, with one warning
// per row naming its kind, its sql_id where it has one, each field and what
// was done. Bytes of binary columns (BLOB, BYTEA, VARBINARY: udhdata in the
// tables the bridge creates) are never touched.
//
// Bytes and URL-coded text: the bridge keeps a message's `msgdata` and
// `udhdata` URL-encoded on its way to and from a store (it URL-decodes
// what it fetches and URL-encodes what it logs). A table that keeps such a
// field in a binary column holds the raw bytes instead: the store
// URL-encodes a binary value it reads, so that the bridge's decoding gives
// the bytes back whole (NULs, '+' and '%' included), and URL-decodes what
// it writes into a binary column. Text columns keep the URL-encoded text.
//
// Repair keeps every byte it can: an ill-formed UTF-8 sequence (a stray
// continuation byte, a lead byte without its continuations, an overlong
// form, a surrogate, a code point above U+10FFFF) becomes U+FFFD, one per
// maximal ill-formed part, as the Unicode standard recommends; valid
// characters stay as they are. A value longer than its column is cut at a
// character boundary. Repair is idempotent: a repaired row needs none the
// next time, so a batch tried again warns only once.
//
// Pure functions on their arguments; any thread.
#ifndef TABLEGATE_STORE_VALUES_H
#define TABLEGATE_STORE_VALUES_H

#include "tablegate/store.h"

struct Octstr;
struct Msg;

// The most columns a table has (checked against store_column_count).
constexpr int STORE_VALUES_MAX_COLUMNS = 32;

// What a store's server takes in its text columns.
struct StoreValueRules {
    // Text must be valid UTF-8 (the session speaks UTF-8).
    bool utf8 = false;
    // Text cannot hold a NUL byte (PostgreSQL's text types).
    bool no_nul = false;
    // Per column, in table order: the most characters and bytes the
    // column holds (0: no bound), and whether it holds only characters up
    // to U+FFFF (MySQL's three-byte utf8).
    long max_chars[STORE_VALUES_MAX_COLUMNS] = {};
    long max_bytes[STORE_VALUES_MAX_COLUMNS] = {};
    bool bmp_only[STORE_VALUES_MAX_COLUMNS] = {};
    // Per column: whether the table keeps the column's values as bytes (a
    // binary type), which are then neither repaired nor cut. As the bridge
    // creates its tables until the store has read the table's own types.
    bool binary[STORE_VALUES_MAX_COLUMNS] = {};

    StoreValueRules();
};

// Whether the bridge's own tables keep the column as bytes (BLOB in the
// SQLite layout, `udhdata`).
bool store_column_holds_bytes(const StoreColumn &col);
// Whether the bridge keeps the column's field URL-encoded (`msgdata`,
// `udhdata`).
bool store_values_url_coded(const StoreColumn &col);
// The bytes that a binary column keeps for `value` of column `col` (new,
// the caller's): the URL-decoded bytes of a URL-coded field, or a copy of
// `value` for any other field and for text that is not well-formed
// URL-encoding (nothing is lost).
Octstr *store_values_to_bytes(const StoreColumn &col, const Octstr *value);
// Turns `bytes`, the value of column `col` as a binary column kept it, into
// the form in which the bridge takes the field, in place: a URL-coded field
// is URL-encoded; any other stays as it is.
void store_values_from_bytes(const StoreColumn &col, Octstr *bytes);

// Replaces in `text` every ill-formed UTF-8 part by U+FFFD, and also each
// NUL byte when `nul` is set and each character above U+FFFF when
// `bmp_only` is set; returns how many replacements were made.
long store_values_repair_utf8(Octstr *text, bool nul, bool bmp_only);
// Replaces each NUL byte of `text` (any encoding) by '?'; returns how many.
long store_values_replace_nul(Octstr *text);
// Cuts `text` to at most `max_chars` UTF-8 characters (0: no bound) and
// `max_bytes` bytes (0: no bound), never inside a character; returns the
// number of characters it had when it was cut, 0 when it fitted.
long store_values_cut(Octstr *text, long max_chars, long max_bytes);
// The number of UTF-8 characters of `text` (bytes that do not continue a
// character).
long store_values_char_count(const Octstr *text);

// Whether the text fields of `msg` (borrowed) already fit `rules`.
bool store_values_fit(const Msg *msg, const StoreValueRules &rules);
// Repairs the text fields of `msg` in place to fit `rules`; when anything
// changed, logs one warning naming the row's kind `momt` ("MT" when null),
// `sql_id` (when above 0), each field and what was done, and returns true.
bool store_values_repair(Msg *msg, const Octstr *momt, long sql_id, const StoreValueRules &rules);

#endif
