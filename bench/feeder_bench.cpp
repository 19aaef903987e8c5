// Feeder throughput: rows per second from a pre-filled insert table to the
// core, through the real tablegate executable, in both feeder modes, beside
// bare SQLite loops on a file in the same directory in the same run.
//
// Acknowledged mode (ack-window 1000 unless --window says otherwise,
// limit-per-cycle 100 or the window when smaller, save-mt on): a
// fake core on 127.0.0.1 unpacks every frame with msg_unpack, passes over
// the admin identify message and answers every sms at once with an `ack`
// (nack 0, the sms's id and time) packed with msg_pack. The time runs from
// the first sms at the core to the moment the insert table is seen empty
// (after the last ack was sent the file is polled every millisecond); the
// log table must then hold every row. Its ceiling is the bare batched
// loop: per row the store's SELECT (next row in sql_id order), its DELETE
// and its log INSERT, 100 rows per BEGIN IMMEDIATE ... COMMIT, statements
// compiled once as the store keeps them.
//
// Row-by-row mode (no ack-window), with save-mt on and off, as before: the
// fake core counts sms from the first to the last; beside it the bare loop
// that issues the mode's statements per row (BEGIN, SELECT of the first
// row, DELETE of it, COMMIT, and with logging the log INSERT).
//
// Default SQLite journal mode and synchronous setting everywhere; the
// scratch directory is on a real disk (/var/tmp unless --dir says
// otherwise; its file system type is printed). The number of write
// transactions the bridge committed is read from the database header's
// change counter. Nothing is asserted.
//
// Flags: --rows=N (rows of the acknowledged mode and the batched loop,
// default 20000; env FEEDER_BENCH_ROWS), --window=N (the acknowledged
// mode's ack-window, default 1000), --row-rows=N (rows of the
// row-by-row mode and its loop, default 1500), --rounds=N (default 1; env
// FEEDER_BENCH_ROUNDS), --dir=PATH (parent of the scratch directory,
// default /var/tmp; env FEEDER_BENCH_DIR), --coalesce (the fake core
// writes the acks for all frames already read with one send, rather than
// one send per ack), --no-row-mode (skip the row-by-row mode),
// --verbosity=N (the bridge's -v, default 1), --keep (keep the scratch
// directory). TABLEGATE_BIN names the directory of the executable when it
// is not next to this one.
#include <cstdio>
#include <string>
#include <sys/vfs.h>
#include <thread>
#include <vector>

#include "bench/bridge_bench_support.h"

namespace {

const std::string log_table = "sent";
const std::string insert_table = "outbox";

// Fills the insert table of `path` with `n` rows of a typical outgoing
// message, in one transaction (not timed).
void prefill(const std::string &path, int n)
{
    sqlite3 *db = bench::open_db(path);
    bench::create_tables(db, {log_table, insert_table});
    bench::exec_sql(db, "BEGIN");
    sqlite3_stmt *stmt = nullptr;
    std::string sql = "INSERT INTO " + insert_table +
                      " (momt, sender, receiver, msgdata, time, smsc_id, service, sms_type, "
                      "coding, dlr_mask, dlr_url, charset, validity) VALUES ('MT', '4915112345', "
                      "?, 'Your%20code%20is%20123456.%20It%20expires%20in%2010%20minutes.', "
                      "1700000000, 'smsc1', 'otp', 2, 0, 31, 'http://dlr.example/?id=%i&s=%d', "
                      "'UTF-8', 10)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    for (int i = 0; i < n; i++) {
        std::string receiver = "49170" + std::to_string(1000000 + i);
        sqlite3_bind_text(stmt, 1, receiver.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            bench::die("prefill: " + std::string(sqlite3_errmsg(db)));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bench::exec_sql(db, "COMMIT");
    sqlite3_close(db);
}

// The file change counter of an SQLite database (header offset 24): one
// more for every committed write transaction in rollback-journal mode.
long change_counter(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char h[28];
    if (!in.read(h, sizeof h))
        return -1;
    return static_cast<long>(bench::get_be32(h + 24));
}

std::string file_system_of(const std::string &dir)
{
    struct statfs st;
    if (statfs(dir.c_str(), &st) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994UL:
        return "tmpfs (NOT a real disk)";
    case 0xEF53UL:
        return "ext2/3/4";
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    case 0x794c7630UL:
        return "overlayfs";
    default: {
        char b[32];
        std::snprintf(b, sizeof b, "type 0x%lx", static_cast<unsigned long>(st.f_type));
        return b;
    }
    }
}

struct Config {
    std::string exe, dir;
    int rows;
    int row_rows;
    int verbosity;
    long window;
    bool coalesce;
};

// ---- The acknowledged mode --------------------------------------------------------

// The fake core of the acknowledged mode: unpacks every frame and answers
// every sms with an ack built and packed by the message module.
struct AckCore {
    bool coalesce = false;
    std::atomic<long> admin_seen{0}, sms_seen{0}, acks_sent{0}, bad{0}, other{0};
    std::atomic<double> first{0}, last_sms{0}, last_ack{0};

    void serve(int fd)
    {
        bench::FrameReader reader(fd);
        std::string_view body;
        std::string out;
        long unsent = 0;
        while (reader.next(&body, 3600.0)) {
            double t = bench::now_seconds();
            Octstr *os = octstr_create_from_data(body.data(), static_cast<long>(body.size()));
            Msg *msg = msg_unpack(os);
            octstr_destroy(os);
            if (msg == nullptr) {
                bad++;
                continue;
            }
            if (msg_type(msg) == admin) {
                admin_seen++;
            } else if (msg_type(msg) == sms) {
                if (sms_seen.load() == 0)
                    first.store(t);
                last_sms.store(t);
                sms_seen++;
                Msg *ack_msg = msg_create(ack);
                ack_msg->ack.nack = 0;
                ack_msg->ack.time = msg->sms.time;
                uuid_copy(ack_msg->ack.id, msg->sms.id);
                Octstr *packed = msg_pack(ack_msg);
                msg_destroy(ack_msg);
                bench::put_be32(out, static_cast<uint32_t>(octstr_len(packed)));
                out.append(octstr_get_cstr(packed), static_cast<size_t>(octstr_len(packed)));
                octstr_destroy(packed);
                unsent++;
            } else {
                other++;
            }
            msg_destroy(msg);
            if (unsent > 0 && (!coalesce || !reader.has_frame())) {
                if (!bench::send_all(fd, out.data(), out.size()))
                    return;
                out.clear();
                acks_sent += unsent;
                unsent = 0;
                last_ack.store(bench::now_seconds());
            }
        }
    }
};

struct AckResult {
    double rate = 0;
    long commits = -1;
};

// One bridge run in the acknowledged mode over `c.rows` pre-filled rows.
AckResult run_acknowledged(const Config &c, int round)
{
    std::string tag = "ack-" + std::to_string(round);
    std::string db = c.dir + "/bridge-" + tag + ".db";
    prefill(db, c.rows);
    long counter_before = change_counter(db);

    int core_lfd = -1;
    bench::BridgeSettings s = bench::bridge_settings(db, log_table, insert_table, true, &core_lfd);
    s.ack_window = c.window;
    s.limit_per_cycle = c.window < 100 ? c.window : 100;
    std::string conf = bench::write_conf(c.dir + "/tablegate-" + tag + ".conf", s);

    // The poller's connection is opened before the run and holds no lock
    // while idle.
    sqlite3 *poll_db = bench::open_db(db);
    sqlite3_busy_timeout(poll_db, 5000);
    sqlite3_stmt *left_stmt = nullptr;
    std::string left_sql = "SELECT count(*) FROM " + insert_table;
    sqlite3_prepare_v2(poll_db, left_sql.c_str(), -1, &left_stmt, nullptr);
    auto rows_left = [&]() -> long {
        long n = -1;
        if (sqlite3_step(left_stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(left_stmt, 0);
        sqlite3_reset(left_stmt);
        return n;
    };

    bench::Bridge bridge(c.exe, conf, c.dir, c.dir + "/tablegate-" + tag + ".log", c.verbosity);
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    AckCore core;
    core.coalesce = c.coalesce;
    std::thread server([&] { core.serve(feeder_fd); });

    double deadline = bench::now_seconds() + 90.0;
    long last_seen = -1;
    double last_progress = bench::now_seconds();
    bool stalled = false;
    while (core.acks_sent.load() < c.rows && bench::now_seconds() < deadline) {
        long seen = core.acks_sent.load();
        if (seen != last_seen) {
            last_seen = seen;
            last_progress = bench::now_seconds();
        } else if (bench::now_seconds() - last_progress > 15.0) {
            stalled = true;
            break;
        }
        usleep(1000);
    }
    double drained_at = 0;
    long left = -1;
    if (!stalled && core.acks_sent.load() >= c.rows) {
        // The last commit follows the last ack by at most ~50 ms.
        double drain_deadline = bench::now_seconds() + 15.0;
        while (bench::now_seconds() < drain_deadline) {
            left = rows_left();
            if (left == 0) {
                drained_at = bench::now_seconds();
                break;
            }
            usleep(1000);
        }
    }
    sqlite3_finalize(left_stmt);
    sqlite3_close(poll_db);

    int status = bridge.stop();
    server.join();
    close(feeder_fd);
    close(core_lfd);

    left = bench::count_rows(db, insert_table);
    long logged = bench::count_rows(db, log_table);
    AckResult r;
    r.commits = change_counter(db) - counter_before;
    double span = drained_at - core.first.load();
    r.rate = drained_at > 0 && span > 0 ? c.rows / span : 0;
    double first = core.first.load();
    std::printf("  bridge  acknowledged  round %d: %8.1f rows/s  (%ld sms at the core, %ld acks, "
                "admin %ld, bad %ld; %ld left, %ld logged; exit status %d)\n",
                round, r.rate, core.sms_seen.load(), core.acks_sent.load(), core.admin_seen.load(),
                core.bad.load(), left, logged, status);
    std::printf("          first sms -> last sms %.3f s, -> last ack %.3f s, -> drained %.3f s; "
                "%ld write transactions, %.1f rows per commit\n",
                core.last_sms.load() - first, core.last_ack.load() - first,
                drained_at > 0 ? drained_at - first : -1.0, r.commits,
                r.commits > 0 ? double(c.rows) / double(r.commits) : 0.0);
    if (drained_at == 0 || logged != c.rows)
        std::printf("  WARNING: the run did not settle every row; see %s/tablegate-%s.log\n",
                    c.dir.c_str(), tag.c_str());
    return r;
}

// The store's row read of the acknowledged mode: every column, the next
// row after a cursor in sql_id order.
std::string window_select_sql()
{
    Octstr *list = store_select_list();
    std::string sql = std::string("SELECT ") + octstr_get_cstr(list) + " FROM " + insert_table +
                      " WHERE typeof(sql_id) = 'integer' AND sql_id > ? ORDER BY sql_id LIMIT ?";
    octstr_destroy(list);
    return sql;
}

// The log INSERT over the store's own column list, the row number left to
// the database; `from` receives, per bound parameter, the SELECT column it
// copies (-1 for the direction word).
std::string log_insert_sql(std::vector<int> *from)
{
    Octstr *list = store_insert_list();
    std::string sql = "INSERT INTO " + log_table + " (" + octstr_get_cstr(list) + ") VALUES (";
    octstr_destroy(list);
    bool firstcol = true;
    for (int i = 0; i < store_column_count; ++i) {
        StoreColumnKind kind = store_columns[i].kind;
        if (kind == STORE_COL_UNUSED)
            continue;
        sql += firstcol ? "" : ", ";
        firstcol = false;
        if (kind == STORE_COL_ROWID) {
            sql += "NULL";
            continue;
        }
        sql += "?";
        from->push_back(kind == STORE_COL_MOMT ? -1 : i);
    }
    return sql + ")";
}

sqlite3_stmt *prepare_or_die(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK)
        bench::die(sql.substr(0, 60) + ": " + sqlite3_errmsg(db));
    return stmt;
}

// The ceiling of the acknowledged mode: per row SELECT, DELETE and log
// INSERT, `per_commit` rows per BEGIN IMMEDIATE ... COMMIT.
double run_bare_batched(const Config &c, int round, int per_commit)
{
    std::string db_path = c.dir + "/bare-batched-" + std::to_string(round) + ".db";
    prefill(db_path, c.rows);
    long counter_before = change_counter(db_path);
    sqlite3 *db = bench::open_db(db_path);
    sqlite3_busy_timeout(db, 5000);
    std::vector<int> from;
    sqlite3_stmt *sel = prepare_or_die(db, window_select_sql());
    sqlite3_stmt *del = prepare_or_die(db, "DELETE FROM " + insert_table + " WHERE sql_id = ?");
    sqlite3_stmt *ins = prepare_or_die(db, log_insert_sql(&from));

    int moved = 0;
    sqlite3_int64 cursor = INT64_MIN;
    bool empty = false;
    double t0 = bench::now_seconds();
    while (moved < c.rows && !empty) {
        bench::exec_sql(db, "BEGIN IMMEDIATE");
        for (int n = 0; n < per_commit && moved < c.rows; n++) {
            sqlite3_bind_int64(sel, 1, cursor);
            sqlite3_bind_int64(sel, 2, 1);
            if (sqlite3_step(sel) != SQLITE_ROW) {
                sqlite3_reset(sel);
                empty = true;
                break;
            }
            cursor = sqlite3_column_int64(sel, 0);
            for (size_t p = 0; p < from.size(); p++) {
                int col = from[p];
                if (col < 0) {
                    sqlite3_bind_text(ins, static_cast<int>(p + 1), "MT", 2, SQLITE_STATIC);
                } else if (sqlite3_column_type(sel, col) == SQLITE_NULL ||
                           sqlite3_column_bytes(sel, col) == 0) {
                    sqlite3_bind_null(ins, static_cast<int>(p + 1));
                } else {
                    sqlite3_bind_value(ins, static_cast<int>(p + 1),
                                       sqlite3_column_value(sel, col));
                }
            }
            sqlite3_reset(sel);
            sqlite3_bind_int64(del, 1, cursor);
            if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1)
                bench::die("bare DELETE: " + std::string(sqlite3_errmsg(db)));
            sqlite3_reset(del);
            if (sqlite3_step(ins) != SQLITE_DONE)
                bench::die("bare INSERT: " + std::string(sqlite3_errmsg(db)));
            sqlite3_reset(ins);
            moved++;
        }
        bench::exec_sql(db, "COMMIT");
    }
    double elapsed = bench::now_seconds() - t0;
    sqlite3_finalize(sel);
    sqlite3_finalize(del);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    long commits = change_counter(db_path) - counter_before;
    long logged = bench::count_rows(db_path, log_table);
    double rate = moved / elapsed;
    std::printf("  bare    batched %3d   round %d: %8.1f rows/s  (%d rows moved, %ld logged, %ld "
                "write transactions)\n",
                per_commit, round, rate, moved, logged, commits);
    return rate;
}

// ---- The row-by-row mode ---------------------------------------------------------

// One bridge run over `c.row_rows` pre-filled rows without ack-window;
// rows per second from the first sms at the core to the last.
double run_row_mode(const Config &c, bool save_mt, int round)
{
    std::string tag = std::string(save_mt ? "mt-on-" : "mt-off-") + std::to_string(round);
    std::string db = c.dir + "/bridge-" + tag + ".db";
    prefill(db, c.row_rows);

    int core_lfd = -1;
    bench::BridgeSettings s =
        bench::bridge_settings(db, log_table, insert_table, save_mt, &core_lfd);
    std::string conf = bench::write_conf(c.dir + "/tablegate-" + tag + ".conf", s);

    bench::Bridge bridge(c.exe, conf, c.dir, c.dir + "/tablegate-" + tag + ".log", c.verbosity);
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    bench::FeederCore core;
    std::thread server([&] { core.serve(feeder_fd); });

    // A row takes a few milliseconds at worst; allow a generous margin.
    double deadline = bench::now_seconds() + 30.0 + c.row_rows * 0.05;
    long last_seen = -1;
    double last_progress = bench::now_seconds();
    while (core.sms_seen.load() < c.row_rows && bench::now_seconds() < deadline) {
        long seen = core.sms_seen.load();
        if (seen != last_seen) {
            last_seen = seen;
            last_progress = bench::now_seconds();
        } else if (bench::now_seconds() - last_progress > 15.0) {
            break; // the feed stalled
        }
        usleep(2000);
    }
    long seen = core.sms_seen.load();
    int status = bridge.stop();
    server.join();
    close(feeder_fd);
    close(core_lfd);

    long left = bench::count_rows(db, insert_table);
    long logged = bench::count_rows(db, log_table);
    double span = core.last.load() - core.first.load();
    double rate = seen > 1 && span > 0 ? (seen - 1) / span : 0;
    std::printf("  bridge  row-by-row save-mt %-3s round %d: %8.1f rows/s  (%ld of %d rows at the "
                "core, %ld left in the insert table, %ld logged, exit status %d%s)\n",
                save_mt ? "on" : "off", round, rate, seen, c.row_rows, left, logged, status,
                core.bad_ack.load() ? ", an sms could not be acknowledged" : "");
    if (seen < c.row_rows)
        std::printf("  WARNING: the feed did not complete; see %s/tablegate-%s.log\n",
                    c.dir.c_str(), tag.c_str());
    return rate;
}

// The row-by-row mode's statements issued directly on a file beside the
// bridge's, each compiled per row; rows per second.
double run_bare_rows(const Config &c, bool save_mt, int round)
{
    std::string db_path = c.dir + "/bare-" + std::string(save_mt ? "mt-on-" : "mt-off-") +
                          std::to_string(round) + ".db";
    prefill(db_path, c.row_rows);
    sqlite3 *db = bench::open_db(db_path);
    sqlite3_busy_timeout(db, 5000);
    bench::BareMover mover(db, insert_table, log_table);
    int moved = 0;
    double t0 = bench::now_seconds();
    while (moved < c.row_rows && mover.move_one(save_mt))
        moved++;
    double elapsed = bench::now_seconds() - t0;
    sqlite3_close(db);
    double rate = moved / elapsed;
    std::printf("  bare    row-by-row save-mt %-3s round %d: %8.1f rows/s  (%d rows)\n",
                save_mt ? "on" : "off", round, rate, moved);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // The message and octet-string modules want the library set up.
    BasekitScope basekit;
    Config c;
    c.exe = bench::find_tablegate();
    c.rows = static_cast<int>(bench::flag_long(argc, argv, "rows", "FEEDER_BENCH_ROWS", 20000));
    c.row_rows = static_cast<int>(bench::flag_long(argc, argv, "row-rows", nullptr, 1500));
    int rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", "FEEDER_BENCH_ROUNDS", 1));
    c.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    c.window = bench::flag_long(argc, argv, "window", nullptr, 1000);
    c.coalesce = bench::flag_set(argc, argv, "coalesce");
    bool row_mode = !bench::flag_set(argc, argv, "no-row-mode");
    bool keep = bench::flag_set(argc, argv, "keep");
    if (c.rows < 2 || c.row_rows < 2 || rounds < 1 || c.window < 1)
        bench::die("--rows and --row-rows must be at least 2, --rounds and --window at least 1");
    std::string parent = "/var/tmp";
    if (const char *env = std::getenv("FEEDER_BENCH_DIR"))
        parent = env;
    std::string prefix = "--dir=";
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            parent = argv[i] + prefix.size();
    std::string pattern = parent + "/tg-feeder-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        bench::die("mkdtemp " + pattern + ": " + std::strerror(errno));
    c.dir = pattern;

    std::printf("feeder_bench: acknowledged mode and batched loop %d rows, row-by-row mode %d "
                "rows, %d rounds, ack-window %ld, bridge %s -v %d, core acks %s\n"
                "scratch directory (bridge and bare loops alike): %s (%s), SQLite %s, default "
                "journal mode\n",
                c.rows, c.row_rows, rounds, c.window, c.exe.c_str(), c.verbosity,
                c.coalesce ? "coalesced per read" : "sent one by one", c.dir.c_str(),
                file_system_of(c.dir).c_str(), sqlite3_libversion());

    std::vector<double> bare_batched, ack, ratio, per_commit, row_on, bare_on, row_off, bare_off;
    for (int r = 1; r <= rounds; r++) {
        bare_batched.push_back(run_bare_batched(c, r, 100));
        AckResult result = run_acknowledged(c, r);
        ack.push_back(result.rate);
        if (result.commits > 0)
            per_commit.push_back(double(c.rows) / double(result.commits));
        if (bare_batched.back() > 0)
            ratio.push_back(ack.back() / bare_batched.back());
        if (row_mode) {
            row_on.push_back(run_row_mode(c, true, r));
            bare_on.push_back(run_bare_rows(c, true, r));
            row_off.push_back(run_row_mode(c, false, r));
            bare_off.push_back(run_bare_rows(c, false, r));
        }
    }

    double bb = bench::median(bare_batched), ab = bench::median(ack);
    std::printf("\nmedians over %d rounds:\n", rounds);
    std::printf("  bare loop (SELECT, DELETE, INSERT; 100 rows per BEGIN IMMEDIATE..COMMIT) "
                "%8.1f rows/s\n",
                bb);
    std::printf("  acknowledged mode (ack-window %ld, limit-per-cycle %ld, save-mt on)     "
                "%8.1f rows/s\n",
                c.window, c.window < 100 ? c.window : 100L, ab);
    std::printf("  acknowledged/bare %.2f (median of the per-round ratios %.2f); acknowledged "
                "mode %.1f rows per commit (median), bare loop 100\n",
                bb > 0 ? ab / bb : 0, bench::median(ratio), bench::median(per_commit));
    if (row_mode) {
        double on = bench::median(row_on), aon = bench::median(bare_on);
        double off = bench::median(row_off), aoff = bench::median(bare_off);
        std::printf("  row-by-row mode save-mt on : bridge %8.1f rows/s  bare loop (BEGIN, "
                    "SELECT, DELETE, COMMIT, INSERT) %8.1f rows/s  bridge/bare %.2f\n",
                    on, aon, aon > 0 ? on / aon : 0);
        std::printf("  row-by-row mode save-mt off: bridge %8.1f rows/s  bare loop (BEGIN, "
                    "SELECT, DELETE, COMMIT)         %8.1f rows/s  bridge/bare %.2f\n",
                    off, aoff, aoff > 0 ? off / aoff : 0);
    }

    if (keep)
        std::printf("kept %s\n", c.dir.c_str());
    else
        std::filesystem::remove_all(c.dir);
    return 0;
}
