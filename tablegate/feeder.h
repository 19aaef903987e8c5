// The database feeder and the logging of messages into the store.
//
// The feeder thread ("tablegate:sql_to_corehub") opens the bridge's own
// core connection, identifies itself, and moves the rows of the insert
// table to the core as MT messages, logging each one it sent. Its
// companion ("tablegate:corehub_to_sql") reads that connection, logs MO
// messages and delivery reports, acknowledges every short message, and
// turns the end of the connection or a shutdown order into the shutdown of
// the whole program. The relay threads use the two logging helpers.
#ifndef TABLEGATE_FEEDER_H
#define TABLEGATE_FEEDER_H

struct Msg;

// Body of the feeder thread; ends once the program leaves running (or at
// once when the core cannot be reached).
void sql_to_corehub(void *arg);

// Logs a copy of an MT message that travels with absolute times, as an
// "MT" row. `msg` stays the caller's and unchanged.
void log_mt_copy(const Msg *msg);
// Logs a copy of an MO message or delivery report from the core ("MO" or
// "DLR" by its sms_type) when that kind of logging is on.
void log_from_core(const Msg *msg);

#endif
