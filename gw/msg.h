// Msg: the gateway message that the core, the front-ends and this bridge
// exchange, and its binary body. A record holds its kind and the fields of
// all five kinds, one group per kind (msg->sms.sender, msg->ack.id), all
// expanded from gw/msg-decl.h. Only the own kind's fields are packed,
// unpacked and dumped; create, duplicate and destroy treat every field.
// Integers hold -1 for "not set", octet strings null.
//
// Ownership: the record owns its octet strings; split_parts is borrowed and
// never released or packed. Returned records and Octstrs go to the caller.
// Body: the kind code, then the kind's fields in declaration order without
// padding: integers as 4 bytes big-endian (low 32 bits), strings as such a
// length (-1 for null) and the bytes, UUIDs as 36-byte text strings.
//
// Thread safety: a record belongs to one thread at a time; nothing locks.
// Creation and unpacking draw UUIDs (lock-free), which is safe from any
// thread.
#ifndef GW_MSG_H
#define GW_MSG_H

#include "basekit/octstr.h"
#include "basekit/uuid.h"

static_assert(sizeof(long) == 8, "integer fields of Msg are 64 bits wide");

// Kind of a message; the value is its code on the wire.
enum MsgKind : int {
#define MSG_KIND(kind, fields) kind,
#include "gw/msg-decl.h"
};

struct Msg {
    MsgKind type;
#define MSG_KIND(kind, fields)                                                                     \
    struct {                                                                                       \
        fields                                                                                     \
    } kind;
#define MSG_INTEGER(name) long name;
#define MSG_OCTSTR(name) Octstr *name;
#define MSG_UUID(name) uuid_t name;
#define MSG_VOID(name) void *name;
#include "gw/msg-decl.h"
};

// New record of kind `type`: every integer -1, every octet string and
// split_parts null, both UUIDs (sms.id, ack.id) freshly generated.
Msg *msg_create(MsgKind type);
// Releases every octet string of every kind, clears both UUIDs and frees
// the record (not split_parts). Null does nothing.
void msg_destroy(Msg *msg);
// msg_destroy with the signature of a List item destructor.
void msg_destroy_item(void *msg);
// New record with every field of every kind copied: integers and
// split_parts by value, octet strings as fresh copies, UUIDs byte for byte.
// Panics: msg == NULL.
Msg *msg_duplicate(const Msg *msg);
// The record's kind. Panics: msg == NULL.
MsgKind msg_type(const Msg *msg);
// New Octstr holding the body. Panics: msg == NULL; a kind that is not one
// of the five ("Internal error: unknown message type: %d").
Octstr *msg_pack(const Msg *msg);
// The same body behind its 4-byte big-endian length: the frame that
// conn_write_withlen would send for msg_pack's result, ready for conn_write
// in one piece. Panics as msg_pack.
Octstr *msg_pack_frame(const Msg *msg);
// New record from the body `os`, or null after error lines when it is not
// a valid message (short packet, unknown kind, bad length or UUID). Bytes
// after the kind's last field are ignored. The kind's own UUID is the
// body's (none is drawn for it); the other kinds' are freshly generated,
// as msg_create gives them. Panics: os == NULL.
Msg *msg_unpack(const Octstr *os);
// Writes the record to the debug log (place "gw.msg"), each line indented
// by `level` blanks. Panics: msg == NULL.
void msg_dump(const Msg *msg, int level);

#endif
