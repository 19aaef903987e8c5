// Pieces shared by the stores on database servers (PostgreSQL, MySQL): a
// pooled connection held for one operation, the reading of the `tablegate`
// group, the column classes that decide how a value travels, the CREATE
// TABLE and INSERT statements generated from the column list in a server's
// dialect, the claim token of the acknowledged mode and the thread that
// extends the claims.
//
// Threads: a PooledConn belongs to the thread that made it; the claim
// renewer is started and stopped by the main thread and runs its function
// on a thread of its own.
#ifndef TABLEGATE_STORE_SERVER_H
#define TABLEGATE_STORE_SERVER_H

#include <atomic>

#include "basekit/dbpool.h"
#include "basekit/log.h"
#include "tablegate/store.h"

struct Cfg;
struct CfgGroup;
struct Octstr;

// A pooled connection claimed for one operation and given back when the
// scope ends; `db` is null, after the error line `no_conn_line`, when the
// pool gave none. A connection that broke under a statement goes back too:
// the pool's check finds it broken at the next claim and opens a new one.
template <typename Handle> class PooledConn {
public:
    PooledConn(DBPool *pool, const char *no_conn_line) : pc_(dbpool_conn_consume(pool))
    {
        if (pc_ == nullptr) {
            log_error(0, "%s", no_conn_line);
            return;
        }
        db = static_cast<Handle *>(pc_->conn);
    }
    ~PooledConn()
    {
        if (pc_ != nullptr)
            dbpool_conn_produce(pc_);
    }
    PooledConn(const PooledConn &) = delete;
    PooledConn &operator=(const PooledConn &) = delete;

    Handle *db = nullptr;

private:
    DBPoolConn *pc_;
};

// The `tablegate` group; panics "TABLEGATE: <store>: group 'tablegate' is
// not specified!" without one.
CfgGroup *store_server_tablegate_group(Cfg *cfg, const char *store);
// The value of `key` (new, the caller's); panics "TABLEGATE: <store>:
// directive '<key>' is not specified!" when it is missing.
Octstr *store_server_required_key(CfgGroup *grp, const char *store, const char *key);
// Whether the group asks for the acknowledged mode (an ack-window above 0).
bool store_server_acknowledged(CfgGroup *grp);

// Columns the SQLite table keeps as BLOB hold bytes.
bool store_column_holds_bytes(const StoreColumn &col);
// Whether a log row writes the column: not the row number (the database
// assigns it) nor the unused columns.
bool store_column_written(const StoreColumn &col);

// How a server's SQL writes what the stores generate from the column list.
struct SqlDialect {
    // Returns a name quoted as an identifier (new, the caller's).
    Octstr *(*quote_ident)(const Octstr *name);
    // The server's type of a column, with its NULL clause.
    const char *(*column_type)(const StoreColumn &col);
    // Appended to CREATE TABLE after the column list ("" for none).
    const char *table_options;
    // Placeholders $1, $2, ... (PostgreSQL) rather than ? (MySQL).
    bool numbered_placeholders;
};

// Appends `name` quoted as an identifier of `dialect`.
void store_server_append_ident(Octstr *sql, const char *name, const SqlDialect &dialect);
// The statement that creates a table of the store's columns named `table`
// when it does not exist (new, the caller's).
Octstr *store_server_create_sql(const Octstr *table, const SqlDialect &dialect);
// A multi-row INSERT of `rows` log rows into `log_table` (already quoted),
// one placeholder per written column (new, the caller's).
Octstr *store_server_insert_sql(const Octstr *log_table, long rows, const SqlDialect &dialect);

// The claim token of this bridge (new, the caller's): host name, process
// number and a random part, so that a restarted bridge does not take its
// predecessor's claims for its own.
Octstr *store_server_claim_token(void);

// The thread that extends a bridge's claims: calls `renew` every `period`
// seconds until stopped.
class ClaimRenewer {
public:
    // Starts the thread unless it runs; panics "TABLEGATE: <store>: could
    // not start the thread that extends claims" when it cannot.
    void start(double period, void (*renew)(void), const char *store);
    // Stops the thread and waits for it; nothing when it does not run.
    void stop();

private:
    // The thread's function (its name is the thread's name).
    static void renew_claims(void *self);

    long thread_ = -1;
    std::atomic<bool> stopping_{false};
    double period_ = 0;
    void (*renew_)(void) = nullptr;
};

#endif
