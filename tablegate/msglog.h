// Message logging and the row form of a message. A logged message is a
// copy in its row form: validity and deferral in minutes from now (the
// wire carries absolute times), the text and UDH URL-encoded. Rows go to
// the log writer when it runs, or are stored at once. The relays log MT
// messages on the way to the core and MO messages and delivery reports on
// the way out; the feeder logs what it sent and what the core sent it.
//
// Thread safety: every function may be called from any bridge thread.
#ifndef TABLEGATE_MSGLOG_H
#define TABLEGATE_MSGLOG_H

struct Msg;
struct Octstr;
struct LogReceipt;

// Absolute time to minutes from now, rounding toward zero; -1 stays -1.
long minutes_from_now(long when);
// Minutes from now to an absolute time in `*absolute`; -1 stays -1. false
// when the time does not fit the wire's signed 32-bit field.
[[nodiscard]] bool absolute_from_minutes(long minutes, long *absolute);
// URL-encodes the text and UDH of `msg` in place.
void url_encode_text(Msg *msg);
// Turns an MT message that travels with absolute times into its log form,
// in place: validity and deferral in minutes from now, the text URL-encoded.
// Called as the message is written to the core (or, in the acknowledged
// mode, as the core accepts it): a message without a time is logged with
// that moment, so that every MT row says when it went out. The message
// sent keeps its own `time`.
void mt_to_log_form(Msg *msg);
// Writes a log row for `msg` (taken over, in its log form): hands it to
// the log writer when that runs (0), otherwise stores it at once: 0 when
// stored or refused for good (the row then written on an error line, since
// trying again cannot store it), -1 when it could not be stored for now.
[[nodiscard]] int store_log_row(Msg *msg, const Octstr *momt, LogReceipt *receipt);

// Logs a copy of an MT message that travels with absolute times, as an
// "MT" row. `msg` stays the caller's and unchanged.
void log_mt_copy(const Msg *msg);
// Logs an MT message that travels with absolute times as an "MT" row,
// taking it over and turning it into its log form in place: for a caller
// that has no further use for the message (its frame forwarded as the
// bytes it arrived in), which saves the copy.
void log_mt_take(Msg *msg);
// Logs a copy of an MO message or delivery report from the core ("MO" or
// "DLR" by its sms_type) when that kind of logging is on. Returns 1 when
// that kind is not logged, 0 when the row is stored (or queued for the log
// writer, which marks `receipt`, may be null, once it is committed), -1
// when it could not be stored.
[[nodiscard]] int log_from_core(const Msg *msg, LogReceipt *receipt = nullptr);

#endif
