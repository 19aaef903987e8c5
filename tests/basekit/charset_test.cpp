// Character sets: iconv conversions with their growth and skipping rules,
// the libxml2 aliases and handler conversions, the GSM 03.38 conversions and
// octstr_recode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libxml/encoding.h>

#include "basekit/charset.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::string_literals;

// Checks the exact bytes, return codes and log lines of the character set conversions. Most tests
// walk a table: a row's input goes into a fresh octet string, standard error is captured, the
// conversion runs, the capture is ended, and the text and the log are compared with the row.
// charset_convert, the GSM functions and octstr_recode change their argument in place, while
// charset_to_utf8 and charset_from_utf8 hand back a new string that the test destroys. The tests
// rely on the fixture's scope having set up the library, including the libxml2 aliases, before a
// test body starts.
class CharsetTest : public testing::Test {
protected:
    BasekitScope scope;
};

// Restarts the search one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty needle would match at every position, so callers must pass real
// text.
size_t count(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

struct ConvertCase {
    const char *name;
    // These are strings with a length, not C strings, because UTF-16 and UTF-32 text holds zero
    // bytes. A literal with a zero byte needs the s suffix, or it ends at that byte.
    std::string from_set, to_set, input, expected;
};

TEST_F(CharsetTest, ConvertsBetweenSets)
{
    // Some literals are split because a hex escape takes in all the hex digits that follow it:
    // "\x00A" would be the single byte 0x0A instead of a zero byte and an A.
    const std::vector<ConvertCase> cases = {
        {"latin1 accents to utf8", "ISO-8859-1", "UTF-8", "caf\xe9 \xc4\xd6\xdc\xdf",
         "caf\xc3\xa9 \xc3\x84\xc3\x96\xc3\x9c\xc3\x9f"},
        {"latin1 to utf16be", "ISO-8859-1", "UTF-16BE", "A\xe9",
         "\x00"
         "A"
         "\x00\xe9"s},
        {"utf8 euro to utf16be", "UTF-8", "UTF-16BE", "\xe2\x82\xac!", "\x20\xac\x00!"s},
        {"cp1252 euro to utf8", "CP1252", "UTF-8", "\x80", "\xe2\x82\xac"},
        {"utf8 to latin1", "utf-8", "latin1", "\xc3\xa9t\xc3\xa9", "\xe9t\xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Os text(c.input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, charset_convert(text, c.from_set.c_str(), c.to_set.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, str(text));
        // Four output bytes per input byte are always enough here.
        EXPECT_EQ(std::string::npos, err.find("outbuf to small")) << err;
        // A skipped byte is logged as a warning, so its absence shows that the whole input was
        // really converted.
        EXPECT_EQ(std::string::npos, err.find("WARNING")) << err;
    }
}

TEST_F(CharsetTest, GrowsTheOutputWhenFourBytesPerInputByteAreNotEnough)
{
    // UTF-32 writes a 4-byte mark before the 4-byte characters.
    Os marked("abc"s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, charset_convert(marked, "ASCII", "UTF-32"));
    std::string err = testing::internal::GetCapturedStderr();
    std::string body = str(marked);
    // Three input bytes at four output bytes each make room for 12, but the mark and three
    // characters take 4 + 3 * 4 = 16.
    ASSERT_EQ(16u, body.size());
    // The byte order of the mark is the converter's choice; the characters
    // follow in that order.
    std::string expected = body.substr(0, 4) == "\x00\x00\xfe\xff"s ? "\x00\x00\xfe\xff\x00\x00\x00"
                                                                      "a"
                                                                      "\x00\x00\x00"
                                                                      "b"
                                                                      "\x00\x00\x00"
                                                                      "c"s
                                                                    : "\xff\xfe\x00\x00"
                                                                      "a"
                                                                      "\x00\x00\x00"
                                                                      "b"
                                                                      "\x00\x00\x00"
                                                                      "c"
                                                                      "\x00\x00\x00"s;
    EXPECT_EQ(expected, body);
    // The right bytes alone would not show how they were reached; this line proves that the output
    // buffer really had to grow.
    EXPECT_NE(std::string::npos, err.find("DEBUG: outbuf to small, realloc.")) << err;
}

TEST_F(CharsetTest, EqualNamesAndEmptyTextConvertNothing)
{
    // Not valid UTF-8, but names that differ only in case never reach iconv.
    Os text("\xff\xfe"s);
    EXPECT_EQ(0, charset_convert(text, "utf-8", "UTF-8"));
    EXPECT_EQ("\xff\xfe"s, str(text));

    Os empty(""s);
    // Empty text is a success, and no byte order mark or other output appears for it.
    EXPECT_EQ(0, charset_convert(empty, "ISO-8859-1", "UTF-16BE"));
    EXPECT_EQ(0, octstr_len(empty));
}

TEST_F(CharsetTest, UnknownSetNamesAndNullArgumentsFail)
{
    Os text("caf\xe9"s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, charset_convert(text, "NO-SUCH-SET", "UTF-8"));
    EXPECT_EQ(-1, charset_convert(text, "ISO-8859-1", "NOR-THIS-ONE"));
    std::string err = testing::internal::GetCapturedStderr();
    // One text serves both failing calls, so this shows that neither an unknown source nor an
    // unknown target alters it.
    EXPECT_EQ("caf\xe9"s, str(text));
    EXPECT_NE(std::string::npos,
              err.find("ERROR: Failed to convert string from <NO-SUCH-SET> to <UTF-8> - "
                       "probably broken type names."))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("ERROR: Failed to convert string from <ISO-8859-1> to <NOR-THIS-ONE> - "
                       "probably broken type names."))
        << err;

    // A null text or set name is reported as -1 instead of ending the process.
    EXPECT_EQ(-1, charset_convert(nullptr, "UTF-8", "ISO-8859-1"));
    EXPECT_EQ(-1, charset_convert(text, nullptr, "UTF-8"));
    EXPECT_EQ(-1, charset_convert(text, "UTF-8", nullptr));
    EXPECT_EQ("caf\xe9"s, str(text));
}

struct SkipCase {
    const char *name;
    std::string from_set, to_set, input, expected;
    // Offsets count bytes of the input, not of the output. In "\xc3\xa9\xff" the bad byte is at 2,
    // although the two bytes before it become a single Latin-1 byte.
    std::vector<int> skipped;
    bool ends_invalid; // the last error met was an invalid sequence
};

TEST_F(CharsetTest, InvalidBytesAreCopiedThroughWithTheirOffsets)
{
    // A skipped byte is copied raw, without being widened to the target's unit size. In the
    // UTF-32BE row the output is therefore 4 + 4 + 1 + 4 = 13 bytes, and the last character no
    // longer starts on a multiple of four. The cut sequence differs from the others in that its
    // lead byte is not wrong, merely unfinished.
    const std::vector<SkipCase> cases = {
        {"invalid bytes inside",
         "UTF-8",
         "ISO-8859-1",
         "a\xff"
         "b\xfe"
         "c",
         "a\xff"
         "b\xfe"
         "c",
         {1, 3},
         true},
        {"invalid last byte", "UTF-8", "ISO-8859-1", "\xc3\xa9\xff", "\xe9\xff", {2}, true},
        {"cut sequence at the end",
         "UTF-8",
         "UTF-16BE",
         "A\xc3",
         "\x00"
         "A\xc3"s,
         {1},
         false},
        {"invalid byte with a full buffer",
         "UTF-8",
         "UTF-32BE",
         "ab\xff"
         "c",
         "\x00\x00\x00"
         "a"
         "\x00\x00\x00"
         "b"
         "\xff"
         "\x00\x00\x00"
         "c"s,
         {2},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Os text(c.input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, charset_convert(text, c.from_set.c_str(), c.to_set.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, str(text));
        // Comparing the number of warnings as well as the positions below catches a byte that is
        // reported twice or skipped needlessly.
        EXPECT_EQ(c.skipped.size(), count(err, "WARNING: Invalid/Incomplete multibyte sequence"))
            << err;
        for (int pos : c.skipped)
            EXPECT_NE(std::string::npos,
                      err.find("WARNING: Invalid/Incomplete multibyte sequence at position " +
                               std::to_string(pos) + ", skeep it."))
                << err;
        // The position in this message is the input's full length, not the offset of the bad byte:
        // for the first row it is 5, while the bytes skipped are at 1 and 3.
        std::string reached = "DEBUG: Found an invalid multibyte sequence at position <" +
                              std::to_string(c.input.size()) + ">";
        // The comparison works in both directions, so the row with the cut sequence also fails if
        // the message does appear.
        EXPECT_EQ(c.ends_invalid, err.find(reached) != std::string::npos) << err;
    }
}

TEST_F(CharsetTest, ReportsNonReversibleConversions)
{
    Os text("\xe2\x82\xac"s);
    testing::internal::CaptureStderr();
    // The //TRANSLIT suffix lets iconv replace a character the target lacks with a similar
    // spelling. The count in the log is of characters, so one euro sign gives 1 although three
    // bytes go in and three letters come out.
    EXPECT_EQ(0, charset_convert(text, "UTF-8", "ASCII//TRANSLIT"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("EUR", str(text));
    EXPECT_NE(std::string::npos,
              err.find("DEBUG: charset_convert did 1 non-reversible conversions"))
        << err;
}

// ---- GSM 03.38 ------------------------------------------------------------

struct GsmCase {
    const char *name;
    // The converters return nothing, so the text and the log are all that a row can check.
    void (*convert)(Octstr *);
    std::string input, expected;
    std::string warning; // expected warning text, "" for none
};

TEST_F(CharsetTest, GsmConversions)
{
    const std::string esc = "\x1b";
    const std::vector<GsmCase> cases = {
        // GSM -> UTF-8
        {"gsm symbols", charset_gsm_to_utf8, "\x00\x01\x02\x03\x11"s, "@\xc2\xa3$\xc2\xa5_", ""},
        {"gsm c cedilla", charset_gsm_to_utf8, "\x09", "\xc3\x87", ""},
        {"gsm greek", charset_gsm_to_utf8, "\x10\x12\x18", "\xce\x94\xce\xa6\xce\xa3", ""},
        {"gsm letters", charset_gsm_to_utf8, "Hi\x7f\x5b", "Hi\xc3\xa0\xc3\x84", ""},
        {"gsm extension", charset_gsm_to_utf8,
         esc + "\x0a" + esc + "\x14" + esc + "\x28" + esc + "\x29" + esc + "\x2f" + esc + "\x3c" +
             esc + "\x3d" + esc + "\x3e" + esc + "\x40" + esc + "\x65",
         "\x0c^{}\\[~]|\xe2\x82\xac", ""},
        {"gsm escape before plain code", charset_gsm_to_utf8, esc + "A", "?A", ""},
        {"gsm lone escape at end", charset_gsm_to_utf8, "ab" + esc, "ab?", ""},
        {"gsm byte above 127", charset_gsm_to_utf8,
         "a\x80"
         "b",
         "ab", "WARNING: Could not convert GSM (0x80) to Unicode."},
        // UTF-8 -> GSM
        {"utf8 symbols", charset_utf8_to_gsm, "@\xc2\xa3$_", "\x00\x01\x02\x11"s, ""},
        {"utf8 euro and brackets", charset_utf8_to_gsm, "\xe2\x82\xac[x]",
         esc + "\x65" + esc + "\x3c" + "x" + esc + "\x3e", ""},
        {"utf8 greek capitals", charset_utf8_to_gsm, "\xce\x94\xce\xa9\xce\x9e", "\x10\x15\x1a",
         ""},
        {"utf8 without gsm code", charset_utf8_to_gsm, "\xce\xb1`\xe4\xb8\xad", "???", ""},
        {"utf8 cut two-byte char", charset_utf8_to_gsm, "a\xc3", "a",
         "WARNING: Incomplete UTF-8 char discovered, skipped. 1"},
        {"utf8 cut three-byte char", charset_utf8_to_gsm, "a\xe2\x82", "a",
         "WARNING: Incomplete UTF-8 char discovered, skipped. 2"},
        // Latin-1 -> GSM
        {"latin1 to gsm", charset_latin1_to_gsm, "@_\xe9\xdf\xbf`", "\x00\x11\x05\x1e\x60?"s, ""},
        {"latin1 extension", charset_latin1_to_gsm, "{\x80|",
         esc + "\x28" + esc + "\x65" + esc + "\x40", ""},
        {"latin1 control", charset_latin1_to_gsm, "a\x01\n", "a?\n", ""},
        // GSM -> Latin-1
        {"gsm to latin1", charset_gsm_to_latin1, "\x00\x7f\x1e\x10"s, "@\xe0\xdf?", ""},
        {"gsm to latin1 escapes", charset_gsm_to_latin1,
         esc + "\x65" + esc + "A" + esc + "\x3c" + esc, "\x80 A[ ", ""},
        // National replacement set exchange
        {"gsm to german nrc", charset_gsm_to_nrc_iso_21_german,
         "\x1e\x5e\x5f\x7e"
         "A\x5d",
         "\x7e\x5d\x5e\x7d"
         "A\x5d",
         ""},
        {"german nrc to gsm", charset_nrc_iso_21_german_to_gsm,
         "\x5d\x5e\x7d\x7e"
         "A\x1e",
         "\x5e\x5f\x7e\x1e"
         "A\x1e",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Os text(c.input);
        testing::internal::CaptureStderr();
        c.convert(text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, str(text));
        // Rows without a warning take their own branch because an empty needle would make count()
        // match everywhere; they require that no warning at all was logged.
        if (c.warning.empty())
            EXPECT_EQ(std::string::npos, err.find("WARNING")) << err;
        else
            EXPECT_EQ(1u, count(err, c.warning)) << err;
    }
}

TEST_F(CharsetTest, GsmAlphabetSurvivesARoundTripThroughUtf8)
{
    std::string all;
    for (int c = 0; c < 128; ++c)
        if (c != GSM_ESCAPE)
            all += static_cast<char>(c);
    // These are the extension codes of the table in GsmConversions, in decimal: 10 is 0x0a, 101 is
    // 0x65, the euro sign. With 127 single codes and ten pairs the text is 147 bytes long.
    for (int code : {10, 20, 40, 41, 47, 60, 61, 62, 64, 101}) {
        all += static_cast<char>(GSM_ESCAPE);
        all += static_cast<char>(code);
    }
    Os text(all);
    charset_gsm_to_utf8(text);
    // Guards against two conversions that do nothing, which would pass the comparison below. The
    // text must grow, since codes such as 0x01 need two bytes in UTF-8.
    EXPECT_GT(octstr_len(text), (long)all.size());
    charset_utf8_to_gsm(text);
    EXPECT_EQ(all, str(text));
}

TEST_F(CharsetTest, GsmTruncationNeverEndsOnAnEscape)
{
    struct Case {
        std::string input;
        // The limit counts bytes, so an escape pair takes two of them.
        long max;
        std::string expected;
    };
    // Cutting "ab\x1b\x65" at 3 would leave the escape without its code, so the escape goes too
    // and the result is one byte shorter than the limit. At 4 the pair fits and stays. A limit
    // beyond the end changes nothing.
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc"}, {"ab\x1b\x65", 3, "ab"},
        {"\x1b\x65", 1, ""},  {"ab\x1b\x65", 4, "ab\x1b\x65"},
        {"ab", 5, "ab"},      {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " / " + std::to_string(c.max));
        Os text(c.input);
        charset_gsm_truncate(text, c.max);
        EXPECT_EQ(c.expected, str(text));
    }
}

// ---- libxml2 aliases and handlers --------------------------------------------

TEST_F(CharsetTest, AliasesLiveFromInitToShutdown)
{
    // Each pair holds the name the alias stands for, then the alias.
    const char *pairs[][2] = {
        {"CP1250", "WIN-1250"},     {"CP1250", "WINDOWS-1250"}, {"CP1251", "WIN-1251"},
        {"CP1251", "WINDOWS-1251"}, {"CP1252", "WIN-1252"},     {"CP1252", "WINDOWS-1252"},
        {"CP1253", "WIN-1253"},     {"CP1253", "WINDOWS-1253"}, {"CP1254", "WIN-1254"},
        {"CP1254", "WINDOWS-1254"}, {"CP1257", "WIN-1257"},     {"CP1257", "WINDOWS-1257"},
    };
    for (auto &p : pairs) {
        const char *target = xmlGetEncodingAlias(p[1]);
        ASSERT_NE(nullptr, target) << p[1];
        EXPECT_STREQ(p[0], target) << p[1];
    }
    EXPECT_EQ(nullptr, xmlGetEncodingAlias("WIN-1255"));
    EXPECT_EQ(nullptr, xmlGetEncodingAlias("WIN-1256"));

    // The handler lookup only knows WIN-1252 through the alias.
    Os euro("\x80"s);
    Octstr *utf8 = nullptr;
    // On success the result is the length of the output in bytes, here the three bytes of the euro
    // sign.
    EXPECT_EQ(3, charset_to_utf8(euro, &utf8, Os("WIN-1252"s)));
    EXPECT_EQ("\xe2\x82\xac", str(utf8));
    octstr_destroy(utf8);

    // Shutting down in the middle of the test shows that the lookup above depended on the alias:
    // the same call now gives -2.
    charset_shutdown();
    for (auto &p : pairs)
        EXPECT_EQ(nullptr, xmlGetEncodingAlias(p[1])) << p[1];
    // The old string has been destroyed, so the pointer must be cleared for the check below to
    // show that a failed call leaves it null.
    utf8 = nullptr;
    EXPECT_EQ(-2, charset_to_utf8(euro, &utf8, Os("WIN-1252"s)));
    EXPECT_EQ(nullptr, utf8);
    // The aliases are global state of libxml2, so they are registered again before the test ends;
    // this also shows that initialising works after a shutdown.
    charset_init();
    EXPECT_STREQ("CP1252", xmlGetEncodingAlias("WIN-1252"));
}

TEST_F(CharsetTest, HandlerConversions)
{
    Octstr *out = nullptr;
    EXPECT_EQ(5, charset_to_utf8(Os("caf\xe9"s), &out, Os("ISO-8859-1"s)));
    EXPECT_EQ("caf\xc3\xa9", str(out));
    octstr_destroy(out);

    // UTF-8 text is copied without looking at it.
    out = nullptr;
    EXPECT_EQ(2, charset_to_utf8(Os("\xff\xfe"s), &out, Os("utf-8"s)));
    EXPECT_EQ("\xff\xfe"s, str(out));
    octstr_destroy(out);

    out = nullptr;
    EXPECT_EQ(4, charset_from_utf8(Os("caf\xc3\xa9"s), &out, Os("WINDOWS-1252"s)));
    EXPECT_EQ("caf\xe9", str(out));
    octstr_destroy(out);

    // The pointer stays null through the three failing calls that follow, so it is not reset
    // between them and nothing needs destroying.
    out = nullptr;
    EXPECT_EQ(-2, charset_to_utf8(Os("x"s), &out, Os("NO-SUCH-SET"s)));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-2, charset_from_utf8(Os("x"s), &out, Os("NO-SUCH-SET"s)));
    EXPECT_EQ(nullptr, out);

    // Not valid UTF-8 input to an output conversion.
    testing::internal::CaptureStderr();
    // The set is known here and the text is at fault, which gives -1 in place of the -2 for an
    // unknown set.
    EXPECT_EQ(-1, charset_from_utf8(Os("a\xff"s), &out, Os("ISO-8859-1"s)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1u, count(err, "ERROR: ")) << err;
}

struct RecodeCase {
    const char *name;
    // The target comes before the source, in the order of octstr_recode's arguments and the
    // reverse of the tables for charset_convert.
    std::string to, from, input;
    int result;
    std::string expected;
};

TEST_F(CharsetTest, OctstrRecode)
{
    // In the WIN-1252 row neither side is UTF-8: 0x80 is the euro sign and becomes 0x20 0xac. The
    // byte 0xff is not valid UTF-8, yet it passes from "utf-8" to "UTF8" with result 0, so the two
    // spellings count as one set and the text is not examined. An unknown name on either side
    // leaves the text as it was.
    const std::vector<RecodeCase> cases = {
        {"latin1 to utf8", "UTF-8", "ISO-8859-1", "\xe9t\xe9", 0, "\xc3\xa9t\xc3\xa9"},
        {"utf8 to latin1", "ISO-8859-1", "utf8", "\xc3\xa9t\xc3\xa9", 0, "\xe9t\xe9"},
        {"through utf8", "UTF-16BE", "WIN-1252",
         "\x80"
         "A",
         0,
         "\x20\xac\x00"
         "A"s},
        {"equal names", "iso-8859-1", "ISO-8859-1", "\xff", 0, "\xff"},
        {"utf8 both ways", "UTF8", "utf-8", "\xff", 0, "\xff"},
        {"unknown source", "UTF-8", "NO-SUCH-SET", "abc", -1, "abc"},
        {"unknown target", "NO-SUCH-SET", "ISO-8859-1", "abc", -1, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Os text(c.input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, octstr_recode(Os(c.to), Os(c.from), text));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, str(text));
        // A failure must log exactly one error line, and a success none.
        EXPECT_EQ(c.result == 0 ? 0u : 1u, count(err, "ERROR: ")) << err;
    }
}

} // namespace
