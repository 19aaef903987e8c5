// Msg operations, each expanded from the declaration list gw/msg-decl.h:
// every operation states what it does for each type class, and the list
// supplies the kinds and fields in their order.
#include "gw/msg.h"

#include <cstdint>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/uuid.h"

namespace {

constexpr int MSG_KIND_COUNT = 0
#define MSG_KIND(kind, fields) +1
#include "gw/msg-decl.h"
    ;

const char *kind_name(int type)
{
    switch (type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind:                                                                                     \
        return #kind;
#include "gw/msg-decl.h"
    }
    return "unknown type";
}

// ---- Packing ----------------------------------------------------------

void append_integer(Octstr *os, long value)
{
    // Only the low 32 bits travel, in two's complement, most significant first.
    uint32_t word = (uint32_t)(uint64_t)value;
    char bytes[4] = {(char)(word >> 24), (char)(word >> 16), (char)(word >> 8), (char)word};
    octstr_append_data(os, bytes, 4);
}

void append_string(Octstr *os, const Octstr *field)
{
    if (field == nullptr) {
        append_integer(os, -1);
        return;
    }
    append_integer(os, octstr_len(field));
    octstr_append(os, field);
}

void append_uuid(Octstr *os, const uuid_t id)
{
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    append_integer(os, UUID_STR_LEN);
    octstr_append_data(os, text, UUID_STR_LEN);
}

// ---- Unpacking ----------------------------------------------------------
// Each reader returns 0 and advances *off past the field, or -1.

int parse_integer(long *out, const Octstr *os, long *off)
{
    if (*off < 0 || octstr_len(os) - *off < 4) {
        log_error(0, "Packet too short while unpacking Msg.");
        return -1;
    }
    unsigned char bytes[4];
    octstr_get_many_chars((char *)bytes, os, *off, 4);
    uint32_t word = ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) |
                    ((uint32_t)bytes[2] << 8) | (uint32_t)bytes[3];
    *out = (long)(int32_t)word;
    *off += 4;
    return 0;
}

int parse_string(Octstr **out, const Octstr *os, long *off)
{
    long len;
    if (parse_integer(&len, os, off) == -1)
        return -1;
    octstr_destroy(*out);
    *out = nullptr;
    if (len == -1)
        return 0;
    if (len < -1)
        return -1;
    // A string running past the end is cut there; the position still moves
    // past the declared length, so any field after it reads as too short.
    *out = octstr_copy(os, *off, len);
    *off += len;
    return 0;
}

int parse_uuid(uuid_t id, const Octstr *os, long *off)
{
    Octstr *text = nullptr;
    if (parse_string(&text, os, off) == -1)
        return -1;
    // The length check also refuses a valid text followed by a NUL and more.
    int ret = -1;
    if (text != nullptr && octstr_len(text) == UUID_STR_LEN)
        ret = uuid_parse(octstr_get_cstr(text), id);
    octstr_destroy(text);
    return ret;
}

int unpack_fields(Msg *msg, const Octstr *os, long *off)
{
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        auto &p = msg->kind;                                                                       \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name)                                                                          \
    if (parse_integer(&p.name, os, off) == -1)                                                     \
        return -1;
#define MSG_OCTSTR(name)                                                                           \
    if (parse_string(&p.name, os, off) == -1)                                                      \
        return -1;
#define MSG_UUID(name)                                                                             \
    if (parse_uuid(p.name, os, off) == -1)                                                         \
        return -1;
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    }
    return 0;
}

} // namespace

Msg *msg_create(MsgKind type)
{
    Msg *msg = gw_new(Msg);
    msg->type = type;
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        [[maybe_unused]] auto &p = msg->kind;                                                      \
        fields                                                                                     \
    }
#define MSG_INTEGER(name) p.name = -1;
#define MSG_OCTSTR(name) p.name = nullptr;
#define MSG_UUID(name) uuid_generate(p.name);
#define MSG_VOID(name) p.name = nullptr;
#include "gw/msg-decl.h"
    return msg;
}

void msg_destroy(Msg *msg)
{
    if (msg == nullptr)
        return;
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        [[maybe_unused]] auto &p = msg->kind;                                                      \
        fields                                                                                     \
    }
#define MSG_INTEGER(name)
#define MSG_OCTSTR(name)                                                                           \
    octstr_destroy(p.name);                                                                        \
    p.name = nullptr;
#define MSG_UUID(name) uuid_clear(p.name);
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    gw_free(msg);
}

void msg_destroy_item(void *msg) { msg_destroy(static_cast<Msg *>(msg)); }

Msg *msg_duplicate(const Msg *msg)
{
    gw_assert(msg != NULL);
    Msg *copy = gw_new(Msg);
    copy->type = msg->type;
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        auto &p = copy->kind;                                                                      \
        const auto &q = msg->kind;                                                                 \
        fields                                                                                     \
    }
#define MSG_INTEGER(name) p.name = q.name;
#define MSG_OCTSTR(name) p.name = octstr_duplicate(q.name);
#define MSG_UUID(name) uuid_copy(p.name, q.name);
#define MSG_VOID(name) p.name = q.name;
#include "gw/msg-decl.h"
    return copy;
}

MsgKind msg_type(const Msg *msg)
{
    gw_assert(msg != NULL);
    return msg->type;
}

Octstr *msg_pack(const Msg *msg)
{
    gw_assert(msg != NULL);
    Octstr *os = octstr_create("");
    append_integer(os, msg->type);
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        const auto &p = msg->kind;                                                                 \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name) append_integer(os, p.name);
#define MSG_OCTSTR(name) append_string(os, p.name);
#define MSG_UUID(name) append_uuid(os, p.name);
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    default:
        log_panic(0, "Internal error: unknown message type: %d", (int)msg->type);
    }
    return os;
}

Msg *msg_unpack(const Octstr *os)
{
    gw_assert(os != NULL);
    Msg *msg = msg_create(heartbeat);
    long off = 0;
    long code;
    if (parse_integer(&code, os, &off) == -1) {
        msg_destroy(msg);
        log_error(0, "Msg packet was invalid.");
        return nullptr;
    }
    if (code < 0 || code >= MSG_KIND_COUNT) {
        log_error(0, "Internal error: unknown message type: %d", (int)code);
        msg_destroy(msg);
        return nullptr;
    }
    msg->type = (MsgKind)code;
    if (unpack_fields(msg, os, &off) == -1) {
        msg_destroy(msg);
        log_error(0, "Msg packet was invalid.");
        return nullptr;
    }
    return msg;
}

void msg_dump(const Msg *msg, int level)
{
    gw_assert(msg != NULL);
    log_debug("gw.msg", 0, "%*sMsg object at %p:", level, "", (const void *)msg);
    log_debug("gw.msg", 0, "%*s type: %s", level, "", kind_name(msg->type));
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        const char *kn = #kind;                                                                    \
        const auto &p = msg->kind;                                                                 \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name) log_debug("gw.msg", 0, "%*s %s.%s: %ld", level, "", kn, #name, p.name);
#define MSG_OCTSTR(name)                                                                           \
    log_debug("gw.msg", 0, "%*s %s.%s:", level, "", kn, #name);                                    \
    octstr_dump(p.name, level + 1);
#define MSG_UUID(name)                                                                             \
    {                                                                                              \
        char text[UUID_STR_LEN + 1];                                                               \
        uuid_unparse(p.name, text);                                                                \
        log_debug("gw.msg", 0, "%*s %s.%s: %s", level, "", kn, #name, text);                       \
    }
#define MSG_VOID(name) log_debug("gw.msg", 0, "%*s %s.%s: %p", level, "", kn, #name, p.name);
#include "gw/msg-decl.h"
    default:
        break;
    }
    log_debug("gw.msg", 0, "%*sMsg object ends.", level, "");
}
