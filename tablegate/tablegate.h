// What the bridge's modules share: the settings of the `tablegate` group
// and the program status. Both are owned by tablegate.cpp (main).
//
// The settings record is written once by init_tablegate on the main thread
// before any other bridge thread exists; afterwards every thread reads it
// and nobody writes it. The status is an atomic integer: main moves it from
// starting to running, the signal path, the feeder and its companion move
// it to shutting down, and every long-running loop tests it.
#ifndef TABLEGATE_TABLEGATE_H
#define TABLEGATE_TABLEGATE_H

#include "gw/msg.h"

struct TableStoreOps;

struct TablegateSettings {
    Octstr *corehub_host;  // "localhost" when not configured
    long corehub_port;     // required
    long textgate_port;    // 13005 when not configured
    Octstr *textgate_id;   // null when not configured
    Octstr *global_sender; // null when not configured
    long limit_per_cycle;  // 10 when not configured
    int save_mo;
    int save_mt;
    int save_dlr;
    Octstr *box_allow_ip;     // null when not configured
    Octstr *box_deny_ip;      // null when not configured
    long ack_window;          // rows in flight at most; 0: rows taken as they are sent
    long ack_timeout;         // seconds before unacknowledged rows are reported
    long log_commit_interval; // ms; 0: each log row written by its own thread
    long max_message_size;    // bytes of a frame body on any connection, > 0
    TableStoreOps *store;     // the message store picked at start-up
    long status_port;         // 0: no status port
    Octstr *status_interface; // "127.0.0.1" when not configured
    // Seconds a front-end may send nothing before it is closed; 0: never.
    long frontend_idle_timeout;
};

// The settings; valid from the end of start-up until shutdown. Read-only.
extern const TablegateSettings &tablegate_settings;

// True while the program status is running.
bool tablegate_is_running(void);
// Moves the status to shutting down (final). Thread-safe and idempotent.
void tablegate_shut_down(void);

// Admin commands and the delivery-report type used on the link.
constexpr long ADMIN_SHUTDOWN = 0;
constexpr long ADMIN_IDENTIFY = 3;
constexpr long ADMIN_RESTART = 4;
constexpr long SMS_TYPE_DLR = 3;

// The debug place of every bridge module.
constexpr const char *TABLEGATE_DEBUG_PLACE = "tablegate";

// True when `msg` is an admin message carrying `command`.
inline bool tablegate_is_admin(const Msg *msg, long command)
{
    return msg_type(msg) == admin && msg->admin.command == command;
}

#endif
