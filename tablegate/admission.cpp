// Admission of front-ends by descriptors (see admission.h): the budget, the
// spare descriptors, the episodes of failed accepts and the refusal lines.
// Threads touching this file: main only.
#include "tablegate/admission.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "basekit/log.h"
#include "basekit/utils.h"
#include "tablegate/status.h"

namespace {

// Pauses between tries while accepts fail.
constexpr double FIRST_PAUSE_SECONDS = 0.05;
constexpr double LONGEST_PAUSE_SECONDS = 1.0;
// At most one refusal line in this time.
constexpr double REFUSAL_LINE_SECONDS = 1.0;
// A count that found no room stands for this long, so that a flood of
// connecting front-ends does not make the loop count thousands of
// descriptors for each of them.
constexpr double NO_ROOM_SECONDS = 0.1;

long reserve = 0;
// Spare descriptors, -1 while given up: what a settlement needs when the
// process is out of descriptors (SQLite's journal and the directory it
// syncs after creating it), and one for the log file as SIGHUP reopens it.
constexpr int SPARES = 3;
int spare_fds[SPARES] = {-1, -1, -1};

// The episode of failed accepts, while `failing`.
bool failing = false;
long failures = 0;
double failing_since = 0;
double pause_seconds = FIRST_PAUSE_SECONDS;

// The last count that found no room, and when.
DescriptorCount last_full = {0, 0, 0};
double last_full_at = -1e9;

// Refusals for want of descriptors.
double last_refusal_line = -1e9;
long refusals_untold = 0;

void release_spares(void)
{
    for (int &fd : spare_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// Takes every spare back; false, with none held, when not all of them can
// be had: the process is still at its limit, and what is free stays free.
bool take_spares(void)
{
    for (int &fd : spare_fds) {
        if (fd < 0)
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            release_spares();
            return false;
        }
    }
    return true;
}

long soft_limit(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return -1;
    return (long)rl.rlim_cur;
}

// The descriptors open in the process; `limit` when they cannot be
// counted because none is free to look with.
long open_descriptors(long limit)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        if (errno == EMFILE || errno == ENFILE)
            return limit;
        // No /proc: ask every descriptor number below the limit.
        long open = 0;
        for (long fd = 0; fd < limit; ++fd) {
            if (fcntl((int)fd, F_GETFD) != -1)
                open++;
        }
        return open;
    }
    long open = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            open++;
    }
    closedir(dir);
    return open - 1; // the directory's own descriptor
}

} // namespace

void admission_init(long reserve_descriptors)
{
    reserve = reserve_descriptors;
    if (!take_spares())
        log_warning(errno, "Could not open the spare descriptors");
    long limit = soft_limit();
    if (limit < 0)
        log_info(0, "No descriptor limit: front-ends are admitted without a descriptor budget");
    else
        log_info(0,
                 "Descriptor limit %ld: front-ends are admitted while %ld descriptors stay free "
                 "for the store, the log and the status port; each relay takes %ld",
                 limit, reserve, RELAY_DESCRIPTORS + 1);
}

void admission_shutdown(void) { release_spares(); }

bool admission_room_for_relay(DescriptorCount *count)
{
    double now = gw_monotonic_seconds();
    if (now - last_full_at < NO_ROOM_SECONDS) {
        *count = last_full;
        return false;
    }
    count->limit = soft_limit();
    count->reserve = reserve;
    if (count->limit < 0) {
        count->open = open_descriptors(1 << 20);
        return true;
    }
    count->open = open_descriptors(count->limit);
    if (count->open + RELAY_DESCRIPTORS + reserve <= count->limit)
        return true;
    last_full = *count;
    last_full_at = now;
    return false;
}

void admission_refused(const char *ip, const DescriptorCount &count)
{
    double now = gw_monotonic_seconds();
    if (now - last_refusal_line < REFUSAL_LINE_SECONDS) {
        refusals_untold++;
        return;
    }
    last_refusal_line = now;
    if (refusals_untold > 0)
        log_warning(0,
                    "Front-end <%s> refused: %ld of %ld descriptors in use, %ld kept free for "
                    "the store, the log and the status port (%ld more refused since the last "
                    "such line)",
                    ip, count.open, count.limit, count.reserve, refusals_untold);
    else
        log_warning(0,
                    "Front-end <%s> refused: %ld of %ld descriptors in use, %ld kept free for "
                    "the store, the log and the status port",
                    ip, count.open, count.limit, count.reserve);
    refusals_untold = 0;
}

void admission_tick(void)
{
    if (refusals_untold == 0)
        return;
    double now = gw_monotonic_seconds();
    if (now - last_refusal_line < REFUSAL_LINE_SECONDS)
        return;
    log_warning(0, "%ld more front-ends refused for want of descriptors since the last such line",
                refusals_untold);
    refusals_untold = 0;
    last_refusal_line = now;
}

bool admission_may_accept(void)
{
    if (!failing)
        return true;
    // The spares come back first: without free descriptors for them an
    // accept would fail too, and those that are free stay for the others.
    return take_spares();
}

double admission_accept_failed(int err)
{
    if (!failing) {
        failing = true;
        failures = 0;
        failing_since = gw_monotonic_seconds();
        pause_seconds = FIRST_PAUSE_SECONDS;
        log_error(err, "Socket accept failed: front-end accepts paused, tried again up to "
                       "once a second until one works");
    }
    failures++;
    bridge_counters.accept_failures++;
    if (err == EMFILE || err == ENFILE)
        release_spares();
    return admission_pause();
}

double admission_pause(void)
{
    double pause = pause_seconds;
    pause_seconds =
        pause_seconds * 2 < LONGEST_PAUSE_SECONDS ? pause_seconds * 2 : LONGEST_PAUSE_SECONDS;
    return pause;
}

void admission_accept_worked(void)
{
    if (!failing)
        return;
    failing = false;
    log_info(0, "Accepting front-ends again: %ld accepts failed in %.1f s", failures,
             gw_monotonic_seconds() - failing_since);
    take_spares();
}
