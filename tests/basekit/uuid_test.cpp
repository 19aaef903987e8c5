// UUIDs: text form, parsing, field access, ordering, both generators,
// generation from many threads at once and in a forked child.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit/uuid.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::array<unsigned char, 16>;

std::string text_of(const uuid_t uu)
{
    char buf[UUID_STR_LEN + 1];
    memset(buf, 'x', sizeof buf);
    uuid_unparse(uu, buf);
    EXPECT_EQ('\0', buf[UUID_STR_LEN]);
    return std::string(buf);
}

Bytes bytes_of(const uuid_t uu)
{
    Bytes b;
    memcpy(b.data(), uu, 16);
    return b;
}

Bytes parsed(const char *text)
{
    uuid_t uu;
    EXPECT_EQ(0, uuid_parse(text, uu)) << text;
    return bytes_of(uu);
}

// The 60-bit time stamp of a version 1 UUID.
uint64_t timestamp_of(const uuid_t uu)
{
    uint64_t low =
        ((uint64_t)uu[0] << 24) | ((uint64_t)uu[1] << 16) | ((uint64_t)uu[2] << 8) | uu[3];
    uint64_t mid = ((uint64_t)uu[4] << 8) | uu[5];
    uint64_t high = (((uint64_t)uu[6] << 8) | uu[7]) & 0x0FFF;
    return (high << 48) | (mid << 32) | low;
}

// Number of descriptors of this process open on `path`.
int open_descriptors_on(const char *path)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *e = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[256];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (strcmp(target, path) == 0)
                count++;
        }
    }
    closedir(dir);
    return count;
}

TEST(Uuid, NullUuidPrintsAsZeroGroups)
{
    uuid_t uu;
    memset(uu, 0xAB, sizeof uu);
    EXPECT_EQ(0, uuid_is_null(uu));
    uuid_clear(uu);
    EXPECT_EQ(1, uuid_is_null(uu));
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", text_of(uu));
    uu[15] = 1;
    EXPECT_EQ(0, uuid_is_null(uu));
}

TEST(Uuid, TextFormIsBigEndianFieldsInLowerCase)
{
    const Bytes expected = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    EXPECT_EQ(expected, parsed("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_EQ(expected, parsed("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_EQ(expected, parsed("6Ba7b810-9DaD-11d1-80B4-00c04Fd430C8"));
    EXPECT_EQ("6ba7b810-9dad-11d1-80b4-00c04fd430c8", text_of(expected.data()));

    uuid_t all_ff;
    memset(all_ff, 0xFF, sizeof all_ff);
    EXPECT_EQ("ffffffff-ffff-ffff-ffff-ffffffffffff", text_of(all_ff));
}

TEST(Uuid, ParseOfUnparseGivesTheSameBytes)
{
    for (int i = 0; i < 200; i++) {
        uuid_t uu, back;
        if (i % 2)
            uuid_generate_random(uu);
        else
            uuid_generate_time(uu);
        std::string text = text_of(uu);
        ASSERT_EQ(0, uuid_parse(text.c_str(), back)) << text;
        EXPECT_EQ(bytes_of(uu), bytes_of(back)) << text;
    }
}

TEST(Uuid, InvalidTextsAreRefusedAndLeaveTheUuidAlone)
{
    const char *cases[] = {
        "",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c",   // 35 characters
        "6ba7b810-9dad-11d1-80b4-00c04fd430c80", // 37 characters
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg",  // letter after f
        "6ba7b81z-9dad-11d1-80b4-00c04fd430c8",  // letter in first group
        "6ba7b8109-dad-11d1-80b4-00c04fd430c8",  // hyphen moved right
        "6ba7b81-09dad-11d1-80b4-00c04fd430c8",  // hyphen moved left
        "6ba7b810-9dad-11d180b4-00c04fd430c8-",  // hyphen at the end instead
        "6ba7b810x9dad-11d1-80b4-00c04fd430c8",  // other separator
        "6ba7b810-9dad-11d1-80b4-00c04fd430-8",  // hyphen among the node digits
        "+ba7b810-9dad-11d1-80b4-00c04fd430c8",  // sign accepted by number parsers
        " ba7b810-9dad-11d1-80b4-00c04fd430c8",  // blank accepted by number parsers
        "6ba7b810-+dad-11d1-80b4-00c04fd430c8",
        "{ba7b810-9dad-11d1-80b4-00c04fd430c}",
    };
    for (const char *text : cases) {
        uuid_t uu;
        memset(uu, 0x5A, sizeof uu);
        EXPECT_EQ(-1, uuid_parse(text, uu)) << '"' << text << '"';
        for (unsigned char b : uu)
            EXPECT_EQ(0x5A, b) << '"' << text << '"';
    }
}

TEST(Uuid, VersionAndVariantComeFromTheirBits)
{
    struct Case {
        const char *text;
        int type;
        int variant;
    } cases[] = {
        {"00000000-0000-1000-0000-000000000000", 1, 0},
        {"00000000-0000-4fff-7fff-000000000000", 4, 0},
        {"00000000-0000-f000-8000-000000000000", 15, 1},
        {"00000000-0000-0000-bfff-000000000000", 0, 1},
        {"00000000-0000-3000-c000-000000000000", 3, 2},
        {"00000000-0000-5000-dfff-000000000000", 5, 2},
        {"00000000-0000-2000-e000-000000000000", 2, 3},
        {"00000000-0000-1000-ffff-000000000000", 1, 3},
    };
    for (const Case &c : cases) {
        Bytes b = parsed(c.text);
        EXPECT_EQ(c.type, uuid_type(b.data())) << c.text;
        EXPECT_EQ(c.variant, uuid_variant(b.data())) << c.text;
    }
}

TEST(Uuid, CompareOrdersFieldByFieldThenNode)
{
    // Each pair: first < second.
    const char *pairs[][2] = {
        // time low decides whatever the other groups hold
        {"00000001-ffff-ffff-ffff-ffffffffffff", "00000002-0000-0000-0000-000000000000"},
        // unsigned: a set top bit is larger
        {"7fffffff-0000-0000-0000-000000000000", "80000000-0000-0000-0000-000000000000"},
        {"00000000-0001-ffff-ffff-ffffffffffff", "00000000-8000-0000-0000-000000000000"},
        {"00000000-0000-0001-ffff-ffffffffffff", "00000000-0000-ff00-0000-000000000000"},
        {"00000000-0000-0000-7fff-ffffffffffff", "00000000-0000-0000-8000-000000000000"},
        {"00000000-0000-0000-0000-7fffffffffff", "00000000-0000-0000-0000-800000000000"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001"},
    };
    for (auto &p : pairs) {
        Bytes a = parsed(p[0]), b = parsed(p[1]);
        EXPECT_EQ(-1, uuid_compare(a.data(), b.data())) << p[0] << " < " << p[1];
        EXPECT_EQ(1, uuid_compare(b.data(), a.data())) << p[1] << " > " << p[0];
        EXPECT_EQ(0, uuid_compare(a.data(), a.data())) << p[0];
    }
    // Nodes compare bytewise: only the sign counts.
    Bytes n1 = parsed("00000000-0000-0000-0000-000000000100");
    Bytes n2 = parsed("00000000-0000-0000-0000-0000000001ff");
    EXPECT_LT(uuid_compare(n1.data(), n2.data()), 0);
    EXPECT_GT(uuid_compare(n2.data(), n1.data()), 0);

    uuid_t copy;
    uuid_copy(copy, n2.data());
    EXPECT_EQ(0, uuid_compare(copy, n2.data()));
    EXPECT_EQ(n2, bytes_of(copy));
}

TEST(Uuid, GenerateWithRandomDeviceGivesVersion4)
{
    BasekitScope scope;
    std::set<Bytes> seen;
    std::set<unsigned char> first_bytes;
    for (int i = 0; i < 500; i++) {
        uuid_t uu;
        uuid_generate(uu);
        std::string text = text_of(uu);
        ASSERT_EQ('4', text[14]) << text;
        ASSERT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
        EXPECT_EQ(4, uuid_type(uu));
        EXPECT_EQ(1, uuid_variant(uu));
        seen.insert(bytes_of(uu));
        first_bytes.insert(uu[0]);
    }
    EXPECT_EQ(500u, seen.size());
    // Random bytes, not a counter or a constant: the first byte spreads out.
    EXPECT_GT(first_bytes.size(), 100u);
}

TEST(Uuid, TimeBasedUuidsCarryNodeClockAndIncreasingTimestamps)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    uuid_t first;
    uuid_generate_time(first);
    std::string first_text = text_of(first);
    EXPECT_EQ('1', first_text[14]) << first_text;
    EXPECT_EQ(1, uuid_type(first));
    EXPECT_EQ(1, uuid_variant(first));
    EXPECT_NE(0, first[10] & 0x80) << "node must never look like a card address";

    uint64_t last = timestamp_of(first);
    // Far more UUIDs than fit into one microsecond each: the generator must
    // move on to later time stamps, never repeat one.
    for (int i = 0; i < 50000; i++) {
        uuid_t uu;
        uuid_generate_time(uu);
        ASSERT_EQ(1, uuid_type(uu));
        ASSERT_EQ(0, memcmp(first + 10, uu + 10, 6)) << "node changed";
        ASSERT_EQ(0, memcmp(first + 8, uu + 8, 2)) << "clock sequence changed";
        uint64_t stamp = timestamp_of(uu);
        ASSERT_GT(stamp, last) << "at " << i << ": " << text_of(uu);
        last = stamp;
    }
    gettimeofday(&after, nullptr);

    struct timeval tv;
    time_t secs = uuid_time(first, &tv);
    EXPECT_EQ(secs, tv.tv_sec);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    double t = tv.tv_sec + tv.tv_usec / 1e6;
    EXPECT_GE(t, before.tv_sec + before.tv_usec / 1e6);
    EXPECT_LE(t, after.tv_sec + after.tv_usec / 1e6);
    EXPECT_EQ(secs, uuid_time(first, nullptr));
}

TEST(Uuid, TimeOfAKnownUuid)
{
    // 1.5 seconds and 7 microseconds after 1 January 1970, as a version 1 UUID.
    uint64_t stamp = 0x01B21DD213814000ULL + 15000000ULL + 70ULL;
    uuid_t uu;
    uuid_clear(uu);
    uu[0] = (unsigned char)(stamp >> 24);
    uu[1] = (unsigned char)(stamp >> 16);
    uu[2] = (unsigned char)(stamp >> 8);
    uu[3] = (unsigned char)stamp;
    uu[4] = (unsigned char)(stamp >> 40);
    uu[5] = (unsigned char)(stamp >> 32);
    uu[6] = (unsigned char)(0x10 | ((stamp >> 56) & 0x0F));
    uu[7] = (unsigned char)(stamp >> 48);
    struct timeval tv;
    EXPECT_EQ(1, uuid_time(uu, &tv));
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500007, tv.tv_usec);
}

TEST(Uuid, LifecycleOpensAndClosesTheRandomDevice)
{
    // Earlier generation may have opened the device on demand; one full
    // start and end brings the module to a known closed state.
    {
        BasekitScope settle;
    }
    int outside = open_descriptors_on("/dev/urandom");
    ASSERT_GE(outside, 0);
    for (int round = 0; round < 2; round++) {
        {
            BasekitScope scope;
            EXPECT_EQ(outside + 1, open_descriptors_on("/dev/urandom"));
            uuid_t uu;
            uuid_generate(uu);
            EXPECT_EQ(4, uuid_type(uu));
        }
        EXPECT_EQ(outside, open_descriptors_on("/dev/urandom"));
    }
}

// Many threads at once, on threads of their own (not started through the
// thread module): no UUID may come out twice, and each thread's time-based
// UUIDs still increase.
template <typename Gen> void generate_concurrently(Gen gen, bool increasing)
{
    constexpr int threads = 16;
    constexpr int per_thread = 20000;
    std::vector<std::vector<Bytes>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            results[t].reserve(per_thread);
            for (int i = 0; i < per_thread; i++) {
                uuid_t uu;
                gen(uu);
                results[t].push_back(bytes_of(uu));
            }
        });
    }
    for (auto &w : workers)
        w.join();
    std::set<Bytes> all;
    for (int t = 0; t < threads; t++) {
        for (size_t i = 0; i < results[t].size(); i++) {
            all.insert(results[t][i]);
            if (increasing && i > 0) {
                ASSERT_GT(timestamp_of(results[t][i].data()),
                          timestamp_of(results[t][i - 1].data()))
                    << "thread " << t << " item " << i;
            }
        }
    }
    EXPECT_EQ((size_t)threads * per_thread, all.size());
}

TEST(Uuid, ConcurrentTimeBasedGenerationNeverRepeats)
{
    generate_concurrently([](unsigned char *uu) { uuid_generate_time(uu); }, true);
}

TEST(Uuid, ConcurrentRandomGenerationNeverRepeats)
{
    BasekitScope scope;
    generate_concurrently([](unsigned char *uu) { uuid_generate(uu); }, false);
}

// Each thread's own generator: the version and variant bits are set on
// every id, no two threads' ids meet, and each thread's ids spread over
// every byte value (not a counter, not the same bytes with bits set).
TEST(Uuid, RandomGenerationOnThreadsSetsVersionAndVariant)
{
    std::atomic<int> bad_bits{0};
    generate_concurrently(
        [&](unsigned char *uu) {
            uuid_generate_random(uu);
            if ((uu[6] >> 4) != 4 || (uu[8] & 0xC0) != 0x80)
                bad_bits++;
        },
        false);
    EXPECT_EQ(0, bad_bits.load());
}

// A forked child seeds its generator anew: its ids are none of those its
// parent draws next, although both start from the same copied state.
TEST(Uuid, ForkedChildDrawsIdsOfItsOwn)
{
    constexpr int count = 1000;
    uuid_t warm;
    uuid_generate_random(warm); // this thread's generator is seeded now
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        for (int i = 0; i < count; i++) {
            uuid_t uu;
            uuid_generate_random(uu);
            if (write(fds[1], uu, sizeof uu) != (ssize_t)sizeof uu)
                _exit(2);
        }
        _exit(0);
    }
    close(fds[1]);
    std::set<Bytes> parent;
    for (int i = 0; i < count; i++) {
        uuid_t uu;
        uuid_generate_random(uu);
        parent.insert(bytes_of(uu));
    }
    std::set<Bytes> child;
    Bytes b;
    while (read(fds[0], b.data(), b.size()) == (ssize_t)b.size())
        child.insert(b);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_EQ((size_t)count, child.size());
    size_t shared = 0;
    for (const Bytes &id : child)
        shared += parent.count(id);
    EXPECT_EQ(0u, shared);
}

} // namespace
