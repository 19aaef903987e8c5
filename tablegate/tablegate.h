// What the bridge's modules share: the settings of the `tablegate` group
// (tablegate/settings.h) and the program status (tablegate/run_state.h),
// which this includes, the admin commands of the link and the debug place.
#ifndef TABLEGATE_TABLEGATE_H
#define TABLEGATE_TABLEGATE_H

#include "gw/msg.h"

#include "tablegate/run_state.h"
#include "tablegate/settings.h"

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
