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
