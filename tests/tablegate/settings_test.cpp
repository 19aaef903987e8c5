// The bridge's declared keys: each is documented in the README's table of
// its group, the manual page's section of its group and the example of its
// group; the grammar accepts exactly the declared keys (the connection
// groups' own keys with the bridge's hooks only); the settings take their
// defaults, read what is set and refuse bad values; the connection keys
// are read by their declared rule and default. The TLS keys build their
// contexts from certificates made by a throw-away CA, or stop the start
// (and --check, which reads the settings the same way) naming the key and
// the file at fault, and warn where they have no effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "basekit/cfg.h"
#include "basekit/conn.h"
#include "basekit/list.h"
#include "basekit/octstr.h"
#include "basekit/tls.h"
#include "gw/shared.h"
#include "tablegate/grammar.h"
#include "tablegate/settings.h"
#include "tests/support/testutil.h"
#include "tests/support/throwaway_ca.h"

namespace {

// Keeps just two of the macro arguments a declaration carries. Kind, rule, default and meaning are
// dropped, since the tests check those through the settings themselves or not at all.
struct DeclaredKey {
    std::string group;
    std::string name;
};

// The declaration header is included inside the function body, so each entry in it expands to a
// push_back on the local vector. A key added to the header thus reaches the documentation, grammar
// and skeleton tests without a second list to maintain here.
std::vector<DeclaredKey> declared_keys()
{
    std::vector<DeclaredKey> keys;
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning) keys.push_back({"tablegate", name});
// The group comes from the entry here, while the macro above fixes it to "tablegate". The same key
// name can therefore stand under several connection groups, and the pair of group and name tells
// them apart.
#define CONNECTION_KEY(group, name, kind, rule, deflt, meaning) keys.push_back({group, name});
#include "tablegate/settings-decl.h"
    return keys;
}

std::string source_path(const std::string &name)
{
    // With the variable unset the names are taken relative to the working directory, so the test
    // must then run from the top of the source tree. The null check is needed because a
    // std::string may not be built from a null pointer.
    const char *dir = getenv("TABLEGATE_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    // compare() clamps the length to what `text` holds, so a text shorter than the prefix compares
    // unequal and no separate length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The keys named in the first column of the README's table of `group`: the
// first table after the line that introduces "The `GROUP` group".
std::string readme_table(const std::vector<std::string> &lines, const std::string &group)
{
    // The sentence must open its line in the README with exactly these words and backquotes. If it
    // is reworded, the search runs to the end, the result is empty and all keys of the group are
    // reported missing.
    const std::string intro = "The `" + group + "` group";
    size_t i = 0;
    while (i < lines.size() && !starts_with(lines[i], intro))
        ++i;
    // Goes on from the introducing line rather than from the top, so the table of an earlier group
    // cannot be taken for this one.
    while (i < lines.size() && !starts_with(lines[i], "| Key |"))
        ++i;
    std::string first_cells;
    // The table ends at the first line that does not start with a bar. Searching from position 1
    // skips that leading bar: "| `ack-window` | 0 |" gives "| `ack-window` ". Leaving out the
    // later cells means that a key mentioned in another key's description does not count as
    // documented.
    for (; i < lines.size() && starts_with(lines[i], "|"); ++i)
        first_cells += lines[i].substr(0, lines[i].find('|', 1)) + "\n";
    return first_cells;
}

// The words of the bold lines (.B, .BR) of the manual page's section
// ".SS group = GROUP", up to the next section.
std::vector<std::string> man_words(const std::vector<std::string> &lines, const std::string &group)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < lines.size() && lines[i] != ".SS group = " + group)
        ++i;
    // The step past the heading comes first because the heading itself starts with .S and would
    // end the loop at once. When the heading was not found, i is already past the end and the body
    // never runs. Both .SS and .SH close the section.
    for (++i; i < lines.size() && !starts_with(lines[i], ".S"); ++i) {
        // The blank after the macro name is part of the match, so .BI or .BR without an argument
        // is passed over. Keys in running text do not count either.
        if (!starts_with(lines[i], ".B ") && !starts_with(lines[i], ".BR "))
            continue;
        // Cutting at the first blank drops the macro name. The page may write hyphens as \-, and
        // without the replacement "ack\-window" would split into "ack" and "-window" and match no
        // key.
        std::string line =
            std::regex_replace(lines[i].substr(lines[i].find(' ')), std::regex(R"(\\-)"), "-");
        // A hyphen belongs to a word, so "textgate-port-ssl" stays one word and does not stand in
        // for "textgate-port". Capitals, blanks and punctuation end a word.
        std::regex word(R"([a-z0-9*-]+)");
        for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it)
            words.push_back(it->str());
    }
    return words;
}

// True when the example's group GROUP (from its "group = GROUP" line to the
// blank line that ends it) names `key`: in a line that sets it, or in one
// of its comments.
bool example_names(const std::vector<std::string> &lines, const std::string &group,
                   const std::string &key)
{
    // The key must be bounded by characters that cannot be part of a key name, or by the line's
    // ends: "textgate-port" is not found in "textgate-port-ssl = yes", as a hyphen follows it. The
    // key goes into the pattern unescaped, so it must hold no character special to a regular
    // expression.
    std::regex named("(^|[^a-z0-9-])" + key + "($|[^a-z0-9-])");
    bool inside = false;
    for (const std::string &line : lines) {
        // The group line has to match whole, with nothing after the name, and is not itself
        // searched for the key. A file may hold several groups of the same name: the search opens
        // again at each of them.
        if (line == "group = " + group)
            inside = true;
        else if (line.empty())
            inside = false;
        else if (inside && std::regex_search(line, named))
            return true;
    }
    return false;
}

// Gaps are gathered as text and compared with the empty string at the end, so one run lists them
// all instead of stopping at the first.
TEST(DeclaredKeys, EachIsDocumentedInTheReadmeTheManualPageAndTheExamples)
{
    const std::vector<std::string> readme = lines_of_file(source_path("README.md"));
    const std::vector<std::string> man = lines_of_file(source_path("doc/tablegate.8"));
    // Stops here when a document yields no lines, for instance because the source directory is
    // wrong. Otherwise the report would name all the keys as undocumented and hide the real cause.
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(man.empty());
    // The example of each group: the main one for the bridge's own group,
    // the server's for its connection group.
    struct Example {
        const char *group;
        const char *file;
    };
    const Example examples[] = {
        {"tablegate", "examples/tablegate.conf"},
        {"pgsql-connection", "examples/tablegate-pgsql.conf"},
        {"mysql-connection", "examples/tablegate-mysql.conf"},
    };
    std::string missing;
    for (const DeclaredKey &key : declared_keys()) {
        const std::string where = key.group + " " + key.name + ": ";
        // The backquotes are part of what is searched for, which keeps `textgate-port` from being
        // found inside `textgate-port-ssl`.
        if (readme_table(readme, key.group).find("`" + key.name + "`") == std::string::npos)
            missing += where + "not in the README's table of the group\n";
        std::vector<std::string> words = man_words(man, key.group);
        if (std::find(words.begin(), words.end(), key.name) == words.end())
            missing += where + "not in the manual page's section of the group\n";
        // Without this flag a key of a group that has no row in the examples table would pass
        // unchecked, since the loop below would skip all rows. A new group in the declarations
        // needs a row there as well.
        bool has_example = false;
        for (const Example &e : examples) {
            if (key.group != e.group)
                continue;
            has_example = true;
            if (!example_names(lines_of_file(source_path(e.file)), key.group, key.name))
                missing += where + "not in " + e.file + "\n";
        }
        EXPECT_TRUE(has_example) << where << "no example for the group";
    }
    EXPECT_EQ("", missing);
}

// A configuration read with the library's grammar and, when `hooks`, the
// bridge's; cfg_read's result and its log.
class ConfigurationTest : public testing::Test {
protected:
    // Must stay the first member. Members are destroyed in reverse order after the destructor's
    // body has run, so the settings and the configuration are released while the scope is still
    // alive.
    BasekitScope scope;
    std::string dir = make_scratch_dir("settings");
    Cfg *cfg = nullptr;
    // Guards against adding the hooks twice within a test. GoogleTest builds a new fixture object
    // for each test, so the flag starts as false every time.
    bool hooked = false;

    ~ConfigurationTest() override
    {
        // Runs even for tests that never read the settings or have already released them, so the
        // release must stand being called in both states.
        tablegate_settings_release();
        cfg_destroy(cfg);
    }

    // Replaces the configuration held by the fixture: the old one is destroyed first, so groups
    // fetched from an earlier read must not be used after this call. Returns 0 when the text is
    // accepted and -1 when it is refused.
    int read(const std::string &content, bool hooks, std::string *log = nullptr)
    {
        cfg_destroy(cfg);
        const std::string file = dir + "/tablegate.conf";
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // named stream could still hold the text in its buffer when cfg_read opens the file.
        std::ofstream(file) << content;
        Os name(file);
        cfg = cfg_create(name);
        // A test that wants to see the library's own grammar must make those reads before its
        // first read with hooks. This check fails a test that has them the other way round.
        EXPECT_TRUE(hooks || !hooked) << "the bridge's hooks stay once added";
        if (hooks && !hooked)
            cfg_add_hooks(tablegate_is_allowed_in_group, tablegate_is_single_group);
        hooked = hooked || hooks;
        // The capture spans cfg_read alone and ends before the return. GoogleTest allows one
        // capture of stderr at a time, so callers can start their own around
        // tablegate_settings_read afterwards.
        testing::internal::CaptureStderr();
        int ret = cfg_read(cfg);
        std::string err = testing::internal::GetCapturedStderr();
        if (log != nullptr)
            *log = err;
        return ret;
    }

    // The group returned belongs to the configuration. The list is destroyed without an item
    // destructor, which leaves the groups alone, so the pointer outlives the list but not the next
    // read(). At least one group of that name must exist.
    CfgGroup *first(const char *group)
    {
        List *groups = cfg_get_multi_group(cfg, octstr_imm(group));
        CfgGroup *grp = static_cast<CfgGroup *>(gwlist_get(groups, 0));
        gwlist_destroy(groups, nullptr);
        return grp;
    }
};

// The same key is shown refused without the hooks and accepted with them, which proves that it is
// the hooks that admit it. The other cases show that the hooks do not open one group to the keys
// of another.
TEST_F(ConfigurationTest, TheBridgesKeysAreAcceptedInTheirGroupsOnly)
{
    struct Case {
        const char *group_text;
        bool hooks;
        const char *refused_key; // null: accepted
    };
    // The library alone first: the hooks stay registered once added.
    const Case cases[] = {
        {"group = mysql-connection\nid = a\nclaim-timeout = 5\n", false, "claim-timeout"},
        {"group = pgsql-connection\nid = a\nclaim-timeout = 5\n", false, "claim-timeout"},
        {"group = mysql-connection\nid = a\nhost = h\nclaim-timeout = 5\nssl-ca-file = f\n"
         "socket = s\n",
         true, nullptr},
        {"group = pgsql-connection\nid = a\nhost = h\nclaim-timeout = 5\n", true, nullptr},
        {"group = sqlite3-connection\nid = a\nlock-timeout = 5\n", true, nullptr},
        {"group = pgsql-connection\nid = a\nsocket = s\n", true, "socket"},
        {"group = sqlite3-connection\nid = a\nclaim-timeout = 5\n", true, "claim-timeout"},
        {"group = mysql-connection\nid = a\nbogus = 1\n", true, "bogus"},
        {"group = tablegate\ncorehub-port = 1\nbogus = 1\n", true, "bogus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group_text);
        std::string log;
        int ret = read(c.group_text, c.hooks, &log);
        if (c.refused_key == nullptr) {
            EXPECT_EQ(0, ret) << log;
            continue;
        }
        EXPECT_EQ(-1, ret);
        // Skips the eight characters of "group = ", so each case's text must begin with exactly
        // that. From "group = tablegate\ncorehub-port = 1..." the next line then keeps
        // "tablegate".
        std::string group = c.group_text + 8;
        group = group.substr(0, group.find('\n'));
        EXPECT_NE(std::string::npos,
                  log.find("Group '" + group + "' may not contain field '" + c.refused_key + "'."))
            << log;
    }

    // Every declared key of the bridge's group is accepted there.
    std::string all = "group = tablegate\n";
    // The value 1 makes no sense for host or file names, but reading a configuration checks the
    // names of the keys alone. Values are judged later, when tablegate_settings_read runs.
    for (const DeclaredKey &key : declared_keys()) {
        if (key.group == "tablegate")
            all += key.name + " = 1\n";
    }
    std::string log;
    EXPECT_EQ(0, read(all, true, &log)) << log;
}

TEST_F(ConfigurationTest, SettingsTakeTheirDefaultsAndTheValuesSet)
{
    // The port of the core is the one key given because it has no default: leaving it out stops
    // the start.
    ASSERT_EQ(0, read("group = tablegate\ncorehub-port = 13001\n", true));
    testing::internal::CaptureStderr();
    tablegate_settings_read(cfg, true);
    testing::internal::GetCapturedStderr();
    // A reference to the global, not a copy, so the same name shows the state after the first
    // read, after the release and after the second read.
    const TablegateSettings &s = tablegate_settings;
    EXPECT_EQ(13001, s.corehub_port);
    EXPECT_EQ("localhost", str(s.corehub_host));
    EXPECT_EQ(13005, s.textgate_port);
    // An optional text that is not set is a null pointer, not an empty string. Code using such a
    // setting has to test for null first.
    EXPECT_EQ(nullptr, s.textgate_id);
    EXPECT_EQ(nullptr, s.global_sender);
    EXPECT_EQ(10, s.limit_per_cycle);
    EXPECT_EQ(1, s.save_mo);
    EXPECT_EQ(1, s.save_mt);
    EXPECT_EQ(1, s.save_dlr);
    EXPECT_EQ(0, s.ack_window);
    EXPECT_EQ(30, s.ack_timeout);
    EXPECT_EQ(0, s.log_commit_interval);
    EXPECT_EQ(1048576, s.max_message_size);
    EXPECT_EQ(0, s.status_port);
    EXPECT_EQ("127.0.0.1", str(s.status_interface));
    EXPECT_EQ(0, s.frontend_idle_timeout);
    EXPECT_EQ(nullptr, s.box_allow_ip);
    EXPECT_EQ(0, s.log_level);
    // Without the TLS keys every link is plain TCP.
    EXPECT_EQ(0, s.textgate_port_ssl);
    EXPECT_EQ(0, s.corehub_port_ssl);
    EXPECT_EQ(10, s.ssl_handshake_timeout);
    EXPECT_EQ(nullptr, s.ssl_server_cert_file);
    EXPECT_EQ(nullptr, s.frontend_tls);
    EXPECT_EQ(nullptr, s.core_tls);
    tablegate_settings_release();
    // The release must reset the pointers as well as free them, because it is called again by the
    // fixture's destructor.
    EXPECT_EQ(nullptr, s.corehub_host);
    EXPECT_EQ(nullptr, s.status_interface);

    // The second read sets some keys and leaves others out. save_mt still has its default of 1
    // below while save_dlr turns 0, so switching off one kind of saving does not touch its
    // neighbour.
    ASSERT_EQ(0, read("group = tablegate\ncorehub-port = 13001\ncorehub-host = core.example\n"
                      "textgate-port = 14005\nsave-dlr = off\nack-window = 7\n"
                      "status-interface = 0.0.0.0\nbox-allow-ip = 127.0.0.1\n"
                      "textgate-id = tg\n",
                      true));
    testing::internal::CaptureStderr();
    tablegate_settings_read(cfg, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("core.example", str(s.corehub_host));
    EXPECT_EQ(14005, s.textgate_port);
    EXPECT_EQ(1, s.save_mt);
    EXPECT_EQ(0, s.save_dlr);
    EXPECT_EQ(7, s.ack_window);
    EXPECT_EQ("0.0.0.0", str(s.status_interface));
    EXPECT_EQ("127.0.0.1", str(s.box_allow_ip));
    EXPECT_EQ("tg", str(s.textgate_id));
}

TEST_F(ConfigurationTest, BadValuesStopTheStartWithTheirLines)
{
    struct Case {
        const char *lines;
        const char *panic; // a regular expression
    };
    const Case cases[] = {
        {"textgate-port = 14005\n", "Missing or bad 'corehub-port' in tablegate group"},
        {"corehub-port = 13o01\n", "Missing or bad 'corehub-port' in tablegate group"},
        {"corehub-port = 1\ntextgate-port = 70000\n",
         "Bad value '70000' for 'textgate-port' in group 'tablegate' \\(line 3 of "
         "[^)]+\\): not a port number \\(1-65535\\)"},
        {"corehub-port = 1\nmax-message-size = 0\n",
         "Bad 'max-message-size' in tablegate group: a positive number of bytes"},
        {"corehub-port = 1\nlog-level = 5\n",
         "Bad value '5' for 'log-level' in group 'tablegate' \\(line 3 of [^)]+\\): not a log "
         "level"},
        {"corehub-port = 1\ncorehub-port-ssl = on\nssl-handshake-timeout = 0\n",
         "Bad value '0' for 'ssl-handshake-timeout' in group 'tablegate' \\(line 4 of [^)]+\\): "
         "not a whole number of 1 or more"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        // The read itself must succeed even with the bad value, which places the refusal in the
        // settings and not in the grammar.
        ASSERT_EQ(0, read(std::string("group = tablegate\n") + c.lines, true));
        // EXPECT_EXIT runs the call in a child process. The exit ends the child alone, and the
        // global settings of the test process stay as they were, so the loop needs no release
        // between cases.
        EXPECT_EXIT(tablegate_settings_read(cfg, true), testing::ExitedWithCode(1),
                    testing::ContainsRegex(std::string("PANIC: ") + c.panic));
    }
}

TEST_F(ConfigurationTest, ConnectionKeysAreReadByTheirDeclaredRuleAndDefault)
{
    ASSERT_EQ(0, read("group = pgsql-connection\nid = a\n\n"
                      "group = mysql-connection\nid = b\nclaim-timeout = 9\n\n"
                      "group = mysql-connection\nid = c\nclaim-timeout = 0\n",
                      true));
    // The first group does not set the key, so 60 is the declared default. The next line shows
    // that a value that is set wins over it.
    EXPECT_EQ(60, connection_integer(first("pgsql-connection"), "claim-timeout"));
    EXPECT_EQ(9, connection_integer(first("mysql-connection"), "claim-timeout"));
    // first() reaches index 0 alone, so the second group of the name is fetched by hand here.
    List *groups = cfg_get_multi_group(cfg, octstr_imm("mysql-connection"));
    CfgGroup *second = static_cast<CfgGroup *>(gwlist_get(groups, 1));
    gwlist_destroy(groups, nullptr);
    EXPECT_EXIT(connection_integer(second, "claim-timeout"), testing::ExitedWithCode(1),
                testing::ContainsRegex("PANIC: Bad value '0' for 'claim-timeout' in group "
                                       "'mysql-connection' \\(line 10 of [^)]+\\): not a whole "
                                       "number of 1 or more"));
}

TEST_F(ConfigurationTest, TheSkeletonIsAConfigurationWithEveryDeclaredKey)
{
    Os skeleton(tablegate_skeleton());
    const std::string text = str(skeleton);
    // Comparing the position with 0 demands that the skeleton begins with this text, whereas the
    // check after it accepts its text anywhere.
    EXPECT_EQ(0u, text.find("#\n#  Single Group\n#\ngroup = tablegate\n")) << text;
    EXPECT_NE(std::string::npos, text.find("#\n#  Multi Group\n#\ngroup = mysql-connection\n"))
        << text;
    const std::string tail = " = <please consult user doc>\n\n\n";
    // Guards the subtraction below: the sizes are unsigned, so a text shorter than the tail would
    // wrap to a huge offset and make substr throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));

    // Read back, each declared key is set in a group of its name.
    std::string log;
    // Feeding the skeleton to the grammar checks that it names no key that would be refused. The
    // placeholder passes even for numeric keys, as values are not judged at this stage.
    ASSERT_EQ(0, read(text, true, &log)) << log;
    for (const DeclaredKey &key : declared_keys()) {
        SCOPED_TRACE(key.group + " " + key.name);
        CfgGroup *grp = key.group == "tablegate"
                            ? cfg_get_single_group(cfg, octstr_imm("tablegate"))
                            : first(key.group.c_str());
        ASSERT_NE(nullptr, grp);
        Os value(cfg_get(grp, octstr_imm(key.name.c_str())));
        // The "(unset)" text keeps a key missing from the skeleton from being passed as a null
        // string to str(), and makes the failure readable.
        EXPECT_EQ("<please consult user doc>", value.p != nullptr ? str(value) : "(unset)");
    }
}

// ---- TLS settings -------------------------------------------------------

// The certificates of the TLS cases, made once for the suite.
ThrowawayCa certs;

class TlsSettingsTest : public ConfigurationTest {
protected:
    // An ASSERT that fails here returns from the function at once, so the later files are not made
    // on top of a failed step. The client's certificate comes from the same CA as the server's but
    // has its own key, which the mismatch case relies on.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(certs.open("settings-tls", "TABLEGATE_TEST_SETTINGS_CERTS"));
        if (!certs.fresh())
            return;
        ASSERT_TRUE(certs.make_ca("ca") && certs.make_ca("otherca"));
        ASSERT_TRUE(certs.make_leaf("server", "ca", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(certs.make_leaf("client", "ca", "DNS:client"));
        certs.write("text.pem", "not a certificate\n");
        // The permissions are taken from a copy, so server.key stays readable for the cases that
        // need it.
        ASSERT_EQ(0, system(("cp " + certs.path("server.key") + " " + certs.path("locked.key") +
                             " && chmod 000 " + certs.path("locked.key"))
                                .c_str()));
    }
    static void TearDownTestSuite() { certs.remove(); }

    // `text` with each @ replaced by the certificates' directory.
    static std::string at_certs(std::string text)
    {
        // The search restarts at the beginning after each replacement, so the directory's own path
        // must not contain an @ or the loop would never end. "@/ca.pem" becomes the directory
        // followed by "/ca.pem".
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, certs.dir());
        return text;
    }

    // A tablegate group of `lines` (after @ is replaced) that does not
    // warn about an open port.
    static std::string group_of(const std::string &lines)
    {
        return "group = tablegate\ncorehub-port = 1\nbox-deny-ip = *.*.*.*\n"
               "box-allow-ip = 127.0.0.1\n" +
               at_certs(lines);
    }

    // The texts of the log lines of `level` ("WARNING") in `log`.
    static std::vector<std::string> lines_at(const std::string &log, const std::string &level)
    {
        std::vector<std::string> found;
        // Everything up to and including the mark is dropped, so what precedes the level in a log
        // line does not enter the comparisons.
        const std::string mark = "] " + level + ": ";
        for (const std::string &line : lines_of(log)) {
            size_t at = line.find(mark);
            if (at != std::string::npos)
                found.push_back(line.substr(at + mark.size()));
        }
        return found;
    }
};

// The 1-based number of the line of `text` that sets `key`.
int line_setting(const std::string &text, const std::string &key)
{
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The blank and equals sign after the key keep "textgate-port" from matching the line of
        // "textgate-port-ssl". If no line sets the key the result is 0, which is no valid line
        // number.
        if (starts_with(lines[i], key + " ="))
            return (int)i + 1;
    }
    return 0;
}

TEST_F(TlsSettingsTest, GoodFilesMakeTheContextsOfTheLinksThatSpeakTls)
{
    struct Case {
        const char *name;
        const char *lines;
        bool frontend, core; // the contexts made
    };
    // The switches are written as true, yes, on and 1, and as false and no, so the cases also
    // cover the accepted spellings of a boolean.
    const Case cases[] = {
        {"front-end port",
         "textgate-port-ssl = true\nssl-server-cert-file = @/server.pem\n"
         "ssl-server-key-file = @/server.key\n",
         true, false},
        {"certificate and key in one file",
         "textgate-port-ssl = yes\nssl-server-cert-file = @/server.both\n"
         "ssl-server-key-file = @/server.both\n",
         true, false},
        {"mutual TLS and the core link",
         "textgate-port-ssl = on\nssl-server-cert-file = @/server.pem\n"
         "ssl-server-key-file = @/server.key\nssl-trusted-ca-file = @/ca.pem\n"
         "corehub-port-ssl = 1\nssl-client-certkey-file = @/client.both\n"
         "ssl-handshake-timeout = 3\n",
         true, true},
        {"core link verified by the system's store", "corehub-port-ssl = true\n", false, true},
        {"the keys off", "textgate-port-ssl = false\ncorehub-port-ssl = no\n", false, false},
    };
    const TablegateSettings &s = tablegate_settings;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        ASSERT_EQ(0, read(group_of(c.lines), true, &log)) << log;
        testing::internal::CaptureStderr();
        tablegate_settings_read(cfg, true);
        log = testing::internal::GetCapturedStderr();
        // These are ASSERTs because the context is handed to tls_context_is_server right after. A
        // missing one ends the test here instead of passing null on.
        ASSERT_EQ(c.frontend, s.frontend_tls != nullptr) << log;
        ASSERT_EQ(c.core, s.core_tls != nullptr) << log;
        if (c.frontend) {
            EXPECT_EQ(1, tls_context_is_server(s.frontend_tls));
        }
        if (c.core) {
            EXPECT_EQ(0, tls_context_is_server(s.core_tls));
        }
        EXPECT_EQ(std::vector<std::string>{}, lines_at(log, "WARNING")) << log;
        EXPECT_EQ(std::string::npos, log.find("not supported")) << log;
        tablegate_settings_release();
        EXPECT_EQ(nullptr, s.frontend_tls);
        EXPECT_EQ(nullptr, s.core_tls);
    }
}

TEST_F(TlsSettingsTest, AFileThatCannotServeStopsTheStartNamingItsKey)
{
    // File names in the messages are absolute, so a relative name in a case has to be completed
    // with the directory the test runs in.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    struct Case {
        const char *name;
        std::string lines;
        const char *key;    // the key refused; "" for a text of its own
        std::string reason; // after the "Bad value" line's colon, or the whole text
    };
    const std::string front = "textgate-port-ssl = true\n";
    const std::string pair = "ssl-server-cert-file = @/server.pem\nssl-server-key-file = "
                             "@/server.key\n";
    // A vector and not an array, because one more case is added below when the test does not run
    // as the super-user.
    std::vector<Case> cases = {
        {"missing certificate",
         front + "ssl-server-cert-file = @/nope.pem\nssl-server-key-file = @/server.key\n",
         "ssl-server-cert-file", "cannot open @/nope.pem: No such file or directory"},
        {"missing key",
         front + "ssl-server-cert-file = @/server.pem\nssl-server-key-file = @/nope.key\n",
         "ssl-server-key-file", "cannot open @/nope.key: No such file or directory"},
        {"key of another certificate",
         front + "ssl-server-cert-file = @/server.pem\nssl-server-key-file = @/client.key\n",
         "ssl-server-key-file",
         "the key in @/client.key does not match the certificate in @/server.pem"},
        {"key file holding the certificate only",
         front + "ssl-server-cert-file = @/server.pem\nssl-server-key-file = @/server.pem\n",
         "ssl-server-key-file", "@/server.pem holds no unencrypted private key in PEM form"},
        {"certificate file holding no certificate",
         front + "ssl-server-cert-file = @/text.pem\nssl-server-key-file = @/server.key\n",
         "ssl-server-cert-file", "@/text.pem holds no certificate in PEM form"},
        {"textgate-port-ssl without a certificate", front + "ssl-server-key-file = @/server.key\n",
         "", "'textgate-port-ssl' is set, but 'ssl-server-cert-file' is not"},
        {"textgate-port-ssl without a key", front + "ssl-server-cert-file = @/server.pem\n", "",
         "'textgate-port-ssl' is set, but 'ssl-server-key-file' is not"},
        {"textgate-port-ssl with neither", front, "",
         "'textgate-port-ssl' is set, but 'ssl-server-cert-file' is not"},
        {"textgate-port-ssl with an empty certificate name",
         front + "ssl-server-cert-file = \"\"\nssl-server-key-file = @/server.key\n", "",
         "'textgate-port-ssl' is set, but 'ssl-server-cert-file' is not"},
        {"front-end CA file holding no certificate",
         front + pair + "ssl-trusted-ca-file = @/text.pem\n", "ssl-trusted-ca-file",
         "@/text.pem holds no CA certificate in PEM form"},
        {"client certkey file without its key",
         "corehub-port-ssl = true\nssl-client-certkey-file = @/client.pem\n",
         "ssl-client-certkey-file", "@/client.pem holds no unencrypted private key in PEM form"},
        {"client certkey file missing",
         "corehub-port-ssl = true\nssl-client-certkey-file = @/nope.both\n",
         "ssl-client-certkey-file", "cannot open @/nope.both: No such file or directory"},
        {"core CA file holding no certificate",
         "corehub-port-ssl = true\nssl-trusted-ca-file = @/text.pem\n"
         "ssl-client-certkey-file = @/client.both\n",
         "ssl-trusted-ca-file", "@/text.pem holds no CA certificate in PEM form"},
        {"core CA file missing", "corehub-port-ssl = true\nssl-trusted-ca-file = @/nope.pem\n",
         "ssl-trusted-ca-file", "cannot open @/nope.pem: No such file or directory"},
        // A relative name is taken in the directory the bridge started from.
        {"relative certificate name",
         front + "ssl-server-cert-file = nope-here.pem\nssl-server-key-file = @/server.key\n",
         "ssl-server-cert-file",
         std::string("cannot open ") + cwd + "/nope-here.pem: No such file or directory"},
    };
    // Permissions do not stop the super-user from reading.
    if (geteuid() != 0)
        cases.push_back({"unreadable key",
                         front + "ssl-server-cert-file = @/server.pem\nssl-server-key-file = "
                                 "@/locked.key\n",
                         "ssl-server-key-file", "cannot open @/locked.key: Permission denied"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = group_of(c.lines);
        ASSERT_EQ(0, read(text, true));
        std::string panic = at_certs(c.reason);
        std::string re = re_literal(panic);
        // Two forms of message exist. A fault in one file is reported as a bad value with key and
        // line, while a key that is missing beside textgate-port-ssl has no line to point at, so
        // its reason is the whole text.
        if (*c.key != '\0') {
            // The value as it was made absolute, where the reason names it.
            std::string file = panic.substr(0, panic.find(':'));
            std::string value = at_certs(c.lines);
            // Cuts the file name out of the case's lines: the 3 is the length of " = ", and the
            // next statement ends the value at the newline.
            value = value.substr(value.find(std::string(c.key) + " = ") + strlen(c.key) + 3);
            value = value.substr(0, value.find('\n'));
            if (value[0] != '/')
                value = std::string(cwd) + "/" + value;
            re = re_literal("Bad value '" + value + "' for '" + c.key +
                            "' in group 'tablegate' (line " +
                            std::to_string(line_setting(text, c.key)) + " of ") +
                 "[^)]+" + re_literal("): " + panic);
        }
        // The newline at the end of the pattern pins the end of the message, so a text that goes
        // on after the expected reason fails.
        EXPECT_EXIT(tablegate_settings_read(cfg, true), testing::ExitedWithCode(1),
                    testing::ContainsRegex("PANIC: " + re + "\n"));
    }
}

TEST_F(TlsSettingsTest, KeysWithoutEffectWarnAndAreNotRead)
{
    struct Case {
        const char *name;
        const char *lines;
        std::vector<std::string> warnings;
    };
    // The texts differ by which switch is off. The CA file and the time limit serve both links, so
    // they warn just when both switches are off, while a certificate belongs to one link.
    const std::string front_off = "'textgate-port-ssl' is not: the front-end port stays plain TCP";
    const std::string core_off = "'corehub-port-ssl' is not: the core connections stay plain TCP";
    const std::string both_off =
        "neither 'textgate-port-ssl' nor 'corehub-port-ssl' is: it has no effect";
    // The files named need not even exist: nothing reads them.
    const Case cases[] = {
        {"server files without textgate-port-ssl",
         "ssl-server-cert-file = @/nope.pem\nssl-server-key-file = @/nope.key\n"
         "corehub-port-ssl = true\n",
         {"'ssl-server-cert-file' is set, but " + front_off,
          "'ssl-server-key-file' is set, but " + front_off}},
        {"certkey without corehub-port-ssl",
         "textgate-port-ssl = true\nssl-server-cert-file = @/server.pem\n"
         "ssl-server-key-file = @/server.key\nssl-client-certkey-file = @/nope.both\n",
         {"'ssl-client-certkey-file' is set, but " + core_off}},
        {"CA and time-out with both links plain",
         "ssl-trusted-ca-file = @/nope.pem\nssl-handshake-timeout = 5\ncorehub-port-ssl = off\n",
         {"'ssl-trusted-ca-file' is set, but " + both_off,
          "'ssl-handshake-timeout' is set, but " + both_off}},
        {"a CA used by the core link alone",
         "corehub-port-ssl = true\nssl-trusted-ca-file = @/ca.pem\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, read(group_of(c.lines), true));
        testing::internal::CaptureStderr();
        // Called in the test process itself, not in a child: if one of the missing files were
        // opened after all, the panic would end the whole test program.
        tablegate_settings_read(cfg, true);
        std::string log = testing::internal::GetCapturedStderr();
        // Compares number, order and wording of the warnings. The last case expects an empty list,
        // so a CA file used by one link must not warn about the other.
        EXPECT_EQ(c.warnings, lines_at(log, "WARNING")) << log;
        tablegate_settings_release();
    }
}

// The core link gets the client context and the handshake's time limit
// from the settings, and loses them at their release: a core that accepts
// the connection and never answers the handshake is given up after
// ssl-handshake-timeout.
TEST_F(TlsSettingsTest, TheCoreLinkTakesTheContextAndTheTimeOut)
{
    int port = 0;
    // The system completes TCP connections to a listening socket before accept is called. The
    // client therefore connects, sends its part of the handshake and waits for an answer that
    // nobody gives.
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, read(group_of("corehub-port-ssl = true\nssl-trusted-ca-file = @/ca.pem\n"
                               "ssl-handshake-timeout = 1\n"),
                      true));
    testing::internal::CaptureStderr();
    tablegate_settings_read(cfg, true);
    testing::internal::GetCapturedStderr();

    struct Attempt {
        std::string log;
        double took;
        bool connected;
    };
    auto attempt = [&] {
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        // The listener's port is passed directly, so the corehub-port of 1 in the configuration
        // plays no part. What is taken from the settings is the client context and the time limit.
        Connection *conn = connect_to_corehub_real(octstr_imm("127.0.0.1"), port, 1, nullptr);
        // The time is taken first, before the capture is closed and the connection cleaned up, so
        // that it covers the attempt alone.
        Attempt a{"", seconds_since(start), conn != nullptr};
        a.log = testing::internal::GetCapturedStderr();
        conn_destroy(conn);
        // Takes the finished attempt's connection off the listener's queue, so that the next
        // attempt does not share the queue with a stale one.
        int core = accept(listener, nullptr, nullptr);
        if (core >= 0)
            close(core);
        return a;
    };
    const std::string failed = "Could not connect to corehub at 127.0.0.1 port " +
                               std::to_string(port) + ": TLS handshake failed: ";
    Attempt configured = attempt();
    EXPECT_FALSE(configured.connected);
    std::vector<std::string> errors = lines_at(configured.log, "ERROR");
    // Must hold before errors[0] is read. It also requires that a failed attempt logs one error
    // and not several.
    ASSERT_EQ(1u, errors.size()) << configured.log;
    EXPECT_TRUE(starts_with(errors[0], failed + "no TLS handshake within 1")) << errors[0];
    // The limit is 1 second. The lower bound leaves a little room for clock rounding yet proves
    // that the limit was waited for, and the upper one allows for a slow machine.
    EXPECT_GE(configured.took, 0.9);
    EXPECT_LT(configured.took, 3.0);

    // The same call is made again with nothing changed but the release, so a different error below
    // can come from the lost context alone.
    tablegate_settings_release();
    Attempt released = attempt();
    EXPECT_FALSE(released.connected);
    EXPECT_EQ(std::vector<std::string>{failed + "no TLS client context is configured"},
              lines_at(released.log, "ERROR"));
    // Well under the 1 second limit: without a context the attempt must fail at once and not wait
    // for a handshake.
    EXPECT_LT(released.took, 0.5);
    close(listener);
}

} // namespace
