// Declaration list of the gateway message: every kind with its fields, in
// the order that the wire body, the dump and the copy all follow. It is the
// one place where a kind or a field is declared; gw/msg.h expands it into
// the kind codes and the record, gw/msg.cpp into every operation.
//
// Deliberately without an include guard: each includer first defines
//   MSG_KIND(kind, fields)  one kind; its code is its position in the list
//   MSG_INTEGER(name)       signed 64-bit in memory, low 32 bits on the wire
//   MSG_OCTSTR(name)        owned Octstr, null for "not set"
//   MSG_UUID(name)          16-byte UUID held in the record
//   MSG_VOID(name)          opaque pointer, neither owned nor packed
// and the list undefines all five at its end.
//
// Adding a field means adding one line here; appending a kind means adding
// one MSG_KIND entry at the end (the codes of the others must not move).
// clang-format off

MSG_KIND(heartbeat,
    MSG_INTEGER(load)
)

MSG_KIND(admin,
    MSG_INTEGER(command)
    MSG_OCTSTR(boxc_id)
)

MSG_KIND(sms,
    MSG_OCTSTR(sender)
    MSG_OCTSTR(receiver)
    MSG_OCTSTR(udhdata)
    MSG_OCTSTR(msgdata)
    MSG_INTEGER(time)
    MSG_OCTSTR(smsc_id)
    MSG_OCTSTR(smsc_number)
    MSG_OCTSTR(foreign_id)
    MSG_OCTSTR(service)
    MSG_OCTSTR(account)
    MSG_UUID(id)
    MSG_INTEGER(sms_type)
    MSG_INTEGER(mclass)
    MSG_INTEGER(mwi)
    MSG_INTEGER(coding)
    MSG_INTEGER(compress)
    MSG_INTEGER(validity)
    MSG_INTEGER(deferred)
    MSG_INTEGER(dlr_mask)
    MSG_OCTSTR(dlr_url)
    MSG_INTEGER(pid)
    MSG_INTEGER(alt_dcs)
    MSG_INTEGER(rpi)
    MSG_OCTSTR(charset)
    MSG_OCTSTR(boxc_id)
    MSG_OCTSTR(binfo)
    MSG_INTEGER(msg_left)
    MSG_VOID(split_parts)
    MSG_INTEGER(priority)
    MSG_INTEGER(resend_try)
    MSG_INTEGER(resend_time)
    MSG_OCTSTR(meta_data)
)

MSG_KIND(ack,
    MSG_INTEGER(nack)
    MSG_INTEGER(time)
    MSG_UUID(id)
)

MSG_KIND(wdp_datagram,
    MSG_OCTSTR(source_address)
    MSG_INTEGER(source_port)
    MSG_OCTSTR(destination_address)
    MSG_INTEGER(destination_port)
    MSG_OCTSTR(user_data)
)

#undef MSG_KIND
#undef MSG_INTEGER
#undef MSG_OCTSTR
#undef MSG_UUID
#undef MSG_VOID
