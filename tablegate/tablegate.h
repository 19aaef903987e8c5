// What the bridge's modules share: the settings of the `tablegate` group
// (tablegate/settings.h, which this includes) and the program status, which
// tablegate.cpp (main) owns.
//
// The status is an atomic integer: main moves it from starting to running,
// the signal path, the feeder and its companion move it to shutting down,
// and every long-running loop tests it.
#ifndef TABLEGATE_TABLEGATE_H
#define TABLEGATE_TABLEGATE_H

#include "gw/msg.h"

#include "tablegate/settings.h"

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
