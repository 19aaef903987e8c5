// Msg: creation values, the wire body byte for byte, round trips of every
// kind, malformed bodies, duplication and the debug dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/list.h"
#include "basekit/octstr.h"
#include "basekit/uuid.h"
#include "gw/msg.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// gtest builds a new fixture object for each test, so `scope` is constructed before a test's body
// and destroyed after it. The tests therefore free their own messages and strings inside the body,
// while `scope` still lives.
class MsgTest : public testing::Test {
protected:
    BasekitScope scope;
};

// The length is passed explicitly, so NUL bytes inside `b` are kept. The caller owns the result.
// For an empty vector, data() may be null and goes along with length 0.
Octstr *octstr_of(const Bytes &b)
{
    return octstr_create_from_data(reinterpret_cast<const char *>(b.data()), (long)b.size());
}

// The same for text, and the caller again owns the result. Strings with a NUL inside must be built
// with an explicit length, as in std::string("\x00\x01\xff", 3); a bare literal would end at the
// NUL.
Octstr *octstr_of(const std::string &s)
{
    return octstr_create_from_data(s.data(), (long)s.size());
}

// The inverse of octstr_of. An empty string skips the copy, since data() of an empty vector need
// not point anywhere.
Bytes bytes_of(const Octstr *os)
{
    Bytes b((size_t)octstr_len(os));
    if (!b.empty())
        octstr_get_many_chars(reinterpret_cast<char *>(b.data()), os, 0, (long)b.size());
    return b;
}

// Goes through bytes_of rather than a C string, so the comparisons see NUL bytes and whatever
// follows them.
std::string string_of(const Octstr *os)
{
    Bytes b = bytes_of(os);
    return std::string(b.begin(), b.end());
}

// The text form has 36 characters, hyphens included, and `buf` must also have room for the NUL
// that uuid_unparse writes. The body carries identifiers in this form, so expected bodies call
// this too.
std::string uuid_text(const uuid_t uu)
{
    char buf[UUID_STR_LEN + 1];
    uuid_unparse(uu, buf);
    return buf;
}

// Independent encoder of the body, written from the format rules: integers
// as 4 bytes big-endian (low 32 bits), strings as length + bytes or -1.
struct Body {
    // The bytes written so far. Each method appends here and returns the same object, so calls can
    // be chained on a temporary; reading `.b` at the end of a chain copies the bytes out before
    // the temporary dies.
    Bytes b;
    Body &i(long v)
    {
        // Unsigned conversion is modulo 2^32, so this is defined for negative and for too large
        // values: -1 becomes FF FF FF FF and 4294967301 becomes 5.
        uint32_t w = (uint32_t)(uint64_t)v;
        // Most significant byte first: 1700000000 is 0x6553F100 and is written as 65 53 F1 00.
        b.insert(b.end(), {(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w});
        return *this;
    }
    // "ab" gives 00 00 00 02 61 62. An empty string gives four zero bytes, which is not the same
    // as null().
    Body &s(const std::string &text)
    {
        i((long)text.size());
        b.insert(b.end(), text.begin(), text.end());
        return *this;
    }
    // A string that is absent: FF FF FF FF and no bytes after it.
    Body &null() { return i(-1); }
    // Appends bytes without a length. The tests use it for bodies whose length field and contents
    // disagree, for trailing bytes, and to put a body behind its frame length.
    Body &raw(const Bytes &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

// Runs `fn` and returns, in order, the text after "`level`: " of every
// line of that level it logged.
std::vector<std::string> lines_at_level(const std::string &level, const std::function<void()> &fn)
{
    // gtest allows one stderr capture at a time, so `fn` must not call this function or its two
    // wrappers itself. GetCapturedStderr ends the capture and has to follow on every path.
    testing::internal::CaptureStderr();
    fn();
    std::string err = testing::internal::GetCapturedStderr();
    // The space in front and the colon behind tie the match to the level word. Whatever a log line
    // holds before the mark is dropped, so the tests do not depend on it.
    std::string mark = " " + level + ": ";
    std::vector<std::string> out;
    for (const std::string &line : lines_of(err)) {
        // Lines of other levels lack the mark and are skipped, so a result holds the lines of one
        // level even when `fn` logs at several.
        size_t at = line.find(mark);
        if (at != std::string::npos)
            out.push_back(line.substr(at + mark.size()));
    }
    return out;
}

// The texts of the ERROR lines `fn` logged, in order.
std::vector<std::string> error_lines(const std::function<void()> &fn)
{
    return lines_at_level("ERROR", fn);
}

// The texts of the DEBUG lines `fn` logged, in order.
std::vector<std::string> debug_lines(const std::function<void()> &fn)
{
    return lines_at_level("DEBUG", fn);
}

// A body that ends before a field is complete is expected to log TOO_SHORT and then INVALID. A
// field that is there but unacceptable logs INVALID alone, and an unknown kind logs neither of
// them.
const char *const TOO_SHORT = "Packet too short while unpacking Msg.";
const char *const INVALID = "Msg packet was invalid.";

// ---- Generic access to every field, from the declaration list ---------

enum class Fill { Distinct, Extremes, NullStrings, EmptyStrings };

// Only its address matters: a recognisable non-null value for split_parts, which is compared as a
// pointer and never read through.
int split_marker;

// Gives every field of every kind a value that tells it apart from its
// neighbours, in the chosen style; split_parts points at split_marker.
void fill(Msg *m, Fill style, long seed)
{
    // `n` runs on through all kinds and is not reset per kind, so no two integer or string fields
    // of one message share a number.
    long n = seed;
// msg-decl.h lists the kinds and their fields as calls of these macros, so including it after the
// definitions turns the list into code. The other two helpers define the same names with other
// bodies and no #undef between them, so the header has to undefine them. `p` and `kn` are marked
// maybe_unused because a kind may hold no field that needs them.
#define MSG_KIND(kind, fields)                                                                     \
    {                                                                                              \
        [[maybe_unused]] auto &p = m->kind;                                                        \
        [[maybe_unused]] const std::string kn = #kind;                                             \
        fields                                                                                     \
    }
// In the Distinct style n = 12 gives 12001. In the Extremes style n = 12 gives INT32_MIN, 13 gives
// INT32_MAX and 14 gives -7. All of these fit in 32 bits, so they survive packing, and none equals
// the creation value -1. The other two styles use the Distinct numbers.
#define MSG_INTEGER(name)                                                                          \
    n++;                                                                                           \
    p.name = style == Fill::Extremes ? (n % 3 == 0   ? INT32_MIN                                   \
                                        : n % 3 == 1 ? INT32_MAX                                   \
                                                     : -7)                                         \
                                     : 1000 * n + 1;
// The old string is freed first, so a message can be filled more than once; after msg_create the
// pointer is null, which octstr_destroy has to accept. A Distinct string for boxc_id of admin with
// n = 12 is "admin.boxc_id", a NUL, a 0xFF byte and "12", so code that stops at a NUL loses the
// number.
#define MSG_OCTSTR(name)                                                                           \
    n++;                                                                                           \
    octstr_destroy(p.name);                                                                        \
    p.name = style == Fill::NullStrings ? nullptr                                                  \
             : style == Fill::EmptyStrings                                                         \
                 ? octstr_create("")                                                               \
                 : octstr_of(kn + "." #name + std::string("\0\xff", 2) + std::to_string(n));
// Identifiers are random in every style and do not advance `n`.
#define MSG_UUID(name) uuid_generate(p.name);
#define MSG_VOID(name) p.name = &split_marker;
#include "gw/msg-decl.h"
}

// Null equals only null. A null and an empty string differ, as they do in the body, and
// octstr_compare is never reached with a null argument.
bool same_string(const Octstr *a, const Octstr *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return octstr_compare(a, b) == 0;
}

// Compares the fields of one kind; `with_void` includes split_parts.
void expect_kind_equal(const Msg *a, const Msg *b, MsgKind which, bool with_void)
{
// The argument `kind` serves twice: as the enumerator compared with `which` and as the member of
// the same name in Msg. EXPECT is used rather than ASSERT, so one run reports every field that
// differs.
#define MSG_KIND(kind, fields)                                                                     \
    if (which == kind) {                                                                           \
        [[maybe_unused]] const auto &p = a->kind;                                                  \
        [[maybe_unused]] const auto &q = b->kind;                                                  \
        fields                                                                                     \
    }
#define MSG_INTEGER(name) EXPECT_EQ(p.name, q.name) << #name;
// The failure text replaces a null pointer with "(null)", since string_of needs a real string.
#define MSG_OCTSTR(name)                                                                           \
    EXPECT_TRUE(same_string(p.name, q.name))                                                       \
        << #name << ": " << (p.name ? string_of(p.name) : "(null)") << " vs "                      \
        << (q.name ? string_of(q.name) : "(null)");
#define MSG_UUID(name) EXPECT_EQ(0, memcmp(p.name, q.name, sizeof(uuid_t))) << #name;
// split_parts is not packed, so a message that has been through msg_unpack holds null there.
// Callers pass false after a round trip that started from a filled message, and true for
// duplicates.
#define MSG_VOID(name)                                                                             \
    if (with_void) {                                                                               \
        EXPECT_EQ(p.name, q.name) << #name;                                                        \
    }
#include "gw/msg-decl.h"
}

// The creation values of one kind's fields (UUIDs aside).
void expect_kind_fresh(const Msg *m, MsgKind which)
{
// Works on fields of a kind other than the message's own type too, because a Msg holds the fields
// of all kinds side by side.
#define MSG_KIND(kind, fields)                                                                     \
    if (which == kind) {                                                                           \
        [[maybe_unused]] const auto &p = m->kind;                                                  \
        fields                                                                                     \
    }
#define MSG_INTEGER(name) EXPECT_EQ(-1, p.name) << #name;
#define MSG_OCTSTR(name) EXPECT_EQ(nullptr, p.name) << #name;
// uuid_is_null gives 0 for an identifier that is not all zero, so this demands that one was
// generated.
#define MSG_UUID(name) EXPECT_EQ(0, uuid_is_null(p.name)) << #name;
#define MSG_VOID(name) EXPECT_EQ(nullptr, p.name) << #name;
#include "gw/msg-decl.h"
}

// The loops below take their kinds from here, so a new kind stays untested until it is added. The
// numbers in the hand-written bodies are those of this order: 0 heartbeat, 1 admin, 2 sms, 3 ack,
// 4 wdp_datagram.
const MsgKind all_kinds[] = {heartbeat, admin, sms, ack, wdp_datagram};

// ---- Creation -----------------------------------------------------------

TEST_F(MsgTest, CreationValuesOfEveryKind)
{
    for (MsgKind kind : all_kinds) {
        Msg *m = msg_create(kind);
        EXPECT_EQ(kind, msg_type(m));
        for (MsgKind other : all_kinds)
            expect_kind_fresh(m, other);
        // Both identifiers are drawn afresh, whatever the kind.
        EXPECT_EQ(4, uuid_type(m->sms.id));
        // Type 4 is a UUID made from random bits, so two of them can be expected to differ.
        EXPECT_EQ(4, uuid_type(m->ack.id));
        EXPECT_NE(0, memcmp(m->sms.id, m->ack.id, sizeof(uuid_t)));
        msg_destroy(m);
    }
    Msg *a = msg_create(heartbeat);
    Msg *b = msg_create(heartbeat);
    EXPECT_EQ(-1, a->heartbeat.load);
    // Two messages of the same kind must not share an identifier either.
    EXPECT_NE(0, memcmp(a->sms.id, b->sms.id, sizeof(uuid_t)));
    msg_destroy(a);
    msg_destroy(b);
    // Destroying null must do nothing. The malformed-body tests rely on it when they pass on the
    // null that msg_unpack returned.
    msg_destroy(nullptr);
}

// ---- The body, byte for byte --------------------------------------------

TEST_F(MsgTest, WorkedExamplesPackAndUnpackExactly)
{
    // Each case holds a function that builds the message and the exact body for it. The table is
    // used both ways: the message must pack to these bytes, and these bytes must unpack to an
    // equal message.
    struct Case {
        const char *name;
        std::function<Msg *()> make;
        Bytes body;
    } cases[] = {
        {"heartbeat load 5",
         [] {
             Msg *m = msg_create(heartbeat);
             m->heartbeat.load = 5;
             return m;
         },
         {0, 0, 0, 0, 0, 0, 0, 5}},
        {"admin identify ab",
         [] {
             // Gives 14 bytes: kind 1, command 3, length 2, then 'a' and 'b'.
             Msg *m = msg_create(admin);
             m->admin.command = 3;
             m->admin.boxc_id = octstr_create("ab");
             return m;
         },
         {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0x61, 0x62}},
        {"admin shutdown, no boxc_id",
         [] {
             // boxc_id keeps the null of msg_create, so its length field is -1, four FF bytes.
             Msg *m = msg_create(admin);
             m->admin.command = 0;
             return m;
         },
         {0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"admin with empty boxc_id",
         [] {
             // An empty string has length 0 and must come back as an empty string, not as null.
             Msg *m = msg_create(admin);
             m->admin.command = 4;
             m->admin.boxc_id = octstr_create("");
             return m;
         },
         {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"fresh heartbeat",
         [] { return msg_create(heartbeat); },
         {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Msg *m = c.make();
        Octstr *packed = msg_pack(m);
        EXPECT_EQ(c.body, bytes_of(packed));
        octstr_destroy(packed);

        // Unpacks the bytes of the table, not the output of msg_pack, so a fault shared by packer
        // and unpacker cannot hide.
        Octstr *body = octstr_of(c.body);
        Msg *back = msg_unpack(body);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(msg_type(m), msg_type(back));
        expect_kind_equal(m, back, msg_type(m), true);
        octstr_destroy(body);
        msg_destroy(back);
        msg_destroy(m);
    }
}

TEST_F(MsgTest, AckIsAlways52Bytes)
{
    // 52 is 4 bytes each for the kind, nack, time and the length of the identifier, plus its 36
    // characters.
    Msg *m = msg_create(ack);
    m->ack.nack = 0;
    m->ack.time = 1700000000;
    Octstr *packed = msg_pack(m);
    Bytes expected = Body().i(3).i(0).i(1700000000).s(uuid_text(m->ack.id)).b;
    EXPECT_EQ(52u, expected.size());
    EXPECT_EQ(expected, bytes_of(packed));
    octstr_destroy(packed);

    // Unset fields do not change the size.
    Msg *fresh = msg_create(ack);
    // nack and time are still -1 here and take 4 bytes each all the same, and the identifier is
    // set from creation on.
    packed = msg_pack(fresh);
    EXPECT_EQ(52, octstr_len(packed));
    octstr_destroy(packed);
    msg_destroy(fresh);
    msg_destroy(m);
}

TEST_F(MsgTest, SmsFieldsTravelInDeclarationOrder)
{
    Msg *m = msg_create(sms);
    m->sms.sender = octstr_create("+358401234567");
    m->sms.receiver = octstr_create("12345");
    // The second byte is a NUL, so this value is lost if any step treats the field as a C string.
    m->sms.udhdata = octstr_of(std::string("\x05\x00\x03\x01", 4));
    m->sms.msgdata = octstr_create("hello");
    m->sms.time = 1700000001;
    m->sms.smsc_id = octstr_create("smsc-a");
    // Null here and empty for account below, so that both forms occur inside one body.
    m->sms.smsc_number = nullptr;
    m->sms.foreign_id = octstr_create("f-1");
    m->sms.service = octstr_create("svc");
    m->sms.account = octstr_create("");
    m->sms.sms_type = 2;
    m->sms.mclass = 1;
    m->sms.mwi = -1;
    m->sms.coding = 2;
    m->sms.compress = 0;
    m->sms.validity = 1700000600;
    m->sms.deferred = -1;
    m->sms.dlr_mask = 31;
    m->sms.dlr_url = octstr_create("http://dlr/?id=%i");
    m->sms.pid = 64;
    m->sms.alt_dcs = 1;
    m->sms.rpi = 0;
    m->sms.charset = octstr_create("UTF-8");
    m->sms.boxc_id = octstr_create("box");
    m->sms.binfo = nullptr;
    m->sms.msg_left = 3;
    m->sms.split_parts = &split_marker; // never packed
    m->sms.priority = 2;
    m->sms.resend_try = 5;
    m->sms.resend_time = 1700000900;
    m->sms.meta_data = octstr_create("?smpp?a=b");

    // The identifier stands between account and sms_type; the test does not set it, as msg_create
    // generated it. split_parts leaves no trace: the 3 of msg_left is followed directly by the 2
    // of priority.
    Bytes expected = Body()
                         .i(2)
                         .s("+358401234567")
                         .s("12345")
                         .s(std::string("\x05\x00\x03\x01", 4))
                         .s("hello")
                         .i(1700000001)
                         .s("smsc-a")
                         .null()
                         .s("f-1")
                         .s("svc")
                         .s("")
                         .s(uuid_text(m->sms.id))
                         .i(2)
                         .i(1)
                         .i(-1)
                         .i(2)
                         .i(0)
                         .i(1700000600)
                         .i(-1)
                         .i(31)
                         .s("http://dlr/?id=%i")
                         .i(64)
                         .i(1)
                         .i(0)
                         .s("UTF-8")
                         .s("box")
                         .null()
                         .i(3)
                         .i(2)
                         .i(5)
                         .i(1700000900)
                         .s("?smpp?a=b")
                         .b;
    Octstr *packed = msg_pack(m);
    EXPECT_EQ(expected, bytes_of(packed));

    Msg *back = msg_unpack(packed);
    ASSERT_NE(nullptr, back);
    // Without split_parts, which is set in `m` and must be null in `back`.
    expect_kind_equal(m, back, sms, false);
    EXPECT_EQ(nullptr, back->sms.split_parts);
    octstr_destroy(packed);
    msg_destroy(back);
    msg_destroy(m);
}

TEST_F(MsgTest, WdpDatagramFieldsTravelInDeclarationOrder)
{
    Msg *m = msg_create(wdp_datagram);
    m->wdp_datagram.source_address = octstr_create("10.0.0.1");
    m->wdp_datagram.source_port = 9200;
    m->wdp_datagram.destination_address = nullptr;
    m->wdp_datagram.destination_port = 2948;
    // Starts with a NUL and ends with 0xFF. The length must be counted from the string, giving 00
    // 00 00 03 before these three bytes.
    m->wdp_datagram.user_data = octstr_of(std::string("\x00\x01\xff", 3));
    Bytes expected =
        Body().i(4).s("10.0.0.1").i(9200).null().i(2948).s(std::string("\x00\x01\xff", 3)).b;
    Octstr *packed = msg_pack(m);
    EXPECT_EQ(expected, bytes_of(packed));
    octstr_destroy(packed);
    msg_destroy(m);
}

// ---- Round trips --------------------------------------------------------

TEST_F(MsgTest, RoundTripKeepsEveryFieldOfEveryKind)
{
    const Fill styles[] = {Fill::Distinct, Fill::Extremes, Fill::NullStrings, Fill::EmptyStrings};
    for (MsgKind kind : all_kinds) {
        for (Fill style : styles) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " style " << (int)style);
            Msg *m = msg_create(kind);
            // Fills the fields of all kinds, not just those of `kind`. The check below that the
            // other kinds come back fresh has something to catch only because they were set here.
            fill(m, style, 10 * (long)kind);
            Octstr *packed = msg_pack(m);
            Msg *back = msg_unpack(packed);
            ASSERT_NE(nullptr, back);
            EXPECT_EQ(kind, msg_type(back));
            // Even the Extremes values must return unchanged, since they lie within 32 bits and
            // are read back with their sign.
            expect_kind_equal(m, back, kind, false);
            // Fields of the other kinds keep their creation values, with
            // identifiers of their own.
            for (MsgKind other : all_kinds)
                if (other != kind)
                    expect_kind_fresh(back, other);
            // The sms identifier travels only in an sms, and likewise the ack identifier in an
            // ack. For other kinds msg_unpack must supply a new one and not repeat the sender's.
            if (kind != sms) {
                EXPECT_NE(0, memcmp(m->sms.id, back->sms.id, sizeof(uuid_t)));
            }
            if (kind != ack) {
                EXPECT_NE(0, memcmp(m->ack.id, back->ack.id, sizeof(uuid_t)));
            }
            EXPECT_EQ(nullptr, back->sms.split_parts);
            // Packing again gives the same body.
            Octstr *again = msg_pack(back);
            // Equal bytes also cover the identifier's text and the difference between null and
            // empty strings.
            EXPECT_EQ(bytes_of(packed), bytes_of(again));
            octstr_destroy(again);
            octstr_destroy(packed);
            msg_destroy(back);
            msg_destroy(m);
        }
    }
}

// The kind's own identifier is exactly the frame's, whatever the frame
// holds (the all-zero id too, which a generated id never is); the other
// kind's is freshly generated, different on every unpacking.
TEST_F(MsgTest, UnpackedIdsAreTheFramesOwn)
{
    const char *texts[] = {"6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                           "00000000-0000-0000-0000-000000000000",
                           "ffffffff-ffff-ffff-ffff-ffffffffffff"};
    for (MsgKind kind : {sms, ack}) {
        for (const char *text : texts) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " id " << text);
            Msg *m = msg_create(kind);
            uuid_t expected;
            ASSERT_EQ(0, uuid_parse(text, expected));
            // Overwrites the generated identifier, so the frame carries a value known in advance.
            uuid_copy(kind == sms ? m->sms.id : m->ack.id, expected);
            Octstr *packed = msg_pack(m);
            // The same bytes are unpacked twice, so the identifiers that do not come from the
            // frame can be compared with each other.
            Msg *first = msg_unpack(packed);
            Msg *second = msg_unpack(packed);
            ASSERT_NE(nullptr, first);
            ASSERT_NE(nullptr, second);
            for (const Msg *back : {first, second}) {
                const unsigned char *own = kind == sms ? back->sms.id : back->ack.id;
                // Compares text, not pointers, because uuid_text returns a std::string.
                EXPECT_EQ(text, uuid_text(own));
                const unsigned char *other = kind == sms ? back->ack.id : back->sms.id;
                EXPECT_EQ(0, uuid_is_null(other));
                // Holds for the all-zero and all-ones frames too, which shows that the other
                // identifier is not derived from the frame's.
                EXPECT_EQ(4, uuid_type(other));
            }
            const unsigned char *other1 = kind == sms ? first->ack.id : first->sms.id;
            const unsigned char *other2 = kind == sms ? second->ack.id : second->sms.id;
            EXPECT_NE(0, memcmp(other1, other2, sizeof(uuid_t)));
            msg_destroy(second);
            msg_destroy(first);
            octstr_destroy(packed);
            msg_destroy(m);
        }
    }
}

// The frame is the body behind its length, for every kind and for bodies
// small and large (a 5000-byte text, longer than any buffer kept for the
// usual sizes).
TEST_F(MsgTest, FrameIsTheBodyBehindItsLength)
{
    for (MsgKind kind : all_kinds) {
        // Length 0 leaves the short strings made by fill in place; 5000 replaces one string in
        // each kind that has a free text.
        for (long text_len : {0L, 5000L}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " text " << text_len);
            Msg *m = msg_create(kind);
            fill(m, Fill::Distinct, 3);
            if (text_len > 0) {
                // All three kinds get their long text whichever one is packed, which keeps the
                // loop simple; just the one of `kind` reaches the body.
                octstr_destroy(m->sms.msgdata);
                m->sms.msgdata = octstr_of(std::string((size_t)text_len, 'q'));
                octstr_destroy(m->wdp_datagram.user_data);
                m->wdp_datagram.user_data = octstr_of(std::string((size_t)text_len, 'u'));
                octstr_destroy(m->admin.boxc_id);
                m->admin.boxc_id = octstr_of(std::string((size_t)text_len, 'b'));
            }
            Octstr *body = msg_pack(m);
            Octstr *frame = msg_pack_frame(m);
            // The length counts the body and not itself. A heartbeat body has 8 bytes, so its
            // frame is 00 00 00 08 followed by those 8, 12 bytes in all.
            Bytes expected = Body().i(octstr_len(body)).raw(bytes_of(body)).b;
            EXPECT_EQ(expected, bytes_of(frame));
            // heartbeat and ack carry no long text. For the others a body longer than the text
            // proves that the text was really packed.
            if (kind != heartbeat && kind != ack) {
                EXPECT_GT(octstr_len(body), text_len);
            }
            Msg *back = msg_unpack(body);
            ASSERT_NE(nullptr, back);
            expect_kind_equal(m, back, kind, false);
            msg_destroy(back);
            octstr_destroy(frame);
            octstr_destroy(body);
            msg_destroy(m);
        }
    }
}

TEST_F(MsgTest, OnlyTheLow32BitsOfIntegersTravel)
{
    // The receiver takes the low 32 bits as a signed number. 2147483648 is 0x80000000 and arrives
    // as INT32_MIN; the low half of -2147483649 is 0x7FFFFFFF and arrives as INT32_MAX; 0xFFFFFFFF
    // arrives as -1, the same as an unset field.
    struct Case {
        long sent;
        long received;
    } cases[] = {
        {4294967296L, 0},         {-1, -1},
        {INT32_MAX, INT32_MAX},   {INT32_MIN, INT32_MIN},
        {2147483648L, INT32_MIN}, {-2147483649L, INT32_MAX},
        {4294967301L, 5},         {0xFFFFFFFFL, -1},
    };
    for (const Case &c : cases) {
        Msg *m = msg_create(sms);
        m->sms.time = c.sent;
        m->sms.validity = c.sent;
        Octstr *packed = msg_pack(m);
        Msg *back = msg_unpack(packed);
        ASSERT_NE(nullptr, back) << c.sent;
        EXPECT_EQ(c.received, back->sms.time) << c.sent;
        EXPECT_EQ(c.received, back->sms.validity) << c.sent;
        // A field left alone stays -1, so the cut values next to it did not spill over.
        EXPECT_EQ(-1, back->sms.deferred);
        octstr_destroy(packed);
        msg_destroy(back);
        msg_destroy(m);
    }
}

// ---- Malformed and unusual bodies ----------------------------------------

TEST_F(MsgTest, MalformedBodiesGiveNullAndTheirErrorLines)
{
    const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    // Two cases look alike but differ. A source_address that claims 10 bytes with 4 left is
    // followed by other fields, so the body is too short. An ack identifier that claims 36 with 20
    // left is the last field, so it is cut to 20 characters and then fails as an identifier, which
    // logs INVALID alone. Length -1 means null, and any lower length is invalid.
    struct Case {
        const char *name;
        Bytes body;
        std::vector<std::string> errors;
    } cases[] = {
        {"empty body", {}, {TOO_SHORT, INVALID}},
        {"kind cut short", {0, 0, 0}, {TOO_SHORT, INVALID}},
        {"7-byte heartbeat", {0, 0, 0, 0, 0, 0, 0}, {TOO_SHORT, INVALID}},
        {"kind only", Body().i(0).b, {TOO_SHORT, INVALID}},
        {"unknown kind 7", Body().i(7).b, {"Internal error: unknown message type: 7"}},
        {"unknown kind 5", Body().i(5).i(0).b, {"Internal error: unknown message type: 5"}},
        {"negative kind", Body().i(-1).i(0).b, {"Internal error: unknown message type: -1"}},
        {"admin without boxc_id", Body().i(1).i(3).b, {TOO_SHORT, INVALID}},
        {"admin with half a length", Body().i(1).i(3).raw({0, 0}).b, {TOO_SHORT, INVALID}},
        {"string length -2", Body().i(1).i(3).i(-2).raw({'a', 'b'}).b, {INVALID}},
        {"string length INT32_MIN", Body().i(1).i(3).i(INT32_MIN).b, {INVALID}},
        {"cut string before another field",
         Body().i(4).i(10).raw({'a', 'b', 'c', 'd'}).b,
         {TOO_SHORT, INVALID}},
        {"huge string length before another field",
         Body().i(4).i(INT32_MAX).raw({'a', 'b', 'c', 'd', 0, 0, 0, 1}).b,
         {TOO_SHORT, INVALID}},
        {"ack without id", Body().i(3).i(0).i(5).b, {TOO_SHORT, INVALID}},
        {"ack with null id", Body().i(3).i(0).i(5).null().b, {INVALID}},
        {"ack with empty id", Body().i(3).i(0).i(5).s("").b, {INVALID}},
        {"ack id of 35 characters", Body().i(3).i(0).i(5).s(id.substr(0, 35)).b, {INVALID}},
        {"ack id of 37 characters", Body().i(3).i(0).i(5).s(id + "0").b, {INVALID}},
        {"ack id with a bad digit",
         Body().i(3).i(0).i(5).s("6ba7b810-9dad-41d1-80b4-00c04fd430cg").b,
         {INVALID}},
        {"ack id with a hyphen moved",
         Body().i(3).i(0).i(5).s("6ba7b8109-dad-41d1-80b4-00c04fd430c8").b,
         {INVALID}},
        {"ack id with a NUL inside",
         Body().i(3).i(0).i(5).s(id.substr(0, 35) + std::string(1, '\0')).b,
         {INVALID}},
        {"ack id followed by NUL and more",
         Body().i(3).i(0).i(5).s(id + std::string("\0abc", 4)).b,
         {INVALID}},
        {"ack id cut at the end of the body",
         Body().i(3).i(0).i(5).i(36).raw(Bytes(id.begin(), id.begin() + 20)).b,
         {INVALID}},
        {"sms cut after its sender", Body().i(2).s("+123").b, {TOO_SHORT, INVALID}},
        {"sms with bad id",
         Body()
             .i(2)
             .null()
             .null()
             .null()
             .null()
             .i(0)
             .null()
             .null()
             .null()
             .null()
             .null()
             .s("not-a-uuid-not-a-uuid-not-a-uuid-xxx")
             .b,
         {INVALID}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Octstr *body = octstr_of(c.body);
        // Starts as a non-null value that is never read through, so the check for null proves that
        // msg_unpack returned it.
        Msg *m = reinterpret_cast<Msg *>(1);
        std::vector<std::string> errors = error_lines([&] { m = msg_unpack(body); });
        EXPECT_EQ(nullptr, m);
        // Compares the whole list, so a missing, extra or reordered error line fails as well.
        EXPECT_EQ(c.errors, errors);
        msg_destroy(m);
        octstr_destroy(body);
    }
}

TEST_F(MsgTest, EveryTruncationOfAValidBodyIsRefused)
{
    // A body cut anywhere is reported, never read past its end; only a cut
    // inside the kind's final string (after its length) is taken, with the
    // string cut at the end of the body.
    for (MsgKind kind : all_kinds) {
        Msg *m = msg_create(kind);
        // Distinct is needed here: its strings are never empty, so there are cuts that fall inside
        // the final one.
        fill(m, Fill::Distinct, 3);
        // The string that ends the body of each kind. heartbeat ends with an integer, and an ack
        // ends with its identifier, which is no use when cut, so both have none.
        const Octstr *last = kind == admin          ? m->admin.boxc_id
                             : kind == sms          ? m->sms.meta_data
                             : kind == wdp_datagram ? m->wdp_datagram.user_data
                                                    : nullptr;
        Octstr *packed = msg_pack(m);
        Bytes full = bytes_of(packed);
        // Offset of the first byte of the final string's contents. For admin it is 12: kind,
        // command and length take 4 bytes each. A cut at 11 breaks the length and is refused,
        // while a cut at 12 yields an empty string. The value is used only when `last` is not
        // null.
        size_t last_start = full.size() - (size_t)octstr_len(last);
        // Stops one short of the full size, as the whole body is valid.
        for (size_t len = 0; len < full.size(); len++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " length " << len);
            Octstr *cut = octstr_of(Bytes(full.begin(), full.begin() + (long)len));
            Msg *back = nullptr;
            std::vector<std::string> errors = error_lines([&] { back = msg_unpack(cut); });
            if (last != nullptr && len >= last_start) {
                ASSERT_NE(nullptr, back);
                EXPECT_TRUE(errors.empty());
                // The string must hold exactly the bytes that were left, for instance the first 3
                // for a cut at last_start + 3.
                EXPECT_EQ(string_of(last).substr(0, len - last_start),
                          string_of(kind == admin ? back->admin.boxc_id
                                    : kind == sms ? back->sms.meta_data
                                                  : back->wdp_datagram.user_data));
            } else {
                EXPECT_EQ(nullptr, back);
                // Must be an ASSERT, because back() on an empty vector is undefined. Only the last
                // line is checked, since TOO_SHORT comes before it for some cuts and not for
                // others.
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ(INVALID, errors.back());
            }
            msg_destroy(back);
            octstr_destroy(cut);
        }
        octstr_destroy(packed);
        msg_destroy(m);
    }
}

TEST_F(MsgTest, UnusualButValidBodiesAreAccepted)
{
    const std::string upper = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
    // Trailing bytes after a complete heartbeat are ignored.
    {
        // The heartbeat ends after 8 bytes, and the five that follow belong to no field.
        Octstr *body = octstr_of(Body().i(0).i(5).raw({1, 2, 3, 4, 5}).b);
        Msg *m = nullptr;
        EXPECT_TRUE(error_lines([&] { m = msg_unpack(body); }).empty());
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(heartbeat, msg_type(m));
        EXPECT_EQ(5, m->heartbeat.load);
        msg_destroy(m);
        octstr_destroy(body);
    }
    // A final string that claims more bytes than follow is cut at the end.
    struct CutCase {
        // Each body is an admin with command 3 whose boxc_id claims more than is there: 10 bytes
        // with 4 present, INT32_MAX with 2, and 5 with none.
        Bytes body;
        std::string boxc_id;
    } cuts[] = {
        {Body().i(1).i(3).i(10).raw({'a', 'b', 'c', 'd'}).b, "abcd"},
        {Body().i(1).i(3).i(INT32_MAX).raw({'x', 'y'}).b, "xy"},
        {Body().i(1).i(3).i(5).b, ""},
    };
    for (const CutCase &c : cuts) {
        Octstr *body = octstr_of(c.body);
        Msg *m = nullptr;
        EXPECT_TRUE(error_lines([&] { m = msg_unpack(body); }).empty());
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(admin, msg_type(m));
        EXPECT_EQ(3, m->admin.command);
        // Even with no byte left the result is an empty string and not null, because the length
        // was not -1.
        ASSERT_NE(nullptr, m->admin.boxc_id);
        EXPECT_EQ(c.boxc_id, string_of(m->admin.boxc_id));
        msg_destroy(m);
        octstr_destroy(body);
    }
    // Upper-case hexadecimal in an identifier parses, and packs back in
    // lower case.
    {
        Octstr *body = octstr_of(Body().i(3).i(1).i(7).s(upper).b);
        Msg *m = msg_unpack(body);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(1, m->ack.nack);
        EXPECT_EQ(7, m->ack.time);
        // uuid_text writes what msg_pack would, so the lower-case form is the one sent on.
        EXPECT_EQ("6ba7b810-9dad-41d1-80b4-00c04fd430c8", uuid_text(m->ack.id));
        msg_destroy(m);
        octstr_destroy(body);
    }
}

// ---- Duplication, destruction, packing faults ---------------------------

TEST_F(MsgTest, DuplicateCopiesEveryFieldOfEveryKind)
{
    for (MsgKind kind : all_kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        Msg *m = msg_create(kind);
        fill(m, Fill::Distinct, 100);
        // One string is made null, so the test also covers a null that must stay null in the copy.
        // The old value is freed first, as the field owns it.
        octstr_destroy(m->wdp_datagram.user_data);
        m->wdp_datagram.user_data = nullptr;
        // Packed now, because `m` is gone by the time the copy is packed.
        Octstr *before = msg_pack(m);

        Msg *copy = msg_duplicate(m);
        EXPECT_EQ(kind, msg_type(copy));
        for (MsgKind k : all_kinds)
            expect_kind_equal(m, copy, k, true);
        // The pointer itself is copied, so original and copy refer to the same object; what it
        // points at is not duplicated.
        EXPECT_EQ(&split_marker, copy->sms.split_parts);
        EXPECT_EQ(nullptr, copy->wdp_datagram.user_data);
        // Strings are fresh copies, not shared with the original.
        EXPECT_NE(m->admin.boxc_id, copy->admin.boxc_id);
        // Equal contents were checked above; different pointers show that each message can free
        // its own strings.
        EXPECT_NE(m->sms.meta_data, copy->sms.meta_data);
        EXPECT_NE(m->wdp_datagram.source_address, copy->wdp_datagram.source_address);

        msg_destroy(m); // the copy must not depend on the original
        Octstr *after = msg_pack(copy);
        EXPECT_EQ(bytes_of(before), bytes_of(after));
        octstr_destroy(before);
        octstr_destroy(after);
        msg_destroy(copy);
    }
}

TEST_F(MsgTest, DestroyItemServesAsListDestructor)
{
    // The messages are freed by the list: gwlist_destroy calls msg_destroy_item on each one still
    // in it, so the test must not destroy them again.
    List *list = gwlist_create();
    for (MsgKind kind : all_kinds) {
        Msg *m = msg_create(kind);
        fill(m, Fill::Distinct, 1);
        gwlist_append(list, m);
    }
    EXPECT_EQ(5, gwlist_len(list));
    gwlist_destroy(list, msg_destroy_item);
}

TEST_F(MsgTest, PackingAnUnknownKindIsFatal)
{
    Msg *m = msg_create(heartbeat);
    // 9 is outside the kinds 0 to 4. The cast gets it past the type system, as no caller could by
    // using the enumerators.
    m->type = static_cast<MsgKind>(9);
    EXPECT_EXIT(msg_pack(m), testing::ExitedWithCode(1),
                re_panic("Internal error: unknown message type: 9"));
    // EXPECT_EXIT runs the packing in a child process, so here `m` still exists with type 9. The
    // real kind is put back before it is destroyed.
    m->type = heartbeat;
    msg_destroy(m);
}

// ---- Dump -----------------------------------------------------------------

TEST_F(MsgTest, DumpWritesTheKindsFieldsInOrder)
{
    Msg *m = msg_create(admin);
    m->admin.command = 3;
    m->admin.boxc_id = octstr_create("ab");
    // Level 2 indents the first and last line by two spaces and the fields by three, one more than
    // the level.
    std::vector<std::string> lines = debug_lines([&] { msg_dump(m, 2); });

    char head[64];
    snprintf(head, sizeof head, "  Msg object at %p:", (void *)m);
    // The checks below index up to lines[4] and count from the end, so a shorter dump has to stop
    // the test here.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(head, lines[0]);
    EXPECT_EQ("   type: admin", lines[1]);
    EXPECT_EQ("   admin.command: 3", lines[2]);
    EXPECT_EQ("   admin.boxc_id:", lines[3]);
    // The string's own dump follows, one level deeper.
    char str_head[64];
    snprintf(str_head, sizeof str_head, "   Octet string at %p:", (void *)m->admin.boxc_id);
    EXPECT_EQ(str_head, lines[4]);
    // The string's dump closes before the message's, so its end is the last line but one. The
    // lines between, which show the bytes, are not compared.
    EXPECT_EQ("   Octet string dump ends.", lines[lines.size() - 2]);
    EXPECT_EQ("  Msg object ends.", lines.back());
    msg_destroy(m);

    Msg *a = msg_create(ack);
    a->ack.nack = 0;
    lines = debug_lines([&] { msg_dump(a, 0); });
    // An ack has no nested string dump, so the whole output can be compared. The address is
    // formatted at run time with %p, and the identifier is printed as text on one line.
    std::vector<std::string> expected = {
        "Msg object at " +
            [&] {
                char p[32];
                snprintf(p, sizeof p, "%p", (void *)a);
                return std::string(p);
            }() +
            ":",
        " type: ack",
        " ack.nack: 0",
        " ack.time: -1",
        " ack.id: " + uuid_text(a->ack.id),
        "Msg object ends.",
    };
    EXPECT_EQ(expected, lines);

    // Unlike packing, dumping an unknown kind is not fatal: it gives the head, "unknown type" and
    // the end, with no fields between.
    a->type = static_cast<MsgKind>(12);
    lines = debug_lines([&] { msg_dump(a, 1); });
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("  type: unknown type", lines[1]);
    // The valid kind returns before the message is destroyed, as in the packing test.
    a->type = ack;
    msg_destroy(a);
}

} // namespace
