// Character sets: conversions of the text held in an Octstr between
// encodings.
//
// charset_convert goes through the system's iconv and keeps no state: every
// call opens and closes its own converter, so it may run in any thread at
// any time. charset_to_utf8 / charset_from_utf8 (and octstr_recode, which is
// built on them) go through libxml2's encoding handlers, whose lookup knows
// the Windows code-page aliases (WIN-125x, WINDOWS-125x for CP125x) from
// charset_init to charset_shutdown. The GSM 03.38 conversions work on one
// septet per byte, with code 27 as the escape into the extension table.
//
// Ownership: strings passed in are borrowed; the in-place conversions change
// the caller's string; a string stored through an `Octstr **` out argument
// belongs to the caller. Passing an immutable constant to an in-place
// conversion is a panic.
#ifndef BASEKIT_CHARSET_H
#define BASEKIT_CHARSET_H

#include "basekit/octstr.h"

// GSM 03.38 escape code: the next septet is read from the extension table.
constexpr int GSM_ESCAPE = 27;

// Registers the code-page aliases with libxml2 (library start only).
void charset_init(void);
// Removes every encoding alias from libxml2 (library end only).
void charset_shutdown(void);

// Converts `string` in place from the iconv set `charset_from` to
// `charset_to`. Returns 0 on success, also when the text is empty, when the
// names are equal ignoring case (nothing is converted then) and when invalid
// input bytes were copied through unconverted (one warning each). Returns -1
// when any argument is null, when iconv knows no such conversion, or on any
// other conversion failure; the text is then unchanged.
int charset_convert(Octstr *string, const char *charset_from, const char *charset_to);

// GSM 03.38 septets (one per byte) to UTF-8, in place. Bytes above 127 are
// dropped with a warning; an escape before a code outside the extension
// table, or at the end, gives "?".
void charset_gsm_to_utf8(Octstr *ostr);
// UTF-8 (one to three bytes per character) to GSM 03.38, in place.
// Characters without a GSM code become "?"; a character cut off at the end
// is dropped with a warning.
void charset_utf8_to_gsm(Octstr *ostr);
// Latin-1 to GSM 03.38, in place; "?" where no code exists, an escape put
// before every character of the extension table.
void charset_latin1_to_gsm(Octstr *ostr);
// GSM 03.38 to Latin-1, in place: Greek letters and bytes above 127 become
// "?", an escape that does not start an extension character becomes a
// blank, the euro sign becomes byte 128.
void charset_gsm_to_latin1(Octstr *ostr);
// GSM 03.38 to the German national replacement set (ISO 21), in place:
// 30, 94, 95, 126 become 126, 93, 94, 125; every other byte stays.
void charset_gsm_to_nrc_iso_21_german(Octstr *ostr);
// The reverse: 93, 94, 125, 126 become 94, 95, 126, 30.
void charset_nrc_iso_21_german_to_gsm(Octstr *ostr);
// Cuts GSM text to at most `max` bytes, one fewer when the cut would leave
// an escape as the last byte. Text not longer than `max` is left alone.
// Panics: gsm == NULL; max < 0.
void charset_gsm_truncate(Octstr *gsm, long max);

// Converts `from`, encoded in `charset_from`, to a new UTF-8 string stored
// in *to. Text said to be "UTF-8" is copied unchanged. Returns the length
// of the result (>= 0); -2 (nothing stored, *to null) when libxml2 knows no
// handler for the name; -1 after an error line (*to null) when the text
// cannot be converted. Panics: any argument null.
int charset_to_utf8(const Octstr *from, Octstr **to, const Octstr *charset_from);
// Converts the UTF-8 text `utf8` to a new string in `charset_to`, stored in
// *to. Returns as charset_to_utf8. Characters the target set cannot hold
// come out as XML character references ("&#8364;"), as libxml2 writes them.
int charset_from_utf8(const Octstr *utf8, Octstr **to, const Octstr *charset_to);

// String-module operation: recodes `orig` in place from `fromcode` to
// `tocode` through UTF-8 with the libxml2 handlers; a side named "UTF-8"
// or "UTF8" (any case) is copied rather than converted, and equal names do
// nothing. Returns 0, or -1 (orig unchanged) when a conversion fails or a
// name is unknown. Panics: any argument null.
int octstr_recode(const Octstr *tocode, const Octstr *fromcode, Octstr *orig);

#endif
