// Pieces shared by the benchmarks that drive the real tablegate executable:
// a scratch directory, the executable found beside the benchmark binary, a
// generated configuration, the bridge as a child process, plain blocking
// loopback sockets for the fake core and the fake front-end, a framed
// reader, sms and ack bodies, the tables' layout and simple statistics.
//
// The fake peers use plain sockets rather than the bridge's own connection
// module, so that what is measured is the bridge and not the harness. Every
// socket is on 127.0.0.1. Nothing here asserts anything about speed.
//
// Threads: each helper object belongs to one thread at a time; a
// FrameReader may be handed from one thread to the next between tests.
#ifndef BENCH_BRIDGE_BENCH_SUPPORT_H
#define BENCH_BRIDGE_BENCH_SUPPORT_H

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_sqlite3.h"
#include "tests/support/testutil.h"

namespace bench {

// The bridge child that is running, so that a benchmark that gives up
// does not leave it behind.
inline pid_t running_bridge = 0;

[[noreturn]] inline void die(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    if (running_bridge > 0) {
        kill(running_bridge, SIGKILL);
        waitpid(running_bridge, nullptr, 0);
    }
    std::exit(1);
}

inline double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Command line: --name=value flags ----------------------------------------

// The value of "--name=value" in argv, else the environment variable `env`
// (when not null), else `fallback`.
inline long flag_long(int argc, char **argv, const char *name, const char *env, long fallback)
{
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::atol(argv[i] + prefix.size());
    if (env != nullptr && std::getenv(env) != nullptr)
        return std::atol(std::getenv(env));
    return fallback;
}

inline bool flag_set(int argc, char **argv, const char *name)
{
    std::string flag = std::string("--") + name;
    for (int i = 1; i < argc; i++)
        if (flag == argv[i])
            return true;
    return false;
}

// ---- Files and the executable ---------------------------------------------------

inline std::string make_scratch(const char *tag)
{
    std::string dir = make_scratch_dir(tag);
    if (dir.empty())
        die("mkdtemp: " + std::string(std::strerror(errno)));
    return dir;
}

// The tablegate executable: $TABLEGATE_BIN/tablegate when set, else the
// sibling of this benchmark's own binary.
inline std::string find_tablegate()
{
    if (const char *dir = std::getenv("TABLEGATE_BIN"))
        return std::string(dir) + "/tablegate";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot read /proc/self/exe");
    self[n] = '\0';
    std::string path = std::filesystem::path(self).parent_path() / "tablegate";
    if (access(path.c_str(), X_OK) != 0)
        die(path + " is not there: build the tablegate target (or set TABLEGATE_BIN)");
    return path;
}

// ---- Sockets --------------------------------------------------------------------

inline void set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on 127.0.0.1 and an ephemeral port, stored in *port.
inline int listen_loopback(int *port)
{
    int fd = listen_on_loopback(port);
    if (fd < 0)
        die("listen: " + std::string(std::strerror(errno)));
    return fd;
}

// A port that was free a moment ago (for the bridge's front-end port).
inline int free_port()
{
    int port = free_loopback_port();
    if (port < 0)
        die("no free port: " + std::string(std::strerror(errno)));
    return port;
}

// Accepts one connection within `seconds`, else dies naming `what`.
inline int accept_within(int lfd, double seconds, const char *what)
{
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        die(std::string("no connection from ") + what + " within the time limit");
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
        die("accept: " + std::string(std::strerror(errno)));
    set_nodelay(fd);
    return fd;
}

// Connects to 127.0.0.1:`port`, retrying for up to `seconds`.
inline int connect_loopback(int port, double seconds)
{
    double deadline = now_seconds() + seconds;
    for (;;) {
        int fd = connect_to_loopback(port);
        if (fd >= 0) {
            set_nodelay(fd);
            return fd;
        }
        if (now_seconds() > deadline)
            die("cannot connect to port " + std::to_string(port));
        usleep(20000);
    }
}

inline bool send_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// ---- Frames and bodies ------------------------------------------------------------

inline uint32_t get_be32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

inline void put_be32(std::string &out, uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// Whole frames taken from the front of a large buffer that a reader fills
// with whatever its source gives. A body stays valid until the next fill.
class FrameBuffer {
public:
    FrameBuffer() : buf_(1 << 18) {}

    // 1 with the next body when a whole frame is buffered, 0 when more
    // input is needed (room() then has space for it), -1 for a frame
    // longer than any the benchmarks send.
    int take(std::string_view *body)
    {
        size_t avail = end_ - start_;
        if (avail >= 4) {
            size_t len = get_be32(buf_.data() + start_);
            if (len > (1u << 24))
                return -1;
            if (avail >= 4 + len) {
                *body = std::string_view(buf_.data() + start_ + 4, len);
                start_ += 4 + len;
                return 1;
            }
            if (4 + len > buf_.size())
                buf_.resize(4 + len);
        }
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        return 0;
    }

    // Where the next input goes, and how much fits there.
    char *room() { return buf_.data() + end_; }
    size_t room_size() const { return buf_.size() - end_; }
    void filled(size_t n) { end_ += n; }

    // Whether a whole frame is already buffered.
    bool has_frame() const
    {
        size_t avail = end_ - start_;
        return avail >= 4 && avail >= 4 + size_t(get_be32(buf_.data() + start_));
    }

private:
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
};

// Reads whole frames from a blocking socket through a FrameBuffer. A body
// stays valid until the next call.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    // The next body; false on end of file, error, or `idle_seconds` without
    // any input.
    bool next(std::string_view *body, double idle_seconds = 30.0)
    {
        for (;;) {
            int got = frames_.take(body);
            if (got != 0)
                return got > 0;
            pollfd p{fd_, POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(idle_seconds * 1000));
            if (pr == 0)
                return false;
            if (pr < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            ssize_t n = recv(fd_, frames_.room(), frames_.room_size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            frames_.filled(static_cast<size_t>(n));
        }
    }

    int fd() const { return fd_; }

    // Whether a whole frame is already buffered, so that next() returns
    // without reading.
    bool has_frame() const { return frames_.has_frame(); }

private:
    int fd_;
    FrameBuffer frames_;
};

// The bridges a benchmark started and has not stopped yet, killed should
// it end early (registered with std::atexit by the benchmark's main).
inline std::vector<pid_t> started_bridges;

inline void kill_started_bridges()
{
    for (pid_t pid : started_bridges) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    started_bridges.clear();
}

constexpr uint32_t kind_admin = 1;
constexpr uint32_t kind_sms = 2;
constexpr uint32_t kind_ack = 3;

inline uint32_t body_kind(std::string_view body)
{
    return body.size() >= 4 ? get_be32(body.data()) : 0xffffffffu;
}

inline std::string octstr_to_string(Octstr *os)
{
    std::string s(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
    octstr_destroy(os);
    return s;
}

// An `ack` body (nack 0) for the `sms` body `sms`: its time and its id.
// Empty when the body is too short to be an sms.
inline std::string ack_for(std::string_view sms)
{
    size_t pos = 4;
    auto skip_string = [&]() -> bool {
        if (pos + 4 > sms.size())
            return false;
        int32_t len = static_cast<int32_t>(get_be32(sms.data() + pos));
        pos += 4;
        if (len > 0)
            pos += static_cast<size_t>(len);
        return pos <= sms.size();
    };
    // sender, receiver, udhdata, msgdata
    for (int i = 0; i < 4; i++)
        if (!skip_string())
            return {};
    if (pos + 4 > sms.size())
        return {};
    uint32_t time = get_be32(sms.data() + pos);
    pos += 4;
    // smsc_id, smsc_number, foreign_id, service, account
    for (int i = 0; i < 5; i++)
        if (!skip_string())
            return {};
    if (pos + 40 > sms.size() || get_be32(sms.data() + pos) != 36)
        return {};
    std::string ack;
    put_be32(ack, kind_ack);
    put_be32(ack, 0);
    put_be32(ack, time);
    ack.append(sms.data() + pos, 40);
    return ack;
}

// A typical MT message whose packed body is exactly `size` bytes (the text
// is padded with letters, which URL encoding leaves alone). The record is
// the caller's.
inline Msg *make_sms_of_size(long size)
{
    Msg *msg = msg_create(sms);
    msg->sms.sender = octstr_create("4915112345");
    msg->sms.receiver = octstr_create("491701234567");
    msg->sms.msgdata = octstr_create("");
    msg->sms.time = 1700000000;
    msg->sms.sms_type = 2;
    msg->sms.coding = 0;
    Octstr *packed = msg_pack(msg);
    long pad = size - octstr_len(packed);
    octstr_destroy(packed);
    if (pad < 0)
        die("an sms body cannot be as small as " + std::to_string(size) + " bytes");
    for (long i = 0; i < pad; i++)
        octstr_append_char(msg->sms.msgdata, 'a' + static_cast<int>(i % 26));
    return msg;
}

// ---- The database -------------------------------------------------------------

// The log INSERT of the store, for a log table named `table`: its own
// column list, the row number left to the database.
inline std::string insert_sql(const std::string &table)
{
    Octstr *list = store_insert_list();
    std::string sql = "INSERT INTO " + table + " (" + octstr_get_cstr(list) + ") VALUES (NULL";
    octstr_destroy(list);
    for (int i = 0; i < store_column_count; ++i)
        if (store_columns[i].kind != STORE_COL_ROWID && store_columns[i].kind != STORE_COL_UNUSED)
            sql += ", ?";
    return sql + ")";
}

inline void exec_sql(sqlite3 *db, const std::string &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        die(sql.substr(0, 60) + ": " + (err ? err : "?"));
}

inline sqlite3 *open_db(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        die("sqlite3_open " + path);
    return db;
}

inline void create_tables(sqlite3 *db, const std::vector<std::string> &tables)
{
    for (const std::string &t : tables) {
        Octstr *name = octstr_create(t.c_str());
        Octstr *sql = tablegate_sqlite3_create_sql(name);
        exec_sql(db, octstr_get_cstr(sql));
        octstr_destroy(sql);
        octstr_destroy(name);
    }
}

// The SELECT of one row of the insert table over every column.
inline std::string select_sql(const std::string &table)
{
    Octstr *list = store_select_list();
    std::string sql =
        std::string("SELECT ") + octstr_get_cstr(list) + " FROM " + table + " LIMIT 0,1";
    octstr_destroy(list);
    return sql;
}

// The store's statements for one row issued directly over the SQLite C API,
// each compiled per row as the store compiles them, with the same bindings:
// the bare loop that the benchmarks set beside the store.
class BareMover {
public:
    BareMover(sqlite3 *db, const std::string &insert_table, const std::string &log_table)
        : db_(db), select_sql_(select_sql(insert_table)),
          delete_sql_("DELETE FROM " + insert_table + " WHERE sql_id = ?"),
          insert_sql_(insert_sql(log_table))
    {
    }

    // Takes the first row out of the insert table (BEGIN, SELECT, DELETE,
    // COMMIT) and, with `log`, writes it to the log table as "MT". False
    // when the insert table is empty.
    bool move_one(bool log)
    {
        exec_sql(db_, "BEGIN");
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db_, select_sql_.c_str(), static_cast<int>(select_sql_.size()), &sel,
                           nullptr);
        if (sqlite3_step(sel) != SQLITE_ROW) {
            sqlite3_finalize(sel);
            exec_sql(db_, "ROLLBACK");
            return false;
        }
        sqlite3_int64 sql_id = sqlite3_column_int64(sel, 0);
        for (int i = 0; i < 27; i++) {
            cells_[i].null = sqlite3_column_type(sel, i) == SQLITE_NULL;
            const unsigned char *t = sqlite3_column_text(sel, i);
            cells_[i].text.assign(t ? reinterpret_cast<const char *>(t) : "",
                                  static_cast<size_t>(sqlite3_column_bytes(sel, i)));
        }
        sqlite3_finalize(sel);

        sqlite3_stmt *del = nullptr;
        sqlite3_prepare_v2(db_, delete_sql_.c_str(), static_cast<int>(delete_sql_.size()), &del,
                           nullptr);
        sqlite3_bind_int64(del, 1, sql_id);
        sqlite3_step(del);
        sqlite3_finalize(del);
        exec_sql(db_, "COMMIT");

        if (log) {
            // SELECT positions of the inserted columns, in INSERT order after momt.
            static constexpr int insert_from[] = {2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14,
                                                  15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
            sqlite3_stmt *ins = nullptr;
            sqlite3_prepare_v2(db_, insert_sql_.c_str(), static_cast<int>(insert_sql_.size()), &ins,
                               nullptr);
            sqlite3_bind_text(ins, 1, "MT", 2, SQLITE_STATIC);
            for (int i = 0; i < 24; i++) {
                const Cell &cell = cells_[insert_from[i]];
                if (cell.null || cell.text.empty())
                    sqlite3_bind_null(ins, i + 2);
                else
                    sqlite3_bind_text(ins, i + 2, cell.text.data(),
                                      static_cast<int>(cell.text.size()), SQLITE_STATIC);
            }
            if (sqlite3_step(ins) != SQLITE_DONE)
                die("bare INSERT: " + std::string(sqlite3_errmsg(db_)));
            sqlite3_finalize(ins);
        }
        return true;
    }

private:
    struct Cell {
        bool null;
        std::string text;
    };
    sqlite3 *db_;
    std::string select_sql_, delete_sql_, insert_sql_;
    Cell cells_[27];
};

inline long count_rows(const std::string &path, const std::string &table)
{
    sqlite3 *db = open_db(path);
    sqlite3_stmt *st = nullptr;
    long n = -1;
    std::string sql = "SELECT count(*) FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// ---- The bridge as a child process ------------------------------------------------

struct BridgeSettings {
    int core_port = 0;
    int frontend_port = 0;
    std::string database;
    std::string log_table = "sent";
    std::string insert_table = "outbox";
    bool save_mt = true;
    bool save_mo = true;
    // Written to the configuration only when above 0.
    long ack_window = 0;
    long limit_per_cycle = 0;
    long log_commit_interval = 0;
};

// The settings of a bridge on `database` with the tables `log_table` and
// `insert_table`: its core port is that of a new listener for the fake
// core, stored in *core_lfd; its front-end port is a free one.
inline BridgeSettings bridge_settings(const std::string &database, const std::string &log_table,
                                      const std::string &insert_table, bool save_mt, int *core_lfd)
{
    BridgeSettings s;
    *core_lfd = listen_loopback(&s.core_port);
    s.frontend_port = free_port();
    s.database = database;
    s.log_table = log_table;
    s.insert_table = insert_table;
    s.save_mt = save_mt;
    return s;
}

inline std::string write_conf(const std::string &path, const BridgeSettings &s)
{
    std::ofstream out(path);
    out << "group = tablegate\n"
        << "corehub-host = 127.0.0.1\n"
        << "corehub-port = " << s.core_port << "\n"
        << "textgate-port = " << s.frontend_port << "\n"
        << "box-deny-ip = \"*.*.*.*\"\n"
        << "box-allow-ip = \"127.0.0.1\"\n"
        << "textgate-id = bench\n"
        << "save-mo = " << (s.save_mo ? "true" : "false") << "\n"
        << "save-dlr = true\n"
        << "save-mt = " << (s.save_mt ? "true" : "false") << "\n"
        << "id = db\n"
        << "sql-log-table = " << s.log_table << "\n"
        << "sql-insert-table = " << s.insert_table << "\n";
    if (s.ack_window > 0)
        out << "ack-window = " << s.ack_window << "\n";
    if (s.limit_per_cycle > 0)
        out << "limit-per-cycle = " << s.limit_per_cycle << "\n";
    if (s.log_commit_interval > 0)
        out << "log-commit-interval = " << s.log_commit_interval << "\n";
    out << "\n"
        << "group = sqlite3-connection\n"
        << "id = db\n"
        << "database = " << s.database << "\n"
        << "max-connections = 2\n"
        << "lock-timeout = 5000\n";
    return path;
}

// Adds `keys` (whole lines) to the tablegate group of the configuration
// file `conf` made by write_conf, which opens with that group.
inline void add_tablegate_keys(const std::string &conf, const std::string &keys)
{
    if (keys.empty())
        return;
    std::ifstream in(conf);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "group = tablegate\n";
    if (text.compare(0, head.size(), head) != 0)
        die("unexpected configuration layout in " + conf);
    text.insert(head.size(), keys);
    std::ofstream(conf, std::ios::trunc) << text;
}

class Bridge {
public:
    // Starts `exe` with `conf` in `dir`, standard output and error into
    // `log`, console verbosity `verbosity`.
    Bridge(const std::string &exe, const std::string &conf, const std::string &dir,
           const std::string &log, int verbosity)
    {
        std::string level = std::to_string(verbosity);
        std::vector<std::string> args = {exe, "-v", level, conf};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            die("fork");
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        running_bridge = pid_;
    }

    // SIGINT, then up to ten seconds for the exit (SIGKILL after that).
    // The exit status, or -1 when it had to be killed.
    int stop()
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGINT);
        double deadline = now_seconds() + 10.0;
        int st = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_)
                break;
            if (now_seconds() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                pid_ = 0;
                running_bridge = 0;
                return status_ = -1;
            }
            usleep(10000);
        }
        pid_ = 0;
        running_bridge = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    ~Bridge() { stop(); }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

private:
    pid_t pid_ = 0;
    int status_ = 0;
};

// Serves the feeder's core connection: acknowledges every sms, counts them
// and notes when the first and the last arrived; ends at end of file.
struct FeederCore {
    std::atomic<long> sms_seen{0};
    std::atomic<double> first{0}, last{0};
    std::atomic<bool> bad_ack{false};

    void serve(int fd)
    {
        FrameReader reader(fd);
        std::string_view body;
        while (reader.next(&body, 3600.0)) {
            if (body_kind(body) != kind_sms)
                continue;
            double t = now_seconds();
            if (sms_seen.load() == 0)
                first.store(t);
            last.store(t);
            sms_seen.fetch_add(1);
            std::string ack = ack_for(body);
            if (ack.empty()) {
                bad_ack = true;
                continue;
            }
            send_all(fd, frame(ack).data(), ack.size() + 4);
        }
    }
};

// ---- Statistics -----------------------------------------------------------------

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-th percentile (0..100) by the nearest-rank rule.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    rank = std::clamp<size_t>(rank, 1, v.size());
    return v[rank - 1];
}

// ---- Bridges on one shared insert table -------------------------------------

// What one run of bridges on a pre-filled insert table measured.
struct FleetRun {
    double rows_per_second; // from the first sms at any core to the table seen empty; 0 when
                            // it did not drain
    std::string per_core;   // " N N N": sms each core saw
    bool drained;
    bool bad_ack; // some core could not acknowledge an sms
};

// Starts `bridges` real bridges, each with its own FeederCore and the
// configuration `write_conf(path, core_port)` writes (it returns the path),
// waits until `is_empty()` says the insert table is empty (polled every
// 2 ms, 120 s at most), stops them and returns the figures.
template <typename WriteConf, typename IsEmpty>
FleetRun run_fleet(int bridges, long rows, const std::string &exe, const std::string &dir,
                   int verbosity, WriteConf write_conf, IsEmpty is_empty)
{
    std::vector<int> lfds(bridges), fds(bridges);
    std::vector<std::unique_ptr<Bridge>> procs;
    std::vector<std::unique_ptr<FeederCore>> cores;
    std::vector<std::thread> servers;
    for (int i = 0; i < bridges; ++i) {
        int port = 0;
        lfds[i] = listen_loopback(&port);
        std::string tag = std::to_string(bridges) + "-" + std::to_string(i);
        std::string conf = write_conf(dir + "/tablegate-" + tag + ".conf", port);
        procs.push_back(std::make_unique<Bridge>(exe, conf, dir, dir + "/tablegate-" + tag + ".log",
                                                 verbosity));
        fds[i] = accept_within(lfds[i], 15.0, "a bridge's feeder");
        cores.push_back(std::make_unique<FeederCore>());
        FeederCore *core = cores.back().get();
        int fd = fds[i];
        servers.emplace_back([core, fd] { core->serve(fd); });
    }
    double deadline = now_seconds() + 120.0;
    double drained = 0;
    while (now_seconds() < deadline) {
        if (is_empty()) {
            drained = now_seconds();
            break;
        }
        usleep(2000);
    }
    FleetRun run{0, "", drained > 0, false};
    double first = 0;
    for (auto &core : cores) {
        double f = core->first.load();
        if (f > 0 && (first == 0 || f < first))
            first = f;
        run.per_core += " " + std::to_string(core->sms_seen.load());
        run.bad_ack = run.bad_ack || core->bad_ack.load();
    }
    for (auto &p : procs)
        p->stop();
    for (std::thread &t : servers)
        t.join();
    for (int i = 0; i < bridges; ++i) {
        close(fds[i]);
        close(lfds[i]);
    }
    if (drained > 0 && drained > first)
        run.rows_per_second = rows / (drained - first);
    return run;
}

} // namespace bench

#endif
