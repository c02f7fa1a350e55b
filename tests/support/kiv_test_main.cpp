#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Death tests fork from a single-threaded parent, but the library's commands
    // start threads; the re-executing style is the safe one for both.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
