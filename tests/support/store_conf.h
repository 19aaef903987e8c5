// The message store's configuration for tests and benchmarks: the bridge's
// grammar for its `tablegate` group as far as the store reads it, the text
// of a configuration for one SQLite3 file, and reading such a text.
#ifndef TESTS_SUPPORT_STORE_CONF_H
#define TESTS_SUPPORT_STORE_CONF_H

#include <string>

struct Cfg;
struct Octstr;

// The hooks for cfg_add_hooks: the keys the store reads in the single
// `tablegate` group; no opinion (-1) on other groups.
int store_conf_allows(const Octstr *group, const Octstr *key);
int store_conf_is_single(const Octstr *group);

// A `tablegate` group on connection "db" with log table "sent" and insert
// table "outbox" (`extra` appended), and the `sqlite3-connection` group
// "db" on the file `database` (`conn_extra` appended).
std::string store_conf_text(const std::string &database, const std::string &extra = "",
                            const std::string &conn_extra = "");

// Writes `text` to `path` and reads it with the store's grammar. Returns
// the configuration (the caller's), or null when it cannot be read.
Cfg *read_store_conf(const std::string &path, const std::string &text);

#endif
