// Declaration list of the bridge's metrics: every label set with its
// values, and every metric with its name, type, labels, help text and the
// place its value comes from, in the order /metrics serves them. It is the
// one place where a metric is declared; tablegate/status.h expands it into
// the label codes and the counter records, tablegate/status.cpp into the
// /metrics exposition and the value tables of the SIGQUIT report, and the
// unit tests hold it against README.md's table of metrics.
//
// Deliberately without an include guard. An includer defines the macros it
// needs (the others expand to nothing) and the list undefines all of them
// at its end:
//   METRIC_SET(set, label)       opens a label set: its label name, and the
//                                enum `set` of its value codes
//   METRIC_VALUE(code, text)     one value of the set; code = its position
//   METRIC_SET_END(set, count)   closes it; `count` is the number of values
//   METRIC(record, field, type, name, help)
//                                one series: the counter field `field` of
//                                `record` (feeder: feeder_counters, bridge:
//                                bridge_counters)
//   METRIC_BY(record, field, type, name, help, set)
//                                one series per value of `set`, from the
//                                array `field[count]`
//   METRIC_BY2(record, field, type, name, help, set1, set2)
//                                one series per pair of values, the first
//                                set outer, from `field[count1][count2]`
//   METRIC_FIELD(record, field)  a counter field that no series shows as it
//                                is (a sampled figure derives from it)
//   METRIC_SAMPLED(type, name, help, reader)
//                                one series whose value `reader` obtains at
//                                the scrape (an integer, or seconds with
//                                three decimals); absent when the reader has
//                                none
//   METRIC_INFO(name, help, label, text)
//                                a gauge of one series, of value 1, that
//                                carries `text` in its label
// `type` is the bare word counter or gauge.
//
// A new metric takes one line here and its row in README.md's table; a
// sampled one also its reader in status.cpp, and a figure the SIGQUIT
// report is to show, its place in the wording of that report.
// clang-format off

#ifndef METRIC_SET
#define METRIC_SET(set, label)
#endif
#ifndef METRIC_VALUE
#define METRIC_VALUE(code, text)
#endif
#ifndef METRIC_SET_END
#define METRIC_SET_END(set, count)
#endif
#ifndef METRIC
#define METRIC(record, field, type, name, help)
#endif
#ifndef METRIC_BY
#define METRIC_BY(record, field, type, name, help, set)
#endif
#ifndef METRIC_BY2
#define METRIC_BY2(record, field, type, name, help, set1, set2)
#endif
#ifndef METRIC_FIELD
#define METRIC_FIELD(record, field)
#endif
#ifndef METRIC_SAMPLED
#define METRIC_SAMPLED(type, name, help, reader)
#endif
#ifndef METRIC_INFO
#define METRIC_INFO(name, help, label, text)
#endif

// The core's answer to a row sent in the acknowledged mode.
METRIC_SET(AckNack, "nack")
METRIC_VALUE(NACK_ACCEPTED, "0")
METRIC_VALUE(NACK_REFUSED, "1")
METRIC_VALUE(NACK_REFUSED_FOR_NOW, "2")
METRIC_VALUE(NACK_QUEUED, "3")
METRIC_SET_END(AckNack, NACK_VALUES)

// Why the feeder dropped a row without sending it: its text could not be
// charset processed, its validity or deferral does not fit the message, or
// the packed message is above max-message-size.
METRIC_SET(DropReason, "reason")
METRIC_VALUE(DROP_CHARSET, "charset")
METRIC_VALUE(DROP_TIME, "time")
METRIC_VALUE(DROP_OVERSIZED, "oversized")
METRIC_SET_END(DropReason, DROP_REASONS)

// Directions of a relay, for its message and byte counters.
METRIC_SET(RelayDirection, "direction")
METRIC_VALUE(TO_CORE, "to_core")
METRIC_VALUE(TO_FRONTEND, "to_frontend")
METRIC_SET_END(RelayDirection, RELAY_DIRECTIONS)

// The message kinds, in the order of their codes.
METRIC_SET(RelayKind, "kind")
#define MSG_KIND(kind, fields) METRIC_VALUE(RELAY_##kind, #kind)
#define MSG_INTEGER(name)
#define MSG_OCTSTR(name)
#define MSG_UUID(name)
#define MSG_VOID(name)
#include "gw/msg-decl.h"
METRIC_SET_END(RelayKind, RELAY_KINDS)

// The direction word of a log row.
METRIC_SET(LogDirection, "momt")
METRIC_VALUE(LOG_MO, "MO")
METRIC_VALUE(LOG_MT, "MT")
METRIC_VALUE(LOG_DLR, "DLR")
METRIC_SET_END(LogDirection, LOG_DIRECTIONS)

// Causes of log-table write failures, read from the store's error text.
METRIC_SET(LogFailure, "cause")
METRIC_VALUE(LOG_FAIL_BUSY, "busy")
METRIC_VALUE(LOG_FAIL_FULL, "full")
METRIC_VALUE(LOG_FAIL_IO, "io")
METRIC_VALUE(LOG_FAIL_OTHER, "other")
METRIC_SET_END(LogFailure, LOG_FAILURES)

// The feeder.
METRIC(feeder, sent, counter, "tablegate_feeder_rows_sent_total",
       "Insert-table rows the feeder sent to the core.")
METRIC_BY(feeder, acked, counter, "tablegate_feeder_rows_acknowledged_total",
          "Rows the core acknowledged, by nack value (0 accepted, 1 refused, 2 refused for now, 3 queued).",
          AckNack)
METRIC_BY(feeder, dropped, counter, "tablegate_feeder_rows_dropped_total",
          "Insert-table rows dropped without being sent, by reason (charset: the text could not be "
          "charset processed; time: validity or deferred does not fit the message; oversized: above "
          "max-message-size).",
          DropReason)
METRIC(feeder, in_flight, gauge, "tablegate_feeder_rows_in_flight",
       "Rows sent and waiting for their acknowledgement.")
METRIC_SAMPLED(gauge, "tablegate_feeder_ack_window",
               "The configured ack-window (0: rows are taken as they are sent).", read_ack_window)

// The insert table and the store, as the sampler last found them.
METRIC_SAMPLED(gauge, "tablegate_insert_table_rows",
               "Rows waiting in the insert table, sampled every few seconds as the span of "
               "its sql_id values (largest - smallest + 1: exact when no row is missing in "
               "between).",
               read_insert_rows)
METRIC_SAMPLED(gauge, "tablegate_insert_table_oldest_row_age_seconds",
               "Age of the oldest waiting row by its time column, among the first 100 rows "
               "by sql_id.",
               read_oldest_row_age)
METRIC_SAMPLED(gauge, "tablegate_store_up", "1 when the store answered its last check.",
               read_store_up)
METRIC_SAMPLED(gauge, "tablegate_store_last_check_timestamp_seconds",
               "Unix time of the store's last check (0: none yet).", read_store_checked_at)

// The feeder's link to the core.
METRIC(bridge, core_connected, gauge, "tablegate_core_connected",
       "1 while the feeder is connected to the core.")
METRIC(bridge, core_connects, counter, "tablegate_core_connects_total",
       "Connections the feeder made to the core.")
METRIC(bridge, core_disconnects, counter, "tablegate_core_disconnects_total",
       "Feeder connections to the core that ended.")
METRIC_FIELD(bridge, core_last_message_ms) // monotonic ms; 0: none yet
METRIC_SAMPLED(gauge, "tablegate_core_last_message_age_seconds",
               "Seconds since the last message from the core on the feeder's connection.",
               read_core_silence)

// The relays and the front-end port.
METRIC(bridge, frontends_connected, gauge, "tablegate_frontends_connected",
       "Front-ends being relayed.")
METRIC(bridge, frontends_accepted, counter, "tablegate_frontends_accepted_total",
       "Front-end connections accepted.")
METRIC(bridge, frontends_refused, counter, "tablegate_frontends_refused_total",
       "Front-end connections refused by box-allow-ip / box-deny-ip.")
METRIC(bridge, frontends_no_room, counter, "tablegate_frontends_refused_descriptors_total",
       "Front-ends closed at once because their relay would take the descriptors kept for the "
       "store, the log and the status port.")
METRIC(bridge, frontends_tls_refused, counter, "tablegate_frontends_refused_tls_total",
       "Front-ends closed because their TLS handshake failed or did not complete within "
       "ssl-handshake-timeout.")
METRIC(bridge, frontends_idle_closed, counter, "tablegate_frontends_idle_closed_total",
       "Front-ends closed by frontend-idle-timeout.")
METRIC(bridge, accept_failures, counter, "tablegate_accept_failures_total",
       "Accepts on the front-end port that failed (out of descriptors, for instance).")
METRIC(bridge, frames_refused, counter, "tablegate_frames_refused_total",
       "Frames that declared more than max-message-size; each ended its connection.")
METRIC_BY2(bridge, relayed, counter, "tablegate_relay_messages_total",
           "Messages relayed, by direction and kind.", RelayDirection, RelayKind)
METRIC_BY(bridge, relayed_bytes, counter, "tablegate_relay_bytes_total",
          "Bytes relayed (framed messages), by direction.", RelayDirection)

// The log table.
METRIC_BY(bridge, log_rows, counter, "tablegate_log_rows_written_total",
          "Rows committed to the log table, by direction.", LogDirection)
METRIC(bridge, log_batches, counter, "tablegate_log_batches_committed_total",
       "Transactions that committed a batch of rows.")
METRIC_SAMPLED(gauge, "tablegate_log_rows_queued",
               "Rows handed to the log writer and not yet committed.", read_log_queued)
METRIC_BY(bridge, log_failures, counter, "tablegate_log_write_failures_total",
          "Failed writes of the log table, by cause.", LogFailure)
METRIC(bridge, acks_withheld, counter, "tablegate_log_acks_withheld_total",
       "Messages from the core not acknowledged because their row was not stored.")
METRIC(bridge, log_rows_refused, counter, "tablegate_log_rows_refused_total",
       "Log rows the database refused for good, written on an error line instead.")

// The process and the status port itself.
METRIC_SAMPLED(gauge, "tablegate_process_start_time_seconds", "Unix time the process started.",
               read_start_time)
METRIC_INFO("tablegate_build_info", "The build, in its labels; always 1.", "version",
            TABLEGATE_VERSION)
METRIC_SAMPLED(gauge, "tablegate_process_resident_memory_bytes", "Resident memory.",
               read_resident_bytes)
METRIC_SAMPLED(gauge, "tablegate_process_threads", "Threads of the process.", read_threads)
METRIC_SAMPLED(counter, "tablegate_status_scrapes_total", "Scrapes of /metrics served.",
               read_scrapes)
METRIC_SAMPLED(counter, "tablegate_status_scrape_seconds_total", "Time spent rendering /metrics.",
               read_scrape_seconds)

#undef METRIC_SET
#undef METRIC_VALUE
#undef METRIC_SET_END
#undef METRIC
#undef METRIC_BY
#undef METRIC_BY2
#undef METRIC_FIELD
#undef METRIC_SAMPLED
#undef METRIC_INFO
