// Pieces shared by the stores on database servers.
#include "tablegate/store_server.h"

#include <cstring>
#include <unistd.h>

#include "basekit/cfg.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/uuid.h"

CfgGroup *store_server_tablegate_group(Cfg *cfg, const char *store)
{
    CfgGroup *grp = cfg_get_single_group(cfg, octstr_imm("tablegate"));
    if (grp == nullptr)
        log_panic(0, "TABLEGATE: %s: group 'tablegate' is not specified!", store);
    return grp;
}

Octstr *store_server_required_key(CfgGroup *grp, const char *store, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr)
        log_panic(0, "TABLEGATE: %s: directive '%s' is not specified!", store, key);
    return value;
}

bool store_server_acknowledged(CfgGroup *grp)
{
    long window = 0;
    return cfg_get_integer(&window, grp, octstr_imm("ack-window")) == 0 && window > 0;
}

bool store_column_holds_bytes(const StoreColumn &col)
{
    return strncmp(col.sqlite_type, "BLOB", 4) == 0;
}

bool store_column_written(const StoreColumn &col)
{
    return col.kind != STORE_COL_ROWID && col.kind != STORE_COL_UNUSED;
}

void store_server_append_ident(Octstr *sql, const char *name, const SqlDialect &dialect)
{
    Octstr *raw = octstr_create(name);
    Octstr *quoted = dialect.quote_ident(raw);
    octstr_append(sql, quoted);
    octstr_destroy(quoted);
    octstr_destroy(raw);
}

Octstr *store_server_create_sql(const Octstr *table, const SqlDialect &dialect)
{
    Octstr *name = dialect.quote_ident(table);
    Octstr *sql = octstr_format("CREATE TABLE IF NOT EXISTS %S ( ", name);
    octstr_destroy(name);
    for (int i = 0; i < store_column_count; ++i) {
        if (i > 0)
            octstr_append_cstr(sql, ", ");
        store_server_append_ident(sql, store_columns[i].name, dialect);
        octstr_append_cstr(sql, " ");
        octstr_append_cstr(sql, dialect.column_type(store_columns[i]));
    }
    octstr_append_cstr(sql, ")");
    octstr_append_cstr(sql, dialect.table_options);
    return sql;
}

Octstr *store_server_insert_sql(const Octstr *log_table, long rows, const SqlDialect &dialect)
{
    Octstr *sql = octstr_format("INSERT INTO %S (", log_table);
    int per_row = 0;
    for (int i = 0; i < store_column_count; ++i) {
        if (!store_column_written(store_columns[i]))
            continue;
        if (per_row++ > 0)
            octstr_append_cstr(sql, ", ");
        store_server_append_ident(sql, store_columns[i].name, dialect);
    }
    octstr_append_cstr(sql, ") VALUES ");
    long pos = 1;
    for (long r = 0; r < rows; ++r) {
        octstr_append_cstr(sql, r > 0 ? ", (" : "(");
        for (int c = 0; c < per_row; ++c) {
            if (c > 0)
                octstr_append_cstr(sql, ", ");
            if (dialect.numbered_placeholders)
                octstr_format_append(sql, "$%ld", pos++);
            else
                octstr_append_cstr(sql, "?");
        }
        octstr_append_cstr(sql, ")");
    }
    return sql;
}

Octstr *store_server_claim_token(void)
{
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    uuid_t id;
    uuid_generate(id);
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    text[8] = '\0';
    return octstr_format("%s/%ld/%s", host, (long)getpid(), text);
}

void ClaimRenewer::start(double period, void (*renew)(void), const char *store)
{
    if (thread_ != -1)
        return;
    period_ = period;
    renew_ = renew;
    stopping_.store(false);
    thread_ = gwthread_create(renew_claims, this);
    if (thread_ == -1)
        log_panic(0, "TABLEGATE: %s: could not start the thread that extends claims", store);
}

void ClaimRenewer::stop()
{
    if (thread_ == -1)
        return;
    stopping_.store(true);
    gwthread_wakeup(thread_);
    gwthread_join(thread_);
    thread_ = -1;
}

void ClaimRenewer::renew_claims(void *arg)
{
    ClaimRenewer *self = static_cast<ClaimRenewer *>(arg);
    while (!self->stopping_.load()) {
        gwthread_sleep(self->period_);
        if (self->stopping_.load())
            break;
        self->renew_();
    }
}
