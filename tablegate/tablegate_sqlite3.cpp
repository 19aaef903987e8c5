// SQLite3 message store: the log table and the insert table in one SQLite
// file, worked on directly through the handles of a pool of SQLite3
// connections. Every value that comes from a message or a row travels as a
// bound parameter; only the configured table names are part of statement
// texts. A value the insert table holds as a BLOB is taken as bytes, and
// the log table's binary columns are written with bytes
// (tablegate/store_values.h).
//
// Start-up refuses a file the bridge could only idle on: one it cannot
// write (or whose directory cannot take the journal), tables without the
// columns it uses, and a file another bridge holds (one bridge per file,
// through a lock file beside it). A check (--check) gives the same verdicts
// on a read-only handle of its own and changes nothing: no table, no file,
// no lock.
//
// A store's state lives in its own record (Sqlite3Store), made by the
// factory, reached by every operation through the table it was called on
// and released by close_store; what stays at file scope is constant, or
// belongs to the calling thread (the wait of its statement in progress).
// Threads: the factory and configure run on the main thread; the
// operations on the feeder, the log writer and the relay threads.
#include "tablegate/tablegate_sqlite3.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "basekit/cfg.h"
#include "basekit/dbpool.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/thread-annotations.h"
#include "basekit/thread.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/file_checks.h"
#include "tablegate/settings_check.h"
#include "tablegate/store_values.h"

namespace {

constexpr long DEFAULT_LOCK_TIMEOUT_MS = 5000;

// How a query that does not compile is reported.
constexpr const char select_failure[] = "SQLITE3: Could not compile query: %s";

constexpr const char no_conn_msg[] = "SQLITE3: Database pool got no connection! DB update failed!";

// What SQLite keeps in memory for all connections before it recycles
// cached pages (a soft limit: a statement still gets what it needs).
constexpr sqlite3_int64 SQLITE_SOFT_HEAP_LIMIT = 512 * 1024;
// Log rows one INSERT writes at once when a batch brings that many in a
// row: one statement run instead of 32, each row's values bound as before
// (25 placeholders a row, 800 in all: inside the 999 of SQLite's oldest
// limit).
constexpr long INSERT_ROWS = 32;
// Insert-table rows one DELETE of a settlement names at once: one
// statement run instead of one per row. A shorter last part leaves the
// remaining placeholders NULL, which no sql_id equals.
constexpr int DELETE_KEYS = 64;
// Rows a window read keeps its copy's room for, for the next read: a read
// of more gives its room back, so that a large limit-per-cycle does not
// pin the memory between reads.
constexpr long KEPT_COPY_ROWS = 1000;

class CopiedRows;

// One store: everything it holds, made by tablegate_init_sqlite3 and
// released by close_store, so that two stores in one process share
// nothing. Written by the factory and configure on the main thread and
// read-only while the store is in use; `db_turn` and the pool lock
// themselves.
struct Sqlite3Store {
    // The table of operations handed out; its `state` points here.
    TableStoreOps ops = {};
    DBPool *pool = nullptr;
    Octstr *log_table = nullptr;
    Octstr *insert_table = nullptr;
    Octstr *textgate_id = nullptr;
    Octstr *database_file = nullptr;
    // The bridge's own operations on the file take turns: in the default
    // journal mode a commit shuts readers out and a reader holds off a
    // commit, and connections of one process that collide only sleep in
    // SQLite's busy handler. Other programs on the file still meet the busy
    // time-out.
    Mutex *db_turn = nullptr;
    // The lock on the database file (see lock_database), -1 when not held.
    int lock_fd = -1;
    // A check's read-only handle on the database; null outside a check and
    // when the file does not exist yet.
    sqlite3 *check_db = nullptr;
    // Milliseconds a statement waits for a lock held by another connection.
    long busy_ms = 0;
    // The statement texts with the table names in place, built by configure.
    Octstr *select_text = nullptr;
    Octstr *delete_text = nullptr;
    Octstr *insert_text = nullptr;
    Octstr *insert_many_text = nullptr; // INSERT_ROWS log rows at once
    Octstr *delete_many_text = nullptr; // DELETE_KEYS insert-table rows at once
    // The room of the last window read, kept for the next one (null when
    // none is kept): taken and given back without the turn, by exchange.
    std::atomic<CopiedRows *> spare_copy{nullptr};
    // Per column, whether the log table keeps it as bytes (its declared type
    // names BLOB), read by configure.
    bool log_binary[STORE_VALUES_MAX_COLUMNS] = {};
    // The feeder's look for new rows (wait_for_rows): a handle of its own
    // that never writes, so that every commit on the file, the bridge's own
    // included, changes its data_version; opened at the first wait, used by
    // the feeder thread only. `seen_version` is the version at the last
    // look that let the feeder read, -1 before the first.
    sqlite3 *wait_db = nullptr;
    sqlite3_stmt *version_stmt = nullptr;
    sqlite3_stmt *rows_stmt = nullptr;
    sqlite3_int64 seen_version = -1;
    // Changes to the files of the database (the file, its journal, its
    // WAL), watched through inotify on its directory so that an idle feeder
    // looks only after something was written; -1 where inotify cannot
    // watch, and the feeder then looks every wait.
    int watch_fd = -1;
    Octstr *watch_name = nullptr;
    // When the feeder last looked (monotonic seconds), and whether the last
    // look could not be made (a commit held the file) and is due again.
    double looked_at = 0;
    bool look_again = false;
};

Sqlite3Store *of(const TableStoreOps *store) { return static_cast<Sqlite3Store *>(store->state); }

// Reports a failed statement: an error line (unless the calling thread
// asked for quiet), and the text kept as the thread's last store error with
// its class by SQLite's result code `code`.
void report_text(const char *text, const char *format, int code = SQLITE_ERROR)
{
    if (store_error_class_sqlite3(code) == STORE_ERROR_ROW)
        store_note_row_error(text);
    else
        store_note_error(text);
    if (!store_is_quiet())
        log_error(0, format, text);
}

void report(sqlite3 *db, const char *format = "SQLITE3: %s")
{
    report_text(sqlite3_errmsg(db), format, sqlite3_extended_errcode(db));
}

// Runs `sql` with sqlite3_exec; the number of changed rows, or -1 after
// an error line.
long sqlite3_update(sqlite3 *db, const Octstr *sql)
{
    char *errmsg = nullptr;
    int rc = sqlite3_exec(db, octstr_get_cstr(sql), nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
        report_text(errmsg != nullptr ? errmsg : sqlite3_errmsg(db), "SQLITE3: %s", rc);
        sqlite3_free(errmsg);
        return -1;
    }
    return sqlite3_changes(db);
}

// The connection's compiled statement for `sql`, ready to be bound and
// stepped; null after an error line. Statements are compiled once per
// pooled connection and kept with it (the pool's driver finalises them when
// it closes the connection): a claimed connection is used by one thread
// only, so finding and resetting its statements needs no lock.
sqlite3_stmt *prepare(sqlite3 *db, const Octstr *sql, const char *failure = "SQLITE3: %s")
{
    const char *text = octstr_get_cstr(sql);
    for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db, stmt)) {
        if (strcmp(sqlite3_sql(stmt), text) == 0 && !sqlite3_stmt_busy(stmt)) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            return stmt;
        }
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, text, static_cast<int>(octstr_len(sql)), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
        report(db, failure);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// Runs a prepared statement to its end and resets it; the number of
// changed rows, or -1 after an error line.
long run_prepared(sqlite3 *db, sqlite3_stmt *stmt)
{
    long changes = -1;
    if (sqlite3_step(stmt) == SQLITE_DONE)
        changes = sqlite3_changes(db);
    else
        report(db);
    sqlite3_reset(stmt);
    return changes;
}

// Binds a message string: null or empty as NULL, anything else as text of
// exactly its bytes (the string outlives the statement).
int bind_string(sqlite3_stmt *stmt, int pos, const Octstr *os)
{
    long len = octstr_len(os);
    if (len == 0)
        return sqlite3_bind_null(stmt, pos);
    return sqlite3_bind_text(stmt, pos, octstr_get_cstr(os), static_cast<int>(len), SQLITE_STATIC);
}

// Binds a message integer: -1 ("not set") as NULL.
int bind_integer(sqlite3_stmt *stmt, int pos, long value)
{
    if (value == -1)
        return sqlite3_bind_null(stmt, pos);
    return sqlite3_bind_int64(stmt, pos, static_cast<sqlite3_int64>(value));
}

// The columns of the current row of a statement, as row_to_msg reads them.
struct StatementColumns {
    sqlite3_stmt *stmt;

    int type(int pos) const { return sqlite3_column_type(stmt, pos); }
    // An INTEGER value (its text form is its decimal digits, as printf's
    // %lld writes them).
    sqlite3_int64 integer(int pos) const { return sqlite3_column_int64(stmt, pos); }
    // The value's bytes: a BLOB's own, any other value's text form (null for
    // SQL NULL); `length` receives their number.
    const char *data(int pos, long *length) const
    {
        const void *data = sqlite3_column_type(stmt, pos) == SQLITE_BLOB
                               ? sqlite3_column_blob(stmt, pos)
                               : static_cast<const void *>(sqlite3_column_text(stmt, pos));
        *length = sqlite3_column_bytes(stmt, pos);
        return static_cast<const char *>(data);
    }
};

// The rows of one read copied out of their statement (per row its sql_id,
// per column its type and bytes, each NUL-terminated, in one growing
// buffer), so that their messages are built after the file's turn is given
// back: the turn covers the SQL alone. Emptied by clear(), it keeps its
// room for the next read.
class CopiedRows {
public:
    CopiedRows() = default;
    ~CopiedRows()
    {
        gw_free(bytes_);
        gw_free(values_);
        gw_free(ids_);
    }
    CopiedRows(const CopiedRows &) = delete;
    CopiedRows &operator=(const CopiedRows &) = delete;

    long rows(void) const { return rows_; }
    long sql_id(long row) const { return ids_[row]; }
    // The rows there is room for without growing.
    long room(void) const { return row_capacity_; }

    // Forgets the rows, keeping the room.
    void clear(void) { rows_ = used_ = 0; }

    // Appends the statement's current row. REQUIRES: the caller holds the
    // handle's mutex (sqlite3_db_mutex), so that each column is reached
    // through one call, its value, rather than three that each take the
    // mutex.
    void add(sqlite3_stmt *stmt)
    {
        if (rows_ == row_capacity_) {
            row_capacity_ = row_capacity_ == 0 ? 16 : row_capacity_ * 2;
            ids_ = static_cast<long *>(gw_realloc(ids_, row_capacity_ * sizeof(long)));
            values_ = static_cast<Value *>(
                gw_realloc(values_, row_capacity_ * store_column_count * sizeof(Value)));
        }
        for (int pos = 0; pos < store_column_count; ++pos) {
            sqlite3_value *value = sqlite3_column_value(stmt, pos);
            // The select list starts with sql_id.
            if (pos == 0)
                ids_[rows_] = static_cast<long>(sqlite3_value_int64(value));
            Value &v = values_[rows_ * store_column_count + pos];
            v.type = sqlite3_value_type(value);
            v.offset = -1;
            v.length = 0;
            // Integers and NULL are kept without the text SQLite would make
            // of them; a BLOB as its bytes, any other value as its text.
            if (v.type == SQLITE_INTEGER) {
                v.integer = sqlite3_value_int64(value);
            } else if (v.type != SQLITE_NULL) {
                const void *data = v.type == SQLITE_BLOB
                                       ? sqlite3_value_blob(value)
                                       : static_cast<const void *>(sqlite3_value_text(value));
                v.length = sqlite3_value_bytes(value);
                v.offset = data == nullptr ? -1 : append(static_cast<const char *>(data), v.length);
            }
        }
        rows_++;
    }

    // The columns of row `row`, as row_to_msg reads them.
    struct Row {
        const CopiedRows *rows;
        long row;

        int type(int pos) const { return rows->value(row, pos).type; }
        sqlite3_int64 integer(int pos) const { return rows->value(row, pos).integer; }
        // Not called for INTEGER values.
        const char *data(int pos, long *length) const
        {
            const Value &v = rows->value(row, pos);
            *length = v.length;
            return v.offset < 0 ? nullptr : rows->bytes_ + v.offset;
        }
    };
    Row row(long row) const { return Row{this, row}; }

private:
    struct Value {
        int type;
        long offset; // into bytes_, -1 for no bytes (SQL NULL, INTEGER)
        long length;
        sqlite3_int64 integer; // an INTEGER value
    };

    const Value &value(long row, int pos) const { return values_[row * store_column_count + pos]; }

    long append(const char *data, long length)
    {
        if (used_ + length + 1 > capacity_) {
            while (used_ + length + 1 > capacity_)
                capacity_ = capacity_ == 0 ? 4096 : capacity_ * 2;
            bytes_ = static_cast<char *>(gw_realloc(bytes_, capacity_));
        }
        long offset = used_;
        if (length > 0)
            memcpy(bytes_ + used_, data, static_cast<size_t>(length));
        bytes_[used_ + length] = '\0';
        used_ += length + 1;
        return offset;
    }

    char *bytes_ = nullptr;
    long used_ = 0, capacity_ = 0;
    Value *values_ = nullptr;
    long *ids_ = nullptr;
    long rows_ = 0, row_capacity_ = 0;
};

// Releases a CopiedRows made with gw_new; null does nothing.
void copied_rows_destroy(CopiedRows *copied)
{
    if (copied == nullptr)
        return;
    copied->~CopiedRows();
    gw_free(copied);
}

// A column in its text form as a new Octstr; SQL NULL gives "".
template <typename Columns> Octstr *column_string(const Columns &columns, int pos)
{
    if (columns.type(pos) == SQLITE_INTEGER)
        return octstr_format("%lld", static_cast<long long>(columns.integer(pos)));
    long length;
    const char *text = columns.data(pos, &length);
    if (text == nullptr)
        return octstr_create("");
    return octstr_create_from_data(text, length);
}

Octstr *column_string(sqlite3_stmt *stmt, int pos)
{
    return column_string(StatementColumns{stmt}, pos);
}

// Binds the value of a message string for a binary column of the log
// table: null or empty as NULL, anything else as a blob of the bytes it
// stands for (copied by SQLite).
int bind_bytes(sqlite3_stmt *stmt, int pos, const StoreColumn &col, const Octstr *os)
{
    if (os == nullptr || octstr_len(os) == 0)
        return sqlite3_bind_null(stmt, pos);
    Octstr *bytes = store_values_to_bytes(col, os);
    int rc = sqlite3_bind_blob(stmt, pos, octstr_get_cstr(bytes),
                               static_cast<int>(octstr_len(bytes)), SQLITE_TRANSIENT);
    octstr_destroy(bytes);
    return rc;
}

// A column's value as the message field of column `col` takes it (new):
// a BLOB value's bytes in the form of the field (URL-encoded for the text
// fields, which the feeder decodes), any other value in its text form; SQL
// NULL gives "". Decided per value: text in a BLOB column stays text.
template <typename Columns>
Octstr *column_value(const Columns &columns, int pos, const StoreColumn &col)
{
    if (columns.type(pos) != SQLITE_BLOB)
        return column_string(columns, pos);
    long length;
    const char *data = columns.data(pos, &length);
    Octstr *bytes = octstr_create_from_data(data != nullptr ? data : "", length);
    store_values_from_bytes(col, bytes);
    return bytes;
}

// A column's leading decimal number, read as atol reads text; NULL gives -1.
template <typename Columns> long column_integer(const Columns &columns, int pos)
{
    int type = columns.type(pos);
    if (type == SQLITE_NULL)
        return -1;
    if (type == SQLITE_INTEGER)
        return static_cast<long>(columns.integer(pos));
    long length;
    const char *text = columns.data(pos, &length);
    return text == nullptr ? 0 : atol(text);
}

// A row of the insert-table query (every column, in table order) as a new
// `sms` message; a row without boxc_id gets the store's front-end identity.
template <typename Columns> Msg *row_to_msg(const Sqlite3Store *s, const Columns &columns)
{
    Msg *msg = msg_create(sms);
    for (int pos = 0; pos < store_column_count; ++pos) {
        const StoreColumn &col = store_columns[pos];
        if (col.kind == STORE_COL_INTEGER) {
            msg->sms.*col.int_field = column_integer(columns, pos);
        } else if (col.kind != STORE_COL_OCTSTR) {
            continue;
        } else if (col.str_field == &SmsFields::boxc_id && columns.type(pos) == SQLITE_NULL) {
            msg->sms.boxc_id = octstr_duplicate(s->textgate_id);
        } else {
            msg->sms.*col.str_field = column_value(columns, pos, col);
        }
    }
    return msg;
}

// The statements with a table name in place (new, the caller's).
Octstr *select_sql(const Octstr *table)
{
    Octstr *list = store_select_list();
    // Rows whose sql_id is not an integer cannot be deleted or settled;
    // they are left out and reported apart.
    Octstr *sql = octstr_format("SELECT %S FROM %S WHERE typeof(sql_id) = 'integer' AND sql_id > ? "
                                "ORDER BY sql_id LIMIT ?",
                                list, table);
    octstr_destroy(list);
    return sql;
}

// The log INSERT of `rows` rows in one statement.
Octstr *insert_sql(const Octstr *table, long rows = 1)
{
    Octstr *list = store_insert_list();
    Octstr *values = octstr_create("");
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_UNUSED)
            continue;
        if (octstr_len(values) > 0)
            octstr_append_cstr(values, ", ");
        // The database numbers the row.
        octstr_append_cstr(values, col.kind == STORE_COL_ROWID ? "NULL" : "?");
    }
    Octstr *sql = octstr_format("INSERT INTO %S (%S) VALUES (%S)", table, list, values);
    for (long i = 1; i < rows; ++i)
        octstr_format_append(sql, ", (%S)", values);
    octstr_destroy(list);
    octstr_destroy(values);
    return sql;
}

// Ends the transaction opened by fetch_one without keeping its changes.
void rollback(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_update(db, octstr_imm("ROLLBACK"));
}

CfgGroup *tablegate_group(Cfg *cfg) { return store_tablegate_group(cfg, "Sqlite3"); }

Octstr *required_key(CfgGroup *grp, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr)
        log_panic(0, "TABLEGATE: Sqlite3: directive '%s' is not specified!", key);
    return value;
}

// Names that SQLite keeps in memory rather than in a file of that name.
bool is_in_memory(const Octstr *database)
{
    return octstr_len(database) == 0 || octstr_str_compare(database, ":memory:") == 0;
}

// The lock file of the store's database (new, the caller's).
Octstr *lock_file_name(const Sqlite3Store *s)
{
    return octstr_format("%S.tablegate-lock", s->database_file);
}

// The process number a holder wrote into the lock file `fd`, 0 when none.
long lock_holder(int fd)
{
    char buf[32] = {0};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? atol(buf) : 0;
}

// One bridge per file, in either mode: a bridge in the acknowledged mode
// leaves each row in the table until the core answers for it, and any other
// bridge on the file would send it meanwhile. The store holds an exclusive
// lock on a file beside the database for its whole life, and a second
// bridge stops at start-up naming the holder. A check of the configuration may look at the
// lock file for a moment (report_lock_holder), so a lock that is taken is
// tried a few times before the start gives up.
void lock_database(Sqlite3Store *s)
{
    constexpr int LOCK_TRIES = 10;
    constexpr int LOCK_RETRY_MS = 20;
    Octstr *name = lock_file_name(s);
    int fd = open(octstr_get_cstr(name), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        log_panic(errno, "TABLEGATE: Sqlite3: cannot open the lock file `%s'",
                  octstr_get_cstr(name));
    int rc = -1;
    for (int i = 0; i < LOCK_TRIES && (rc = flock(fd, LOCK_EX | LOCK_NB)) != 0; ++i)
        gwthread_sleep(LOCK_RETRY_MS / 1000.0);
    if (rc != 0) {
        long holder = lock_holder(fd);
        if (holder > 0)
            log_panic(0,
                      "TABLEGATE: Sqlite3: database `%s' is used by another tablegate (lock file "
                      "`%s' held by process %ld)",
                      octstr_get_cstr(s->database_file), octstr_get_cstr(name), holder);
        log_panic(0,
                  "TABLEGATE: Sqlite3: database `%s' is used by another tablegate (lock file "
                  "`%s' is held)",
                  octstr_get_cstr(s->database_file), octstr_get_cstr(name));
    }
    char pid[32];
    int len = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, len, 0) != len)
        log_warning(errno, "TABLEGATE: Sqlite3: could not write the process number into `%s'",
                    octstr_get_cstr(name));
    octstr_destroy(name);
    s->lock_fd = fd;
}

// A check beside a running bridge: says which process holds the lock file
// and goes on. The lock is only probed (a shared lock let go at once); the
// file is neither created nor written.
void report_lock_holder(const Sqlite3Store *s)
{
    Octstr *name = lock_file_name(s);
    int fd = open(octstr_get_cstr(name), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            long holder = lock_holder(fd);
            log_info(0,
                     "TABLEGATE: Sqlite3: database `%s' is in use by a running tablegate (lock "
                     "file `%s' held by process %ld); checking it without the lock",
                     octstr_get_cstr(s->database_file), octstr_get_cstr(name), holder);
        }
        close(fd);
    }
    octstr_destroy(name);
}

// A file that cannot be written passes a start whose tables exist and then
// fails every statement that takes or logs a row: the file must be
// writable and its directory must take the journal and the lock file; a
// missing file needs a directory it can be made in. Panics naming the file
// and what stands in the way (or the lock file, when it is there and cannot
// be written); returns whether the file exists. Looks only, so that a check
// gives the same verdict.
bool check_database_file(const Sqlite3Store *s)
{
    const char *file = octstr_get_cstr(s->database_file);
    bool exists = false;
    Octstr *why = file_write_problem(file, &exists);
    if (why != nullptr) {
        char line[1024];
        snprintf(line, sizeof line, "TABLEGATE: Sqlite3: database `%s' cannot be %s: %s", file,
                 exists ? "written" : "created", octstr_get_cstr(why));
        octstr_destroy(why);
        log_panic(0, "%s", line);
    }
    why = exists ? directory_write_problem(file) : nullptr;
    if (why != nullptr) {
        char line[1024];
        snprintf(line, sizeof line,
                 "TABLEGATE: Sqlite3: database `%s' cannot be written: no journal can be "
                 "created in its %s",
                 file, octstr_get_cstr(why));
        octstr_destroy(why);
        log_panic(0, "%s", line);
    }
    // A lock file left by a bridge of another user, say.
    Octstr *lock = lock_file_name(s);
    bool lock_exists = false;
    why = file_write_problem(octstr_get_cstr(lock), &lock_exists);
    if (why != nullptr && lock_exists) {
        char line[1024];
        snprintf(line, sizeof line, "TABLEGATE: Sqlite3: lock file `%s' cannot be written: %s",
                 octstr_get_cstr(lock), octstr_get_cstr(why));
        octstr_destroy(why);
        octstr_destroy(lock);
        log_panic(0, "%s", line);
    }
    octstr_destroy(why);
    octstr_destroy(lock);
    return exists;
}

// The check's handle on an existing database: read-only, so that looking
// at the tables changes nothing (SQLite creates no file for it).
sqlite3 *open_for_check(const Sqlite3Store *s)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(octstr_get_cstr(s->database_file), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        char line[1024];
        snprintf(line, sizeof line, "TABLEGATE: Sqlite3: database `%s': %s",
                 octstr_get_cstr(s->database_file), sqlite3_errmsg(db));
        sqlite3_close(db);
        log_panic(0, "%s", line);
    }
    sqlite3_busy_timeout(db, static_cast<int>(s->busy_ms));
    return db;
}

// Whether `table` exists in the database. A file that is not a database
// stops the start here with SQLite's words.
bool table_exists(const Sqlite3Store *s, sqlite3 *db, const Octstr *table)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') "
                                "AND name = ? COLLATE NOCASE",
                                -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 1, octstr_get_cstr(table), static_cast<int>(octstr_len(table)),
                               SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        log_panic(0, "TABLEGATE: Sqlite3: database `%s': %s", octstr_get_cstr(s->database_file),
                  sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW;
}

// An existing table made by other software must have every column the
// bridge reads (the insert table) or writes (the log table); otherwise every
// statement on it would fail, each second, while rows are sent and their
// log rows lost. Panics naming the table and the first missing column.
void check_table(const Sqlite3Store *s, sqlite3 *db, const Octstr *table, bool is_insert_table)
{
    Octstr *sql = octstr_format("PRAGMA table_info(%S)", table);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, octstr_get_cstr(sql), -1, &stmt, nullptr) != SQLITE_OK)
        log_panic(0, "TABLEGATE: Sqlite3: database `%s': %s", octstr_get_cstr(s->database_file),
                  sqlite3_errmsg(db));
    octstr_destroy(sql);
    List *names = gwlist_create();
    bool sql_id_is_rowid = false;
    int keys = 0;
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
        const char *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
        int pk = sqlite3_column_int(stmt, 5);
        keys += pk > 0;
        gwlist_append(names, octstr_create(name != nullptr ? name : ""));
        if (name != nullptr && strcasecmp(name, "sql_id") == 0 && pk == 1 && type != nullptr &&
            strcasecmp(type, "INTEGER") == 0)
            sql_id_is_rowid = true;
    }
    if (step != SQLITE_DONE)
        log_panic(0, "TABLEGATE: Sqlite3: database `%s': %s", octstr_get_cstr(s->database_file),
                  sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (!is_insert_table && col.kind == STORE_COL_UNUSED)
            continue;
        bool found = false;
        for (long j = 0; j < gwlist_len(names) && !found; ++j)
            found =
                octstr_str_case_compare(static_cast<Octstr *>(gwlist_get(names, j)), col.name) == 0;
        if (!found) {
            gwlist_destroy(names, octstr_destroy_item);
            log_panic(0, "TABLEGATE: Sqlite3: %s table '%s' has no column '%s'",
                      is_insert_table ? "insert" : "log", octstr_get_cstr(table), col.name);
        }
    }
    gwlist_destroy(names, octstr_destroy_item);
    // Rows of such a table whose sql_id is not an integer can be neither
    // taken nor deleted; they are reported one by one while the others flow.
    if (is_insert_table && (!sql_id_is_rowid || keys != 1))
        log_warning(0,
                    "TABLEGATE: Sqlite3: column 'sql_id' of insert table '%s' is not an INTEGER "
                    "PRIMARY KEY: rows whose sql_id is not an integer cannot be taken",
                    octstr_get_cstr(table));
}

// Reads which columns of the log table keep bytes: those whose declared
// type names BLOB (as the bridge creates `udhdata`). A table made by other
// software may declare them otherwise (TEXT `udhdata`): its text columns
// keep URL-encoded text. Without an answer, the bridge's own layout holds.
void read_log_columns(Sqlite3Store *s, sqlite3 *db)
{
    for (int i = 0; i < store_column_count; ++i)
        s->log_binary[i] = store_column_holds_bytes(store_columns[i]);
    Octstr *sql = octstr_format("PRAGMA table_info(%S)", s->log_table);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, octstr_get_cstr(sql), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const char *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
            const char *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
            for (int i = 0; name != nullptr && i < store_column_count; ++i)
                if (strcasecmp(name, store_columns[i].name) == 0)
                    s->log_binary[i] = type != nullptr && strcasestr(type, "BLOB") != nullptr;
        }
    }
    sqlite3_finalize(stmt);
    octstr_destroy(sql);
}

void configure(const TableStoreOps *store, Cfg *cfg)
{
    Sqlite3Store *s = of(store);
    gw_assert(cfg != nullptr);
    gw_assert(s->pool != nullptr || store_check_only());
    CfgGroup *grp = tablegate_group(cfg);
    Octstr *log_name = required_key(grp, "sql-log-table");
    Octstr *insert_name = required_key(grp, "sql-insert-table");
    // The names go into statement texts: only plain names are taken. What a
    // panic leaves is freed first (the process ends with it).
    const struct {
        const char *key;
        const Octstr *name;
    } names[] = {{"sql-log-table", log_name}, {"sql-insert-table", insert_name}};
    for (const auto &[key, name] : names) {
        if (!is_plain_sql_name(name)) {
            Octstr *where = settings_where(grp, key);
            char line[1024];
            snprintf(line, sizeof line,
                     "Bad value '%s' for '%s' in group 'tablegate'%s: not a plain SQL name "
                     "(letters, digits and '_', not starting with a digit)",
                     octstr_get_cstr(name), key, octstr_get_cstr(where));
            octstr_destroy(where);
            octstr_destroy(log_name);
            octstr_destroy(insert_name);
            log_panic(0, "%s", line);
        }
    }
    // SQLite's names ignore the case of ASCII letters. One table for both
    // would feed the bridge's own log rows back to the core.
    if (octstr_case_compare(log_name, insert_name) == 0) {
        char line[1024];
        snprintf(line, sizeof line,
                 "'sql-insert-table' and 'sql-log-table' in group 'tablegate' name the same "
                 "table '%s': the bridge would send its own log rows",
                 octstr_get_cstr(insert_name));
        octstr_destroy(log_name);
        octstr_destroy(insert_name);
        log_panic(0, "%s", line);
    }

    octstr_destroy(s->log_table);
    octstr_destroy(s->insert_table);
    octstr_destroy(s->select_text);
    octstr_destroy(s->delete_text);
    octstr_destroy(s->insert_text);
    s->log_table = log_name;
    s->insert_table = insert_name;
    s->select_text = select_sql(s->insert_table);
    s->delete_text = octstr_format("DELETE FROM %S WHERE sql_id = ?", s->insert_table);
    s->insert_text = insert_sql(s->log_table);
    octstr_destroy(s->insert_many_text);
    s->insert_many_text = insert_sql(s->log_table, INSERT_ROWS);
    octstr_destroy(s->delete_many_text);
    s->delete_many_text = octstr_format("DELETE FROM %S WHERE sql_id IN (?", s->insert_table);
    for (int i = 1; i < DELETE_KEYS; ++i)
        octstr_append_cstr(s->delete_many_text, ", ?");
    octstr_append_cstr(s->delete_many_text, ")");

    // A check looks at the file through its own read-only handle; a file
    // that is not there yet is made, with both tables, by the start.
    DBPoolConn *pc = nullptr;
    sqlite3 *db = s->check_db;
    if (store_check_only()) {
        if (db == nullptr) {
            log_info(0,
                     "TABLEGATE: Sqlite3: database `%s' does not exist yet: a start creates "
                     "it with both tables",
                     octstr_get_cstr(s->database_file));
            return;
        }
    } else {
        pc = dbpool_conn_consume(s->pool);
        if (pc == nullptr) {
            log_error(0, "%s", no_conn_msg);
            return;
        }
        db = static_cast<sqlite3 *>(pc->conn);
    }
    // Only a missing table is created: where both exist the start writes
    // nothing to the file.
    bool existed[2];
    const Octstr *tables[2] = {s->insert_table, s->log_table};
    for (int i = 0; i < 2; ++i) {
        existed[i] = table_exists(s, db, tables[i]);
        if (existed[i])
            continue;
        if (store_check_only()) {
            log_info(0, "TABLEGATE: Sqlite3: %s table '%s' does not exist yet: a start creates it",
                     i == 0 ? "insert" : "log", octstr_get_cstr(tables[i]));
            continue;
        }
        Octstr *sql = tablegate_sqlite3_create_sql(tables[i]);
        char *errmsg = nullptr;
        if (sqlite3_exec(db, octstr_get_cstr(sql), nullptr, nullptr, &errmsg) != SQLITE_OK)
            log_panic(0, "TABLEGATE: Sqlite3: database `%s': %s", octstr_get_cstr(s->database_file),
                      errmsg != nullptr ? errmsg : sqlite3_errmsg(db));
        octstr_destroy(sql);
    }
    for (int i = 0; i < 2; ++i) {
        if (existed[i])
            check_table(s, db, tables[i], i == 0);
    }
    read_log_columns(s, db);
    if (pc != nullptr)
        dbpool_conn_produce(pc);
}

// Closes the feeder's handle for its looks at the file (none: nothing).
void close_wait_handle(Sqlite3Store *s)
{
    sqlite3_finalize(s->version_stmt);
    sqlite3_finalize(s->rows_stmt);
    sqlite3_close(s->wait_db);
    s->version_stmt = s->rows_stmt = nullptr;
    s->wait_db = nullptr;
    if (s->watch_fd >= 0)
        close(s->watch_fd);
    s->watch_fd = -1;
    octstr_destroy(s->watch_name);
    s->watch_name = nullptr;
}

// Releases everything the store holds, its record last.
void close_store(const TableStoreOps *store)
{
    Sqlite3Store *s = of(store);
    dbpool_destroy(s->pool);
    close_wait_handle(s);
    sqlite3_close(s->check_db);
    mutex_destroy(s->db_turn);
    octstr_destroy(s->log_table);
    octstr_destroy(s->insert_table);
    octstr_destroy(s->textgate_id);
    octstr_destroy(s->database_file);
    if (s->lock_fd >= 0)
        close(s->lock_fd);
    octstr_destroy(s->select_text);
    octstr_destroy(s->delete_text);
    octstr_destroy(s->insert_text);
    octstr_destroy(s->insert_many_text);
    octstr_destroy(s->delete_many_text);
    copied_rows_destroy(s->spare_copy.exchange(nullptr));
    s->~Sqlite3Store();
    gw_free(s);
}

// How long the statement that the calling thread runs has waited for a
// lock so far. It belongs to the thread rather than to a store: a thread
// runs one statement at a time, on whichever store.
thread_local double busy_waited = 0;

// SQLite's busy handler, given the store (`arg`): waits for a lock in
// short steps up to the store's configured time, and gives up at once when
// the program has set a deadline for its waits that has passed (at
// shutdown).
int busy_wait(void *arg, int attempt)
{
    const Sqlite3Store *s = static_cast<const Sqlite3Store *>(arg);
    double *waited = &busy_waited;
    if (attempt == 0)
        *waited = 0;
    double deadline = store_wait_deadline();
    if (*waited * 1000 >= (double)s->busy_ms ||
        (deadline > 0 && gw_monotonic_seconds() >= deadline))
        return 0;
    int step = attempt < 3 ? 1 << attempt : 10;
    sqlite3_sleep(step);
    *waited += step / 1000.0;
    return 1;
}

// A pooled connection of store `s` claimed for one operation, with the
// file's turn, and given back when the scope ends; `db` is null (after the
// specified error line, kept as the thread's last store error) when the
// pool gave none.
class ClaimedConn {
public:
    // The turn is held for the object's whole life, which the analysis
    // cannot follow through a member.
    explicit ClaimedConn(const Sqlite3Store *s) GW_NO_THREAD_SAFETY_ANALYSIS
        : turn_(s->db_turn),
          pc_(dbpool_conn_consume(s->pool))
    {
        if (pc_ == nullptr) {
            // A failure that passes, not the row's fault of the last one.
            store_note_error(no_conn_msg);
            log_error(0, "%s", no_conn_msg);
            return;
        }
        mutex_lock(turn_);
        db = static_cast<sqlite3 *>(pc_->conn);
        sqlite3_busy_handler(db, busy_wait, const_cast<Sqlite3Store *>(s));
    }
    ~ClaimedConn() GW_NO_THREAD_SAFETY_ANALYSIS
    {
        if (pc_ == nullptr)
            return;
        mutex_unlock(turn_);
        dbpool_conn_produce(pc_);
    }
    ClaimedConn(const ClaimedConn &) = delete;
    ClaimedConn &operator=(const ClaimedConn &) = delete;

    sqlite3 *db = nullptr;

private:
    Mutex *turn_;
    DBPoolConn *pc_;
};

// Starts a write transaction: the write lock is taken at once (waiting up
// to the busy time-out), so that the transaction never has to upgrade a
// read lock and lose to another connection on the same file.
// Both statements are compiled once per connection and kept.
bool begin_write(sqlite3 *db)
{
    sqlite3_stmt *begin = prepare(db, octstr_imm("BEGIN IMMEDIATE"));
    return begin != nullptr && run_prepared(db, begin) >= 0;
}

// Commits, or rolls back after a failure; true when committed.
bool finish(sqlite3 *db, bool ok)
{
    if (ok) {
        sqlite3_stmt *commit = prepare(db, octstr_imm("COMMIT"));
        ok = commit != nullptr && run_prepared(db, commit) >= 0;
    }
    if (!ok)
        rollback(db);
    return ok;
}

// Binds every written column of a log row for `msg` with the direction
// word `momt`; SQLITE_OK or SQLite's error code.
int bind_log_row(const Sqlite3Store *s, sqlite3_stmt *stmt, const Msg *msg, const Octstr *momt,
                 int *next)
{
    int rc = SQLITE_OK;
    int &pos = *next;
    for (int i = 0; i < store_column_count && rc == SQLITE_OK; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_MOMT)
            rc = bind_string(stmt, pos++, momt);
        else if (col.kind == STORE_COL_INTEGER)
            rc = bind_integer(stmt, pos++, msg->sms.*col.int_field);
        else if (col.kind == STORE_COL_OCTSTR && s->log_binary[i])
            rc = bind_bytes(stmt, pos++, col, msg->sms.*col.str_field);
        else if (col.kind == STORE_COL_OCTSTR)
            rc = bind_string(stmt, pos++, msg->sms.*col.str_field);
    }
    return rc;
}

// Inserts one log row of store `s` through `stmt`, its INSERT prepared on
// `db` and reset; true when it was written. Every placeholder is bound
// again, so the bindings of the row before need no clearing.
bool insert_log_row_with(const Sqlite3Store *s, sqlite3 *db, sqlite3_stmt *stmt, const Msg *msg,
                         const Octstr *momt)
{
    int pos = 1;
    if (bind_log_row(s, stmt, msg, momt, &pos) != SQLITE_OK) {
        report(db);
        sqlite3_reset(stmt);
        return false;
    }
    return run_prepared(db, stmt) == 1;
}

// Inserts one log row of store `s` on `db`; true when it was written.
bool insert_log_row(const Sqlite3Store *s, sqlite3 *db, const Msg *msg, const Octstr *momt)
{
    sqlite3_stmt *stmt = prepare(db, s->insert_text);
    if (stmt == nullptr)
        return false;
    return insert_log_row_with(s, db, stmt, msg, momt);
}

// Inserts the log rows of rows[0, INSERT_ROWS) (each a StoreRow with a
// message) through `stmt`, the multi-row INSERT prepared on `db` and
// reset; true when every one was written.
bool insert_log_rows_with(const Sqlite3Store *s, sqlite3 *db, sqlite3_stmt *stmt,
                          const StoreRow *const *rows)
{
    int pos = 1;
    for (long i = 0; i < INSERT_ROWS; ++i) {
        const StoreRow *row = rows[i];
        if (bind_log_row(s, stmt, row->msg, row->momt != nullptr ? row->momt : octstr_imm("MT"),
                         &pos) != SQLITE_OK) {
            report(db);
            sqlite3_reset(stmt);
            return false;
        }
    }
    return run_prepared(db, stmt) == INSERT_ROWS;
}

// Deletes the insert-table row `sql_id` of store `s` on `db`; the number
// of rows deleted, or -1 after an error line.
long delete_row(const Sqlite3Store *s, sqlite3 *db, long sql_id)
{
    sqlite3_stmt *del = prepare(db, s->delete_text);
    if (del == nullptr)
        return -1;
    if (sqlite3_bind_int64(del, 1, sql_id) != SQLITE_OK) {
        report(db);
        return -1;
    }
    return run_prepared(db, del);
}

// Takes the first row of the insert table and deletes it in one
// transaction. The message is handed out only once its row is gone for
// good: when the DELETE or the COMMIT fails (another connection holding a
// lock on the file, say), the transaction is rolled back, the row stays and
// no message is returned, so that the caller tries again later. Rows whose
// sql_id is not an integer cannot be deleted and are passed over (the
// feeder reports them through unusable_rows).
Msg *fetch_one(const TableStoreOps *store)
{
    const Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(s->select_text != nullptr);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return nullptr;
    sqlite3 *db = conn.db;

    if (!begin_write(db))
        return nullptr;
    Msg *msg = nullptr;
    bool ok = false;
    sqlite3_stmt *stmt = prepare(db, s->select_text, select_failure);
    sqlite3_int64 sql_id = 0;
    if (stmt != nullptr && sqlite3_bind_int64(stmt, 1, INT64_MIN) == SQLITE_OK &&
        sqlite3_bind_int64(stmt, 2, 1) == SQLITE_OK) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            sql_id = sqlite3_column_int64(stmt, 0);
            msg = row_to_msg(s, StatementColumns{stmt});
        } else if (rc != SQLITE_DONE) {
            report(db);
        }
        sqlite3_reset(stmt);
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
        // Exactly this row must be gone before the message goes out.
        if (msg != nullptr)
            ok = delete_row(s, db, sql_id) == 1;
    }
    if (!finish(db, ok)) {
        msg_destroy(msg);
        msg = nullptr;
    }
    if (msg != nullptr)
        store_note_taken(static_cast<long>(sql_id));
    return msg;
}

int save_one(const TableStoreOps *store, const Msg *msg, const Octstr *momt)
{
    const Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(s->insert_text != nullptr);
    gw_assert(msg != nullptr);
    gw_assert(msg_type(msg) == sms);
    gw_assert(momt != nullptr);

    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return -1;
    return insert_log_row(s, conn.db, msg, momt) ? 0 : -1;
}

// Copies up to `limit` rows after `after` in sql_id order into `copied`
// under the file's turn; the number of rows copied, or -1 after an error
// line when none was. A read that fails midway keeps the rows before.
long read_window(const Sqlite3Store *s, CopiedRows *copied, long after, long limit)
{
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return -1;
    sqlite3 *db = conn.db;
    sqlite3_stmt *stmt = prepare(db, s->select_text, select_failure);
    if (stmt == nullptr)
        return -1;
    if (sqlite3_bind_int64(stmt, 1, after) != SQLITE_OK ||
        sqlite3_bind_int64(stmt, 2, limit) != SQLITE_OK) {
        report(db);
        return -1;
    }
    // The handle's mutex is taken once for the whole read rather than by
    // every call for a column (it is recursive; null, and no lock, where
    // SQLite is built without one).
    sqlite3_mutex *mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        copied->add(stmt);
    if (rc != SQLITE_DONE)
        report(db);
    sqlite3_reset(stmt);
    sqlite3_mutex_leave(mutex);
    return rc != SQLITE_DONE && copied->rows() == 0 ? -1 : copied->rows();
}

// Reads up to `limit` rows after `after` in sql_id order without taking
// them, appending a StoreRow for each to `rows`; the number added, or -1
// after an error line.
long fetch_window(const TableStoreOps *store, List *rows, long after, long limit)
{
    Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(rows != nullptr);
    // The room of the last read, when no other read has it.
    CopiedRows *copied = s->spare_copy.exchange(nullptr);
    if (copied == nullptr)
        copied = new (gw_new(CopiedRows)) CopiedRows();
    long added = read_window(s, copied, after, limit);
    // The turn and the connection are given back: the messages are built
    // while the other threads of the bridge work on the file.
    for (long i = 0; i < copied->rows(); ++i) {
        StoreRow *row = gw_new(StoreRow);
        row->sql_id = copied->sql_id(i);
        row->take = 1;
        row->msg = row_to_msg(s, copied->row(i));
        gwlist_append(rows, row);
    }
    copied->clear();
    CopiedRows *none = nullptr;
    if (copied->room() > KEPT_COPY_ROWS || !s->spare_copy.compare_exchange_strong(none, copied))
        copied_rows_destroy(copied);
    return added;
}

// Deletes the insert-table rows of the `count` keys in `keys`, DELETE_KEYS
// to a statement run, through `stmt`, the many-key DELETE prepared on
// `db`; false after an error line.
bool delete_rows_with(sqlite3 *db, sqlite3_stmt *stmt, const long *keys, long count)
{
    for (long from = 0; from < count; from += DELETE_KEYS) {
        long part = count - from < DELETE_KEYS ? count - from : DELETE_KEYS;
        int rc = SQLITE_OK;
        for (int pos = 1; pos <= DELETE_KEYS && rc == SQLITE_OK; ++pos)
            rc = pos <= part ? sqlite3_bind_int64(stmt, pos, keys[from + pos - 1])
                             : sqlite3_bind_null(stmt, pos);
        if (rc != SQLITE_OK) {
            report(db);
            sqlite3_reset(stmt);
            return false;
        }
        if (run_prepared(db, stmt) < 0)
            return false;
    }
    return true;
}

// Applies every StoreRow of `rows` (delete its insert-table row when
// `take` is set, write its log row when it has a message) in one
// transaction. 0, or -1 after an error line with nothing changed. A row
// that is already gone counts as taken.
//
// The deletes go first, DELETE_KEYS keys to a statement, then the log rows
// in the order of `rows`, INSERT_ROWS to a statement where that many come,
// one by one for the rest: the two tables are apart, so that only the
// order of the log rows is seen. Every statement is compiled once per
// connection and looked up once per settlement.
int settle_rows(const TableStoreOps *store, List *rows)
{
    const Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(rows != nullptr);
    long count = gwlist_len(rows);
    // The keys and the rows with a log row, gathered before the turn.
    long *keys = static_cast<long *>(gw_malloc((count > 0 ? count : 1) * sizeof(long)));
    const StoreRow **logged =
        static_cast<const StoreRow **>(gw_malloc((count > 0 ? count : 1) * sizeof(StoreRow *)));
    long key_count = 0, logged_count = 0;
    for (long i = 0; i < count; ++i) {
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
        if (row->take)
            keys[key_count++] = row->sql_id;
        if (row->msg != nullptr)
            logged[logged_count++] = row;
    }
    int result = -1;
    {
        ClaimedConn conn(s);
        sqlite3 *db = conn.db;
        if (db != nullptr && begin_write(db)) {
            bool ok = true;
            if (key_count > 0) {
                sqlite3_stmt *del = prepare(db, s->delete_many_text);
                ok = del != nullptr && delete_rows_with(db, del, keys, key_count);
            }
            sqlite3_stmt *insert = nullptr;
            sqlite3_stmt *insert_many = nullptr;
            for (long i = 0; i < logged_count && ok;) {
                if (logged_count - i >= INSERT_ROWS) {
                    if (insert_many == nullptr)
                        insert_many = prepare(db, s->insert_many_text);
                    ok = insert_many != nullptr &&
                         insert_log_rows_with(s, db, insert_many, logged + i);
                    i += INSERT_ROWS;
                    continue;
                }
                if (insert == nullptr)
                    insert = prepare(db, s->insert_text);
                const StoreRow *row = logged[i++];
                ok = insert != nullptr &&
                     insert_log_row_with(s, db, insert, row->msg,
                                         row->momt != nullptr ? row->momt : octstr_imm("MT"));
            }
            result = finish(db, ok) ? 0 : -1;
        }
    }
    gw_free(keys);
    gw_free(logged);
    return result;
}

// Appends the text of up to `limit` sql_id values of insert-table rows
// that are not integers ("NULL" for SQL NULL) to `ids`; the number added.
long unusable_rows(const TableStoreOps *store, List *ids, long limit)
{
    const Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return 0;
    sqlite3 *db = conn.db;
    Octstr *sql = octstr_format(
        "SELECT quote(sql_id) FROM %S WHERE typeof(sql_id) != 'integer' LIMIT ?", s->insert_table);
    sqlite3_stmt *stmt = prepare(db, sql);
    octstr_destroy(sql);
    if (stmt == nullptr || sqlite3_bind_int64(stmt, 1, limit) != SQLITE_OK)
        return 0;
    long added = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        gwlist_append(ids, column_string(stmt, 0));
        added++;
    }
    sqlite3_reset(stmt);
    return added;
}

// The insert table's depth as the span of its sql_id values, max - min +
// 1 (two ends of the INTEGER PRIMARY KEY: no scan, and exact when no row
// is missing in between), and the smallest positive integer `time` among
// its first 100 rows by sql_id, the oldest ones. A table whose sql_id
// holds other values than integers is counted row by row.
long insert_depth(const TableStoreOps *store, long *oldest_time)
{
    const Sqlite3Store *s = of(store);
    gw_assert(s->pool != nullptr);
    *oldest_time = 0;
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return -1;
    const char *oldest =
        "(SELECT MIN(time) FROM (SELECT time FROM %S ORDER BY sql_id LIMIT 100) WHERE "
        "typeof(time) = 'integer' AND time > 0)";
    Octstr *head = octstr_format(oldest, s->insert_table);
    Octstr *sql = octstr_format("SELECT (SELECT MAX(sql_id) FROM %S), (SELECT MIN(sql_id) FROM "
                                "%S), %S",
                                s->insert_table, s->insert_table, head);
    long rows = -1;
    for (int attempt = 0; attempt < 2 && sql != nullptr; ++attempt) {
        sqlite3_stmt *stmt = prepare(conn.db, sql);
        octstr_destroy(sql);
        sql = nullptr;
        if (stmt == nullptr)
            break;
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            report(conn.db);
        } else if (attempt == 0 && sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
            rows = 0;
        } else if (attempt == 0 && (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER ||
                                    sqlite3_column_type(stmt, 1) != SQLITE_INTEGER)) {
            sql = octstr_format("SELECT (SELECT COUNT(*) FROM %S), 0, %S", s->insert_table, head);
        } else {
            rows = (long)sqlite3_column_int64(stmt, 0);
            if (attempt == 0)
                rows -= (long)sqlite3_column_int64(stmt, 1) - 1;
            if (sqlite3_column_type(stmt, 2) == SQLITE_INTEGER)
                *oldest_time = (long)sqlite3_column_int64(stmt, 2);
        }
        sqlite3_reset(stmt);
    }
    octstr_destroy(head);
    return rows;
}

// Watches the directory of the database for writes to the file, its
// journal and its WAL (the events name the file). Without inotify (or
// with too many watches) the feeder looks every wait instead.
void watch_database(Sqlite3Store *s)
{
    const char *file = octstr_get_cstr(s->database_file);
    const char *slash = strrchr(file, '/');
    if (slash == nullptr)
        return;
    Octstr *dir = octstr_create_from_data(file, slash == file ? 1 : slash - file);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 &&
        inotify_add_watch(fd, octstr_get_cstr(dir), IN_MODIFY | IN_DELETE | IN_MOVED_TO) < 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        log_warning(errno,
                    "TABLEGATE: Sqlite3: cannot watch `%s' for new rows; the feeder looks at "
                    "the file every empty-table-wait",
                    octstr_get_cstr(dir));
    octstr_destroy(dir);
    s->watch_fd = fd;
    s->watch_name = octstr_create(slash + 1);
}

// Reads the pending events; whether one says that a commit is being
// written or is over: a write to the database file itself (its writer
// holds the exclusive lock by then), the deletion of its journal (the end
// of a commit in the default journal mode), a write to its WAL. Writes to
// the journal come before the writer's exclusive lock: a look then would
// take the shared lock the writer must wait for.
bool database_written(Sqlite3Store *s)
{
    alignas(struct inotify_event) char buf[4096];
    const char *base = octstr_get_cstr(s->watch_name);
    size_t base_len = static_cast<size_t>(octstr_len(s->watch_name));
    bool written = false;
    ssize_t n;
    while ((n = read(s->watch_fd, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                written = true;
                continue;
            }
            if (ev->len == 0 || strncmp(ev->name, base, base_len) != 0)
                continue;
            const char *suffix = ev->name + base_len;
            if ((*suffix == '\0' && (ev->mask & (IN_MODIFY | IN_MOVED_TO)) != 0) ||
                strcmp(suffix, "-wal") == 0 ||
                (strcmp(suffix, "-journal") == 0 && (ev->mask & IN_DELETE) != 0))
                written = true;
        }
    }
    return written;
}

// Opens the feeder's handle and compiles its two looks; false (nothing
// open) when SQLite refuses. The handle has no busy handler: a look that
// meets a commit in progress says "not yet" at once.
bool open_wait_handle(Sqlite3Store *s)
{
    if (sqlite3_open_v2(octstr_get_cstr(s->database_file), &s->wait_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        Octstr *rows = octstr_format("SELECT 1 FROM %S WHERE typeof(sql_id) = 'integer' LIMIT 1",
                                     s->insert_table);
        bool ok = sqlite3_prepare_v2(s->wait_db, "PRAGMA data_version", -1, &s->version_stmt,
                                     nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(s->wait_db, octstr_get_cstr(rows), -1, &s->rows_stmt,
                                     nullptr) == SQLITE_OK;
        octstr_destroy(rows);
        if (ok) {
            watch_database(s);
            return true;
        }
    }
    close_wait_handle(s);
    return false;
}

// The file's data_version on the feeder's handle, or -1 when it cannot be
// read now (a commit holds the file, say).
sqlite3_int64 data_version(const Sqlite3Store *s)
{
    sqlite3_int64 version = -1;
    if (sqlite3_step(s->version_stmt) == SQLITE_ROW)
        version = sqlite3_column_int64(s->version_stmt, 0);
    sqlite3_reset(s->version_stmt);
    return version;
}

// Whether the insert table holds a row the feeder could take: 1 when it
// does, 0 when not, -1 when that cannot be read now.
int insert_table_has_rows(const Sqlite3Store *s)
{
    int rc = sqlite3_step(s->rows_stmt);
    sqlite3_reset(s->rows_stmt);
    return rc == SQLITE_ROW ? 1 : (rc == SQLITE_DONE ? 0 : -1);
}

// One look: true when another connection committed since the last look
// and the insert table has a row. The version is read before the table,
// so that a commit after the look changes it again and is seen by the next
// one.
// 1 when rows came, 0 when not, -1 when the look could not be made now.
int rows_came(Sqlite3Store *s)
{
    sqlite3_int64 version = data_version(s);
    if (version < 0)
        return -1;
    if (version == s->seen_version)
        return 0;
    int rows = insert_table_has_rows(s);
    // A table that cannot be read now is looked at again next time.
    if (rows >= 0)
        s->seen_version = version;
    return rows;
}

// Waits for a sign of new rows. It looks at the file's data_version, which
// changes when another connection commits and costs no read of the table,
// and at the insert table only when it changed: log rows are committed to
// the same file. Where inotify watches the database's directory, it looks
// only after a write to the database's files, so that an idle feeder does
// no SQLite work; elsewhere every `step`. Either way not before `step` has
// passed since the wait began or since the last look, so that the feeder
// reads no sooner than it would after a sleep of `step`, and looks at most
// once a step however often log rows are committed. The first wait (the
// handle is new, so a row may have come between the feeder's read and its
// opening) and a file SQLite keeps in memory (no other connection sees it)
// let the feeder read after one step; so does a handle that cannot be
// opened.
bool wait_for_rows(const TableStoreOps *store, double seconds, double step)
{
    // How much earlier than asked a sleep may end (its time is rounded to
    // whole milliseconds).
    constexpr double SLEEP_SLACK_SECONDS = 0.002;
    Sqlite3Store *s = of(store);
    double began = gw_monotonic_seconds();
    if (is_in_memory(s->database_file) || (s->wait_db == nullptr && !open_wait_handle(s))) {
        gwthread_sleep(step < seconds ? step : seconds);
        return true;
    }
    if (s->seen_version < 0) {
        s->seen_version = data_version(s);
        return true;
    }
    double until = began + seconds;
    for (;;) {
        double now = gw_monotonic_seconds();
        if (now >= until)
            return false;
        // A write (or a look still due) makes a look due, at its time.
        if (s->watch_fd >= 0 && !s->look_again) {
            if (gwthread_pollfd(s->watch_fd, POLLIN, until - now) <= 0)
                return false;
            if (!database_written(s))
                continue;
        }
        // The sleep lasts to the look or to the wait's end, whichever comes
        // first. The end may have passed while the events were read: a
        // sleep for a time already gone would have no limit.
        double due = (s->looked_at > began ? s->looked_at : began) + step;
        double wake = due < until ? due : until;
        now = gw_monotonic_seconds();
        if (wake > now)
            gwthread_sleep(wake - now);
        // Woken, or the wait is over (a sleep may end a little early).
        if (due - gw_monotonic_seconds() > SLEEP_SLACK_SECONDS)
            return false;
        // What the pause let in is seen by this look.
        if (s->watch_fd >= 0)
            database_written(s);
        s->looked_at = gw_monotonic_seconds();
        int rows = rows_came(s);
        s->look_again = rows < 0;
        if (rows == 1)
            return true;
    }
}

// The store's table of operations, filled, pointing at its record.
TableStoreOps *fill_store_ops(Sqlite3Store *s)
{
    TableStoreOps &ops = s->ops;
    ops.type_name = octstr_imm("Sqlite3");
    ops.configure = configure;
    ops.close_store = close_store;
    ops.fetch_one = fetch_one;
    ops.save_one = save_one;
    ops.fetch_batch = nullptr;
    ops.save_batch = nullptr;
    ops.fetch_window = fetch_window;
    ops.settle_rows = settle_rows;
    ops.unusable_rows = unusable_rows;
    ops.insert_depth = insert_depth;
    ops.wait_for_rows = wait_for_rows;
    ops.state = s;
    return &ops;
}

} // namespace

TableStoreOps *tablegate_init_sqlite3(Cfg *cfg)
{
    gw_assert(cfg != nullptr);
    // SQLite's page caches (2 MB a connection by default) are filled by
    // the log writer while the relays' messages come and go in the same
    // malloc arenas; the cached pages then pin the freed memory around them
    // long after a load, several MB of it. Every row is written once and
    // read once, so little is lost when SQLite recycles its pages instead.
    // The limit is the library's, for the whole process: every store sets
    // the same.
    sqlite3_soft_heap_limit64(SQLITE_SOFT_HEAP_LIMIT);

    CfgGroup *grp = nullptr;
    CfgGroup *conn_grp = store_find_connection(cfg, "Sqlite3", "sqlite3-connection", &grp);

    long max_conns = 1;
    Octstr *why = nullptr;
    switch (check_integer(&max_conns, conn_grp, "max-connections", RULE_COUNT, &why)) {
    case Checked::UNSET:
    case Checked::OK:
        break;
    case Checked::OUT_OF_RANGE:
        // The pool takes an unsigned count: a negative one would have it
        // open connections far beyond any useful number.
        log_error(0, "%s", octstr_get_cstr(why));
        log_panic(0,
                  "TABLEGATE: Sqlite3: directive 'max-connections' must not be negative, "
                  "got %ld!",
                  max_conns);
    case Checked::NOT_A_NUMBER:
        log_panic(0, "%s", octstr_get_cstr(why));
    }
    if (max_conns == 0)
        max_conns = 1;
    Octstr *database = required_key(conn_grp, "database");
    if (octstr_str_compare(database, ":memory:") != 0)
        path_make_absolute(database);
    // Unset, the bridge's own pooled connections wait for each other's
    // short transactions instead of failing with "database is locked";
    // an explicit value, 0 included, is taken as it is.
    long lock_timeout = DEFAULT_LOCK_TIMEOUT_MS;
    bool lock_timeout_set =
        checked_integer(&lock_timeout, conn_grp, "lock-timeout", RULE_MILLISECONDS);
    log_debug("tablegate", 0,
              "TABLEGATE: Sqlite3: database `%s', %ld connections, lock-timeout %ld ms%s",
              octstr_get_cstr(database), max_conns, lock_timeout,
              lock_timeout_set ? "" : " (the default)");
    // Kept by the store's record from here, so that a panic below leaves
    // nothing unreachable.
    Sqlite3Store *s = new (gw_malloc(sizeof(Sqlite3Store))) Sqlite3Store;
    s->database_file = database;
    s->busy_ms = lock_timeout;
    s->textgate_id = cfg_get(grp, octstr_imm("textgate-id"));

    bool in_memory = is_in_memory(database);
    bool exists = in_memory || check_database_file(s);
    if (store_check_only()) {
        // No pool: its connections would create a missing file.
        if (!in_memory)
            report_lock_holder(s);
        if (exists)
            s->check_db = open_for_check(s);
        return fill_store_ops(s);
    }
    if (!in_memory)
        lock_database(s);

    DBConf *conf = gw_new(DBConf);
    conf->sqlite3 = gw_new(SQLite3Conf);
    conf->sqlite3->file = octstr_duplicate(s->database_file);
    conf->sqlite3->lock_timeout = static_cast<int>(lock_timeout);
    s->db_turn = mutex_create();
    s->pool = store_open_pool("Sqlite3", DBPOOL_SQLITE3, conf, max_conns);
    return fill_store_ops(s);
}

Octstr *tablegate_sqlite3_create_sql(const Octstr *table)
{
    Octstr *sql = octstr_format("CREATE TABLE IF NOT EXISTS %S ( ", table);
    for (int i = 0; i < store_column_count; ++i) {
        if (i > 0)
            octstr_append_cstr(sql, ", ");
        octstr_append_cstr(sql, store_columns[i].name);
        octstr_append_cstr(sql, " ");
        octstr_append_cstr(sql, store_columns[i].sqlite_type);
    }
    octstr_append_cstr(sql, ")");
    return sql;
}
