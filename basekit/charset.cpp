// Character sets: iconv conversions, libxml2 handler conversions and the
// GSM 03.38 alphabet.
#include "basekit/charset.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#include <libxml/encoding.h>
#include <libxml/tree.h>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

namespace {

// ---- Code-page aliases known to libxml2's handler lookup ----------------

struct EncodingAlias {
    // First argument to xmlAddEncodingAlias, the name that the alias resolves to; several rows may
    // share it, as each CP125x name here has two aliases.
    const char *encoding;
    const char *alias;
};

// The pair of null pointers ends the table. charset_init walks it by pointer until `encoding` is
// null, so new rows belong before that pair.
constexpr EncodingAlias aliases[] = {
    {"CP1250", "WIN-1250"},     {"CP1250", "WINDOWS-1250"}, {"CP1251", "WIN-1251"},
    {"CP1251", "WINDOWS-1251"}, {"CP1252", "WIN-1252"},     {"CP1252", "WINDOWS-1252"},
    {"CP1253", "WIN-1253"},     {"CP1253", "WINDOWS-1253"}, {"CP1254", "WIN-1254"},
    {"CP1254", "WINDOWS-1254"}, {"CP1257", "WIN-1257"},     {"CP1257", "WINDOWS-1257"},
    {nullptr, nullptr},
};

// ---- GSM 03.38 tables ---------------------------------------------------

// No character: the escape position of the default alphabet.
constexpr char16_t NONE = 0xFFFF;

// Default alphabet, code -> Unicode. Position 9 is the capital C with
// cedilla.
constexpr char16_t gsm_default[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // 0
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // 8
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // 16
    0x03A3, 0x0398, 0x039E, NONE,   0x00C6, 0x00E6, 0x00DF, 0x00C9, // 24
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // 32
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 40
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 48
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 56
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 64
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 72
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 80
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // 88
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 96
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 104
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 112
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // 120
};

// One row of the extension table, searched in both directions: by `unicode` in unicode_to_gsm and
// by `code` in gsm_extension_char. `code` is the septet without its escape.
struct GsmExtension {
    int code;
    char16_t unicode;
};

// Extension table: the code that follows an escape -> Unicode.
constexpr GsmExtension gsm_extension[] = {
    {10, 0x000C}, {20, '^'}, {40, '{'}, {41, '}'}, {47, '\\'},
    {60, '['},    {61, '~'}, {62, ']'}, {64, '|'}, {101, 0x20AC},
};

// Has to match the code of the 0x20AC row in gsm_extension, because make_latin1_to_gsm uses it
// without searching that table.
constexpr int EURO_EXTENSION = 101;
// Flag on a table entry: the code is written after an escape.
constexpr int ESCAPED = 0x100;
// Table entry of a character without a GSM code.
constexpr int NO_CODE = -1;

// Unicode -> GSM code (ESCAPED | code for the extension table) or NO_CODE.
constexpr int unicode_to_gsm(long cp)
{
    // NONE is refused here because it also fills position 27 of gsm_default; without the test,
    // 0xFFFF would match there and come back as the bare escape code.
    if (cp < 0 || cp == NONE)
        return NO_CODE;
    // The default alphabet is searched first, so a hit costs one septet. For example 0x40 gives 0,
    // while '[' is missing here and gives ESCAPED | 60, or 316, from the loop below.
    for (int code = 0; code < 128; ++code)
        if (gsm_default[code] == cp)
            return code;
    for (const GsmExtension &ext : gsm_extension)
        if (ext.unicode == cp)
            return ESCAPED | ext.code;
    return NO_CODE;
}

// Latin-1 byte -> GSM code; byte 128 stands for the euro sign, as in the
// Windows code pages, so that it survives a round trip through Latin-1.
constexpr std::array<int, 256> make_latin1_to_gsm()
{
    std::array<int, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = unicode_to_gsm(c);
    // Has to follow the loop, which leaves NO_CODE at 128 because neither table holds U+0080. The
    // entry becomes 0x100 | 101 = 357, which append_gsm writes as the bytes 27, 101.
    table[128] = ESCAPED | EURO_EXTENSION;
    return table;
}

// Built at compile time. Valid indexes are 0 to 255, so charset_utf8_to_gsm compares the code
// point with 255 before it looks here.
constexpr std::array<int, 256> latin1_to_gsm = make_latin1_to_gsm();

// Extension code -> Unicode, or NONE when the code has no extension.
constexpr char16_t gsm_extension_char(int code)
{
    // A linear search also copes with values outside the septet range: whatever matches no row
    // falls through to NONE, so callers may pass the result of a read after the last byte.
    for (const GsmExtension &ext : gsm_extension)
        if (ext.code == code)
            return ext.unicode;
    return NONE;
}

// Writes one to three bytes, enough for the 16-bit values in the GSM tables; a code point above
// 0xFFFF would not fit the last branch. For example 0xE9 gives C3 A9 and the euro sign 0x20AC
// gives E2 82 AC.
void append_utf8(Octstr *out, unsigned long cp)
{
    if (cp < 0x80) {
        octstr_append_char(out, static_cast<int>(cp));
    } else if (cp < 0x800) {
        octstr_append_char(out, static_cast<int>(0xC0 | (cp >> 6)));
        octstr_append_char(out, static_cast<int>(0x80 | (cp & 0x3F)));
    } else {
        octstr_append_char(out, static_cast<int>(0xE0 | (cp >> 12)));
        octstr_append_char(out, static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
        octstr_append_char(out, static_cast<int>(0x80 | (cp & 0x3F)));
    }
}

// Appends a GSM table entry: "?" for none, else the code, escaped if needed.
void append_gsm(Octstr *out, int entry)
{
    // This test has to come before the ESCAPED test: NO_CODE is -1, which has every bit set and
    // would otherwise pass for an escaped entry.
    if (entry == NO_CODE) {
        octstr_append_char(out, '?');
        return;
    }
    if (entry & ESCAPED)
        octstr_append_char(out, GSM_ESCAPE);
    // GSM codes stay below 128, so clearing bit 0x100 gives back the plain septet: 316 is written
    // as 27, 60.
    octstr_append_char(out, entry & ~ESCAPED);
}

// Replaces the contents of `target` by those of `result` and destroys it.
void replace_with(Octstr *target, Octstr *result)
{
    // Copying the contents instead of swapping pointers keeps the caller's Octstr pointer valid.
    // `result` has to be a different string from `target`, which is emptied first.
    octstr_truncate(target, 0);
    octstr_append(target, result);
    octstr_destroy(result);
}

// Maps every byte through `from` -> `to` (four pairs, applied at once).
void exchange_codes(Octstr *ostr, const int (&from)[4], const int (&to)[4])
{
    long len = octstr_len(ostr);
    for (long pos = 0; pos < len; ++pos) {
        // The byte is read once and compared in its original form, so a replacement is not mapped
        // again. With 30 -> 126 and 126 -> 125 in one call, a 30 ends as 126, not 125.
        int c = octstr_get_char(ostr, pos);
        for (int i = 0; i < 4; ++i) {
            if (c == from[i]) {
                octstr_set_char(ostr, pos, to[i]);
                break;
            }
        }
    }
}

// Lets octstr_recode bypass the libxml2 handlers for either spelling; charset_to_utf8 has a
// shortcut of its own for "UTF-8" alone.
bool is_utf8_name(const Octstr *name)
{
    return octstr_str_case_compare(name, "UTF-8") == 0 ||
           octstr_str_case_compare(name, "UTF8") == 0;
}

// ---- iconv output buffer ---------------------------------------------------

struct ConvBuffer {
    // Start of the allocation. Between steps `out` equals data + (size - outleft); conv_grow and
    // the raw byte copy in charset_convert both have to keep this true.
    char *data;
    size_t size;
    char *out;      // next byte to write
    size_t outleft; // room left after `out`
};

void conv_grow(ConvBuffer &buf, size_t by)
{
    // The used length is taken before `size` changes, and `out` is rebuilt from it because the
    // reallocation may move the block. With size 8, outleft 1 and by 4, used is 7, the new size 12
    // and outleft 5.
    size_t used = buf.size - buf.outleft;
    buf.size += by;
    buf.data = static_cast<char *>(gw_realloc(buf.data, buf.size));
    buf.out = buf.data + used;
    buf.outleft = buf.size - used;
}

} // namespace

void charset_init(void)
{
    // A failed registration is logged and the loop goes on, so the other aliases still take
    // effect.
    for (const EncodingAlias *a = aliases; a->encoding != nullptr; ++a)
        if (xmlAddEncodingAlias(a->encoding, a->alias) < 0)
            log_error(0, "Could not register encoding alias <%s> for <%s>.", a->alias, a->encoding);
}

// libxml2 keeps a single alias table for the process, so this also drops aliases that other code
// has added.
void charset_shutdown(void) { xmlCleanupEncodingAliases(); }

int charset_convert(Octstr *string, const char *charset_from, const char *charset_to)
{
    // A null argument is an ordinary failure here, while the GSM conversions below panic on a null
    // string.
    if (string == nullptr || charset_from == nullptr || charset_to == nullptr)
        return -1;
    long len = octstr_len(string);
    if (len < 1)
        return 0;
    // Equal names return before iconv sees the text, so success here says nothing about whether
    // the bytes are valid in that set.
    if (strcasecmp(charset_from, charset_to) == 0)
        return 0;

    // iconv_open takes the target set first, the reverse of this function's own argument order.
    iconv_t cd = iconv_open(charset_to, charset_from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        log_error(0, "Failed to convert string from <%s> to <%s> - probably broken type names.",
                  charset_from, charset_to);
        return -1;
    }

    // iconv never writes through its input pointer; the cast only meets its
    // historical signature.
    char *start = const_cast<char *>(octstr_get_cstr(string));
    char *in = start;
    size_t inleft = static_cast<size_t>(len);

    ConvBuffer buf;
    // Four output bytes for each input byte is a starting guess, 40 for a text of 10; the E2BIG
    // branch below enlarges the buffer when it falls short.
    buf.size = inleft * 4;
    buf.data = static_cast<char *>(gw_malloc(buf.size));
    buf.out = buf.data;
    buf.outleft = buf.size;

    size_t irreversible = 0;
    int last_err = 0;
    // iconv moves `in`, `inleft`, `buf.out` and `buf.outleft` past what it has handled, also when
    // it fails. Each pass therefore resumes at the stopping point, after the cause has been dealt
    // with.
    for (;;) {
        size_t ret = iconv(cd, &in, &inleft, &buf.out, &buf.outleft);
        if (ret != static_cast<size_t>(-1)) {
            irreversible = ret;
            break;
        }
        // errno is saved at once, since the logging calls below may change it.
        int err = errno;
        last_err = err;
        if (err == E2BIG) {
            log_debug("charset", 0, "outbuf to small, realloc.");
            // Growth is inleft * 4, which is zero once the input is used up; going on would repeat
            // the same call with the same full buffer.
            if (inleft == 0)
                break;
            conv_grow(buf, inleft * 4);
        } else if (err == EILSEQ || err == EINVAL) {
            // The offending byte goes through unconverted and the rest of
            // the text is converted after it.
            log_warning(0, "Invalid/Incomplete multibyte sequence at position %d, skeep it.",
                        static_cast<int>(in - start));
            // Makes room for the raw byte copied next. At least one input byte is still unread
            // here, so the buffer grows by four or more.
            if (buf.outleft == 0)
                conv_grow(buf, inleft * 4);
            *buf.out++ = *in++;
            --buf.outleft;
            --inleft;
            // The copied byte was the last one, so no text remains for another iconv call.
            if (inleft == 0)
                break;
        } else {
            // Any other error gives up. The converter and the buffer are released and `string` has
            // not been touched yet, so the caller keeps the original text.
            iconv_close(cd);
            log_error(err, "Failed to convert string from <%s> to <%s>.", charset_from, charset_to);
            gw_free(buf.data);
            return -1;
        }
    }

    iconv_close(cd);
    long written = static_cast<long>(buf.size - buf.outleft);
    // The first change to `string`: its bytes were iconv's input until now, which is why the
    // output was gathered in a separate buffer.
    octstr_truncate(string, 0);
    octstr_append_data(string, buf.data, written);
    if (irreversible > 0)
        log_debug("charset", 0, "charset_convert did %ld non-reversible conversions",
                  static_cast<long>(irreversible));
    if (last_err == EILSEQ)
        log_debug("charset_convert", 0, "Found an invalid multibyte sequence at position <%d>",
                  static_cast<int>(in - start));
    gw_free(buf.data);
    return 0;
}

void charset_gsm_to_utf8(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    Octstr *out = octstr_create("");
    long len = octstr_len(ostr);
    for (long pos = 0; pos < len; ++pos) {
        int c = octstr_get_char(ostr, pos);
        // Has to come before the table lookup, since gsm_default has just 128 entries.
        if (c > 127) {
            log_warning(0, "Could not convert GSM (0x%02x) to Unicode.", c);
            continue;
        }
        if (c == GSM_ESCAPE) {
            // Looks ahead without consuming. On a match the extra step below skips the second
            // septet, so 27, 101 becomes the single character 0x20AC, written as E2 82 AC.
            char16_t ext = gsm_extension_char(octstr_get_char(ostr, pos + 1));
            if (ext == NONE) {
                // The byte after the escape is read again on its own.
                octstr_append_char(out, '?');
            } else {
                append_utf8(out, ext);
                ++pos;
            }
            continue;
        }
        // Position 27, the one entry holding NONE, was handled above, so a real character is
        // looked up here.
        append_utf8(out, gsm_default[c]);
    }
    replace_with(ostr, out);
}

void charset_utf8_to_gsm(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    Octstr *out = octstr_create("");
    long len = octstr_len(ostr);
    long pos = 0;
    while (pos < len) {
        int c = octstr_get_char(ostr, pos);
        long cp;
        // A lead byte of the form 110xxxxx starts a two-byte character. C3 A9 gives (3 << 6) |
        // 0x29 = 0xE9, which the Latin-1 table turns into GSM code 5.
        if ((c & 0xE0) == 0xC0) {
            // The second byte would lie past the end, so nothing after this lead byte could be
            // converted; leaving the loop keeps what has been written so far.
            if (pos + 1 >= len) {
                log_warning(0, "Incomplete UTF-8 char discovered, skipped. 1");
                break;
            }
            cp = ((c & 0x1F) << 6) | (octstr_get_char(ostr, pos + 1) & 0x3F);
            pos += 2;
        } else if ((c & 0xF0) == 0xE0) {
            if (pos + 2 >= len) {
                log_warning(0, "Incomplete UTF-8 char discovered, skipped. 2");
                break;
            }
            // Four, six and six payload bits are joined: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
            // 0x20AC. That is above 255, so unicode_to_gsm finds it in the extension table and 27,
            // 101 is written.
            cp = ((c & 0x0F) << 12) | ((octstr_get_char(ostr, pos + 1) & 0x3F) << 6) |
                 (octstr_get_char(ostr, pos + 2) & 0x3F);
            pos += 3;
        } else {
            cp = c;
            pos += 1;
        }
        // Up to 255 through the Latin-1 table; above it only the Greek
        // capitals of the default alphabet and the euro sign have codes.
        append_gsm(out, cp <= 255 ? latin1_to_gsm[cp] : unicode_to_gsm(cp));
    }
    replace_with(ostr, out);
}

void charset_latin1_to_gsm(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    // A separate string is needed because the text can grow up to twofold: '[' is one byte in
    // Latin-1 but 27, 60 in GSM.
    Octstr *out = octstr_create("");
    long len = octstr_len(ostr);
    for (long pos = 0; pos < len; ++pos)
        append_gsm(out, latin1_to_gsm[octstr_get_char(ostr, pos)]);
    replace_with(ostr, out);
}

void charset_gsm_to_latin1(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    Octstr *out = octstr_create("");
    long len = octstr_len(ostr);
    for (long pos = 0; pos < len; ++pos) {
        int c = octstr_get_char(ostr, pos);
        if (c > 127) {
            octstr_append_char(out, '?');
        } else if (c == GSM_ESCAPE) {
            char16_t ext = gsm_extension_char(octstr_get_char(ostr, pos + 1));
            if (ext == NONE) {
                // `pos` stays on the escape here, so the next round reads the following septet as
                // an ordinary character after the blank.
                octstr_append_char(out, ' ');
            } else {
                // The euro sign is the one extension character that does not fit a byte; 128 is
                // also the value that make_latin1_to_gsm maps back to it.
                octstr_append_char(out, ext == 0x20AC ? 128 : ext);
                ++pos;
            }
        } else {
            char16_t cp = gsm_default[c];
            // Characters beyond Latin-1 are lost: code 16 is 0x0394, above 255, and becomes "?",
            // while code 5 is 0xE9 and is kept.
            octstr_append_char(out, cp <= 255 ? cp : '?');
        }
    }
    replace_with(ostr, out);
}

void charset_gsm_to_nrc_iso_21_german(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    // Each code in the first list becomes the one at the same place in the second. The length does
    // not change, so the string is edited directly and needs no replace_with.
    exchange_codes(ostr, {30, 94, 95, 126}, {126, 93, 94, 125});
}

void charset_nrc_iso_21_german_to_gsm(Octstr *ostr)
{
    gw_assert(ostr != NULL);
    // The pairs of the function above turned round, so 30, 94, 95 and 126 come back from a round
    // trip; a change to one list has to be made in both functions.
    exchange_codes(ostr, {93, 94, 125, 126}, {94, 95, 126, 30});
}

void charset_gsm_truncate(Octstr *gsm, long max)
{
    gw_assert(gsm != NULL);
    gw_assert(max >= 0);
    if (octstr_len(gsm) <= max)
        return;
    // Looks at the last byte that would be kept. With max 5 and an escape at index 4 the cut moves
    // to 4, so no escape loses its second septet. The max > 0 test avoids reading index -1.
    if (max > 0 && octstr_get_char(gsm, max - 1) == GSM_ESCAPE)
        --max;
    octstr_truncate(gsm, max);
}

namespace {

// Runs one libxml2 handler over `from`. `to_utf8` selects the handler's
// input (foreign -> UTF-8) or output (UTF-8 -> foreign) direction.
int convert_with_handler(const Octstr *from, Octstr **to, const Octstr *charset, bool to_utf8)
{
    *to = nullptr;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(octstr_get_cstr(charset));
    if (handler == nullptr)
        return -2;

    // Stays -1 on each failure path below; the successful branch alone replaces it, so all of them
    // can share the release code at the end.
    int ret = -1;
    xmlBufferPtr in = xmlBufferCreate();
    xmlBufferPtr out = xmlBufferCreate();
    // libxml2 buffers measure length in int. The INT_MAX comparison below is evaluated before the
    // cast, so a longer text is refused rather than cut short.
    long len = octstr_len(from);
    if (in == nullptr || out == nullptr) {
        log_error(0, "Could not allocate buffers to convert <%s> text.", octstr_get_cstr(charset));
    } else if (len > INT_MAX ||
               xmlBufferAdd(in, reinterpret_cast<const xmlChar *>(octstr_get_cstr(from)),
                            static_cast<int>(len)) != 0) {
        log_error(0, "Text of %ld bytes too long to convert from <%s>.", len,
                  octstr_get_cstr(charset));
    } else {
        // Both calls append to `out` and remove the converted bytes from `in`, which is what makes
        // the leftover check below possible.
        int done =
            to_utf8 ? xmlCharEncInFunc(handler, out, in) : xmlCharEncOutFunc(handler, out, in);
        // The handlers stop at a byte they cannot read and still report the
        // bytes written so far; input left over is a failed conversion.
        if (done < 0 || xmlBufferLength(in) > 0) {
            // Length minus leftover is the offset where conversion stopped: 10 bytes with 4 still
            // in the buffer reports byte 6.
            log_error(0, "Failed to convert text %s <%s> at byte %ld.", to_utf8 ? "from" : "to",
                      octstr_get_cstr(charset), len - xmlBufferLength(in));
        } else {
            *to = octstr_create_from_data(reinterpret_cast<const char *>(xmlBufferContent(out)),
                                          xmlBufferLength(out));
            ret = static_cast<int>(octstr_len(*to));
        }
    }
    xmlBufferFree(in);
    xmlBufferFree(out);
    // Needed for handlers that libxml2 creates on lookup around an iconv converter, which would
    // otherwise leak.
    xmlCharEncCloseFunc(handler);
    return ret;
}

} // namespace

int charset_to_utf8(const Octstr *from, Octstr **to, const Octstr *charset_from)
{
    gw_assert(from != NULL);
    gw_assert(to != NULL);
    gw_assert(charset_from != NULL);
    // A plain copy, so the text is not checked for being valid UTF-8. Other names, "UTF8"
    // included, go through the handler lookup.
    if (octstr_str_case_compare(charset_from, "UTF-8") == 0) {
        *to = octstr_duplicate(from);
        return static_cast<int>(octstr_len(*to));
    }
    return convert_with_handler(from, to, charset_from, true);
}

int charset_from_utf8(const Octstr *utf8, Octstr **to, const Octstr *charset_to)
{
    gw_assert(utf8 != NULL);
    gw_assert(to != NULL);
    gw_assert(charset_to != NULL);
    // There is no shortcut for a UTF-8 target here; octstr_recode tests for that case itself
    // before calling.
    return convert_with_handler(utf8, to, charset_to, false);
}

int octstr_recode(const Octstr *tocode, const Octstr *fromcode, Octstr *orig)
{
    gw_assert(tocode != NULL);
    gw_assert(fromcode != NULL);
    gw_assert(orig != NULL);
    if (octstr_case_compare(tocode, fromcode) == 0)
        return 0;

    Octstr *utf8 = nullptr;
    if (is_utf8_name(fromcode)) {
        utf8 = octstr_duplicate(orig);
    } else {
        int ret = charset_to_utf8(orig, &utf8, fromcode);
        // Only -2 is logged here, because convert_with_handler has already written an error line
        // when it returns -1.
        if (ret == -2)
            log_error(0, "Cannot recode from unknown character set <%s>.",
                      octstr_get_cstr(fromcode));
        // A failed conversion leaves `utf8` null, so there is nothing to release, and `orig` is
        // still unchanged.
        if (ret < 0)
            return -1;
    }

    Octstr *result = nullptr;
    if (is_utf8_name(tocode)) {
        // Ownership passes to `result`, which replace_with destroys at the end.
        result = utf8;
        utf8 = nullptr;
    } else {
        int ret = charset_from_utf8(utf8, &result, tocode);
        // Released before the result is examined, so the success path and both failure paths are
        // covered by one call.
        octstr_destroy(utf8);
        if (ret == -2)
            log_error(0, "Cannot recode to unknown character set <%s>.", octstr_get_cstr(tocode));
        if (ret < 0)
            return -1;
    }
    // `orig` is overwritten only after both steps have succeeded, so a failure in either one
    // leaves the caller's text as it was.
    replace_with(orig, result);
    return 0;
}
