// oom_test.cpp --
//
//	Allocation failures: every allocation the library makes while it
//	receives a result is made to fail in turn, and each time the call
//	must fail cleanly (or, for a handle, leave the result pending), keep
//	the connection in step with the server, and leak nothing.  The
//	library's calls to malloc and calloc reach the wrappers below through
//	the linker's --wrap option; nothing else in the binary is affected.

#include "testutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);

// Allocations left before the one that fails; negative: none fails.
static int allocsBeforeFailure = -1;
static bool failed = false;

static bool shouldFail()
{
    if (allocsBeforeFailure < 0) return false;
    if (allocsBeforeFailure-- == 0) {
	failed = true;
	return true;
    }
    return false;
}

void *__wrap_malloc(size_t size)
{
    return shouldFail() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(size_t n, size_t size)
{
    return shouldFail() ? nullptr : __real_calloc(n, size);
}
}

using fakesrv::FakeServer;

namespace {

const char *kOutOfMemory = "Out of memory while receiving a result";

// Two rows of two values (one NULL) and two field descriptions.
const std::string kReply =
    "send 1:2\nsend 1:a-2:\nsend 2:bb1:c\nsend -100:\n"
    "send 1:t1:x1:11:41:Y1:N\nsend 1:t1:y1:11:41:N1:Y\nsend -100:\n";
const std::string kAfter = "expect 3:after\\n\nsend -1:after\\n\n";

class OutOfMemory : public msqltest::Lib {
protected:
    void TearDown() override
    {
	allocsBeforeFailure = -1;
	msqltest::Lib::TearDown();
    }
};

// The next request gets its own reply: nothing of the failed one is left.
void expectInStep(int sock)
{
    EXPECT_EQ(msqlQuery(sock, "after"), -1);
    EXPECT_STREQ(msqlErrMsg, "after");
}

TEST_F(OutOfMemory, QueryAndStore)
{
    bool completed = false;
    int k = 0;
    for (; k < 60 && !completed; k++) {
	SCOPED_TRACE("failing allocation " + std::to_string(k));
	FakeServer srv(FakeServer::Unix, "accept\ngreet\nexpectany\n" + kReply + kAfter
		       + "expect 1:\\n\nexpecteof\n", 3000);
	int sock = msqltest::connectTo(srv);
	ASSERT_GE(sock, 0);
	failed = false;
	allocsBeforeFailure = k;
	int q = msqlQuery(sock, "q");
	m_result *res = q == 0 ? msqlStoreResult() : nullptr;
	allocsBeforeFailure = -1;
	if (!failed) {
	    completed = true;
	    ASSERT_EQ(q, 0);
	    ASSERT_NE(res, nullptr);
	} else if (q == -1) {
	    EXPECT_STREQ(msqlErrMsg, kOutOfMemory);
	    EXPECT_EQ(tmpDataStore, nullptr);
	    EXPECT_EQ(fieldData, nullptr);
	} else {
	    // The handle could not be made: the result is still pending.
	    EXPECT_EQ(res, nullptr);
	    res = msqlStoreResult();
	    ASSERT_NE(res, nullptr);
	}
	if (res) {
	    EXPECT_EQ(res->numRows, 2);
	    EXPECT_EQ(res->numFields, 2);
	    m_row row = msqlFetchRow(res);
	    ASSERT_NE(row, nullptr);
	    EXPECT_STREQ(row[0], "a");
	    EXPECT_EQ(row[1], nullptr);
	    m_field *f = msqlFetchField(res);
	    ASSERT_NE(f, nullptr);
	    EXPECT_EQ(f->flags, 1);
	    msqlFreeResult(res);
	}
	msqlFreeResult(msqlStoreResult());
	expectInStep(sock);
	msqlClose(sock);
	EXPECT_EQ(srv.finish(), "");
    }
    EXPECT_TRUE(completed);
    // Rows, values, field rows, the handle and the field list: the wrapper
    // must have reached every one of them.
    EXPECT_GT(k, 25);
}

TEST_F(OutOfMemory, Listings)
{
    struct Listing { const char *request; const char *stream; m_result *(*call)(int); };
    const Listing listings[] = {
	{"4:\\n", "send 2:db\nsend 3:db2\nsend -100:\n", [](int s) { return msqlListDBs(s); }},
	{"5:\\n", "send 1:t\nsend -100:\n", [](int s) { return msqlListTables(s); }},
	{"6:t\\n", "send 1:t1:x1:11:41:Y1:N\nsend 1:t1:y1:11:41:N1:Y\nsend -100:\n",
	 [](int s) { return msqlListFields(s, "t"); }},
    };
    for (const Listing &l : listings) {
	bool completed = false;
	int k = 0;
	for (; k < 60 && !completed; k++) {
	    SCOPED_TRACE(std::string(l.request) + " failing allocation " + std::to_string(k));
	    // The handle is the first allocation: without it nothing is sent.
	    std::string exchange = k == 0 ? "" : std::string("expect ") + l.request + "\n" + l.stream;
	    FakeServer srv(FakeServer::Unix, "accept\ngreet\n" + exchange + kAfter
			   + "expect 1:\\n\nexpecteof\n", 3000);
	    int sock = msqltest::connectTo(srv);
	    ASSERT_GE(sock, 0);
	    std::strcpy(msqlErrMsg, "earlier");
	    failed = false;
	    allocsBeforeFailure = k;
	    m_result *res = l.call(sock);
	    allocsBeforeFailure = -1;
	    if (!failed) {
		completed = true;
		ASSERT_NE(res, nullptr);
		EXPECT_STREQ(msqlErrMsg, "earlier");
	    } else {
		EXPECT_EQ(res, nullptr);
		EXPECT_STREQ(msqlErrMsg, k == 0 ? "earlier" : kOutOfMemory);
		EXPECT_EQ(tmpDataStore, nullptr);
	    }
	    msqlFreeResult(res);
	    expectInStep(sock);
	    msqlClose(sock);
	    EXPECT_EQ(srv.finish(), "");
	}
	EXPECT_TRUE(completed);
	EXPECT_GT(k, 4);
    }
}

TEST_F(OutOfMemory, HandleTracesOfAFailedAllocation)
{
    // A stored result traces its handle before the allocation is tested
    // (so a failure shows the address 0); a listing traces it only once
    // it has one, and then sends nothing.
    msqltest::ChildResult r = msqltest::runChild({{"ZOZIROD_DEBUG", "msql_malloc"}}, [] {
	FakeServer srv(FakeServer::Unix, "accept\ngreet\nexpectany\n" + kReply
		       + "expect 1:\\n\nexpecteof\n", 3000);
	int sock = msqltest::connectTo(srv);
	if (sock < 0 || msqlQuery(sock, "q") != 0) return 1;
	std::printf("store\n");
	allocsBeforeFailure = 0;
	m_result *res = msqlStoreResult();
	std::printf("list\n");
	allocsBeforeFailure = 0;
	m_result *dbs = msqlListDBs(sock);
	allocsBeforeFailure = -1;
	std::printf("done\n");
	if (res != nullptr || dbs != nullptr) return 2;
	msqlFreeResult(msqlStoreResult());
	msqlClose(sock);
	return srv.finish().empty() ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    size_t from = r.out.find("store\n"), to = r.out.find("done\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(r.out.substr(from, to - from),
	      "store\n[libmsql] Result Handle - malloc @ 0 of " + std::to_string(sizeof(m_result))
	      + "\nlist\n");
}

TEST(OutOfMemoryAtConnect, AReadAheadBufferThatCannotBeHadLeavesTheSocketUnbuffered)
{
    msqltest::resetLibrary();
    FakeServer srv(FakeServer::Unix, "accept\ngreet\nexpectany\n" + kReply
		   + "expect 1:\\n\nexpecteof\n", 3000);
    const char *before = getenv("MSQL_READ_AHEAD");
    std::string old = before ? before : "";
    setenv("MSQL_READ_AHEAD", "4096", 1);
    failed = false;
    allocsBeforeFailure = 0;
    int sock = msqltest::connectTo(srv);
    allocsBeforeFailure = -1;
    if (before != nullptr) {
	setenv("MSQL_READ_AHEAD", old.c_str(), 1);
    } else {
	unsetenv("MSQL_READ_AHEAD");
    }
    ASSERT_GE(sock, 0) << msqlErrMsg;
    EXPECT_TRUE(failed) << "connect allocated nothing";
    EXPECT_EQ(readAheadHeld(sock), -1);
    EXPECT_EQ(msqlQuery(sock, "q"), 0) << msqlErrMsg;
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 2);
    msqlFreeResult(res);
    msqlClose(sock);
    EXPECT_EQ(srv.finish(), "");
    msqltest::resetLibrary();
}

}  // namespace
