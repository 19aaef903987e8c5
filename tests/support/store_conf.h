// The message store's configuration for tests and benchmarks: the text of
// a configuration for one SQLite3 file, and reading such a text with the
// bridge's own grammar.
#ifndef TESTS_SUPPORT_STORE_CONF_H
#define TESTS_SUPPORT_STORE_CONF_H

#include <string>

struct Cfg;

// A `tablegate` group on connection "db" with log table "sent" and insert
// table "outbox" (`extra` appended), and the `sqlite3-connection` group
// "db" on the file `database` (`conn_extra` appended).
std::string store_conf_text(const std::string &database, const std::string &extra = "",
                            const std::string &conn_extra = "");

// Writes `text` to `path` and reads it with the store's grammar. Returns
// the configuration (the caller's), or null when it cannot be read.
Cfg *read_store_conf(const std::string &path, const std::string &text);

#endif
