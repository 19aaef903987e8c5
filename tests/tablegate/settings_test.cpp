// The bridge's declared keys: each is documented in the README's table of
// its group, the manual page's section of its group and the example of its
// group; the grammar accepts exactly the declared keys (the connection
// groups' own keys with the bridge's hooks only); the settings take their
// defaults, read what is set and refuse bad values; the connection keys
// are read by their declared rule and default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/list.h"
#include "basekit/octstr.h"
#include "tablegate/grammar.h"
#include "tablegate/settings.h"
#include "tests/support/testutil.h"

namespace {

struct DeclaredKey {
    std::string group;
    std::string name;
};

std::vector<DeclaredKey> declared_keys()
{
    std::vector<DeclaredKey> keys;
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning) keys.push_back({"tablegate", name});
#define CONNECTION_KEY(group, name, kind, rule, deflt, meaning) keys.push_back({group, name});
#include "tablegate/settings-decl.h"
    return keys;
}

std::string source_path(const std::string &name)
{
    const char *dir = getenv("TABLEGATE_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The keys named in the first column of the README's table of `group`: the
// first table after the line that introduces "The `GROUP` group".
std::string readme_table(const std::vector<std::string> &lines, const std::string &group)
{
    const std::string intro = "The `" + group + "` group";
    size_t i = 0;
    while (i < lines.size() && !starts_with(lines[i], intro))
        ++i;
    while (i < lines.size() && !starts_with(lines[i], "| Key |"))
        ++i;
    std::string first_cells;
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
    for (++i; i < lines.size() && !starts_with(lines[i], ".S"); ++i) {
        if (!starts_with(lines[i], ".B ") && !starts_with(lines[i], ".BR "))
            continue;
        std::string line =
            std::regex_replace(lines[i].substr(lines[i].find(' ')), std::regex(R"(\\-)"), "-");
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
    std::regex named("(^|[^a-z0-9-])" + key + "($|[^a-z0-9-])");
    bool inside = false;
    for (const std::string &line : lines) {
        if (line == "group = " + group)
            inside = true;
        else if (line.empty())
            inside = false;
        else if (inside && std::regex_search(line, named))
            return true;
    }
    return false;
}

TEST(DeclaredKeys, EachIsDocumentedInTheReadmeTheManualPageAndTheExamples)
{
    const std::vector<std::string> readme = lines_of_file(source_path("README.md"));
    const std::vector<std::string> man = lines_of_file(source_path("doc/tablegate.8"));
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
        if (readme_table(readme, key.group).find("`" + key.name + "`") == std::string::npos)
            missing += where + "not in the README's table of the group\n";
        std::vector<std::string> words = man_words(man, key.group);
        if (std::find(words.begin(), words.end(), key.name) == words.end())
            missing += where + "not in the manual page's section of the group\n";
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
    BasekitScope scope;
    std::string dir = make_scratch_dir("settings");
    Cfg *cfg = nullptr;
    bool hooked = false;

    ~ConfigurationTest() override
    {
        tablegate_settings_release();
        cfg_destroy(cfg);
    }

    int read(const std::string &content, bool hooks, std::string *log = nullptr)
    {
        cfg_destroy(cfg);
        const std::string file = dir + "/tablegate.conf";
        std::ofstream(file) << content;
        Os name(file);
        cfg = cfg_create(name);
        EXPECT_TRUE(hooks || !hooked) << "the bridge's hooks stay once added";
        if (hooks && !hooked)
            cfg_add_hooks(tablegate_is_allowed_in_group, tablegate_is_single_group);
        hooked = hooked || hooks;
        testing::internal::CaptureStderr();
        int ret = cfg_read(cfg);
        std::string err = testing::internal::GetCapturedStderr();
        if (log != nullptr)
            *log = err;
        return ret;
    }

    CfgGroup *first(const char *group)
    {
        List *groups = cfg_get_multi_group(cfg, octstr_imm(group));
        CfgGroup *grp = static_cast<CfgGroup *>(gwlist_get(groups, 0));
        gwlist_destroy(groups, nullptr);
        return grp;
    }
};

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
        std::string group = c.group_text + 8;
        group = group.substr(0, group.find('\n'));
        EXPECT_NE(std::string::npos,
                  log.find("Group '" + group + "' may not contain field '" + c.refused_key + "'."))
            << log;
    }

    // Every declared key of the bridge's group is accepted there.
    std::string all = "group = tablegate\n";
    for (const DeclaredKey &key : declared_keys()) {
        if (key.group == "tablegate")
            all += key.name + " = 1\n";
    }
    std::string log;
    EXPECT_EQ(0, read(all, true, &log)) << log;
}

TEST_F(ConfigurationTest, SettingsTakeTheirDefaultsAndTheValuesSet)
{
    ASSERT_EQ(0, read("group = tablegate\ncorehub-port = 13001\n", true));
    testing::internal::CaptureStderr();
    tablegate_settings_read(cfg, true);
    testing::internal::GetCapturedStderr();
    const TablegateSettings &s = tablegate_settings;
    EXPECT_EQ(13001, s.corehub_port);
    EXPECT_EQ("localhost", str(s.corehub_host));
    EXPECT_EQ(13005, s.textgate_port);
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
    tablegate_settings_release();
    EXPECT_EQ(nullptr, s.corehub_host);
    EXPECT_EQ(nullptr, s.status_interface);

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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_EQ(0, read(std::string("group = tablegate\n") + c.lines, true));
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
    EXPECT_EQ(60, connection_integer(first("pgsql-connection"), "claim-timeout"));
    EXPECT_EQ(9, connection_integer(first("mysql-connection"), "claim-timeout"));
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
    EXPECT_EQ(0u, text.find("#\n#  Single Group\n#\ngroup = tablegate\n")) << text;
    EXPECT_NE(std::string::npos, text.find("#\n#  Multi Group\n#\ngroup = mysql-connection\n"))
        << text;
    const std::string tail = " = <please consult user doc>\n\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));

    // Read back, each declared key is set in a group of its name.
    std::string log;
    ASSERT_EQ(0, read(text, true, &log)) << log;
    for (const DeclaredKey &key : declared_keys()) {
        SCOPED_TRACE(key.group + " " + key.name);
        CfgGroup *grp = key.group == "tablegate"
                            ? cfg_get_single_group(cfg, octstr_imm("tablegate"))
                            : first(key.group.c_str());
        ASSERT_NE(nullptr, grp);
        Os value(cfg_get(grp, octstr_imm(key.name.c_str())));
        EXPECT_EQ("<please consult user doc>", value.p != nullptr ? str(value) : "(unset)");
    }
}

} // namespace
