// Threads on POSIX threads: a table of numbered thread records, one wakeup
// pipe per thread, joins through condition variables on the table lock.
#include "basekit/gwthread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"

namespace {

constexpr long THREADTABLE_SIZE = 1024;

struct threadinfo {
    pthread_t self;
    const char *name;
    gwthread_func_t *func;
    long number;
    int wakefd_recv;
    int wakefd_send;
    // Condition variables of the threads joining this one, under the
    // table lock; null until the first join.
    List *joiners;
    long pid;
};

struct new_thread_args {
    gwthread_func_t *func;
    void *arg;
    threadinfo *ti;
    // Set by the creator, under the table lock, when no number was issued.
    int failed;
};

// Module state. The table, the active count, the next number and every
// record's joiners are guarded by threadtable_lock.
threadinfo *threadtable[THREADTABLE_SIZE];
long active_threads = 0;
long next_threadnumber = 0;
pthread_mutex_t threadtable_lock;
pthread_key_t tsd_key;
// The key is created once per process and kept, so that a thread may still
// ask for its number after the module has been shut down (the modules shut
// down after this one lock mutexes) and a re-initialisation does not use
// up keys.
int tsd_key_created = 0;
threadinfo mainthread;

constexpr const char *PLACE = "basekit.gwthread";

threadinfo *&THREAD(long t) { return threadtable[t % THREADTABLE_SIZE]; }

void lock(void)
{
    int ret = pthread_mutex_lock(&threadtable_lock);
    if (ret != 0)
        log_panic(ret, "gwthread-pthread: could not lock thread table");
}

void unlock(void)
{
    int ret = pthread_mutex_unlock(&threadtable_lock);
    if (ret != 0)
        log_panic(ret, "gwthread-pthread: could not unlock thread table");
}

// Cancellation handler for the condition waits of the joins: the wait
// retakes the table lock before the handler runs.
void unlock_on_cancel(void *) { pthread_mutex_unlock(&threadtable_lock); }

int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Fills `ti` for a thread and issues it a number. Called with the table
// lock held. Returns the number, or -1 (no pipe, or no free slot).
long fill_threadinfo(pthread_t id, const char *name, gwthread_func_t *func, threadinfo *ti)
{
    gw_assert(active_threads < THREADTABLE_SIZE);

    ti->self = id;
    ti->name = name;
    ti->func = func;
    ti->number = -1;
    ti->wakefd_recv = -1;
    ti->wakefd_send = -1;
    ti->joiners = NULL;
    ti->pid = -1;

    int pipefds[2];
    if (pipe(pipefds) < 0) {
        log_error(errno, "cannot allocate wakeup pipe for new thread");
        return -1;
    }
    ti->wakefd_recv = pipefds[0];
    ti->wakefd_send = pipefds[1];
    set_nonblocking(ti->wakefd_recv);
    set_nonblocking(ti->wakefd_send);

    for (long i = 0; i < THREADTABLE_SIZE; ++i) {
        long number = next_threadnumber + i;
        if (THREAD(number) == NULL) {
            ti->number = number;
            THREAD(number) = ti;
            next_threadnumber = number + 1;
            active_threads++;
            return number;
        }
    }

    log_error(0, "Cannot have more than %d active threads", (int)THREADTABLE_SIZE);
    ti->number = -1;
    return -1;
}

void close_wakeup_pipe(threadinfo *ti)
{
    if (ti->wakefd_recv >= 0)
        close(ti->wakefd_recv);
    if (ti->wakefd_send >= 0)
        close(ti->wakefd_send);
    ti->wakefd_recv = -1;
    ti->wakefd_send = -1;
}

// Removes an ended thread's record from the table and frees it. Called with
// the table lock held.
void delete_threadinfo(threadinfo *threadinfo)
{
    gw_assert(threadinfo != &mainthread);
    gwlist_destroy(threadinfo->joiners, NULL);
    close_wakeup_pipe(threadinfo);
    THREAD(threadinfo->number) = NULL;
    active_threads--;
    gw_free(threadinfo);
}

// The hooks of gwthread_at_thread_end: filled in order, each slot written
// once, so an ending thread reads them without a lock.
constexpr int MAX_END_HOOKS = 4;
std::atomic<void (*)(void)> end_hooks[MAX_END_HOOKS];
std::mutex end_hooks_lock;

// Runs when a thread's function returns or the thread is cancelled: runs
// the end hooks, then wakes its joiners, which return only after the record
// is gone because they wait on the table lock.
void thread_cleanup(void *arg)
{
    new_thread_args *p = static_cast<new_thread_args *>(arg);
    threadinfo *ti = p->ti;

    for (auto &slot : end_hooks) {
        void (*hook)(void) = slot.load(std::memory_order_acquire);
        if (hook == nullptr)
            break;
        hook();
    }
    lock();
    log_debug(PLACE, 0, "Thread %ld (%s) terminates.", ti->number, ti->name);
    if (ti->joiners != NULL) {
        void *c;
        while ((c = gwlist_extract_first(ti->joiners)) != NULL)
            pthread_cond_broadcast(static_cast<pthread_cond_t *>(c));
    }
    gw_free(p);
    delete_threadinfo(ti);
    unlock();
    pthread_setspecific(tsd_key, NULL);
}

void *new_thread(void *arg)
{
    new_thread_args *p = static_cast<new_thread_args *>(arg);

    // The creator holds the table lock until the record is complete.
    lock();
    if (p->failed) {
        close_wakeup_pipe(p->ti);
        gw_free(p->ti);
        gw_free(p);
        unlock();
        return NULL;
    }
    unlock();

    threadinfo *ti = p->ti;
    int ret = pthread_setspecific(tsd_key, ti);
    if (ret != 0)
        log_panic(ret, "gwthread-pthread: pthread_setspecific failed");
    ti->pid = getpid();
    log_debug(PLACE, 0, "Thread %ld (%s) maps to pid %ld.", ti->number, ti->name, ti->pid);

    pthread_cleanup_push(thread_cleanup, p);
    p->func(p->arg);
    pthread_cleanup_pop(1);
    return NULL;
}

// The caller's own record; fatal for a thread without one.
threadinfo *getthreadinfo(void)
{
    threadinfo *ti = NULL;
    if (tsd_key_created)
        ti = static_cast<threadinfo *>(pthread_getspecific(tsd_key));
    if (ti == NULL)
        log_panic(0, "gwthread-pthread: pthread_getspecific failed");
    gw_assert(pthread_equal(ti->self, pthread_self()));
    return ti;
}

threadinfo *own_record_or_null(void)
{
    if (!tsd_key_created)
        return NULL;
    return static_cast<threadinfo *>(pthread_getspecific(tsd_key));
}

// Seconds to a poll timeout in milliseconds, fraction cut; negative means
// no limit. Values beyond poll's range wait as long as poll can.
int timeout_ms(double seconds)
{
    double ms = seconds * 1000.0;
    if (ms < 0)
        return -1;
    if (ms >= (double)INT_MAX)
        return INT_MAX;
    return (int)ms;
}

void flushpipe(int fd)
{
    unsigned char buf[128];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

// Waits on the condition variable `cond`, appended to the joiners of `ti`,
// until the thread numbered `number` has left the table. Called with the
// table lock held. Returns the first error of the wait, or 0.
int wait_for_exit(threadinfo *ti, long number, pthread_cond_t *cond)
{
    if (ti->joiners == NULL)
        ti->joiners = gwlist_create();
    gwlist_append(ti->joiners, cond);

    int ret = 0;
    pthread_cleanup_push(unlock_on_cancel, NULL);
    // The ending thread clears its slot before the table lock comes back
    // to us; anything else is a spurious wake-up and we wait again.
    while (THREAD(number) != NULL && THREAD(number)->number == number) {
        ret = pthread_cond_wait(cond, &threadtable_lock);
        if (ret != 0)
            break;
    }
    pthread_cleanup_pop(0);
    return ret;
}

} // namespace

void gwthread_init(void)
{
    int ret = pthread_mutex_init(&threadtable_lock, NULL);
    if (ret != 0)
        log_panic(ret, "gwthread-pthread: could not initialise thread table lock");
    if (!tsd_key_created) {
        ret = pthread_key_create(&tsd_key, NULL);
        if (ret != 0)
            log_panic(ret, "gwthread-pthread: pthread_key_create failed");
        tsd_key_created = 1;
    }

    for (long i = 0; i < THREADTABLE_SIZE; ++i)
        threadtable[i] = NULL;
    active_threads = 0;
    next_threadnumber = 0;

    lock();
    long number = fill_threadinfo(pthread_self(), "main", NULL, &mainthread);
    unlock();
    if (number == -1)
        log_panic(0, "gwthread-pthread: unable to fill main threadinfo.");

    ret = pthread_setspecific(tsd_key, &mainthread);
    if (ret != 0)
        log_panic(ret, "gwthread-pthread: pthread_setspecific failed");
}

void gwthread_shutdown(void)
{
    gw_assert(threadtable[0] != NULL);

    int running = 0;
    lock();
    for (long i = 1; i < THREADTABLE_SIZE; ++i) {
        if (threadtable[i] != NULL) {
            log_debug("basekit", 0, "Thread %ld (%s) still running", threadtable[i]->number,
                      threadtable[i]->name);
            running++;
        }
    }
    unlock();

    if (running == 0) {
        int ret = pthread_mutex_destroy(&threadtable_lock);
        if (ret != 0)
            log_warning(ret, "cannot destroy threadtable lock");
    }
}

long gwthread_create_real(gwthread_func_t *func, const char *name, void *arg)
{
    // Threads started from the main thread block the signals that only the
    // main thread is to receive; they inherit the mask at creation.
    int sigtrick = 0;
    sigset_t old_signal_set;
    sigset_t new_signal_set;
    threadinfo *self = own_record_or_null();
    if (self != NULL && self->number == 0) {
        if (sigemptyset(&new_signal_set) != 0) {
            log_error(errno, "gwthread-pthread: Couldn't initialize signal set");
        } else if (sigaddset(&new_signal_set, SIGHUP) != 0 ||
                   sigaddset(&new_signal_set, SIGTERM) != 0 ||
                   sigaddset(&new_signal_set, SIGQUIT) != 0 ||
                   sigaddset(&new_signal_set, SIGINT) != 0) {
            log_error(0, "gwthread-pthread: Couldn't add signal to signal set");
        } else {
            int ret = pthread_sigmask(SIG_BLOCK, &new_signal_set, &old_signal_set);
            if (ret != 0)
                log_error(ret, "gwthread-pthread: Couldn't disable signals for thread creation");
            else
                sigtrick = 1;
        }
    }

    new_thread_args *p = gw_new(new_thread_args);
    p->func = func;
    p->arg = arg;
    p->ti = gw_new(threadinfo);
    p->failed = 0;

    long number = -1;
    pthread_t id;
    lock();
    if (active_threads >= THREADTABLE_SIZE) {
        unlock();
        log_warning(0, "Too many threads, could not create new thread.");
        gw_free(p->ti);
        gw_free(p);
    } else {
        int ret = pthread_create(&id, NULL, new_thread, p);
        if (ret != 0) {
            unlock();
            log_error(ret, "Could not create new thread.");
            gw_free(p->ti);
            gw_free(p);
        } else {
            ret = pthread_detach(id);
            if (ret != 0)
                log_error(ret, "Could not detach new thread.");
            // From here on the new thread owns `p` and frees it.
            number = fill_threadinfo(id, name, func, p->ti);
            if (number == -1) {
                p->failed = 1;
                unlock();
                log_debug(PLACE, 0, "Failed to start thread (%s)", name);
            } else {
                unlock();
                log_debug(PLACE, 0, "Started thread %ld (%s)", number, name);
            }
        }
    }

    if (sigtrick) {
        int ret = pthread_sigmask(SIG_SETMASK, &old_signal_set, NULL);
        if (ret != 0)
            log_panic(ret, "gwthread-pthread: Couldn't restore signal set.");
    }
    return number;
}

void gwthread_join(long thread)
{
    gw_assert(thread >= 0);

    lock();
    threadinfo *ti = THREAD(thread);
    if (ti == NULL || ti->number != thread) {
        unlock();
        return;
    }

    pthread_cond_t exit_cond;
    int ret = pthread_cond_init(&exit_cond, NULL);
    if (ret != 0) {
        log_warning(ret, "gwthread_join: cannot create condition variable.");
        unlock();
        return;
    }

    ret = wait_for_exit(ti, thread, &exit_cond);
    unlock();
    if (ret != 0)
        log_warning(ret, "gwthread_join: error in pthread_cond_wait");
    pthread_cond_destroy(&exit_cond);
}

void gwthread_join_every(gwthread_func_t *func)
{
    pthread_cond_t exit_cond;
    int ret = pthread_cond_init(&exit_cond, NULL);
    if (ret != 0) {
        log_warning(ret, "gwthread_join_every: cannot create condition variable.");
        return;
    }

    lock();
    for (long i = 0; i < THREADTABLE_SIZE; ++i) {
        threadinfo *ti = threadtable[i];
        if (ti == NULL || ti->func != func)
            continue;
        log_debug(PLACE, 0, "Waiting for %ld (%s) to terminate", ti->number, ti->name);
        ret = wait_for_exit(ti, ti->number, &exit_cond);
        if (ret != 0)
            log_warning(ret, "gwthread_join_every: error in pthread_cond_wait");
    }
    unlock();
    pthread_cond_destroy(&exit_cond);
}

// Thread numbers outlive the table size, so both of the following go by the
// thread found in each slot rather than by the numbers 0 to 1023.
void gwthread_join_all(void)
{
    threadinfo *self = own_record_or_null();
    for (long i = 0; i < THREADTABLE_SIZE; ++i) {
        lock();
        long number = -1;
        if (threadtable[i] != NULL && threadtable[i] != self)
            number = threadtable[i]->number;
        unlock();
        if (number >= 0)
            gwthread_join(number);
    }
}

void gwthread_wakeup_all(void)
{
    threadinfo *self = own_record_or_null();
    for (long i = 0; i < THREADTABLE_SIZE; ++i) {
        lock();
        long number = -1;
        if (threadtable[i] != NULL && threadtable[i] != self)
            number = threadtable[i]->number;
        unlock();
        if (number >= 0)
            gwthread_wakeup(number);
    }
}

void gwthread_at_thread_end(void (*hook)(void))
{
    gw_assert(hook != NULL);
    std::lock_guard<std::mutex> guard(end_hooks_lock);
    for (auto &slot : end_hooks) {
        void (*present)(void) = slot.load(std::memory_order_relaxed);
        if (present == hook)
            return;
        if (present == nullptr) {
            slot.store(hook, std::memory_order_release);
            return;
        }
    }
    log_panic(0, "gwthread_at_thread_end: more than %d hooks", MAX_END_HOOKS);
}

long gwthread_self(void)
{
    threadinfo *ti = own_record_or_null();
    return ti != NULL ? ti->number : -1;
}

void gwthread_self_ids(long *tid, long *pid)
{
    threadinfo *ti = own_record_or_null();
    if (ti != NULL) {
        *tid = ti->number;
        *pid = ti->pid != -1 ? ti->pid : (long)getpid();
    } else {
        *tid = -1;
        *pid = (long)getpid();
    }
}

long gwthread_self_pid(void)
{
    threadinfo *ti = own_record_or_null();
    if (ti != NULL && ti->pid != -1)
        return ti->pid;
    return (long)getpid();
}

void gwthread_wakeup(long thread)
{
    gw_assert(thread >= 0);

    lock();
    threadinfo *ti = THREAD(thread);
    if (ti != NULL && ti->number == thread) {
        // Non-blocking: when the pipe is full the bytes already in it
        // guarantee the wakeup.
        unsigned char c = 0;
        ssize_t written = write(ti->wakefd_send, &c, 1);
        (void)written;
    }
    unlock();
}

void gwthread_sleep(double seconds)
{
    threadinfo *ti = getthreadinfo();
    struct pollfd pfd;
    pfd.fd = ti->wakefd_recv;
    pfd.events = POLLIN;
    pfd.revents = 0;

    int ret = poll(&pfd, 1, timeout_ms(seconds));
    if (ret < 0) {
        if (errno != EINTR && errno != EAGAIN)
            log_warning(errno, "gwthread_sleep: error in poll");
    }
    if (ret == 1)
        flushpipe(ti->wakefd_recv);
}

void gwthread_sleep_micro(double seconds)
{
    threadinfo *ti = getthreadinfo();
    int fd = ti->wakefd_recv;

    struct timeval tv;
    struct timeval *tvp = NULL;
    if (seconds >= 0) {
        tv.tv_sec = (time_t)seconds;
        tv.tv_usec = (suseconds_t)((seconds - (double)tv.tv_sec) * 1e6);
        tvp = &tv;
    }

    int ret;
    int ready;
    if (fd < FD_SETSIZE) {
        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(fd, &readset);
        ret = select(fd + 1, &readset, NULL, NULL, tvp);
        ready = ret > 0 && FD_ISSET(fd, &readset);
    } else {
        // A descriptor beyond FD_SETSIZE does not fit an fd_set; ppoll
        // waits just as precisely.
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        struct timespec ts;
        struct timespec *tsp = NULL;
        if (tvp != NULL) {
            ts.tv_sec = tv.tv_sec;
            ts.tv_nsec = tv.tv_usec * 1000;
            tsp = &ts;
        }
        ret = ppoll(&pfd, 1, tsp, NULL);
        ready = ret > 0;
    }
    if (ret < 0) {
        if (errno != EINTR && errno != EAGAIN)
            log_warning(errno, "gwthread_sleep_micro: error in select()");
    }
    if (ready)
        flushpipe(fd);
}

int gwthread_pollfd(int fd, int events, double timeout)
{
    threadinfo *ti = getthreadinfo();
    struct pollfd pfd[2];
    pfd[0].fd = ti->wakefd_recv;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    pfd[1].fd = fd;
    pfd[1].events = (short)events;
    pfd[1].revents = 0;

    int ret = poll(pfd, 2, timeout_ms(timeout));
    if (ret < 0) {
        int err = errno;
        if (err != EINTR)
            log_error(err, "gwthread_pollfd: error in poll");
        return -1;
    }
    // The return value reports either the descriptor's events or the
    // wakeup. When both are ready the wakeup stays in the pipe, so the
    // caller's next wait ends at once and the wakeup is not lost.
    if (pfd[1].revents)
        return pfd[1].revents;
    if (pfd[0].revents)
        flushpipe(ti->wakefd_recv);
    return 0;
}

int gwthread_poll(struct pollfd *fds, long numfds, double timeout)
{
    threadinfo *ti = getthreadinfo();
    struct pollfd *pollfds =
        static_cast<struct pollfd *>(gw_malloc((size_t)(numfds + 1) * sizeof(struct pollfd)));
    pollfds[0].fd = ti->wakefd_recv;
    pollfds[0].events = POLLIN;
    pollfds[0].revents = 0;
    if (numfds > 0)
        memcpy(pollfds + 1, fds, (size_t)numfds * sizeof(struct pollfd));

    int ret = poll(pollfds, (nfds_t)(numfds + 1), timeout_ms(timeout));
    if (ret < 0) {
        int err = errno;
        if (err != EINTR)
            log_error(err, "gwthread_poll: error in poll");
        gw_free(pollfds);
        return -1;
    }
    if (pollfds[0].revents)
        flushpipe(ti->wakefd_recv);
    if (numfds > 0)
        memcpy(fds, pollfds + 1, (size_t)numfds * sizeof(struct pollfd));
    gw_free(pollfds);
    return ret;
}

int gwthread_cancel(long thread)
{
    gw_assert(thread >= 0);

    int ret = -1;
    lock();
    threadinfo *ti = THREAD(thread);
    if (ti != NULL && ti->number == thread) {
        ret = pthread_cancel(ti->self);
        log_debug(PLACE, 0, "Thread %ld (%s) canceled.", thread, ti->name);
    }
    unlock();
    return ret;
}

int gwthread_handles_signal(long signal)
{
    (void)signal;
    return 1;
}

int gwthread_dumpsigmask(void)
{
    sigset_t signal_set;
    int ret = pthread_sigmask(SIG_BLOCK, NULL, &signal_set);
    if (ret != 0) {
        log_warning(ret, "gwthread_dumpsigmask: Couldn't get signal mask.");
        return -1;
    }
    for (int signum = 1; signum <= 32; ++signum) {
        if (!sigismember(&signal_set, signum))
            log_debug("basekit", 0, "gwthread_dumpsigmask: Signal Number %d will be caught.",
                      signum);
    }
    return 0;
}
