#include "tests/support/store_conf.h"

#include <fstream>

#include "basekit/cfg.h"
#include "basekit/octstr.h"

int store_conf_allows(const Octstr *group, const Octstr *key)
{
    if (octstr_str_compare(group, "tablegate") != 0)
        return -1;
    for (const char *k : {"group", "id", "textgate-id", "sql-log-table", "sql-insert-table"})
        if (octstr_str_compare(key, k) == 0)
            return 1;
    return 0;
}

int store_conf_is_single(const Octstr *group)
{
    return octstr_str_compare(group, "tablegate") == 0;
}

std::string store_conf_text(const std::string &database, const std::string &extra,
                            const std::string &conn_extra)
{
    return "group = tablegate\nid = db\nsql-log-table = sent\nsql-insert-table = outbox\n" +
           extra + "\ngroup = sqlite3-connection\nid = db\ndatabase = " + database + "\n" +
           conn_extra;
}

Cfg *read_store_conf(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
    Octstr *name = octstr_create(path.c_str());
    Cfg *cfg = cfg_create(name);
    octstr_destroy(name);
    cfg_add_hooks(store_conf_allows, store_conf_is_single);
    if (cfg_read(cfg) != 0) {
        cfg_destroy(cfg);
        return nullptr;
    }
    return cfg;
}
