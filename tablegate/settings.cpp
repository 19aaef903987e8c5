// The bridge's settings (see settings.h): the record, its reading key by
// key as tablegate/settings-decl.h declares it, the steps of the keys that
// need more than their value (the required core port, the log file, the
// SSL keys, the open front-end port), and the release.
//
// Main thread only: read during start-up, released at the end.
#include "tablegate/settings.h"

#include <cstdio>
#include <cstring>

#include "basekit/cfg.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "tablegate/file_checks.h"
#include "tablegate/settings_check.h"

namespace {

TablegateSettings settings;

// Keys whose refusal panics with a text of its own instead of the "Bad
// value" line (which is logged as an error before it); null for the rest.
const char *own_refusal(const char *key)
{
    if (strcmp(key, "corehub-port") == 0)
        return "Missing or bad 'corehub-port' in tablegate group";
    if (strcmp(key, "max-message-size") == 0)
        return "Bad 'max-message-size' in tablegate group: a positive number of bytes";
    return nullptr;
}

void read_string(Octstr **field, CfgGroup *grp, const char *key, const char *deflt)
{
    *field = cfg_get(grp, octstr_imm(key));
    if (*field == nullptr && deflt != nullptr)
        *field = octstr_create(deflt);
}

void read_integer(long *field, CfgGroup *grp, const char *key, const IntegerRule &rule, long deflt)
{
    const char *refusal = own_refusal(key);
    if (checked_integer_or(field, grp, key, rule, refusal) || deflt != REQUIRED)
        return;
    if (refusal != nullptr)
        log_panic(0, "%s", refusal);
    log_panic(0, "Missing '%s' in tablegate group", key);
}

void read_boolean(int *field, CfgGroup *grp, const char *key, int deflt)
{
    if (checked_bool(field, grp, key) == -1)
        *field = deflt;
}

#define TG_READ_STRING(field, grp, name, rule, deflt)                                              \
    read_string(&settings.field, grp, name, deflt);
#define TG_READ_INTEGER(field, grp, name, rule, deflt)                                             \
    read_integer(&settings.field, grp, name, rule, deflt);
#define TG_READ_BOOLEAN(field, grp, name, rule, deflt)                                             \
    read_boolean(&settings.field, grp, name, deflt);
#define TG_READ_OTHER(field, grp, name, rule, deflt)

void read_declared_keys(CfgGroup *grp)
{
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning)                                     \
    TG_READ_##kind(field, grp, name, rule, deflt)
#define CONNECTION_KEY(group, name, kind, rule, deflt, meaning)
#include "tablegate/settings-decl.h"
}

#define TG_FREE_STRING(field)                                                                      \
    octstr_destroy(settings.field);                                                                \
    settings.field = nullptr;
#define TG_FREE_INTEGER(field)
#define TG_FREE_BOOLEAN(field)
#define TG_FREE_OTHER(field)

// A key that is present in the group (its value is not kept).
bool key_is_set(CfgGroup *grp, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    bool set = value != nullptr;
    octstr_destroy(value);
    return set;
}

// A log file that cannot be opened would leave the bridge running without
// it: a start and a check refuse it alike; a check only looks, it writes
// nothing into the file and does not create it.
void open_log_file(CfgGroup *grp, bool check_only)
{
    Octstr *log_file = cfg_get(grp, octstr_imm("log-file"));
    if (log_file == nullptr)
        return;
    path_make_absolute(log_file);
    Octstr *why = file_write_problem(octstr_get_cstr(log_file), nullptr);
    if (why == nullptr && !check_only) {
        log_info(0, "Starting to log to file %s level %ld", octstr_get_cstr(log_file),
                 settings.log_level);
        if (log_open(octstr_get_cstr(log_file), (int)settings.log_level, 0) < 0)
            why = octstr_create("see the error before");
    }
    if (why != nullptr) {
        Octstr *where = settings_where(grp, "log-file");
        char line[1024];
        snprintf(line, sizeof line,
                 "Cannot open 'log-file' `%s' in group 'tablegate'%s for appending: %s",
                 octstr_get_cstr(log_file), octstr_get_cstr(where), octstr_get_cstr(why));
        octstr_destroy(where);
        octstr_destroy(why);
        octstr_destroy(log_file);
        log_panic(0, "%s", line);
    }
    octstr_destroy(log_file);
}

// SSL is not supported: say so instead of ignoring a security setting.
void warn_about_ssl_keys(CfgGroup *grp)
{
    int ssl_port = 0;
    if (checked_bool(&ssl_port, grp, "textgate-port-ssl") == 0 && ssl_port)
        log_warning(0, "'textgate-port-ssl' is set, but SSL is not supported: front-end "
                       "connections stay plain TCP");
    static constexpr const char *file_keys[] = {
        "ssl-client-certkey-file",
        "ssl-server-cert-file",
        "ssl-server-key-file",
        "ssl-trusted-ca-file",
    };
    for (const char *key : file_keys) {
        if (key_is_set(grp, key))
            log_warning(0, "'%s' is set, but SSL is not supported: connections stay plain TCP",
                        key);
    }
}

void warn_about_open_port(void)
{
    if (octstr_len(settings.box_deny_ip) > 0)
        return;
    if (octstr_len(settings.box_allow_ip) == 0)
        log_warning(0,
                    "Neither 'box-allow-ip' nor 'box-deny-ip' is set: tablegate port %ld "
                    "accepts front-ends from every address",
                    settings.textgate_port);
    else
        log_warning(0,
                    "'box-allow-ip' is set without 'box-deny-ip': tablegate port %ld "
                    "accepts front-ends from every address",
                    settings.textgate_port);
}

} // namespace

const TablegateSettings &tablegate_settings = settings;

void tablegate_settings_read(Cfg *cfg, bool check_only)
{
    CfgGroup *grp = cfg_get_single_group(cfg, octstr_imm("tablegate"));
    if (grp == nullptr)
        log_panic(0, "No 'tablegate' group in configuration");
    read_declared_keys(grp);
    open_log_file(grp, check_only);
    warn_about_ssl_keys(grp);
    warn_about_open_port();
}

void tablegate_settings_set_store(TableStoreOps *store) { settings.store = store; }

void tablegate_settings_release(void)
{
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning) TG_FREE_##kind(field)
#define CONNECTION_KEY(group, name, kind, rule, deflt, meaning)
#include "tablegate/settings-decl.h"
}

long connection_integer(CfgGroup *grp, const char *key)
{
    Octstr *group = cfg_get_group_name(grp);
    const IntegerRule *rule = nullptr;
    long value = 0;
#define TABLEGATE_KEY(name, field, kind, rule, deflt, meaning)
#define TG_LOOK_UP_STRING(group_name, name, key_rule, deflt)
#define TG_LOOK_UP_BOOLEAN(group_name, name, key_rule, deflt)
#define TG_LOOK_UP_INTEGER(group_name, name, key_rule, deflt)                                      \
    if (rule == nullptr && octstr_str_compare(group, group_name) == 0 && strcmp(key, name) == 0) { \
        rule = &key_rule;                                                                          \
        value = deflt;                                                                             \
    }
#define CONNECTION_KEY(group_name, name, kind, key_rule, deflt, meaning)                           \
    TG_LOOK_UP_##kind(group_name, name, key_rule, deflt)
#include "tablegate/settings-decl.h"
    octstr_destroy(group);
    // Only a declared INTEGER key of the group is read here.
    gw_assert(rule != nullptr);
    checked_integer(&value, grp, key, *rule);
    return value;
}
