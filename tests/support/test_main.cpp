// Common main of every unit test program: death tests fork and re-execute the
// program, so that the child starts clean even when other threads run.
#include <gtest/gtest.h>

// Under AddressSanitizer an impossible allocation returns null, as it does
// with the system allocator, so the memory module's panic path can be tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
