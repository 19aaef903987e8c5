// The database feeder and the logging of messages into the store.
//
// The feeder thread ("tablegate:sql_to_corehub") opens the bridge's own
// core connection, identifies itself, and moves the rows of the insert
// table to the core as MT messages, logging each one it sent. Its
// companion ("tablegate:corehub_to_sql", one per connection) reads that
// connection, logs MO messages and delivery reports, acknowledges every
// short message, and turns a shutdown order into the shutdown of the whole
// program. The end of the connection ends the program too in the default
// mode; in the acknowledged mode the feeder connects again and sends again
// what was in flight. The feeder thread never ends while the program runs:
// when it does, it shuts the program down. The relay threads use the two
// logging helpers.
#ifndef TABLEGATE_FEEDER_H
#define TABLEGATE_FEEDER_H

struct Msg;
struct LogReceipt;

// Body of the feeder thread; ends once the program leaves running, moving
// the status to shutting down itself when it ends for another reason.
void sql_to_corehub(void *arg);

// Logs a copy of an MT message that travels with absolute times, as an
// "MT" row. `msg` stays the caller's and unchanged.
void log_mt_copy(const Msg *msg);
// Logs a copy of an MO message or delivery report from the core ("MO" or
// "DLR" by its sms_type) when that kind of logging is on. Returns 1 when
// that kind is not logged, 0 when the row is stored (or queued for the log
// writer, which marks `receipt`, may be null, once it is committed), -1
// when it could not be stored.
int log_from_core(const Msg *msg, LogReceipt *receipt = nullptr);

#endif
