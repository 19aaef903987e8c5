// Making log-row values storable: UTF-8 repair, NUL bytes and column
// lengths, and the repair of a whole row with its one warning.
#include <gtest/gtest.h>

#include <string>

#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/store_values.h"
#include "tests/support/testutil.h"

namespace {

// Small case tables run the repair, cut and byte-conversion calls on single strings, then two
// tests run the repair on a whole sms message under a StoreValueRules whose per-column arrays are
// indexed by position in store_columns. Values are changed in place, so a test can call again on
// the result to see that nothing is left to do. The row test also collects log text in a string
// shared at file level, which has to be emptied and hooked up before the repair runs. This
// constant is the UTF-8 form of U+FFFD, the mark expected wherever a sequence was replaced.
const std::string FFFD = "\xEF\xBF\xBD";

class StoreValues : public ::testing::Test {
protected:
    BasekitScope basekit;
};

struct Utf8Case {
    const char *what;
    std::string in;
    // True makes a NUL byte count as something to replace; false lets it through as valid text.
    bool nul;
    // True also replaces well-formed four-byte characters, which a three-byte utf8 column cannot
    // hold.
    bool bmp_only;
    std::string out;
    // Counts the marks put in, not the bytes lost: "ab" with a cut-off E2 82 loses two bytes but
    // counts 1.
    long replaced;
};

// A sequence that starts correctly and breaks off becomes one mark, while bytes that can never
// belong to a valid sequence get one mark each. So E2 82 at the end gives 1, but E0 80 80 gives 3,
// because 80 may not follow E0.
TEST_F(StoreValues, IllFormedUtf8IsReplacedAndValidTextKept)
{
    const Utf8Case cases[] = {
        {"ASCII", "hello", false, false, "hello", 0},
        {"valid two, three and four bytes", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false,
         false, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 0},
        {"Latin-1 byte", "Caf\xE9", false, false, "Caf" + FFFD, 1},
        {"Latin-1 byte inside", "Caf\xE9s", false, false, "Caf" + FFFD + "s", 1},
        {"stray continuation bytes", "a\x80\xBFz", false, false, "a" + FFFD + FFFD + "z", 2},
        {"overlong slash C0 AF", "\xC0\xAF", false, false, FFFD + FFFD, 2},
        {"overlong three bytes E0 80 80", "\xE0\x80\x80", false, false, FFFD + FFFD + FFFD, 3},
        {"overlong four bytes F0 8F BF BF", "\xF0\x8F\xBF\xBF", false, false,
         FFFD + FFFD + FFFD + FFFD, 4},
        {"surrogate ED A0 80", "x\xED\xA0\x80y", false, false, "x" + FFFD + FFFD + FFFD + "y", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, false, FFFD + FFFD + FFFD + FFFD, 4},
        {"F5 and FF", "\xF5\xFF", false, false, FFFD + FFFD, 2},
        {"truncated three-byte at the end", "ab\xE2\x82", false, false, "ab" + FFFD, 1},
        {"truncated four-byte before ASCII", "\xF0\x9F\x98z", false, false, FFFD + "z", 1},
        {"truncated two-byte at the end", "\xC3", false, false, FFFD, 1},
        {"NUL kept", std::string("ab\0cd", 5), false, false, std::string("ab\0cd", 5), 0},
        {"NUL replaced", std::string("ab\0cd", 5), true, false, "ab" + FFFD + "cd", 1},
        {"four-byte kept", "\xF0\x9F\x98\x80", false, false, "\xF0\x9F\x98\x80", 0},
        {"four-byte out of three-byte utf8", "a\xF0\x9F\x98\x80", false, true, "a" + FFFD, 1},
        {"three-byte in three-byte utf8", "\xE2\x82\xAC", false, true, "\xE2\x82\xAC", 0},
    };
    for (const Utf8Case &c : cases) {
        Os text(c.in);
        EXPECT_EQ(store_values_repair_utf8(text, c.nul, c.bmp_only), c.replaced) << c.what;
        EXPECT_EQ(str(text), c.out) << c.what;
        // Repaired text needs no repair.
        EXPECT_EQ(store_values_repair_utf8(text, c.nul, c.bmp_only), 0) << c.what;
    }
}

// A limit of 0 means no limit. Three two-byte characters under a limit of 5 bytes keep two of
// them, 4 bytes, since the third would need 6.
TEST_F(StoreValues, CutsNeverSplitACharacter)
{
    struct {
        std::string in;
        long max_chars, max_bytes;
        std::string out;
        // Length before the cut, in characters even when the byte limit did the cutting; 0 when
        // the text already fitted.
        long was;
    } cases[] = {
        {"abcdef", 4, 0, "abcd", 6},
        {"abcd", 4, 0, "abcd", 0},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, 0, "\xC3\xA9\xC3\xA9", 3},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 0, 5, "\xC3\xA9\xC3\xA9", 3},
        {"a\xE2\x82\xAC", 0, 3, "a", 2},
        {"a\xE2\x82\xAC", 0, 4, "a\xE2\x82\xAC", 0},
        {"abc", 0, 0, "abc", 0},
    };
    for (const auto &c : cases) {
        Os text(c.in);
        EXPECT_EQ(store_values_cut(text, c.max_chars, c.max_bytes), c.was) << c.in;
        EXPECT_EQ(str(text), c.out) << c.in;
    }
    // The explicit length keeps the final NUL, which a plain literal would lose. Each NUL turns
    // into one question mark, so the length stays 4.
    Os nul(std::string("a\0b\0", 4));
    EXPECT_EQ(store_values_replace_nul(nul), 2);
    EXPECT_EQ(str(nul), "a?b?");
}

// Lives at file level because the log hook is a plain function with no argument for passing a
// test's own buffer.
std::string warnings;
void keep_warning(int level, const char *text)
{
    if (level == GW_WARNING)
        warnings += text;
}

// Callers use the result directly as an array index, so the name must match an entry of
// store_columns exactly.
int column_of(const char *name)
{
    for (int i = 0; i < store_column_count; ++i)
        if (std::string(store_columns[i].name) == name)
            return i;
    return -1;
}

TEST_F(StoreValues, RowRepairWarnsOnceNamingKindSqlIdAndFields)
{
    Msg *msg = msg_create(sms);
    msg->sms.sender = octstr_create("Caf\xE9");
    msg->sms.receiver = octstr_create("12345");
    // Holds both an ill-formed byte and a NUL, yet must neither fail the fit check nor appear in
    // the warning, because this column is binary by default.
    msg->sms.udhdata = octstr_create_from_data("\x06\x05\x04\xE9\x00", 5);
    msg->sms.dlr_url = octstr_create(std::string(300, 'u').c_str());
    StoreValueRules rules;
    rules.utf8 = true;
    rules.no_nul = true;
    rules.max_chars[column_of("dlr_url")] = 255;

    EXPECT_FALSE(store_values_fit(msg, rules));
    warnings.clear();
    log_set_copy_hook(keep_warning, GW_WARNING);
    EXPECT_TRUE(store_values_repair(msg, octstr_imm("MT"), 42, rules));
    EXPECT_TRUE(store_values_fit(msg, rules));
    // Repaired once, a second pass (a batch tried again) warns no more.
    EXPECT_FALSE(store_values_repair(msg, octstr_imm("MT"), 42, rules));
    // The hook covered both repair passes and comes off before the checks, so the single warning
    // counted below also proves the second pass silent.
    log_set_copy_hook(nullptr, GW_WARNING);

    EXPECT_EQ(str(msg->sms.sender), "Caf" + FFFD);
    EXPECT_EQ(str(msg->sms.receiver), "12345");
    EXPECT_EQ(octstr_len(msg->sms.dlr_url), 255);
    // Bytes of a binary column stay as they are.
    EXPECT_EQ(str(msg->sms.udhdata), std::string("\x06\x05\x04\xE9\x00", 5));
    EXPECT_EQ(count_of(warnings, "WARNING: "), 1u) << warnings;
    EXPECT_TRUE(full_match(warnings, std::string(re_log_time) +
                                         ".*WARNING: Log row MT with sql_id 42: sender: 1 "
                                         "ill-formed UTF-8 sequences or NULs replaced by "
                                         "U\\+FFFD; dlr_url: cut from 300 to 255 characters "
                                         "to fit its column\n"))
        << warnings;
    msg_destroy(msg);
}

// The URL-coded fields pass to and from binary columns as their bytes;
// other fields and text that is not the bridge's encoding pass as they are.
TEST_F(StoreValues, UrlCodedFieldsTravelAsBytesInBinaryColumns)
{
    const StoreColumn &udh = store_columns[column_of("udhdata")];
    const StoreColumn &text = store_columns[column_of("msgdata")];
    const StoreColumn &service = store_columns[column_of("service")];
    struct {
        const char *what;
        const StoreColumn &col;
        std::string field; // as the bridge holds it
        std::string bytes; // as a binary column keeps it
        // False where encoding the bytes gives another spelling: "%0b" is stored as byte 0B and
        // comes back as "%0B", and a broken "%0" comes back as "%250".
        bool round_trip;   // the bytes read back give the field again
    } cases[] = {
        {"NUL and plus bytes", udh, "%05%00%03%2B%01", std::string("\x05\x00\x03\x2B\x01", 5),
         true},
        {"space, percent, high bytes", text, "a+b%25%FF", "a b%\xFF", true},
        {"plain text", text, "abc", "abc", true},
        {"lower-case escapes", udh, "%0b%84", "\x0B\x84", false},
        {"broken escape kept", udh, "%0", "%0", false},
        {"a raw NUL kept", udh, std::string("\x05\x00%41", 5), std::string("\x05\x00%41", 5),
         false},
        {"not URL-coded", service, "a+b%00", "a+b%00", true},
    };
    for (const auto &c : cases) {
        Os field(c.field);
        // Returns a new string that the test destroys, whereas store_values_from_bytes rewrites
        // its argument in place.
        Octstr *bytes = store_values_to_bytes(c.col, field);
        EXPECT_EQ(str(bytes), c.bytes) << c.what;
        EXPECT_EQ(str(field), c.field) << c.what; // the caller's value is kept
        store_values_from_bytes(c.col, bytes);
        if (c.round_trip) {
            EXPECT_EQ(str(bytes), c.field) << c.what;
        }
        // What the bridge decodes is the bytes, whatever the form.
        Os decoded(c.bytes);
        store_values_from_bytes(c.col, decoded);
        // The service column is skipped because its text was never encoded: decoding "a+b%00"
        // would turn the plus into a space and the escape into a NUL.
        if (store_values_url_coded(c.col)) {
            EXPECT_EQ(octstr_url_decode(decoded), 0) << c.what;
        }
        EXPECT_EQ(str(decoded), c.bytes) << c.what;
        octstr_destroy(bytes);
    }
    // An absent value stays absent instead of becoming an empty string.
    EXPECT_EQ(store_values_to_bytes(udh, nullptr), nullptr);
}

// Which columns are binary is the table's: a table whose msgdata is
// binary and udhdata text has msgdata kept and udhdata repaired.
TEST_F(StoreValues, RepairPassesOverTheColumnsTheTableKeepsAsBytes)
{
    Msg *msg = msg_create(sms);
    msg->sms.msgdata = octstr_create_from_data("\xE9\x00x", 3);
    // Both fields get the same three bytes, so only the binary flags can explain different
    // results.
    msg->sms.udhdata = octstr_create_from_data("\xE9\x00x", 3);
    StoreValueRules rules;
    rules.utf8 = true;
    rules.no_nul = true;
    // Below the 3 bytes held, so the untouched msgdata also shows that a binary column is exempt
    // from the length limit.
    rules.max_bytes[column_of("msgdata")] = 1;
    EXPECT_TRUE(rules.binary[column_of("udhdata")]); // the bridge's own layout
    EXPECT_FALSE(rules.binary[column_of("msgdata")]);
    rules.binary[column_of("msgdata")] = true;
    rules.binary[column_of("udhdata")] = false;
    EXPECT_TRUE(store_values_repair(msg, octstr_imm("MO"), 0, rules));
    EXPECT_EQ(str(msg->sms.msgdata), std::string("\xE9\x00x", 3));
    // E9 opens a three-byte sequence that the NUL breaks off, giving one mark, and the NUL itself
    // gives the second.
    EXPECT_EQ(str(msg->sms.udhdata), FFFD + FFFD + "x");
    msg_destroy(msg);
}

} // namespace
