/*
 * Builds a configuration text and loads it by way of a file. The text must end `extra` with a
 * newline, or the blank line between the two groups is lost.
 */
#include "tests/support/store_conf.h"

#include <fstream>

#include "basekit/cfg.h"
#include "basekit/octstr.h"
#include "tablegate/grammar.h"

std::string store_conf_text(const std::string &database, const std::string &extra,
                            const std::string &conn_extra)
{
    return "group = tablegate\nid = db\nsql-log-table = sent\nsql-insert-table = outbox\n" + extra +
           "\ngroup = sqlite3-connection\nid = db\ndatabase = " + database + "\n" + conn_extra;
}

Cfg *read_store_conf(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of this statement, so the text is on file before
    // cfg_read opens it.
    std::ofstream(path, std::ios::trunc) << text;
    Octstr *name = octstr_create(path.c_str());
    Cfg *cfg = cfg_create(name);
    octstr_destroy(name);
    cfg_add_hooks(tablegate_is_allowed_in_group, tablegate_is_single_group);
    if (cfg_read(cfg) != 0) {
        cfg_destroy(cfg);
        return nullptr;
    }
    return cfg;
}
