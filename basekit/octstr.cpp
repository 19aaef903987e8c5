// Octet strings: representation, immutable constants, editing, comparison,
// searching, splitting, formatting, conversions and I/O.
#include "basekit/octstr.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/thread.h"

namespace {

// Byte strings are kept as a record of buffer, length and capacity, with a NUL held after the last
// byte so that C functions can read them too. Public operations check their strings and arguments,
// then let a few unchecked helpers do the work: insert_bytes and delete_bytes for edits,
// compare_bytes and search_bytes for reading. Growth goes through octstr_grow, so a pointer into a
// buffer does not outlive an edit. Constants come from a locked table keyed by address and refuse
// edits, while mutable strings have no lock of their own. octstr_init must run before anything
// else here.
constexpr long MAX_IMMUTABLES = 1024;

// The immutable-constant table. Plain data only: the process may exit from
// any thread while other threads still use the module.
Octstr *immutables[MAX_IMMUTABLES];
// Guards the probing and filling of the table in octstr_imm. The strings themselves are not
// covered by it, so threads that share a mutable string need their own locking.
Mutex immutables_mutex;
// Set by octstr_init; every validity check tests it first.
std::atomic<int> immutables_init{0};
// The table and its lock exist (between octstr_init and octstr_shutdown).
// Mutable strings stay usable after the shutdown, so that later steps of
// the library shutdown can still release theirs; only octstr_imm needs the
// table.
std::atomic<int> immutables_open{0};

// One flag per byte value: 1 for the bytes that URL encoding keeps.
unsigned char url_safe[UCHAR_MAX + 1];

// White space of the POSIX locale; the system never changes the locale, so
// the classes are spelled out rather than taken from <cctype>.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII letters only. Bytes from 0x80 up belong to no class here, so accented or multi-byte
// characters count as neither letters nor printable text.
inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
inline bool is_print(int c) { return c >= 0x20 && c <= 0x7e; }
inline int to_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for anything else, so one call both
// tests and converts. Callers must look at the sign before they shift the result into a byte.
inline int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char hex_upper[] = "0123456789ABCDEF";
const char hex_lower[] = "0123456789abcdef";

// Reports the first failed check of check_valid, in its order (the panic
// names this function). Out of line and marked cold, so that the checks
// themselves stay a few inlined compares at every call.
[[gnu::cold, gnu::noinline]] void seems_valid_real(const Octstr *ostr, const char *file, long line,
                                                   const char *func)
{
    // These checks and the fast test in check_valid must stay in step. A condition added only to
    // the fast test would bring control here, find nothing to report and return, and the caller
    // would then go on with a string that had just failed.
    gw_assert(immutables_init);
    gw_assert_place(ostr != NULL, file, line, func);
    gw_assert_place(ostr->len >= 0, file, line, func);
    gw_assert_place(ostr->size >= 0, file, line, func);
    // Two shapes are allowed. Without a buffer, size, length and pointer are all zero; with one,
    // size counts the NUL too, so "abc" needs a size of at least 4. An empty string may have
    // either shape, which is why code below must not assume that data is non-null when the length
    // is 0.
    if (ostr->size == 0) {
        gw_assert_place(ostr->len == 0, file, line, func);
        gw_assert_place(ostr->data == NULL, file, line, func);
    } else {
        gw_assert_place(ostr->len + 1 <= ostr->size, file, line, func);
        gw_assert_place(ostr->data != NULL, file, line, func);
        gw_assert_place(ostr->data[ostr->len] == '\0', file, line, func);
    }
}

// The validity check that every operation runs on its strings. Each check
// is O(1): the module is up, the record is there, the length fits the
// buffer and the byte after it is the NUL; nothing walks the bytes. Every
// build keeps all of them, the release build included: inlined, they are a
// few compares and one load near bytes the caller is about to touch, and
// unpacking and packing an sms body ran within about 5 % (inside the
// spread of the runs) of a build with no check at all, where the call to
// an out-of-line check had been 8 % of that profile. Debug, sanitizer and
// valgrind runs thus check exactly what the release build checks.
inline void check_valid(const Octstr *ostr, const char *file, long line, const char *func)
{
    if (__builtin_expect(immutables_init.load(std::memory_order_relaxed) != 0 && ostr != nullptr &&
                             ostr->len >= 0 &&
                             (ostr->size == 0
                                  ? ostr->len == 0 && ostr->data == nullptr
                                  : ostr->size > 0 && ostr->len + 1 <= ostr->size &&
                                        ostr->data != nullptr && ostr->data[ostr->len] == '\0'),
                         1))
        return;
    seems_valid_real(ostr, file, line, func);
}

// A macro, so that a failed check names the file, line and function of the operation that contains
// it. The functions ending in _real call check_valid directly instead and pass on the place their
// own caller gave them.
#define seems_valid(ostr) check_valid((ostr), __FILE__, __LINE__, __func__)

// Makes room for `size` bytes plus the NUL. The buffer grows to the
// smallest multiple of 1024 above size + 1; only octstr_shrink makes it
// smaller.
void octstr_grow(Octstr *ostr, long size)
{
    // Changes only the capacity: the length and the terminator stay with the caller, who must
    // write the NUL after setting a new length. The buffer may move, so pointers into it have to
    // be taken again after this call.
    gw_assert(!ostr->immutable);
    gw_assert(size >= 0);
    if (ostr->size >= size + 1)
        return;
    // The sum size + 1 counts the NUL. A request for 1022 bytes gives 1023 / 1024 + 1 = 1 block,
    // so 1024, while 1023 bytes give two blocks, so 2048. Growing in blocks keeps a run of small
    // appends from reallocating each time.
    long new_size = ((size + 1) / 1024 + 1) * 1024;
    ostr->data = static_cast<unsigned char *>(gw_realloc(ostr->data, new_size));
    ostr->size = new_size;
}

// Inserts `n` bytes at `pos`. The bytes may lie inside the string's own
// buffer, which the growth may move, so such bytes are copied out first.
void insert_bytes(Octstr *ostr, long pos, const void *bytes, long n)
{
    // Callers have already checked that the string is mutable and that pos lies within 0 to len.
    // Leaving early for n of 0 also avoids allocating a buffer for a string that stays empty.
    if (n <= 0)
        return;
    const unsigned char *src = static_cast<const unsigned char *>(bytes);
    unsigned char *copy = nullptr;
    // This is the case of a string appended to or inserted into itself. Without the copy, the
    // source could point into a buffer that the reallocation has released, or at bytes that the
    // memmove below has already shifted.
    if (ostr->data != nullptr && src >= ostr->data && src < ostr->data + ostr->size) {
        copy = static_cast<unsigned char *>(gw_malloc(n));
        memcpy(copy, src, n);
        src = copy;
    }
    octstr_grow(ostr, ostr->len + n);
    // The tail moves up before the new bytes are written, otherwise they would overwrite it.
    // Inserting "XY" at 1 in "abc" first moves "bc" to position 3 and then fills positions 1 and
    // 2, giving "aXYbc". At pos == len there is no tail to move.
    if (pos < ostr->len)
        memmove(ostr->data + pos + n, ostr->data + pos, ostr->len - pos);
    memcpy(ostr->data + pos, src, n);
    ostr->len += n;
    ostr->data[ostr->len] = '\0';
    gw_free(copy);
}

// Removes `n` bytes at `pos`; the caller has clipped the range.
void delete_bytes(Octstr *ostr, long pos, long n)
{
    // Covers negative counts as well as 0, so octstr_delete may pass a negative length through and
    // have nothing happen. It also keeps memmove away from a string that has no buffer.
    if (n <= 0)
        return;
    memmove(ostr->data + pos, ostr->data + pos + n, ostr->len - pos - n);
    ostr->len -= n;
    ostr->data[ostr->len] = '\0';
}

// Byte-order comparison of two byte ranges: memcmp over the common part,
// then the shorter is smaller.
int compare_bytes(const unsigned char *a, long alen, const unsigned char *b, long blen)
{
    // Only the sign of the result has a meaning, since memcmp may return any non-zero value. Bytes
    // compare as unsigned, so 0x80 sorts after 'z', and a proper prefix sorts first: "ab" comes
    // before "abc".
    long m = alen < blen ? alen : blen;
    // An empty string may have a null buffer, and memcmp must not be given a null pointer even for
    // a length of 0.
    if (m != 0) {
        int ret = memcmp(a, b, m);
        if (ret != 0)
            return ret;
    }
    if (alen < blen)
        return -1;
    if (alen > blen)
        return 1;
    return 0;
}

// Orders like compare_bytes after folding a to z to upper case. Because the folding is upwards,
// '_' (0x5f) sorts after the letters here. Embedded NUL bytes are compared like others.
int case_compare_bytes(const unsigned char *a, long alen, const unsigned char *b, long blen)
{
    long m = alen < blen ? alen : blen;
    for (long i = 0; i < m; ++i) {
        int c1 = to_upper(a[i]);
        int c2 = to_upper(b[i]);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
    }
    if (alen < blen)
        return -1;
    if (alen > blen)
        return 1;
    return 0;
}

// First position >= pos where `needle` occurs in `hay`, or -1. Candidates
// are only the places where the needle's first byte occurs.
long search_bytes(const unsigned char *hay, long hlen, const unsigned char *needle, long nlen,
                  long pos)
{
    // An empty needle gives 0 whatever pos is. A loop that moves pos past each hit would never end
    // on that answer, so the callers that loop insist on a needle of at least one byte.
    if (nlen == 0)
        return 0;
    while (pos < hlen) {
        const void *hit = memchr(hay + pos, needle[0], hlen - pos);
        if (hit == nullptr)
            return -1;
        pos = static_cast<const unsigned char *>(hit) - hay;
        // Later candidates leave even less room, so the search can stop here, and this also keeps
        // memcmp inside the haystack. For "ab" in "aab", the candidate at 0 fails the compare, pos
        // becomes 1, and the next candidate matches at 1.
        if (hlen - pos < nlen)
            return -1;
        if (memcmp(hay + pos, needle, nlen) == 0)
            return pos;
        ++pos;
    }
    return -1;
}

// Case-insensitive search for matches that lie wholly before `end`.
long case_search_bytes(const unsigned char *hay, long end, const unsigned char *needle, long nlen,
                       long pos)
{
    if (nlen == 0)
        return 0;
    // The bound is on the end of the match, not on its start, so hay[i + j] stays below `end`. A
    // needle longer than the remaining range makes the condition false at once and gives -1.
    for (long i = pos; i + nlen <= end; ++i) {
        long j = 0;
        while (j < nlen && to_upper(hay[i + j]) == to_upper(needle[j]))
            ++j;
        if (j == nlen)
            return i;
    }
    return -1;
}

const unsigned char *bytes_of(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

} // namespace

// ---- Module lifecycle ---------------------------------------------------

void octstr_init(void)
{
    // The table is rebuilt from zero and holds the ASCII letters and digits plus the marks listed
    // below. The space is left unmarked because octstr_url_encode handles it before it looks here.
    memset(url_safe, 0, sizeof url_safe);
    for (int c = 0; c <= UCHAR_MAX; ++c)
        if (is_alnum(c))
            url_safe[c] = 1;
    for (const char *p = "-_.!~*'()"; *p != '\0'; ++p)
        url_safe[static_cast<unsigned char>(*p)] = 1;

    for (long i = 0; i < MAX_IMMUTABLES; ++i)
        immutables[i] = nullptr;
    mutex_init_static(&immutables_mutex);
    // The table is marked open before the module is marked up. octstr_imm tests the two flags in
    // the opposite order, so a thread that sees the module up also finds the table open.
    immutables_open.store(1);
    immutables_init.store(1);
}

// Runs on the main thread while no other thread uses the library (after
// the thread module has shut down), so the table is walked without its lock.
void octstr_shutdown(void)
{
    // Only this flag is cleared; immutables_init stays set because check_valid tests it for
    // mutable strings too, and those may still be released later.
    immutables_open.store(0);
    long n = 0;
    for (long i = 0; i < MAX_IMMUTABLES; ++i) {
        if (immutables[i] != nullptr) {
            // Only the record is freed, since data points at the C string given to octstr_imm.
            // From here on, pointers that octstr_imm returned are dangling, and even
            // octstr_destroy must not be given one because it reads the record.
            gw_free(immutables[i]);
            immutables[i] = nullptr;
            ++n;
        }
    }
    if (n != 0)
        log_debug("basekit.octstr", 0, "Immutable octet strings: %ld.", n);
    mutex_destroy(&immutables_mutex);
}

// ---- Creation, copying, release ------------------------------------------

Octstr *octstr_create_real(const char *cstr, const char *file, long line, const char *func)
{
    // The length is taken up to the first NUL, so data with embedded NUL bytes has to go through
    // octstr_create_from_data_real with an explicit length.
    gw_assert_place(cstr != NULL, file, line, func);
    return octstr_create_from_data_real(cstr, static_cast<long>(strlen(cstr)), file, line, func);
}

Octstr *octstr_create_from_data_real(const char *data, long len, const char *file, long line,
                                     const char *func)
{
    gw_assert_place(len >= 0, file, line, func);
    if (data == NULL)
        gw_assert_place(len == 0, file, line, func);

    // Every field is set below; plain malloc, unlike calloc, is served from
    // the allocator's per-thread cache without taking an arena lock.
    Octstr *ostr = static_cast<Octstr *>(gw_malloc(sizeof(Octstr)));
    // Empty strings get no buffer at all, and the first insertion allocates one. Other strings get
    // an exact fit, so "abc" has length 3 and size 4 and its first append has to grow the buffer.
    if (len == 0) {
        ostr->data = nullptr;
        ostr->len = 0;
        ostr->size = 0;
    } else {
        ostr->len = len;
        ostr->size = len + 1;
        ostr->data = static_cast<unsigned char *>(gw_malloc(ostr->size));
        memcpy(ostr->data, data, len);
        ostr->data[len] = '\0';
    }
    ostr->immutable = 0;
    check_valid(ostr, file, line, func);
    return ostr;
}

// Returns one shared record for each address, not for each text: the same words at two addresses
// take two slots. The bytes are not copied, so cstr must stay in place and unchanged for as long
// as the string is used, as a string literal does. The caller need not release the result, though
// passing it to octstr_destroy does no harm while the table exists.
Octstr *octstr_imm(const char *cstr)
{
    gw_assert(immutables_init);
    gw_assert(cstr != NULL);
    // The table is gone after octstr_shutdown; a constant asked for then
    // would live in a table nobody releases.
    gw_assert(immutables_open);

    MutexGuard guard(&immutables_mutex);
    // The address picks the first slot. Dividing by 4 drops the low bits, which often vary little
    // between addresses: 0x1010 is 4112, a quarter of that is 1028, and modulo 1024 the probe
    // starts at slot 4.
    long start = static_cast<long>((reinterpret_cast<uintptr_t>(cstr) / 4) % MAX_IMMUTABLES);
    long index = start;
    do {
        Octstr *os = immutables[index];
        // Slots are not emptied before shutdown, so the first empty one proves that the address is
        // not in the table, and it becomes the new entry. Removing single entries would break
        // this, because a later entry of the same probe run could no longer be found.
        if (os == nullptr) {
            os = gw_new(Octstr);
            os->data = reinterpret_cast<unsigned char *>(const_cast<char *>(cstr));
            os->len = static_cast<long>(strlen(cstr));
            os->size = os->len + 1;
            os->immutable = 1;
            immutables[index] = os;
            seems_valid(os);
            return os;
        }
        // Compares pointers, not contents, so a lookup costs no walk over the text.
        if (os->data == bytes_of(cstr))
            return os;
        index = (index + 1) % MAX_IMMUTABLES;
    } while (index != start);
    // Reached only when the probe has come back to its start, so every slot holds some other
    // address. Calling octstr_imm with addresses that keep changing would end here, so it is for
    // constants only.
    log_panic(0, "Too many immutable strings.");
}

// A null string gives null, unlike octstr_copy_real, which gives an empty string for it. The
// duplicate is mutable even if the original is a constant, and its buffer fits the contents
// without the spare room of the original.
Octstr *octstr_duplicate_real(const Octstr *ostr, const char *file, long line, const char *func)
{
    if (ostr == nullptr)
        return nullptr;
    check_valid(ostr, file, line, func);
    return octstr_create_from_data_real(reinterpret_cast<const char *>(ostr->data), ostr->len, file,
                                        line, func);
}

Octstr *octstr_copy_real(const Octstr *ostr, long from, long len, const char *file, long line,
                         const char *func)
{
    if (ostr == nullptr)
        return octstr_create_from_data_real(nullptr, 0, file, line, func);
    check_valid(ostr, file, line, func);
    gw_assert_place(from >= 0, file, line, func);
    gw_assert_place(len >= 0, file, line, func);
    // Starting at or past the end is allowed and gives an empty string. This test also keeps the
    // subtraction below positive.
    if (from >= ostr->len)
        return octstr_create_from_data_real(nullptr, 0, file, line, func);
    // Compares against the remaining length instead of adding from and len, which could overflow
    // for a very large len. Copying 10 bytes from position 3 of "hello" clips len to 2 and gives
    // "lo".
    if (len > ostr->len - from)
        len = ostr->len - from;
    return octstr_create_from_data_real(reinterpret_cast<const char *>(ostr->data) + from, len,
                                        file, line, func);
}

Octstr *octstr_cat(const Octstr *ostr1, const Octstr *ostr2)
{
    // Either argument may be null and then counts as empty, because octstr_append ignores a null
    // second string. The result is new and owned by the caller, even if both are null.
    Octstr *res = ostr1 != nullptr ? octstr_duplicate(ostr1) : octstr_create("");
    octstr_append(res, ostr2);
    return res;
}

void octstr_destroy(Octstr *ostr)
{
    if (ostr == nullptr)
        return;
    seems_valid(ostr);
    // Constants are shared and belong to the table, so releasing one is a no-op. Code that gets a
    // string from elsewhere can therefore release it without knowing which kind it holds.
    if (ostr->immutable)
        return;
    gw_free(ostr->data);
    gw_free(ostr);
}

// Takes a void pointer so that it can be handed to generic code that releases items through a
// callback.
void octstr_destroy_item(void *os) { octstr_destroy(static_cast<Octstr *>(os)); }

// ---- Access -------------------------------------------------------------

long octstr_len(const Octstr *ostr)
{
    if (ostr == nullptr)
        return 0;
    seems_valid(ostr);
    return ostr->len;
}

// The result points into the string and holds only until the next edit or release. Null gives the
// text "(null)", which suits log lines but cannot be told apart from a string with that content.
const char *octstr_get_cstr_real(const Octstr *ostr, const char *file, long line, const char *func)
{
    if (ostr == nullptr)
        return "(null)";
    check_valid(ostr, file, line, func);
    // An empty string may have no buffer, so a constant stands in and the caller still gets a
    // terminated C string.
    if (ostr->len == 0)
        return "";
    return reinterpret_cast<const char *>(ostr->data);
}

int octstr_get_char(const Octstr *ostr, long pos)
{
    seems_valid(ostr);
    // Positions outside the string give -1, which cannot be mistaken for data since bytes come
    // back as 0 to 255. A loop can thus run until the result is negative.
    if (pos < 0 || pos >= ostr->len)
        return -1;
    return ostr->data[pos];
}

void octstr_get_many_chars(char *buf, const Octstr *ostr, long pos, long len)
{
    gw_assert(buf != NULL);
    seems_valid(ostr);
    // A negative position would read before the buffer.
    gw_assert(pos >= 0);
    // Past the end nothing is written to buf, and a shorter rest is copied without a terminator.
    // The caller must know from octstr_len how many bytes it got.
    if (pos >= ostr->len || len <= 0)
        return;
    if (len > ostr->len - pos)
        len = ostr->len - pos;
    memcpy(buf, ostr->data + pos, len);
}

// ---- Editing ------------------------------------------------------------

void octstr_set_char(Octstr *ostr, long pos, int ch)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    // A plain char holding a byte from 0x80 up may be negative and would fail here, so callers
    // convert through unsigned char first.
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    // A position outside the string is ignored rather than refused, and the string does not grow
    // to reach it.
    if (pos >= 0 && pos < ostr->len)
        ostr->data[pos] = static_cast<unsigned char>(ch);
    seems_valid(ostr);
}

void octstr_append(Octstr *ostr1, const Octstr *ostr2)
{
    // Only null is tested here because ostr1->len is read for the call; octstr_insert runs the
    // full checks. Appending a string to itself works, since insert_bytes copies such bytes first.
    gw_assert(ostr1 != NULL);
    octstr_insert(ostr1, ostr2, ostr1->len);
}

void octstr_append_data(Octstr *ostr, const char *data, long len)
{
    gw_assert(ostr != NULL);
    octstr_insert_data(ostr, ostr->len, data, len);
}

void octstr_append_cstr(Octstr *ostr, const char *cstr)
{
    gw_assert(ostr != NULL);
    gw_assert(cstr != NULL);
    octstr_insert_data(ostr, ostr->len, cstr, static_cast<long>(strlen(cstr)));
}

void octstr_append_char(Octstr *ostr, int ch)
{
    gw_assert(ostr != NULL);
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    unsigned char c = static_cast<unsigned char>(ch);
    // The byte goes through a local variable because insert_bytes takes its source by address. The
    // NUL character is allowed and counts towards the length like other bytes.
    insert_bytes(ostr, ostr->len, &c, 1);
    seems_valid(ostr);
}

void octstr_append_decimal(Octstr *ostr, long value)
{
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%ld", value);
    octstr_append_data(ostr, buf, n);
}

void octstr_insert(Octstr *ostr1, const Octstr *ostr2, long pos)
{
    seems_valid(ostr1);
    // Mutability is checked before the null test, so even an insertion of nothing into a constant
    // is refused. A null ostr2 returns before pos is looked at.
    gw_assert(!ostr1->immutable);
    if (ostr2 == nullptr)
        return;
    seems_valid(ostr2);
    gw_assert(pos >= 0);
    gw_assert(pos <= ostr1->len);
    if (ostr2->len == 0)
        return;
    insert_bytes(ostr1, pos, ostr2->data, ostr2->len);
    seems_valid(ostr1);
}

void octstr_insert_data(Octstr *ostr, long pos, const char *data, long len)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(pos >= 0);
    gw_assert(pos <= ostr->len);
    gw_assert(len >= 0);
    if (len == 0)
        return;
    // Comes after the return for an empty length, so null data is accepted as long as len is 0,
    // which matches octstr_create_from_data_real.
    gw_assert(data != NULL);
    insert_bytes(ostr, pos, data, len);
    seems_valid(ostr);
}

void octstr_insert_char(Octstr *ostr, long pos, int ch)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    gw_assert(pos >= 0);
    gw_assert(pos <= ostr->len);
    unsigned char c = static_cast<unsigned char>(ch);
    insert_bytes(ostr, pos, &c, 1);
    seems_valid(ostr);
}

void octstr_delete(Octstr *ostr, long pos, long len)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(pos >= 0);
    // Positions and lengths past the end are clipped, so a caller can pass a huge len to mean the
    // whole rest. With "hello", position 3 and length 10, len becomes 2 and "hel" remains.
    if (pos > ostr->len)
        pos = ostr->len;
    if (len > ostr->len - pos)
        len = ostr->len - pos;
    delete_bytes(ostr, pos, len);
    seems_valid(ostr);
}

void octstr_truncate(Octstr *ostr, long new_len)
{
    if (ostr == nullptr)
        return;
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(new_len >= 0);
    // Only shortens. The return also covers a string without a buffer, whose length of 0 can never
    // exceed new_len, so the write of the NUL below has a buffer to go to. The capacity stays as
    // it was.
    if (new_len >= ostr->len)
        return;
    ostr->len = new_len;
    ostr->data[new_len] = '\0';
    seems_valid(ostr);
}

long octstr_capacity(const Octstr *ostr)
{
    seems_valid(ostr);
    // The size counts the byte for the NUL and is 0 for a string without a buffer, so the room for
    // text is one less than a non-zero result.
    return ostr->size;
}

void octstr_shrink(Octstr *ostr, long keep)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(keep >= 0);
    // The only case that gives the whole buffer back. An empty string with a non-zero keep retains
    // a buffer, which suits one that is filled and emptied again and again.
    if (ostr->len == 0 && keep == 0) {
        gw_free(ostr->data);
        ostr->data = nullptr;
        ostr->size = 0;
        seems_valid(ostr);
        return;
    }
    // Both sides count the NUL, so keep is a buffer size rather than a text length. With 1500
    // bytes of text and keep 0, need is 1501 and new_size is 2048: a buffer of 5120 shrinks to
    // that, while one of 2048 is left alone.
    long need = ostr->len + 1 > keep ? ostr->len + 1 : keep;
    // The same rounding as octstr_grow, so that the next growth is not
    // one reallocation away at once.
    long new_size = ((need - 1) / 1024 + 1) * 1024;
    if (ostr->size <= new_size)
        return;
    ostr->data = static_cast<unsigned char *>(gw_realloc(ostr->data, new_size));
    ostr->size = new_size;
    seems_valid(ostr);
}

namespace {

// Removes the bytes that `strip` selects at the start and, when `both`, at
// the end of `text`.
template <typename Pred> void strip_ends(Octstr *text, Pred strip, bool both)
{
    // The predicate gets bytes as 0 to 255. The start is removed first, so the end is searched in
    // the shortened text; if everything was stripped, the length is then 0 and the second loop
    // stops at once.
    long start = 0;
    while (start < text->len && strip(text->data[start]))
        ++start;
    delete_bytes(text, 0, start);
    if (!both)
        return;
    long end = text->len;
    while (end > 0 && strip(text->data[end - 1]))
        --end;
    delete_bytes(text, end, text->len - end);
}

} // namespace

void octstr_strip_blanks(Octstr *text)
{
    seems_valid(text);
    gw_assert(!text->immutable);
    strip_ends(
        text, [](int c) { return is_space(c); }, true);
    seems_valid(text);
}

void octstr_strip_crlfs(Octstr *text)
{
    seems_valid(text);
    gw_assert(!text->immutable);
    strip_ends(
        text, [](int c) { return c == '\r' || c == '\n'; }, true);
    seems_valid(text);
}

// Bytes from 0x80 up are not alphanumeric here, so non-ASCII characters at either end are removed
// along with punctuation. Those between two ASCII letters or digits stay.
void octstr_strip_nonalphanums(Octstr *text)
{
    seems_valid(text);
    gw_assert(!text->immutable);
    strip_ends(
        text, [](int c) { return !is_alnum(c); }, true);
    seems_valid(text);
}

void octstr_strip_char(Octstr *text, int ch)
{
    seems_valid(text);
    gw_assert(!text->immutable);
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    // The last argument is false, so only the start is stripped, unlike the other strip functions.
    // Stripping '0' from "00420" gives "420".
    strip_ends(
        text, [ch](int c) { return c == ch; }, false);
    seems_valid(text);
}

void octstr_shrink_blanks(Octstr *text)
{
    seems_valid(text);
    gw_assert(!text->immutable);
    // Reads at i and writes at out in the same buffer. Each step writes one byte for at least one
    // byte read, so out never passes i and no unread byte is lost.
    long out = 0;
    long i = 0;
    while (i < text->len) {
        if (is_space(text->data[i])) {
            while (i < text->len && is_space(text->data[i]))
                ++i;
            // A run of any white space becomes one space, so a single tab or newline turns into a
            // space too. Runs at the start and end are reduced like the others, not removed.
            text->data[out++] = ' ';
        } else {
            text->data[out++] = text->data[i++];
        }
    }
    // A string without a buffer has no place for the terminator, and its length is already 0.
    if (text->size != 0) {
        text->len = out;
        text->data[out] = '\0';
    }
    seems_valid(text);
}

namespace {

// Replaces occurrences of `needle` from position 0 on by `repl` (null:
// nothing), all of them or only the first. Text just inserted is never
// searched again. An empty needle would be found at the same place for
// ever, so it is refused.
void replace_real(Octstr *haystack, const Octstr *needle, const Octstr *repl, bool all)
{
    // Arguments that are the haystack itself change under the edit.
    Octstr *own_needle = needle == haystack ? octstr_duplicate(needle) : nullptr;
    // The duplicates are needed because the loop deletes from and inserts into the haystack while
    // it still reads needle and repl. Without them, replacing text in a string by the string
    // itself would insert a value that grows with each hit.
    Octstr *own_repl = repl == haystack ? octstr_duplicate(repl) : nullptr;
    if (own_needle != nullptr)
        needle = own_needle;
    if (own_repl != nullptr)
        repl = own_repl;

    long repl_len = repl != nullptr ? repl->len : 0;
    long p = 0;
    while ((p = search_bytes(haystack->data, haystack->len, needle->data, needle->len, p)) != -1) {
        delete_bytes(haystack, p, needle->len);
        if (repl_len > 0)
            insert_bytes(haystack, p, repl->data, repl_len);
        // Moving past the inserted text is what makes the loop end when the replacement contains
        // the needle. Replacing "a" by "aa" in "aba" gives "aaba" with p = 2, then a hit at 3
        // gives "aabaa" with p = 5, which is the end.
        p += repl_len;
        if (!all)
            break;
    }
    octstr_destroy(own_needle);
    octstr_destroy(own_repl);
}

} // namespace

void octstr_replace(Octstr *haystack, const Octstr *needle, const Octstr *repl)
{
    seems_valid(haystack);
    gw_assert(!haystack->immutable);
    seems_valid(needle);
    gw_assert(needle->len > 0);
    // Null is a valid replacement and means that the needle is deleted, but check_valid refuses
    // null, so it must be tested first.
    if (repl != nullptr)
        seems_valid(repl);
    replace_real(haystack, needle, repl, true);
    seems_valid(haystack);
}

void octstr_replace_first(Octstr *haystack, const Octstr *needle, const Octstr *repl)
{
    seems_valid(haystack);
    gw_assert(!haystack->immutable);
    seems_valid(needle);
    gw_assert(needle->len > 0);
    if (repl != nullptr)
        seems_valid(repl);
    replace_real(haystack, needle, repl, false);
    seems_valid(haystack);
}

void octstr_delete_matching(Octstr *haystack, const Octstr *needle)
{
    seems_valid(haystack);
    gw_assert(!haystack->immutable);
    seems_valid(needle);
    gw_assert(needle->len > 0);
    // Text that comes together through a deletion is not matched again, since the search goes on
    // from the place of the deletion. Removing "ab" from "aabb" therefore leaves "ab".
    replace_real(haystack, needle, nullptr, true);
    seems_valid(haystack);
}

// ---- Comparison, search, hashing ------------------------------------------

int octstr_compare(const Octstr *ostr1, const Octstr *ostr2)
{
    seems_valid(ostr1);
    seems_valid(ostr2);
    return compare_bytes(ostr1->data, ostr1->len, ostr2->data, ostr2->len);
}

int octstr_case_compare(const Octstr *ostr1, const Octstr *ostr2)
{
    seems_valid(ostr1);
    seems_valid(ostr2);
    return case_compare_bytes(ostr1->data, ostr1->len, ostr2->data, ostr2->len);
}

int octstr_ncompare(const Octstr *ostr1, const Octstr *ostr2, long n)
{
    seems_valid(ostr1);
    seems_valid(ostr2);
    // Comparing no bytes counts as equal. Otherwise both sides are cut to n and compared as whole
    // strings: "abc" and "abd" are equal for n = 2, but "ab" is still smaller than "abc" for n =
    // 3.
    if (n <= 0)
        return 0;
    long l1 = ostr1->len < n ? ostr1->len : n;
    long l2 = ostr2->len < n ? ostr2->len : n;
    return compare_bytes(ostr1->data, l1, ostr2->data, l2);
}

int octstr_str_compare(const Octstr *ostr, const char *str)
{
    seems_valid(ostr);
    // A null C string gives -1, so it counts as greater than any string and never as equal. The C
    // string ends at its first NUL while the full length of ostr counts, so a string with an
    // embedded NUL cannot equal it.
    if (str == nullptr)
        return -1;
    return compare_bytes(ostr->data, ostr->len, bytes_of(str), static_cast<long>(strlen(str)));
}

int octstr_str_case_compare(const Octstr *ostr, const char *str)
{
    seems_valid(ostr);
    if (str == nullptr)
        return -1;
    return case_compare_bytes(ostr->data, ostr->len, bytes_of(str), static_cast<long>(strlen(str)));
}

int octstr_str_ncompare(const Octstr *ostr, const char *str, long n)
{
    seems_valid(ostr);
    if (str == nullptr)
        return -1;
    if (n <= 0)
        return 0;
    long l1 = ostr->len < n ? ostr->len : n;
    // The use of strnlen means that str needs no terminator if it has at least n bytes, so a
    // prefix of a raw buffer can be compared.
    long l2 = static_cast<long>(strnlen(str, n));
    return compare_bytes(ostr->data, l1, bytes_of(str), l2);
}

int octstr_item_match(void *item, void *pattern)
{
    // Match callbacks answer non-zero for equal strings, the reverse of the compare functions,
    // where 0 means equal. Neither pointer may be null.
    return octstr_compare(static_cast<Octstr *>(item), static_cast<Octstr *>(pattern)) == 0;
}

int octstr_item_case_match(void *item, void *pattern)
{
    return octstr_case_compare(static_cast<Octstr *>(item), static_cast<Octstr *>(pattern)) == 0;
}

long octstr_search_char(const Octstr *ostr, int ch, long pos)
{
    seems_valid(ostr);
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    gw_assert(pos >= 0);
    // The early return keeps a null buffer away from memchr, because an empty string has no
    // position below its length.
    if (pos >= ostr->len)
        return -1;
    const void *hit = memchr(ostr->data + pos, ch, ostr->len - pos);
    if (hit == nullptr)
        return -1;
    return static_cast<const unsigned char *>(hit) - ostr->data;
}

long octstr_rsearch_char(const Octstr *ostr, int ch, long pos)
{
    seems_valid(ostr);
    gw_assert(ch >= 0);
    gw_assert(ch <= UCHAR_MAX);
    gw_assert(pos >= 0);
    // Here pos is the highest position looked at, and the search runs down to 0. Positions past
    // the end start at the last byte; in an empty string pos becomes -1 and the loop does not run.
    // In "a/b/c", searching '/' from 2 gives 1.
    if (pos >= ostr->len)
        pos = ostr->len - 1;
    for (long i = pos; i >= 0; --i)
        if (ostr->data[i] == ch)
            return i;
    return -1;
}

long octstr_search_chars(const Octstr *ostr, const Octstr *chars, long pos)
{
    seems_valid(ostr);
    seems_valid(chars);
    gw_assert(pos >= 0);
    // Finds the first byte that is a member of the set, not the set as a sequence. The length test
    // guards memchr against the null buffer of an empty set, for which the answer is -1.
    for (long i = pos; i < ostr->len; ++i)
        if (chars->len > 0 && memchr(chars->data, ostr->data[i], chars->len) != nullptr)
            return i;
    return -1;
}

long octstr_search(const Octstr *haystack, const Octstr *needle, long pos)
{
    seems_valid(haystack);
    seems_valid(needle);
    gw_assert(pos >= 0);
    if (needle->len == 0)
        return 0;
    // A single byte needs no compare after memchr, so it takes the shorter path. The result is the
    // same as that of search_bytes.
    if (needle->len == 1)
        return octstr_search_char(haystack, needle->data[0], pos);
    return search_bytes(haystack->data, haystack->len, needle->data, needle->len, pos);
}

long octstr_str_search(const Octstr *haystack, const char *needle, long pos)
{
    seems_valid(haystack);
    gw_assert(needle != NULL);
    gw_assert(pos >= 0);
    return search_bytes(haystack->data, haystack->len, bytes_of(needle),
                        static_cast<long>(strlen(needle)), pos);
}

long octstr_case_search(const Octstr *haystack, const Octstr *needle, long pos)
{
    seems_valid(haystack);
    seems_valid(needle);
    gw_assert(pos >= 0);
    return case_search_bytes(haystack->data, haystack->len, needle->data, needle->len, pos);
}

long octstr_case_nsearch(const Octstr *haystack, const Octstr *needle, long pos, long n)
{
    seems_valid(haystack);
    seems_valid(needle);
    gw_assert(pos >= 0);
    long end = haystack->len;
    // Here n limits the range searched, counted from pos, and the whole match must fit in it.
    // Comparing n with the remaining length avoids an overflow in pos + n. For "abc" in "xxABC"
    // from 2, n = 2 sets end to 4 and gives -1, while n = 3 leaves end at 5 and gives 2.
    if (n < end - pos)
        end = n < 0 ? pos : pos + n;
    return case_search_bytes(haystack->data, end, needle->data, needle->len, pos);
}

unsigned long octstr_hash_key(const Octstr *ostr)
{
    if (ostr == nullptr)
        return 0;
    seems_valid(ostr);
    // The arithmetic is unsigned 64-bit, so overflow wraps in a defined way. Null and the empty
    // string both hash to 0.
    uint64_t h = 0;
    uint64_t a = 63689;
    for (long i = 0; i < ostr->len; ++i) {
        // Each byte counts as a signed 8-bit value.
        int64_t b = static_cast<signed char>(ostr->data[i]);
        h = h * a + static_cast<uint64_t>(b);
        a *= 378551;
    }
    // Keeps the low 31 bits, so the result also fits a non-negative int. A single byte 0xff counts
    // as -1, wraps to all ones in h and comes out as 2147483647.
    return static_cast<unsigned long>(h & 0x7fffffffUL);
}

// ---- Splitting ------------------------------------------------------------

List *octstr_split(const Octstr *os, const Octstr *sep)
{
    seems_valid(os);
    seems_valid(sep);
    // With an empty separator octstr_search would answer 0 each time and the loop would add items
    // without end.
    gw_assert(sep->len > 0);
    List *list = gwlist_create();
    long start = 0;
    long hit;
    while ((hit = octstr_search(os, sep, start)) != -1) {
        // Neighbouring separators give empty items, and so does one at the very start, but a
        // separator at the very end adds nothing after it. Splitting "a,,b," at "," gives "a", ""
        // and "b". The items are new strings and belong to whoever takes the list.
        gwlist_append(list, octstr_copy(os, start, hit - start));
        start = hit + sep->len;
    }
    if (start < os->len)
        gwlist_append(list, octstr_copy(os, start, os->len - start));
    return list;
}

List *octstr_split_words(const Octstr *ostr)
{
    seems_valid(ostr);
    List *list = gwlist_create();
    long i = 0;
    while (i < ostr->len) {
        while (i < ostr->len && is_space(ostr->data[i]))
            ++i;
        long start = i;
        while (i < ostr->len && !is_space(ostr->data[i]))
            ++i;
        // White space at the end of the text leaves start equal to i, and without this test an
        // empty word would be added. Unlike octstr_split, this function never gives empty items: "
        // a  b " yields "a" and "b".
        if (i > start)
            gwlist_append(list, octstr_copy(ostr, start, i - start));
    }
    return list;
}

// ---- Formatting -------------------------------------------------------------

namespace {

enum LengthModifier { LEN_NONE, LEN_H, LEN_L, LEN_LL };

// What stands between '%' and the conversion character, filled by format_directive and read by
// convert. A min_width of 0 means no padding, while has_prec is needed beside prec because a
// precision of 0 is a real request that cuts the text to nothing.
struct Directive {
    int minus;
    int zero;
    long min_width;
    int has_prec;
    long prec;
    LengthModifier type;
};

// Cuts `piece` to the precision of the directive, if it has a usable one.
void apply_precision(Octstr *piece, const Directive &d, bool even)
{
    if (!d.has_prec || d.prec < 0)
        return;
    // For hexadecimal text an odd precision is rounded down, so that no byte is shown by only one
    // of its two digits: 5 becomes 4.
    long keep = even ? d.prec & ~1L : d.prec;
    octstr_truncate(piece, keep);
}

Octstr *octstr_or_null_copy(const Octstr *os)
{
    // Returns a new mutable string in both cases, so the conversions can encode or cut it in place
    // and format_directive can release it without touching the argument.
    return os != nullptr ? octstr_duplicate(os) : octstr_create("(null)");
}

// Converts one directive whose conversion character `*fmt` points at,
// taking its argument from `args`. Returns the piece and whether the
// number formatting has already applied width and flags.
Octstr *convert(const char *fmt, const Directive &d, va_list *args, bool *filled)
{
    // The argument list comes in by pointer, so that an argument taken here is also used up for
    // the directives that follow.
    char buf[1024];
    *filled = false;
    switch (*fmt) {
    case 'd':
    case 'i': {
        long n;
        if (d.type == LEN_LL)
            n = va_arg(*args, long long);
        else if (d.type == LEN_L)
            n = va_arg(*args, long);
        else if (d.type == LEN_H)
            n = static_cast<short>(va_arg(*args, int));
        else
            n = va_arg(*args, int);
        snprintf(buf, sizeof buf, "%ld", n);
        return octstr_create(buf);
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
        unsigned long u;
        if (d.type == LEN_LL)
            u = va_arg(*args, unsigned long long);
        else if (d.type == LEN_L)
            u = va_arg(*args, unsigned long);
        else if (d.type == LEN_H)
            u = static_cast<unsigned short>(va_arg(*args, unsigned int));
        else
            u = va_arg(*args, unsigned int);
        const char *conv = *fmt == 'o' ? "%lo" : *fmt == 'u' ? "%lu" : *fmt == 'x' ? "%lx" : "%lX";
        snprintf(buf, sizeof buf, conv, u);
        return octstr_create(buf);
    }
    case 'e':
    case 'f':
    case 'g': {
        // The standard formatting applies the flags and the width itself.
        char tmpfmt[64];
        // Rebuilds the directive for snprintf from the parsed fields, because a width or precision
        // given as '*' has already been taken from the arguments. Flags, two numbers of at most 19
        // digits, the dot, the conversion and the NUL come to 44 bytes at most.
        char *p = tmpfmt;
        *p++ = '%';
        if (d.minus)
            *p++ = '-';
        if (d.zero)
            *p++ = '0';
        if (d.min_width > 0)
            p += snprintf(p, tmpfmt + sizeof tmpfmt - p, "%ld", d.min_width);
        if (d.has_prec && d.prec >= 0)
            p += snprintf(p, tmpfmt + sizeof tmpfmt - p, ".%ld", d.prec);
        *p++ = *fmt;
        *p = '\0';
        double x = va_arg(*args, double);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The output is cut at 1023 characters by the size of buf. Setting filled afterwards keeps
        // format_directive from padding the number a second time.
        snprintf(buf, sizeof buf, tmpfmt, x);
#pragma GCC diagnostic pop
        *filled = true;
        return octstr_create(buf);
    }
    case 'c': {
        // The byte is stored with an explicit length of 1, so "%c" with 0 adds a NUL byte to the
        // result instead of nothing.
        char c = static_cast<char>(va_arg(*args, int) & 0xff);
        return octstr_create_from_data(&c, 1);
    }
    case 'p': {
        void *ptr = va_arg(*args, void *);
        snprintf(buf, sizeof buf, "%p", ptr);
        return octstr_create(buf);
    }
    case 's': {
        const char *s = va_arg(*args, const char *);
        // A null C string is a programming error here, whereas the conversions that take an Octstr
        // print "(null)" for it.
        gw_assert(s != NULL);
        // With a precision, at most that many bytes are read, so the argument may be an
        // unterminated buffer as long as it is at least that large.
        long n = (d.has_prec && d.prec >= 0) ? static_cast<long>(strnlen(s, d.prec))
                                             : static_cast<long>(strlen(s));
        return octstr_create_from_data(s, n);
    }
    case 'S': {
        Octstr *piece = octstr_or_null_copy(va_arg(*args, Octstr *));
        apply_precision(piece, d, false);
        return piece;
    }
    case 'E': {
        Octstr *piece = octstr_or_null_copy(va_arg(*args, Octstr *));
        // Encoding comes before the cut, so the precision counts bytes of the encoded text. The
        // piece is a private copy, so the string passed as argument stays unchanged.
        octstr_url_encode(piece);
        apply_precision(piece, d, false);
        return piece;
    }
    case 'H': {
        Octstr *piece = octstr_or_null_copy(va_arg(*args, Octstr *));
        octstr_binary_to_hex(piece, 1);
        apply_precision(piece, d, true);
        return piece;
    }
    case '%':
        return octstr_create("%");
    default:
        // Unknown conversions end the process, and so does a '%' at the very end of the format,
        // where the character seen here is the NUL. Format strings must therefore come from the
        // program, not from input.
        log_panic(0, "octstr_format format string syntax error.");
    }
}

void format_directive(Octstr *os, const char **fmt, va_list *args)
{
    Directive d = {0, 0, 0, 0, 0, LEN_NONE};
    const char *p = *fmt;

    // A leading 0 is taken as a flag before the width is read, so "%05d" gives zero = 1 and
    // min_width = 5. The order of the steps below is fixed: flags, width, precision, length
    // modifier, conversion.
    for (;; ++p) {
        if (*p == '-')
            d.minus = 1;
        else if (*p == '0')
            d.zero = 1;
        else
            break;
    }

    if (*p == '*') {
        d.min_width = va_arg(*args, int);
        ++p;
    } else if (is_digit(*p)) {
        char *end;
        d.min_width = strtol(p, &end, 10);
        p = end;
    }

    // A dot with neither digits nor '*' after it leaves has_prec at 0 and so has no effect. A
    // negative value given through '*' is stored but ignored when the precision is applied.
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            d.has_prec = 1;
            d.prec = va_arg(*args, int);
            ++p;
        } else if (is_digit(*p)) {
            char *end;
            d.has_prec = 1;
            d.prec = strtol(p, &end, 10);
            p = end;
        }
    }

    if (*p == 'h') {
        d.type = LEN_H;
        ++p;
    } else if (*p == 'l') {
        ++p;
        if (*p == 'l') {
            d.type = LEN_LL;
            ++p;
        } else {
            d.type = LEN_L;
        }
    }

    bool filled;
    Octstr *piece = convert(p, d, args, &filled);
    // Pads pieces that convert did not fill itself. For "%05d" with 42, the piece is "42", pad is
    // 3, and "000" goes in at position 0 to give "00042"; with '-' and no 0, spaces go in at the
    // end instead.
    if (!filled && piece->len < d.min_width) {
        long pad = d.min_width - piece->len;
        char *fill = static_cast<char *>(gw_malloc(pad));
        memset(fill, d.zero ? '0' : ' ', pad);
        octstr_insert_data(piece, d.minus ? piece->len : 0, fill, pad);
        gw_free(fill);
    }
    // The piece belongs to this function and is released once its bytes are in the result. The
    // format pointer then moves past the conversion character, so the caller continues with the
    // text after it.
    octstr_append(os, piece);
    octstr_destroy(piece);
    *fmt = p + 1;
}

} // namespace

Octstr *octstr_format_valist_real(const char *fmt, va_list args)
{
    gw_assert(fmt != NULL);
    va_list ap;
    // On platforms where va_list is an array type, the parameter is really a pointer and its
    // address would have the wrong type for format_directive. The local copy has the right type
    // and leaves the caller's list to the caller to end.
    va_copy(ap, args);
    Octstr *res = octstr_create("");
    while (*fmt != '\0') {
        const char *pct = strchr(fmt, '%');
        // Copies the plain text up to the next '%' in one piece, or the whole rest if there is
        // none. With a '%' right away, n is 0 and the append does nothing.
        long n = pct != nullptr ? pct - fmt : static_cast<long>(strlen(fmt));
        octstr_append_data(res, fmt, n);
        fmt += n;
        if (*fmt == '%') {
            ++fmt;
            format_directive(res, &fmt, &ap);
        }
    }
    va_end(ap);
    seems_valid(res);
    return res;
}

Octstr *octstr_format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Octstr *os = octstr_format_valist(fmt, args);
    va_end(args);
    return os;
}

void octstr_format_append(Octstr *os, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The text is built completely before os changes, so os may also be one of the arguments, as
    // in appending "%S" of the string itself.
    Octstr *temp = octstr_format_valist(fmt, args);
    va_end(args);
    octstr_append(os, temp);
    octstr_destroy(temp);
}

// ---- URL encoding -----------------------------------------------------------

void octstr_url_encode(Octstr *ostr)
{
    if (ostr == nullptr)
        return;
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return;

    // One counting pass: a text that needs no change is left alone, one
    // with only spaces to change is changed in place.
    long n = 0;
    // Spaces change but do not lengthen the text, so they set this flag without counting in n.
    // Afterwards n is the number of bytes that need three characters, which is exactly what the
    // new size depends on.
    bool changes = false;
    for (long i = 0; i < ostr->len; ++i) {
        unsigned char c = ostr->data[i];
        if (c == ' ') {
            changes = true;
        } else if (!url_safe[c]) {
            changes = true;
            ++n;
        }
    }
    if (!changes)
        return;

    if (n == 0) {
        for (long i = 0; i < ostr->len; ++i)
            if (ostr->data[i] == ' ')
                ostr->data[i] = '+';
        seems_valid(ostr);
        return;
    }

    // Each escaped byte adds two characters, and the last 1 is for the NUL. For "a b&c", len is 5
    // and n is 1, so new_size is 8 and the result "a+b%26c" has 7 bytes.
    long new_size = ostr->len + 2 * n + 1;
    unsigned char *res = static_cast<unsigned char *>(gw_malloc(new_size));
    unsigned char *w = res;
    for (long i = 0; i < ostr->len; ++i) {
        unsigned char c = ostr->data[i];
        if (c == ' ') {
            *w++ = '+';
        } else if (url_safe[c]) {
            *w++ = c;
        } else {
            *w++ = '%';
            *w++ = static_cast<unsigned char>(hex_upper[c >> 4]);
            *w++ = static_cast<unsigned char>(hex_upper[c & 0x0f]);
        }
    }
    *w = '\0';
    // The new buffer replaces the old one only after the old one has been read to its end. The
    // length follows from the size because the counting pass and this loop sort the bytes by the
    // same tests.
    gw_free(ostr->data);
    ostr->data = res;
    ostr->size = new_size;
    ostr->len = new_size - 1;
    seems_valid(ostr);
}

int octstr_url_decode(Octstr *ostr)
{
    if (ostr == nullptr)
        return 0;
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return 0;

    // The data is read as NUL-terminated text, so decoding ends at the
    // first NUL byte; the result is never longer than the input.
    unsigned char *r = ostr->data;
    unsigned char *w = ostr->data;
    int ret = 0;
    while (*r != '\0') {
        if (*r == '+') {
            *w++ = ' ';
            ++r;
        } else if (*r != '%') {
            *w++ = *r++;
        } else if (r[1] == '\0' || r[2] == '\0') {
            log_warning(0, "octstr_url_decode: corrupted end-of-string <%s>",
                        reinterpret_cast<const char *>(r));
            ret = -1;
            break;
        } else {
            int hi = hex_value(r[1]);
            int lo = hex_value(r[2]);
            if (hi >= 0 && lo >= 0) {
                *w++ = static_cast<unsigned char>(hi << 4 | lo);
            } else {
                log_warning(0, "octstr_url_decode: garbage detected (%c%c%c) skipping.", r[0], r[1],
                            r[2]);
                // An escape with other characters than hex digits is kept as it stands and
                // decoding goes on, so "a%20b%zz" becomes "a b%zz" and the result is -1. A caller
                // that ignores the result still gets the decoded rest.
                w[0] = r[0];
                w[1] = r[1];
                w[2] = r[2];
                w += 3;
                ret = -1;
            }
            r += 3;
        }
    }
    *w = '\0';
    // The length comes from the write position, not from strlen, so a NUL byte produced by "%00"
    // stays inside the string.
    ostr->len = w - ostr->data;
    seems_valid(ostr);
    return ret;
}

// ---- Hexadecimal ------------------------------------------------------------

void octstr_binary_to_hex(Octstr *ostr, int uppercase)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return;
    const char *digits = uppercase ? hex_upper : hex_lower;
    // Room is made first because the result is written into the same buffer. The growth may move
    // it, so data is read again in the loop below.
    octstr_grow(ostr, ostr->len * 2);
    // Backwards, so that every byte is read before its place is written.
    for (long i = ostr->len - 1; i >= 0; --i) {
        unsigned char c = ostr->data[i];
        ostr->data[i * 2] = static_cast<unsigned char>(digits[c >> 4]);
        ostr->data[i * 2 + 1] = static_cast<unsigned char>(digits[c & 0x0f]);
    }
    // The two bytes 0x4a and 0x0f become "4A0F" with upper-case digits: always two per byte,
    // leading zero included, which octstr_hex_to_binary relies on to reverse it.
    ostr->len *= 2;
    ostr->data[ostr->len] = '\0';
    seems_valid(ostr);
}

int octstr_hex_to_binary(Octstr *ostr)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return 0;
    if (ostr->len % 2 != 0)
        return -1;
    // All digits are checked before the first write, so a result of -1 leaves the string as it
    // was. Both cases of letters are accepted, even mixed.
    for (long i = 0; i < ostr->len; ++i)
        if (hex_value(ostr->data[i]) < 0)
            return -1;
    long n = ostr->len / 2;
    // Going forwards is right here because the text shrinks: byte i is written from the digits at
    // 2i and 2i + 1, and later pairs lie further on.
    for (long i = 0; i < n; ++i)
        ostr->data[i] = static_cast<unsigned char>(hex_value(ostr->data[2 * i]) << 4 |
                                                   hex_value(ostr->data[2 * i + 1]));
    ostr->len = n;
    ostr->data[n] = '\0';
    seems_valid(ostr);
    return 0;
}

void octstr_append_from_hex(Octstr *ostr, const char *hex)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(hex != NULL);
    // The conversion works on a copy of its own, so bad hex text, including an odd number of
    // digits, leaves ostr unchanged. There is no return value to tell the caller so.
    Octstr *bytes = octstr_create(hex);
    if (octstr_hex_to_binary(bytes) == 0)
        octstr_append(ostr, bytes);
    octstr_destroy(bytes);
}

// ---- Base64 -----------------------------------------------------------------

namespace {
const char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of base64_chars: it gives the index of a character in that table, or -1. '=' is not
// part of the alphabet and also gives -1, so the decoder tests for it beforehand.
int base64_value(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

void octstr_binary_to_base64(Octstr *ostr)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    Octstr *out = octstr_create("");
    long line = 0;
    for (long i = 0; i < ostr->len; i += 3) {
        // Three bytes are packed into 24 bits, first byte highest, and read back as four groups of
        // six. Missing bytes at the end count as zero bits, and '=' stands for the groups that
        // hold none of the input. "Ma" gives the groups 19, 22 and 4, so "TWE=".
        unsigned long triple = static_cast<unsigned long>(ostr->data[i]) << 16;
        long have = ostr->len - i;
        if (have > 1)
            triple |= static_cast<unsigned long>(ostr->data[i + 1]) << 8;
        if (have > 2)
            triple |= ostr->data[i + 2];
        char quad[4];
        quad[0] = base64_chars[(triple >> 18) & 0x3f];
        quad[1] = base64_chars[(triple >> 12) & 0x3f];
        quad[2] = have > 1 ? base64_chars[(triple >> 6) & 0x3f] : '=';
        quad[3] = have > 2 ? base64_chars[triple & 0x3f] : '=';
        // The break is written before the next group rather than after a full line, so 57 input
        // bytes, which fill exactly 76 characters, do not end in an empty line. The line end after
        // the loop is always added, even for an empty string.
        if (line == 76) {
            octstr_append_data(out, "\r\n", 2);
            line = 0;
        }
        octstr_append_data(out, quad, 4);
        line += 4;
    }
    octstr_append_data(out, "\r\n", 2);

    // Hand the encoded buffer over to `ostr`.
    gw_free(ostr->data);
    ostr->data = out->data;
    ostr->len = out->len;
    ostr->size = out->size;
    // Frees only the record, because its buffer now belongs to ostr. octstr_destroy would release
    // the buffer as well.
    gw_free(out);
    seems_valid(ostr);
}

void octstr_base64_to_binary(Octstr *ostr)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return;
    unsigned long bits = 0;
    int pending = 0;
    bool warned = false;
    long out = 0;
    for (long i = 0; i < ostr->len; ++i) {
        int c = ostr->data[i];
        // The first padding character ends the decoding, and whatever follows it is dropped.
        if (c == '=')
            break;
        int v = base64_value(c);
        // Characters outside the alphabet are skipped, not refused. White space is expected
        // because of line breaks; other characters cause one warning per call, however many there
        // are.
        if (v < 0) {
            if (!is_space(c) && !warned) {
                log_warning(0, "Unusual characters in base64 encoded text.");
                warned = true;
            }
            continue;
        }
        bits = (bits << 6) | static_cast<unsigned long>(v);
        if (++pending == 4) {
            // Writing into the input buffer works because three bytes go out only after at least
            // four characters have been read, so out stays behind i. The casts keep the low eight
            // bits of each shifted value.
            ostr->data[out++] = static_cast<unsigned char>(bits >> 16);
            ostr->data[out++] = static_cast<unsigned char>(bits >> 8);
            ostr->data[out++] = static_cast<unsigned char>(bits);
            bits = 0;
            pending = 0;
        }
    }
    // One leftover character carries six bits, too few for a byte, so it is dropped. Two carry 12
    // bits, of which the top 8 count, and three carry 18, of which the top 16 count. For "TWE=",
    // bits is 79236: shifted by 10 it gives 77, 'M', and by 2 its low byte is 97, 'a'.
    if (pending == 1) {
        log_warning(0, "Bad padding in base64 encoded text.");
    } else if (pending == 2) {
        ostr->data[out++] = static_cast<unsigned char>(bits >> 4);
    } else if (pending == 3) {
        ostr->data[out++] = static_cast<unsigned char>(bits >> 10);
        ostr->data[out++] = static_cast<unsigned char>(bits >> 2);
    }
    ostr->len = out;
    ostr->data[out] = '\0';
    seems_valid(ostr);
}

// ---- Byte classes and maps --------------------------------------------------

void octstr_convert_printable(Octstr *ostr)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    // Replaces byte by byte, so the length stays the same and a multi-byte character becomes
    // several dots. Newlines and tabs are replaced as well.
    for (long i = 0; i < ostr->len; ++i)
        if (!is_print(ostr->data[i]))
            ostr->data[i] = '.';
    seems_valid(ostr);
}

void octstr_convert_range(Octstr *ostr, long pos, long len, octstr_func_t *map)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(map != NULL);
    gw_assert(pos >= 0);
    // Written as a comparison with the remaining length, so that a very large len cannot overflow
    // pos + len. A pos past the end or a negative len gives an empty range and changes nothing.
    long end = len > ostr->len - pos ? ostr->len : pos + len;
    // The map function gets values from 0 to 255 and its result is cut to eight bits, which fits
    // functions such as toupper.
    for (long i = pos; i < end; ++i)
        ostr->data[i] = static_cast<unsigned char>(map(ostr->data[i]));
    seems_valid(ostr);
}

int octstr_check_range(const Octstr *ostr, long pos, long len, octstr_func_t *filter)
{
    seems_valid(ostr);
    gw_assert(filter != NULL);
    gw_assert(pos >= 0);
    long end = len > ostr->len - pos ? ostr->len : pos + len;
    // Stops at the first byte that the filter refuses. An empty range has no such byte and gives
    // 1.
    for (long i = pos; i < end; ++i)
        if (!filter(ostr->data[i]))
            return 0;
    return 1;
}

int octstr_isnum(const Octstr *ostr)
{
    seems_valid(ostr);
    // A '+' is accepted at any place and an empty string passes, so a 1 here does not mean that
    // octstr_parse_long will find a number.
    for (long i = 0; i < ostr->len; ++i)
        if (!is_digit(ostr->data[i]) && ostr->data[i] != '+')
            return 0;
    return 1;
}

int octstr_is_all_hex(const Octstr *ostr)
{
    seems_valid(ostr);
    for (long i = 0; i < ostr->len; ++i)
        if (hex_value(ostr->data[i]) < 0)
            return 0;
    return 1;
}

int octstr_symbolize(Octstr *ostr)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    if (ostr->len == 0)
        return 0;
    // Odd lengths and other characters are refused before the buffer grows, so -1 leaves the text
    // unchanged. The empty string has already returned 0.
    if (ostr->len % 2 != 0 || !octstr_is_all_hex(ostr))
        return -1;
    long pairs = ostr->len / 2;
    octstr_grow(ostr, ostr->len + pairs);
    // Backwards, so that every pair is read before its place is written.
    for (long i = pairs - 1; i >= 0; --i) {
        // Both digits are read before anything is written, since the places overlap: pair 0 is
        // read from 0 and 1 and written to 0, 1 and 2. "4a0f" becomes "%4a%0f", with the case of
        // the digits kept.
        unsigned char hi = ostr->data[2 * i];
        unsigned char lo = ostr->data[2 * i + 1];
        ostr->data[3 * i] = '%';
        ostr->data[3 * i + 1] = hi;
        ostr->data[3 * i + 2] = lo;
    }
    ostr->len += pairs;
    ostr->data[ostr->len] = '\0';
    seems_valid(ostr);
    return 0;
}

// ---- HTML entities ------------------------------------------------------------

namespace {

// One entity: the name without '&' and ';', and the byte it stands for. The same table serves both
// directions, looked up by name for decoding and by byte for encoding.
struct HtmlEntity {
    const char *name;
    int byte;
};

// The entities of HTML 3.2, sorted by name in byte order for bisection.
constexpr HtmlEntity html_entities[] = {
    {"AElig", 198},  {"Aacute", 193}, {"Acirc", 194},  {"Agrave", 192}, {"Aring", 197},
    {"Atilde", 195}, {"Auml", 196},   {"Ccedil", 199}, {"ETH", 208},    {"Eacute", 201},
    {"Ecirc", 202},  {"Egrave", 200}, {"Euml", 203},   {"Iacute", 205}, {"Icirc", 206},
    {"Igrave", 204}, {"Iuml", 207},   {"Ntilde", 209}, {"Oacute", 211}, {"Ocirc", 212},
    {"Ograve", 210}, {"Oslash", 216}, {"Otilde", 213}, {"Ouml", 214},   {"THORN", 222},
    {"Uacute", 218}, {"Ucirc", 219},  {"Ugrave", 217}, {"Uuml", 220},   {"Yacute", 221},
    {"aacute", 225}, {"acirc", 226},  {"acute", 180},  {"aelig", 230},  {"agrave", 224},
    {"amp", 38},     {"aring", 229},  {"atilde", 227}, {"auml", 228},   {"brvbar", 166},
    {"ccedil", 231}, {"cedil", 184},  {"cent", 162},   {"copy", 169},   {"curren", 164},
    {"deg", 176},    {"divide", 247}, {"eacute", 233}, {"ecirc", 234},  {"egrave", 232},
    {"eth", 240},    {"euml", 235},   {"frac12", 189}, {"frac14", 188}, {"frac34", 190},
    {"gt", 62},      {"iacute", 237}, {"icirc", 238},  {"iexcl", 161},  {"igrave", 236},
    {"iquest", 191}, {"iuml", 239},   {"laquo", 171},  {"lt", 60},      {"macr", 175},
    {"micro", 181},  {"middot", 183}, {"nbsp", 160},   {"not", 172},    {"ntilde", 241},
    {"oacute", 243}, {"ocirc", 244},  {"ograve", 242}, {"ordf", 170},   {"ordm", 186},
    {"oslash", 248}, {"otilde", 245}, {"ouml", 246},   {"para", 182},   {"plusmn", 177},
    {"pound", 163},  {"quot", 34},    {"raquo", 187},  {"reg", 174},    {"sect", 167},
    {"shy", 173},    {"sup1", 185},   {"sup2", 178},   {"sup3", 179},   {"szlig", 223},
    {"thorn", 254},  {"times", 215},  {"uacute", 250}, {"ucirc", 251},  {"ugrave", 249},
    {"uml", 168},    {"uuml", 252},   {"yacute", 253}, {"yen", 165},    {"yuml", 255},
};
constexpr long num_html_entities = sizeof html_entities / sizeof html_entities[0];
static_assert(num_html_entities == 100);

// Compares at compile time, where strcmp cannot be relied on. It orders bytes as unsigned, as
// compare_bytes does, and that agreement is what makes the check of the table valid for the search
// at run time.
constexpr int cstr_cmp(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

constexpr bool html_table_sorted()
{
    // Tests with >= so that a name entered twice fails as well as one out of order. Capital
    // letters come before small ones, which puts "Yacute" ahead of "aacute".
    for (long i = 1; i < num_html_entities; ++i)
        if (cstr_cmp(html_entities[i - 1].name, html_entities[i].name) >= 0)
            return false;
    return true;
}
static_assert(html_table_sorted(), "bisection needs the entity names in byte order");

// The longest entity name has 6 characters.
constexpr long max_entity_name = 6;

// The byte named by the `len` bytes at `name`, or -1.
int html_entity_byte(const unsigned char *name, long len)
{
    // Names are compared with their case, as "Auml" and "auml" are different bytes. The name is a
    // slice of the string without a terminator, hence the explicit length. An empty name sorts
    // before all entries, so hi runs down to -1 and the result is -1.
    long lo = 0;
    long hi = num_html_entities - 1;
    while (lo <= hi) {
        long mid = (lo + hi) / 2;
        const char *ent = html_entities[mid].name;
        int cmp = compare_bytes(name, len, bytes_of(ent), static_cast<long>(strlen(ent)));
        if (cmp == 0)
            return html_entities[mid].byte;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

const char *html_entity_name(int byte)
{
    // The table is sorted by name, so a search by byte has to walk it. Most ordinary letters are
    // not in it, and each of them costs a full walk.
    for (const HtmlEntity &e : html_entities)
        if (e.byte == byte)
            return e.name;
    return nullptr;
}

// Replaces the contents of `ostr` by those of `from`, which is released.
void take_contents(Octstr *ostr, Octstr *from)
{
    // Both strings must be mutable, since each buffer is either freed here or handed over. `from`
    // is gone afterwards and must not be used or destroyed again.
    gw_free(ostr->data);
    ostr->data = from->data;
    ostr->len = from->len;
    ostr->size = from->size;
    gw_free(from);
}

} // namespace

void octstr_convert_to_html_entities(Octstr *input)
{
    seems_valid(input);
    gw_assert(!input->immutable);
    Octstr *out = octstr_create("");
    for (long i = 0; i < input->len; ++i) {
        // Each byte is treated as one character of ISO 8859-1. UTF-8 text is therefore encoded
        // byte by byte: 0xc3 0xa9 becomes "&Atilde;&copy;".
        const char *name = html_entity_name(input->data[i]);
        if (name == nullptr) {
            octstr_append_char(out, input->data[i]);
        } else {
            octstr_append_char(out, '&');
            octstr_append_cstr(out, name);
            octstr_append_char(out, ';');
        }
    }
    take_contents(input, out);
    seems_valid(input);
}

void octstr_convert_from_html_entities(Octstr *input)
{
    seems_valid(input);
    gw_assert(!input->immutable);
    long i = 0;
    while ((i = octstr_search_char(input, '&', i)) != -1) {
        long semi = octstr_search_char(input, ';', i + 1);
        // Longer names cannot be in the table, so they are not looked up. A '&' that starts no
        // known name stays as it is, and so do numeric references such as "&#38;".
        if (semi != -1 && semi - i - 1 <= max_entity_name) {
            int byte = html_entity_byte(input->data + i + 1, semi - i - 1);
            if (byte >= 0) {
                // Removes the name and the ';' and leaves the '&', whose place then takes the
                // decoded byte. In "a&lt;b", i is 1 and semi is 4, so three bytes go at position
                // 2, "a&b" is left, and writing '<' at 1 gives "a<b".
                delete_bytes(input, i + 1, semi - i);
                input->data[i] = static_cast<unsigned char>(byte);
            }
        }
        // Goes past the decoded byte, so a '&' that has just been produced starts no second
        // entity: "&amp;lt;" becomes "&lt;" and not "<".
        ++i;
    }
    seems_valid(input);
}

// ---- Numbers ------------------------------------------------------------------

long octstr_parse_long(long *nump, const Octstr *ostr, long pos, int base)
{
    gw_assert(nump != NULL);
    gw_assert(base == 0 || (base >= 2 && base <= 36));
    seems_valid(ostr);
    // A negative position would read before the buffer.
    gw_assert(pos >= 0);
    // Besides reporting that there is nothing to parse, this keeps strtol away from a string
    // without a buffer.
    if (pos >= ostr->len) {
        errno = EINVAL;
        return -1;
    }
    const char *start = reinterpret_cast<const char *>(ostr->data) + pos;
    char *end;
    // strtol sets errno only on failure, so it has to be cleared before ERANGE can be told from an
    // older error.
    errno = 0;
    long number = strtol(start, &end, base);
    if (errno == ERANGE)
        return -1;
    // No digits were found, for which strtol need not set errno, so EINVAL is set here. On every
    // failure *nump keeps its old value.
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    *nump = number;
    // The result is the position after the number, ready to be passed as the next pos. In "x=42;"
    // from 2, the number is 42 and the result is 4. Leading white space is skipped by strtol and
    // counts as part of what was read.
    return end - reinterpret_cast<const char *>(ostr->data);
}

long octstr_parse_double(double *nump, const Octstr *ostr, long pos)
{
    gw_assert(nump != NULL);
    seems_valid(ostr);
    gw_assert(pos >= 0);
    if (pos >= ostr->len) {
        errno = EINVAL;
        return -1;
    }
    const char *start = reinterpret_cast<const char *>(ostr->data) + pos;
    char *end;
    errno = 0;
    double number = strtod(start, &end);
    // Works like octstr_parse_long, but strtod may report ERANGE for values too close to zero as
    // well as for too large ones, and both are refused.
    if (errno == ERANGE)
        return -1;
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    *nump = number;
    return end - reinterpret_cast<const char *>(ostr->data);
}

unsigned long octstr_get_bits(const Octstr *ostr, long bitpos, int numbits)
{
    seems_valid(ostr);
    gw_assert(bitpos >= 0);
    gw_assert(numbits >= 0 && numbits <= 32);
    unsigned long value = 0;
    for (int i = 0; i < numbits; ++i) {
        long bit = bitpos + i;
        long byte = bit / 8;
        int b = 0;
        // Bits are numbered from the highest bit of byte 0, and those past the end read as 0. In
        // the byte 0xa5, binary 10100101, three bits from position 2 are 1, 0 and 0, which gives
        // 4.
        if (byte < ostr->len)
            b = (ostr->data[byte] >> (7 - bit % 8)) & 1;
        value = (value << 1) | static_cast<unsigned long>(b);
    }
    return value;
}

void octstr_set_bits(Octstr *ostr, long bitpos, int numbits, unsigned long value)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(bitpos >= 0);
    gw_assert(numbits >= 0 && numbits <= 32);
    if (numbits == 0)
        return;
    // Rounds up to whole bytes: bits 6 to 9 give (6 + 4 + 7) / 8 = 2. A string that is already
    // long enough keeps its length.
    long needed = (bitpos + numbits + 7) / 8;
    if (needed > ostr->len) {
        long old = ostr->len;
        octstr_grow(ostr, needed);
        // The new room holds leftover bytes, so it is cleared first. Bits between the old end and
        // bitpos, and those after the field in the last byte, would otherwise have random values.
        memset(ostr->data + old, 0, needed - old);
        ostr->len = needed;
        ostr->data[needed] = '\0';
    }
    for (int i = 0; i < numbits; ++i) {
        long bit = bitpos + i;
        unsigned char mask = static_cast<unsigned char>(1u << (7 - bit % 8));
        // Writes the highest of the numbits bits first, and bits of value above them are ignored.
        // Setting 4 bits from position 6 of an empty string to binary 1011 gives the bytes 0x02
        // and 0xc0. Other bits of the touched bytes are kept.
        if ((value >> (numbits - 1 - i)) & 1)
            ostr->data[bit / 8] |= mask;
        else
            ostr->data[bit / 8] &= static_cast<unsigned char>(~mask);
    }
    seems_valid(ostr);
}

void octstr_append_uintvar(Octstr *ostr, unsigned long value)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    // Five groups of seven bits are the longest form.
    gw_assert(value < (1UL << 35));
    unsigned char bytes[5];
    int n = 0;
    // Collects groups of seven bits, lowest first. The loop body runs before the test, so the
    // value 0 still gives one byte.
    do {
        bytes[n++] = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    unsigned char out[5];
    // Turns the groups round, highest first, and sets the top bit on all but the last to say that
    // more follows. For 300 the groups are 0x2c and 0x02, and the output is 0x82 0x2c.
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(bytes[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
    insert_bytes(ostr, ostr->len, out, n);
    seems_valid(ostr);
}

long octstr_extract_uintvar(const Octstr *ostr, unsigned long *value, long pos)
{
    seems_valid(ostr);
    gw_assert(value != NULL);
    gw_assert(pos >= 0);
    unsigned long v = 0;
    for (int i = 0; i < 5; ++i) {
        // A string that ends inside a number gives -1, and so does a fifth byte that still
        // announces another. *value is written only on success. The bytes 0x82 0x2c give 2 * 128 +
        // 44 = 300 and a result two past pos.
        if (pos + i >= ostr->len)
            return -1;
        unsigned char c = ostr->data[pos + i];
        v = (v << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) {
            *value = v;
            return pos + i + 1;
        }
    }
    return -1;
}

// ---- Input and output -----------------------------------------------------------

Octstr *octstr_read_file(const char *filename)
{
    gw_assert(filename != NULL);
    FILE *f = fopen(filename, "r");
    if (f == nullptr) {
        log_error(errno, "fopen failed: couldn't open `%s'", filename);
        return nullptr;
    }
    Octstr *os = octstr_create("");
    char buf[4096];
    size_t n;
    // Appends by the count that fread returns, so NUL bytes in the file are kept. The new string
    // belongs to the caller, and an empty file gives an empty string rather than null.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        octstr_append_data(os, buf, static_cast<long>(n));
    fclose(f);
    return os;
}

Octstr *octstr_read_pipe(FILE *f)
{
    gw_assert(f != NULL);
    Octstr *os = octstr_create("");
    char buf[4096];
    // Lines longer than the buffer arrive in pieces of up to 4095 bytes and are joined again by
    // the append. The stream is left open, so whoever opened it also closes it.
    while (fgets(buf, sizeof buf, f) != nullptr)
        octstr_append_cstr(os, buf);
    return os;
}

long octstr_write_data(const Octstr *ostr, int fd, long from)
{
    gw_assert(fd >= 0);
    gw_assert(from >= 0);
    seems_valid(ostr);
    if (from >= ostr->len)
        return 0;
    long count = ostr->len - from;
    // Makes a single attempt and may write only a part. The caller adds the result to `from` and
    // calls again until it reaches the length.
    ssize_t ret = write(fd, ostr->data + from, count);
    if (ret >= 0)
        return static_cast<long>(ret);
    // Nothing was written, but trying later may succeed, so this is reported as 0 bytes and not as
    // an error. Callers should wait for the descriptor to become writable before calling again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    log_error(errno, "Error writing %ld octets to fd %d:", count, fd);
    return -1;
}

int octstr_write_to_socket(int socket, const Octstr *ostr)
{
    gw_assert(socket >= 0);
    seems_valid(ostr);
    long written = 0;
    while (written < ostr->len) {
        ssize_t ret = write(socket, ostr->data + written, ostr->len - written);
        if (ret == -1) {
            // Only an interrupted call is repeated. EAGAIN counts as a failure here, so this
            // function is meant for blocking sockets; octstr_write_data is the one that copes with
            // non-blocking descriptors. After -1, part of the data may already have been sent.
            if (errno == EINTR)
                continue;
            log_error(errno, "Writing to socket failed");
            return -1;
        }
        written += ret;
    }
    return 0;
}

long octstr_append_from_socket(Octstr *ostr, int socket)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    char buf[4096];
    // One call brings at most 4096 bytes, and the string may thus end in the middle of a message.
    // For a stream socket a result of 0 means that the peer has closed its side, and the string is
    // then unchanged.
    ssize_t len = recv(socket, buf, sizeof buf, 0);
    if (len < 0) {
        log_error(errno, "Could not read from socket %d", socket);
        return -1;
    }
    insert_bytes(ostr, ostr->len, buf, len);
    seems_valid(ostr);
    return static_cast<long>(len);
}

long octstr_append_from_fd(Octstr *ostr, int fd, long max)
{
    gw_assert(fd >= 0);
    // The lambda captures nothing, so it converts to the plain function pointer that the reader
    // type needs, and the descriptor travels through arg. Passing the address of the parameter is
    // fine because the reader is called before this function returns.
    auto read_fd = [](void *arg, char *buf, long room) -> long {
        return static_cast<long>(read(*static_cast<int *>(arg), buf, static_cast<size_t>(room)));
    };
    return octstr_append_from_reader(ostr, read_fd, &fd, max);
}

long octstr_append_from_reader(Octstr *ostr, octstr_reader_t *reader, void *arg, long max)
{
    seems_valid(ostr);
    gw_assert(!ostr->immutable);
    gw_assert(max > 0);
    // The bytes land in the string's own buffer, grown for them first; a
    // read that brings fewer leaves the room for the next one.
    octstr_grow(ostr, ostr->len + max);
    // The reader gets a raw pointer into the buffer, starting at the current terminator. It must
    // write at most max bytes and must not edit ostr, because a growth would move the buffer under
    // it.
    long len = reader(arg, reinterpret_cast<char *>(ostr->data) + ostr->len, max);
    gw_assert(len <= max);
    // The length moves only for a positive count. A result of 0 or an error value leaves the
    // contents as they were and goes back to the caller unchanged.
    if (len > 0)
        ostr->len += len;
    // Also after a reader that put bytes there and then counted none.
    ostr->data[ostr->len] = '\0';
    seems_valid(ostr);
    return len;
}

int octstr_print(FILE *f, const Octstr *ostr)
{
    gw_assert(f != NULL);
    seems_valid(ostr);
    if (ostr->len == 0)
        return 0;
    // The string is written as one item, so the result is 1 only if all of it was taken. A zero
    // length would give 0 and look like a failure, which is why empty strings return earlier.
    if (fwrite(ostr->data, ostr->len, 1, f) != 1) {
        log_error(errno, "Couldn't write all of octet string to file.");
        return -1;
    }
    return 0;
}

int octstr_pretty_print(FILE *f, const Octstr *ostr)
{
    gw_assert(f != NULL);
    seems_valid(ostr);
    for (long i = 0; i < ostr->len; ++i) {
        int c = ostr->data[i];
        // Bytes outside printable ASCII appear as a backslash, 'x' and two hex digits, so a
        // newline becomes \x0a. A backslash in the data is printed as it is, so the output is for
        // reading and cannot be turned back reliably.
        int ret = is_print(c) ? fputc(c, f) : fprintf(f, "\\x%02x", c);
        if (ret < 0) {
            log_error(errno, "Couldn't write all of octet string to file.");
            return -1;
        }
    }
    return 0;
}

// ---- Dumps --------------------------------------------------------------------------

// Logs one line of a dump at the chosen level; anything but info, warning
// and error is debug under the module's place.
#define DUMP_LOG(loglevel, ...)                                                                    \
    do {                                                                                           \
        switch (loglevel) {                                                                        \
        case GW_INFO:                                                                              \
            log_info(0, __VA_ARGS__);                                                              \
            break;                                                                                 \
        case GW_WARNING:                                                                           \
            log_warning(0, __VA_ARGS__);                                                           \
            break;                                                                                 \
        case GW_ERROR:                                                                             \
            log_error(0, __VA_ARGS__);                                                             \
            break;                                                                                 \
        default:                                                                                   \
            log_debug("basekit.octstr", 0, __VA_ARGS__);                                           \
            break;                                                                                 \
        }                                                                                          \
    } while (0)

void octstr_dump_real(const Octstr *ostr, int level, int loglevel)
{
    if (ostr == nullptr)
        return;
    seems_valid(ostr);

    // In "%*s" with an empty string, level is the width, which indents the line by that many
    // spaces. The other lines of the dump use the same trick.
    DUMP_LOG(loglevel, "%*sOctet string at %p:", level, "", static_cast<const void *>(ostr));
    DUMP_LOG(loglevel, "%*s  len:  %lu", level, "", static_cast<unsigned long>(ostr->len));
    DUMP_LOG(loglevel, "%*s  size: %lu", level, "", static_cast<unsigned long>(ostr->size));
    DUMP_LOG(loglevel, "%*s  immutable: %d", level, "", ostr->immutable);

    // 16 bytes per line: "xx " each, then the bytes as characters.
    char hex[16 * 3 + 1];
    char chars[16 + 1];
    for (long i = 0; i < ostr->len; i += 16) {
        unsigned long rest = static_cast<unsigned long>(ostr->len - i);
        // The last line may hold fewer than 16 bytes: a string of 20 bytes gives one line of 16
        // and one of 4.
        unsigned n = rest < 16 ? static_cast<unsigned>(rest) : 16u;
        for (unsigned j = 0; j < n; ++j) {
            unsigned char c = ostr->data[i + j];
            hex[3 * j] = hex_lower[c >> 4];
            hex[3 * j + 1] = hex_lower[c & 0x0f];
            hex[3 * j + 2] = ' ';
            chars[j] = is_print(c) ? static_cast<char>(c) : '.';
        }
        hex[3 * n] = '\0';
        chars[n] = '\0';
        // A full line has exactly 48 characters of hex text. A shorter one is padded to 48, so
        // that the character column stays aligned; 4 bytes give 12 characters and 36 spaces.
        if (n == 16)
            DUMP_LOG(loglevel, "%*s  data: %s  %s", level, "", hex, chars);
        else
            DUMP_LOG(loglevel, "%*s  data: %-*.*s  %s", level, "", 48, 48, hex, chars);
    }

    DUMP_LOG(loglevel, "%*sOctet string dump ends.", level, "");
}

void octstr_dump_short(const Octstr *ostr, int level, const char *name)
{
    if (ostr == nullptr) {
        log_debug("basekit.octstr", 0, "%*s%s: NULL", level, "", name);
        return;
    }
    seems_valid(ostr);

    // Short text that is printable apart from newlines fits on one log line in quotes. Anything
    // else falls back to the full dump, one step further in under the name.
    bool one_line = ostr->len <= 19;
    for (long i = 0; one_line && i < ostr->len; ++i)
        if (!is_print(ostr->data[i]) && ostr->data[i] != '\n')
            one_line = false;
    if (!one_line) {
        log_debug("basekit.octstr", 0, "%*s%s:", level, "", name);
        octstr_dump(ostr, level + 1);
        return;
    }

    // At most 19 bytes, each written as at most two.
    char buf[19 * 2 + 1];
    char *w = buf;
    for (long i = 0; i < ostr->len; ++i) {
        unsigned char c = ostr->data[i];
        if (c == '\n') {
            *w++ = '\\';
            *w++ = 'n';
        } else {
            // Quotes and backslashes get a backslash in front, so that the closing quote and the
            // \n written for a newline are unambiguous. This is why the buffer allows two
            // characters per byte: 19 * 2 + 1 = 39.
            if (c == '"' || c == '\\')
                *w++ = '\\';
            *w++ = static_cast<char>(c);
        }
    }
    *w = '\0';
    log_debug("basekit.octstr", 0, "%*s%s: \"%s\"", level, "", name, buf);
}
