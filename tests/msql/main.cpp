// main.cpp --
//
//	The test runner: the caller's own trace and connection settings must
//	not leak into the tests, so they are removed before any test runs.
//	MSQL_READ_AHEAD stays: the suite is registered once without it and
//	again with it, so that every test also runs through the buffers.

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    for (const char *name : {"ZOZIROD_DEBUG", "MSQL_UNIX_PORT", "MSQL_TCP_PORT",
			     "MSQL_READ_TIMEOUT"}) {
	unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
