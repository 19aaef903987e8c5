// The database feeder.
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
// when it does, it shuts the program down.
#ifndef TABLEGATE_FEEDER_H
#define TABLEGATE_FEEDER_H

// Body of the feeder thread; ends once the program leaves running, moving
// the status to shutting down itself when it ends for another reason.
void sql_to_corehub(void *arg);

#endif
