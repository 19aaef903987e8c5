// The bridge's figures for operators: the counters every module updates
// where its events happen, the status port that serves them (GET /metrics
// in the Prometheus text format, GET /health) and the SIGQUIT report.
//
// Counters and gauges are lock-free atomics, written by the thread where
// the event happens (relay threads, the feeder and its companion, the log
// writer) and read by the status port's thread and by main; no lock is
// taken to count. The insert table's depth is sampled by a thread of its
// own ("tablegate:status_sampler") every few seconds, so that a scrape
// never waits for the database.
#ifndef TABLEGATE_STATUS_H
#define TABLEGATE_STATUS_H

#include <atomic>

struct List;
struct Octstr;
struct Msg;

// Why the feeder dropped a row without sending it: its text could not be
// charset processed, its validity or deferral does not fit the message, or
// the packed message is above max-message-size.
enum DropReason : int { DROP_CHARSET, DROP_TIME, DROP_OVERSIZED, DROP_REASONS };

// The feeder: rows sent, acknowledged by nack value (0 to 3), dropped by
// reason (each dropped row counted once), and waiting for their
// acknowledgement.
struct FeederCounters {
    std::atomic<long> sent{0};
    std::atomic<long> acked[4] = {};
    std::atomic<long> dropped[DROP_REASONS] = {};
    std::atomic<long> in_flight{0};
};
extern FeederCounters feeder_counters;

// Directions of a relay, for its message and byte counters.
enum RelayDirection : int { TO_CORE = 0, TO_FRONTEND = 1 };
constexpr int RELAY_KINDS = 5; // the message kinds of gw/msg-decl.h

// Causes of log-table write failures.
enum LogFailure : int { LOG_FAIL_BUSY, LOG_FAIL_FULL, LOG_FAIL_IO, LOG_FAIL_OTHER, LOG_FAILURES };

struct BridgeCounters {
    // The feeder's link to the core.
    std::atomic<int> core_connected{0};
    std::atomic<long> core_connects{0};
    std::atomic<long> core_disconnects{0};
    std::atomic<long> core_last_message_ms{0}; // monotonic ms; 0: none yet
    // Relays.
    std::atomic<long> frontends_connected{0};
    std::atomic<long> frontends_accepted{0};
    std::atomic<long> frontends_refused{0};
    std::atomic<long> frontends_no_room{0};     // closed for want of descriptors
    std::atomic<long> frontends_idle_closed{0}; // closed by frontend-idle-timeout
    std::atomic<long> accept_failures{0};
    std::atomic<long> frames_refused{0}; // above max-message-size, any connection
    std::atomic<long> relayed[2][RELAY_KINDS] = {};
    std::atomic<long> relayed_bytes[2] = {};
    // The log table.
    std::atomic<long> log_rows[3] = {}; // MO, MT, DLR
    std::atomic<long> log_batches{0};
    std::atomic<long> log_failures[LOG_FAILURES] = {};
    std::atomic<long> acks_withheld{0};
    std::atomic<long> log_rows_refused{0}; // refused for good, written on an error line
};
extern BridgeCounters bridge_counters;

// Counts the rows of a committed batch (StoreRow items, borrowed) that
// carried a log row, by direction word, and the batch itself.
void status_count_log_batch(const List *rows);
// Counts one log row committed on its own, by its direction word.
void status_count_log_row(const Octstr *momt);
// Counts one failed write of the log table, its cause read from the
// store's error text (may be null).
void status_count_log_failure(const char *error);
// Notes a message the feeder received from the core.
void status_note_core_message(void);
// Counts a message of `bytes` bytes (framed) relayed in direction `dir`.
void status_count_relayed(int dir, const Msg *msg, long bytes);

// Marks the process start; called once by main before any other thread.
void status_init(void);
// Starts the sampler and, with `port` above 0, the status port on
// `interface`, admitting the addresses the front-end rule admits; call
// after the store is configured. Panics when the port cannot be opened.
void status_start(long port, const Octstr *interface);
// Stops the status port and the sampler (before the store closes).
void status_stop(void);
// Logs the figures as info lines (the SIGQUIT report).
void status_report(void);

// The Prometheus exposition (new, the caller's) and the health answer:
// the status code, with its one-line JSON body in *body (new).
Octstr *status_render_metrics(void);
int status_health(Octstr **body);

#endif
