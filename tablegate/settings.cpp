// The bridge's settings (see settings.h): the record, its reading key by
// key as tablegate/settings-decl.h declares it, the steps of the keys that
// need more than their value (the required core port, the log file, the
// TLS contexts of the SSL keys, the open front-end port), and the release.
//
// Main thread only: read during start-up, released at the end. The TLS
// contexts built here are only read by the relay and feeder threads
// (basekit/tls.h), which end before the release.
#include "tablegate/settings.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "basekit/cfg.h"
#include "basekit/conn.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/tls.h"
#include "basekit/utils.h"
#include "gw/shared.h"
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

// ---- TLS ----------------------------------------------------------------

// A TLS file key and its setting (a path made absolute, or null).
struct TlsFile {
    const char *key;
    Octstr **value;
    bool holds_key; // the file of a private key
};

// An empty TLS file setting counts as not set.
bool file_is_set(const TlsFile &file) { return octstr_len(*file.value) > 0; }

// Of the set `files` of a context that could not be made, the one whose
// fault `reason` gives: the one it names first; of names found at the
// same place, the longest (one file's name may begin with another's); of
// two keys naming the same file (a certificate with its key), the key's
// when the reason speaks of a key. The first set file when the reason
// names none.
const TlsFile *file_at_fault(const TlsFile *files, size_t count, const Octstr *reason)
{
    const bool about_a_key = reason != nullptr && octstr_str_search(reason, "key ", 0) >= 0;
    const TlsFile *fault = nullptr;
    long fault_at = -1;
    for (size_t i = 0; i < count; ++i) {
        if (!file_is_set(files[i]) || reason == nullptr)
            continue;
        long at = octstr_search(reason, *files[i].value, 0);
        if (at < 0)
            continue;
        bool better = fault == nullptr || at < fault_at;
        if (!better && at == fault_at) {
            long len = octstr_len(*files[i].value), fault_len = octstr_len(*fault->value);
            better = len > fault_len ||
                     (len == fault_len && about_a_key && files[i].holds_key && !fault->holds_key);
        }
        if (better) {
            fault = &files[i];
            fault_at = at;
        }
    }
    for (size_t i = 0; fault == nullptr && i < count; ++i) {
        if (file_is_set(files[i]))
            fault = &files[i];
    }
    return fault;
}

// Stops the start (or the check) for the file of `file`, with `reason`.
[[noreturn]] void refuse_tls_file(CfgGroup *grp, const TlsFile *file, Octstr *reason)
{
    Octstr *where = settings_where(grp, file->key);
    char line[2048];
    snprintf(line, sizeof line, "Bad value '%s' for '%s' in group 'tablegate'%s: %s",
             octstr_get_cstr(*file->value), file->key, octstr_get_cstr(where),
             reason != nullptr ? octstr_get_cstr(reason) : "cannot be used");
    octstr_destroy(where);
    octstr_destroy(reason);
    log_panic(0, "%s", line);
}

// The context that textgate-port-ssl and corehub-port-ssl ask for, built
// once for the process; a file that cannot serve stops the start.
void build_tls_contexts(CfgGroup *grp)
{
    TlsFile cert = {"ssl-server-cert-file", &settings.ssl_server_cert_file, false};
    TlsFile key = {"ssl-server-key-file", &settings.ssl_server_key_file, true};
    TlsFile ca = {"ssl-trusted-ca-file", &settings.ssl_trusted_ca_file, false};
    TlsFile certkey = {"ssl-client-certkey-file", &settings.ssl_client_certkey_file, true};
    // Relative names are taken in the directory the bridge was started
    // from, as the configuration file's.
    for (const TlsFile *file : {&cert, &key, &ca, &certkey}) {
        if (file_is_set(*file))
            path_make_absolute(*file->value);
    }
    if (settings.textgate_port_ssl) {
        for (const TlsFile *file : {&cert, &key}) {
            if (!file_is_set(*file))
                log_panic(0, "'textgate-port-ssl' is set, but '%s' is not", file->key);
        }
    }
    if (!settings.textgate_port_ssl && !settings.corehub_port_ssl)
        return;

    conn_config_ssl();
    const Octstr *ca_file = file_is_set(ca) ? settings.ssl_trusted_ca_file : nullptr;
    Octstr *reason = nullptr;
    if (settings.textgate_port_ssl) {
        settings.frontend_tls = tls_server_context_create(
            settings.ssl_server_cert_file, settings.ssl_server_key_file, ca_file, &reason);
        if (settings.frontend_tls == nullptr) {
            const TlsFile files[] = {cert, key, ca};
            refuse_tls_file(grp, file_at_fault(files, 3, reason), reason);
        }
        log_info(0, "Front-end port %ld speaks TLS only, presenting %s; %s%s",
                 settings.textgate_port, octstr_get_cstr(settings.ssl_server_cert_file),
                 ca_file != nullptr ? "front-ends must present a certificate of "
                                    : "no certificate asked of front-ends",
                 ca_file != nullptr ? octstr_get_cstr(ca_file) : "");
    }
    if (settings.corehub_port_ssl) {
        const Octstr *certkey_file =
            file_is_set(certkey) ? settings.ssl_client_certkey_file : nullptr;
        settings.core_tls = tls_client_context_create(ca_file, certkey_file, &reason);
        if (settings.core_tls == nullptr) {
            const TlsFile files[] = {ca, certkey};
            refuse_tls_file(grp, file_at_fault(files, 2, reason), reason);
        }
        log_info(0,
                 "Core connections to %s port %ld speak TLS, the core's certificate verified "
                 "against %s%s%s",
                 octstr_get_cstr(settings.corehub_host), settings.corehub_port,
                 ca_file != nullptr ? octstr_get_cstr(ca_file) : "the system's store",
                 certkey_file != nullptr ? ", presenting " : "",
                 certkey_file != nullptr ? octstr_get_cstr(certkey_file) : "");
    }
    corehub_tls_configure(settings.core_tls, (double)settings.ssl_handshake_timeout);
}

// A TLS key that is set where it does no good says so.
void warn_about_idle_tls_keys(CfgGroup *grp)
{
    const bool front = settings.textgate_port_ssl, core = settings.corehub_port_ssl;
    static constexpr const char *front_off =
        "'textgate-port-ssl' is not: the front-end port stays plain TCP";
    static constexpr const char *core_off =
        "'corehub-port-ssl' is not: the core connections stay plain TCP";
    static constexpr const char *both_off =
        "neither 'textgate-port-ssl' nor 'corehub-port-ssl' is: it has no effect";
    struct Idle {
        const char *key;
        bool idle;
        const char *why;
    };
    const Idle keys[] = {
        {"ssl-server-cert-file", !front, front_off},
        {"ssl-server-key-file", !front, front_off},
        {"ssl-client-certkey-file", !core, core_off},
        {"ssl-trusted-ca-file", !front && !core, both_off},
        {"ssl-handshake-timeout", !front && !core, both_off},
    };
    for (const Idle &k : keys) {
        if (k.idle && key_is_set(grp, k.key))
            log_warning(0, "'%s' is set, but %s", k.key, k.why);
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
    build_tls_contexts(grp);
    warn_about_idle_tls_keys(grp);
    warn_about_open_port();
}

void tablegate_settings_set_store(TableStoreOps *store) { settings.store = store; }

void tablegate_settings_release(void)
{
    corehub_tls_configure(nullptr, 0);
    tls_context_destroy(settings.frontend_tls);
    tls_context_destroy(settings.core_tls);
    settings.frontend_tls = settings.core_tls = nullptr;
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
