// Msg operations, each expanded from the declaration list gw/msg-decl.h:
// every operation states what it does for each type class, and the list
// supplies the kinds and fields in their order.
#include "gw/msg.h"

#include <cstdint>
#include <cstring>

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
// A body is sized first and then written in one pass into one buffer, so
// that packing costs one allocation and no growth.

constexpr long INTEGER_BYTES = 4;

long string_bytes(const Octstr *field)
{
    return INTEGER_BYTES + (field != nullptr ? octstr_len(field) : 0);
}

// Bytes of the body of `msg`, the kind code included.
long packed_size(const Msg *msg)
{
    long size = INTEGER_BYTES;
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        [[maybe_unused]] const auto &p = msg->kind;                                                \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name) size += INTEGER_BYTES;
#define MSG_OCTSTR(name) size += string_bytes(p.name);
#define MSG_UUID(name) size += INTEGER_BYTES + UUID_STR_LEN;
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    default:
        log_panic(0, "Internal error: unknown message type: %d", (int)msg->type);
    }
    return size;
}

unsigned char *put_integer(unsigned char *out, long value)
{
    // Only the low 32 bits travel, in two's complement, most significant first.
    uint32_t word = (uint32_t)(uint64_t)value;
    out[0] = (unsigned char)(word >> 24);
    out[1] = (unsigned char)(word >> 16);
    out[2] = (unsigned char)(word >> 8);
    out[3] = (unsigned char)word;
    return out + INTEGER_BYTES;
}

unsigned char *put_string(unsigned char *out, const Octstr *field)
{
    if (field == nullptr)
        return put_integer(out, -1);
    long len = octstr_len(field);
    out = put_integer(out, len);
    octstr_get_many_chars(reinterpret_cast<char *>(out), field, 0, len);
    return out + len;
}

unsigned char *put_uuid(unsigned char *out, const uuid_t id)
{
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    out = put_integer(out, UUID_STR_LEN);
    memcpy(out, text, UUID_STR_LEN);
    return out + UUID_STR_LEN;
}

// Writes the body of `msg` (of packed_size bytes) at `out`.
void pack_into(unsigned char *out, const Msg *msg)
{
    out = put_integer(out, msg->type);
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        [[maybe_unused]] const auto &p = msg->kind;                                                \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name) out = put_integer(out, p.name);
#define MSG_OCTSTR(name) out = put_string(out, p.name);
#define MSG_UUID(name) out = put_uuid(out, p.name);
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    default:
        break;
    }
}

// A new Octstr of `prefix` bytes (0, or 4 for the frame length) followed by
// the body. Bodies that fit are written on the stack and copied once into
// an Octstr of exactly their size.
Octstr *pack_with_prefix(const Msg *msg, long prefix)
{
    long body = packed_size(msg);
    long total = prefix + body;
    unsigned char stack_buf[2048];
    unsigned char *buf = total <= (long)sizeof stack_buf
                             ? stack_buf
                             : static_cast<unsigned char *>(gw_malloc((size_t)total));
    if (prefix > 0)
        put_integer(buf, body);
    pack_into(buf + prefix, msg);
    Octstr *os = octstr_create_from_data(reinterpret_cast<const char *>(buf), total);
    if (buf != stack_buf)
        gw_free(buf);
    return os;
}

// ---- Unpacking ----------------------------------------------------------
// The body is read in place through one pointer and its length. Each
// reader returns 0 and advances *off past the field, or -1.

struct Body {
    const unsigned char *data;
    long len;
};

int parse_integer(long *out, const Body &b, long *off)
{
    if (*off < 0 || b.len - *off < INTEGER_BYTES) {
        log_error(0, "Packet too short while unpacking Msg.");
        return -1;
    }
    const unsigned char *bytes = b.data + *off;
    uint32_t word = ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) |
                    ((uint32_t)bytes[2] << 8) | (uint32_t)bytes[3];
    *out = (long)(int32_t)word;
    *off += INTEGER_BYTES;
    return 0;
}

// Reads a string's length and finds its bytes: *len is -1 for a null
// string, otherwise *start and *len give the bytes present, which are cut
// at the end of the body. The position still moves past the declared
// length, so any field after a cut string reads as too short.
int parse_string_bytes(const unsigned char **start, long *len, const Body &b, long *off)
{
    long declared;
    if (parse_integer(&declared, b, off) == -1)
        return -1;
    if (declared < -1)
        return -1;
    *len = declared;
    if (declared == -1)
        return 0;
    long avail = *off < b.len ? b.len - *off : 0;
    if (*len > avail)
        *len = avail;
    *start = b.data + *off;
    *off += declared;
    return 0;
}

int parse_string(Octstr **out, const Body &b, long *off)
{
    const unsigned char *start = nullptr;
    long len;
    if (parse_string_bytes(&start, &len, b, off) == -1)
        return -1;
    octstr_destroy(*out);
    *out =
        len == -1 ? nullptr : octstr_create_from_data(reinterpret_cast<const char *>(start), len);
    return 0;
}

int parse_uuid(uuid_t id, const Body &b, long *off)
{
    const unsigned char *start = nullptr;
    long len;
    if (parse_string_bytes(&start, &len, b, off) == -1)
        return -1;
    if (len != UUID_STR_LEN)
        return -1;
    // A NUL among the 36 bytes makes the text shorter, which the parser
    // refuses.
    char text[UUID_STR_LEN + 1];
    memcpy(text, start, UUID_STR_LEN);
    text[UUID_STR_LEN] = '\0';
    return uuid_parse(text, id);
}

int unpack_fields(Msg *msg, const Body &b, long *off)
{
    switch (msg->type) {
#define MSG_KIND(kind, fields)                                                                     \
    case kind: {                                                                                   \
        auto &p = msg->kind;                                                                       \
        fields                                                                                     \
    } break;
#define MSG_INTEGER(name)                                                                          \
    if (parse_integer(&p.name, b, off) == -1)                                                      \
        return -1;
#define MSG_OCTSTR(name)                                                                           \
    if (parse_string(&p.name, b, off) == -1)                                                       \
        return -1;
#define MSG_UUID(name)                                                                             \
    if (parse_uuid(p.name, b, off) == -1)                                                          \
        return -1;
#define MSG_VOID(name)
#include "gw/msg-decl.h"
    }
    return 0;
}

// A record of kind `type` with the creation values, except that its UUIDs
// are cleared: filling them is the caller's business.
Msg *create_cleared(MsgKind type)
{
    // Every field is set below; plain malloc, unlike calloc, is served from
    // the allocator's per-thread cache without taking an arena lock.
    Msg *msg = static_cast<Msg *>(gw_malloc(sizeof(Msg)));
    msg->type = type;
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        [[maybe_unused]] auto &p = msg->kind;                                                      \
        fields                                                                                     \
    }
#define MSG_INTEGER(name) p.name = -1;
#define MSG_OCTSTR(name) p.name = nullptr;
#define MSG_UUID(name) uuid_clear(p.name);
#define MSG_VOID(name) p.name = nullptr;
#include "gw/msg-decl.h"
    return msg;
}

// Gives the UUIDs of every kind but the record's own fresh values, as a
// created record has them; the own kind's come from the body.
void generate_other_ids(Msg *msg)
{
#define MSG_KIND(kind, fields)                                                                     \
    if (msg->type != kind) {                                                                       \
        [[maybe_unused]] auto &p = msg->kind;                                                      \
        fields                                                                                     \
    }
#define MSG_INTEGER(name)
#define MSG_OCTSTR(name)
#define MSG_UUID(name) uuid_generate(p.name);
#define MSG_VOID(name)
#include "gw/msg-decl.h"
}

} // namespace

Msg *msg_create(MsgKind type)
{
    Msg *msg = create_cleared(type);
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        [[maybe_unused]] auto &p = msg->kind;                                                      \
        fields                                                                                     \
    }
#define MSG_INTEGER(name)
#define MSG_OCTSTR(name)
#define MSG_UUID(name) uuid_generate(p.name);
#define MSG_VOID(name)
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
    // Every field is set below, so no zeroing allocation is needed.
    Msg *copy = static_cast<Msg *>(gw_malloc(sizeof(Msg)));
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
    return pack_with_prefix(msg, 0);
}

Octstr *msg_pack_frame(const Msg *msg)
{
    gw_assert(msg != NULL);
    return pack_with_prefix(msg, INTEGER_BYTES);
}

Msg *msg_unpack(const Octstr *os)
{
    gw_assert(os != NULL);
    // The identifiers are not drawn here: the body's own overwrite them.
    Msg *msg = create_cleared(heartbeat);
    const Body b = {reinterpret_cast<const unsigned char *>(octstr_get_cstr(os)), octstr_len(os)};
    long off = 0;
    long code;
    if (parse_integer(&code, b, &off) == -1) {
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
    if (unpack_fields(msg, b, &off) == -1) {
        msg_destroy(msg);
        log_error(0, "Msg packet was invalid.");
        return nullptr;
    }
    generate_other_ids(msg);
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
