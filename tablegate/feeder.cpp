// The database feeder and logger: moves insert-table rows to the core as
// MT messages over the bridge's own core connection, and writes MO, MT and
// DLR messages into the log table through the store. Threads touching this
// file: the feeder and its companion; every relay thread and its companion
// (the logging helpers).
#include "tablegate/feeder.h"

#include <ctime>

#include "basekit/charset.h"
#include "basekit/conn.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/uuid.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/relay.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

namespace {

// Absolute time to minutes from now, rounding toward zero; -1 stays -1.
long minutes_from_now(long when)
{
    if (when == -1)
        return -1;
    return (when - (long)time(nullptr)) / 60;
}

// Minutes from now to an absolute time; -1 stays -1.
long absolute_from_minutes(long minutes)
{
    if (minutes == -1)
        return -1;
    return (long)time(nullptr) + minutes * 60;
}

void url_encode_text(Msg *msg)
{
    if (msg->sms.msgdata != nullptr)
        octstr_url_encode(msg->sms.msgdata);
    if (msg->sms.udhdata != nullptr)
        octstr_url_encode(msg->sms.udhdata);
}

// Turns an MT message that travels with absolute times into its log form,
// in place: validity and deferral in minutes from now, the text URL-encoded.
void mt_to_log_form(Msg *msg)
{
    msg->sms.validity = minutes_from_now(msg->sms.validity);
    msg->sms.deferred = minutes_from_now(msg->sms.deferred);
    url_encode_text(msg);
}

// Prepares the text of a message read from the database: URL-decodes it
// and converts `msgdata` from `charset` for codings 0 (to UTF-8) and 2 (to
// UTF-16BE). 0, or -1 when the message must be dropped.
int charset_processing(Msg *msg)
{
    gw_assert(msg_type(msg) == sms);

    if (octstr_url_decode(msg->sms.msgdata) == -1)
        return -1;
    if (octstr_url_decode(msg->sms.udhdata) == -1)
        return -1;

    if (octstr_len(msg->sms.charset) == 0)
        return 0;

    const char *target = nullptr;
    if (msg->sms.coding == 0)
        target = "UTF-8";
    else if (msg->sms.coding == 2)
        target = "UTF-16BE";
    if (target == nullptr || msg->sms.msgdata == nullptr)
        return 0;

    if (charset_convert(msg->sms.msgdata, octstr_get_cstr(msg->sms.charset), target) == -1)
        return -1;
    return 0;
}

// Announces the feeder's identity (null when textgate-id is not set).
void identify_to_corehub(Boxc *boxc)
{
    Msg *msg = msg_create(admin);
    msg->admin.command = ADMIN_IDENTIFY;
    msg->admin.boxc_id = octstr_duplicate(boxc->identity);
    send_msg(boxc->core_conn, boxc, msg);
    msg_destroy(msg);
}

// Companion of the feeder: reads its core connection, logs MO and DLR,
// acknowledges every short message. The end of the connection or a
// shutdown order ends the whole program.
void corehub_to_sql(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);

    while (tablegate_is_running() && boxc_active(boxc)) {
        Msg *msg = receive_msg(boxc->core_conn, boxc);
        if (msg == nullptr) {
            boxc_stop(boxc);
            tablegate_shut_down();
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: connection to corehub died.");
            return;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_sql: catch an heartbeat - we are alive");
            msg_destroy(msg);
            continue;
        }
        if (tablegate_is_admin(msg, ADMIN_SHUTDOWN)) {
            boxc_stop(boxc);
            tablegate_shut_down();
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: Corehub told us to shutdown.");
            msg_destroy(msg);
            return;
        }
        if (msg_type(msg) == sms) {
            log_from_core(msg);
            Msg *ack_msg = msg_create(ack);
            ack_msg->ack.nack = 0;
            ack_msg->ack.time = msg->sms.time;
            uuid_copy(ack_msg->ack.id, msg->sms.id);
            send_msg(boxc->core_conn, boxc, ack_msg);
            msg_destroy(ack_msg);
        }
        msg_destroy(msg);
    }
}

// Readies a fetched message for the core: text, sender, absolute times.
// false when it was dropped (and destroyed).
bool prepare_for_core(Msg *msg)
{
    const TablegateSettings &settings = tablegate_settings;
    if (charset_processing(msg) == -1) {
        log_error(0, "Could not charset process message, dropping it!");
        msg_destroy(msg);
        return false;
    }
    if (settings.global_sender != nullptr && octstr_len(msg->sms.sender) == 0) {
        octstr_destroy(msg->sms.sender);
        msg->sms.sender = octstr_duplicate(settings.global_sender);
    }
    msg->sms.validity = absolute_from_minutes(msg->sms.validity);
    msg->sms.deferred = absolute_from_minutes(msg->sms.deferred);
    return true;
}

// One row-by-row cycle.
void sql_single(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    Msg *msg = settings.store->fetch_one();
    if (msg == nullptr) {
        gwthread_sleep(1.0);
        return;
    }
    if (!prepare_for_core(msg))
        return;

    send_msg(boxc->core_conn, boxc, msg);

    if (settings.save_mt) {
        mt_to_log_form(msg);
        settings.store->save_one(msg, octstr_imm("MT"));
    }
    msg_destroy(msg);
}

// Batch loop, for a store that offers fetch_batch and save_batch.
void sql_list(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    List *fetched = gwlist_create();
    List *sent = gwlist_create();
    gwlist_add_producer(fetched);
    gwlist_add_producer(sent);

    while (tablegate_is_running() && boxc_active(boxc)) {
        if (settings.store->fetch_batch(fetched, settings.limit_per_cycle) <= 0) {
            gwthread_sleep(1.0);
            continue;
        }
        while (gwlist_len(fetched) > 0) {
            Msg *msg = static_cast<Msg *>(gwlist_extract_first(fetched));
            if (!prepare_for_core(msg))
                continue;
            send_msg(boxc->core_conn, boxc, msg);
            if (settings.save_mt)
                mt_to_log_form(msg);
            gwlist_append(sent, msg);
        }
        settings.store->save_batch(sent, octstr_imm("MT"), settings.save_mt);
    }

    gwlist_remove_producer(fetched);
    gwlist_remove_producer(sent);
    gwlist_destroy(fetched, msg_destroy_item);
    gwlist_destroy(sent, msg_destroy_item);
}

} // namespace

void log_mt_copy(const Msg *msg)
{
    Msg *copy = msg_duplicate(msg);
    mt_to_log_form(copy);
    tablegate_settings.store->save_one(copy, octstr_imm("MT"));
    msg_destroy(copy);
}

void log_from_core(const Msg *msg)
{
    const TablegateSettings &settings = tablegate_settings;
    bool is_dlr = msg->sms.sms_type == SMS_TYPE_DLR;
    if (is_dlr ? !settings.save_dlr : !settings.save_mo)
        return;
    Msg *copy = msg_duplicate(msg);
    url_encode_text(copy);
    settings.store->save_one(copy, octstr_imm(is_dlr ? "DLR" : "MO"));
    msg_destroy(copy);
}

void sql_to_corehub(void *arg)
{
    (void)arg;
    const TablegateSettings &settings = tablegate_settings;

    Boxc *boxc = boxc_create(nullptr, nullptr);
    boxc->identity = octstr_duplicate(settings.textgate_id);
    boxc->core_conn =
        connect_to_corehub_real(settings.corehub_host, (int)settings.corehub_port, 0, nullptr);
    if (boxc->core_conn == nullptr) {
        boxc_destroy(boxc);
        return;
    }

    boxc->companion = gwthread_create(corehub_to_sql, boxc);
    if (boxc->companion == -1) {
        // Nobody would read what the core sends on this connection.
        log_error(0, "Failed to start a new thread, the feeder ends");
        boxc_destroy(boxc);
        return;
    }

    identify_to_corehub(boxc);

    bool batch = settings.store->fetch_batch != nullptr && settings.store->save_batch != nullptr &&
                 settings.limit_per_cycle > 1;
    if (batch) {
        sql_list(boxc);
    } else {
        while (tablegate_is_running() && boxc_active(boxc))
            sql_single(boxc);
    }

    boxc_stop(boxc);
    gwthread_wakeup(boxc->companion);
    gwthread_join(boxc->companion);
    boxc_destroy(boxc);
}
