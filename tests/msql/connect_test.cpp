// connect_test.cpp --
//
//	Connecting, the handshake and what each failure leaves behind,
//	closing and the SIGPIPE disposition, the trace settings and traces
//	(in child processes, since the settings are read once per process).

#include "testutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using fakesrv::FakeServer;
using msqltest::ChildResult;
using msqltest::runChild;

namespace {

const std::string kBannerOpen =
    "\n-------------------------------------------------------\n"
    "ZOZIROD_DEBUG found. libmsql started with the following:-\n\n";
const std::string kBannerClose = "\n-------------------------------------------------------\n\n";

std::string loginName()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

bool isClosed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A socket path where nothing listens.
std::string deadPath()
{
    return "/tmp/msqltest-nothing-" + std::to_string(getpid()) + ".sock";
}

// A TCP port on 127.0.0.1 where nothing listens.
int deadPort()
{
    fakesrv::Listener l = fakesrv::listenTcp();
    int port = l.port;
    fakesrv::closeListener(l);
    return port;
}

class Connect : public msqltest::Lib {};

TEST_F(Connect, SuccessfulSetUpSendsTheLoginNameAndRecordsTheGreeting)
{
    struct Case { std::string greeting; const char *status; std::string serverInfo; };
    const Case cases[] = {
	{"0:6:fake server\\n", "0:\\n", "fake server"},
	{"0:6", "1", "Error in server handshake!"},
	{"0:6:", "   ", ""},
	{"0:6abc:info:with:colons\\n", "ok", "info:with:colons"},
	{"0:6:two\\n\\n", "0", "two\n"},
	{"0:6:" + std::string(200, 'i'), "0:", std::string(79, 'i')},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.greeting);
	FakeServer srv(FakeServer::Unix,
	    "accept\nsend " + c.greeting + "\nexpect " + loginName()
	    + "\\n\nsend " + c.status + "\nexpect 1:\\n\nexpecteof\n", 3000);
	std::strcpy(msqlErrMsg, "left over");
	msqlSigHandler before = msqltest::pipeDisposition();
	int sock = msqltest::connectTo(srv);
	ASSERT_GE(sock, 0) << msqlErrMsg;
	EXPECT_STREQ(msqlErrMsg, "");
	EXPECT_EQ(std::string(msqlGetServerInfo()), c.serverInfo);
	EXPECT_STREQ(msqlGetHostInfo(), "Localhost via UNIX socket");
	EXPECT_EQ(msqlGetProtoInfo(), 6);
	EXPECT_EQ(curServerSock, sock);
	EXPECT_EQ(msqltest::pipeDisposition(), &pipeHandler);
	msqlClose(sock);
	EXPECT_EQ(msqltest::pipeDisposition(), before);
	EXPECT_EQ(srv.finish(), "");
	EXPECT_TRUE(isClosed(sock));
    }
}

TEST_F(Connect, EachHandshakeFailureHasItsMessageAndClosesTheSocket)
{
    const std::string id = "expect " + loginName() + "\\n\n";
    struct Case {
	std::string script;	// after accept
	std::string message;
	bool infoWritten;	// serverInfo and protoInfo describe this attempt
    };
    const Case cases[] = {
	{"close\n", "MSQL server has gone away", false},
	{"sendraw 00 00 00 00\nexpecteof\n", "MSQL server has gone away", false},
	{"send -1:Too many connections\\n\nexpecteof\n", "Too many connections", false},
	{"send -1\nexpecteof\n", "Unknown MSQL error", false},
	{"send 0\nexpecteof\n", "Bad packet received from server", false},
	{"send 0:5:old\\n\nexpecteof\n", "Protocol mismatch. Server Version = 5 Client Version = 6", false},
	{"send 0:7:new\\n\nexpecteof\n", "Protocol mismatch. Server Version = 7 Client Version = 6", false},
	{"send 0:6:this try\\n\n" + id + "close\n", "MSQL server has gone away", true},
	{"send 0:6:this try\\n\n" + id + "send -1:Access denied\\n\nexpecteof\n", "Access denied", true},
	{"send 0:6:this try\\n\n" + id + "send -1\nexpecteof\n", "Unknown MSQL error", true},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.script);
	std::strcpy(serverInfo, "earlier");
	protoInfo = 42;
	signal(SIGPIPE, SIG_IGN);
	FakeServer srv(FakeServer::Unix, "accept\n" + c.script, 3000);
	EXPECT_EQ(msqltest::connectTo(srv), -1);
	EXPECT_EQ(std::string(msqlErrMsg), c.message);
	EXPECT_EQ(std::string(msqlGetServerInfo()), c.infoWritten ? "this try" : "earlier");
	EXPECT_EQ(msqlGetProtoInfo(), c.infoWritten ? 6 : 42);
	EXPECT_STREQ(msqlGetHostInfo(), "Localhost via UNIX socket");
	EXPECT_EQ(msqltest::pipeDisposition(), SIG_IGN);	// restored
	EXPECT_EQ(srv.finish(), "");
	EXPECT_TRUE(isClosed(curServerSock));
    }
}

TEST_F(Connect, LocalConnectFailuresBeforeTheHandshake)
{
    struct Case { std::string path; std::string message; };
    const Case cases[] = {
	{deadPath(), "Can't connect to local MSQL server"},
	{"", "Can't connect to local MSQL server"},
	// Cutting the path would connect somewhere else: refused whole.
	{"/tmp/" + std::string(120, 'p'), "Can't connect to local MSQL server (socket path longer than 107)"},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.path);
	signal(SIGPIPE, SIG_IGN);
	setenv("MSQL_UNIX_PORT", c.path.c_str(), 1);
	std::strcpy(msqlErrMsg, "left over");
	curServerSock = -7;
	EXPECT_EQ(msqlConnect(nullptr), -1);
	EXPECT_EQ(std::string(msqlErrMsg), c.message);
	EXPECT_EQ(msqltest::pipeDisposition(), SIG_IGN);	// never installed
	EXPECT_GE(curServerSock, 0);	// recorded before the connect, then closed
	EXPECT_TRUE(isClosed(curServerSock));
    }
}

TEST_F(Connect, TcpByDottedAddressAndByName)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
	SCOPED_TRACE(host);
	FakeServer srv(FakeServer::Tcp, "accept\ngreet\nexpect 1:\\n\nexpecteof\n", 3000);
	setenv("MSQL_TCP_PORT", std::to_string(srv.port()).c_str(), 1);
	int sock = msqlConnect(host);
	unsetenv("MSQL_TCP_PORT");
	ASSERT_GE(sock, 0) << msqlErrMsg;
	EXPECT_EQ(std::string(msqlGetHostInfo()), std::string(host) + " via TCP/IP");
	msqlClose(sock);
	EXPECT_EQ(srv.finish(), "");
    }
}

TEST_F(Connect, SigpipeDispositionAcrossConnections)
{
    // Each script serves one connection that is closed in order.
    const char *one = "accept\ngreet\nexpect 1:\\n\nexpecteof\n";
    signal(SIGPIPE, SIG_IGN);

    {	// connect A, close A, connect B, close B: restored after each close
	for (int i = 0; i < 2; i++) {
	    FakeServer srv(FakeServer::Unix, one, 3000);
	    int s = msqltest::connectTo(srv);
	    ASSERT_GE(s, 0);
	    msqlClose(s);
	    EXPECT_EQ(msqltest::pipeDisposition(), SIG_IGN);
	    EXPECT_EQ(srv.finish(), "");
	}
    }
    for (bool aFirst : {true, false}) {	// overlapping A and B, closed in either order
	SCOPED_TRACE(aFirst ? "close A first" : "close B first");
	signal(SIGPIPE, SIG_IGN);
	FakeServer a(FakeServer::Unix, one, 3000), b(FakeServer::Unix, one, 3000);
	int sa = msqltest::connectTo(a);
	int sb = msqltest::connectTo(b);
	ASSERT_GE(sa, 0);
	ASSERT_GE(sb, 0);
	msqlClose(aFirst ? sa : sb);
	msqlClose(aFirst ? sb : sa);
	EXPECT_EQ(msqltest::pipeDisposition(), &pipeHandler);
	EXPECT_EQ(a.finish(), "");
	EXPECT_EQ(b.finish(), "");
    }
    {	// A open, B fails after the handler was installed, or before it
	signal(SIGPIPE, SIG_IGN);
	FakeServer a(FakeServer::Unix, one, 3000);
	FakeServer b(FakeServer::Unix, "accept\nsend 0:5:x\nexpecteof\n", 3000);
	int sa = msqltest::connectTo(a);
	ASSERT_GE(sa, 0);
	EXPECT_EQ(msqltest::connectTo(b), -1);
	EXPECT_EQ(msqltest::pipeDisposition(), &pipeHandler);
	setenv("MSQL_UNIX_PORT", deadPath().c_str(), 1);
	EXPECT_EQ(msqlConnect(nullptr), -1);
	EXPECT_EQ(msqltest::pipeDisposition(), &pipeHandler);
	EXPECT_NE(curServerSock, sa);
	EXPECT_TRUE(isClosed(curServerSock));
	msqlClose(sa);
	EXPECT_EQ(a.finish(), "");
	EXPECT_EQ(b.finish(), "");
    }
    {	// a lost connection restores the disposition from before it
	signal(SIGPIPE, SIG_IGN);
	FakeServer srv(FakeServer::Unix, "accept\ngreet\nexpectany\nclose\n", 3000);
	int s = msqltest::connectTo(srv);
	ASSERT_GE(s, 0);
	EXPECT_EQ(msqlSelectDB(s, "x"), -1);
	EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
	EXPECT_EQ(msqltest::pipeDisposition(), SIG_IGN);
	EXPECT_TRUE(isClosed(s));
	EXPECT_EQ(srv.finish(), "");
    }
}

TEST_F(Connect, BrokenPipeOnAPeerClosedUnixSocket)
{
    for (bool byQuery : {true, false}) {
	SCOPED_TRACE(byQuery ? "query" : "close");
	signal(SIGPIPE, SIG_DFL);	// an unhandled SIGPIPE would end the test run
	FakeServer srv(FakeServer::Unix, "accept\ngreet\nclose\n", 3000);
	int s = msqltest::connectTo(srv);
	ASSERT_GE(s, 0);
	ASSERT_EQ(srv.finish(), "");	// the server's end is gone now
	std::strcpy(msqlErrMsg, "kept");
	if (byQuery) {
	    EXPECT_EQ(msqlQuery(s, "select 1"), -1);
	    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
	} else {
	    msqlClose(s);
	    EXPECT_STREQ(msqlErrMsg, "kept");
	}
	EXPECT_TRUE(isClosed(s));
	EXPECT_EQ(msqltest::pipeDisposition(), SIG_DFL);
    }
}

TEST_F(Connect, StrayBrokenPipeClosesNoDescriptor)
{
    // Two overlapping connections leave the handler installed after both
    // are closed, while the last socket number is free for reuse.
    const char *one = "accept\ngreet\nexpect 1:\\n\nexpecteof\n";
    FakeServer a(FakeServer::Unix, one, 3000), b(FakeServer::Unix, one, 3000);
    int sa = msqltest::connectTo(a);
    int sb = msqltest::connectTo(b);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    msqlClose(sa);
    msqlClose(sb);
    ASSERT_EQ(a.finish(), "");
    ASSERT_EQ(b.finish(), "");
    ASSERT_EQ(msqltest::pipeDisposition(), &pipeHandler);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int reused = dup2(p[1], curServerSock);	// the old number, now someone else's
    ASSERT_EQ(reused, curServerSock);
    close(p[0]);
    // A write of the process outside the library breaks.
    char c = 'x';
    EXPECT_EQ(write(p[1], &c, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(isClosed(reused));
    close(reused);
    close(p[1]);
}

TEST_F(Connect, BrokenPipeOnAnotherConnectionClosesOnlyThatOne)
{
    // Listings and administration calls don't record their socket, so the
    // current one is B's while A's write breaks: A is closed, B stays usable.
    struct Case { const char *name; bool (*fails)(int sock); };
    const Case cases[] = {
	{"listing", [](int s) { return msqlListDBs(s) == nullptr; }},
	{"administration", [](int s) { return msqlCreateDB(s, "x") == -1; }},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	signal(SIGPIPE, SIG_DFL);	// an unhandled SIGPIPE would end the test run
	FakeServer a(FakeServer::Unix, "accept\ngreet\nclose\n", 3000);
	FakeServer b(FakeServer::Unix,
	    "accept\ngreet\nexpect 2:db\\n\nsend 0:\nexpect 1:\\n\nexpecteof\n", 3000);
	int sa = msqltest::connectTo(a);
	int sb = msqltest::connectTo(b);
	ASSERT_GE(sa, 0);
	ASSERT_GE(sb, 0);
	ASSERT_EQ(a.finish(), "");	// A's server end is gone
	ASSERT_EQ(curServerSock, sb);
	EXPECT_TRUE(c.fails(sa));
	EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
	EXPECT_TRUE(isClosed(sa));
	EXPECT_FALSE(isClosed(sb));
	EXPECT_EQ(msqlSelectDB(sb, "db"), 0) << msqlErrMsg;
	msqlClose(sb);
	EXPECT_EQ(b.finish(), "");
    }
}

TEST_F(Connect, CloseSendsOnlyTheQuitRequestAndKeepsTheErrorText)
{
    // The server speaks out of turn before the quit: msqlClose must not
    // wait for or read anything, so the payload area keeps the request.
    FakeServer srv(FakeServer::Unix,
	"accept\ngreet\nsend 0:unasked\nexpect 1:\\n\nexpecteof\n", 3000);
    int s = msqltest::connectTo(srv);
    ASSERT_GE(s, 0);
    struct pollfd p = {s, POLLIN, 0};
    // The packet is there to be read: on the socket, or already in the
    // socket's read-ahead buffer when that is on.
    ASSERT_TRUE(readAheadHeld(s) > 0 || poll(&p, 1, 3000) == 1);
    std::strcpy(msqlErrMsg, "earlier failure");
    msqlClose(s);
    EXPECT_STREQ(msqlErrMsg, "earlier failure");
    EXPECT_STREQ(packet, "1:\n");
    EXPECT_TRUE(isClosed(s));
    EXPECT_EQ(srv.finish(), "");
}

// ---- child processes: traces, standard error, the user database ----

struct DebugCase {
    const char *value;	// "!" leaves ZOZIROD_DEBUG unset
    std::string lines;	// between the banners
    int level;
};

TEST(Traces, ZozirodDebugIsReadOnceAtTheFirstConnect)
{
    const DebugCase cases[] = {
	{"!", "", 0},
	{"", "", 0},
	{"msql_api", "Debug level : api\n", DEBUG_API},
	{"msql_query:msql_malloc", "Debug level : query\nDebug level : malloc\n", DEBUG_QUERY | DEBUG_MALLOC},
	{"::msql_query:::msql_malloc:", "Debug level : query\nDebug level : malloc\n", DEBUG_QUERY | DEBUG_MALLOC},
	{"msql_malloc:msql_query", "Debug level : malloc\nDebug level : query\n", DEBUG_QUERY | DEBUG_MALLOC},
	{"MSQL_API", "", 0},
	{"msql_query,msql_api", "", 0},
	{"msql_api:msql_api", "Debug level : api\nDebug level : api\n", DEBUG_API},
	{"msql_apix:xmsql_api:msql_api ", "", 0},
    };
    for (const DebugCase &c : cases) {
	SCOPED_TRACE(c.value);
	ChildResult r = runChild({{"ZOZIROD_DEBUG", c.value}, {"MSQL_UNIX_PORT", deadPath()}}, [] {
	    msqlConnect(nullptr);
	    int level = debugLevel;
	    std::printf("--\n");
	    // Changing the variable later has no effect, nor does a second connect.
	    setenv("ZOZIROD_DEBUG", "msql_api:msql_query:msql_malloc", 1);
	    msqlConnect(nullptr);
	    return level == debugLevel ? level : 99;
	});
	EXPECT_EQ(r.status, c.level);
	std::string expected = std::string(c.value) == "!" ? "" : kBannerOpen + c.lines + kBannerClose;
	if (c.level & DEBUG_API) {
	    expected += "[libmsql] Server name = NULL.  Using UNIX sock(" + deadPath() + ")\n";
	}
	expected += "--\n";
	if (c.level & DEBUG_API) {
	    expected += "[libmsql] Server name = NULL.  Using UNIX sock(" + deadPath() + ")\n";
	}
	EXPECT_EQ(r.out, expected);
	EXPECT_EQ(r.err, "");
    }
}

TEST(Traces, TcpConnectAndCloseInOrder)
{
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api"}}, [] {
	FakeServer srv(FakeServer::Tcp, "accept\ngreet\nexpect 1:\\n\nexpecteof\n", 3000);
	// A port of 65536 or more connects modulo 65536; the trace shows it whole.
	std::string port = std::to_string(srv.port() + 65536);
	setenv("MSQL_TCP_PORT", port.c_str(), 1);
	int s = msqlConnect("127.0.0.1");
	if (s < 0) return 1;
	std::printf("SOCK=%d port %s\n", s, port.c_str());
	msqlClose(s);
	return srv.finish().empty() ? 0 : 2;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    int sock = -1, port = -1;
    size_t at = r.out.find("SOCK=");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "SOCK=%d port %d", &sock, &port), 2);
    std::string s = std::to_string(sock);
    EXPECT_EQ(r.out, kBannerOpen + "Debug level : api\n" + kBannerClose
	+ "[libmsql] Server name = 127.0.0.1.  Using TCP sock (" + std::to_string(port) + ")\n"
	+ "[libmsql] Connection socket = " + s + "\n"
	+ "[libmsql] mSQL protocol version - API=6, server=6\n"
	+ "[libmsql] Server greeting = 'fake server\n'\n"
	+ "SOCK=" + s + " port " + std::to_string(port) + "\n"
	+ "[libmsql] Server socket (" + s + ") closed\n");
}

TEST(Traces, HandshakeFailuresCloseThroughCloseServer)
{
    // After the handler is installed every failure ends the connection
    // with its trace; the protocol and greeting lines come only once the
    // version is accepted, the greeting line only with server information.
    const std::string id = "expect " + loginName() + "\\n\n";
    struct Case { std::string script; std::vector<std::string> middle; bool connects; };
    const std::string proto = "[libmsql] mSQL protocol version - API=6, server=6\n";
    // The information keeps its newline in the trace, so it takes two lines.
    const std::string greeting = "[libmsql] Server greeting = 'srv\n", quote = "'\n";
    const Case cases[] = {
	{"close\n", {}, false},
	{"send 0:5:old\\n\nexpecteof\n", {}, false},
	{"send -1:denied\\n\nexpecteof\n", {}, false},
	{"send 0\nexpecteof\n", {}, false},
	{"send 0:6:srv\\n\n" + id + "close\n", {proto, greeting, quote}, false},
	{"send 0:6:srv\\n\n" + id + "send -1:no\nexpecteof\n", {proto, greeting, quote}, false},
	{"send 0:6\n" + id + "send 0:\nexpect 1:\\n\nexpecteof\n", {proto}, true},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.script);
	ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api"}}, [&c] {
	    FakeServer srv(FakeServer::Unix, "accept\n" + c.script, 3000);
	    int s = msqltest::connectTo(srv);
	    std::printf("SOCK=%d\n", s >= 0 ? s : curServerSock);
	    if (s >= 0) msqlClose(s);
	    return srv.finish().empty() ? (s >= 0 ? 0 : 1) : 2;
	});
	ASSERT_EQ(r.status, c.connects ? 0 : 1) << r.out;
	size_t at = r.out.find("SOCK=");
	ASSERT_NE(at, std::string::npos) << r.out;
	std::string sock = std::to_string(std::atoi(r.out.c_str() + at + 5));
	size_t from = r.out.find("[libmsql] Server name = NULL.");
	ASSERT_NE(from, std::string::npos) << r.out;
	std::vector<std::string> got = msqltest::lines(r.out.substr(from));
	std::vector<std::string> want = {got[0], "[libmsql] Connection socket = " + sock + "\n"};
	want.insert(want.end(), c.middle.begin(), c.middle.end());
	if (c.connects) want.push_back("SOCK=" + sock + "\n");
	want.push_back("[libmsql] Server socket (" + sock + ") closed\n");
	if (!c.connects) want.push_back("SOCK=" + sock + "\n");
	EXPECT_EQ(got, want);
    }
}

TEST(Traces, DefaultSocketPath)
{
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api"}, {"MSQL_UNIX_PORT", "!"}}, [] {
	msqlConnect(nullptr);
	return std::strcmp(msqlGetHostInfo(), "Localhost via UNIX socket") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[libmsql] Server name = NULL.  Using UNIX sock(/tmp/msql.sock)\n"),
	      std::string::npos) << r.out;
}

TEST(Traces, BrokenPipeDuringAQuery)
{
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api"}}, [] {
	FakeServer srv(FakeServer::Unix, "accept\ngreet\nclose\n", 3000);
	int s = msqltest::connectTo(srv);
	if (s < 0 || !srv.finish().empty()) return 1;
	std::printf("SOCK=%d\n", s);
	int q = msqlQuery(s, "select 1");
	std::printf("%d %s\n", q, msqlErrMsg);
	return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    size_t at = r.out.find("SOCK=");
    ASSERT_NE(at, std::string::npos);
    std::string s = std::to_string(std::atoi(r.out.c_str() + at + 5));
    std::string tail = r.out.substr(r.out.find('\n', at) + 1);
    EXPECT_EQ(tail, "[libmsql] Hit by pipe signal\n"
		    "[libmsql] Server socket (" + s + ") closed\n"
		    "[libmsql] Server socket (" + s + ") closed\n"
		    "-1 MSQL server has gone away\n");
}

TEST(Traces, FailedTcpConnectsReportOnStandardErrorOnlyWhenRefused)
{
    int port = deadPort();
    ChildResult refused = runChild({{"MSQL_TCP_PORT", std::to_string(port)}}, [] {
	signal(SIGPIPE, SIG_IGN);
	curServerSock = -7;
	int s = msqlConnect("127.0.0.1");
	// The socket was recorded, then closed; the disposition is untouched.
	std::printf("%d|%s|%s|%d|%d", s, msqlErrMsg, msqlGetHostInfo(),
		    curServerSock >= 0 && isClosed(curServerSock),
		    msqltest::pipeDisposition() == SIG_IGN);
	return 0;
    });
    EXPECT_EQ(refused.out, "-1|Can't connect to MSQL server on 127.0.0.1|127.0.0.1 via TCP/IP|1|1");
    EXPECT_EQ(refused.err.rfind("Connect: ", 0), 0u) << refused.err;

    // A port setting without digits reads as 0, as atoi reads it.
    ChildResult noDigits = runChild({{"MSQL_TCP_PORT", "abc"}, {"ZOZIROD_DEBUG", "msql_api"}}, [] {
	return msqlConnect("127.0.0.1") == -1 ? 0 : 1;
    });
    EXPECT_EQ(noDigits.status, 0);
    EXPECT_NE(noDigits.out.find("[libmsql] Server name = 127.0.0.1.  Using TCP sock (0)\n"),
	      std::string::npos) << noDigits.out;

    // A name that can't be resolved, long enough to be cut in every text
    // that holds it.  Its labels are too long to be looked up, and the
    // child has no network besides, so no lookup leaves the machine.
    std::string host(150, 'h');
    ChildResult unknown = runChild({}, [&host] {
	(void) unshare(CLONE_NEWNET);
	signal(SIGPIPE, SIG_IGN);
	int s = msqlConnect(host.c_str());
	std::printf("%d|%s|%s|%d", s, msqlErrMsg, msqlGetHostInfo(),
		    msqltest::pipeDisposition() == SIG_IGN);
	return 0;
    });
    std::string errText = ("Unknown MSQL Server Host (" + host + ")").substr(0, 159);
    std::string hostText = (host + " via TCP/IP").substr(0, 79);
    EXPECT_EQ(unknown.out, "-1|" + errText + "|" + hostText + "|1");
    EXPECT_EQ(unknown.err, "");
}

TEST(Traces, TcpPortChoice)
{
    // Default, then the services entry, then MSQL_TCP_PORT as atoi reads
    // it.  The host can't be resolved, so nothing is connected to.
    struct servent *serv = getservbyname("msql", "tcp");
    std::string byDefault = std::to_string(serv ? ntohs(static_cast<uint16_t>(serv->s_port)) : 4333);
    struct Case { const char *setting; std::string port; };
    const Case cases[] = {
	{"!", byDefault}, {"12", "12"}, {"  +77x", "77"}, {"abc", "0"}, {"", "0"}, {"-5", "-5"},
	{"70000", "70000"}, {"99999999999", "2147483647"},
    };
    std::string host(150, 'h');
    for (const Case &c : cases) {
	SCOPED_TRACE(c.setting);
	ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api"}, {"MSQL_TCP_PORT", c.setting}}, [&host] {
	    (void) unshare(CLONE_NEWNET);
	    return msqlConnect(host.c_str()) == -1 ? 0 : 1;
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("[libmsql] Server name = " + host + ".  Using TCP sock (" + c.port + ")\n"),
		  std::string::npos) << r.out;
    }
}

TEST(Traces, NoSocketToBeHad)
{
    // With no descriptor left, neither kind of socket can be created: the
    // attempt is described in hostInfo, and nothing else changes.
    struct Case { const char *host; const char *message; const char *hostInfo; };
    const Case cases[] = {
	{nullptr, "Can't create UNIX socket", "Localhost via UNIX socket"},
	{"127.0.0.1", "Can't create IP socket", "127.0.0.1 via TCP/IP"},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.message);
	ChildResult r = runChild({{"MSQL_UNIX_PORT", deadPath()}}, [&c] {
	    signal(SIGPIPE, SIG_IGN);
	    curServerSock = -7;
	    int lowest = dup(0);
	    close(lowest);
	    struct rlimit lim;
	    getrlimit(RLIMIT_NOFILE, &lim);
	    lim.rlim_cur = static_cast<rlim_t>(lowest);
	    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;
	    int s = msqlConnect(c.host);
	    std::printf("%d|%s|%s|%d|%d", s, msqlErrMsg, msqlGetHostInfo(), curServerSock,
			msqltest::pipeDisposition() == SIG_IGN);
	    return 0;
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::string("-1|") + c.message + "|" + c.hostInfo + "|-7|1");
	EXPECT_EQ(r.err, "");
    }
}

TEST(Traces, EffectiveUserWithoutAnEntrySendsNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs to change its effective user";
    uid_t nobody = 54321;
    while (getpwuid(nobody) != nullptr) nobody++;
    ChildResult r = runChild({}, [nobody] {
	FakeServer srv(FakeServer::Tcp, "accept\nsend 0:6:srv\\n\nexpecteof\n", 3000);
	setenv("MSQL_TCP_PORT", std::to_string(srv.port()).c_str(), 1);
	if (seteuid(nobody) != 0) return 3;
	int s = msqlConnect("127.0.0.1");
	std::printf("%d|%s|%s|%d", s, msqlErrMsg, msqlGetServerInfo(), msqlGetProtoInfo());
	if (seteuid(0) != 0) return 4;
	return srv.finish().empty() ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-1|Can't find your username. Who are you?|srv|6");
}

// Runs one FreshProcess test in a new process of this binary.
ChildResult runFresh(const std::string &name)
{
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return runChild({{"MSQL_TEST_FRESH", "1"}}, [&] {
	std::string filter = "--gtest_filter=FreshProcess." + name;
	execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char *>(nullptr));
	return 127;
    });
}

TEST(FreshProcess, InfoBeforeAnyConnection)
{
    if (!std::getenv("MSQL_TEST_FRESH")) {
	ChildResult r = runFresh("InfoBeforeAnyConnection");
	EXPECT_EQ(r.status, 0) << r.out;
	return;
    }
    EXPECT_EQ(msqlGetProtoInfo(), 0);
    EXPECT_STREQ(msqlGetServerInfo(), "");
    EXPECT_STREQ(msqlGetHostInfo(), "");
    EXPECT_STREQ(msqlErrMsg, "");
    EXPECT_EQ(packet, nullptr);
}

}  // namespace
