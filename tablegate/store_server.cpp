// Pieces shared by the stores on database servers.
#include "tablegate/store_server.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "basekit/cfg.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "basekit/uuid.h"

// Gathers what the database-server stores have in common: checks and panic lines for the start,
// SQL text built from the shared column list, the claim token, and two background threads. A
// connection's watch takes a slot in one locked table and notes it in a thread-local; statement
// watches on that thread find the slot there and record their text and start time. The watchdog
// thread reads the same table and shuts the sockets once the wait deadline has passed. It must be
// started before connections are taken, as no slot is given out until its lock exists. The set of
// rows in flight keeps its own lock and a sorted array, so lookups are binary searches.
CfgGroup *store_server_tablegate_group(Cfg *cfg, const char *store)
{
    return store_tablegate_group(cfg, store);
}

// Only a missing directive panics. One that is present but empty is returned as it is, so a caller
// that needs text in it must check for that itself.
Octstr *store_server_required_key(CfgGroup *grp, const char *store, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr)
        log_panic(0, "TABLEGATE: %s: directive '%s' is not specified!", store, key);
    return value;
}

void store_server_same_table_panic(const Octstr *insert_name)
{
    log_panic(0,
              "'sql-insert-table' and 'sql-log-table' in group 'tablegate' name the same "
              "table '%s': the bridge would send its own log rows",
              octstr_get_cstr(insert_name));
}

bool store_server_acknowledged(CfgGroup *grp)
{
    long window = 0;
    // The mode is on only when the value was read and is positive: 5 gives true, while 0, a
    // negative number or a value that could not be read gives false.
    return cfg_get_integer(&window, grp, octstr_imm("ack-window")) == 0 && window > 0;
}

// Linear search over the table's column names, skipping null entries. With fold_case, `SQL_ID`
// matches `sql_id`; without it they differ.
bool store_server_has_column(List *names, const char *name, bool fold_case)
{
    for (long i = 0; i < gwlist_len(names); ++i) {
        const Octstr *os = static_cast<const Octstr *>(gwlist_get(names, i));
        if (os == nullptr)
            continue;
        if (fold_case ? octstr_str_case_compare(os, name) == 0 : octstr_str_compare(os, name) == 0)
            return true;
    }
    return false;
}

const char *store_server_missing_column(List *names, bool insert_table, bool fold_case)
{
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        // A log table may lack the unused columns, but its row number column is still required
        // here, although store_column_written() keeps that one out of the INSERT.
        if (!insert_table && col.kind == STORE_COL_UNUSED)
            continue;
        if (!store_server_has_column(names, col.name, fold_case))
            return col.name;
    }
    return nullptr;
}

// Both columns are needed: a table with only one of them counts as having no claim support.
bool store_server_has_claim_columns(List *names, bool fold_case)
{
    return store_server_has_column(names, "tablegate_claim", fold_case) &&
           store_server_has_column(names, "tablegate_claim_until", fold_case);
}

namespace {

const char *table_kind(bool insert_table) { return insert_table ? "insert" : "log"; }

} // namespace

void store_server_no_column_panic(const char *store, bool insert_table, const Octstr *table,
                                  const char *column)
{
    log_panic(0, "TABLEGATE: %s: %s table '%s' has no column '%s'", store, table_kind(insert_table),
              octstr_get_cstr(table), column);
}

void store_server_cannot_create_panic(const char *store, bool insert_table, const Octstr *table,
                                      const Octstr *account, const char *why)
{
    log_panic(0,
              "TABLEGATE: %s: %s table '%s' does not exist and the account %s may not create "
              "it (%s)",
              store, table_kind(insert_table), octstr_get_cstr(table), octstr_get_cstr(account),
              why);
}

void store_server_privilege_panic(const char *store, bool insert_table, const Octstr *table,
                                  const Octstr *account, const char *privilege)
{
    log_panic(0, "TABLEGATE: %s: the account %s has no %s privilege on %s table '%s'", store,
              octstr_get_cstr(account), privilege, table_kind(insert_table),
              octstr_get_cstr(table));
}

void store_server_cannot_add_claims_panic(const char *store, const Octstr *table,
                                          const Octstr *account, const char *why)
{
    log_panic(0,
              "TABLEGATE: %s: insert table '%s' has no claim columns (tablegate_claim, "
              "tablegate_claim_until) and the account %s may not add them (%s)",
              store, octstr_get_cstr(table), octstr_get_cstr(account), why);
}

void store_server_make_failed_panic(const char *store, const char *error)
{
    log_panic(0, "TABLEGATE: %s: could not create or complete the tables: %s", store, error);
}

void store_server_would_create(const char *store, bool insert_table, const Octstr *table)
{
    log_info(0, "TABLEGATE: %s: %s table '%s' does not exist; a start creates it", store,
             table_kind(insert_table), octstr_get_cstr(table));
}

void store_server_would_add_claims(const char *store, const Octstr *table)
{
    log_info(0,
             "TABLEGATE: %s: insert table '%s' has no claim columns (tablegate_claim, "
             "tablegate_claim_until); a start adds them",
             store, octstr_get_cstr(table));
}

// Decides which columns store_server_insert_sql() names. Code that binds the values must use the
// same test and the same column order, or values land in the wrong columns.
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

// Builds the list in store_columns order. With two columns and `more` the text is `CREATE TABLE IF
// NOT EXISTS t ( a TYPE, b TYPE, more)`, followed directly by the dialect's options.
Octstr *store_server_create_sql(const Octstr *table, const SqlDialect &dialect, const char *more)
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
    if (more != nullptr) {
        octstr_append_cstr(sql, ", ");
        octstr_append_cstr(sql, more);
    }
    octstr_append_cstr(sql, ")");
    // No space is added before the options, so a dialect that wants one has to begin its string
    // with it.
    octstr_append_cstr(sql, dialect.table_options);
    return sql;
}

// The table name goes in unchanged, so it must already be quoted. `rows` must be at least 1, since
// 0 would leave nothing after VALUES.
Octstr *store_server_insert_sql(const Octstr *log_table, long rows, const SqlDialect &dialect)
{
    Octstr *sql = octstr_format("INSERT INTO %S (", log_table);
    // Counts the columns actually named, so that each row below gets exactly that many
    // placeholders.
    int per_row = 0;
    for (int i = 0; i < store_column_count; ++i) {
        if (!store_column_written(store_columns[i]))
            continue;
        if (per_row++ > 0)
            octstr_append_cstr(sql, ", ");
        store_server_append_ident(sql, store_columns[i].name, dialect);
    }
    octstr_append_cstr(sql, ") VALUES ");
    // Numbering runs on across the rows: with 3 written columns and 2 rows the text is `($1, $2,
    // $3), ($4, $5, $6)`. The values are thus bound row by row in one flat list.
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
    // The array starts zero-filled after `localhost`, and the last byte is kept out of the call,
    // so a host name cut at 255 bytes still ends in a null.
    gethostname(host, sizeof host - 1);
    uuid_t id;
    uuid_generate(id);
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    // Keeps only the first 8 hex digits, the part before the UUID's first dash, giving a token
    // such as `db1/4321/1b4e28ba`.
    text[8] = '\0';
    return octstr_format("%s/%ld/%s", host, (long)getpid(), text);
}

void ClaimRenewer::start(double period, void (*renew)(void *), void *arg, const char *store)
{
    if (thread_ != -1)
        return;
    // All fields are set before the thread is created, because the thread reads period_, renew_
    // and arg_ without a lock.
    period_ = period;
    renew_ = renew;
    arg_ = arg;
    stopping_.store(false);
    thread_ = gwthread_create(renew_claims, this);
    if (thread_ == -1)
        log_panic(0, "TABLEGATE: %s: could not start the thread that extends claims", store);
}

void ClaimRenewer::stop()
{
    if (thread_ == -1)
        return;
    // The flag must be set before the wakeup; otherwise the thread could wake, see no stop and
    // sleep for another period. After the join the thread no longer uses arg_, so the caller may
    // free what it points to.
    stopping_.store(true);
    gwthread_wakeup(thread_);
    gwthread_join(thread_);
    thread_ = -1;
}

// Sleeps first, so the first renewal comes one period after the start. The second check of the
// flag keeps a wakeup from stop() from causing one more renewal.
void ClaimRenewer::renew_claims(void *arg)
{
    ClaimRenewer *self = static_cast<ClaimRenewer *>(arg);
    while (!self->stopping_.load()) {
        gwthread_sleep(self->period_);
        if (self->stopping_.load())
            break;
        self->renew_(self->arg_);
    }
}

// ---- Waits on the server and the stop ---------------------------------------

namespace {

// Connections watched at once; more than any pool of this program holds.
constexpr int WATCH_SLOTS = 256;

// One slot of the watch table, guarded by watch_lock. `cut` limits each connection to one shutdown
// and one warning; it is reset when the slot is taken again. An `fd` of -1 marks a socket that
// must no longer be touched.
struct Watched {
    bool used;
    bool cut;
    int fd;
    double since;   // when the statement began; 0 between statements
    char what[160]; // what it is (store_server_describe_statement)
};

Mutex watch_lock_storage;
Mutex *watch_lock = nullptr;
Watched watched[WATCH_SLOTS];
// The slot of the innermost watch on this thread, or -1. A value of 0 or more implies that
// watch_lock exists, which is why the statement watches can lock it without a null check.
thread_local int current_slot = -1;

long watchdog_thread = -1;
// The stores that started the watchdog and have not stopped it yet: one
// watchdog serves every store of the process (the deadline is the
// process's), and runs while any of them does. Main thread.
int watch_users = 0;
std::atomic<bool> watchdog_stopping{false};
const char *watchdog_driver = "";

// Shuts the sockets of the watched connections; one warning per cut.
void cut_watched(void)
{
    MutexGuard guard(watch_lock);
    double now = gw_monotonic_seconds();
    for (Watched &w : watched) {
        if (!w.used || w.cut || w.fd < 0)
            continue;
        // Only shuts the socket down and leaves the descriptor open: its number stays taken until
        // the owner closes it, while a blocked read or write on it returns.
        shutdown(w.fd, SHUT_RDWR);
        w.cut = true;
        if (w.since > 0)
            log_warning(0,
                        "%s: stopping: cut the database connection of %s after it had "
                        "waited %.1f s",
                        watchdog_driver, w.what, now - w.since);
        else
            log_warning(0, "%s: stopping: cut a database connection in use", watchdog_driver);
    }
}

void watch_database_waits(void *)
{
    while (!watchdog_stopping.load()) {
        double deadline = store_wait_deadline();
        double now = gw_monotonic_seconds();
        // Sleeps 1 s by default, less when the deadline is nearer. With the deadline at 100.0 and
        // the time at 99.7 the pause is 0.3 s; from 100.0 on it is 0.05 s. A deadline of 0 or less
        // means none is set.
        double pause = 1.0;
        if (deadline > 0 && now >= deadline) {
            cut_watched();
            // Connections taken after the deadline are cut soon too.
            pause = 0.05;
        } else if (deadline > 0 && deadline - now < pause) {
            pause = deadline - now;
        }
        gwthread_sleep(pause);
    }
}

// Wakes the watchdog when the deadline changes.
void deadline_changed(void)
{
    long thread = watchdog_thread;
    if (thread != -1)
        gwthread_wakeup(thread);
}

} // namespace

void store_server_watch_start(const char *store, const char *driver)
{
    // Created at the first start and kept after the last stop, so a later start uses the same
    // lock.
    if (watch_lock == nullptr)
        watch_lock = mutex_init_static(&watch_lock_storage);
    // With two stores, the first start takes the count from 0 to 1 and creates the thread, and the
    // second only makes it 2. The stops mirror this: 2 to 1 returns, 1 to 0 joins the thread.
    if (watch_users++ > 0)
        return;
    // Only the pointer is kept, so the string must live as long as the watchdog runs.
    watchdog_driver = driver;
    watchdog_stopping.store(false);
    watchdog_thread = gwthread_create(watch_database_waits, nullptr);
    if (watchdog_thread == -1)
        log_panic(0, "TABLEGATE: %s: could not start the thread that watches database waits",
                  store);
    // Registered once the thread exists, so that the callback has something to wake. A deadline
    // set just before this is still noticed, as the loop reads it again after at most 1 s.
    store_on_wait_deadline(deadline_changed);
}

void store_server_watch_stop(void)
{
    if (watch_users == 0 || --watch_users > 0 || watchdog_thread == -1)
        return;
    // The callback is removed first, so that a change of deadline does not wake a thread that is
    // being joined.
    store_on_wait_deadline(nullptr);
    watchdog_stopping.store(true);
    gwthread_wakeup(watchdog_thread);
    gwthread_join(watchdog_thread);
    watchdog_thread = -1;
}

// Takes the first free slot. When all are in use the connection works unwatched, and current_slot
// becomes -1 so that its statements are not recorded under the outer connection.
ConnWatch::ConnWatch(int fd) : slot_(-1), outer_(current_slot)
{
    if (fd < 0 || watch_lock == nullptr)
        return;
    {
        MutexGuard guard(watch_lock);
        for (int i = 0; i < WATCH_SLOTS; ++i) {
            if (watched[i].used)
                continue;
            watched[i] = Watched{true, false, fd, 0, ""};
            slot_ = i;
            break;
        }
    }
    current_slot = slot_;
}

void ConnWatch::end()
{
    // PooledConn calls end() and the member's destructor calls it again. Without this flag the
    // second call could free a slot that another thread has taken since.
    if (ended_)
        return;
    ended_ = true;
    if (slot_ >= 0) {
        MutexGuard guard(watch_lock);
        watched[slot_].used = false;
    }
    // Restores the outer watch, so nested watches on a thread must end in the reverse order of
    // their making.
    current_slot = outer_;
}

StatementWatch::StatementWatch(const Octstr *sql, const Octstr *table)
    : started_(gw_monotonic_seconds())
{
    int slot = current_slot;
    if (slot < 0)
        return;
    // The text is built in a local buffer before locking, so the lock covers only the copy. The
    // buffer has the size of the slot's field because the whole of it is copied.
    char what[sizeof watched[0].what];
    store_server_describe_statement(sql, table, what, sizeof what);
    MutexGuard guard(watch_lock);
    memcpy(watched[slot].what, what, sizeof what);
    watched[slot].since = started_;
}

// Looks the slot up again through the thread-local, so this object must end on the thread that
// made it, while that connection's watch is still the current one.
StatementWatch::~StatementWatch()
{
    int slot = current_slot;
    if (slot < 0)
        return;
    MutexGuard guard(watch_lock);
    watched[slot].since = 0;
}

void StatementWatch::finished(int fd)
{
    int slot = current_slot;
    if (slot < 0)
        return;
    MutexGuard guard(watch_lock);
    watched[slot].since = 0;
    // A changed number means the watched socket is gone. The slot gets -1 rather than the new
    // number, so cut_watched() passes over it until the slot is taken anew.
    if (fd != watched[slot].fd)
        watched[slot].fd = -1;
}

double StatementWatch::elapsed() const { return gw_monotonic_seconds() - started_; }

void store_server_describe_statement(const Octstr *sql, const Octstr *table, char *out, size_t size)
{
    constexpr long HEAD = 72;
    long len = octstr_len(sql);
    // A statement of 72 bytes is shown whole; one of 73 shows 72 bytes and `...`. snprintf cuts
    // the line to `size`: in a slot's 160 bytes a long statement leaves 72 bytes for the table
    // name.
    snprintf(out, size, "`%.*s%s'%s%s", static_cast<int>(len < HEAD ? len : HEAD),
             octstr_get_cstr(sql), len > HEAD ? "..." : "", table != nullptr ? " on table " : "",
             table != nullptr ? octstr_get_cstr(table) : "");
}

// Compares where each name first occurs. With `first` at offset 40 and `second` at 12, `second` is
// returned; on equal offsets `first` wins. A null name counts as not found.
const Octstr *store_server_table_named(const Octstr *sql, const Octstr *first, const Octstr *second)
{
    long a = first != nullptr ? octstr_search(sql, first, 0) : -1;
    long b = second != nullptr ? octstr_search(sql, second, 0) : -1;
    if (a >= 0 && (b < 0 || a <= b))
        return first;
    return b >= 0 ? second : nullptr;
}

// ---- Rows in flight ---------------------------------------------------------

RowsInFlight::RowsInFlight()
    : lock_storage_(), lock_(mutex_init_static(&lock_storage_)), ids_(nullptr), count_(0), cap_(0)
{
}

RowsInFlight::~RowsInFlight()
{
    gw_free(ids_);
    mutex_destroy(lock_);
}

// Returns the first index whose value is not below sql_id. In {3, 7, 9}, 7 gives 1, 8 gives 2 and
// 10 gives 3, which equals count_; callers must therefore check the index before reading ids_
// there.
long RowsInFlight::find(long sql_id) const
{
    long lo = 0, hi = count_;
    while (lo < hi) {
        long mid = lo + (hi - lo) / 2;
        if (ids_[mid] < sql_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void RowsInFlight::add(long sql_id)
{
    MutexGuard guard(lock_);
    long at = find(sql_id);
    // A value already present is left alone, so one remove() is enough however often it was added.
    if (at < count_ && ids_[at] == sql_id)
        return;
    if (count_ == cap_) {
        // Capacity goes 64, 128, 256 and so on, which keeps reallocations rare.
        cap_ = cap_ == 0 ? 64 : cap_ * 2;
        ids_ = static_cast<long *>(gw_realloc(ids_, static_cast<size_t>(cap_) * sizeof *ids_));
    }
    // Moves the tail up by one to open the gap: adding 8 to {3, 7, 9} moves only the 9. This keeps
    // the ascending order that find() relies on.
    memmove(ids_ + at + 1, ids_ + at, static_cast<size_t>(count_ - at) * sizeof *ids_);
    ids_[at] = sql_id;
    count_++;
}

void RowsInFlight::remove(long sql_id)
{
    MutexGuard guard(lock_);
    long at = find(sql_id);
    if (at == count_ || ids_[at] != sql_id)
        return;
    // Closes the gap: removing 7 from {3, 7, 9} moves one value down. A value that is not in the
    // set was already turned away above.
    memmove(ids_ + at, ids_ + at + 1, static_cast<size_t>(count_ - at - 1) * sizeof *ids_);
    count_--;
}

bool RowsInFlight::contains(long sql_id)
{
    MutexGuard guard(lock_);
    long at = find(sql_id);
    return at < count_ && ids_[at] == sql_id;
}

void RowsInFlight::clear()
{
    MutexGuard guard(lock_);
    // Keeps the array and its capacity for the next rows.
    count_ = 0;
}

long RowsInFlight::count()
{
    MutexGuard guard(lock_);
    return count_;
}

// Copies under the lock, so the caller can work through the values without holding up add() and
// remove(). The copy may be out of date as soon as it is returned.
long *RowsInFlight::snapshot(long *count)
{
    MutexGuard guard(lock_);
    // One spare element keeps the requested size above zero when the set is empty.
    long *copy = static_cast<long *>(gw_malloc(static_cast<size_t>(count_ + 1) * sizeof *copy));
    memcpy(copy, ids_, static_cast<size_t>(count_) * sizeof *copy);
    *count = count_;
    return copy;
}

// An empty set gives `{}`, and {3, 7} gives `{3,7}`. The lock is held while the text is built, so
// it shows one consistent state.
Octstr *RowsInFlight::array_text()
{
    MutexGuard guard(lock_);
    Octstr *text = octstr_create("{");
    for (long i = 0; i < count_; ++i) {
        if (i > 0)
            octstr_append_char(text, ',');
        octstr_append_decimal(text, ids_[i]);
    }
    octstr_append_char(text, '}');
    return text;
}
