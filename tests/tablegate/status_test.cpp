// The status module's figures: the declared metrics against README.md's
// table of metrics (each one documented with its type and labels, nothing
// documented that is not declared) and against the naming rules of the
// exposition format; the /metrics rendering of what the modules count (a
// relayed message under its own kind, a log failure under the cause its
// error text names, a log row under its direction word), the sampled series
// left out while they have no value, and every family announced once with
// its HELP and TYPE before its series.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"
#include "tests/support/testutil.h"

namespace {

// The settings as a test sets them: read-only to the modules, written here
// the way start-up writes them before any thread reads them.
TablegateSettings &test_settings() { return const_cast<TablegateSettings &>(tablegate_settings); }

// The library, up for every test of the program.
class Library : public ::testing::Environment {
public:
    void SetUp() override { basekit_init(); }
    void TearDown() override { basekit_shutdown(); }
};
const auto *library = ::testing::AddGlobalTestEnvironment(new Library);

// The label names of each set, by set.
#define METRIC_SET(set, label) constexpr const char *set##_label = label;
#include "tablegate/metrics-decl.h"

struct Declared {
    std::string name;
    std::string type;
    std::string labels; // comma-separated, in their order on a series
};

const std::vector<Declared> declared = {
#define METRIC(record, field, type, name, help) {name, #type, ""},
#define METRIC_BY(record, field, type, name, help, set) {name, #type, set##_label},
#define METRIC_BY2(record, field, type, name, help, set1, set2)                                    \
    {name, #type, std::string(set1##_label) + "," + set2##_label},
#define METRIC_SAMPLED(type, name, help, reader) {name, #type, ""},
#define METRIC_INFO(name, help, label, text) {name, "gauge", label},
#include "tablegate/metrics-decl.h"
};

const std::vector<std::string> helps = {
#define METRIC(record, field, type, name, help) help,
#define METRIC_BY(record, field, type, name, help, set) help,
#define METRIC_BY2(record, field, type, name, help, set1, set2) help,
#define METRIC_SAMPLED(type, name, help, reader) help,
#define METRIC_INFO(name, help, label, text) help,
#include "tablegate/metrics-decl.h"
};

// README.md's table of metrics: name -> (type, labels) from each row's
// first two cells, where the first names one or more metrics in backticks,
// each with its label names in braces.
std::map<std::string, Declared> readme_metrics(std::vector<std::string> *twice)
{
    std::map<std::string, Declared> out;
    // CTest names the source tree; by hand, run from it or set the variable.
    const char *dir = getenv("TABLEGATE_SOURCE_DIR");
    std::string readme = std::string(dir != nullptr ? dir : ".") + "/README.md";
    const Pattern row("[|] (`tablegate_[^|]*) [|] ([a-z]+) [|].*");
    const Pattern entry("(tablegate_[a-z_]+)([{]([a-z_,]+)[}])?");
    for (const std::string &line : lines_of_file(readme)) {
        std::vector<std::string> m;
        if (!row.match(line, &m))
            continue;
        // The cell's backticked words, each a metric with its labels.
        std::string cell = m[1], type = m[2];
        for (size_t open = cell.find('`'); open != std::string::npos;) {
            size_t close = cell.find('`', open + 1);
            if (close == std::string::npos)
                break;
            std::vector<std::string> g;
            if (entry.match(cell.substr(open + 1, close - open - 1), &g)) {
                Declared d{g[1], type, g[3]};
                if (out.count(d.name))
                    twice->push_back(d.name);
                out[d.name] = d;
            }
            open = cell.find('`', close + 1);
        }
    }
    return out;
}

TEST(MetricsDeclaration, EveryDeclaredMetricIsInTheReadmeTableAndNothingElseIs)
{
    std::vector<std::string> twice;
    std::map<std::string, Declared> readme = readme_metrics(&twice);
    ASSERT_FALSE(readme.empty()) << "no table of metrics found in README.md (is "
                                    "TABLEGATE_SOURCE_DIR the source tree?)";
    EXPECT_TRUE(twice.empty()) << "metrics in more than one row of README.md: " << twice[0];
    std::set<std::string> names;
    for (const Declared &d : declared) {
        names.insert(d.name);
        auto row = readme.find(d.name);
        if (row == readme.end()) {
            ADD_FAILURE() << d.name << " is declared but not in README.md's table";
            continue;
        }
        EXPECT_EQ(row->second.type, d.type) << d.name;
        EXPECT_EQ(row->second.labels, d.labels) << d.name;
    }
    for (const auto &[name, row] : readme)
        EXPECT_TRUE(names.count(name)) << name << " is in README.md's table but not declared";
}

TEST(MetricsDeclaration, EveryMetricTheRulesAndTheManualPageNameIsDeclared)
{
    // An alerting rule on a metric that is not served never fires.
    std::set<std::string> names;
    for (const Declared &d : declared)
        names.insert(d.name);
    const char *dir = getenv("TABLEGATE_SOURCE_DIR");
    std::string root = dir != nullptr ? dir : ".";
    for (const char *file : {"contrib/prometheus/tablegate-alerts.yml",
                             "contrib/prometheus/tablegate-alerts.test.yml", "doc/tablegate.8"}) {
        std::string text = read_file(root + "/" + file);
        ASSERT_FALSE(text.empty()) << file;
        for (size_t at = text.find("tablegate_"); at != std::string::npos;) {
            size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
            std::string name = text.substr(at, end == std::string::npos ? end : end - at);
            if (name != "tablegate_") { // "tablegate_*": every metric
                EXPECT_TRUE(names.count(name)) << file << " names " << name;
            }
            at = text.find("tablegate_", at + name.size());
        }
    }
}

TEST(MetricsDeclaration, NamesAndHelpsFollowTheExpositionRules)
{
    const Pattern name_rule("tablegate_[a-z][a-z0-9_]*[a-z0-9]");
    std::set<std::string> seen;
    ASSERT_EQ(helps.size(), declared.size());
    for (size_t i = 0; i < declared.size(); ++i) {
        const Declared &d = declared[i];
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(name_rule.match(d.name));
        EXPECT_TRUE(seen.insert(d.name).second) << "declared twice";
        bool total = d.name.size() > 6 && d.name.compare(d.name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, d.type == "counter") << "counters, and only they, end in _total";
        EXPECT_TRUE(d.type == "counter" || d.type == "gauge");
        ASSERT_FALSE(helps[i].empty());
        EXPECT_EQ(helps[i].back(), '.');
        EXPECT_EQ(helps[i].find('\n'), std::string::npos);
    }
}

// A parsed exposition: the families in order with their HELP and TYPE, and
// every series with its value. A line out of place fails the test.
struct Exposition {
    std::vector<std::string> families;
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> series; // "name{labels}" -> value
};

Exposition render(void)
{
    Octstr *text = status_render_metrics();
    std::string body = str(text);
    octstr_destroy(text);
    Exposition e;
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    const Pattern help("# HELP ([a-z_]+) .+");
    const Pattern type("# TYPE ([a-z_]+) (counter|gauge)");
    const Pattern sample("([a-z_]+)([{][^}]*[}])? (-?[0-9]+([.][0-9]{3})?)");
    std::string expect_type; // the family whose TYPE must come next
    for (const std::string &line : lines_of(body)) {
        std::vector<std::string> m;
        if (help.match(line, &m)) {
            EXPECT_TRUE(expect_type.empty()) << line;
            expect_type = m[1];
            EXPECT_FALSE(e.types.count(expect_type)) << "announced twice: " << line;
            e.families.push_back(expect_type);
        } else if (type.match(line, &m)) {
            EXPECT_EQ(m[1], expect_type) << line;
            e.types[m[1]] = m[2];
            expect_type.clear();
        } else if (sample.match(line, &m)) {
            EXPECT_TRUE(expect_type.empty()) << line;
            EXPECT_FALSE(e.families.empty()) << line;
            if (!e.families.empty()) {
                EXPECT_EQ(m[1], e.families.back()) << "series outside its family: " << line;
            }
            EXPECT_FALSE(e.series.count(m[1] + m[2])) << line;
            e.series[m[1] + m[2]] = m[3];
        } else {
            ADD_FAILURE() << "not an exposition line: " << line;
        }
    }
    return e;
}

long value_of(const Exposition &e, const std::string &series)
{
    auto it = e.series.find(series);
    if (it == e.series.end()) {
        ADD_FAILURE() << "no series " << series;
        return -1;
    }
    return std::stol(it->second);
}

TEST(MetricsRendering, EveryFamilyIsAnnouncedOnceWithItsDeclaredType)
{
    Exposition e = render();
    std::map<std::string, std::string> types;
    for (const Declared &d : declared)
        types[d.name] = d.type;
    for (const std::string &family : e.families) {
        ASSERT_TRUE(types.count(family)) << family << " is served but not declared";
        EXPECT_EQ(e.types.at(family), types[family]) << family;
    }
    // Served in the order of the declaration.
    std::vector<std::string> order;
    for (const Declared &d : declared) {
        if (e.types.count(d.name))
            order.push_back(d.name);
    }
    EXPECT_EQ(e.families, order);
}

TEST(MetricsRendering, RelayedMessagesAreCountedUnderTheirKindAndDirection)
{
    struct Case {
        MsgKind kind;
        int dir;
        const char *series;
    } cases[] = {
        {heartbeat, TO_CORE,
         R"(tablegate_relay_messages_total{direction="to_core",kind="heartbeat"})"},
        {admin, TO_CORE, R"(tablegate_relay_messages_total{direction="to_core",kind="admin"})"},
        {sms, TO_FRONTEND, R"(tablegate_relay_messages_total{direction="to_frontend",kind="sms"})"},
        {ack, TO_FRONTEND, R"(tablegate_relay_messages_total{direction="to_frontend",kind="ack"})"},
        {wdp_datagram, TO_CORE,
         R"(tablegate_relay_messages_total{direction="to_core",kind="wdp_datagram"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.series);
        const char *bytes = c.dir == TO_CORE
                                ? R"(tablegate_relay_bytes_total{direction="to_core"})"
                                : R"(tablegate_relay_bytes_total{direction="to_frontend"})";
        Exposition before = render();
        Msg *msg = msg_create(c.kind);
        status_count_relayed(c.dir, msg, 40);
        msg_destroy(msg);
        Exposition after = render();
        // This series grows by one, its direction's bytes by 40, and no
        // other relay series moves.
        for (const auto &[series, value] : after.series) {
            if (series.rfind("tablegate_relay_", 0) != 0)
                continue;
            long grew = std::stol(value) - value_of(before, series);
            EXPECT_EQ(grew, series == c.series ? 1 : series == bytes ? 40 : 0) << series;
        }
    }
}

TEST(MetricsRendering, LogFailuresAreCountedUnderTheCauseTheirErrorNames)
{
    struct Case {
        const char *error;
        const char *cause;
    } cases[] = {
        {"database is locked", "busy"},
        {"Lock wait timeout exceeded; BUSY", "busy"},
        {"database or disk is full", "full"},
        {"disk I/O error", "io"},
        {"no space left on disk", "io"},
        {"syntax error near \"x\"", "other"},
        {nullptr, "other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error != nullptr ? c.error : "(no error text)");
        std::string series =
            std::string("tablegate_log_write_failures_total{cause=\"") + c.cause + "\"}";
        long before = value_of(render(), series);
        status_count_log_failure(c.error);
        EXPECT_EQ(value_of(render(), series), before + 1);
    }
}

TEST(MetricsRendering, LogRowsAreCountedUnderTheirDirectionWord)
{
    struct Case {
        const char *momt;
        const char *label;
    } cases[] = {{"MO", "MO"}, {"MT", "MT"}, {"DLR", "DLR"}, {"XX", "MT"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.momt);
        std::string series =
            std::string("tablegate_log_rows_written_total{momt=\"") + c.label + "\"}";
        long before = value_of(render(), series);
        Octstr *momt = octstr_create(c.momt);
        status_count_log_row(momt);
        octstr_destroy(momt);
        EXPECT_EQ(value_of(render(), series), before + 1);
    }
}

// A committed batch counts each log row under its own direction word,
// whatever the words around it (runs of one word, words changing from row
// to row, a settlement's row with no word, which is MT), and no row for a
// settlement without a log row; one batch in all.
TEST(MetricsRendering, ABatchCountsEachRowUnderItsOwnDirectionWord)
{
    Octstr *dlr = octstr_create("DLR"); // equal text, another string
    struct Entry {
        const Octstr *momt;
        bool logged;
    } entries[] = {{octstr_imm("MO"), true},
                   {octstr_imm("MO"), true},
                   {octstr_imm("MT"), true},
                   {octstr_imm("MO"), true},
                   {nullptr, true},
                   {nullptr, false},
                   {dlr, true},
                   {octstr_imm("DLR"), true},
                   {octstr_imm("MO"), false},
                   {octstr_imm("MO"), true}};
    List *rows = gwlist_create();
    std::vector<StoreRow> storage(sizeof entries / sizeof entries[0]);
    Msg *msg = msg_create(sms);
    for (size_t i = 0; i < storage.size(); ++i) {
        storage[i] = {static_cast<long>(i), entries[i].logged ? 0 : 1,
                      entries[i].logged ? msg : nullptr, entries[i].momt};
        gwlist_append(rows, &storage[i]);
    }
    auto series = [](const char *label) {
        return std::string("tablegate_log_rows_written_total{momt=\"") + label + "\"}";
    };
    Exposition before = render();
    status_count_log_batch(rows);
    Exposition after = render();
    EXPECT_EQ(value_of(after, series("MO")), value_of(before, series("MO")) + 4);
    EXPECT_EQ(value_of(after, series("MT")), value_of(before, series("MT")) + 2);
    EXPECT_EQ(value_of(after, series("DLR")), value_of(before, series("DLR")) + 2);
    EXPECT_EQ(value_of(after, "tablegate_log_batches_committed_total"),
              value_of(before, "tablegate_log_batches_committed_total") + 1);
    gwlist_destroy(rows, nullptr);
    msg_destroy(msg);
    octstr_destroy(dlr);
}

TEST(MetricsRendering, SampledSeriesAreLeftOutUntilTheyHaveAValue)
{
    // The sampler has not run: the insert table's figures are unknown, and
    // the core has sent the feeder nothing yet.
    Exposition e = render();
    EXPECT_FALSE(e.types.count("tablegate_insert_table_rows"));
    EXPECT_FALSE(e.types.count("tablegate_insert_table_oldest_row_age_seconds"));
    EXPECT_FALSE(e.types.count("tablegate_core_last_message_age_seconds"));
    EXPECT_EQ(value_of(e, "tablegate_store_up"), 0);
    EXPECT_EQ(value_of(e, "tablegate_store_last_check_timestamp_seconds"), 0);

    status_note_core_message();
    e = render();
    ASSERT_TRUE(e.series.count("tablegate_core_last_message_age_seconds"));
    EXPECT_TRUE(full_match(e.series["tablegate_core_last_message_age_seconds"], "0\\.[0-9]{3}"));

    test_settings().ack_window = 17;
    EXPECT_EQ(value_of(render(), "tablegate_feeder_ack_window"), 17);
    test_settings().ack_window = 0;
}

// The SIGQUIT report's six lines, as written to a log file of its own.
std::vector<std::string> report(void)
{
    std::string path = make_scratch_dir("status_report") + "/report.log";
    int idx = log_open(path.c_str(), 0, 0);
    EXPECT_GE(idx, 0);
    status_report();
    log_close_all();
    const Pattern figures(
        ".* INFO: ((Feeder|Insert table|Core link|Relays|Log table|Process): .*)");
    std::vector<std::string> out;
    for (const std::string &line : lines_of_file(path)) {
        std::vector<std::string> m;
        if (figures.match(line, &m))
            out.push_back(m[1]);
    }
    return out;
}

TEST(StatusReport, SumsTheLabelledFamiliesAndNamesTheirParts)
{
    feeder_counters.dropped[DROP_CHARSET] += 1;
    feeder_counters.dropped[DROP_TIME] += 2;
    feeder_counters.dropped[DROP_OVERSIZED] += 4;
    feeder_counters.acked[NACK_REFUSED_FOR_NOW] += 5;
    for (MsgKind kind : {heartbeat, admin, sms, ack, wdp_datagram}) {
        Msg *msg = msg_create(kind);
        status_count_relayed(TO_CORE, msg, 10);
        status_count_relayed(TO_FRONTEND, msg, 100);
        status_count_relayed(TO_FRONTEND, msg, 100);
        msg_destroy(msg);
    }
    status_count_log_failure("database is locked");
    status_count_log_failure("disk I/O error");
    status_init();
    test_settings().ack_window = 9;
    std::vector<std::string> lines = report();
    test_settings().ack_window = 0;
    ASSERT_EQ(lines.size(), 6u);
    const FeederCounters &f = feeder_counters;
    const BridgeCounters &c = bridge_counters;
    char want[512];
    snprintf(want, sizeof want,
             "Feeder: %ld rows sent, acknowledged %ld/%ld/%ld/%ld (nack 0/1/2/3), %ld dropped "
             "(%ld charset, %ld time, %ld oversized), %ld in flight (window 9)",
             f.sent.load(), f.acked[0].load(), f.acked[1].load(), f.acked[2].load(),
             f.acked[3].load(), f.dropped[0] + f.dropped[1] + f.dropped[2], f.dropped[0].load(),
             f.dropped[1].load(), f.dropped[2].load(), f.in_flight.load());
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(f.acked[2].load(), 5);
    EXPECT_EQ(lines[1], "Insert table: rows not counted (the status port is off, or the count "
                        "failed)");
    EXPECT_TRUE(full_match(lines[2], "Core link: not connected, [0-9]+ connects, [0-9]+ "
                                     "disconnects, (no message yet|last message [0-9.]+ s ago)"))
        << lines[2];
    long to_core = 0, to_frontend = 0;
    for (int k = 0; k < RELAY_KINDS; ++k) {
        to_core += c.relayed[TO_CORE][k].load();
        to_frontend += c.relayed[TO_FRONTEND][k].load();
    }
    EXPECT_GE(to_frontend, 10);
    snprintf(want, sizeof want,
             "Relays: 0 front-ends connected, 0 accepted, 0 refused; %ld messages (%ld bytes) to "
             "the core, %ld messages (%ld bytes) to front-ends",
             to_core, c.relayed_bytes[TO_CORE].load(), to_frontend,
             c.relayed_bytes[TO_FRONTEND].load());
    EXPECT_EQ(lines[3], want);
    snprintf(want, sizeof want,
             "Log table: %ld MO, %ld MT, %ld DLR rows written in %ld batches, 0 queued, %ld write "
             "failures, 0 rows refused, 0 acknowledgements withheld",
             c.log_rows[0].load(), c.log_rows[1].load(), c.log_rows[2].load(), c.log_batches.load(),
             c.log_failures[0] + c.log_failures[1] + c.log_failures[2] + c.log_failures[3]);
    EXPECT_EQ(lines[4], want);
    EXPECT_TRUE(full_match(lines[5], "Process: [1-9][0-9]* kB resident, [1-9][0-9]* threads, up "
                                     "[0-9] s"))
        << lines[5];
}

} // namespace
