// testutil.h --
//
//	Helpers shared by the client library's tests: a fixture that leaves
//	the library's process-wide state as it found it, and a way to run
//	client code in a child process with its own environment, catching
//	its standard output and standard error (the trace settings are read
//	once per process, so trace tests need a fresh one each).

#ifndef MSQL_TESTUTIL_H
#define MSQL_TESTUTIL_H

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fakeserver.h"
#include "libmsql.h"

namespace msqltest {

struct ChildResult {
    int status = -1;	// exit code, or -1 when it crashed or hung
    std::string out;	// standard output
    std::string err;	// standard error
};

// Runs body in a forked child, whose trace settings are unread as in a
// new process, with the given environment changes (an
// empty value with a leading '!' unsets: {"ZOZIROD_DEBUG", "!"}).  The
// child's exit code is body's result.  Bounded: a child still running
// after 20 seconds is killed.
ChildResult runChild(const std::map<std::string, std::string> &env,
		     const std::function<int()> &body);

// Connects to srv (UNIX socket or TCP) through msqlConnect.
int connectTo(const fakesrv::FakeServer &srv, bool tcp = false);

// The current SIGPIPE disposition.
msqlSigHandler pipeDisposition();

// Releases whatever result is pending, and puts the SIGPIPE disposition,
// the error text and the read time-out back to a clean start.
void resetLibrary();

// The fixture of most tests: a clean library before and after.
class Lib : public ::testing::Test {
protected:
    void SetUp() override { resetLibrary(); }
    void TearDown() override { resetLibrary(); }
};

// Splits text into lines, each keeping its newline.
std::vector<std::string> lines(const std::string &text);

}  // namespace msqltest

#endif
