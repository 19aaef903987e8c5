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
//
// Which metrics there are, their labels and where each value comes from is
// declared once, in tablegate/metrics-decl.h: this header expands it into
// the label codes and the two counter records, status.cpp into /metrics.
#ifndef TABLEGATE_STATUS_H
#define TABLEGATE_STATUS_H

#include <atomic>

struct List;
struct Octstr;
struct Msg;

// The label sets of tablegate/metrics-decl.h as enums of their value codes
// (DropReason, LogFailure, RelayDirection...), each closed by its count.
#define METRIC_SET(set, label) enum set : int {
#define METRIC_VALUE(code, text) code,
#define METRIC_SET_END(set, count)                                                                 \
    count                                                                                          \
    }                                                                                              \
    ;
#include "tablegate/metrics-decl.h"

// The number of values of a label set, by its enum.
template <class Set> inline constexpr int metric_set_size = 0;
#define METRIC_SET_END(set, count) template <> inline constexpr int metric_set_size<set> = count;
#include "tablegate/metrics-decl.h"

// A counter record holds the fields that metrics-decl.h declares for it:
// a field for each plain series, an array for each labelled one
// (tablegate/metrics-fields.h).

// The feeder's: rows sent, acknowledged by nack value, dropped by reason
// (each dropped row counted once), and waiting for their acknowledgement.
#define METRIC_IN_feeder(decl) decl
#define METRIC_IN_bridge(decl)
struct FeederCounters {
#include "tablegate/metrics-fields.h"
};
#undef METRIC_IN_feeder
#undef METRIC_IN_bridge
extern FeederCounters feeder_counters;

// The rest of the bridge's: the feeder's link to the core, the relays, the
// log table.
#define METRIC_IN_feeder(decl)
#define METRIC_IN_bridge(decl) decl
struct BridgeCounters {
#include "tablegate/metrics-fields.h"
};
#undef METRIC_IN_feeder
#undef METRIC_IN_bridge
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
// The same for a message known by its kind alone (a frame relayed as it
// came).
void status_count_relayed_kind(int dir, long kind, long bytes);
// Counts a run of messages relayed at once in direction `dir`:
// per_kind[k] messages of kind k for the first `kinds` kinds, `bytes`
// bytes (framed) in all; one update per counter that changes.
void status_count_relayed_run(int dir, const long *per_kind, long kinds, long bytes);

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
[[nodiscard]] Octstr *status_render_metrics(void);
[[nodiscard]] int status_health(Octstr **body);

#endif
