// The bridge's additions to the configuration grammar: its `tablegate`
// group, which occurs once, and the keys allowed in it. Read-only data;
// the reader calls the hooks on the main thread while it checks the file.
#include "tablegate/grammar.h"

#include "basekit/octstr.h"

int tablegate_is_allowed_in_group(const Octstr *group, const Octstr *key)
{
    static constexpr const char *keys[] = {
        "group",
        "id",
        "textgate-id",
        "global-sender",
        "corehub-host",
        "textgate-port",
        "textgate-port-ssl",
        "sql-log-table",
        "sql-insert-table",
        "log-file",
        "log-level",
        "corehub-port",
        "limit-per-cycle",
        "save-mo",
        "save-mt",
        "save-dlr",
        "ssl-client-certkey-file",
        "ssl-server-cert-file",
        "ssl-server-key-file",
        "ssl-trusted-ca-file",
        "box-allow-ip",
        "box-deny-ip",
        "ack-window",
        "ack-timeout",
        "log-commit-interval",
        "max-message-size",
        "status-port",
        "status-interface",
        "frontend-idle-timeout",
    };
    if (octstr_str_compare(group, "tablegate") != 0)
        return 0;
    for (const char *name : keys) {
        if (octstr_str_compare(key, name) == 0)
            return 1;
    }
    return 0;
}

int tablegate_is_single_group(const Octstr *group)
{
    return octstr_str_compare(group, "tablegate") == 0;
}
