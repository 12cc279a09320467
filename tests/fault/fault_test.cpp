// fault_test.cpp --
//
//	Fault injection for the client library.  Each conversation below is
//	a run of public calls with the server's exact replies.  It is played
//	once whole, checked against its expected results, and then again
//	and again against the scripted fake server:
//
//	- cut: the server sends only the first k bytes of its replies and
//	  closes, for every k.  Every call whose reply was complete ends as
//	  in the whole run; the call whose reply was cut reports "MSQL server
//	  has gone away" and the socket is gone.
//	- split: every packet the server sends longer than j bytes goes out
//	  in two writes, j bytes and the rest, for every j.  The results are
//	  those of the whole run, and the requests are byte for byte the same.
//
//	After every run: nothing pending, the SIGPIPE disposition back to the
//	one from before the connection, and no descriptor left open.  A read
//	time-out is set so that a hang fails the run instead of stalling it.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakeserver.h"

extern "C" {
#include "libmsql.h"
}

namespace {

const char GONE[] = "MSQL server has gone away";

enum class Api {
    Connect, Query, Store, ListDBs, ListTables, ListFields,
    SelectDB, CreateDB, DropDB, Reload, Shutdown, Close,
};

// One call of a conversation: what the client does, the exact request
// it must send (empty: none, or any for the identification line), the
// packets the server answers with, and the result the whole run gives.
struct Call {
    Api api;
    std::string arg;
    std::string request;
    std::vector<std::string> replies;
    std::string expect;
};

struct Conversation {
    const char *name;
    std::vector<Call> calls;
};

const std::string GREETING = "0:6:fault server\n";

// rec --
//	A data record of the given values; "\x01" stands for NULL.
std::string rec(const std::vector<std::string> &values)
{
    std::string out;
    for (const std::string &v : values) {
	out += v == "\x01" ? "-2:" : std::to_string(v.size()) + ":" + v;
    }
    return out;
}

Call connectCall()
{
    return {Api::Connect, "", "", {GREETING, "0:\n"}, "ok"};
}

Call closeCall()
{
    return {Api::Close, "", "1:\n", {}, "closed"};
}

const std::vector<std::string> FIELDS2 = {
    rec({"t", "a", "1", "4", "Y", "Y"}), rec({"t", "b", "2", "10", "N", "N"}), "-100:\n"};

std::vector<std::string> queryRows()
{
    std::vector<std::string> r = {"0:2\n", rec({"1", "one"}), rec({"2", "\x01"}), "-100:\n"};
    r.insert(r.end(), FIELDS2.begin(), FIELDS2.end());
    return r;
}

const std::vector<Conversation> conversations = {
    {"ConnectClose", {connectCall(), closeCall()}},
    {"SelectQueryStore",
     {connectCall(),
      {Api::SelectDB, "db", "2:db\n", {"0:\n"}, "0"},
      {Api::Query, "select a, b from t", "3:select a, b from t\n", queryRows(), "0"},
      {Api::Store, "", "", {}, "rows=2 fields=2 [1|one][2|NULL] a:1:4:3 b:2:10:0"},
      closeCall()}},
    {"QueryErrorsAndNoResult",
     {connectCall(),
      {Api::Query, "select x", "3:select x\n", {"-1:Unknown field x\n"}, "-1:Unknown field x"},
      {Api::Query, "delete from t", "3:delete from t\n", {"2:0\n"}, "0"},
      {Api::Query, "select a, b from t where 0", "3:select a, b from t where 0\n",
       {"0:2\n", "-100:\n", FIELDS2[0], FIELDS2[1], FIELDS2[2]}, "0"},
      {Api::Store, "", "", {}, "rows=0 fields=2 a:1:4:3 b:2:10:0"},
      {Api::Query, "select big", "3:select big\n",
       {"0:1\n", rec({"1"}), "-1:Row too large\n"}, "-1:Row too large"},
      closeCall()}},
    {"Listings",
     {connectCall(),
      {Api::ListDBs, "", "4:\n", {rec({"db"}), rec({"test"}), "-100:\n"},
       "rows=2 fields=1 [db][test] Database:2:19:0"},
      {Api::ListTables, "", "5:\n", {"-100:\n"}, "rows=0 fields=1 Table:2:19:0"},
      {Api::ListFields, "t", "6:t\n", FIELDS2, "rows=0 fields=2 a:1:4:3 b:2:10:0"},
      {Api::ListFields, "u", "6:u\n", {"-1:Unknown table u\n"}, "null:Unknown table u"},
      closeCall()}},
    {"Administration",
     {connectCall(),
      {Api::CreateDB, "db2", "7:db2\n", {"0:\n"}, "0"},
      {Api::DropDB, "db3", "8:db3\n", {"-1:Unknown database db3\n"}, "-1:Unknown database db3"},
      {Api::Reload, "", "9:\n", {"0:\n"}, "0"},
      {Api::Shutdown, "", "10:\n", {"-1\n"}, "-1:Unknown MSQL error"},
      closeCall()}},
    {"RefusedIdentification",
     {{Api::Connect, "", "", {GREETING, "-1:Access denied\n"}, "-1:Access denied"}}},
    {"MoreFieldDescriptionsThanTheWidth",
     {connectCall(),
      {Api::Query, "select a from t", "3:select a from t\n",
       {"0:1\n", rec({"1"}), "-100:\n", FIELDS2[0], FIELDS2[1], FIELDS2[2]},
       "-1:Malformed data record from server: more field descriptions than fields"},
      {Api::Store, "", "", {}, "null:Malformed data record from server: more field descriptions than fields"},
      {Api::Query, "select a, b from t", "3:select a, b from t\n", queryRows(), "0"},
      {Api::Store, "", "", {}, "rows=2 fields=2 [1|one][2|NULL] a:1:4:3 b:2:10:0"},
      closeCall()}},
    {"PendingResultAcrossListing",
     {connectCall(),
      {Api::Query, "select a, b from t", "3:select a, b from t\n", queryRows(), "0"},
      {Api::ListDBs, "", "4:\n", {rec({"db"}), "-100:\n"}, "rows=1 fields=1 [db] Database:2:19:0"},
      {Api::Store, "", "", {}, "rows=2 fields=2 [1|one][2|NULL] a:1:4:3 b:2:10:0"},
      closeCall()}},
};

// PrintTo --
//	Names a conversation in test output.
void PrintTo(const Conversation &c, std::ostream *os)
{
    *os << c.name;
}

// describe --
//	A handle as text: counts, rows by their own width, field descriptions.
//	Releases the handle.
std::string describe(m_result *r)
{
    if (r == nullptr) {
	return std::string("null:") + msqlErrMsg;
    }
    std::string out = "rows=" + std::to_string(r->numRows)
		      + " fields=" + std::to_string(r->numFields);
    std::string rows;
    for (;;) {
	int width = resultRowWidth(r);
	m_row row = msqlFetchRow(r);
	if (row == nullptr) {
	    break;
	}
	rows += "[";
	for (int i = 0; i < width; i++) {
	    rows += (i ? "|" : "") + std::string(row[i] ? row[i] : "NULL");
	}
	rows += "]";
    }
    if (!rows.empty()) {
	out += " " + rows;
    }
    while (m_field *f = msqlFetchField(r)) {
	out += " " + std::string(f->name) + ":" + std::to_string(f->type) + ":"
	       + std::to_string(f->length) + ":" + std::to_string(f->flags);
    }
    msqlFreeResult(r);
    return out;
}

std::string status(int rc)
{
    return rc == 0 ? "0" : std::to_string(rc) + ":" + msqlErrMsg;
}

// perform --
//	Makes one call on *sock and returns its result as text.
std::string perform(const Call &c, int *sock)
{
    switch (c.api) {
    case Api::Connect:
	*sock = msqlConnect(nullptr);
	return *sock >= 0 ? "ok" : std::string("-1:") + msqlErrMsg;
    case Api::Query:
	return status(msqlQuery(*sock, c.arg.c_str()));
    case Api::Store:
	return describe(msqlStoreResult());
    case Api::ListDBs:
	return describe(msqlListDBs(*sock));
    case Api::ListTables:
	return describe(msqlListTables(*sock));
    case Api::ListFields:
	return describe(msqlListFields(*sock, c.arg.c_str()));
    case Api::SelectDB:
	return status(msqlSelectDB(*sock, c.arg.c_str()));
    case Api::CreateDB:
	return status(msqlCreateDB(*sock, c.arg.c_str()));
    case Api::DropDB:
	return status(msqlDropDB(*sock, c.arg.c_str()));
    case Api::Reload:
	return status(msqlReloadAcls(*sock));
    case Api::Shutdown:
	return status(msqlShutdown(*sock));
    case Api::Close:
	msqlClose(*sock);
	*sock = -1;
	return "closed";
    }
    return "?";
}

// repliesOf --
//	The packets the server answers call i with.
const std::vector<std::string> &repliesOf(const Conversation &conv, size_t i)
{
    return conv.calls[i].replies;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char ch : bytes) {
	std::snprintf(b, sizeof b, "%02x ", ch);
	out += b;
    }
    return out;
}

std::string framed(const std::string &payload)
{
    char len[4];
    intToBuf(len, (int) payload.size());
    return std::string(len, 4) + payload;
}

// Fault of one run: cut < 0 sends everything, else only the first cut
// bytes; split > 0 writes each longer packet in two pieces.
struct Fault {
    long cut = -1;
    size_t split = 0;
};

// scriptFor --
//	The fake server's script for a conversation under a fault.
std::string scriptFor(const Conversation &conv, Fault f)
{
    std::string s = "accept\n";
    long budget = f.cut;
    for (size_t i = 0; i < conv.calls.size(); i++) {
	const Call &c = conv.calls[i];
	std::vector<std::string> replies = repliesOf(conv, i);
	if (c.api == Api::Connect) {
	    // The greeting comes before the identification line.
	    replies.erase(replies.begin());
	    std::string g = framed(GREETING);
	    if (budget >= 0 && budget < (long) g.size()) {
		return s + (budget > 0 ? "sendraw " + hex(g.substr(0, (size_t) budget)) + "\n" : "")
		       + "close\n";
	    }
	    budget -= budget >= 0 ? (long) g.size() : 0;
	    s += "sendraw " + hex(g) + "\n";
	    s += "expectany\n";
	} else if (!c.request.empty()) {
	    if (budget == 0) {
		return s + "close\n";
	    }
	    s += "expect " + fakesrv::escape(c.request) + "\n";
	}
	for (const std::string &payload : replies) {
	    std::string pkt = framed(payload);
	    if (budget >= 0 && budget < (long) pkt.size()) {
		return s + (budget > 0 ? "sendraw " + hex(pkt.substr(0, (size_t) budget)) + "\n" : "")
		       + "close\n";
	    }
	    budget -= budget >= 0 ? (long) pkt.size() : 0;
	    if (f.split > 0 && f.split < pkt.size()) {
		s += "sendraw " + hex(pkt.substr(0, f.split)) + "\nsleep 1\n";
		s += "sendraw " + hex(pkt.substr(f.split)) + "\n";
	    } else {
		s += "sendraw " + hex(pkt) + "\n";
	    }
	}
    }
    return s + "expecteof\n";
}

// replyBytes --
//	The bytes the server sends for call i, framing included.
size_t replyBytes(const Conversation &conv, size_t i)
{
    size_t n = 0;
    for (const std::string &p : repliesOf(conv, i)) {
	n += 4 + p.size();
    }
    return n;
}

int openFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
	n += e->d_name[0] != '.';
    }
    closedir(d);
    return n - 1;	// the directory itself
}

msqlSigHandler pipeDisposition()
{
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler;
}

class Fault_ : public ::testing::TestWithParam<Conversation> {
protected:
    int fdsBefore_ = 0;

    void SetUp() override
    {
	setenv("MSQL_READ_TIMEOUT", "5", 1);
	// Nobody else in the process ignores SIGPIPE, so a signal the
	// library failed to handle would end the test.
	signal(SIGPIPE, SIG_DFL);
	fdsBefore_ = openFds();
    }
    void TearDown() override
    {
	msqlFreeResult(msqlStoreResult());
	EXPECT_EQ(openFds(), fdsBefore_) << "descriptors left open";
    }

    // run --
    //	Plays the conversation under a fault; returns the results of the
    //	calls made, stopping after the first that lost the connection.
    std::vector<std::string> run(const Conversation &conv, Fault f, std::string *verdict)
    {
	fakesrv::FakeServer srv(fakesrv::FakeServer::Unix, scriptFor(conv, f), 10000);
	setenv("MSQL_UNIX_PORT", srv.path().c_str(), 1);
	std::vector<std::string> got;
	int sock = -1;
	for (const Call &c : conv.calls) {
	    got.push_back(perform(c, &sock));
	    if (std::strcmp(msqlErrMsg, GONE) == 0 || (c.api == Api::Connect && sock < 0)) {
		break;
	    }
	}
	if (sock >= 0) {
	    // Reached only when the run ended early without a lost
	    // connection, which the checks below report.
	    msqlClose(sock);
	}
	*verdict = srv.finish();
	msqlFreeResult(msqlStoreResult());
	EXPECT_EQ(pipeDisposition(), SIG_DFL) << "SIGPIPE disposition not restored";
	EXPECT_EQ(tmpDataStore, nullptr);
	return got;
    }
};

TEST_P(Fault_, WholeRunGivesTheExpectedResults)
{
    const Conversation &conv = GetParam();
    std::string verdict;
    std::vector<std::string> got = run(conv, Fault{}, &verdict);
    EXPECT_EQ(verdict, "");
    ASSERT_EQ(got.size(), conv.calls.size());
    for (size_t i = 0; i < got.size(); i++) {
	EXPECT_EQ(got[i], conv.calls[i].expect) << "call " << i;
    }
}

TEST_P(Fault_, ServerClosingAfterEveryByteLosesTheCallItCut)
{
    const Conversation &conv = GetParam();
    size_t total = 0;
    for (size_t i = 0; i < conv.calls.size(); i++) {
	total += replyBytes(conv, i);
    }
    for (size_t k = 0; k < total; k++) {
	SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
	std::string verdict;
	std::vector<std::string> got = run(conv, Fault{(long) k, 0}, &verdict);
	// The call whose reply holds byte k is the one that fails.
	size_t cutCall = 0, upTo = 0;
	for (; cutCall < conv.calls.size(); cutCall++) {
	    upTo += replyBytes(conv, cutCall);
	    if (upTo > k) {
		break;
	    }
	}
	ASSERT_LT(cutCall, conv.calls.size());
	ASSERT_EQ(got.size(), cutCall + 1);
	for (size_t i = 0; i < cutCall; i++) {
	    EXPECT_EQ(got[i], conv.calls[i].expect) << "call " << i;
	}
	const Call &c = conv.calls[cutCall];
	bool handle = c.api == Api::ListDBs || c.api == Api::ListTables
		      || c.api == Api::ListFields;
	EXPECT_EQ(got[cutCall], std::string(handle ? "null:" : "-1:") + GONE);
    }
    std::printf("%s: %zu cut runs\n", conv.name, total);
}

TEST_P(Fault_, EveryPacketSplitAtEveryOffsetIsReassembled)
{
    const Conversation &conv = GetParam();
    size_t longest = 0;
    for (size_t i = 0; i < conv.calls.size(); i++) {
	for (const std::string &p : repliesOf(conv, i)) {
	    longest = std::max(longest, p.size() + 4);
	}
    }
    for (size_t j = 1; j < longest; j++) {
	SCOPED_TRACE("split at " + std::to_string(j));
	std::string verdict;
	std::vector<std::string> got = run(conv, Fault{-1, j}, &verdict);
	EXPECT_EQ(verdict, "");
	ASSERT_EQ(got.size(), conv.calls.size());
	for (size_t i = 0; i < got.size(); i++) {
	    EXPECT_EQ(got[i], conv.calls[i].expect) << "call " << i;
	}
    }
    std::printf("%s: %zu split runs\n", conv.name, longest - 1);
}

INSTANTIATE_TEST_SUITE_P(Conversations, Fault_, ::testing::ValuesIn(conversations),
			 [](const ::testing::TestParamInfo<Conversation> &info) {
			     return std::string(info.param.name);
			 });

}  // namespace
