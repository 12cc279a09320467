// net_test.cpp --
//
//	Packet framing: the exact bytes writePkt sends, and readPkt's
//	reassembly, size limit, odd headers and failures, against a peer
//	that writes exactly the scripted bytes.

#include "testutil.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using fakesrv::FakeServer;

namespace {

// Opens a plain stream socket to the scripted server without going through msqlConnect, so there
// is no handshake and readPkt meets the scripted bytes from the first one on. Returns -1 if the
// connect fails. Otherwise the caller owns the descriptor and must close it.
int rawConnect(const FakeServer &srv)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, srv.path().c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
	close(fd);
	return -1;
    }
    return fd;
}

// Gives each test freshly initialised packet buffers and no read time-out. Tests that want a
// time-out set readTimeoutMs themselves, and TearDown puts it back to 0 even when an ASSERT ended
// the test early.
class Net : public msqltest::Lib {
protected:
    void SetUp() override
    {
	msqltest::Lib::SetUp();
	initNet();
	readTimeoutMs = 0;
    }
    void TearDown() override
    {
	readTimeoutMs = 0;
	// A test that stops early may leave its alarm pending; cancelling it here keeps SIGALRM from
	// arriving in a later test.
	alarm(0);
	msqltest::Lib::TearDown();
    }
};

// What writePkt puts on the wire for the text at packet.
std::string wireBytes(const std::string &text)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The text may be at most MAX_PACKET_PAYLOAD bytes long, since the zero stored after it needs
    // one more byte of the buffer.
    std::memcpy(packet, text.data(), text.size());
    packet[text.size()] = '\0';
    // Nothing reads the other end until writePkt has returned, so header and text together must
    // fit into the socket's buffer.
    EXPECT_EQ(writePkt(sv[0]), 0);
    // Closing the sending end is what ends the read loop below: once the bytes are drained, read
    // returns 0.
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return out;
}

TEST_F(Net, WritePktSendsHeaderAndTextUpToItsFirstZero)
{
    // The literal is split because "\0" followed directly by "1" would be read as one octal
    // escape. The explicit length 7 (4 header bytes, 3 of text) keeps the zeros in the string.
    EXPECT_EQ(wireBytes("1:\n"), std::string("\x03\0\0\0" "1:\n", 7));
    EXPECT_EQ(wireBytes(""), std::string("\0\0\0\0", 4));
    // Six bytes are put at packet, but the length is taken up to the first zero, so the header
    // says 3 and "bc" is not sent.
    EXPECT_EQ(wireBytes(std::string("2:a\0bc", 6)), std::string("\x03\0\0\0" "2:a", 7));
    // 32768 is 0x8000, and the header carries the low byte first: 00 80 00 00.
    std::string big(MAX_PACKET_PAYLOAD, 'z');
    EXPECT_EQ(wireBytes(big), std::string("\x00\x80\0\0", 4) + big);
}

TEST_F(Net, WritePktFailsOnAClosedPeer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // With the signal ignored, the write to the closed peer fails with an error instead of ending
    // the test run.
    signal(SIGPIPE, SIG_IGN);
    std::strcpy(packet, "1:\n");
    EXPECT_EQ(writePkt(sv[0]), -1);
    EXPECT_EQ(writingSock, -1);
    close(sv[0]);
}

struct ReadCase {
    const char *name;
    const char *script;	// after "accept\n"
    // What readPkt returns: the payload length, a negative header value unchanged, or -1 on
    // failure. A header of FF FF FF FF therefore looks the same as a lost peer.
    int result;
    std::string text;	// what packet holds afterwards, up to its zero
};

TEST_F(Net, ReadPktAssemblesAndRefuses)
{
    const ReadCase cases[] = {
	{"whole", "send 0:6:x\n", 5, "0:6:x"},
	{"header in two pieces, payload in many",
	 "sendraw 05\nsleep 20\nsendraw 00 00 00\nsendraw 68 65\nsleep 10\nsendraw 6C\n"
	 "sleep 10\nsendraw 6C 6F\n", 5, "hello"},
	{"split packet", "sendsplit 1 abcdef\n", 6, "abcdef"},
	{"empty packet", "sendraw 00 00 00 00\n", 0, ""},
	{"largest negative", "sendraw 00 00 00 80\n", INT_MIN, ""},
	{"minus one", "sendraw FF FF FF FF\n", -1, ""},
	{"zero bytes inside", "send a\\x00b\n", 3, "a"},
	{"peer gone after 2 header bytes", "sendraw 05 00\nclose\n", -1, ""},
	{"peer gone inside the payload", "sendraw 05 00 00 00 61 62\nclose\n", -1, ""},
	{"peer gone before anything", "close\n", -1, ""},
    };
    for (const ReadCase &c : cases) {
	SCOPED_TRACE(c.name);
	FakeServer srv(FakeServer::Unix, std::string("accept\n") + c.script, 3000);
	int fd = rawConnect(srv);
	ASSERT_GE(fd, 0);
	// Filling the area with 'x' first shows that readPkt itself ends the text with a zero; even
	// the empty packet must store one.
	std::memset(packet, 'x', MAX_PACKET_PAYLOAD + 1);
	// The length of the last packet sent stays in the length area: an
	// incoming length is assembled elsewhere.
	std::memcpy(packetBuf, "\x03\0\0\0", 4);
	int r = readPkt(fd);
	EXPECT_EQ(r, c.result);
	EXPECT_EQ(std::memcmp(packetBuf, "\x03\0\0\0", 4), 0);
	if (c.result >= 0) {
	    EXPECT_EQ(std::string(packet), c.text);
	}
	// Only the packet with a zero inside has length 3. The string comparison above stops at that
	// zero, so the bytes behind it are compared here.
	if (c.result == 3) {
	    EXPECT_EQ(std::memcmp(packet, "a\0b\0", 4), 0);
	}
	close(fd);
	EXPECT_EQ(srv.finish(), "");
    }
}

TEST_F(Net, ReadPktTakesTheLargestPacketAndRefusesOneMore)
{
    std::string full(MAX_PACKET_PAYLOAD, 'p');
    // The second header is 0x8001, or 32769, one more than the limit. No payload follows it, as
    // the length alone must be enough to refuse the packet.
    FakeServer srv(FakeServer::Unix, "accept\nsend " + full + "\nsendraw 01 80 00 00\n", 3000);
    int fd = rawConnect(srv);
    ASSERT_GE(fd, 0);
    std::memset(packetBuf, 'x', sizeof packetBuf);
    EXPECT_EQ(readPkt(fd), MAX_PACKET_PAYLOAD);
    EXPECT_EQ(packet[MAX_PACKET_PAYLOAD], '\0');
    // The zero after a largest payload lands on the very last byte of packetBuf, so a longer
    // payload would have no room.
    EXPECT_EQ(&packet[MAX_PACKET_PAYLOAD], &packetBuf[sizeof packetBuf - 1]);
    EXPECT_EQ(std::string(packet), full);

    testing::internal::CaptureStderr();
    EXPECT_EQ(readPkt(fd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Packet too large (32769)\n");
    close(fd);
    EXPECT_EQ(srv.finish(), "");
}

// Clearing the payload area leaves every one of its first 32768 bytes
// zero, whatever the exchanges before left there, although it writes
// only the part they can have touched.
TEST_F(Net, ClearPayloadZeroesWhatEveryExchangeLeft)
{
    struct Case {
	const char *name;
	std::vector<int> replies;	// payload sizes read, in order
	std::string request;		// then formatted at packet
	bool sent;			// and sent, or followed by initNet
    };
    const Case cases[] = {
	{"largest reply, then smaller ones", {MAX_PACKET_PAYLOAD, 10, 0}, "", true},
	{"small, large, small replies", {5, 20000, 3}, "", true},
	{"a long request sent", {}, "3:" + std::string(30000, 'q') + "\n", true},
	{"a text never sent, then a new connection", {}, std::string(MAX_PACKET_PAYLOAD, 'u'), false},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	initNet();
	clearPayload();
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	for (int n : c.replies) {
	    std::string pkt(4, '\0');
	    // The length goes into the first four bytes as a header; 20000 is 0x4E20, giving 20 4E 00
	    // 00.
	    intToBuf(&pkt[0], n);
	    pkt += std::string((size_t) n, 'r');
	    ASSERT_EQ(write(sv[1], pkt.data(), pkt.size()), (ssize_t) pkt.size());
	    ASSERT_EQ(readPkt(sv[0]), n);
	}
	if (!c.request.empty()) {
	    // The request is placed at packet directly, as a caller formatting one would do. Both ways
	    // on from here, sending it or starting over with initNet, must let clearPayload wipe all
	    // of it.
	    std::memcpy(packet, c.request.data(), c.request.size());
	    packet[c.request.size()] = '\0';
	    if (c.sent) {
		ASSERT_EQ(writePkt(sv[0]), 0);
	    } else {
		initNet();
	    }
	}
	clearPayload();
	EXPECT_EQ(std::count(packet, packet + MAX_PACKET_PAYLOAD, '\0'), MAX_PACKET_PAYLOAD);
	close(sv[0]);
	close(sv[1]);
    }
}

TEST_F(Net, FailedReadsCancelTheAlarmTimerOthersLeaveIt)
{
    // A lost peer or an oversized length cancels the caller's alarm. A negative length does not,
    // although readPkt returns a negative value there too.
    struct Case { const char *script; bool cancels; };
    const Case cases[] = {
	{"close\n", true},
	{"sendraw 01\nclose\n", true},
	{"sendraw 01 80 00 00\n", true},
	{"sendraw 02 00 00 00 61\nclose\n", true},
	{"sendraw FF FF FF FF\n", false},
	{"sendraw 00 00 00 00\n", false},
	{"send ok\n", false},
    };
    signal(SIGALRM, SIG_IGN);
    for (const Case &c : cases) {
	SCOPED_TRACE(c.script);
	FakeServer srv(FakeServer::Unix, std::string("accept\n") + c.script, 3000);
	int fd = rawConnect(srv);
	ASSERT_GE(fd, 0);
	// 100 seconds is far longer than the read takes, so the alarm doesn't fire. The later alarm(0)
	// returns the seconds left, which is 0 only if readPkt has already cancelled it.
	alarm(100);
	// The oversized packet makes readPkt print a message; it is captured and dropped to keep the
	// test output readable.
	testing::internal::CaptureStderr();
	readPkt(fd);
	testing::internal::GetCapturedStderr();
	unsigned left = alarm(0);
	EXPECT_EQ(left == 0, c.cancels) << left;
	close(fd);
	EXPECT_EQ(srv.finish(), "");
    }
    signal(SIGALRM, SIG_DFL);
}

TEST_F(Net, ReadTimeOutFailsASilentPeer)
{
    // Two of the four header bytes arrive, then 600 ms of silence against a limit of 150 ms: the
    // time-out has to work in the middle of a header as well.
    FakeServer srv(FakeServer::Unix, "accept\nsendraw 05 00\nsleep 600\n", 3000);
    int fd = rawConnect(srv);
    ASSERT_GE(fd, 0);
    readTimeoutMs = 150;
    EXPECT_EQ(readPkt(fd), -1);
    close(fd);
    EXPECT_EQ(srv.finish(), "");
}

TEST_F(Net, ReadTimeOutLetsAPacketInPiecesThrough)
{
    // The second piece holds the last three header bytes and the first payload byte, so the pieces
    // don't line up with the header's end. Each pause is far below the 2000 ms limit.
    FakeServer srv(FakeServer::Unix, "accept\nsendraw 03\nsleep 30\nsendraw 00 00 00 61\nsleep 30\nsendraw 62 63\n", 3000);
    int fd = rawConnect(srv);
    ASSERT_GE(fd, 0);
    readTimeoutMs = 2000;
    EXPECT_EQ(readPkt(fd), 3);
    EXPECT_STREQ(packet, "abc");
    close(fd);
    EXPECT_EQ(srv.finish(), "");
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt a blocking
// read.
void ignoreSignal(int) {}

TEST_F(Net, ASignalFailsABlockingReadButNotAWaitForTheTimeOut)
{
    // Without a time-out an interrupted read fails the packet; with one,
    // the wait for data is resumed and the packet still arrives whole.
    struct Case { int timeoutMs; int result; };
    const Case cases[] = {{0, -1}, {2000, 3}};
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignoreSignal;	// no SA_RESTART: the signal interrupts
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    for (const Case &c : cases) {
	SCOPED_TRACE(c.timeoutMs);
	FakeServer srv(FakeServer::Unix, "accept\nsleep 300\nsend abc\n", 3000);
	int fd = rawConnect(srv);
	ASSERT_GE(fd, 0);
	readTimeoutMs = c.timeoutMs;
	struct itimerval t;
	std::memset(&t, 0, sizeof t);
	// A single shot after 30 ms, as the interval stays zero. It hits while readPkt is waiting,
	// since the server sends only after 300 ms.
	t.it_value.tv_usec = 30000;
	ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
	EXPECT_EQ(readPkt(fd), c.result);
	if (c.result > 0) {
	    EXPECT_STREQ(packet, "abc");
	}
	EXPECT_EQ(srv.finish(), "");	// the socket stays open until the server is done
	close(fd);
    }
    sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
