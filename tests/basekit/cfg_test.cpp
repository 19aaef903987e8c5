// Configuration reader and built-in grammar: logical lines, value rules,
// groups, includes, typed values, fatal misuse and the skeleton output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/list.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// The value of `key` in `grp`, or nullopt when it is not set.
std::optional<std::string> value_of(CfgGroup *grp, const std::string &key)
{
    Os k(key);
    // The result belongs to the caller, so it is copied into a std::string and destroyed here.
    // Only a null result counts as unset; a key set to nothing yields an empty Octstr and hence
    // "", which ValueRules tells apart from nullopt.
    Octstr *v = cfg_get(grp, k);
    if (v == nullptr)
        return std::nullopt;
    std::string s = str(v);
    octstr_destroy(v);
    return s;
}

// Binary mode keeps carriage returns, and a last line without a line feed, exactly as the test
// wrote them. Truncation matters because many tests write main.conf several times and must not see
// the tail of a longer earlier version.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A program's own grammar pair for the single group "test", which allows
// any key.
int test_allows(const Octstr *group, const Octstr *)
{
    // The second argument, the key, is ignored: 1 allows it, and -1 says that the group is not
    // known to this pair. A pair that answers 0 instead claims the group and forbids the key,
    // which is what claiming_allows does.
    return octstr_str_compare(group, "test") == 0 ? 1 : -1;
}

int test_single(const Octstr *group) { return octstr_str_compare(group, "test") == 0; }

// A pair in the manner of a program that claims every group name (answers 0,
// not -1, for groups it does not know) and adds the single group "mine".
int claiming_allows(const Octstr *group, const Octstr *key)
{
    if (octstr_str_compare(group, "mine") != 0)
        return 0;
    // The key "group" has to be allowed like any other, since the `group` line is itself checked
    // as a field. Without it a group "mine" would be rejected for its own first line.
    return octstr_str_compare(key, "group") == 0 || octstr_str_compare(key, "id") == 0;
}

int claiming_single(const Octstr *group) { return octstr_str_compare(group, "mine") == 0; }

// Fixture that gives each test its own scratch directory and at most one live configuration. The
// destructor body runs before the members are destroyed, so `cfg` is released while `scope` still
// exists; `scope` is declared first and therefore goes last.
class CfgTest : public testing::Test {
protected:
    BasekitScope scope;
    std::string dir = make_scratch_dir("cfg");
    // Null until the first read. The lookups single() and multi() use whatever the latest read
    // left here, including the groups admitted before a failed read.
    Cfg *cfg = nullptr;

    ~CfgTest() override { cfg_destroy(cfg); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Writes `content` as the main file and reads it; returns cfg_read's
    // result and, when `log` is given, what was logged to standard error.
    int read_main(const std::string &content, std::string *log = nullptr,
                  const std::string &name = "main.conf")
    {
        // The same name is used again by default, so a second call in one test replaces both the
        // file and the configuration read from it.
        write_file(path(name), content);
        return read_existing(path(name), log);
    }

    int read_existing(const std::string &file, std::string *log = nullptr)
    {
        // Group pointers handed out by single() and multi() belong to the configuration destroyed
        // here. A test that reads again must fetch its groups again; keeping an old CfgGroup
        // across a read would leave it dangling.
        cfg_destroy(cfg);
        Os fn(file);
        cfg = cfg_create(fn);
        // Only the read itself is captured, so the log holds nothing from the set-up. The capture
        // is ended even when the caller wants no log, because Google Test permits just one stderr
        // capture at a time and the next one would abort the test.
        testing::internal::CaptureStderr();
        int ret = cfg_read(cfg);
        std::string err = testing::internal::GetCapturedStderr();
        if (log != nullptr)
            *log = err;
        return ret;
    }

    CfgGroup *single(const std::string &name)
    {
        // Finds groups of a single kind only; a group of a multi kind yields null here even when
        // it was read, as the test of the two smsc groups shows.
        Os n(name);
        return cfg_get_single_group(cfg, n);
    }

    // The multi groups of that name, in admission order (empty: none).
    std::vector<CfgGroup *> multi(const std::string &name)
    {
        Os n(name);
        List *list = cfg_get_multi_group(cfg, n);
        std::vector<CfgGroup *> out;
        for (long i = 0; i < gwlist_len(list); ++i)
            out.push_back(static_cast<CfgGroup *>(gwlist_get(list, i)));
        // The null item destructor frees the list but not its elements: the groups stay with the
        // configuration, and the pointers copied into `out` remain usable until the next read.
        gwlist_destroy(list, nullptr);
        return out;
    }
};

bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Runs the scope with the scratch directory as the current directory, so that
// relative names (taken relative to it) are the same in a death test's child,
// which makes a scratch directory of its own.
struct InDir {
    std::string old;
    explicit InDir(const std::string &dir)
    {
        char buf[4096];
        old = getcwd(buf, sizeof(buf)) ? buf : ".";
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    // The current directory is shared by the whole process, so it is put back for the tests that
    // run afterwards. The copy operations are deleted because each copy would change the directory
    // again when it ends.
    ~InDir() { EXPECT_EQ(0, chdir(old.c_str())); }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
};

// re_panic of `text` in which every "@" stands for a scratch directory: a
// death test's child runs in a scratch directory of its own.
std::string re_panic_in_dir(const std::string &text)
{
    std::string re;
    size_t start = 0;
    // Builds the pattern piece by piece. For "file `@/c.conf' detected" the text up to the
    // backquote goes through re_panic, as it opens the message, then "@" becomes a slash and a run
    // without blanks or quotes, and "/c.conf' detected" follows as a literal. `start` is 0 only
    // for the first piece, since it moves past each "@" found.
    for (size_t at; (at = text.find('@', start)) != std::string::npos; start = at + 1) {
        std::string piece = text.substr(start, at - start);
        re += start == 0 ? re_panic(piece) : re_literal(piece);
        re += "/[^ `']+";
    }
    // With no "@" in the text `start` is still 0 and the whole text becomes one panic pattern.
    // Otherwise only the tail behind the last "@" is left, and it must be literal, since the
    // opening of the message has already been emitted.
    return re + (start == 0 ? re_panic(text) : re_literal(text.substr(start)));
}

// The statement of the death tests. It captures no output, because EXPECT_EXIT itself matches the
// child's standard error, and it releases nothing, because cfg_read is expected to end the
// process. If cfg_read returned, the death test would fail.
void read_and_die(const char *file)
{
    Os fn(file);
    Cfg *cfg = cfg_create(fn);
    cfg_read(cfg);
}

// ---- Logical lines and line numbers ----------------------------------------

TEST_F(CfgTest, ContinuationAndCrLfLinesAndErrorLineNumbers)
{
    std::string log;
    int ret = read_main("group = core\n"
                        "admin-port = 13\\\n"       // continued ...
                        "000\n"                     // ... here: still logical line 2
                        "admin-password = a\\\\\n"  // two backslashes: keeps one, ends
                        "status-password = x\\\r\n" // backslash before CR: no continuation
                        "log-file = f\r\n"
                        "no equals sign here\n", // physical 7, logical 6
                        &log);
    EXPECT_EQ(-1, ret);
    std::string main = path("main.conf");
    EXPECT_TRUE(
        contains(log, "ERROR: An equals sign ('=') is missing on line 6 of file " + main + ".\n"))
        << log;
    // Two messages are expected for one fault: the first says what is wrong with the line, the
    // second is the closing report that read errors of every kind in these tests share. They quote
    // the file name differently, so each is matched in full.
    EXPECT_TRUE(contains(log, "ERROR: Error found on line 6 of file `" + main + "'.\n")) << log;

    // The valid group open at the faulty line is still admitted.
    CfgGroup *core = single("core");
    ASSERT_NE(nullptr, core);
    EXPECT_EQ("13000", value_of(core, "admin-port"));
    EXPECT_EQ("a\\", value_of(core, "admin-password"));
    EXPECT_EQ("x\\", value_of(core, "status-password"));
    EXPECT_EQ("f", value_of(core, "log-file"));
}

// The group open at the line without an equals sign is judged too; when it
// is invalid, the final line names its own offending line.
TEST_F(CfgTest, ErrorWhileAnInvalidGroupIsOpenReportsItsOwnLine)
{
    std::string log;
    EXPECT_EQ(-1, read_main("group = core\n"
                            "admin-port = 1\n"
                            "\n"
                            "group = core\n"
                            "admin_port = 2\n"
                            "bogus\n",
                            &log));
    EXPECT_TRUE(contains(log, "missing on line 6 of file")) << log;
    EXPECT_TRUE(contains(log, "ERROR: Group 'core' may not contain field 'admin_port'.\n")) << log;
    EXPECT_TRUE(contains(log, "ERROR: Error found on line 5 of file `" + path("main.conf") + "'."))
        << log;
    // The first group, admitted before the error, stays.
    ASSERT_NE(nullptr, single("core"));
    EXPECT_EQ("1", value_of(single("core"), "admin-port"));
}

TEST_F(CfgTest, EmptyFileAndLastLineWithoutLineFeed)
{
    // A file without any line is a valid configuration without groups: the read succeeds and both
    // lookups find nothing.
    EXPECT_EQ(0, read_main(""));
    EXPECT_EQ(nullptr, single("core"));
    EXPECT_TRUE(multi("smsc").empty());

    // The end of the file does the work of both the missing line feed and the missing blank line:
    // the last line is still parsed and the open group is still admitted.
    EXPECT_EQ(0, read_main("group = smsc\nsmsc = fake"));
    ASSERT_EQ(1u, multi("smsc").size());
    EXPECT_EQ("fake", value_of(multi("smsc")[0], "smsc"));
}

// ---- Values -------------------------------------------------------------------

TEST_F(CfgTest, ValueRules)
{
    // Must come before the read, because groups are checked against the grammar while the file is
    // read. The built-in grammar has no group "test", so without the hooks the file would be
    // rejected.
    cfg_add_hooks(test_allows, test_single);
    struct Case {
        const char *raw;
        const char *stored;
    };
    // Unescaping happens only when the trimmed value both starts and ends with a double quote. The
    // value \"x\"y\" loses its outer pair and keeps the inner quote, while a value with only a
    // leading quote is stored as it stands. Inside quotes a backslash is dropped before a quote or
    // another backslash and kept before anything else.
    const Case cases[] = {
        {"\"a\\\"b\"", "a\"b"},               // \" inside quotes
        {"\"a\\\\b\"", "a\\b"},               // \\ inside quotes
        {"\"a\\qb\"", "a\\qb"},               // \q kept
        {"\"\\a\\\"\"", "\\a\""},             // pair, then \"
        {"a\\\"b\\\\c\\q", "a\\\"b\\\\c\\q"}, // unquoted: every backslash kept
        {"\"x\"y\"", "x\"y"},                 // inner quote needs no escape
        {"\"ends\\\"", "ends\\"},             // backslash at the very end stays
        {"\"", ""},                           // a single double quote
        {"\"\"", ""},
        {"  \"  padded  \"  ", "  padded  "}, // blanks inside quotes kept
        {"\"only-leading", "\"only-leading"},
        {"a # not a comment", "a # not a comment"},
        {"x = y", "x = y"}, // only the first '=' splits
        {"", ""},           // empty, not unset
    };
    // All cases share one group, and the index ties each to its key: case 0 becomes the line for
    // v0, and so on. The raw text follows the equals sign directly, so blanks around a value come
    // from the case itself.
    std::string file = "group = test\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        file += "v" + std::to_string(i) + " =" + cases[i].raw + "\n";
    ASSERT_EQ(0, read_main(file));
    CfgGroup *grp = single("test");
    ASSERT_NE(nullptr, grp);
    // The comparison is between optionals, so that the cases with an empty result fail if the key
    // turns out to be unset.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(std::optional<std::string>(cases[i].stored),
                  value_of(grp, "v" + std::to_string(i)))
            << "raw value: " << cases[i].raw;
    EXPECT_EQ(std::nullopt, value_of(grp, "never-set"));
}

TEST_F(CfgTest, TypedValues)
{
    cfg_add_hooks(test_allows, test_single);
    ASSERT_EQ(0, read_main("group = test\n"
                           "hex = 0x10\noct = 010\ntrail = 12abc\nword = abc\nempty =\n"
                           "neg =  -5\nhuge = 99999999999999999999\n"
                           "b1 = YES\nb2 = Off\nb3 = true\nb4 = 1\nb5 = 0\nb6 = no\nb7 = On\n"
                           "b8 = FALSE\nb9 = maybe\n"
                           "words =  a  b\tc \n"));
    CfgGroup *grp = single("test");
    ASSERT_NE(nullptr, grp);

    struct IntCase {
        const char *key;
        int ret;
        long value; // 777 marks "left unchanged"
    };
    // The prefix selects the base: 0x10 is 16 and 010 is 8. Text after the digits is ignored, so
    // 12abc gives 12. A value without digits, one too large for a long and an unset key all return
    // -1 and leave the caller's variable alone.
    const IntCase ints[] = {
        {"hex", 0, 16},     {"oct", 0, 8},  {"trail", 0, 12},  {"word", -1, 777},
        {"empty", -1, 777}, {"neg", 0, -5}, {"huge", -1, 777}, {"unset", -1, 777},
    };
    for (const IntCase &c : ints) {
        // Set again for every case; otherwise a variable that was left unchanged could not be told
        // from one that still holds the previous result.
        long n = 777;
        Os key(c.key);
        EXPECT_EQ(c.ret, cfg_get_integer(&n, grp, key)) << c.key;
        EXPECT_EQ(c.value, n) << c.key;
    }

    struct BoolCase {
        const char *key;
        int ret;
        int value;
        bool warns;
    };
    // Unlike cfg_get_integer, cfg_get_bool writes its output even when it fails: for the unset key
    // it returns -1 and stores 0, not the initial 42. An unrecognised word is no failure: "maybe"
    // returns 0, stores 1 and logs a warning. Letter case does not matter.
    const BoolCase bools[] = {
        {"b1", 0, 1, false}, {"b2", 0, 0, false},     {"b3", 0, 1, false}, {"b4", 0, 1, false},
        {"b5", 0, 0, false}, {"b6", 0, 0, false},     {"b7", 0, 1, false}, {"b8", 0, 0, false},
        {"b9", 0, 1, true},  {"unset", -1, 0, false},
    };
    for (const BoolCase &c : bools) {
        int n = 42;
        Os key(c.key);
        // One capture per case ties a warning to the key that caused it; the cases without a
        // warning check that the accepted spellings stay quiet.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ret, cfg_get_bool(&n, grp, key)) << c.key;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.value, n) << c.key;
        EXPECT_EQ(c.warns,
                  contains(err, "WARNING: bool variable set to strange value, assuming 'true'"))
            << c.key << ": " << err;
    }

    Os words("words");
    // Blanks and tabs separate the words, and a run of them counts as one separator, so the double
    // blank between a and b produces no empty item. An unset key gives a null list rather than an
    // empty one.
    List *list = cfg_get_list(grp, words);
    ASSERT_NE(nullptr, list);
    std::vector<std::string> got;
    for (long i = 0; i < gwlist_len(list); ++i)
        got.push_back(str(static_cast<Octstr *>(gwlist_get(list, i))));
    // Here the items belong to the caller, so the list is destroyed together with its strings, in
    // contrast to the list of groups in multi().
    gwlist_destroy(list, octstr_destroy_item);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), got);
    Os unset("unset");
    EXPECT_EQ(nullptr, cfg_get_list(grp, unset));

    // cfg_set replaces; the group keeps its name and main file.
    Os hex("hex"), v("0x20");
    // The new text goes through the same conversion as a value from a file: 0x20 replaces 0x10 and
    // is read back as 32.
    cfg_set(grp, hex, v);
    long n = 0;
    EXPECT_EQ(0, cfg_get_integer(&n, grp, hex));
    EXPECT_EQ(32, n);
    Octstr *name = cfg_get_group_name(grp);
    EXPECT_EQ("test", str(name));
    octstr_destroy(name);
}

// ---- Groups -----------------------------------------------------------------

TEST_F(CfgTest, GroupsCommentsSingleAndMulti)
{
    // The comment in the first group must not close it: if it did, the second admin-port line
    // would start a group without a `group` line and the read would return -1. The line of blanks
    // and a tab does close it, just as an empty line would.
    ASSERT_EQ(0, read_main("group = core\n"
                           "admin-port = 1\n"
                           "   # a comment does not split the group\n"
                           "admin-port = 2\n"
                           "   \t \n" // blanks only: closes the group
                           "group = smsc\nsmsc = first\n\n"
                           "#\n"
                           "group = wtls\n\n"
                           "group = smsc\nsmsc = second\n"));
    CfgGroup *core = single("core");
    ASSERT_NE(nullptr, core);
    EXPECT_EQ("2", value_of(core, "admin-port")); // the later line of a key wins
    // The two lookups do not overlap: a single group is never listed as a multi group, and below,
    // the two smsc groups are not found as a single one.
    EXPECT_TRUE(multi("core").empty());
    EXPECT_NE(nullptr, single("wtls"));

    std::vector<CfgGroup *> smsc = multi("smsc");
    ASSERT_EQ(2u, smsc.size());
    EXPECT_EQ("first", value_of(smsc[0], "smsc"));
    EXPECT_EQ("second", value_of(smsc[1], "smsc"));
    EXPECT_EQ(nullptr, single("smsc"));

    Octstr *file = cfg_get_configfile(smsc[1]);
    EXPECT_EQ(path("main.conf"), str(file));
    octstr_destroy(file);
}

TEST_F(CfgTest, GroupAdmissionErrors)
{
    // After "group = wtls\n\n" (lines 1 and 2): the content, the error and
    // the line the final error names.
    struct Case {
        const char *content;
        const char *error;
        long line;
    };
    const Case cases[] = {
        {"admin-port = 1\n\n", "Group does not contain variable 'group'.", 2},
        {"group = core\nadmin_port = 1\n\n", "Group 'core' may not contain field 'admin_port'.", 4},
        {"group = tablegate\nid = 1\n\n", "Group 'tablegate' is no valid group identifier.", 3},
        {"group = core\n = 1\n\n", "Group 'core' may not contain field ''.", 4},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(-1, read_main(std::string("group = wtls\n\n") + c.content, &log)) << c.content;
        EXPECT_TRUE(contains(log, std::string("ERROR: ") + c.error + "\n")) << log;
        EXPECT_TRUE(contains(log, "Error found on line " + std::to_string(c.line) + " of file"))
            << log;
        EXPECT_NE(nullptr, single("wtls")) << "groups admitted before the error stay";
    }
    std::string log;
    // The counterpart to the failures above: a group with a permitted key is admitted without any
    // error line, so the messages do not appear for valid input.
    EXPECT_EQ(0, read_main("group = core\nadmin-port = 1\n", &log));
    EXPECT_FALSE(contains(log, "ERROR")) << log;
}

// Every rejected group is reported at the line to mend, in the file that
// holds it: a bad key at its own line (not at the group's end), a group
// without `group` at the blank line or file end that cut it off, an unknown
// group at its `group` line. The hint comes on the line before the error.
TEST_F(CfgTest, ErrorsNameTheOffendingLineAndFile)
{
    const std::string m = path("main.conf"), inc = path("inc.conf");
    // Each case expects three messages: a hint that explains the cause, the error proper, and the
    // final line with its position. The hint and the final line may name different places, so both
    // are spelled out.
    struct Case {
        const char *what;
        std::string main_text;
        std::string inc_text; // written as inc.conf when not empty
        std::string hint;
        std::string error;
        long line;        // of the final "Error found" line ...
        std::string file; // ... and its file
    };
    const Case cases[] = {
        {"typo'd key inside a long group",
         "group = core\nadmin-port = 13000\nadmin-pasword = x\nlog-file = a\nlog-level = 0\n"
         "box-deny-ip = *\nzz-typo = 1\n",
         "",
         "Line 3 of file " + m +
             " sets 'admin-pasword', which is not a key of group 'core' (the group that began "
             "on line 1 of file " +
             m + ").",
         "Group 'core' may not contain field 'admin-pasword'.", 3, m},
        {"key of another group",
         "group = smsc\nsmsc-id = a\n\ngroup = core\nadmin-port = 1\nsmsc-id = b\n"
         "log-file = x\n",
         "",
         "Line 6 of file " + m +
             " sets 'smsc-id', which is not a key of group 'core' (the group that began on line "
             "4 of file " +
             m + ").",
         "Group 'core' may not contain field 'smsc-id'.", 6, m},
        {"blank line inside a group",
         "group = core\nadmin-port = 1\n\n# the log\nlog-file = x\nlog-level = 0\n", "",
         "The blank line on line 3 of file " + m +
             " ended the group that began on line 1 of file " + m +
             "; the lines from line 5 of file " + m + " on form a group of their own.",
         "Group does not contain variable 'group'.", 3, m},
        {"no group line at all", "admin-port = 1\nlog-file = x\n", "",
         "The group that begins on line 1 of file " + m + " has no 'group' line.",
         "Group does not contain variable 'group'.", 1, m},
        {"included file ends the group", "group = core\ninclude = " + inc + "\nlog-file = x\n",
         "admin-port = 1\n",
         "The end of file " + inc + " ended the group that began on line 1 of file " + m +
             "; the lines from line 3 of file " + m + " on form a group of their own.",
         "Group does not contain variable 'group'.", 3, m},
        {"bad key in an included file", "group = core\ninclude = " + inc + "\n\n",
         "admin-port = 1\nadmin-pasword = x\nlog-file = y\n",
         "Line 2 of file " + inc +
             " sets 'admin-pasword', which is not a key of group 'core' (the group that began "
             "on line 1 of file " +
             m + ").",
         "Group 'core' may not contain field 'admin-pasword'.", 2, inc},
        {"two groups run together", "group = core\nadmin-port = 1\ngroup = smsc\nsmsc-id = a\n", "",
         "Line 3 of file " + m +
             " names a second group inside the group that began on line 1 "
             "of file " +
             m + ": is a blank line missing before it?",
         "Group 'smsc' may not contain field 'admin-port'.", 2, m},
        {"unknown group named below its first key", "admin-port = 1\ngroup = cor\n", "",
         "Line 2 of file " + m + " names the group 'cor', which is not known.",
         "Group 'cor' is no valid group identifier.", 2, m},
        {"unknown group", "group = smsc\nsmsc-id = a\n\ngroup = cor\nadmin-port = 1\n", "",
         "Line 4 of file " + m + " names the group 'cor', which is not known.",
         "Group 'cor' is no valid group identifier.", 4, m},
    };
    for (const Case &c : cases) {
        // A file left by an earlier case stays in the directory, but it is read only by cases
        // whose main text includes it, and those write their own.
        if (!c.inc_text.empty())
            write_file(inc, c.inc_text);
        std::string log;
        EXPECT_EQ(-1, read_main(c.main_text, &log)) << c.what;
        // Both positions are kept so that their order can be compared. The trailing line feed in
        // the search text makes sure that the message ends there and is not the start of a longer
        // one.
        size_t hint = log.find("ERROR: " + c.hint + "\n");
        size_t error = log.find("ERROR: " + c.error + "\n");
        EXPECT_NE(std::string::npos, hint) << c.what << "\n" << log;
        EXPECT_NE(std::string::npos, error) << c.what << "\n" << log;
        EXPECT_LT(hint, error) << c.what << ": the hint comes first\n" << log;
        EXPECT_TRUE(contains(log, "ERROR: Error found on line " + std::to_string(c.line) +
                                      " of file `" + c.file + "'.\n"))
            << c.what << "\n"
            << log;
    }
}

// Only one group of a single kind can be used: a second one stops the
// start naming both, wherever it is; multi groups repeat freely.
TEST_F(CfgTest, SecondGroupOfASingleKindIsFatal)
{
    // The main file is named in messages as it was given, here "main.conf", whereas an included
    // file is named by its absolute path. Working in the scratch directory keeps the first
    // constant, and "@" covers the second.
    InDir here(dir);
    write_file("inc.conf", "# more\ngroup = core\nlog-file = y\n");
    struct Case {
        const char *main_text;
        const char *panic; // "@": the scratch directory
    };
    const Case cases[] = {
        {"group = core\nadmin-port = 1\n\ngroup = smsc\nsmsc-id = a\n\n"
         "group = core\nadmin-port = 2\n",
         "A second 'core' group begins on line 7 of file main.conf; the first began on line 1 "
         "of file main.conf, and there may be only one."},
        {"# first\ngroup = core\nadmin-port = 1\n\ninclude = inc.conf\n",
         "A second 'core' group begins on line 2 of file @/inc.conf; the first began on line 2 "
         "of file main.conf, and there may be only one."},
    };
    for (const Case &c : cases) {
        // The file is written before the death test, inside the loop, so that the child, which
        // works in a scratch directory of its own, also has the right version of it.
        write_file("main.conf", c.main_text);
        EXPECT_EXIT(read_and_die("main.conf"), testing::ExitedWithCode(1), re_panic_in_dir(c.panic))
            << c.main_text;
    }
}

TEST_F(CfgTest, ProgramHooksCombineWithTheBuiltInPair)
{
    // The hook answers 0 for core, yet core is accepted: one pair that allows a key is enough,
    // whatever the other says. For a group that the built-in pair does not know, the 0 overrides
    // its -1, which changes the error from an unknown group to a forbidden field.
    cfg_add_hooks(claiming_allows, claiming_single);
    std::string log;
    EXPECT_EQ(0, read_main("group = mine\nid = 7\n\ngroup = core\nadmin-port = 1\n", &log)) << log;
    EXPECT_NE(nullptr, single("mine"));
    EXPECT_NE(nullptr, single("core"));

    // A name nobody knows is now claimed (0), so it is a forbidden field.
    EXPECT_EQ(-1, read_main("group = unknown\n\n", &log));
    EXPECT_TRUE(contains(log, "ERROR: Group 'unknown' may not contain field 'group'.")) << log;
    EXPECT_FALSE(contains(log, "no valid group identifier")) << log;
}

// ---- Includes -----------------------------------------------------------------

TEST_F(CfgTest, IncludeInsideAGroupContinuesItAndClosesIt)
{
    write_file(path("inc.conf"), "admin-password = p\n# comment\nstatus-password = q");
    std::string log;
    // The keys of the included file join the open core group, and the end of that file closes it,
    // even though its last line has no line feed. If the group stayed open, the smsc lines would
    // merge into it. The quotes around the path are removed as for any other value.
    ASSERT_EQ(0, read_main("group = core\n"
                           "admin-port = 1\n"
                           "include = \"" +
                               path("inc.conf") +
                               "\"\n"
                               "group = smsc\n" // no blank line: the included file closed core
                               "smsc = a\n",
                           &log))
        << log;
    CfgGroup *core = single("core");
    ASSERT_NE(nullptr, core);
    EXPECT_EQ("1", value_of(core, "admin-port"));
    EXPECT_EQ("p", value_of(core, "admin-password"));
    EXPECT_EQ("q", value_of(core, "status-password"));
    Octstr *file = cfg_get_configfile(core);
    // A group belongs to the main configuration file even when some of its keys came from an
    // included one; cfg_get_location is what tells the files apart.
    EXPECT_EQ(path("main.conf"), str(file));
    octstr_destroy(file);
    ASSERT_EQ(1u, multi("smsc").size());
    EXPECT_EQ("a", value_of(multi("smsc")[0], "smsc"));
    EXPECT_TRUE(contains(log, "DEBUG: Loading include file `" + path("inc.conf") +
                                  "' (on line 3 of file " + path("main.conf") + ")."))
        << log;

    // Line numbers of errors inside an included file are its own.
    write_file(path("bad.conf"), "group = core\n\\\nlog-file = x\nbroken\n");
    EXPECT_EQ(-1, read_main("include = " + path("bad.conf") + "\n", &log));
    EXPECT_TRUE(contains(log, "missing on line 3 of file " + path("bad.conf") + ".")) << log;
    EXPECT_TRUE(contains(log, "Error found on line 3 of file `" + path("bad.conf") + "'.")) << log;
}

// The line that set a key, for messages about its value: logical line
// numbers (a continued line counts once), the included file's own name and
// numbers, nothing for an unset key or one the program set.
TEST_F(CfgTest, LocationsNameTheLineThatSetAKey)
{
    write_file(path("inc.conf"), "# comment\nstatus-password = q\n");
    std::string log;
    ASSERT_EQ(0, read_main("group = core\n"
                           "admin-port = 13\\\n"
                           "000\n"
                           "# comment\n"
                           "admin-password = a\n"
                           "include = " +
                               path("inc.conf") + "\n",
                           &log))
        << log;
    CfgGroup *core = single("core");
    ASSERT_NE(nullptr, core);
    auto where = [&](const char *key) -> std::string {
        Octstr *w = cfg_get_location(core, Os(key));
        std::string s = w == nullptr ? "<none>" : str(w);
        octstr_destroy(w);
        return s;
    };
    std::string main = path("main.conf");
    EXPECT_EQ("line 1 of " + main, where("group"));
    EXPECT_EQ("line 2 of " + main, where("admin-port"));
    EXPECT_EQ("line 4 of " + main, where("admin-password"));
    EXPECT_EQ("line 2 of " + path("inc.conf"), where("status-password"));
    EXPECT_EQ("<none>", where("log-file"));
    // Once the program has replaced the value, the old line no longer explains it, so the location
    // is dropped along with the old text.
    cfg_set(core, Os("admin-port"), Os("1"));
    EXPECT_EQ("<none>", where("admin-port"));
}

TEST_F(CfgTest, DirectoryIncludeInListingOrderSkipsSubDirectories)
{
    std::string d = path("conf.d");
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0700));
    // A trap for a recursive listing: the text has no equals sign, so reading this file would make
    // cfg_read return -1.
    write_file(d + "/sub/never.conf", "not a configuration line\n");
    // The names are not in alphabetical order and one has no .conf suffix, since every regular
    // file of the directory is loaded. Each file holds two groups, which also checks that the
    // order within a file is kept.
    const char *names[] = {"b.conf", "a.conf", "zz", "m.conf", "c.conf"};
    for (const char *n : names) {
        std::string body = std::string("group = smsc\nsmsc-id = ") + n +
                           "\n\ngroup = smsc\nsmsc-id = " + n + "-2\n";
        write_file(d + "/" + n, body);
    }
    // A symbolic link to a file outside the directory is loaded too.
    write_file(path("target.conf"), "group = smsc\nsmsc-id = link\n");
    ASSERT_EQ(0, symlink(path("target.conf").c_str(), (d + "/link").c_str()));

    // The expected order is the directory's own listing order.
    std::vector<std::string> expected;
    DIR *dir = opendir(d.c_str());
    ASSERT_NE(nullptr, dir);
    // Builds the expectation from the same listing that the reader should follow, as readdir
    // promises no particular order. An ordinary file adds two names and the link only one, since
    // its target holds a single group.
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == "sub")
            continue;
        expected.push_back(n);
        if (n != "link")
            expected.push_back(n + "-2");
    }
    closedir(dir);

    std::string log;
    // The groups before and after the include show that included groups are admitted at the place
    // of the include line and not collected at the end. No blank line is needed before the last
    // group, because the end of each included file closes the group that is open.
    ASSERT_EQ(0, read_main("group = smsc\nsmsc-id = before\n\ninclude = " + d +
                               "\ngroup = smsc\nsmsc-id = after\n",
                           &log))
        << log;
    expected.insert(expected.begin(), "before");
    expected.push_back("after");
    std::vector<std::string> got;
    for (CfgGroup *g : multi("smsc"))
        got.push_back(value_of(g, "smsc-id").value_or("<unset>"));
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(contains(log, "DEBUG: Loading include dir `" + d + "' (on line 4 of file " +
                                  path("main.conf") + ")."))
        << log;
    EXPECT_FALSE(contains(log, "never.conf")) << log;
}

TEST_F(CfgTest, RecursiveIncludesAreFatal)
{
    InDir here(dir);
    ASSERT_EQ(0, mkdir("self.d", 0700));
    write_file("a.conf", "include = main.conf\n");
    write_file("b.conf", "include = c.conf\n");
    write_file("c.conf", "group = wtls\n");
    // The relative name ./self.d is resolved from the current directory, not from self.d, where
    // this file lives; otherwise it would name a directory that does not exist.
    write_file("self.d/self.conf", "group = wtls\ninclude = ./self.d\n");
    // Relative targets are taken against the current directory and named
    // by the absolute path ("@" here), so that two spellings of one file are
    // one file.
    struct Case {
        const char *main_text;
        const char *panic;
    };
    // A file may be read only once in a whole run, even when there is no cycle: in the second case
    // b.conf and main.conf both include c.conf, and that alone is fatal. In the third, the
    // directory is listed again and self.conf turns up a second time. The position given is that
    // of the include line that led to the repeat.
    const Case cases[] = {
        // a.conf includes the main file
        {"include = a.conf\n",
         "Recursive include for config file `@/main.conf' detected (on line 1 of file @/a.conf)."},
        // the same file from two places
        {"include = c.conf\n\ninclude = b.conf\n",
         "Recursive include for config file `@/c.conf' detected (on line 1 of file @/b.conf)."},
        // a directory that includes itself, by another spelling
        {"include = self.d\n", "Recursive include for config file `@/self.d/self.conf' detected "
                               "(on line 2 of file @/self.d/self.conf)."},
    };
    for (const Case &c : cases) {
        write_file("main.conf", c.main_text);
        EXPECT_EXIT(read_and_die("main.conf"), testing::ExitedWithCode(1),
                    re_panic_in_dir(c.panic));
    }
}

TEST_F(CfgTest, UnreadableFilesAreFatal)
{
    InDir here(dir);
    ASSERT_EQ(0, symlink("nowhere", "dangling"));
    // The error with the cause is logged first and the panic second; the ".*" between the two
    // patterns lets other output stand between them.
    EXPECT_EXIT(read_and_die("missing.conf"), testing::ExitedWithCode(1),
                re_literal("ERROR: fopen failed: couldn't open `missing.conf'\n") + ".*" +
                    re_panic("Failed to load main configuration file `missing.conf'. Aborting!"));

    write_file("main.conf", "group = core\ninclude = missing.conf\n");
    // A missing included file already fails at lstat, with a wording of its own, and the panic
    // adds the line of the include. The absolute path is matched by a pattern in both messages, as
    // the child's directory is not known here.
    EXPECT_EXIT(
        read_and_die("main.conf"), testing::ExitedWithCode(1),
        re_literal("ERROR: lstat failed: couldn't stat `") + "/[^ `']+" +
            re_literal("/missing.conf'\n") + ".*" +
            re_panic_in_dir("Failed to include `@/missing.conf' (on line 2 of file main.conf). "
                            "Aborting!"));

    // lstat accepts a dangling link; reading it then fails.
    write_file("main.conf", "include = dangling\n");
    EXPECT_EXIT(read_and_die("main.conf"), testing::ExitedWithCode(1),
                re_panic("Failed to load whole configuration. Aborting!"));
}

// ---- Fetching -----------------------------------------------------------------

TEST_F(CfgTest, FetchIsCheckedAgainstTheGrammar)
{
    // Only the first group sets lock-timeout. The key is allowed in both, so asking the second for
    // it gives null and is no misuse, in contrast to the key `host` below.
    ASSERT_EQ(0, read_main("group = sqlite3-connection\nid = db\nlock-timeout = 5\n\n"
                           "group = sqlite3-connection\nid = other\n"));
    std::vector<CfgGroup *> conns = multi("sqlite3-connection");
    ASSERT_EQ(2u, conns.size());
    EXPECT_EQ("5", value_of(conns[0], "lock-timeout"));
    EXPECT_EQ(std::nullopt, value_of(conns[1], "lock-timeout"));

    CfgGroup *grp = conns[1];
    Os host("host"), key("x");
    EXPECT_EXIT(cfg_get(grp, host), testing::ExitedWithCode(1),
                re_panic("Trying to fetch variable `host' in group `sqlite3-connection', not "
                         "allowed."));
    long n;
    // The typed getter ends with the same message as cfg_get, so it applies the same check. `n`
    // needs no initial value, because the call does not return.
    EXPECT_EXIT(cfg_get_integer(&n, grp, host), testing::ExitedWithCode(1),
                re_panic("Trying to fetch variable `host' in group `sqlite3-connection', not "
                         "allowed."));
    // Without a group there is no grammar to ask, so any fetch from a null group is fatal; the
    // message can name the key but no group.
    EXPECT_EXIT(cfg_get(nullptr, key), testing::ExitedWithCode(1),
                re_panic("Trying to fetch variable `x' in non-existing group"));
}

TEST_F(CfgTest, ValuesAreLoggedOnlyByTheDebugDumps)
{
    std::string log;
    // One group is admitted and one is rejected, so the log is searched for the password after
    // both outcomes. The first group remains and is what the dump below prints.
    ASSERT_EQ(-1, read_main("group = mysql-connection\npassword = s3cret-pw\nhost = h\n\n"
                            "group = mysql-connection\npassword = s3cret-pw\nbogus = 1\n",
                            &log));
    EXPECT_TRUE(contains(log, "may not contain field 'bogus'")) << log;
    EXPECT_FALSE(contains(log, "s3cret-pw")) << log;

    testing::internal::CaptureStderr();
    cfg_dump(cfg);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "DEBUG: Dumping Cfg 0x")) << log;
    EXPECT_TRUE(contains(log, "DEBUG:   filename = <" + path("main.conf") + ">\n")) << log;
    EXPECT_TRUE(contains(log, "DEBUG:   dumping group (mysql-connection):\n")) << log;
    EXPECT_TRUE(contains(log, "DEBUG:     <password> = <s3cret-pw>\n")) << log;
    EXPECT_TRUE(contains(log, "DEBUG: Dump ends.\n")) << log;
    // Every line that shows the value is a debug line.
    std::istringstream lines(log);
    // Checked line by line, because a search of the whole text could not tell whether the value
    // and the DEBUG mark share a line.
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, "s3cret-pw")) {
            EXPECT_TRUE(contains(line, "DEBUG:")) << line;
        }
    }
}

// ---- Skeleton -----------------------------------------------------------------

struct SkeletonBlock {
    bool single;
    std::string name;
    std::vector<std::string> keys;
};

// Splits the skeleton into its blocks, checking the exact block layout.
std::vector<SkeletonBlock> parse_skeleton(const std::string &text)
{
    // A block is "#", the kind, "#", the group line, one line for each key and two empty lines.
    // Deviations are reported with EXPECT, not ASSERT, which cannot be used in a function that
    // returns a value.
    std::vector<SkeletonBlock> blocks;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::string suffix = " = <please consult user doc>";
    size_t i = 0;
    while (i < lines.size()) {
        SkeletonBlock b;
        EXPECT_EQ("#", lines[i]);
        EXPECT_TRUE(lines[i + 1] == "#  Single Group" || lines[i + 1] == "#  Multi Group")
            << lines[i + 1];
        b.single = lines[i + 1] == "#  Single Group";
        EXPECT_EQ("#", lines[i + 2]);
        // A match at position 0 makes rfind a test for a prefix. The name is then cut off at 8,
        // the length of "group = ", and does not count among the keys.
        EXPECT_EQ(0u, lines[i + 3].rfind("group = ", 0)) << lines[i + 3];
        b.name = lines[i + 3].substr(8);
        i += 4;
        for (; i < lines.size() && !lines[i].empty(); ++i) {
            const std::string &l = lines[i];
            // The size is compared first, so that the unsigned subtraction cannot wrap around and
            // the key in front of the suffix has at least one character.
            EXPECT_TRUE(l.size() > suffix.size() &&
                        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
                << l;
            b.keys.push_back(l.substr(0, l.size() - suffix.size()));
        }
        // The text ends in three line feeds: one closes the last key line and the other two give
        // two empty lines. getline adds nothing after the final one, so the last block satisfies
        // this check like the others.
        EXPECT_TRUE(i + 1 < lines.size() && lines[i].empty() && lines[i + 1].empty())
            << "block " << b.name << " must end in two empty lines";
        i += 2;
        blocks.push_back(b);
    }
    return blocks;
}

TEST_F(CfgTest, SkeletonHasEveryBuiltInGroupAndReadsBack)
{
    // Both streams are captured, as the skeleton goes to standard output and has to be usable as a
    // file when redirected. No configuration is created for it: the output comes from the grammar
    // alone.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    cfg_dump_all();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the skeleton logs nothing";

    EXPECT_EQ(0u, out.rfind("#\n#  Single Group\n#\ngroup = core\n"
                            "admin-port = <please consult user doc>\n",
                            0));
    // The leading line feed makes sure that the key is exactly smsc-id and not a longer name that
    // ends in it.
    const std::string tail = "\nsmsc-id = <please consult user doc>\n\n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_TRUE(
        contains(out, "#  Multi Group\n#\ngroup = smsc\nsmsc = <please consult user doc>\n"));

    std::vector<SkeletonBlock> blocks = parse_skeleton(out);
    size_t keys = 0;
    for (const SkeletonBlock &b : blocks)
        keys += b.keys.size();
    // The totals equal the sum over the table below. A key added to the grammar therefore changes
    // two numbers here, the count of its group and this total; a new group changes the block count
    // and needs a row as well.
    EXPECT_EQ(28u, blocks.size());
    EXPECT_EQ(479u, keys);

    // Name, kind and number of keys of each group, in skeleton order.
    struct Expected {
        const char *name;
        bool single;
        size_t keys;
    };
    // Compared by index, so the order of the rows is part of the check. The counts leave out the
    // `group` line, which parse_skeleton takes as the name.
    const Expected expected[] = {
        {"core", true, 56},
        {"pagegate", true, 29},
        {"wap-url-map", false, 7},
        {"wap-user-map", false, 4},
        {"wtls", true, 3},
        {"ppg", true, 15},
        {"wap-push-user", false, 18},
        {"test-ppg", true, 4},
        {"configuration", true, 5},
        {"textgate", true, 36},
        {"textgate-route", false, 3},
        {"smsc", false, 124},
        {"sms-service", false, 47},
        {"sendsms-user", false, 25},
        {"ota-setting", false, 13},
        {"ota-bookmark", false, 3},
        {"modems", false, 18},
        {"mssql-connection", false, 6},
        {"mysql-connection", false, 7},
        {"oracle-connection", false, 5},
        {"sdb-connection", false, 3},
        {"pgsql-connection", false, 7},
        {"sqlite-connection", false, 4},
        {"sqlite3-connection", false, 4},
        {"redis-connection", false, 7},
        {"dlr-db", true, 12},
        {"radius-acct", true, 9},
        {"smpp-tlv", false, 5},
    };
    ASSERT_EQ(std::size(expected), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(expected[i].name, blocks[i].name);
        EXPECT_EQ(expected[i].single, blocks[i].single) << blocks[i].name;
        EXPECT_EQ(expected[i].keys, blocks[i].keys.size()) << blocks[i].name;
        // A set drops duplicates, so a smaller size means that some key was printed twice in one
        // group; the count alone would not show that.
        std::set<std::string> unique(blocks[i].keys.begin(), blocks[i].keys.end());
        EXPECT_EQ(blocks[i].keys.size(), unique.size()) << blocks[i].name;
    }

    // Read back, the skeleton is a valid configuration: the printed kind is
    // the grammar's kind, and every key is allowed in its group.
    std::string log;
    // A single kind printed twice would end the process here, and an unknown key or group would
    // return -1, so the skeleton is checked by the same rules as a file written by hand.
    ASSERT_EQ(0, read_main(out, &log, "skeleton.conf")) << log;
    EXPECT_FALSE(contains(log, "ERROR")) << log;
    for (const SkeletonBlock &b : blocks) {
        CfgGroup *grp = single(b.name);
        std::vector<CfgGroup *> groups = multi(b.name);
        // Each kind must be found by its own lookup and not by the other. After this branch `grp`
        // is the one group of that name in either case.
        if (b.single) {
            EXPECT_TRUE(groups.empty()) << b.name;
        } else {
            EXPECT_EQ(nullptr, grp) << b.name;
            ASSERT_EQ(1u, groups.size()) << b.name;
            grp = groups[0];
        }
        ASSERT_NE(nullptr, grp) << b.name;
        // The name is stored as an ordinary key of the group too, so it can be fetched like the
        // rest.
        EXPECT_EQ(b.name, value_of(grp, "group"));
        for (const std::string &k : b.keys)
            EXPECT_EQ("<please consult user doc>", value_of(grp, k)) << b.name << " " << k;
    }
}

TEST_F(CfgTest, BuiltInGrammarAnswers)
{
    // core allows admin-port but not admin_port.
    std::string log;
    EXPECT_EQ(0, read_main("group = core\nhttp-timeout = 2\n", &log));
    // An allowed key that was not set returns null quietly; only a key outside the grammar, like
    // the one with the underscore below, ends the process.
    EXPECT_EQ(std::nullopt, value_of(single("core"), "admin-port"));
    EXPECT_EQ("2", value_of(single("core"), "http-timeout"));
    CfgGroup *core = single("core");
    Os bad("admin_port");
    EXPECT_EXIT(cfg_get(core, bad), testing::ExitedWithCode(1),
                re_panic("Trying to fetch variable `admin_port' in group `core', not allowed."));
    // Key and group names are compared byte for byte.
    EXPECT_EQ(-1, read_main("group = Core\nadmin-port = 1\n", &log));
    EXPECT_TRUE(contains(log, "Group 'Core' is no valid group identifier.")) << log;
    // The capital letters lead to different errors by place: in a group name they make the group
    // unknown, in a key they make it a forbidden field of a known group.
    EXPECT_EQ(-1, read_main("group = core\nAdmin-Port = 1\n", &log));
    EXPECT_TRUE(contains(log, "Group 'core' may not contain field 'Admin-Port'.")) << log;
}

} // namespace
