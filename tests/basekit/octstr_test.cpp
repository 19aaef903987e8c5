// Octet strings: representation and growth, immutable constants, editing,
// comparison and search, hashing, splitting and replacing, formatting, URL
// and hex/base64 conversions, number parsing, file and descriptor I/O, dumps,
// and the assertion texts that callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::string_literals;

// gtest builds a new fixture object for each test, so the library is set up before the body and
// torn down after it. OctstrBeforeInit further down uses plain TEST instead, because it needs the
// library not yet started.
class OctstrTest : public testing::Test {
protected:
    BasekitScope scope;
};

// Copies the texts out so that a whole list can be compared with one EXPECT_EQ and printed on
// failure. The list keeps its items, and the caller still destroys it with octstr_destroy_item. An
// empty list gives an empty vector.
std::vector<std::string> strings(List *list)
{
    std::vector<std::string> out;
    for (long i = 0; i < gwlist_len(list); ++i)
        out.push_back(str(static_cast<Octstr *>(gwlist_get(list, i))));
    return out;
}

// Whole panic line of a failed check inside this module.
std::string re_assert(const std::string &func, const std::string &expr)
{
    // The path is fixed here, so a check that moves to another source file no longer matches.
    return re_assertion("basekit/octstr.cpp", func, expr);
}

// The same, for a check that names its caller's place in this file.
std::string re_assert_called(const std::string &func, const std::string &expr,
                             const std::string &caller)
{
    // The fixed parts go through re_literal because they hold parentheses and dots, which are
    // special in a pattern. The line number stays outside as [0-9]+, so lines can be added to this
    // file without breaking the expected texts.
    return re_assert(func, expr) + re_literal(" (Called from tests/basekit/octstr_test.cpp:") +
           "[0-9]+" + re_literal(":" + caller + ".)");
}

// ---- Representation and growth ------------------------------------------

TEST_F(OctstrTest, EmptyStringHoldsNoBuffer)
{
    // Length 0 goes with size 0 and a null data pointer, so code that reads data directly must
    // allow for null. octstr_get_cstr hides this by giving "" instead.
    Os empty(octstr_create(""));
    EXPECT_EQ(0, empty.p->len);
    EXPECT_EQ(0, empty.p->size);
    EXPECT_EQ(nullptr, empty.p->data);
    EXPECT_EQ(0, empty.p->immutable);
    EXPECT_STREQ("", octstr_get_cstr(empty));
    // These two calls accept a null string: one gives the text "(null)", the other 0.
    // octstr_compare, by contrast, panics on null.
    EXPECT_STREQ("(null)", octstr_get_cstr(nullptr));
    EXPECT_EQ(0, octstr_len(nullptr));

    // Null data is allowed only together with length 0; a null pointer with length 2 panics, as
    // PreconditionsPanicWithTheirTexts checks.
    Os from_null(octstr_create_from_data(nullptr, 0));
    EXPECT_EQ(0, from_null.p->size);
    EXPECT_EQ(nullptr, from_null.p->data);
}

TEST_F(OctstrTest, CreationFromDataAllocatesExactly)
{
    // Creation takes exactly 5 bytes plus the NUL, 6 in all. The first append needs 7, and from
    // then on the buffer is sized in whole kilobytes, hence 1024.
    Os five(octstr_create_from_data("hello", 5));
    EXPECT_EQ(5, five.p->len);
    EXPECT_EQ(6, five.p->size);
    EXPECT_EQ('\0', five.p->data[5]);
    octstr_append_char(five, '!');
    EXPECT_EQ(1024, five.p->size);
    EXPECT_EQ("hello!", str(five));

    // 1023 bytes need 1024 with the NUL: the next multiple above that.
    Os big(std::string(1000, 'x'));
    // The buffer is 1001 bytes, so reaching 1023 bytes plus the NUL forces it to grow, and growing
    // for a need of exactly 1024 goes on to 2048. In the next test a buffer that already has 1024
    // bytes holds the same length without growing.
    EXPECT_EQ(1001, big.p->size);
    octstr_append_data(big, std::string(23, 'y').data(), 23);
    EXPECT_EQ(1023, big.p->len);
    EXPECT_EQ(2048, big.p->size);
}

TEST_F(OctstrTest, AppendingGrowsInWholeKilobytes)
{
    Os os(octstr_create(""));
    // sizes[i] is the buffer size once i + 1 bytes are in, so sizes[1022] belongs to a string of
    // 1023 bytes.
    std::vector<long> sizes;
    for (int i = 1; i <= 2100; ++i) {
        octstr_append_char(os, 'a' + i % 26);
        sizes.push_back(os.p->size);
    }
    EXPECT_EQ(1024, sizes[0]);    // first byte
    EXPECT_EQ(1024, sizes[1022]); // 1023 bytes + NUL fit in 1024
    EXPECT_EQ(2048, sizes[1023]); // the 1024th byte needs 1025
    EXPECT_EQ(2048, sizes[2046]);
    // The 2048th byte needs 2049 with the NUL, one more than two kilobytes.
    EXPECT_EQ(3072, sizes[2047]);
    EXPECT_EQ(2100, octstr_len(os));
    EXPECT_EQ('\0', os.p->data[os.p->len]);

    // Deleting never shrinks the buffer.
    octstr_delete(os, 0, 2000);
    EXPECT_EQ(3072, os.p->size);
    EXPECT_EQ(100, octstr_len(os));
}

// The new size is the larger of the reserve and the bytes plus NUL rounded up to kilobytes, but
// not more than the buffer had. With 70000 bytes left, 70001 rounds up to 69 * 1024 = 70656, which
// beats the reserve of 65536. An exact fit stays: 1023 bytes and the NUL give 1024, where growing
// for the same need would give 2048.
TEST_F(OctstrTest, ShrinkKeepsTheBytesAndAtMostTheReserve)
{
    struct Case {
        long grown; // bytes appended one kilobyte at a time
        long len;   // bytes left after deleting from the front
        long keep;
        long size; // the buffer's size afterwards
    };
    const std::vector<Case> cases = {
        {100000, 0, 0, 0},             // empty, no reserve: the buffer goes
        {100000, 0, 65536, 65536},     // empty: the reserve stays
        {100000, 70000, 65536, 70656}, // more than the reserve: the bytes and the NUL
        {100000, 10, 0, 1024},         // rounded to whole kilobytes
        {100000, 1023, 0, 1024},       // 1023 bytes and the NUL fit exactly
        {100000, 1024, 0, 2048},
        {100000, 100000, 0, 100352}, // full: as grown
        {2000, 2000, 65536, 2048},   // never grows to the reserve
        {0, 0, 0, 0},                // no buffer to begin with
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.grown << " " << c.len << " " << c.keep);
        Os os(octstr_create(""));
        std::string kb(1024, 'x');
        std::string want;
        // Growing piece by piece gives the buffer its kilobyte steps. For 100000 bytes there are
        // 97 full pieces, 99328 bytes, and a last one of 672.
        for (long n = 0; n < c.grown; n += 1024) {
            long piece = std::min<long>(1024, c.grown - n);
            // The letter depends on the position in the whole text, so bytes that were lost or
            // moved to the wrong place show up in the comparison with want.
            for (long i = 0; i < piece; i++)
                kb[i] = (char)('a' + (n + i) % 26);
            octstr_append_data(os, kb.data(), piece);
            want.append(kb.data(), piece);
        }
        // Deleting from the front makes the remaining bytes move down, so the shrink works on a
        // string whose content has shifted. want follows the same edit.
        octstr_delete(os, 0, c.grown - c.len);
        want.erase(0, c.grown - c.len);
        octstr_shrink(os, c.keep);
        EXPECT_EQ(c.size, os.p->size);
        EXPECT_EQ(c.size, octstr_capacity(os));
        EXPECT_EQ(want, str(os));
        // Size 0 means that the buffer is gone and data is null, so there is no terminator to look
        // at.
        if (c.size > 0)
            EXPECT_EQ('\0', os.p->data[os.p->len]);
        else
            EXPECT_EQ(nullptr, os.p->data);
        // The string stays usable.
        octstr_append_char(os, 'z');
        EXPECT_EQ(want + "z", str(os));
    }
}

// The s suffix on the literals keeps the bytes after an embedded NUL; a plain C string would end
// there.
TEST_F(OctstrTest, NulBytesAreOrdinaryBytes)
{
    Os a("a\0b"s);
    Os b("a\0c"s);
    Os prefix("a"s);
    EXPECT_EQ(3, octstr_len(a));
    // The strings differ only after the NUL. A comparison that stopped at it, as strcmp does,
    // would call them equal.
    EXPECT_LT(octstr_compare(a, b), 0);
    EXPECT_EQ(1, octstr_compare(a, prefix));
    EXPECT_EQ(1, octstr_search_char(a, 0, 0));
    EXPECT_EQ(0, octstr_get_char(a, 1));
    octstr_append(a, b);
    EXPECT_EQ("a\0ba\0c"s, str(a));
    Os dup(octstr_duplicate(a));
    EXPECT_EQ(0, octstr_compare(a, dup));
    EXPECT_NE(0u, octstr_hash_key(a));
    // After the append the text is a, NUL, b, a, NUL, c. The NUL at 1 is followed by b, so the
    // needle first matches at 4.
    Os needle("\0c"s);
    EXPECT_EQ(4, octstr_search(a, needle, 0));
}

// ---- Immutable constants ------------------------------------------------

TEST_F(OctstrTest, ImmutablesAreKeyedByAddress)
{
    // Two arrays are needed, since a compiler may merge equal string literals into one address.
    // They are static because the constant points at the caller's text and must not outlive it.
    static const char one[] = "same text";
    static const char two[] = "same text";
    Octstr *a = octstr_imm(one);
    EXPECT_EQ(a, octstr_imm(one));
    Octstr *b = octstr_imm(two);
    EXPECT_NE(a, b);
    EXPECT_EQ(0, octstr_compare(a, b));
    EXPECT_EQ(1, a->immutable);
    EXPECT_EQ(9, a->len);
    EXPECT_EQ(10, a->size);
    // The data pointer is the caller's own array: the bytes are not copied, and size 10 is just
    // the 9 bytes plus the NUL.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(one), a->data);

    // Destroying a constant has no effect. The table still hands out the same pointer with its
    // text, so code that destroys its strings need not know whether one was a constant.
    octstr_destroy(a);
    EXPECT_STREQ("same text", octstr_get_cstr(octstr_imm(one)));
    EXPECT_EQ(a, octstr_imm(one));

    // A duplicate of a constant is an ordinary string, which is the way to get a version that can
    // be edited.
    Os copy(octstr_duplicate(a));
    EXPECT_EQ(0, copy.p->immutable);
    octstr_append_char(copy, '!');
    EXPECT_EQ("same text!", str(copy));
}

// Static storage is zero-filled, so each row is an empty text. The rows still count as different
// constants because the table goes by address. There are more rows than the 1025 that the overflow
// test uses.
char many_texts[1100][4];

TEST_F(OctstrTest, ImmutableTableHoldsManyAddresses)
{
    std::vector<Octstr *> seen;
    for (int i = 0; i < 1000; ++i)
        seen.push_back(octstr_imm(many_texts[i]));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(seen[i], octstr_imm(many_texts[i]));
        // Comparing each constant with its next two neighbours is enough to notice a shared slot
        // nearby and avoids half a million pairs.
        for (int j = i + 1; j < i + 3 && j < 1000; ++j)
            EXPECT_NE(seen[i], seen[j]);
    }
}

TEST_F(OctstrTest, ImmutableTableOverflowPanics)
{
    // EXPECT_EXIT runs the block in a child process, so the full table and the exit do not touch
    // this test's process. 1025 addresses must overflow, while the test above requires 1000 to
    // fit.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 1025; ++i)
                octstr_imm(many_texts[i]);
        },
        testing::ExitedWithCode(1), re_panic("Too many immutable strings."));
}

// Functions that change a string check the immutable flag before they touch it. The data of a
// constant is the caller's own array, so an edit would write into that text.
TEST_F(OctstrTest, ModifyingAnImmutablePanics)
{
    static const char text[] = " constant ";
    Octstr *imm = octstr_imm(text);
    Os other(octstr_create("x"));
    struct Case {
        const char *func;
        // This is the source text of the failed condition. Renaming a parameter or rewording a
        // check in octstr.cpp therefore means changing this table as well.
        const char *expr;
        std::function<void()> call;
    };
    // octstr_append is expected to fail inside octstr_insert, and octstr_append_data inside
    // octstr_insert_data, because they append by inserting at the end and leave the check to that
    // function. octstr_append_char makes its own check.
    const std::vector<Case> cases = {
        {"octstr_insert", "!ostr1->immutable", [&] { octstr_append(imm, other); }},
        {"octstr_insert_data", "!ostr->immutable", [&] { octstr_append_data(imm, "y", 1); }},
        {"octstr_append_char", "!ostr->immutable", [&] { octstr_append_char(imm, 'y'); }},
        {"octstr_delete", "!ostr->immutable", [&] { octstr_delete(imm, 0, 1); }},
        {"octstr_truncate", "!ostr->immutable", [&] { octstr_truncate(imm, 1); }},
        {"octstr_shrink", "!ostr->immutable", [&] { octstr_shrink(imm, 0); }},
        {"octstr_strip_blanks", "!text->immutable", [&] { octstr_strip_blanks(imm); }},
        {"octstr_replace", "!haystack->immutable", [&] { octstr_replace(imm, other, other); }},
        {"octstr_url_encode", "!ostr->immutable", [&] { octstr_url_encode(imm); }},
        {"octstr_url_decode", "!ostr->immutable", [&] { octstr_url_decode(imm); }},
        {"octstr_binary_to_hex", "!ostr->immutable", [&] { octstr_binary_to_hex(imm, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        // The call is made in a child process for each row, so the shared constant is the same for
        // the next one.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), re_assert(c.func, c.expr));
    }
}

// No fixture here, so octstr_init has not run. octstr_create is stopped by the shared validity
// check and octstr_imm by a check of its own; both look at the same flag.
TEST(OctstrBeforeInit, EveryValidatingOperationPanics)
{
    EXPECT_EXIT(octstr_create("x"), testing::ExitedWithCode(1),
                re_assert("seems_valid_real", "immutables_init"));
    EXPECT_EXIT(octstr_imm("x"), testing::ExitedWithCode(1),
                re_assert("octstr_imm", "immutables_init"));
}

TEST_F(OctstrTest, ShutdownReportsTheConstants)
{
    std::string dir = make_scratch_dir("octstr-shutdown");
    // An empty name means that no directory was made. Going on would put the log file directly
    // under the root directory.
    ASSERT_NE("", dir);
    std::string log = dir + "/shutdown.log";
    // The log must take debug messages, because the report on the constants is written at that
    // level.
    ASSERT_GE(log_open(log.c_str(), GW_DEBUG, 0), 0);
    static const char a[] = "first";
    static const char b[] = "second";
    octstr_imm(a);
    octstr_imm(b);
    // The first shutdown reports the two constants, and the init after it starts an empty table
    // for the second shutdown to find. The last init is needed because octstr_imm below panics
    // when the module is down.
    octstr_shutdown();
    octstr_init();
    octstr_shutdown();
    octstr_init();
    std::string text = read_file(log);
    // The second shutdown found an empty table and said nothing.
    size_t first = text.find("Immutable octet strings: ");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("Immutable octet strings: ", first + 1));
    EXPECT_NE(std::string::npos, text.find("DEBUG: Immutable octet strings: "));
    // After a new start the same address gives a fresh, working constant.
    Octstr *again = octstr_imm(a);
    EXPECT_EQ("first", str(again));
}

// ---- Validity check and assertion texts -----------------------------------

TEST_F(OctstrTest, BrokenInvariantsAreCaughtWithThePlace)
{
    // Each block below damages the string in a child process, so the parent's copy is still a
    // sound "abc" when the next block starts. The three rules are a NUL at data[len], room for len
    // + 1 bytes, and a length that is not negative.
    Os os(octstr_create("abc"));
    EXPECT_EXIT(
        {
            os.p->data[3] = 'x';
            octstr_len(os);
        },
        testing::ExitedWithCode(1),
        re_assert("seems_valid_real", "ostr->data[ostr->len] == '\\0'") +
            re_literal(" (Called from basekit/octstr.cpp:") + "[0-9]+" +
            re_literal(":octstr_len.)"));
    // The buffer for "abc" is 4 bytes, so a length of 5 would need 6. The panic names this file
    // and TestBody, the method gtest makes from the test body, whereas octstr_len above reports a
    // place inside octstr.cpp.
    EXPECT_EXIT(
        {
            os.p->len = 5;
            octstr_get_cstr(os);
        },
        testing::ExitedWithCode(1),
        re_assert_called("seems_valid_real", "ostr->len + 1 <= ostr->size", "TestBody"));
    EXPECT_EXIT(
        {
            os.p->len = -1;
            octstr_duplicate(os);
        },
        testing::ExitedWithCode(1),
        re_assert_called("seems_valid_real", "ostr->len >= 0", "TestBody"));
    EXPECT_EXIT(octstr_copy(os, -1, 1), testing::ExitedWithCode(1),
                re_assert_called("octstr_copy_real", "from >= 0", "TestBody"));
    // The null is found by the validity check called from octstr_compare, so the place in the
    // message is in the library and not in this test.
    EXPECT_EXIT(octstr_compare(os, nullptr), testing::ExitedWithCode(1),
                re_assert("seems_valid_real", "ostr != NULL") +
                    re_literal(" (Called from basekit/octstr.cpp:") + "[0-9]+" +
                    re_literal(":octstr_compare.)"));
}

TEST_F(OctstrTest, PreconditionsPanicWithTheirTexts)
{
    Os os(octstr_create("abc"));
    Os empty(octstr_create(""));
    char buf[4];
    long num;
    struct Case {
        const char *func;
        const char *expr;
        std::function<void()> call;
    };
    // Many rows sit just past a limit. Inserting at 4 in a string of 3 bytes fails where 3 would
    // append, and 256 is one above UCHAR_MAX. A search position beyond the end is no such error:
    // it only finds nothing, as SearchFindsFirstOccurrence shows.
    const std::vector<Case> cases = {
        {"octstr_create_real", "cstr != NULL", [] { octstr_create(nullptr); }},
        {"octstr_create_from_data_real", "len >= 0", [] { octstr_create_from_data("a", -1); }},
        {"octstr_create_from_data_real", "len == 0", [] { octstr_create_from_data(nullptr, 2); }},
        {"octstr_imm", "cstr != NULL", [] { octstr_imm(nullptr); }},
        {"octstr_copy_real", "len >= 0", [&] { octstr_copy(os, 0, -1); }},
        {"octstr_append", "ostr1 != NULL", [&] { octstr_append(nullptr, os); }},
        {"octstr_append_data", "ostr != NULL", [] { octstr_append_data(nullptr, "a", 1); }},
        {"octstr_append_char", "ch >= 0", [&] { octstr_append_char(os, -1); }},
        {"octstr_shrink", "keep >= 0", [&] { octstr_shrink(os, -1); }},
        {"octstr_append_char", "ch <= UCHAR_MAX", [&] { octstr_append_char(os, 256); }},
        {"octstr_insert", "pos <= ostr1->len", [&] { octstr_insert(os, os, 4); }},
        {"octstr_insert_data", "pos <= ostr->len", [&] { octstr_insert_data(os, 4, "x", 1); }},
        {"octstr_truncate", "new_len >= 0", [&] { octstr_truncate(os, -1); }},
        {"octstr_get_many_chars", "buf != NULL", [&] { octstr_get_many_chars(nullptr, os, 0, 1); }},
        {"octstr_get_many_chars", "pos >= 0", [&] { octstr_get_many_chars(buf, os, -1, 1); }},
        {"octstr_search_char", "ch <= UCHAR_MAX", [&] { octstr_search_char(os, 300, 0); }},
        {"octstr_search_char", "pos >= 0", [&] { octstr_search_char(os, 'a', -1); }},
        {"octstr_search", "pos >= 0", [&] { octstr_search(os, os, -1); }},
        {"octstr_split", "sep->len > 0", [&] { octstr_split(os, empty); }},
        {"octstr_replace", "needle->len > 0", [&] { octstr_replace(os, empty, os); }},
        {"octstr_parse_long", "nump != NULL", [&] { octstr_parse_long(nullptr, os, 0, 10); }},
        {"octstr_parse_long", "base == 0 || (base >= 2 && base <= 36)",
         [&] { octstr_parse_long(&num, os, 0, 1); }},
        {"octstr_read_file", "filename != NULL", [] { octstr_read_file(nullptr); }},
        {"octstr_write_data", "fd >= 0", [&] { octstr_write_data(os, -1, 0); }},
        {"octstr_write_data", "from >= 0", [&] { octstr_write_data(os, 1, -1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.func) + ": " + c.expr);
        // A fresh child process for each row lets the table share os, empty, buf and num.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), re_assert(c.func, c.expr));
    }
}

// ---- Access, copying and editing ------------------------------------------

TEST_F(OctstrTest, AccessIsClippedToTheString)
{
    Os os(octstr_create("hello"));
    EXPECT_EQ('h', octstr_get_char(os, 0));
    EXPECT_EQ('o', octstr_get_char(os, 4));
    // A position outside the string gives -1 rather than a panic. Bytes come back as 0 to 255, so
    // 0xff is 255 and cannot be mistaken for the end.
    EXPECT_EQ(-1, octstr_get_char(os, 5));
    EXPECT_EQ(-1, octstr_get_char(os, -1));
    Os high("\xff"s);
    EXPECT_EQ(255, octstr_get_char(high, 0));

    // The dashes make untouched bytes visible. Ten bytes are asked for from position 3 but only
    // "lo" is copied, and no NUL is added: with one, the buffer would read as just "lo".
    char buf[8] = "-------";
    octstr_get_many_chars(buf, os, 3, 10);
    EXPECT_STREQ("lo-----", buf);
    // Starting at the end, or asking for no bytes, leaves the buffer as it was.
    octstr_get_many_chars(buf, os, 5, 2);
    octstr_get_many_chars(buf, os, 0, 0);
    EXPECT_STREQ("lo-----", buf);

    struct Case {
        long from, len;
        const char *want;
    };
    // A length that runs past the end is cut, so 100 bytes from 3 give "lo". A start at or beyond
    // the end gives an empty string, not null.
    for (const Case &c : std::vector<Case>{
             {0, 5, "hello"}, {1, 3, "ell"}, {3, 100, "lo"}, {5, 1, ""}, {9, 1, ""}, {2, 0, ""}}) {
        Os piece(octstr_copy(os, c.from, c.len));
        EXPECT_EQ(c.want, str(piece)) << c.from << "," << c.len;
    }
    // Null is treated in two ways: copying a range of it gives a new empty string, while
    // duplicating it gives null.
    Os from_null(octstr_copy(nullptr, 0, 3));
    EXPECT_EQ(0, octstr_len(from_null));
    EXPECT_EQ(nullptr, octstr_duplicate(nullptr));
}

TEST_F(OctstrTest, InsertAndDeleteKeepTheTerminator)
{
    Os os(octstr_create("ace"));
    Os b(octstr_create("b"));
    // "ace" becomes "abce", and the d then goes in at 3, counted in the new text. Inserting null
    // or zero bytes changes nothing.
    octstr_insert(os, b, 1);
    octstr_insert_data(os, 3, "d", 1);
    octstr_insert(os, nullptr, 0);
    octstr_insert_data(os, 0, nullptr, 0);
    EXPECT_EQ("abcde", str(os));
    // Position 5 is the length, the highest position an insert accepts, and it means append.
    octstr_insert_char(os, 5, 'f');
    octstr_append_cstr(os, "gh");
    octstr_append_decimal(os, -42);
    EXPECT_EQ("abcdefgh-42", str(os));

    // Appending a string to itself and data from its own buffer.
    Os self(octstr_create("xy"));
    // The source is also the target. "xy" has a 3-byte buffer, so the first append must grow the
    // very buffer it reads from. After that there is a kilobyte, so the second append, which needs
    // 9 bytes, does not have to move the data that its pointer refers to.
    octstr_append(self, self);
    octstr_append_data(self, reinterpret_cast<const char *>(self.p->data), 4);
    EXPECT_EQ("xyxyxyxy", str(self));

    struct Case {
        long pos, len;
        const char *want;
    };
    // A count that is too large is cut at the end of the string. A negative count or a start
    // beyond the end deletes nothing, and neither of them panics.
    for (const Case &c : std::vector<Case>{{0, 2, "cdef"},
                                           {4, 100, "abcd"},
                                           {2, 0, "abcdef"},
                                           {2, -3, "abcdef"},
                                           {10, 5, "abcdef"},
                                           {0, 6, ""}}) {
        Os t(octstr_create("abcdef"));
        octstr_delete(t, c.pos, c.len);
        EXPECT_EQ(c.want, str(t)) << c.pos << "," << c.len;
        EXPECT_EQ('\0', octstr_get_cstr(t)[octstr_len(t)]);
    }

    Os t(octstr_create("abcdef"));
    // Truncating only shortens: a new length above the current one is ignored, and so is a null
    // string. A negative length panics.
    octstr_truncate(t, 10);
    EXPECT_EQ("abcdef", str(t));
    octstr_truncate(t, 2);
    EXPECT_EQ("ab", str(t));
    octstr_truncate(nullptr, 1);
    octstr_set_char(t, 1, 'Z');
    // Position 7 is outside the two-byte string, so the write is dropped instead of extending it.
    octstr_set_char(t, 7, 'Q');
    EXPECT_EQ("aZ", str(t));

    Os cat(octstr_cat(t, os));
    EXPECT_EQ("aZabcdefgh-42", str(cat));
}

// ---- Comparison, search, hashing -------------------------------------------

TEST_F(OctstrTest, CompareByUnsignedBytes)
{
    struct Case {
        std::string a, b;
        int cmp;      // sign of octstr_compare
        int case_cmp; // octstr_case_compare
    };
    // The \x80 row holds only if bytes are unsigned; as signed chars the order would turn round.
    // Case folding covers ASCII letters only, so \xe9 and \xc9 stay different. For "a[" and "A{"
    // the plain result comes from 'a' above 'A', but once folded the letters are equal and '['
    // (91) sorts before '{' (123).
    const std::vector<Case> cases = {
        {"abc", "abd", -1, -1},
        {"abd", "abc", 1, 1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "", 0, 0},
        {"", "a", -1, -1},
        {"ABC", "abc", -1, 0},
        {"\xe9", "\xc9", 1, 1},
        {"\x80", "\x7f", 1, 1},
        {"a[", "A{", 1, -1},
        {"Zebra", "apple", -1, 1},
    };
    for (const Case &c : cases) {
        Os a(c.a), b(c.b);
        int r = octstr_compare(a, b);
        // When two bytes differ, only the sign of octstr_compare is relied on, so it is reduced to
        // -1, 0 or 1. octstr_case_compare must give these values directly.
        EXPECT_EQ(c.cmp, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
        EXPECT_EQ(c.case_cmp, octstr_case_compare(a, b)) << c.a << " vs " << c.b;
    }
    // A shorter prefix gives exactly -1 / 1.
    Os ab(octstr_create("ab")), abc(octstr_create("abc"));
    EXPECT_EQ(-1, octstr_compare(ab, abc));
    EXPECT_EQ(1, octstr_compare(abc, ab));

    EXPECT_EQ(0, octstr_ncompare(ab, abc, 2));
    EXPECT_LT(octstr_ncompare(ab, abc, 3), 0);
    EXPECT_EQ(0, octstr_str_compare(abc, "abc"));
    EXPECT_LT(octstr_str_compare(ab, "abc"), 0);
    // A null C string is accepted here and gives -1, unlike a null second string in
    // octstr_compare.
    EXPECT_EQ(-1, octstr_str_compare(ab, nullptr));
    EXPECT_EQ(0, octstr_str_case_compare(abc, "ABC"));
    EXPECT_EQ(0, octstr_str_ncompare(abc, "abx", 2));
    EXPECT_NE(0, octstr_str_ncompare(abc, "abx", 3));
}

TEST_F(OctstrTest, ItemMatchServesListSearch)
{
    List *list = gwlist_create();
    gwlist_append(list, octstr_create("one"));
    gwlist_append(list, octstr_create("Two"));
    Os two(octstr_create("Two")), lower(octstr_create("two"));
    // The pointers are compared, which shows that the search returns the item stored in the list
    // and not the pattern it was given.
    EXPECT_EQ(gwlist_get(list, 1), gwlist_search(list, two, octstr_item_match));
    EXPECT_EQ(nullptr, gwlist_search(list, lower, octstr_item_match));
    EXPECT_EQ(gwlist_get(list, 1), gwlist_search(list, lower, octstr_item_case_match));
    // The list holds the only pointers to the strings created inside the append calls, so it has
    // to destroy them.
    gwlist_destroy(list, octstr_destroy_item);
}

TEST_F(OctstrTest, SearchFindsFirstOccurrence)
{
    Os hay(octstr_create("abcabcab"));
    struct Case {
        const char *needle;
        long pos, want;
    };
    // Results are positions in the whole string, not offsets from the start of the search: "abc"
    // from 1 is found at 3. An empty needle gives 0 even when the search starts at 5, and a start
    // far past the end gives -1.
    for (const Case &c : std::vector<Case>{{"abc", 0, 0},
                                           {"abc", 1, 3},
                                           {"abc", 4, -1},
                                           {"cab", 0, 2},
                                           {"b", 5, 7},
                                           {"", 5, 0},
                                           {"abcabcabc", 0, -1},
                                           {"ab", 6, 6},
                                           {"x", 0, -1},
                                           {"abc", 100, -1}}) {
        Os needle(octstr_create(c.needle));
        EXPECT_EQ(c.want, octstr_search(hay, needle, c.pos)) << c.needle << " from " << c.pos;
        // The answer for an empty needle is only settled for octstr_search, so octstr_str_search
        // is left out for that row.
        if (*c.needle != '\0') {
            EXPECT_EQ(c.want, octstr_str_search(hay, c.needle, c.pos));
        }
    }
    EXPECT_EQ(2, octstr_search_char(hay, 'c', 0));
    EXPECT_EQ(5, octstr_search_char(hay, 'c', 3));
    EXPECT_EQ(-1, octstr_search_char(hay, 'c', 6));
    // The backward search starts at the given position and goes down. The c's are at 2 and 5, so
    // starting at 4 finds 2 and starting at 1 finds nothing.
    EXPECT_EQ(5, octstr_rsearch_char(hay, 'c', 6));
    EXPECT_EQ(2, octstr_rsearch_char(hay, 'c', 4));
    EXPECT_EQ(-1, octstr_rsearch_char(hay, 'c', 1));
    // The second string is a set: a match is any one of its bytes, not the sequence "xc".
    Os set(octstr_create("xc"));
    EXPECT_EQ(2, octstr_search_chars(hay, set, 0));
    EXPECT_EQ(5, octstr_search_chars(hay, set, 3));

    Os mixed(octstr_create("xxABcaBC"));
    Os needle(octstr_create("abc"));
    EXPECT_EQ(2, octstr_case_search(mixed, needle, 0));
    EXPECT_EQ(5, octstr_case_search(mixed, needle, 3));
    // The last argument limits how many bytes are looked at, and the whole match must lie inside
    // them. "ABc" covers positions 2 to 4, so 4 bytes are too few and 5 are enough.
    EXPECT_EQ(-1, octstr_case_nsearch(mixed, needle, 0, 4));
    EXPECT_EQ(2, octstr_case_nsearch(mixed, needle, 0, 5));
    // Searching folds ASCII letters only, in line with octstr_case_compare.
    Os latin("\xe9"s), latin_upper("\xc9"s);
    EXPECT_EQ(-1, octstr_case_search(latin, latin_upper, 0));
}

TEST_F(OctstrTest, HashValues)
{
    struct Case {
        std::string text;
        unsigned long want;
    };
    // The first byte is added to a hash of zero, so "a" gives its own value, 97. The byte \xff
    // counts as -1, whose low 31 bits are all ones: 2147483647. For "ab" it is 97 * (63689 *
    // 378551) + 98, which leaves 15167409 in the low 31 bits.
    for (const Case &c :
         std::vector<Case>{{"", 0}, {"a", 97}, {"\xff", 2147483647UL}, {"ab", 15167409UL}}) {
        Os os(c.text);
        EXPECT_EQ(c.want, octstr_hash_key(os)) << c.text;
    }
    EXPECT_EQ(0u, octstr_hash_key(nullptr));
    // Longer texts: the wrapped 64-bit arithmetic, reduced to 31 bits.
    Os long_text(octstr_create("the quick brown fox jumps over the lazy dog"));
    unsigned long h = octstr_hash_key(long_text);
    EXPECT_LE(h, 0x7fffffffUL);
    // The multiplier itself changes after each byte, and unsigned 64-bit arithmetic wraps without
    // being undefined. The cast through signed char extends the sign on each platform, whether or
    // not plain char is signed there.
    uint64_t want = 0, a = 63689;
    for (unsigned char b : std::string("the quick brown fox jumps over the lazy dog")) {
        want = want * a + (uint64_t)(int64_t)(signed char)b;
        a *= 378551;
    }
    EXPECT_EQ(want & 0x7fffffff, h);
}

// ---- Splitting, replacing, stripping ---------------------------------------

TEST_F(OctstrTest, SplitOnSeparator)
{
    struct Case {
        std::string text, sep;
        std::vector<std::string> want;
    };
    // A separator ends a piece. Text that starts with one therefore gives an empty first piece,
    // and two in a row give an empty piece between them, but one at the very end adds nothing. So
    // "," gives one empty piece and empty text gives none.
    const std::vector<Case> cases = {
        {",a,,b,", ",", {"", "a", "", "b"}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {",", ",", {""}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        {"a\0b\0"s, "\0"s, {"a", "b"}},
    };
    for (const Case &c : cases) {
        Os text(c.text), sep(c.sep);
        List *list = octstr_split(text, sep);
        EXPECT_EQ(c.want, strings(list)) << c.text;
        gwlist_destroy(list, octstr_destroy_item);
    }

    // Unlike octstr_split, a run of blanks counts as one gap and blanks at the ends are ignored,
    // so no empty words appear.
    Os words(octstr_create(" \tone  two\nthree \r"));
    List *list = octstr_split_words(words);
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), strings(list));
    gwlist_destroy(list, octstr_destroy_item);
    Os blank(octstr_create(" \t "));
    list = octstr_split_words(blank);
    EXPECT_EQ(0, gwlist_len(list));
    gwlist_destroy(list, octstr_destroy_item);
}

TEST_F(OctstrTest, ReplaceEveryOccurrence)
{
    struct Case {
        std::string text, needle;
        const char *repl; // null: delete
        std::string want;
    };
    // The scan goes on behind the inserted text. That is why "a" to "aa" comes to an end, and why
    // "xxxx" gives "xx" without a second pass over the result. Matches do not overlap: in "banana"
    // the first "ana" uses up the letter that a second one would need.
    const std::vector<Case> cases = {
        {"it's", "'", "\\'", "it\\'s"},
        {"a\\b", "\\", "\\\\", "a\\\\b"},
        {"aXa", "a", "aa", "aaXaa"},
        {"banana", "an", nullptr, "ba"},
        {"banana", "ana", "_", "b_na"},
        {"abc", "x", "y", "abc"},
        {"", "x", "y", ""},
        {"xxxx", "xx", "x", "xx"},
    };
    for (const Case &c : cases) {
        Os text(c.text), needle(c.needle);
        // A null replacement is handed on as null, which octstr_replace takes as deletion. An
        // empty needle, by contrast, panics.
        Os repl(c.repl != nullptr ? octstr_create(c.repl) : nullptr);
        octstr_replace(text, needle, repl);
        EXPECT_EQ(c.want, str(text)) << c.text << " / " << c.needle;
    }

    Os backslash(octstr_create("one\\two"));
    octstr_replace(backslash, octstr_imm("\\"), octstr_imm("\\\\"));
    std::string doubled = str(backslash);
    EXPECT_EQ("one\\\\two", doubled);
    EXPECT_EQ(2, std::count(doubled.begin(), doubled.end(), '\\'));

    // Only the first dash is replaced, which leaves the other one for octstr_delete_matching to
    // remove.
    Os first(octstr_create("a-b-c"));
    octstr_replace_first(first, octstr_imm("-"), octstr_imm("+"));
    EXPECT_EQ("a+b-c", str(first));
    octstr_delete_matching(first, octstr_imm("-"));
    EXPECT_EQ("a+bc", str(first));
}

TEST_F(OctstrTest, StripAndShrink)
{
    struct Case {
        std::string text;
        void (*op)(Octstr *);
        std::string want;
    };
    // Stripping works on the ends alone, so the dash inside "a-1" survives. \xa0 is not a blank
    // here, and octstr_strip_crlfs leaves the spaces. octstr_shrink_blanks turns each run into one
    // space, also at the ends, and does not strip.
    const std::vector<Case> cases = {
        {" \t a b \r\n", octstr_strip_blanks, "a b"},
        {"   ", octstr_strip_blanks, ""},
        {"", octstr_strip_blanks, ""},
        {"\v\fx\v\f", octstr_strip_blanks, "x"},
        {"\xa0x\xa0", octstr_strip_blanks, "\xa0x\xa0"},
        {"\r\n a \r\n", octstr_strip_crlfs, " a "},
        {"--a-1--", octstr_strip_nonalphanums, "a-1"},
        {"a  \t\n b   c", octstr_shrink_blanks, "a b c"},
        {"  a  ", octstr_shrink_blanks, " a "},
    };
    for (const Case &c : cases) {
        Os text(c.text);
        c.op(text);
        EXPECT_EQ(c.want, str(text)) << c.text;
    }
    // Only the leading zeros go; the last one stays, otherwise the number would become 12.
    Os zeros(octstr_create("000120"));
    octstr_strip_char(zeros, '0');
    EXPECT_EQ("120", str(zeros));
}

// ---- Formatting -----------------------------------------------------------

TEST_F(OctstrTest, FormatDirectives)
{
    // %H writes two hex digits for each byte. A precision of 3 does not split a pair, so "01AB" is
    // cut to "01" and not to "01A".
    Os two(std::string("\x01\xab", 2));
    // %S takes an octet string and %E the same with URL encoding. The space makes "+" and the
    // ampersand "%26".
    Os spaced(octstr_create("a b&c"));
    // The text for %p depends on the platform, so the expected value comes from snprintf on the
    // same address.
    int marker = 0;
    char pbuf[64];
    snprintf(pbuf, sizeof pbuf, "%p", static_cast<void *>(&marker));
    struct Case {
        std::string want;
        std::function<Octstr *()> make;
    };
    // Several results differ from printf. Zeros go in front of the sign ("00-42") and, with the
    // minus flag, behind the number ("-4200"). A precision of "." with no digits means no limit,
    // where printf would print nothing. "%5%" is padded, and a negative width from * gives no
    // padding at all. %c uses the low byte of its argument, so 0x141 prints as A, and a 0 gives a
    // string of one NUL byte.
    const std::vector<Case> cases = {
        {"2024-01-05T07:08:09Z",
         [] { return octstr_format("%d-%02d-%02dT%02d:%02d:%02dZ", 2024, 1, 5, 7, 8, 9); }},
        {"   ab", [] { return octstr_format("%5s", "ab"); }},
        {"ab   |", [] { return octstr_format("%-5s|", "ab"); }},
        {"ab", [] { return octstr_format("%.2s", "abc"); }},
        {"abc", [] { return octstr_format("%.s", "abc"); }},
        {"a", [] { return octstr_format("%.*s", 1, "abc"); }},
        {"(null)", [] { return octstr_format("%S", static_cast<Octstr *>(nullptr)); }},
        {"01AB", [&] { return octstr_format("%H", two.p); }},
        {"01", [&] { return octstr_format("%.3H", two.p); }},
        {"a+b%26c", [&] { return octstr_format("%E", spaced.p); }},
        {"a+b", [&] { return octstr_format("%.3E", spaced.p); }},
        {"a b", [&] { return octstr_format("%.3S", spaced.p); }},
        {"  a b&c", [&] { return octstr_format("%7S", spaced.p); }},
        {"00-42", [] { return octstr_format("%05d", -42); }},
        {"-4200", [] { return octstr_format("%-05d", -42); }},
        {"-4200|", [] { return octstr_format("%0-5d|", -42); }},
        {"ffffffff", [] { return octstr_format("%x", -1); }},
        {"ffffffffffffffff", [] { return octstr_format("%lx", -1L); }},
        {"FFFFFFFFFFFFFFFF", [] { return octstr_format("%llX", -1LL); }},
        {"-1", [] { return octstr_format("%hd", 65535); }},
        {"65535", [] { return octstr_format("%hu", -1); }},
        {"17", [] { return octstr_format("%o", 15); }},
        {"4294967295", [] { return octstr_format("%u", -1); }},
        {"-9223372036854775808", [] { return octstr_format("%ld", LONG_MIN); }},
        {"-3", [] { return octstr_format("%i", -3); }},
        {"42", [] { return octstr_format("%.1d", 42); }},
        {"   42", [] { return octstr_format("%*d", 5, 42); }},
        {"42   |", [] { return octstr_format("%-*d|", 5, 42); }},
        {"42", [] { return octstr_format("%*d", -5, 42); }},
        {"\0"s, [] { return octstr_format("%c", 0); }},
        {"  A", [] { return octstr_format("%3c", 0x141); }},
        {"%", [] { return octstr_format("%%"); }},
        {"    %", [] { return octstr_format("%5%"); }},
        {"3.14", [] { return octstr_format("%.2f", 3.14159); }},
        {"  3.1", [] { return octstr_format("%5.1f", 3.14159); }},
        {"3.1  |", [] { return octstr_format("%-5.1f|", 3.14159); }},
        {"003.1", [] { return octstr_format("%05.1f", 3.14159); }},
        {"1.500000e+00", [] { return octstr_format("%e", 1.5); }},
        {"0.0001", [] { return octstr_format("%g", 0.0001); }},
        {"  1e+10", [] { return octstr_format("%7g", 1e10); }},
        {pbuf, [&] { return octstr_format("%p", static_cast<void *>(&marker)); }},
        {"plain text", [] { return octstr_format("plain text"); }},
        {"", [] { return octstr_format(""); }},
        {"x=1 y=two z=3", [] { return octstr_format("x=%d y=%s z=%ld", 1, "two", 3L); }},
    };
    for (const Case &c : cases) {
        Os got(c.make());
        EXPECT_EQ(c.want, str(got));
    }
    // The formatted text goes behind what the target already holds.
    Os target(octstr_create("n="));
    octstr_format_append(target, "%d;%S", 7, spaced.p);
    EXPECT_EQ("n=7;a b&c", str(target));
}

// The three formats are a percent sign at the very end, an unknown conversion letter, and a
// directive that stops after its flags and width.
TEST_F(OctstrTest, FormatSyntaxErrorsPanic)
{
    EXPECT_EXIT(octstr_format("100%"), testing::ExitedWithCode(1),
                re_panic("octstr_format format string syntax error."));
    EXPECT_EXIT(octstr_format("%q", 1), testing::ExitedWithCode(1),
                re_panic("octstr_format format string syntax error."));
    EXPECT_EXIT(octstr_format("%-05"), testing::ExitedWithCode(1),
                re_panic("octstr_format format string syntax error."));
}

// ---- URL encoding and decoding --------------------------------------------

TEST_F(OctstrTest, UrlEncode)
{
    struct Case {
        std::string text, want;
    };
    // Letters, digits and the marks in the third row stay as they are, a space becomes "+", and
    // other bytes become a percent sign with two capital hex digits. The percent sign is escaped
    // too, since decoding could not otherwise tell it from the start of an escape.
    const std::vector<Case> cases = {
        {"a b", "a+b"},
        {"\n", "%0A"},
        {"-_.!~*'()", "-_.!~*'()"},
        {"\xe9", "%E9"},
        {"a b&c", "a+b%26c"},
        {"\0"s, "%00"},
        {"100% sure?", "100%25+sure%3F"},
        {"AZaz09", "AZaz09"},
        {"", ""},
    };
    for (const Case &c : cases) {
        Os text(c.text);
        octstr_url_encode(text);
        EXPECT_EQ(c.want, str(text)) << c.text;
    }
    octstr_url_encode(nullptr);

    // Spaces only: changed in place; nothing to change: untouched; otherwise
    // exactly the room the escapes need.
    Os spaces(octstr_create("a b c"));
    // The old data pointer is kept to show that no new buffer was made: a "+" takes the same room
    // as a space.
    const unsigned char *before = spaces.p->data;
    octstr_url_encode(spaces);
    EXPECT_EQ(before, spaces.p->data);
    EXPECT_EQ(6, spaces.p->size);
    Os escapes(octstr_create("a&b c="));
    octstr_url_encode(escapes);
    EXPECT_EQ("a%26b+c%3D", str(escapes));
    // Six bytes, two more for each of the two escapes, and the NUL make 11. The space needs no
    // extra room.
    EXPECT_EQ(6 + 2 * 2 + 1, escapes.p->size);
}

TEST_F(OctstrTest, UrlDecode)
{
    struct Case {
        std::string text, want;
        int ret;
    };
    // An escape with bad digits is left as it stands and one cut off by the end is dropped; both
    // give -1. Decoding goes on after a bad escape, so "%4g%41" still ends in "A". A raw NUL ends
    // the text with result 0, whereas an escaped %00 becomes a NUL byte in the result.
    const std::vector<Case> cases = {
        {"a+b%41", "a bA", 0}, {"ab%4", "ab", -1},   {"%zz1", "%zz1", -1},
        {"%2", "", -1},        {"%", "", -1},        {"%e9%C9", "\xe9\xc9", 0},
        {"x%00y", "x\0y"s, 0}, {"ab\0cd"s, "ab", 0}, {"%4g%41", "%4gA", -1},
        {"plain", "plain", 0}, {"", "", 0},
    };
    for (const Case &c : cases) {
        Os text(c.text);
        EXPECT_EQ(c.ret, octstr_url_decode(text)) << c.text;
        EXPECT_EQ(c.want, str(text)) << c.text;
    }
    EXPECT_EQ(0, octstr_url_decode(nullptr));

    // Round trip of every byte value.
    std::string all;
    // NUL is left out of this loop; the tables above cover it in each direction.
    for (int i = 1; i < 256; ++i)
        all += static_cast<char>(i);
    Os round(all);
    octstr_url_encode(round);
    EXPECT_EQ(0, octstr_url_decode(round));
    EXPECT_EQ(all, str(round));
}

TEST_F(OctstrTest, UrlDecodeWarnsAboutMalformedEscapes)
{
    std::string dir = make_scratch_dir("octstr-url");
    ASSERT_NE("", dir);
    std::string log = dir + "/url.log";
    ASSERT_GE(log_open(log.c_str(), GW_DEBUG, 0), 0);
    // The warning shows the two digits that were refused, "%zz", without the 1 behind them. For
    // the cut escape it shows what was left of it.
    Os garbage(octstr_create("x%zz1"));
    octstr_url_decode(garbage);
    Os cut(octstr_create("ab%4"));
    octstr_url_decode(cut);
    std::string text = read_file(log);
    EXPECT_NE(std::string::npos,
              text.find("WARNING: octstr_url_decode: garbage detected (%zz) skipping."));
    EXPECT_NE(std::string::npos,
              text.find("WARNING: octstr_url_decode: corrupted end-of-string <%4>"));
}

// ---- Hex, base64, byte classes, HTML entities ------------------------------

TEST_F(OctstrTest, HexConversions)
{
    Os bin("\x00\x1f\xab\xff"s);
    // The second argument picks the case of the digits: 0 gives small letters and 1 capitals.
    // Converting back changes the string in place.
    octstr_binary_to_hex(bin, 0);
    EXPECT_EQ("001fabff", str(bin));
    EXPECT_EQ(0, octstr_hex_to_binary(bin));
    EXPECT_EQ("\x00\x1f\xab\xff"s, str(bin));
    octstr_binary_to_hex(bin, 1);
    EXPECT_EQ("001FABFF", str(bin));

    Os empty(octstr_create(""));
    octstr_binary_to_hex(empty, 1);
    EXPECT_EQ(0, octstr_len(empty));

    // A digit that is not hex gives -1 and leaves the text as it was. An odd number of digits is
    // refused too, since a byte needs a pair.
    Os bad(octstr_create("12zz"));
    EXPECT_EQ(-1, octstr_hex_to_binary(bad));
    EXPECT_EQ("12zz", str(bad));
    Os odd(octstr_create("123"));
    EXPECT_EQ(-1, octstr_hex_to_binary(odd));

    Os target(octstr_create("x"));
    octstr_append_from_hex(target, "414243");
    EXPECT_EQ("xABC", str(target));

    Os sym(octstr_create("4142"));
    // A percent sign is put in front of each pair of digits, which turns plain hex into URL
    // escapes.
    EXPECT_EQ(0, octstr_symbolize(sym));
    EXPECT_EQ("%41%42", str(sym));
    EXPECT_EQ(1, octstr_is_all_hex(octstr_imm("09afAF")));
    EXPECT_EQ(0, octstr_is_all_hex(octstr_imm("0g")));
    // One leading sign is accepted, but a letter anywhere makes the text not a number.
    EXPECT_EQ(1, octstr_isnum(octstr_imm("+123")));
    EXPECT_EQ(0, octstr_isnum(octstr_imm("12a")));
}

TEST_F(OctstrTest, Base64RoundTrip)
{
    struct Case {
        std::string bin, text;
    };
    // The encoded text ends with CR LF, even for empty input, so code that embeds it has to expect
    // the line end. Decoding skips it.
    const std::vector<Case> cases = {
        {"", "\r\n"},        {"f", "Zg==\r\n"},         {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"}, {"Hello", "SGVsbG8=\r\n"}, {"\x00\xff\x10"s, "AP8Q\r\n"},
    };
    for (const Case &c : cases) {
        Os os(c.bin);
        octstr_binary_to_base64(os);
        EXPECT_EQ(c.text, str(os));
        octstr_base64_to_binary(os);
        EXPECT_EQ(c.bin, str(os));
    }

    // 57 bytes fill one line of 76 characters exactly; 58 start a second.
    Os line(std::string(57, '\xff'));
    octstr_binary_to_base64(line);
    EXPECT_EQ(std::string(76, '/') + "\r\n", str(line));
    Os two_lines(std::string(58, '\xff'));
    octstr_binary_to_base64(two_lines);
    EXPECT_EQ(std::string(76, '/') + "\r\n/w==\r\n", str(two_lines));
    octstr_base64_to_binary(two_lines);
    EXPECT_EQ(std::string(58, '\xff'), str(two_lines));

    // Blanks and line ends between the characters are skipped. The first "=" ends the data, so
    // "ignored" is not decoded although its letters are valid base64.
    Os spaced(octstr_create(" SGVs\r\nbG8 =ignored"));
    octstr_base64_to_binary(spaced);
    EXPECT_EQ("Hello", str(spaced));
}

// Small and capital ASCII letters lie 32 apart. Other values pass through unchanged, as the byte
// conversion calls this for each byte in the range.
int upper_map(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
int is_lower(int c) { return c >= 'a' && c <= 'z'; }

TEST_F(OctstrTest, ByteRanges)
{
    Os os(octstr_create("abcdef"));
    EXPECT_EQ(1, octstr_check_range(os, 0, 6, is_lower));
    // The arguments are a start and a count, so 2, 2 covers "cd" and not the range up to position
    // 2.
    octstr_convert_range(os, 2, 2, upper_map);
    EXPECT_EQ("abCDef", str(os));
    // The count is cut at the end of the string. The result is 0 because of the capitals made
    // above; from 4 on, only "ef" is looked at and the check succeeds.
    EXPECT_EQ(0, octstr_check_range(os, 0, 100, is_lower));
    EXPECT_EQ(1, octstr_check_range(os, 4, 100, is_lower));
    octstr_convert_range(os, 4, 100, upper_map);
    EXPECT_EQ("abCDEF", str(os));

    // Bytes that cannot be printed, the newline among them, become dots, so the length stays the
    // same.
    Os bytes("a\x01\n\xff~"s);
    octstr_convert_printable(bytes);
    EXPECT_EQ("a...~", str(bytes));
}

TEST_F(OctstrTest, HtmlEntities)
{
    // The bytes above 127 are read as Latin-1, where \xe9 is an e with an acute accent, and not as
    // UTF-8.
    Os text(octstr_create("<a href=\"x\">&\xe9\xa0\xff"));
    octstr_convert_to_html_entities(text);
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&amp;&eacute;&nbsp;&yuml;", str(text));
    octstr_convert_from_html_entities(text);
    EXPECT_EQ("<a href=\"x\">&\xe9\xa0\xff", str(text));

    // An unknown name and an entity without its semicolon are left as they stand. Names depend on
    // case: AElig is \xc6 and aelig is \xe6.
    Os unknown(octstr_create("&foo; &amp &AElig; &aelig;"));
    octstr_convert_from_html_entities(unknown);
    EXPECT_EQ("&foo; &amp \xc6 \xe6", str(unknown));

    // Exactly 100 byte values have an entity, and every one comes back.
    int with_entity = 0;
    for (int b = 1; b < 256; ++b) {
        Os one(std::string(1, static_cast<char>(b)));
        octstr_convert_to_html_entities(one);
        // A byte with no entity stays one byte long, so a longer result means that an entity was
        // written.
        if (octstr_len(one) > 1) {
            ++with_entity;
            EXPECT_EQ('&', octstr_get_char(one, 0));
            octstr_convert_from_html_entities(one);
            EXPECT_EQ(std::string(1, static_cast<char>(b)), str(one));
        }
    }
    EXPECT_EQ(100, with_entity);
}

// ---- Numbers ------------------------------------------------------------------

TEST_F(OctstrTest, ParseLong)
{
    struct Case {
        std::string text;
        long pos;
        int base;
        // The result is the position just behind the number, not the count of characters read: in
        // "x = -42;" reading from 3 stops at the semicolon, 7.
        long ret;
        long value; // when ret != -1
        int err;    // when ret == -1
    };
    // Base 0 takes the base from the prefix, so "0x1f" is 31 and "017" is 15. No digits, or a
    // start at or past the end, is EINVAL; a value too big for long is ERANGE. A NUL ends the
    // number. Those literals are written in two parts because "\034" would be read as one octal
    // escape.
    const std::vector<Case> cases = {
        {"12ab", 0, 10, 2, 12, 0},
        {"0x1f", 0, 0, 4, 31, 0},
        {"017", 0, 0, 3, 15, 0},
        {"ff", 0, 16, 2, 255, 0},
        {"x = -42;", 3, 10, 7, -42, 0},
        {"  +7", 0, 10, 4, 7, 0},
        {"12\0"
         "34"s,
         0, 10, 2, 12, 0},
        {"abc", 0, 10, -1, 0, EINVAL},
        {"abc", 3, 10, -1, 0, EINVAL},
        {"abc", 7, 10, -1, 0, EINVAL},
        {"", 0, 10, -1, 0, EINVAL},
        {"\0"
         "12"s,
         0, 10, -1, 0, EINVAL},
        {"99999999999999999999", 0, 10, -1, 0, ERANGE},
        {"-99999999999999999999", 0, 10, -1, 0, ERANGE},
        {"zz", 0, 36, 2, 35 * 36 + 35, 0},
    };
    for (const Case &c : cases) {
        Os text(c.text);
        // The odd starting value shows that a failed parse leaves the caller's variable alone.
        // errno is cleared so that an old error cannot pass for the expected one.
        long value = 12345;
        errno = 0;
        long ret = octstr_parse_long(&value, text, c.pos, c.base);
        EXPECT_EQ(c.ret, ret) << c.text;
        if (c.ret == -1) {
            EXPECT_EQ(c.err, errno) << c.text;
            EXPECT_EQ(12345, value) << c.text;
        } else {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }

    double d = 0;
    Os num(octstr_create("x2.5e1y"));
    // Reading starts behind the x and stops at the y, which is at 6; the exponent belongs to the
    // number, so the value is 25.
    EXPECT_EQ(6, octstr_parse_double(&d, num, 1));
    EXPECT_DOUBLE_EQ(25.0, d);
    errno = 0;
    EXPECT_EQ(-1, octstr_parse_double(&d, num, 0));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(OctstrTest, BitFieldsAndUintvars)
{
    Os os(octstr_create(""));
    // Bits are counted from the top bit of the first byte. Eight bits from position 4 cross a byte
    // boundary: 0xa fills the low half of the first byte and 0xb the high half of the second. The
    // empty string grows to two bytes to hold them.
    octstr_set_bits(os, 4, 8, 0xab);
    EXPECT_EQ("\x0a\xb0"s, str(os));
    EXPECT_EQ(0xabu, octstr_get_bits(os, 4, 8));
    EXPECT_EQ(0x0au, octstr_get_bits(os, 0, 8));
    // Bits beyond the end read as 0 and do not cause a panic.
    EXPECT_EQ(0u, octstr_get_bits(os, 16, 8));
    // Bit 0 is worth 0x80, so 0x0a becomes 0x8a and the other bits stay.
    octstr_set_bits(os, 0, 1, 1);
    EXPECT_EQ(0x8au, octstr_get_bits(os, 0, 8));
    // The field ends at bit 40, so the string grows to five bytes.
    octstr_set_bits(os, 8, 32, 0xdeadbeef);
    EXPECT_EQ(5, octstr_len(os));
    EXPECT_EQ(0xdeadbeefu, octstr_get_bits(os, 8, 32));

    struct Case {
        unsigned long value;
        std::string bytes;
    };
    // Each byte carries seven bits, and its top bit says that more follow. 0x80 is 1 * 128 + 0,
    // hence 81 00. A 32-bit value needs five bytes, the first holding only the top four bits: 8f.
    for (const Case &c : std::vector<Case>{{0, "\x00"s},
                                           {0x7f, "\x7f"},
                                           {0x80, "\x81\x00"s},
                                           {0x3fff, "\xff\x7f"},
                                           {0xffffffffUL, "\x8f\xff\xff\xff\x7f"}}) {
        Os enc(octstr_create("!"));
        octstr_append_uintvar(enc, c.value);
        EXPECT_EQ("!" + c.bytes, str(enc)) << c.value;
        unsigned long back = 0;
        // The number starts behind the "!", and the result is the position after its last byte,
        // here the end of the string.
        EXPECT_EQ(octstr_len(enc), octstr_extract_uintvar(enc, &back, 1));
        EXPECT_EQ(c.value, back);
    }
    unsigned long v;
    // Each byte here says that more follow, so the string ends in the middle of the number.
    Os cut("\x81\x82"s);
    EXPECT_EQ(-1, octstr_extract_uintvar(cut, &v, 0));
    // This one does have a last byte, but six bytes are more than a 32-bit value can take.
    Os too_long("\x81\x81\x81\x81\x81\x01"s);
    EXPECT_EQ(-1, octstr_extract_uintvar(too_long, &v, 0));
}

// ---- Input and output ---------------------------------------------------------

TEST_F(OctstrTest, ReadFile)
{
    std::string dir = make_scratch_dir("octstr-read");
    ASSERT_NE("", dir);
    // Null means that the file could not be read, while an empty file gives a string of length 0.
    // Callers can tell the two apart.
    EXPECT_EQ(nullptr, octstr_read_file((dir + "/missing").c_str()));

    std::string empty_path = dir + "/empty";
    FILE *f = fopen(empty_path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    Os empty(octstr_read_file(empty_path.c_str()));
    ASSERT_NE(nullptr, empty.p);
    EXPECT_EQ(0, octstr_len(empty));

    // Several blocks, with NUL bytes in them.
    std::string content;
    // The pattern repeats every 251 bytes, which does not divide block sizes such as 1024 or 4096.
    // A block that was lost or read twice would shift it and be noticed.
    for (int i = 0; i < 10000; ++i)
        content += static_cast<char>(i % 251);
    std::string big_path = dir + "/big";
    f = fopen(big_path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    Os big(octstr_read_file(big_path.c_str()));
    ASSERT_NE(nullptr, big.p);
    EXPECT_EQ(content, str(big));

    // The text has one line of 5000 bytes and no newline at its end, so a reader that goes by
    // lines must neither cut the long one nor add a newline.
    std::string lines = "line one\nline two\n" + std::string(5000, 'z') + "\nlast";
    std::string lines_path = dir + "/lines";
    f = fopen(lines_path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(lines.c_str(), f);
    fclose(f);
    f = fopen(lines_path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // octstr_read_pipe takes any open stream, here a plain file. It reads to the end and leaves
    // closing to the caller.
    Os piped(octstr_read_pipe(f));
    fclose(f);
    EXPECT_EQ(lines, str(piped));
}

TEST_F(OctstrTest, ReadFileLogsTheOpenFailure)
{
    std::string dir = make_scratch_dir("octstr-readlog");
    ASSERT_NE("", dir);
    std::string log = dir + "/read.log";
    ASSERT_GE(log_open(log.c_str(), GW_DEBUG, 0), 0);
    std::string missing = dir + "/nope.conf";
    EXPECT_EQ(nullptr, octstr_read_file(missing.c_str()));
    std::string text = read_file(log);
    // A caller only gets null, so the log is where the file name and the system error number can
    // be found.
    EXPECT_NE(std::string::npos, text.find("ERROR: fopen failed: couldn't open `" + missing + "'"));
    EXPECT_NE(std::string::npos, text.find("System error " + std::to_string(ENOENT) + ":"));
}

TEST_F(OctstrTest, WriteData)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    Os os(octstr_create("hello world"));
    // The last argument is the position to start from, and the result is the number of bytes
    // written: 11 - 6 = 5.
    EXPECT_EQ(5, octstr_write_data(os, fds[1], 6));
    char buf[32] = {0};
    ASSERT_EQ(5, read(fds[0], buf, sizeof buf));
    EXPECT_STREQ("world", buf);

    // Nothing left to write: no write call at all, so even a closed
    // descriptor gives 0.
    close(fds[1]);
    EXPECT_EQ(0, octstr_write_data(os, fds[1], 11));
    EXPECT_EQ(0, octstr_write_data(os, fds[1], 50));
    // A real write error is -1.
    EXPECT_EQ(-1, octstr_write_data(os, fds[1], 0));

    // A full non-blocking pipe is not an error.
    ASSERT_EQ(0, pipe(fds));
    // Without O_NONBLOCK the write below would wait for ever, since nothing reads from this pipe.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    Os chunk(std::string(1 << 20, 'x'));
    // A megabyte is more than the pipe takes, so only a part is written. The result is the
    // position from which to go on, and 0 on the next call means "try again later", not failure.
    long first = octstr_write_data(chunk, fds[1], 0);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 1L << 20);
    EXPECT_EQ(0, octstr_write_data(chunk, fds[1], first));
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(0, pipe(fds));
    // This call gives 0 for success rather than a count, and it writes the whole string.
    EXPECT_EQ(0, octstr_write_to_socket(fds[1], os));
    // The buffer still holds "world" from above; clearing it also provides the NUL that
    // EXPECT_STREQ needs.
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(11, read(fds[0], buf, sizeof buf));
    EXPECT_STREQ("hello world", buf);
    close(fds[0]);
    close(fds[1]);
}

// What a reader put at the buffer and returned, and what the string
// holds afterwards: a positive count grows it, none or a failure leaves it.
struct ReaderCase {
    const char *name;
    std::string gives; // bytes the reader puts at the buffer
    long result;       // what it returns
    std::string holds; // the string afterwards, from "ab"
};

TEST_F(OctstrTest, AppendFromReaderTakesWhatTheReaderCounts)
{
    const std::vector<ReaderCase> cases = {
        {"fills the room", "cdef", 4, "abcdef"},        {"brings fewer", "cd", 2, "abcd"},
        {"counts fewer than it put", "cdef", 1, "abc"}, {"brings nothing", "", 0, "ab"},
        {"fails after scribbling", "zz", -1, "ab"},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Os os(octstr_create("ab"));
        // The reader has no captures, so what it needs goes through this structure and a void
        // pointer. max records how much room the reader was offered.
        struct Arg {
            const ReaderCase *c;
            long max = 0;
        } arg{&c};
        auto reader = [](void *p, char *buf, long max) -> long {
            Arg *a = static_cast<Arg *>(p);
            a->max = max;
            // The bytes are copied whatever result is returned, so rows where the two disagree
            // show that the count alone decides. No row puts more than the 4 bytes of room asked
            // for.
            memcpy(buf, a->c->gives.data(), a->c->gives.size());
            return a->c->result;
        };
        EXPECT_EQ(c.result, octstr_append_from_reader(os, reader, &arg, 4));
        EXPECT_EQ(4, arg.max);
        EXPECT_EQ(c.holds, str(os));
        // The sum is the old 2 bytes, the 4 offered to the reader and the NUL. It holds even for
        // the rows where nothing is added.
        EXPECT_GE(octstr_capacity(os), 2 + 4 + 1); // grown for the room first
        // The terminator follows the counted bytes, not what was put.
        EXPECT_EQ('\0', octstr_get_cstr(os)[octstr_len(os)]);
    }
}

TEST_F(OctstrTest, DumpWritesRecordAndBytes)
{
    std::string dir = make_scratch_dir("octstr-dump");
    ASSERT_NE("", dir);
    std::string log = dir + "/dump.log";
    ASSERT_GE(log_open(log.c_str(), GW_DEBUG, 0), 0);

    // Twenty bytes make one full row of 16 and one short row of 4, and the \x01 shows how an
    // unprintable byte looks in the text column.
    Os os(octstr_create("0123456789abcdef\x01xyz"));
    octstr_dump(os, 2, GW_INFO);
    // No expected line belongs to this call; the test only requires that a null string does not
    // stop it.
    octstr_dump(nullptr, 0);
    Os quote(octstr_create("say \"hi\"\n"));
    octstr_dump_short(quote, 1, "field");
    octstr_dump_short(nullptr, 1, "missing");
    std::string text = read_file(log);

    char addr[64];
    snprintf(addr, sizeof addr, "%p", static_cast<void *>(os.p));
    // The number passed as level indents the record, so level 2 gives two more spaces. A row has
    // 16 places of 3 characters, 48 in all. Four bytes fill 12 of them, so the second row is
    // padded by 36 to keep the text column in line. Calls without a log level write at DEBUG.
    const std::vector<std::string> lines = {
        "INFO:   Octet string at " + std::string(addr) + ":",
        "INFO:     len:  20",
        "INFO:     size: 21",
        "INFO:     immutable: 0",
        "INFO:     data: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef",
        "INFO:     data: 01 78 79 7a " + std::string(48 - 12, ' ') + "  .xyz",
        "INFO:   Octet string dump ends.",
        "DEBUG:  field: \"say \\\"hi\\\"\\n\"",
        "DEBUG:  missing: NULL",
    };
    size_t at = 0;
    for (const std::string &line : lines) {
        // Each search starts where the last match was found, so the lines must come in this order,
        // though others may stand between them. The added newline makes a match reach the end of
        // its line.
        size_t found = text.find(line + "\n", at);
        EXPECT_NE(std::string::npos, found) << line << "\n--- in ---\n" << text;
        if (found != std::string::npos)
            at = found;
    }

    // This text is too long for the one-line form, so the name is logged on a line of its own and
    // the full dump follows.
    Os long_one(octstr_create("twenty bytes of text"));
    octstr_dump_short(long_one, 0, "long");
    text = read_file(log);
    EXPECT_NE(std::string::npos, text.find("DEBUG: long:\n"));
    EXPECT_NE(std::string::npos, text.find("DEBUG:  Octet string at "));
}

} // namespace
