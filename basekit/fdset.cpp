// FDSet: descriptor poller thread, its action queue and the direct forms
// that run in the poller thread.
#include "basekit/fdset.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"

namespace {

enum ActionKind {
    ACTION_REGISTER = 0,
    ACTION_LISTEN = 1,
    ACTION_UNREGISTER = 2,
    ACTION_DESTROY = 3,
    ACTION_SET_TIMEOUT = 4,
};

// One change handed to the poller thread. `done` is null for an
// asynchronous action; otherwise the poller produces the action into it and
// the submitter releases it.
struct Action {
    int type;
    int fd;
    int mask;
    int events;
    fdset_callback_t *callback;
    void *data;
    long timeout;
    List *done;
};

} // namespace

// The four arrays pollinfo, times, callbacks and datafields are parallel:
// slot i of each belongs to one entry. An entry whose descriptor is -1 was
// unregistered during a scan and is removed after it.
struct FDSet {
    long poll_thread;
    struct pollfd *pollinfo;
    int size;
    int entries;
    time_t *times;
    long timeout;
    fdset_callback_t **callbacks;
    void **datafields;
    int scanning;
    int deleted_entries;
    List *actions;
};

namespace {

Action *action_create(int type)
{
    Action *action = gw_new(Action);
    action->type = type;
    action->fd = -1;
    action->mask = 0;
    action->events = 0;
    action->callback = nullptr;
    action->data = nullptr;
    action->timeout = 0;
    action->done = nullptr;
    return action;
}

void action_destroy(Action *action) { gw_free(action); }

void action_destroy_item(void *action) { action_destroy(static_cast<Action *>(action)); }

// Hands `action` to the poller thread and waits until it has been carried
// out; releases the action.
void submit_action(FDSet *set, Action *action)
{
    // A destroy action releases the set before the wait returns, so the
    // thread number is taken first.
    long poller = set->poll_thread;

    List *done = gwlist_create();
    gwlist_add_producer(done);
    action->done = done;

    gwlist_append(set->actions, action);
    gwthread_wakeup(poller);

    void *sync = gwlist_consume(done);
    gw_assert(sync == action);

    gwlist_destroy(done, nullptr);
    action_destroy(action);
}

// Hands `action` to the poller thread without waiting; the poller releases it.
void submit_action_nosync(FDSet *set, Action *action)
{
    gwlist_append(set->actions, action);
    gwthread_wakeup(set->poll_thread);
}

int find_entry(FDSet *set, int fd)
{
    gw_assert(gwthread_self() == set->poll_thread);
    for (int i = 0; i < set->entries; i++) {
        if (set->pollinfo[i].fd == fd)
            return i;
    }
    return -1;
}

// Moves the last entry into slot `entry`; the order of entries is not kept.
void remove_entry(FDSet *set, int entry)
{
    int last = set->entries - 1;
    if (entry != last) {
        set->pollinfo[entry] = set->pollinfo[last];
        set->times[entry] = set->times[last];
        set->callbacks[entry] = set->callbacks[last];
        set->datafields[entry] = set->datafields[last];
    }
    set->entries--;
}

void remove_deleted_entries(FDSet *set)
{
    int i = 0;
    while (set->deleted_entries > 0 && i < set->entries) {
        if (set->pollinfo[i].fd == -1) {
            remove_entry(set, i);
            set->deleted_entries--;
        } else {
            i++;
        }
    }
}

void grow_arrays(FDSet *set, int new_size)
{
    set->pollinfo = static_cast<struct pollfd *>(
        gw_realloc(set->pollinfo, (size_t)new_size * sizeof(set->pollinfo[0])));
    set->times =
        static_cast<time_t *>(gw_realloc(set->times, (size_t)new_size * sizeof(set->times[0])));
    set->callbacks = static_cast<fdset_callback_t **>(
        gw_realloc(set->callbacks, (size_t)new_size * sizeof(set->callbacks[0])));
    set->datafields = static_cast<void **>(
        gw_realloc(set->datafields, (size_t)new_size * sizeof(set->datafields[0])));
    set->size = new_size;
}

void register_direct(FDSet *set, int fd, int events, fdset_callback_t *callback, void *data)
{
    gw_assert(set->entries <= set->size);
    if (set->entries == set->size)
        grow_arrays(set, set->entries + 1);

    int i = set->entries++;
    set->pollinfo[i].fd = fd;
    set->pollinfo[i].events = (short)events;
    set->pollinfo[i].revents = 0;
    set->callbacks[i] = callback;
    set->datafields[i] = data;
    set->times[i] = time(nullptr);
}

void listen_direct(FDSet *set, int fd, int mask, int events)
{
    int i = find_entry(set, fd);
    if (i < 0) {
        log_warning(0, "fdset_listen called on unregistered fd %d.", fd);
        return;
    }

    int requested = set->pollinfo[i].events;
    set->pollinfo[i].events = (short)((requested & ~mask) | (events & mask));

    // A callback later in this scan must not be called for an event that
    // was just switched off.
    if (set->scanning)
        set->pollinfo[i].revents = (short)(set->pollinfo[i].revents & ~(mask & ~events));

    set->times[i] = time(nullptr);
}

void unregister_direct(FDSet *set, int fd)
{
    int i = find_entry(set, fd);
    if (i < 0) {
        log_warning(0, "fdset_unregister called on unregistered fd %d.", fd);
        return;
    }

    if (i == set->entries - 1) {
        set->entries--;
    } else if (set->scanning) {
        // Removed after the scan, so that the scan's order stays intact.
        set->pollinfo[i].fd = -1;
        set->deleted_entries++;
    } else {
        remove_entry(set, i);
    }
}

// Releases the set without regard to a poller thread: run by the poller
// itself, or for a set whose thread never started.
void destroy_set(FDSet *set)
{
    if (set->entries > 0)
        log_warning(0, "Destroying fdset with %d active entries.", set->entries);

    gw_free(set->pollinfo);
    gw_free(set->times);
    gw_free(set->callbacks);
    gw_free(set->datafields);

    long pending = gwlist_len(set->actions);
    if (pending > 0)
        log_error(0, "Destroying fdset with %ld pending actions.", pending);
    gwlist_destroy(set->actions, action_destroy_item);

    gw_free(set);
}

void handle_action(FDSet *set, Action *action)
{
    switch (action->type) {
    case ACTION_REGISTER:
        register_direct(set, action->fd, action->events, action->callback, action->data);
        break;
    case ACTION_LISTEN:
        listen_direct(set, action->fd, action->mask, action->events);
        break;
    case ACTION_UNREGISTER:
        unregister_direct(set, action->fd);
        break;
    case ACTION_DESTROY:
        destroy_set(set);
        break;
    case ACTION_SET_TIMEOUT:
        set->timeout = action->timeout;
        break;
    default:
        log_panic(0, "fdset: handle_action got unknown action type %d.", action->type);
    }
}

// Runs the callbacks of one poll cycle. The count of entries is read anew
// at every step, so entries that callbacks add are visited too.
void scan(FDSet *set)
{
    time_t now = time(nullptr);
    set->scanning = 1;

    for (int i = 0; i < set->entries; i++) {
        int fd = set->pollinfo[i].fd;
        // Unregistered earlier in this scan: its argument may already be gone.
        if (fd == -1)
            continue;
        if (set->pollinfo[i].revents != 0) {
            set->callbacks[i](fd, set->pollinfo[i].revents, set->datafields[i]);
            set->times[i] = time(nullptr);
        } else if (set->timeout > 0 && now >= set->times[i] + set->timeout) {
            log_debug("basekit.fdset", 0, "Timeout for fd:%d appears.", fd);
            set->callbacks[i](fd, POLLERR, set->datafields[i]);
        }
    }

    set->scanning = 0;
    if (set->deleted_entries > 0)
        remove_deleted_entries(set);
}

void poller(void *arg)
{
    FDSet *set = static_cast<FDSet *>(arg);

    for (;;) {
        Action *action = static_cast<Action *>(gwlist_extract_first(set->actions));
        if (action != nullptr) {
            gw_assert(set->poll_thread == gwthread_self());
            int type = action->type;
            handle_action(set, action);
            if (action->done != nullptr)
                gwlist_produce(action->done, action);
            else
                action_destroy(action);
            if (type == ACTION_DESTROY)
                return;
            continue;
        }

        int ret = gwthread_poll(set->pollinfo, set->entries, (double)set->timeout);
        if (ret < 0) {
            int err = errno;
            if (err != EINTR) {
                log_error(err, "Poller: can't handle error; sleeping 1 second.");
                gwthread_sleep(1.0);
            }
            continue;
        }

        scan(set);
    }
}

} // namespace

FDSet *fdset_create_real(long timeout)
{
    FDSet *set = gw_new(FDSet);
    set->poll_thread = -1;
    set->size = 1;
    set->entries = 0;
    set->pollinfo = static_cast<struct pollfd *>(gw_malloc(sizeof(set->pollinfo[0])));
    set->times = static_cast<time_t *>(gw_malloc(sizeof(set->times[0])));
    set->callbacks = static_cast<fdset_callback_t **>(gw_malloc(sizeof(set->callbacks[0])));
    set->datafields = static_cast<void **>(gw_malloc(sizeof(set->datafields[0])));
    set->timeout = timeout > 0 ? timeout : -1;
    set->scanning = 0;
    set->deleted_entries = 0;
    set->actions = gwlist_create();

    set->poll_thread = gwthread_create(poller, set);
    if (set->poll_thread == -1) {
        log_error(0, "Could not start internal thread for fdset.");
        destroy_set(set);
        return nullptr;
    }
    return set;
}

void fdset_destroy(FDSet *set)
{
    if (set == nullptr)
        return;

    if (set->poll_thread >= 0 && gwthread_self() != set->poll_thread) {
        long poller_thread = set->poll_thread;
        submit_action(set, action_create(ACTION_DESTROY));
        gwthread_join(poller_thread);
    } else {
        destroy_set(set);
    }
}

void fdset_register(FDSet *set, int fd, int events, fdset_callback_t *callback, void *data)
{
    gw_assert(set != NULL);

    if (gwthread_self() == set->poll_thread) {
        register_direct(set, fd, events, callback, data);
        return;
    }
    Action *action = action_create(ACTION_REGISTER);
    action->fd = fd;
    action->events = events;
    action->callback = callback;
    action->data = data;
    submit_action_nosync(set, action);
}

void fdset_listen(FDSet *set, int fd, int mask, int events)
{
    gw_assert(set != NULL);

    if (gwthread_self() == set->poll_thread) {
        listen_direct(set, fd, mask, events);
        return;
    }
    Action *action = action_create(ACTION_LISTEN);
    action->fd = fd;
    action->mask = mask;
    action->events = events;
    submit_action(set, action);
}

void fdset_unregister(FDSet *set, int fd)
{
    gw_assert(set != NULL);

    if (gwthread_self() == set->poll_thread) {
        unregister_direct(set, fd);
        return;
    }
    Action *action = action_create(ACTION_UNREGISTER);
    action->fd = fd;
    submit_action(set, action);
}

void fdset_set_timeout(FDSet *set, long timeout)
{
    gw_assert(set != NULL);

    if (gwthread_self() == set->poll_thread) {
        set->timeout = timeout;
        return;
    }
    Action *action = action_create(ACTION_SET_TIMEOUT);
    action->timeout = timeout;
    submit_action(set, action);
}
