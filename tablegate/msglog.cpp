// Message logging: the log rows of MO, MT and DLR messages, written
// through the log writer when it runs or stored at once otherwise, and the
// conversions between a message's wire form and its row form (times in
// minutes from now, the text URL-encoded). Threads touching this file:
// every relay thread and its companion, and the feeder and its companion.
#include "tablegate/msglog.h"

#include <climits>
#include <cstdint>
#include <ctime>

#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/logwriter.h"
#include "tablegate/refusals.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

long minutes_from_now(long when)
{
    if (when == -1)
        return -1;
    return (when - (long)time(nullptr)) / 60;
}

bool absolute_from_minutes(long minutes, long *absolute)
{
    if (minutes == -1) {
        *absolute = -1;
        return true;
    }
    long seconds;
    long at;
    if (__builtin_mul_overflow(minutes, 60L, &seconds) ||
        __builtin_add_overflow((long)time(nullptr), seconds, &at) || at < INT32_MIN ||
        at > INT32_MAX)
        return false;
    *absolute = at;
    return true;
}

void url_encode_text(Msg *msg)
{
    if (msg->sms.msgdata != nullptr)
        octstr_url_encode(msg->sms.msgdata);
    if (msg->sms.udhdata != nullptr)
        octstr_url_encode(msg->sms.udhdata);
}

void mt_to_log_form(Msg *msg)
{
    if (msg->sms.time == -1)
        msg->sms.time = (long)time(nullptr);
    msg->sms.validity = minutes_from_now(msg->sms.validity);
    msg->sms.deferred = minutes_from_now(msg->sms.deferred);
    url_encode_text(msg);
}

int store_log_row(Msg *msg, const Octstr *momt, LogReceipt *receipt)
{
    if (logwriter_enabled()) {
        logwriter_save(msg, momt, receipt);
        return 0;
    }
    int ret = store_save_one(tablegate_settings.store, msg, momt);
    if (ret == 0) {
        status_count_log_row(momt);
    } else {
        status_count_log_failure(store_last_error());
        if (store_last_error_class() == STORE_ERROR_ROW) {
            StoreRow row = {0, 0, msg, momt};
            refused_row_report(&row, store_last_error());
            ret = 0;
        }
    }
    msg_destroy(msg);
    return ret;
}

void log_mt_take(Msg *msg)
{
    mt_to_log_form(msg);
    // A row not stored has had its line and is counted as a log failure;
    // the message goes on all the same, so nothing is left to do here.
    (void)store_log_row(msg, octstr_imm("MT"), nullptr);
}

void log_mt_copy(const Msg *msg) { log_mt_take(msg_duplicate(msg)); }

int log_from_core(const Msg *msg, LogReceipt *receipt)
{
    const TablegateSettings &settings = tablegate_settings;
    bool is_dlr = msg->sms.sms_type == SMS_TYPE_DLR;
    if (is_dlr ? !settings.save_dlr : !settings.save_mo)
        return 1;
    Msg *copy = msg_duplicate(msg);
    url_encode_text(copy);
    return store_log_row(copy, octstr_imm(is_dlr ? "DLR" : "MO"), receipt);
}
