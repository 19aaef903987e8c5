// Octstr: the string type of the whole system, a counted, growable byte
// sequence that may hold any byte (NUL included) and always keeps a NUL after
// its last byte. Invariants, checked on entry to every operation and after
// every change: len >= 0, size >= 0; size == 0 means len == 0 and no buffer;
// otherwise len + 1 <= size and data[len] == '\0'. Buffers grow in multiples
// of 1024 bytes and shrink only through octstr_shrink; creation from data
// allocates len + 1.
// Ownership: the creator destroys a string; returned strings and lists are
// the caller's; arguments are borrowed. Immutable constants (octstr_imm) wrap
// static text, are shared until octstr_shutdown and panic when modified.
// Threads: a string has no lock; a string being changed belongs to one
// thread, unchanging strings may be read by many. octstr_imm is thread-safe.
// Bytes are bytes: unsigned byte order, case folding only a-z, white space
// " \t\n\v\f\r". Positions and lengths are long; bytes are ints 0..255.
// Every violated precondition is a panic through gw_assert.
#ifndef BASEKIT_OCTSTR_H
#define BASEKIT_OCTSTR_H

#include <cstdarg>
#include <cstdio>

#include "basekit/log.h"

struct List;

// The record is visible so that the module's tests can inspect the buffer;
// only basekit/octstr.cpp reads or writes its fields.
struct Octstr {
    unsigned char *data;
    long len;
    long size;
    int immutable;
};

// Byte test or mapping used by octstr_check_range / octstr_convert_range.
typedef int octstr_func_t(int ch);

// ---- Module lifecycle (called by the library lifecycle only) ----------

// Marks the URL-safe bytes, prepares the constant table and its lock. Until
// it has run, every operation that validates a string panics.
void octstr_init(void);
// Releases every immutable constant (not their texts), logs their number at
// debug level when not 0, destroys the table's lock.
void octstr_shutdown(void);

// ---- Creation, copying, release ---------------------------------------

// New string holding the bytes of `cstr` (without its NUL).
// Panics: cstr == NULL.
Octstr *octstr_create_real(const char *cstr, const char *file, long line, const char *func);
#define octstr_create(cstr) octstr_create_real((cstr), __FILE__, __LINE__, __func__)

// New string holding a copy of `len` bytes of `data`; exactly len + 1 bytes
// are allocated (none when len is 0). Null data is allowed only with len 0.
// Panics: len < 0; data == NULL with len != 0.
Octstr *octstr_create_from_data_real(const char *data, long len, const char *file, long line,
                                     const char *func);
#define octstr_create_from_data(data, len)                                                         \
    octstr_create_from_data_real((data), (len), __FILE__, __LINE__, __func__)

// Returns the shared immutable constant for the static text at the address
// `cstr` (one record per address, not per content). Never destroy or modify
// it. Panics: cstr == NULL; before octstr_init; more than 1024 addresses.
Octstr *octstr_imm(const char *cstr);

// New copy of the whole string; null gives null.
Octstr *octstr_duplicate_real(const Octstr *ostr, const char *file, long line, const char *func);
#define octstr_duplicate(ostr) octstr_duplicate_real((ostr), __FILE__, __LINE__, __func__)

// New string of at most `len` bytes from `from`, clipped at the end. A null
// source or `from` at or past the end gives a new empty string.
// Panics: from < 0; len < 0.
Octstr *octstr_copy_real(const Octstr *ostr, long from, long len, const char *file, long line,
                         const char *func);
#define octstr_copy(ostr, from, len)                                                               \
    octstr_copy_real((ostr), (from), (len), __FILE__, __LINE__, __func__)

// New string: `ostr1` followed by `ostr2` (either may be null).
Octstr *octstr_cat(const Octstr *ostr1, const Octstr *ostr2);

// Releases the string. Null does nothing; an immutable constant is left alone.
void octstr_destroy(Octstr *ostr);
// octstr_destroy with the signature of a List/Dict item destructor.
void octstr_destroy_item(void *os);

// ---- Access -----------------------------------------------------------

// Number of bytes; null gives 0.
long octstr_len(const Octstr *ostr);

// NUL-terminated bytes, valid until the string is next changed or destroyed.
// Null gives "(null)", an empty string a static "".
const char *octstr_get_cstr_real(const Octstr *ostr, const char *file, long line, const char *func);
#define octstr_get_cstr(ostr) octstr_get_cstr_real((ostr), __FILE__, __LINE__, __func__)

// The byte at `pos` as 0..255, or -1 when pos < 0 or pos >= len.
int octstr_get_char(const Octstr *ostr, long pos);
// Copies up to `len` bytes from `pos` into `buf` (clipped, no NUL added);
// nothing when pos >= len or len <= 0. Panics: buf == NULL; pos < 0.
void octstr_get_many_chars(char *buf, const Octstr *ostr, long pos, long len);

// ---- Editing (every one panics on an immutable target) ----------------

// Overwrites the byte at `pos` when 0 <= pos < len; otherwise nothing.
// Panics: ch outside 0..255.
void octstr_set_char(Octstr *ostr, long pos, int ch);

// Appends a copy of `ostr2` (null: nothing). Panics: ostr1 == NULL.
void octstr_append(Octstr *ostr1, const Octstr *ostr2);
// Appends `len` bytes. Panics: ostr == NULL; len < 0; data == NULL with len > 0.
void octstr_append_data(Octstr *ostr, const char *data, long len);
// Appends the bytes of `cstr` (without the NUL). Panics: either is null.
void octstr_append_cstr(Octstr *ostr, const char *cstr);
// Appends one byte. Panics: ch outside 0..255.
void octstr_append_char(Octstr *ostr, int ch);
// Appends `value` as "%ld" writes it.
void octstr_append_decimal(Octstr *ostr, long value);

// Inserts a copy of `ostr2` before `pos` (null or empty: nothing).
// Panics: pos < 0; pos > ostr1->len.
void octstr_insert(Octstr *ostr1, const Octstr *ostr2, long pos);
// Inserts `len` bytes before `pos` (len 0: nothing).
// Panics: pos < 0; pos > ostr->len; len < 0.
void octstr_insert_data(Octstr *ostr, long pos, const char *data, long len);
// Inserts one byte before `pos`. Panics as octstr_insert_data, and for a
// byte outside 0..255.
void octstr_insert_char(Octstr *ostr, long pos, int ch);

// Removes `len` bytes from `pos`; the range is clipped to the string, a
// count <= 0 removes nothing. Panics: pos < 0.
void octstr_delete(Octstr *ostr, long pos, long len);
// Cuts the string to `new_len` if that is shorter; never grows. Null
// target: nothing. Panics: new_len < 0.
void octstr_truncate(Octstr *ostr, long new_len);
// Bytes of buffer the string holds (0 when it has none), whatever its length.
long octstr_capacity(const Octstr *ostr);
// Gives back the buffer's room beyond the larger of the string's own bytes
// and `keep` bytes, rounded up to a multiple of 1024 as growth rounds; the
// bytes stay. An empty string with `keep` 0 releases its buffer. Nothing
// happens when the buffer is no larger than that. For buffers that grew in
// a burst and are to keep only a bounded reserve once they drain.
// Panics: keep < 0; an immutable string.
void octstr_shrink(Octstr *ostr, long keep);

// Removes white space at both ends.
void octstr_strip_blanks(Octstr *text);
// Removes carriage returns and newlines at both ends.
void octstr_strip_crlfs(Octstr *text);
// Removes bytes that are not ASCII letters or digits at both ends.
void octstr_strip_nonalphanums(Octstr *text);
// Removes every leading byte equal to `ch`. Panics: ch outside 0..255.
void octstr_strip_char(Octstr *text, int ch);
// Turns every run of white space into a single space.
void octstr_shrink_blanks(Octstr *text);

// Replaces every occurrence of `needle` by `repl` (null: deletes it); text
// just inserted is not searched again. Panics: empty needle.
void octstr_replace(Octstr *haystack, const Octstr *needle, const Octstr *repl);
// Replaces the first occurrence only. Panics: empty needle.
void octstr_replace_first(Octstr *haystack, const Octstr *needle, const Octstr *repl);
// Deletes every occurrence of `needle`. Panics: empty needle.
void octstr_delete_matching(Octstr *haystack, const Octstr *needle);

// ---- Comparison, search, hashing (read only) --------------------------

// memcmp order over the common prefix, then the shorter is smaller (-1/1).
// Only the sign of a non-zero result is meaningful.
int octstr_compare(const Octstr *ostr1, const Octstr *ostr2);
// -1, 0 or 1, with a-z folded to A-Z; the shorter is smaller.
int octstr_case_compare(const Octstr *ostr1, const Octstr *ostr2);
// memcmp of at most `n` bytes; then the shorter (within n) is smaller.
int octstr_ncompare(const Octstr *ostr1, const Octstr *ostr2, long n);
// Compare with NUL-terminated text (as octstr_compare); null str gives -1.
int octstr_str_compare(const Octstr *ostr, const char *str);
int octstr_str_case_compare(const Octstr *ostr, const char *str);
int octstr_str_ncompare(const Octstr *ostr, const char *str, long n);

// List match functions (gwlist_search etc.): 1 when equal, else 0.
int octstr_item_match(void *item, void *pattern);
int octstr_item_case_match(void *item, void *pattern);

// Position of the first `ch` at or after `pos`, or -1.
// Panics: ch outside 0..255; pos < 0.
long octstr_search_char(const Octstr *ostr, int ch, long pos);
// Position of the last `ch` at or before `pos`, or -1.
// Panics: ch outside 0..255; pos < 0.
long octstr_rsearch_char(const Octstr *ostr, int ch, long pos);
// Position of the first byte at or after `pos` that occurs in `chars`, or -1.
// Panics: pos < 0.
long octstr_search_chars(const Octstr *ostr, const Octstr *chars, long pos);
// Position of the first `needle` at or after `pos`, or -1; an empty needle
// gives 0. Panics: pos < 0.
long octstr_search(const Octstr *haystack, const Octstr *needle, long pos);
// As octstr_search for NUL-terminated text. Panics: needle == NULL; pos < 0.
long octstr_str_search(const Octstr *haystack, const char *needle, long pos);
// As octstr_search, with a-z folded.
long octstr_case_search(const Octstr *haystack, const Octstr *needle, long pos);
// As octstr_case_search, only for matches lying wholly within pos..pos+n-1.
long octstr_case_nsearch(const Octstr *haystack, const Octstr *needle, long pos, long n);

// Hash in 0..2^31-1; null gives 0.
unsigned long octstr_hash_key(const Octstr *ostr);

// ---- Splitting --------------------------------------------------------

// New List of new pieces between occurrences of `sep`: leading and
// adjacent separators give empty pieces, a trailing one none, an empty
// string an empty list. Panics: empty separator.
List *octstr_split(const Octstr *os, const Octstr *sep);
// New List of copies of the words (runs of non-white-space bytes).
List *octstr_split_words(const Octstr *ostr);

// ---- Formatting --------------------------------------------------------

// printf-like constructor: flags '-' '0', width (digits or *), precision
// (.digits or .*), length h/l/ll, conversions d i o u x X e f g c p s %
// plus S (an Octstr or null), E (an Octstr URL-encoded) and H (an Octstr as
// upper-case hex). Panics "octstr_format format string syntax error." on an
// unknown conversion or a lone '%' at the end.
Octstr *octstr_format(const char *fmt, ...);
Octstr *octstr_format_valist_real(const char *fmt, va_list args);
#define octstr_format_valist(fmt, args) octstr_format_valist_real((fmt), (args))
// Formats as octstr_format and appends the result to `os`.
void octstr_format_append(Octstr *os, const char *fmt, ...);

// ---- Conversions (in place) -------------------------------------------

// URL-encodes: space to '+', URL-safe bytes (0-9 A-Z a-z - _ . ! ~ * ' ( ))
// kept, others "%XX". Null does nothing.
void octstr_url_encode(Octstr *ostr);
// URL-decodes in place, reading the data as NUL-terminated text. Returns 0,
// or -1 after a warning when a malformed escape was met (the string is
// still changed). Null and empty give 0.
int octstr_url_decode(Octstr *ostr);

// Each byte becomes two hex digits, upper case when `uppercase` != 0.
void octstr_binary_to_hex(Octstr *ostr, int uppercase);
// Reverse of octstr_binary_to_hex. Returns 0, or -1 (string unchanged)
// when the length is odd or a byte is not a hex digit.
int octstr_hex_to_binary(Octstr *ostr);
// Appends the bytes encoded by the hex text `hex` (pairs of digits).
// Panics: hex == NULL.
void octstr_append_from_hex(Octstr *ostr, const char *hex);

// Base64 in lines of at most 76 characters, each ending in CR LF.
void octstr_binary_to_base64(Octstr *ostr);
// Decodes base64: white space skipped, other bad bytes skipped with one
// warning, stops at the first '='.
void octstr_base64_to_binary(Octstr *ostr);

// Replaces every non-printable byte by '.'.
void octstr_convert_printable(Octstr *ostr);
// Maps every byte of [pos, pos+len) (clipped) through `map`.
void octstr_convert_range(Octstr *ostr, long pos, long len, octstr_func_t *map);
// 1 when `filter` holds for every byte of [pos, pos+len) (clipped), else 0.
int octstr_check_range(const Octstr *ostr, long pos, long len, octstr_func_t *filter);
// 1 when every byte is a digit or '+', else 0.
int octstr_isnum(const Octstr *ostr);
// 1 when every byte is a hex digit, else 0.
int octstr_is_all_hex(const Octstr *ostr);
// Puts a '%' before every pair of hex digits ("4142" -> "%41%42").
// Returns 0, or -1 (unchanged) when the string is not an even run of hex.
int octstr_symbolize(Octstr *ostr);

// Replaces every byte that has an HTML 3.2 entity by "&name;".
void octstr_convert_to_html_entities(Octstr *input);
// Replaces every known "&name;" by its byte; unknown ones stay.
void octstr_convert_from_html_entities(Octstr *input);

// ---- Numbers ------------------------------------------------------------

// strtol from `pos` in `base` over the data as NUL-terminated text. Returns
// the position after the number and stores it in *nump, or -1 with errno
// EINVAL (no number, pos at or past the end) or ERANGE (overflow), *nump
// untouched. Panics: nump == NULL; base not 0 or 2..36; pos < 0.
long octstr_parse_long(long *nump, const Octstr *ostr, long pos, int base);
// As octstr_parse_long with strtod.
long octstr_parse_double(double *nump, const Octstr *ostr, long pos);

// Field of `numbits` (1..32) bits at bit `bitpos` (bit 0: the top bit of
// byte 0); bits past the end read as 0.
unsigned long octstr_get_bits(const Octstr *ostr, long bitpos, int numbits);
// Writes the field, first extending the string with zero bytes as needed.
void octstr_set_bits(Octstr *ostr, long bitpos, int numbits, unsigned long value);
// Appends `value` in groups of 7 bits, most significant first, 0x80 on
// every byte but the last.
void octstr_append_uintvar(Octstr *ostr, unsigned long value);
// Reads such a number (at most 5 bytes) at `pos`; returns the position
// after it, or -1 when it is cut short or too long.
long octstr_extract_uintvar(const Octstr *ostr, unsigned long *value, long pos);

// ---- Input and output ---------------------------------------------------

// New string with the whole file, or null after an error line when it
// cannot be opened. Panics: filename == NULL.
Octstr *octstr_read_file(const char *filename);
// New string of every line read from `f` until its end.
Octstr *octstr_read_pipe(FILE *f);
// One write of the bytes from `from`: the count written, 0 when nothing to
// write or interrupted / would block, -1 after an error line.
// Panics: fd < 0; from < 0.
long octstr_write_data(const Octstr *ostr, int fd, long from);
// Writes all bytes, retrying after EINTR. 0, or -1 after an error line.
int octstr_write_to_socket(int socket, const Octstr *ostr);
// One recv of up to 4096 bytes appended to `ostr`. The count, 0 at end of
// stream, or -1 after an error line.
long octstr_append_from_socket(Octstr *ostr, int socket);
// One read(2) of at most `max` bytes from `fd`, appended straight into the
// string's buffer (grown to hold `max` more first): the count, 0 at end of
// file, or -1 with errno set and no line (the caller says what a failure
// means). Panics: fd < 0; max <= 0; an immutable string.
long octstr_append_from_fd(Octstr *ostr, int fd, long max);
// The same for any source: one call of `reader(arg, buf, max)`, which puts
// up to `max` bytes at `buf`, in the string's own buffer (grown to hold
// `max` more first), and returns their count, or 0 or less for none. Its
// result is returned; the string grows by the count when it is positive.
// Panics: max <= 0, a count above `max`, an immutable string.
typedef long octstr_reader_t(void *arg, char *buf, long max);
long octstr_append_from_reader(Octstr *ostr, octstr_reader_t *reader, void *arg, long max);
// Writes the bytes to `f`. 0, or -1 after an error line.
int octstr_print(FILE *f, const Octstr *ostr);
// Writes printable bytes as they are, others as "\x%02x". 0, or -1.
int octstr_pretty_print(FILE *f, const Octstr *ostr);

// ---- Dumps ------------------------------------------------------------

// Logs the record and a hex/character dump of its bytes at `level` spaces
// of indentation and log level `loglevel` (0 debug under "basekit.octstr",
// 1 info, 2 warning, 3 error, anything else debug). Null logs nothing.
void octstr_dump_real(const Octstr *ostr, int level, int loglevel = GW_DEBUG);
#define octstr_dump(ostr, ...) octstr_dump_real((ostr), __VA_ARGS__)
// Logs `name` and a short string on one line at debug level, or a full dump.
void octstr_dump_short(const Octstr *ostr, int level, const char *name);

#endif
