// The status module: the counters (see status.h), the sampler thread that
// keeps the insert table's depth and the store's answer cached, the status
// port's two pages and the SIGQUIT report. Threads touching this file:
// every bridge thread (counting), the sampler ("tablegate:status_sampler"),
// the HTTP server's polling thread (rendering) and main (start, stop and
// the report). /metrics is expanded from tablegate/metrics-decl.h: each
// plain or labelled series reads its counter field, each sampled one its
// reader below.
#include "tablegate/status.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "basekit/gwthread.h"
#include "basekit/http.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/logwriter.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

#ifndef TABLEGATE_VERSION
#define TABLEGATE_VERSION "unknown"
#endif

// The METRIC macros below paste a record's name to "_counters" to reach these objects, so renaming
// either breaks the expansion. Their fields are read one by one without a lock, so a page may mix
// figures from slightly different moments.
FeederCounters feeder_counters;
BridgeCounters bridge_counters;

namespace {

// How often the sampler counts the insert table's rows.
constexpr double SAMPLE_SECONDS = 5.0;

// The texts of each label set's values, by code, and its label name.
#define METRIC_SET(set, label)                                                                     \
    constexpr const char *set##_label = label;                                                     \
    constexpr const char *const set##_texts[] = {
// The code is dropped, so a text is tied to its code by position alone: the values of a set must
// be declared in the order of their codes, or counts appear under the wrong label.
#define METRIC_VALUE(code, text) text,
// The assertion catches a missing or surplus text, but not two texts that have changed places.
#define METRIC_SET_END(set, count)                                                                 \
    }                                                                                              \
    ;                                                                                              \
    static_assert(sizeof set##_texts / sizeof *set##_texts == count);
#include "tablegate/metrics-decl.h"

// status_count_relayed uses the message type directly as an index into the relay counters, so the
// two enumerations must number their kinds alike. Two of the codes are compared here.
static_assert((int)RELAY_wdp_datagram == (int)wdp_datagram &&
                  (int)RELAY_heartbeat == (int)heartbeat,
              "the relay kinds follow the message codes");

// What the sampler found; written by the sampler only.
struct Sample {
    std::atomic<long> insert_rows{-1};  // -1: not counted yet, or failed
    std::atomic<long> oldest_time{0};   // smallest positive `time`; 0: none
    std::atomic<int> store_answered{0}; // the last count succeeded
    std::atomic<long> checked_at{0};    // unix seconds of the last count; 0: none
};
// Each field is atomic, but the set is not: a reader may see a new row count beside the previous
// oldest time. The readers below therefore test each value they use.
Sample sample;

// Set by status_stop and cleared by status_start, so the module can be started again after a stop.
std::atomic<bool> sampler_stop{false};
// -1 means that no sampler runs; status_stop tests it before joining.
long sampler_thread = -1;
HttpServer *server = nullptr;
long start_time = 0;
// Scrapes served, and the time the bridge spent rendering them.
std::atomic<long> scrapes{0};
std::atomic<long> scrape_ns{0};

// The monotonic clock does not jump when the system time is set, so differences are true
// durations, but its values are not dates. 12 s and 345678901 ns give 12345.
long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// For short spans such as rendering a page, which in whole milliseconds would often round down to
// 0.
long monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// The index found is both the LogDirection code and the slot in log_rows, as the texts are in code
// order.
int momt_index(const Octstr *momt)
{
    for (int i = 0; i < LOG_DIRECTIONS; ++i) {
        if (octstr_str_compare(momt, LogDirection_texts[i]) == 0)
            return i;
    }
    // An unknown word is counted as MT rather than lost, so the sum over the directions still
    // matches the rows counted.
    return LOG_MT;
}

// Runs once on the thread that calls status_start, before the sampler exists, and afterwards on
// the sampler alone, so there are never two writers at once.
void take_sample(void)
{
    const TableStoreOps *store = tablegate_settings.store;
    // Without a store, or with one that cannot count its rows, the sample keeps its initial values
    // and the row series are left out of /metrics.
    if (store == nullptr || !store_has_insert_depth(store))
        return;
    long oldest = 0;
    long rows = store_insert_depth(store, &oldest);
    sample.insert_rows.store(rows);
    // An empty table or a failed count has no oldest row. A count of -1 stores rows -1, oldest 0
    // and answered 0.
    sample.oldest_time.store(rows > 0 ? oldest : 0);
    sample.store_answered.store(rows >= 0 ? 1 : 0);
    // Set after a failed count too: this is how status_health tells a store that did not answer
    // from one not yet asked.
    sample.checked_at.store((long)time(nullptr));
}

// The flag is tested once per round; status_stop cuts the sleep short with a wakeup, so a stop
// need not wait out the five seconds.
void status_sampler(void *)
{
    while (!sampler_stop.load()) {
        take_sample();
        gwthread_sleep(SAMPLE_SECONDS);
    }
}

// Resident memory (bytes) and threads of this process, from /proc; -1 when
// unknown.
void process_figures(long *rss_bytes, long *threads)
{
    *rss_bytes = -1;
    *threads = -1;
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        long value;
        // A blank in the format matches any run of blanks and tabs, which the file puts before the
        // number. A line with 2048 kB gives 2097152 bytes.
        if (sscanf(line, "VmRSS: %ld kB", &value) == 1)
            *rss_bytes = value * 1024;
        else if (sscanf(line, "Threads: %ld", &value) == 1)
            *threads = value;
    }
    fclose(f);
}

// The seconds since the feeder last heard the core; -1 when never.
double core_silence_seconds(void)
{
    // 0 stands for "no message yet"; status_note_core_message stores the monotonic time, so the
    // difference must be taken on that same clock.
    long last = bridge_counters.core_last_message_ms.load();
    if (last == 0)
        return -1;
    return (double)(monotonic_ms() - last) / 1000.0;
}

// Called once per family, before its series: the labelled macros call it outside their loops,
// since the text format allows one HELP and one TYPE line per name.
void header(Octstr *out, const char *name, const char *type, const char *help)
{
    octstr_format_append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The two overloads let METRIC_SAMPLED print either type a reader returns: a long as a whole
// number, a double with three decimals (1.5 as "1.500").
void series(Octstr *out, const char *name, long value)
{
    octstr_format_append(out, "%s %ld\n", name, value);
}

void series(Octstr *out, const char *name, double value)
{
    octstr_format_append(out, "%s %.3f\n", name, value);
}

// The sum of a labelled family's series.
template <int N> long total(const std::atomic<long> (&values)[N])
{
    // The array's length comes from its type, so a family that grows is still summed whole. For
    // the two-dimensional relay counters the caller passes one direction's row.
    long sum = 0;
    for (const std::atomic<long> &value : values)
        sum += value.load();
    return sum;
}

// What a scrape reads once for all the series that need it.
struct Scrape {
    // Taken once when the scrape begins, so all ages on one page or report are measured from the
    // same moment.
    long now = (long)time(nullptr);
    long rss_bytes = -1;
    long threads = -1;
    bool process_read = false;

    void read_process()
    {
        // The flag is set even when /proc could not be read, so memory and threads cost one
        // reading per scrape, and a failure is not tried again until the next.
        if (!process_read)
            process_figures(&rss_bytes, &threads);
        process_read = true;
    }
};

// The readers of the sampled series: each gives the value, or nothing when
// the series is to be left out of this scrape.
std::optional<long> read_ack_window(Scrape &) { return tablegate_settings.ack_window; }

std::optional<long> read_insert_rows(Scrape &)
{
    long rows = sample.insert_rows.load();
    return rows >= 0 ? std::optional<long>(rows) : std::nullopt;
}

std::optional<long> read_oldest_row_age(Scrape &s)
{
    long oldest = sample.oldest_time.load();
    // Both tests are needed: the count may have failed, or succeeded on a table without a positive
    // time. With the oldest row at 1000 and now at 1060 the age is 60.
    if (sample.insert_rows.load() < 0 || oldest <= 0)
        return std::nullopt;
    return s.now - oldest;
}

// Given in every scrape, unlike the row count: 0 before the first count and after a failed one, so
// the series does not vanish when the store is down.
std::optional<long> read_store_up(Scrape &) { return (long)sample.store_answered.load(); }

std::optional<long> read_store_checked_at(Scrape &) { return sample.checked_at.load(); }

std::optional<double> read_core_silence(Scrape &)
{
    double silence = core_silence_seconds();
    return silence >= 0 ? std::optional<double>(silence) : std::nullopt;
}

std::optional<long> read_log_queued(Scrape &) { return logwriter_queued(); }

std::optional<long> read_start_time(Scrape &) { return start_time; }

std::optional<long> read_resident_bytes(Scrape &s)
{
    s.read_process();
    return s.rss_bytes >= 0 ? std::optional<long>(s.rss_bytes) : std::nullopt;
}

std::optional<long> read_threads(Scrape &s)
{
    s.read_process();
    return s.threads >= 0 ? std::optional<long>(s.threads) : std::nullopt;
}

std::optional<long> read_scrapes(Scrape &) { return scrapes.load(); }

std::optional<double> read_scrape_seconds(Scrape &) { return (double)scrape_ns.load() / 1e9; }

// The status port follows the same address lists as the box settings; changing those keys changes
// who may read the status too.
bool admit(const Octstr *ip, void *)
{
    const TablegateSettings &settings = tablegate_settings;
    if (is_allowed_ip(settings.box_allow_ip, settings.box_deny_ip, ip))
        return true;
    log_warning(0, "Status connection from <%s> refused: address not allowed", octstr_get_cstr(ip));
    return false;
}

// Paths are compared whole, so "/metrics/" gets the 404. HEAD takes the same way as GET and builds
// the body as well.
int handle(const char *method, const char *path, const char **content_type, Octstr **body, void *)
{
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        *body = octstr_create("only GET is served\n");
        return 405;
    }
    if (strcmp(path, "/metrics") == 0) {
        // The time and the scrape are added after rendering, so a page shows the scrapes completed
        // before it, not itself.
        long began = monotonic_ns();
        *content_type = "text/plain; version=0.0.4; charset=utf-8";
        *body = status_render_metrics();
        scrape_ns += monotonic_ns() - began;
        scrapes++;
        return 200;
    }
    if (strcmp(path, "/health") == 0) {
        *content_type = "application/json";
        return status_health(body);
    }
    *body = octstr_create("not found: the status port serves /metrics and /health\n");
    return 404;
}

} // namespace

void status_count_log_batch(const List *rows)
{
    // Counted here and added once per direction: a batch holds thousands
    // of rows, mostly of one direction word (an immutable string, so a row
    // with the word of the row before needs no comparison).
    long counts[LOG_DIRECTIONS] = {};
    // Null and LOG_MT belong together: a first row without a word equals the null pointer, skips
    // the lookup and is counted as MT.
    const Octstr *last_momt = nullptr;
    int last_index = LOG_MT;
    // The casts only satisfy the list functions' signatures; this function does not change the
    // rows.
    long count = gwlist_len(const_cast<List *>(rows));
    for (long i = 0; i < count; ++i) {
        const StoreRow *row =
            static_cast<const StoreRow *>(gwlist_get(const_cast<List *>(rows), i));
        // An entry without a message is left out of the count.
        if (row->msg == nullptr)
            continue;
        // Only the pointers are compared. Equal words in different strings just cost another
        // lookup with the same result; words MT, MT, MO with the first two sharing a string need
        // two lookups.
        if (row->momt != last_momt) {
            last_momt = row->momt;
            last_index = last_momt != nullptr ? momt_index(last_momt) : LOG_MT;
        }
        counts[last_index]++;
    }
    for (int i = 0; i < LOG_DIRECTIONS; ++i)
        if (counts[i] > 0)
            bridge_counters.log_rows[i] += counts[i];
    bridge_counters.log_batches++;
}

void status_count_log_row(const Octstr *momt) { bridge_counters.log_rows[momt_index(momt)]++; }

// Sorts a failure by words in the store's error text, ignoring case; a null or unmatched text
// counts as "other". The order of the tests matters: SQLite's "database or disk is full" also
// contains "disk", so "full" must be tried before the I/O words.
void status_count_log_failure(const char *error)
{
    int cause = LOG_FAIL_OTHER;
    if (error != nullptr) {
        if (strcasestr(error, "locked") != nullptr || strcasestr(error, "busy") != nullptr)
            cause = LOG_FAIL_BUSY;
        else if (strcasestr(error, "full") != nullptr)
            cause = LOG_FAIL_FULL;
        else if (strcasestr(error, "I/O") != nullptr || strcasestr(error, "disk") != nullptr)
            cause = LOG_FAIL_IO;
    }
    bridge_counters.log_failures[cause]++;
}

void status_note_core_message(void) { bridge_counters.core_last_message_ms.store(monotonic_ms()); }

void status_count_relayed(int dir, const Msg *msg, long bytes)
{
    status_count_relayed_kind(dir, (long)msg_type(msg), bytes);
}

// A kind outside the table adds no message but its bytes still count, so the byte total may cover
// more than the messages shown. The check also keeps the index inside the array; `dir` is not
// checked and must be a valid direction.
void status_count_relayed_kind(int dir, long kind, long bytes)
{
    if (kind >= 0 && kind < RELAY_KINDS)
        bridge_counters.relayed[dir][kind]++;
    bridge_counters.relayed_bytes[dir] += bytes;
}

// Adds a whole run at once: per_kind[k] is the number of messages of kind k and must have `kinds`
// entries. Entries beyond RELAY_KINDS are ignored, and zero ones skip the atomic addition.
void status_count_relayed_run(int dir, const long *per_kind, long kinds, long bytes)
{
    for (long kind = 0; kind < kinds && kind < RELAY_KINDS; ++kind)
        if (per_kind[kind] != 0)
            bridge_counters.relayed[dir][kind] += per_kind[kind];
    bridge_counters.relayed_bytes[dir] += bytes;
}

// Must run before the first scrape or report: until then start_time is 0 and the uptime would be
// counted from 1970.
void status_init(void) { start_time = (long)time(nullptr); }

// With a port of 0 or less neither the sampler nor the server starts, so the sample stays
// uncounted and status_report says so.
void status_start(long port, const Octstr *interface)
{
    if (port <= 0)
        return;
    // Cleared before the thread is created, which would otherwise end at once after an earlier
    // stop.
    sampler_stop.store(false);
    // Done before the server opens, so that even the first request finds a finished count.
    take_sample();
    sampler_thread = gwthread_create(status_sampler, nullptr);
    if (sampler_thread == -1)
        log_panic(0, "Could not start the status sampler thread");
    server = http_server_start(interface, (int)port, handle, admit, nullptr);
    if (server == nullptr)
        log_panic(0, "Could not open status port %ld on %s", port, octstr_get_cstr(interface));
    log_info(0, "Status port %ld on %s serves /metrics and /health", port,
             octstr_get_cstr(interface));
}

void status_stop(void)
{
    // The server goes first, so no page is asked for while the sampler is being ended.
    http_server_stop(server);
    server = nullptr;
    if (sampler_thread >= 0) {
        // The flag must be set before the wakeup: a sampler woken earlier could still read false
        // and sleep another full round.
        sampler_stop.store(true);
        gwthread_wakeup(sampler_thread);
        gwthread_join(sampler_thread);
        sampler_thread = -1;
    }
}

// The macros below turn each declaration of metrics-decl.h into the code that prints its family,
// so a new series is added there and the page follows the declaration order. The caller owns the
// returned text.
Octstr *status_render_metrics(void)
{
    Scrape scrape;
    Octstr *out = octstr_create("");
#define METRIC(record, field, type, name, help)                                                    \
    header(out, name, #type, help);                                                                \
    series(out, name, record##_counters.field.load());
// Prints one line per value, zeroes included, so a label is present from the first scrape and its
// increases can be followed.
#define METRIC_BY(record, field, type, name, help, set)                                            \
    header(out, name, #type, help);                                                                \
    for (int i = 0; i < metric_set_size<set>; ++i)                                                 \
        octstr_format_append(out, "%s{%s=\"%s\"} %ld\n", name, set##_label, set##_texts[i],        \
                             record##_counters.field[i].load());
// The first set is the outer index of the counter array and the second the inner; declaring them
// the other way round would read the wrong cells.
#define METRIC_BY2(record, field, type, name, help, set1, set2)                                    \
    header(out, name, #type, help);                                                                \
    for (int i = 0; i < metric_set_size<set1>; ++i) {                                              \
        for (int j = 0; j < metric_set_size<set2>; ++j)                                            \
            octstr_format_append(out, "%s{%s=\"%s\",%s=\"%s\"} %ld\n", name, set1##_label,         \
                                 set1##_texts[i], set2##_label, set2##_texts[j],                   \
                                 record##_counters.field[i][j].load());                            \
    }
// A reader that returns nothing suppresses the header as well, so no family appears without a
// value. The `if` also limits `value` to its own block, which lets the expansions reuse the name.
#define METRIC_SAMPLED(type, name, help, reader)                                                   \
    if (auto value = reader(scrape)) {                                                             \
        header(out, name, #type, help);                                                            \
        series(out, name, *value);                                                                 \
    }
// A fact in words is carried by the label; the value is a constant 1.
#define METRIC_INFO(name, help, label, text)                                                       \
    header(out, name, "gauge", help);                                                              \
    octstr_format_append(out, "%s{%s=\"%s\"} 1\n", name, label, text);
#include "tablegate/metrics-decl.h"
    return out;
}

// Uses only cached figures and so never waits for the store. Returns 200, or 503 with the reasons
// when the core link is down or the last count did not succeed.
int status_health(Octstr **body)
{
    Octstr *reasons = octstr_create("");
    if (!bridge_counters.core_connected.load())
        octstr_append_cstr(reasons, "feeder not connected to the core");
    if (!sample.store_answered.load()) {
        // Separates the reasons only when there are two: "feeder not connected to the core; store
        // not checked yet".
        if (octstr_len(reasons) > 0)
            octstr_append_cstr(reasons, "; ");
        octstr_append_cstr(reasons, sample.checked_at.load() == 0
                                        ? "store not checked yet"
                                        : "store did not answer its last check");
    }
    int status = 200;
    // The reasons go into the JSON text unescaped, so a new one must hold no quotes or
    // backslashes.
    if (octstr_len(reasons) == 0) {
        *body = octstr_create("{\"status\":\"ok\"}\n");
    } else {
        *body = octstr_format("{\"status\":\"unavailable\",\"reason\":\"%S\"}\n", reasons);
        status = 503;
    }
    octstr_destroy(reasons);
    return status;
}

void status_report(void)
{
    // The same figures as /metrics, in six lines of words: the labelled
    // families summed where a line gives one figure for them.
    const FeederCounters &f = feeder_counters;
    const BridgeCounters &c = bridge_counters;
    Scrape scrape;
    // read_ack_window always gives a value, so it is dereferenced without a test; so is
    // read_log_queued further down.
    log_info(0,
             "Feeder: %ld rows sent, acknowledged %ld/%ld/%ld/%ld (nack 0/1/2/3), %ld dropped "
             "(%ld charset, %ld time, %ld oversized), %ld in flight (window %ld)",
             f.sent.load(), f.acked[NACK_ACCEPTED].load(), f.acked[NACK_REFUSED].load(),
             f.acked[NACK_REFUSED_FOR_NOW].load(), f.acked[NACK_QUEUED].load(), total(f.dropped),
             f.dropped[DROP_CHARSET].load(), f.dropped[DROP_TIME].load(),
             f.dropped[DROP_OVERSIZED].load(), f.in_flight.load(), *read_ack_window(scrape));
    if (auto rows = read_insert_rows(scrape))
        log_info(0, "Insert table: %ld rows waiting (counted %ld s ago)", *rows,
                 scrape.now - sample.checked_at.load());
    else
        log_info(0, "Insert table: rows not counted (the status port is off, or the count "
                    "failed)");
    // Empty until the core has sent its first message, which the line then says in words instead
    // of printing an age.
    auto silence = read_core_silence(scrape);
    Octstr *last = silence ? octstr_format("last message %.1f s ago", *silence)
                           : octstr_create("no message yet");
    log_info(0, "Core link: %s, %ld connects, %ld disconnects, %s",
             c.core_connected.load() ? "connected" : "not connected", c.core_connects.load(),
             c.core_disconnects.load(), octstr_get_cstr(last));
    octstr_destroy(last);
    log_info(0,
             "Relays: %ld front-ends connected, %ld accepted, %ld refused; %ld messages "
             "(%ld bytes) to the core, %ld messages (%ld bytes) to front-ends",
             c.frontends_connected.load(), c.frontends_accepted.load(), c.frontends_refused.load(),
             total(c.relayed[TO_CORE]), c.relayed_bytes[TO_CORE].load(),
             total(c.relayed[TO_FRONTEND]), c.relayed_bytes[TO_FRONTEND].load());
    log_info(0,
             "Log table: %ld MO, %ld MT, %ld DLR rows written in %ld batches, %ld queued, "
             "%ld write failures, %ld rows refused, %ld acknowledgements withheld",
             c.log_rows[LOG_MO].load(), c.log_rows[LOG_MT].load(), c.log_rows[LOG_DLR].load(),
             c.log_batches.load(), *read_log_queued(scrape), total(c.log_failures),
             c.log_rows_refused.load(), c.acks_withheld.load());
    // Called directly, since this line takes the fields themselves and not the two readers that
    // would trigger the reading.
    scrape.read_process();
    log_info(0, "Process: %ld kB resident, %ld threads, up %ld s", scrape.rss_bytes / 1024,
             scrape.threads, scrape.now - start_time);
}
