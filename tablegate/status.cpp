// The status module: the counters (see status.h), the sampler thread that
// keeps the insert table's depth and the store's answer cached, the status
// port's two pages and the SIGQUIT report. Threads touching this file:
// every bridge thread (counting), the sampler ("tablegate:status_sampler"),
// the HTTP server's polling thread (rendering) and main (start, stop and
// the report).
#include "tablegate/status.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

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

FeederCounters feeder_counters;
BridgeCounters bridge_counters;

namespace {

// How often the sampler counts the insert table's rows.
constexpr double SAMPLE_SECONDS = 5.0;

constexpr const char *KIND_NAMES[RELAY_KINDS] = {"heartbeat", "admin", "sms", "ack",
                                                 "wdp_datagram"};
constexpr const char *DIRECTION_NAMES[2] = {"to_core", "to_frontend"};
constexpr const char *MOMT_NAMES[3] = {"MO", "MT", "DLR"};
constexpr const char *FAILURE_NAMES[LOG_FAILURES] = {"busy", "full", "io", "other"};
constexpr const char *DROP_NAMES[DROP_REASONS] = {"charset", "time", "oversized"};

// What the sampler found; written by the sampler only.
struct Sample {
    std::atomic<long> insert_rows{-1};  // -1: not counted yet, or failed
    std::atomic<long> oldest_time{0};   // smallest positive `time`; 0: none
    std::atomic<int> store_answered{0}; // the last count succeeded
    std::atomic<long> checked_at{0};    // unix seconds of the last count; 0: none
};
Sample sample;

std::atomic<bool> sampler_stop{false};
long sampler_thread = -1;
HttpServer *server = nullptr;
long start_time = 0;
// Scrapes served, and the time the bridge spent rendering them.
std::atomic<long> scrapes{0};
std::atomic<long> scrape_ns{0};

long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000000000L + ts.tv_nsec;
}

int momt_index(const Octstr *momt)
{
    for (int i = 0; i < 3; ++i) {
        if (octstr_str_compare(momt, MOMT_NAMES[i]) == 0)
            return i;
    }
    return 1;
}

void take_sample(void)
{
    const TableStoreOps *store = tablegate_settings.store;
    if (store == nullptr || !store_has_insert_depth(store))
        return;
    long oldest = 0;
    long rows = store_insert_depth(store, &oldest);
    sample.insert_rows.store(rows);
    sample.oldest_time.store(rows > 0 ? oldest : 0);
    sample.store_answered.store(rows >= 0 ? 1 : 0);
    sample.checked_at.store((long)time(nullptr));
}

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
    long last = bridge_counters.core_last_message_ms.load();
    if (last == 0)
        return -1;
    return (double)(monotonic_ms() - last) / 1000.0;
}

void header(Octstr *out, const char *name, const char *type, const char *help)
{
    octstr_format_append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void metric(Octstr *out, const char *name, const char *type, const char *help, long value)
{
    header(out, name, type, help);
    octstr_format_append(out, "%s %ld\n", name, value);
}

void metric_f(Octstr *out, const char *name, const char *type, const char *help, double value)
{
    header(out, name, type, help);
    octstr_format_append(out, "%s %.3f\n", name, value);
}

bool admit(const Octstr *ip, void *)
{
    const TablegateSettings &settings = tablegate_settings;
    if (is_allowed_ip(settings.box_allow_ip, settings.box_deny_ip, ip))
        return true;
    log_warning(0, "Status connection from <%s> refused: address not allowed", octstr_get_cstr(ip));
    return false;
}

int handle(const char *method, const char *path, const char **content_type, Octstr **body, void *)
{
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        *body = octstr_create("only GET is served\n");
        return 405;
    }
    if (strcmp(path, "/metrics") == 0) {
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
    long count = gwlist_len(const_cast<List *>(rows));
    for (long i = 0; i < count; ++i) {
        const StoreRow *row =
            static_cast<const StoreRow *>(gwlist_get(const_cast<List *>(rows), i));
        if (row->msg != nullptr)
            bridge_counters.log_rows[row->momt != nullptr ? momt_index(row->momt) : 1]++;
    }
    bridge_counters.log_batches++;
}

void status_count_log_row(const Octstr *momt) { bridge_counters.log_rows[momt_index(momt)]++; }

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
    int kind = (int)msg_type(msg);
    if (kind >= 0 && kind < RELAY_KINDS)
        bridge_counters.relayed[dir][kind]++;
    bridge_counters.relayed_bytes[dir] += bytes;
}

void status_init(void) { start_time = (long)time(nullptr); }

void status_start(long port, const Octstr *interface)
{
    if (port <= 0)
        return;
    sampler_stop.store(false);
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
    http_server_stop(server);
    server = nullptr;
    if (sampler_thread >= 0) {
        sampler_stop.store(true);
        gwthread_wakeup(sampler_thread);
        gwthread_join(sampler_thread);
        sampler_thread = -1;
    }
}

Octstr *status_render_metrics(void)
{
    const FeederCounters &f = feeder_counters;
    const BridgeCounters &c = bridge_counters;
    Octstr *out = octstr_create("");

    metric(out, "tablegate_feeder_rows_sent_total", "counter",
           "Insert-table rows the feeder sent to the core.", f.sent.load());
    header(out, "tablegate_feeder_rows_acknowledged_total", "counter",
           "Rows the core acknowledged, by nack value (0 accepted, 1 refused, 2 refused for "
           "now, 3 queued).");
    for (int i = 0; i < 4; ++i)
        octstr_format_append(out, "tablegate_feeder_rows_acknowledged_total{nack=\"%d\"} %ld\n", i,
                             f.acked[i].load());
    header(out, "tablegate_feeder_rows_dropped_total", "counter",
           "Insert-table rows dropped without being sent, by reason (charset: the text could "
           "not be charset processed; time: validity or deferred does not fit the message; "
           "oversized: above max-message-size).");
    for (int i = 0; i < DROP_REASONS; ++i)
        octstr_format_append(out, "tablegate_feeder_rows_dropped_total{reason=\"%s\"} %ld\n",
                             DROP_NAMES[i], f.dropped[i].load());
    metric(out, "tablegate_feeder_rows_in_flight", "gauge",
           "Rows sent and waiting for their acknowledgement.", f.in_flight.load());
    metric(out, "tablegate_feeder_ack_window", "gauge",
           "The configured ack-window (0: rows are taken as they are sent).",
           tablegate_settings.ack_window);

    long rows = sample.insert_rows.load();
    if (rows >= 0) {
        metric(out, "tablegate_insert_table_rows", "gauge",
               "Rows waiting in the insert table, counted every few seconds.", rows);
        long oldest = sample.oldest_time.load();
        if (oldest > 0)
            metric(out, "tablegate_insert_table_oldest_row_age_seconds", "gauge",
                   "Age of the oldest waiting row by its time column.",
                   (long)time(nullptr) - oldest);
    }
    metric(out, "tablegate_store_up", "gauge", "1 when the store answered its last check.",
           sample.store_answered.load());
    metric(out, "tablegate_store_last_check_timestamp_seconds", "gauge",
           "Unix time of the store's last check (0: none yet).", sample.checked_at.load());

    metric(out, "tablegate_core_connected", "gauge", "1 while the feeder is connected to the core.",
           c.core_connected.load());
    metric(out, "tablegate_core_connects_total", "counter",
           "Connections the feeder made to the core.", c.core_connects.load());
    metric(out, "tablegate_core_disconnects_total", "counter",
           "Feeder connections to the core that ended.", c.core_disconnects.load());
    double silence = core_silence_seconds();
    if (silence >= 0)
        metric_f(out, "tablegate_core_last_message_age_seconds", "gauge",
                 "Seconds since the last message from the core on the feeder's connection.",
                 silence);

    metric(out, "tablegate_frontends_connected", "gauge", "Front-ends being relayed.",
           c.frontends_connected.load());
    metric(out, "tablegate_frontends_accepted_total", "counter", "Front-end connections accepted.",
           c.frontends_accepted.load());
    metric(out, "tablegate_frontends_refused_total", "counter",
           "Front-end connections refused by box-allow-ip / box-deny-ip.",
           c.frontends_refused.load());
    metric(out, "tablegate_frontends_refused_descriptors_total", "counter",
           "Front-ends closed at once because their relay would take the descriptors kept for "
           "the store, the log and the status port.",
           c.frontends_no_room.load());
    metric(out, "tablegate_frontends_idle_closed_total", "counter",
           "Front-ends closed by frontend-idle-timeout.", c.frontends_idle_closed.load());
    metric(out, "tablegate_accept_failures_total", "counter",
           "Accepts on the front-end port that failed (out of descriptors, for instance).",
           c.accept_failures.load());
    metric(out, "tablegate_frames_refused_total", "counter",
           "Frames that declared more than max-message-size; each ended its connection.",
           c.frames_refused.load());
    header(out, "tablegate_relay_messages_total", "counter",
           "Messages relayed, by direction and kind.");
    for (int d = 0; d < 2; ++d) {
        for (int k = 0; k < RELAY_KINDS; ++k)
            octstr_format_append(
                out, "tablegate_relay_messages_total{direction=\"%s\",kind=\"%s\"} %ld\n",
                DIRECTION_NAMES[d], KIND_NAMES[k], c.relayed[d][k].load());
    }
    header(out, "tablegate_relay_bytes_total", "counter",
           "Bytes relayed (framed messages), by direction.");
    for (int d = 0; d < 2; ++d)
        octstr_format_append(out, "tablegate_relay_bytes_total{direction=\"%s\"} %ld\n",
                             DIRECTION_NAMES[d], c.relayed_bytes[d].load());

    header(out, "tablegate_log_rows_written_total", "counter",
           "Rows committed to the log table, by direction.");
    for (int i = 0; i < 3; ++i)
        octstr_format_append(out, "tablegate_log_rows_written_total{momt=\"%s\"} %ld\n",
                             MOMT_NAMES[i], c.log_rows[i].load());
    metric(out, "tablegate_log_batches_committed_total", "counter",
           "Transactions that committed a batch of rows.", c.log_batches.load());
    metric(out, "tablegate_log_rows_queued", "gauge",
           "Rows handed to the log writer and not yet committed.", logwriter_queued());
    header(out, "tablegate_log_write_failures_total", "counter",
           "Failed writes of the log table, by cause.");
    for (int i = 0; i < LOG_FAILURES; ++i)
        octstr_format_append(out, "tablegate_log_write_failures_total{cause=\"%s\"} %ld\n",
                             FAILURE_NAMES[i], c.log_failures[i].load());
    metric(out, "tablegate_log_acks_withheld_total", "counter",
           "Messages from the core not acknowledged because their row was not stored.",
           c.acks_withheld.load());
    metric(out, "tablegate_log_rows_refused_total", "counter",
           "Log rows the database refused for good, written on an error line instead.",
           c.log_rows_refused.load());

    long rss = 0, threads = 0;
    process_figures(&rss, &threads);
    metric(out, "tablegate_process_start_time_seconds", "gauge", "Unix time the process started.",
           start_time);
    header(out, "tablegate_build_info", "gauge", "The build, in its labels; always 1.");
    octstr_format_append(out, "tablegate_build_info{version=\"%s\"} 1\n", TABLEGATE_VERSION);
    if (rss >= 0)
        metric(out, "tablegate_process_resident_memory_bytes", "gauge", "Resident memory.", rss);
    if (threads >= 0)
        metric(out, "tablegate_process_threads", "gauge", "Threads of the process.", threads);
    metric(out, "tablegate_status_scrapes_total", "counter", "Scrapes of /metrics served.",
           scrapes.load());
    metric_f(out, "tablegate_status_scrape_seconds_total", "counter",
             "Time spent rendering /metrics.", (double)scrape_ns.load() / 1e9);
    return out;
}

int status_health(Octstr **body)
{
    Octstr *reasons = octstr_create("");
    if (!bridge_counters.core_connected.load())
        octstr_append_cstr(reasons, "feeder not connected to the core");
    if (!sample.store_answered.load()) {
        if (octstr_len(reasons) > 0)
            octstr_append_cstr(reasons, "; ");
        octstr_append_cstr(reasons, sample.checked_at.load() == 0
                                        ? "store not checked yet"
                                        : "store did not answer its last check");
    }
    int status = 200;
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
    const FeederCounters &f = feeder_counters;
    const BridgeCounters &c = bridge_counters;
    long dropped = 0;
    for (int i = 0; i < DROP_REASONS; ++i)
        dropped += f.dropped[i].load();
    log_info(0,
             "Feeder: %ld rows sent, acknowledged %ld/%ld/%ld/%ld (nack 0/1/2/3), %ld dropped "
             "(%ld charset, %ld time, %ld oversized), %ld in flight (window %ld)",
             f.sent.load(), f.acked[0].load(), f.acked[1].load(), f.acked[2].load(),
             f.acked[3].load(), dropped, f.dropped[DROP_CHARSET].load(),
             f.dropped[DROP_TIME].load(), f.dropped[DROP_OVERSIZED].load(), f.in_flight.load(),
             tablegate_settings.ack_window);
    long rows = sample.insert_rows.load();
    if (rows >= 0)
        log_info(0, "Insert table: %ld rows waiting (counted %ld s ago)", rows,
                 (long)time(nullptr) - sample.checked_at.load());
    else
        log_info(0, "Insert table: rows not counted (the status port is off, or the count "
                    "failed)");
    double silence = core_silence_seconds();
    Octstr *last = silence < 0 ? octstr_create("no message yet")
                               : octstr_format("last message %.1f s ago", silence);
    log_info(0, "Core link: %s, %ld connects, %ld disconnects, %s",
             c.core_connected.load() ? "connected" : "not connected", c.core_connects.load(),
             c.core_disconnects.load(), octstr_get_cstr(last));
    octstr_destroy(last);
    long to_core = 0, to_frontend = 0;
    for (int k = 0; k < RELAY_KINDS; ++k) {
        to_core += c.relayed[TO_CORE][k].load();
        to_frontend += c.relayed[TO_FRONTEND][k].load();
    }
    log_info(0,
             "Relays: %ld front-ends connected, %ld accepted, %ld refused; %ld messages "
             "(%ld bytes) to the core, %ld messages (%ld bytes) to front-ends",
             c.frontends_connected.load(), c.frontends_accepted.load(), c.frontends_refused.load(),
             to_core, c.relayed_bytes[TO_CORE].load(), to_frontend,
             c.relayed_bytes[TO_FRONTEND].load());
    long failures = 0;
    for (int i = 0; i < LOG_FAILURES; ++i)
        failures += c.log_failures[i].load();
    log_info(0,
             "Log table: %ld MO, %ld MT, %ld DLR rows written in %ld batches, %ld queued, "
             "%ld write failures, %ld rows refused, %ld acknowledgements withheld",
             c.log_rows[0].load(), c.log_rows[1].load(), c.log_rows[2].load(), c.log_batches.load(),
             logwriter_queued(), failures, c.log_rows_refused.load(), c.acks_withheld.load());
    long rss = 0, threads = 0;
    process_figures(&rss, &threads);
    log_info(0, "Process: %ld kB resident, %ld threads, up %ld s", rss / 1024, threads,
             (long)time(nullptr) - start_time);
}
