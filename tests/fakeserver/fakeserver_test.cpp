// fakeserver_test.cpp --
//
//	The scripted peer must itself be trustworthy: a peer that let a wrong
//	byte pass would make every client test worthless.  These tests drive
//	it with a raw socket client.

#include "fakeserver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectUnix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Stopping one byte short of the zeroed array keeps the terminator. A path that does not fit
    // would be cut and name another socket.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
	close(fd);
	return -1;
    }
    return fd;
}

// Frames a payload with its length in four bytes, lowest first: "1:\n" becomes 03 00 00 00
// followed by its three bytes.
std::string packet(const std::string &payload)
{
    std::string h(4, '\0');
    for (int i = 0; i < 4; i++) h[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return h + payload;
}

// A short write counts as a failure. The assertion returns from this helper only, so the calling
// test goes on.
void writeAll(int fd, const std::string &b)
{
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// Collects bytes until the peer closes or a read fails, so it blocks for as long as the server
// keeps the connection open.
std::string readAll(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(FakeServerScript, EscapesAndSteps)
{
    // The explicit length 6 is needed because the expected text holds a zero byte, where a plain
    // literal would end.
    EXPECT_EQ(fakesrv::unescape("a\\n\\t\\\\\\x00\\x3A"), std::string("a\n\t\\\0:", 6));
    EXPECT_THROW(fakesrv::unescape("\\q"), std::runtime_error);
    EXPECT_THROW(fakesrv::unescape("\\x4"), std::runtime_error);
    auto steps = fakesrv::parseScript("# c\naccept\nsend  two\nsendraw 03 00 00 00\nsendsplit 2 ab\nexpect\n");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[1].data, " two");	// one separator only: texts keep their blanks
    EXPECT_EQ(steps[2].data, std::string("\3\0\0\0", 4));
    EXPECT_EQ(steps[3].n, 2);
    EXPECT_EQ(steps[4].data, "");
    EXPECT_THROW(fakesrv::parseScript("bogus\n"), std::runtime_error);
    EXPECT_THROW(fakesrv::parseScript("sendraw 0\n"), std::runtime_error);
    EXPECT_THROW(fakesrv::parseScript("sendsplit 0 x\n"), std::runtime_error);
}

TEST(FakeServerRun, SendsExactBytesAndChecksWhatItReceives)
{
    // In the expect line, the doubled backslash leaves an escape for the script parser to decode,
    // while the plain newline ends the script line.
    fakesrv::FakeServer srv(fakesrv::FakeServer::Unix,
	"accept\nsend hi\nsendraw FF\nsendsplit 1 abc\nexpect 1:\\n\nexpecteof\n");
    int fd = connectUnix(srv.path());
    ASSERT_GE(fd, 0);
    writeAll(fd, packet("1:\n"));
    // Closing only the sending half satisfies expecteof and still lets the replies be read below.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), packet("hi") + "\xFF" + packet("abc"));
    close(fd);
    EXPECT_EQ(srv.finish(), "");
    ASSERT_EQ(srv.received().size(), 1u);
}

TEST(FakeServerRun, ReportsMismatchEarlyEofAndTimeout)
{
    struct Case { const char *script; std::string sent; const char *reason; };
    // Each case breaks off or deviates at another point. The last one sends 6 of 11 bytes: a
    // complete header announcing 7 payload bytes, then only two of them.
    const Case cases[] = {
	{"accept\nexpect 1:\\n\n", packet("2:\n"), "expected \"1:\\n\", got \"2:\\n\""},
	{"accept\nexpect x\n", "\1\0", "inside a packet header"},
	{"accept\nexpecteof\n", packet("x"), "expected the client to close"},
	{"accept\nexpect x\n", packet("toolong").substr(0, 6), "inside a packet payload"},
    };
    for (const Case &c : cases) {
	fakesrv::FakeServer unixSrv(fakesrv::FakeServer::Unix, c.script, 3000);
	int fd = connectUnix(unixSrv.path());
	ASSERT_GE(fd, 0);
	writeAll(fd, c.sent);
	// Ends the input, so that a partial packet is reported as such and not as a time-out.
	shutdown(fd, SHUT_WR);
	std::string why = unixSrv.finish();
	close(fd);
	EXPECT_NE(why.find(c.reason), std::string::npos) << c.script << " -> " << why;
    }
    // A server that never gets a client must give up by itself.
    fakesrv::FakeServer idle(fakesrv::FakeServer::Tcp, "accept\n", 300);
    EXPECT_NE(idle.finish().find("time-out"), std::string::npos);
}

// Runs fakemsqld with a script; returns its exit status and ready line.
int runDaemon(const std::string &script, std::string *ready, bool connectAndQuit)
{
    char dir[] = "/tmp/fakemsqld-test.XXXXXX";
    if (!mkdtemp(dir)) return -1;
    std::string scriptPath = std::string(dir) + "/script";
    std::string sock = std::string(dir) + "/sock";
    // The temporary stream is destroyed at the end of this statement, which writes the script out
    // before the daemon is started.
    std::ofstream(scriptPath) << script;
    std::string cmd = std::string(FAKEMSQLD_PATH) + " --unix " + sock + " --script "
		      + scriptPath + " --timeout 1 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = "";
    // Blocks until the daemon has printed its line, so the connection attempt below comes after
    // it. Without a line, *ready keeps its old value.
    if (p && std::fgets(line, sizeof line, p)) *ready = line;
    if (connectAndQuit) {
	int fd = connectUnix(sock);
	if (fd >= 0) {
	    std::string b = packet("1:\n");
	    (void) !write(fd, b.data(), b.size());
	    close(fd);
	}
    }
    // Waits for the daemon to end, so its files are removed only afterwards.
    int status = p ? pclose(p) : -1;
    unlink(scriptPath.c_str());
    rmdir(dir);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakeMsqld, ReadyLineAndExitStatus)
{
    std::string ready;
    EXPECT_EQ(runDaemon("accept\nexpect 1:\\n\nexpecteof\n", &ready, true), 0);
    // Searching backwards from position 0 can match only at the start, making this a prefix test
    // that ignores the random directory suffix.
    EXPECT_EQ(ready.rfind("ready unix /tmp/fakemsqld-test.", 0), 0u) << ready;
    EXPECT_NE(runDaemon("accept\nexpect 2:\\n\n", &ready, true), 0);
    EXPECT_NE(runDaemon("accept\n", &ready, false), 0);	// nobody came: time-out
}

}  // namespace
