// The relay's look at a frame's body: the kind of every body that packing
// its message gives back byte for byte, and -1 for every other body (cut,
// with bytes after its last field, an invalid or upper-case UUID, a bad
// string length, an unknown kind), which the relay then unpacks and packs
// again as it always did. A body called plain must be what msg_pack makes
// of msg_unpack of it, or the relay would forward bytes the old way changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/link.h"

namespace {

class FramePlainKind : public ::testing::Test {
protected:
    void SetUp() override { basekit_init(); }
    void TearDown() override { basekit_shutdown(); }

    static std::string packed(Msg *msg)
    {
        Octstr *os = msg_pack(msg);
        std::string s(octstr_get_cstr(os), (size_t)octstr_len(os));
        octstr_destroy(os);
        msg_destroy(msg);
        return s;
    }

    // The walk's verdict on `body`, checked against unpacking and packing
    // again: plain exactly when that gives the same bytes.
    static long verdict(const std::string &body)
    {
        Octstr *os = octstr_create_from_data(body.data(), (long)body.size());
        long kind = frame_plain_kind(os);
        Msg *msg = msg_unpack(os);
        bool same = false;
        if (msg != nullptr) {
            Octstr *again = msg_pack(msg);
            same = octstr_compare(again, os) == 0;
            octstr_destroy(again);
            msg_destroy(msg);
        }
        EXPECT_EQ(kind >= 0, same) << "body of " << body.size() << " bytes";
        octstr_destroy(os);
        return kind;
    }
};

std::string be32(long v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[(size_t)i] = (char)((unsigned long)v >> (24 - 8 * i));
    return s;
}

TEST_F(FramePlainKind, PackedBodiesOfEveryKindArePlainAndDamagedOnesAreNot)
{
    Msg *sms_msg = msg_create(sms);
    sms_msg->sms.sender = octstr_create("+4711");
    sms_msg->sms.msgdata = octstr_create_from_data("a\0b", 3);
    sms_msg->sms.validity = -1;
    std::string sms_body = packed(sms_msg);
    Msg *ack_msg = msg_create(ack);
    std::string ack_body = packed(ack_msg);
    Msg *admin_msg = msg_create(admin);
    admin_msg->admin.command = 3;
    admin_msg->admin.boxc_id = octstr_create("ab");
    std::string admin_body = packed(admin_msg);
    std::string beat = packed(msg_create(heartbeat));
    std::string wdp = packed(msg_create(wdp_datagram));

    std::string upper = ack_body;
    for (size_t i = 16; i < upper.size(); ++i)
        if (upper[i] >= 'a' && upper[i] <= 'f')
            upper[i] = (char)(upper[i] - 'a' + 'A');
    std::string dashless = ack_body;
    dashless[16 + 8] = '0';
    std::string short_id = ack_body.substr(0, 12) + be32(35) + ack_body.substr(16, 35);

    struct Case {
        const char *what;
        std::string body;
        long kind;
    };
    const std::vector<Case> cases = {
        {"heartbeat", beat, heartbeat},
        {"admin", admin_body, admin},
        {"admin, null boxc_id", be32(1) + be32(0) + be32(-1), admin},
        {"sms", sms_body, sms},
        {"ack", ack_body, ack},
        {"wdp_datagram", wdp, wdp_datagram},
        {"empty body", "", -1},
        {"kind only", be32(0), -1},
        {"7-byte heartbeat", beat.substr(0, 7), -1},
        {"bytes after the last field", beat + "x", -1},
        {"unknown kind", be32(7) + be32(0), -1},
        {"negative kind", be32(-1) + be32(0), -1},
        {"string cut at the end", be32(1) + be32(3) + be32(10) + "abcd", -1},
        {"string length -2", be32(1) + be32(3) + be32(-2), -1},
        {"sms cut inside a field", sms_body.substr(0, sms_body.size() - 2), -1},
        {"upper-case UUID", upper, -1},
        {"UUID without a dash", dashless, -1},
        {"UUID of 35 characters", short_id, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verdict(c.body), c.kind) << c.what;
}

// Every cut of a packed body of each kind and every byte of it changed to
// one of a few values: the walk calls the body plain exactly when packing
// its message gives it back (verdict checks that), whatever field the
// damage falls in: a length, an integer run, a UUID's text or its dashes.
TEST_F(FramePlainKind, EveryCutAndEveryChangedByteIsJudgedAsUnpackingJudgesIt)
{
    Msg *sms_msg = msg_create(sms);
    sms_msg->sms.sender = octstr_create("+4711");
    sms_msg->sms.udhdata = octstr_create("");
    sms_msg->sms.msgdata = octstr_create("hello");
    sms_msg->sms.time = 7;
    sms_msg->sms.meta_data = octstr_create("m");
    Msg *admin_msg = msg_create(admin);
    admin_msg->admin.command = 3;
    admin_msg->admin.boxc_id = octstr_create("fe");
    Msg *wdp_msg = msg_create(wdp_datagram);
    wdp_msg->wdp_datagram.user_data = octstr_create("ud");
    const std::string bodies[] = {packed(msg_create(heartbeat)), packed(admin_msg), packed(sms_msg),
                                  packed(msg_create(ack)), packed(wdp_msg)};
    testing::internal::CaptureStderr(); // what unpacking says of the damaged bodies
    long plain = 0, judged = 0;
    for (const std::string &body : bodies) {
        for (size_t cut = 0; cut < body.size(); ++cut, ++judged)
            plain += verdict(body.substr(0, cut)) >= 0;
        for (size_t at = 0; at < body.size(); ++at) {
            for (char value : {'\0', '\xff', 'A', '-', '7'}) {
                std::string changed = body;
                if (changed[at] == value)
                    continue;
                changed[at] = value;
                plain += verdict(changed) >= 0;
                judged++;
            }
        }
    }
    testing::internal::GetCapturedStderr();
    // Some changes leave a valid, plain body (a digit in a string), most
    // do not: both verdicts were reached.
    EXPECT_GT(plain, 0);
    EXPECT_LT(plain, judged);
}

} // namespace
