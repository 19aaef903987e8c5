// Memory module and lifecycle: fatal misuse, and the lifecycle order.
#include <gtest/gtest.h>

#include <cstring>

#include "basekit/basekit.h"
#include "basekit/gwmem-native.h"
#include "basekit/protected.h"
#include "tests/support/testutil.h"

namespace {

// Builds the pattern that a death test matches against stderr. Just the line number is left open,
// as one or more digits, so assertion("a.cpp", "f", "x > 0") matches "a.cpp:12: f: Assertion `x >
// 0' failed." and stops matching when the asserted expression is reworded.
std::string assertion(const char *file, const char *func, const char *expr)
{
    // Line numbers are not stable across edits; everything else is exact.
    return re_literal(std::string(file) + ":") + "[0-9]+" +
           re_literal(std::string(": ") + func + ": Assertion `" + expr + "' failed.");
}

// EXPECT_EXIT runs its statement in a child process and checks both the exit status and the stderr
// text, so the test goes on after a panic and can try the next misuse.
TEST(GwMem, ZeroSizedRequestsAndNullStringsPanic)
{
    BasekitScope scope;
    EXPECT_EXIT(gw_native_malloc(0), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_malloc", "size > 0"));
    EXPECT_EXIT(gw_native_realloc(nullptr, 0), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_realloc", "size > 0"));
    EXPECT_EXIT(gw_native_calloc(1, 0), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_calloc", "size > 0"));
    EXPECT_EXIT(gw_native_calloc(0, 8), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_calloc", "nmemb > 0"));
    // The count has to reach the check as a signed number: converted to an unsigned type, -3 would
    // be huge and pass nmemb > 0.
    EXPECT_EXIT(gw_native_calloc(-3, 8), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_calloc", "nmemb > 0"));
    EXPECT_EXIT(gw_native_strdup(nullptr), testing::ExitedWithCode(1),
                assertion("basekit/gwmem-native.cpp", "gw_native_strdup", "str != NULL"));
}

TEST(GwMem, AllocationFailurePanicsWithErrno)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops on impossible allocations itself";
#endif
    BasekitScope scope;
    // A request no allocator can satisfy; the panic carries ENOMEM's text.
    EXPECT_EXIT(gw_native_malloc(static_cast<size_t>(-1) / 2), testing::ExitedWithCode(1),
                re_panic("Memory allocation failed") + ".*System error 12: ");
    EXPECT_EXIT(gw_native_realloc(nullptr, static_cast<size_t>(-1) / 2), testing::ExitedWithCode(1),
                re_panic("Memory re-allocation failed") + ".*System error 12: ");
}

TEST(GwMem, CopiesAndZeroes)
{
    BasekitScope scope;
    char *empty = gw_native_strdup("");
    EXPECT_EQ('\0', empty[0]);
    gw_native_free(empty);

    char *copy = gw_native_strdup("abc");
    EXPECT_STREQ("abc", copy);
    copy = static_cast<char *>(gw_native_realloc(copy, 4096));
    EXPECT_STREQ("abc", copy);
    gw_native_free(copy);

    int *zeroed = static_cast<int *>(gw_native_calloc(64, sizeof(int)));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(0, zeroed[i]);
    gw_native_free(zeroed);
    gw_native_free(nullptr);
}

// Makes its own init and shutdown calls instead of using BasekitScope, as basekit_init on a
// library that is already up panics. The library must therefore be down when this test starts.
TEST(Lifecycle, InitialisedFlagFollowsInitAndShutdown)
{
    EXPECT_EQ(0, basekit_initialized());
    basekit_init();
    EXPECT_EQ(1, basekit_initialized());
    basekit_shutdown();
    EXPECT_EQ(0, basekit_initialized());
    // A second run through the lifecycle works as the first.
    basekit_init();
    EXPECT_EQ(1, basekit_initialized());
    basekit_shutdown();
}

TEST(Lifecycle, WrongOrderPanics)
{
    // Both init calls happen in the child, so the parent stays uninitialised, which the next check
    // needs.
    EXPECT_EXIT(
        {
            basekit_init();
            basekit_init();
        },
        testing::ExitedWithCode(1), assertion("basekit/basekit.cpp", "basekit_init", "!init"));
    EXPECT_EXIT(basekit_shutdown(), testing::ExitedWithCode(1),
                assertion("basekit/basekit.cpp", "basekit_assert_init", "init != 0"));
}

TEST(Protected, HostLookupKeepsBufferOnlyOnSuccess)
{
    BasekitScope scope;
    struct hostent ent;
    char *buff = nullptr;
    ASSERT_EQ(0, gw_gethostbyname(&ent, "localhost", &buff));
    ASSERT_NE(nullptr, buff);
    ASSERT_NE(nullptr, ent.h_addr_list[0]);
    EXPECT_EQ(127, static_cast<unsigned char>(ent.h_addr_list[0][0]));
    // After a successful lookup the caller owns the buffer. ent is read before the free, since its
    // pointers may lead into that buffer.
    gw_native_free(buff);

    buff = reinterpret_cast<char *>(&ent); // must be overwritten with null
    EXPECT_EQ(-1, gw_gethostbyname(&ent, "no-such-host.invalid", &buff));
    EXPECT_EQ(nullptr, buff);
}

TEST(Protected, TimeConversionsAgree)
{
    BasekitScope scope;
    // 1970 is not a leap year, so 365 days after the epoch is 1 January 1971. tm_year counts from
    // 1900 and tm_mon from 0, hence 71 and 0.
    struct tm utc = gw_gmtime(86400 * 365);
    EXPECT_EQ(71, utc.tm_year);
    EXPECT_EQ(0, utc.tm_mon);
    EXPECT_EQ(1, utc.tm_mday);
    char buf[64];
    ASSERT_EQ(10u, gw_strftime(buf, sizeof buf, "%Y-%m-%d", &utc));
    EXPECT_STREQ("1971-01-01", buf);
    // mktime reads the fields as local time, so the round trip gives back the same second whatever
    // time zone the machine is set to.
    struct tm local = gw_localtime(1000000000);
    EXPECT_EQ(1000000000, gw_mktime(&local));
    (void)gw_rand();
}

} // namespace

namespace {

// A trim asked for is done once, by the next gw_native_trim_if_asked.
TEST(GwMem, TrimAskedForHappensOnce)
{
    BasekitScope scope;
    gw_native_trim_if_asked(); // whatever an earlier test left asked for
    const struct {
        bool ask;
        int trimmed;
    } steps[] = {{false, 0}, {true, 1}, {false, 0}, {true, 1}, {true, 1}};
    for (const auto &step : steps) {
        if (step.ask)
            gw_native_trim_later();
        EXPECT_EQ(step.trimmed, gw_native_trim_if_asked());
    }
    gw_native_trim(); // may be called at any time
    // Requests are not counted: two of them before a check give one trim, so the first call
    // returns 1 and the second 0.
    gw_native_trim_later();
    gw_native_trim_later();
    EXPECT_EQ(1, gw_native_trim_if_asked());
    EXPECT_EQ(0, gw_native_trim_if_asked());
}

} // namespace
