// tablegate: the bridge between the core (corehub), its front-ends
// (textgate) and an SQL database. This file is the program itself: main
// wires the bridge's library together, and owns the command line, signal
// handling, the accept loop for front-ends and the shutdown sequence. The
// program status lives in run_state.cpp, the settings of the `tablegate`
// group are read in settings.cpp, the relay lives in relay.cpp over the
// link of link.cpp, the feeder in feeder.cpp, the message logging in
// msglog.cpp, the message store behind store.h.
//
// Threads touching this file: main (everything here) and the signal
// handler, which reads the program status. The settings are written
// by init_tablegate (through settings.cpp) before any other thread exists
// and are read-only afterwards. The signal handler only records what
// arrived; main acts on it after its poll, which the signal interrupts.
//
// Shutdown: the store, the configuration and the library outlive every
// thread that uses them: main stops and joins the feeder and every relay
// before it closes them. The program never runs on without its feeder: a
// feeder thread that ends while the status is running moves it to shutting
// down (in the acknowledged mode a lost core connection does not end the
// feeder, which connects again).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "basekit/access_log.h"
#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/gwthread.h"
#include "basekit/http.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/socket.h"
#include "basekit/utils.h"
#include "tablegate/admission.h"
#include "tablegate/feeder.h"
#include "tablegate/grammar.h"
#include "tablegate/link.h"
#include "tablegate/logwriter.h"
#include "tablegate/relay.h"
#include "tablegate/settings.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

namespace {

Cfg *cfg = nullptr;

// The shutdown's time: in all, for waits on database locks, and at least
// for the log writer's last commit.
constexpr double SHUTDOWN_SECONDS = 2.5;
constexpr double DB_WAIT_AT_SHUTDOWN = 0.5;
constexpr double LOG_FLUSH_MIN_SECONDS = 0.3;

// How long the parent left behind by "-d" waits for start-up to complete.
constexpr int DAEMON_START_SECONDS = 30;

// The listening socket for front-ends; main accepts on it (see
// wait_for_connections) and hands each admitted front-end to a relay thread.
int listening_fd = -1;
// The feeder thread's number, -1 when it did not start.
long feeder_thread = -1;

// ---- Signals ----------------------------------------------------------------

// SIGINT or SIGTERM, whichever asked for the shutdown first; 0 for none.
std::atomic<int> pending_shutdown{0};
std::atomic<int> pending_sigquit{0};
std::atomic<int> pending_sighup{0};

// Set by --check or -t: validate the configuration and the store, then exit.
bool check_only = false;

void print_usage(const char *program)
{
    printf("Usage: %s [options] [configuration-file]\n"
           "\n"
           "Relays front-end connections to the core, feeds the SQL insert table to the\n"
           "core and logs messages into the SQL log table. Without a file argument\n"
           "tablegate.conf in the current directory is read.\n"
           "\n"
           "Options:\n"
           "  -h, --help               print this text and exit\n"
           "  -t, --check              check the configuration and the database tables,\n"
           "                           print \"configuration ok\" and exit 0, or the\n"
           "                           problem and exit 1; no core connection, no port\n"
           "  -v, --verbosity LEVEL    minimum level on standard error (0 debug .. 4 panic)\n"
           "  -F, --logfile FILE       also log to FILE\n"
           "  -V, --fileverbosity LEVEL  minimum level for the -F file\n"
           "  -D, --debug PLACES       only debug lines of these places\n"
           "  -d, --daemonize          run in the background\n"
           "  -P, --parachute          restart the bridge when it dies\n"
           "  -X, --panic-script SCRIPT  with -P: run SCRIPT when the bridge dies\n"
           "  -p, --pid-file FILE      write the process number to FILE\n"
           "  -u, --user USER          run as USER\n"
           "  -g, --generate           print the library's configuration skeleton\n"
           "      --version            print the version report\n"
           "\n"
           "The manual page: man 8 tablegate (doc/tablegate.8 in the source tree).\n",
           program);
}

// The bridge's own arguments: "-H" and "--tryhttp" are accepted and ignored;
// "-h" and "--help" print the usage and exit 0; "-t" and "--check" select
// the check of the configuration.
int check_args(int i, int argc, char **argv)
{
    (void)argc;
    if (strcmp(argv[i], "-H") == 0 || strcmp(argv[i], "--tryhttp") == 0)
        return 0;
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
        print_usage(argv[0]);
        fflush(stdout);
        exit(0);
    }
    if (strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "--check") == 0) {
        check_only = true;
        store_set_check_only(true);
        return 0;
    }
    return -1;
}

void signal_handler(int signum)
{
    if (!gwthread_handles_signal(signum))
        return;
    switch (signum) {
    case SIGINT:
    case SIGTERM: {
        // Either asks for the orderly shutdown; outside running (during
        // start-up or shutdown) it does nothing.
        int none = 0;
        if (tablegate_is_running())
            pending_shutdown.compare_exchange_strong(none, signum);
        break;
    }
    case SIGQUIT:
        pending_sigquit.fetch_add(1);
        break;
    case SIGHUP:
        pending_sighup.fetch_add(1);
        break;
    default:
        // SIGPIPE: a write to a closed socket then fails with an error.
        break;
    }
}

// Acts, on the main thread, on the signals the handler recorded.
void handle_pending_signals(void)
{
    int shutdown_signal = pending_shutdown.exchange(0);
    if (shutdown_signal != 0 && tablegate_is_running()) {
        if (shutdown_signal == SIGTERM)
            log_error(0, "SIGTERM received, aborting program...");
        else
            log_error(0, "SIGINT received, aborting program...");
        tablegate_shut_down();
    }
    for (int n = pending_sigquit.exchange(0); n > 0; --n) {
        log_warning(0, "SIGQUIT received, reporting memory usage.");
        status_report();
    }
    for (int n = pending_sighup.exchange(0); n > 0; --n) {
        log_warning(0, "SIGHUP received, catching and re-opening logs");
        log_reopen();
        access_log_reopen();
    }
}

void setup_signal_handlers(void)
{
    struct sigaction act;
    act.sa_handler = signal_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGQUIT, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGPIPE, &act, nullptr);
}

void init_tablegate(Cfg *config)
{
    tablegate_settings_read(config, check_only);

    TableStoreOps *store = tablegate_store_create(config);
    if (store == nullptr)
        log_panic(0, "No proper SQL server defined.");
    tablegate_settings_set_store(store);
    store_configure(store, config);
    if (tablegate_settings.log_commit_interval > 0 && !check_only)
        logwriter_start(tablegate_settings.log_commit_interval);
}

// What the accept loop keeps free of front-ends beyond the status port's
// connections: the store's connections and their journals, the log files
// as SIGHUP reopens them, the feeder's reconnect and the lock file.
constexpr long STORE_AND_LOG_DESCRIPTORS = 32;

// Sleeps `seconds` and acts on the signals that came meanwhile.
void pause_accepting(double seconds)
{
    gwthread_sleep(seconds);
    handle_pending_signals();
}

// The accept loop: one relay thread per admitted front-end, at most one a
// second, until the status leaves running. Front-ends are accepted here, so
// that one refused by the allow/deny rule or for want of descriptors costs
// no pause: the next waiting front-end is looked at at once. A failed
// accept pauses the loop instead (see admission.h), so that a listening
// socket that stays readable at the descriptor limit is not spun on. With
// textgate-port-ssl the TLS handshake is the relay thread's: the loop never
// waits for a front-end's handshake.
void wait_for_connections(int fd)
{
    admission_init(STORE_AND_LOG_DESCRIPTORS +
                   (tablegate_settings.status_port > 0 ? (long)HTTP_SERVER_MAX_CONNECTIONS : 0));
    while (tablegate_is_running()) {
        int ret = gwthread_pollfd(fd, POLLIN, 1.0);
        int err = errno;
        handle_pending_signals();
        admission_tick();
        if (!tablegate_is_running() && ret == -1)
            break;

        if (ret > 0) {
            if (!admission_may_accept()) {
                pause_accepting(admission_pause());
                continue;
            }
            int accept_errno = 0;
            Boxc *boxc = accept_boxc(fd, &accept_errno);
            if (accept_errno != 0) {
                pause_accepting(admission_accept_failed(accept_errno));
                continue;
            }
            if (boxc == nullptr)
                continue;
            // The relay threads go by the name of this start-function
            // variable: "tablegate:function".
            gwthread_func_t *function = run_tablegate;
            if (gwthread_create(function, boxc) == -1) {
                log_error(0, "Failed to start a new thread, disconnecting client <%s>",
                          boxc_peer_name(boxc));
                boxc_destroy(boxc);
                continue;
            }
            pause_accepting(1.0);
        } else if (ret < 0 && err != EINTR && err != EAGAIN) {
            log_error(err, "wait_for_connections failed");
        }
    }
    admission_shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    basekit_init();
    status_init();

    daemon_wait_for_ready(DAEMON_START_SECONDS);
    int cf_index = get_and_set_debugs(argc, argv, check_args);
    if (cf_index + 1 < argc)
        log_panic(0,
                  "Argument `%s' after the configuration file: options must come before the "
                  "configuration file",
                  argv[cf_index + 1]);

    setup_signal_handlers();

    // Relative to the directory the command was started from, also after
    // "-d" has changed to "/".
    Octstr *filename = octstr_create(cf_index < argc ? argv[cf_index] : "tablegate.conf");
    path_make_absolute(filename);
    cfg = cfg_create(filename);
    cfg_add_hooks(tablegate_is_allowed_in_group, tablegate_is_single_group);
    if (cfg_read(cfg) == -1)
        log_panic(0, "Couldn't read configuration from `%s'.", octstr_get_cstr(filename));
    octstr_destroy(filename);

    report_versions("tablegate");

    init_tablegate(cfg);

    if (check_only) {
        // Everything a start checks before it connects to the core or
        // opens the front-end port has passed.
        store_close(tablegate_settings.store);
        cfg_destroy(cfg);
        cfg = nullptr;
        tablegate_settings_release();
        printf("configuration ok\n");
        fflush(stdout);
        basekit_shutdown();
        return 0;
    }

    status_start(tablegate_settings.status_port, tablegate_settings.status_interface);
    relays_init();

    tablegate_start_running();
    feeder_thread = gwthread_create(sql_to_corehub, nullptr);
    // The bridge never runs without its feeder.
    if (feeder_thread == -1)
        log_panic(0, "Could not start the feeder thread");

    listening_fd = make_server_socket((int)tablegate_settings.textgate_port, nullptr);
    if (listening_fd == -1)
        log_panic(0, "Could not open tablegate port %d", (int)tablegate_settings.textgate_port);
    // Non-blocking, so that main, woken for a front-end that has gone again
    // before it was accepted, is not stuck in accept.
    socket_set_blocking(listening_fd, 0);
    log_info(0, "listening for front-ends on port %ld", tablegate_settings.textgate_port);
    // The port listens and the store is open: a "-d" parent may end now.
    daemon_report_ready();

    wait_for_connections(listening_fd);

    // The stop is promised within SHUTDOWN_SECONDS whatever the peers and
    // the database do: waits for database locks give up soon, relays get
    // their bounded flush, and the log writer the rest of the time.
    double shutdown_started = gw_monotonic_seconds();
    store_set_wait_deadline(shutdown_started + DB_WAIT_AT_SHUTDOWN);

    // Everything that uses the store and the library ends first.
    relays_stop_all();
    if (feeder_thread >= 0) {
        gwthread_wakeup(feeder_thread);
        gwthread_join(feeder_thread);
    }
    gwthread_join_every(run_tablegate);

    close(listening_fd);
    listening_fd = -1;
    relays_shutdown();
    cfg_destroy(cfg);
    cfg = nullptr;
    status_stop();
    // Rows queued for the log table go in before the store closes.
    double left = shutdown_started + SHUTDOWN_SECONDS - gw_monotonic_seconds();
    logwriter_stop(left > LOG_FLUSH_MIN_SECONDS ? left : LOG_FLUSH_MIN_SECONDS);
    store_close(tablegate_settings.store);
    tablegate_settings_release();
    basekit_shutdown();
    return 0;
}
