// readahead_test.cpp --
//
//	The read-ahead buffers: which values of MSQL_READ_AHEAD switch one on,
//	what a socket with one and one without leave on the socket, packets
//	through buffers smaller than they are, a time-out inside a buffered
//	packet, and that no byte of a closed connection reaches the next one
//	that gets its descriptor number.

#include "testutil.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using fakesrv::FakeServer;

namespace {

// Sets an environment variable for a scope and puts the old value back
// (the suite also runs with MSQL_READ_AHEAD set by its registration).
class EnvValue {
public:
    EnvValue(const char *name, const char *value) : name_(name)
    {
	const char *old = getenv(name);
	had_ = old != nullptr;
	if (had_) {
	    old_ = old;
	}
	if (value != nullptr) {
	    setenv(name, value, 1);
	} else {
	    unsetenv(name);
	}
    }
    ~EnvValue()
    {
	if (had_) {
	    setenv(name_, old_.c_str(), 1);
	} else {
	    unsetenv(name_);
	}
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

std::string framed(const std::string &payload)
{
    std::string out(4, '\0');
    intToBuf(&out[0], (int) payload.size());
    return out + payload;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char ch : bytes) {
	snprintf(b, sizeof b, "%02x ", ch);
	out += b;
    }
    return out;
}

// What the socket itself still holds, without taking it.
std::string leftOnSocket(int fd)
{
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buf, (size_t) n) : "";
}

class ReadAhead : public msqltest::Lib {
protected:
    void TearDown() override
    {
	readTimeoutMs = 0;
	msqltest::Lib::TearDown();
    }
};

TEST_F(ReadAhead, OnlyAWholePositiveNumberOfBytesSwitchesItOn)
{
    struct Case { const char *value; bool on; };
    const Case cases[] = {
	{nullptr, false}, {"", false}, {"0", false}, {"000", false}, {"abc", false},
	{"64k", false}, {"-1", false}, {"+8", false}, {" 8", false}, {"8 ", false},
	{"1", true}, {"65536", true}, {"0100", true},
	{"99999999999999999999999", true},	// cut to the largest size
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.value ? c.value : "(unset)");
	FakeServer srv(FakeServer::Unix,
	    "accept\ngreet\nexpect 2:db\\n\nsend 0:\nexpect 1:\\n\nexpecteof\n", 3000);
	EnvValue setting("MSQL_READ_AHEAD", c.value);
	int s = msqltest::connectTo(srv);
	ASSERT_GE(s, 0) << msqlErrMsg;
	EXPECT_EQ(readAheadHeld(s) >= 0, c.on);
	EXPECT_EQ(msqlSelectDB(s, "db"), 0) << msqlErrMsg;
	msqlClose(s);
	EXPECT_EQ(readAheadHeld(s), -1) << "the buffer outlived msqlClose";
	EXPECT_EQ(srv.finish(), "");
    }
}

TEST_F(ReadAhead, EachConnectReadsTheSettingForItsOwnSocket)
{
    FakeServer a(FakeServer::Unix, "accept\ngreet\nexpect 1:\\n\nexpecteof\n", 3000);
    FakeServer b(FakeServer::Unix, "accept\ngreet\nexpect 1:\\n\nexpecteof\n", 3000);
    int sa, sb;
    {
	EnvValue on("MSQL_READ_AHEAD", "4096");
	sa = msqltest::connectTo(a);
    }
    {
	EnvValue off("MSQL_READ_AHEAD", nullptr);
	sb = msqltest::connectTo(b);
    }
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    EXPECT_GE(readAheadHeld(sa), 0);
    EXPECT_EQ(readAheadHeld(sb), -1);
    msqlClose(sa);
    msqlClose(sb);
    EXPECT_EQ(a.finish(), "");
    EXPECT_EQ(b.finish(), "");
}

// Three packets written at once: without a buffer readPkt takes exactly
// one packet's bytes from the socket (a header read and a payload read);
// with one, a single read takes them all and the next packets come out
// of the buffer.
TEST_F(ReadAhead, OneReadTakesWhatTheSocketHasOffTakesOnePacket)
{
    const std::string second = framed("second"), third = framed("3rd");
    for (size_t size : {(size_t) 0, (size_t) 4096}) {
	SCOPED_TRACE(size);
	initNet();
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	openReadAhead(sv[0], size);
	std::string all = framed("first") + second + third;
	ASSERT_EQ(write(sv[1], all.data(), all.size()), (ssize_t) all.size());
	ASSERT_EQ(readPkt(sv[0]), 5);
	EXPECT_STREQ(packet, "first");
	if (size == 0) {
	    EXPECT_EQ(readAheadHeld(sv[0]), -1);
	    EXPECT_EQ(leftOnSocket(sv[0]), second + third);
	} else {
	    EXPECT_EQ(readAheadHeld(sv[0]), (long) (second.size() + third.size()));
	    EXPECT_EQ(leftOnSocket(sv[0]), "");
	}
	close(sv[1]);	// what follows must come without the peer
	ASSERT_EQ(readPkt(sv[0]), 6);
	EXPECT_STREQ(packet, "second");
	ASSERT_EQ(readPkt(sv[0]), 3);
	EXPECT_STREQ(packet, "3rd");
	EXPECT_EQ(readPkt(sv[0]), -1);	// end of stream
	dropReadAhead(sv[0]);
	close(sv[0]);
    }
}

// Buffers smaller than a header, than a packet, and larger than all of
// it give exactly what the plain reads give: results, texts, the zero
// behind each payload.
TEST_F(ReadAhead, BuffersSmallerThanAPacketGiveWhatThePlainReadsGive)
{
    const std::string largest(MAX_PACKET_PAYLOAD, 'L');
    const std::vector<std::string> payloads = {
	largest, "", "abc", std::string("a\0b", 3), std::string(5000, 'm'), "z"};
    std::string stream;
    for (const std::string &p : payloads) {
	stream += framed(p);
    }
    stream += std::string("\xff\xff\xff\xff", 4);	// -1: no payload
    stream += framed("after");
    stream += std::string("\x01\x80\0\0", 4);		// 32769: too large
    for (size_t size : {(size_t) 1, (size_t) 3, (size_t) 4, (size_t) 5, (size_t) 100,
			(size_t) MAX_PACKET_PAYLOAD + 3, (size_t) 1 << 20}) {
	SCOPED_TRACE(size);
	initNet();
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	openReadAhead(sv[0], size);
	ASSERT_EQ(write(sv[1], stream.data(), stream.size()), (ssize_t) stream.size());
	for (const std::string &p : payloads) {
	    std::memset(packet, 'x', MAX_PACKET_PAYLOAD + 1);
	    ASSERT_EQ(readPkt(sv[0]), (int) p.size());
	    EXPECT_EQ(std::memcmp(packet, p.data(), p.size()), 0);
	    EXPECT_EQ(packet[p.size()], '\0');
	}
	EXPECT_EQ(readPkt(sv[0]), -1);
	EXPECT_STREQ(packet, "");
	EXPECT_EQ(readPkt(sv[0]), 5);
	EXPECT_STREQ(packet, "after");
	testing::internal::CaptureStderr();
	EXPECT_EQ(readPkt(sv[0]), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Packet too large (32769)\n");
	EXPECT_EQ(readAheadHeld(sv[0]), 0);
	dropReadAhead(sv[0]);
	close(sv[0]);
	close(sv[1]);
    }
}

// A packet whose header and first bytes came with the packet before it,
// and whose rest never comes: the time-out counts from the start of its
// readPkt and fails it, and the partial bytes are forgotten.
TEST_F(ReadAhead, ATimeOutInsideABufferedPacketFailsIt)
{
    FakeServer srv(FakeServer::Unix,
	"accept\nsendraw " + hex(framed("abc") + std::string("\x05\0\0\0" "de", 6))
	    + "\nsleep 2500\n", 6000);
    initNet();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, srv.path().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    openReadAhead(fd, 4096);
    readTimeoutMs = 200;
    ASSERT_EQ(readPkt(fd), 3);
    EXPECT_STREQ(packet, "abc");
    // The whole write came in one read: the next packet's beginning waits
    // in the buffer, not on the socket.
    EXPECT_EQ(readAheadHeld(fd), 6);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(readPkt(fd), -1);
    long ms = (long) std::chrono::duration_cast<std::chrono::milliseconds>(
	std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 2000) << "it waited for the server, not for the time-out";
    EXPECT_EQ(readAheadHeld(fd), 0);
    dropReadAhead(fd);
    close(fd);
    EXPECT_EQ(srv.finish(), "");
}

// Connection A's server sends an unasked packet together with its reply
// to the identification line, so A's buffer holds it when A ends.  B then
// gets A's descriptor number: its greeting and replies must be its own.
TEST_F(ReadAhead, NoByteOfAClosedConnectionReachesTheNextOnItsNumber)
{
    struct Case { const char *name; bool viaMsqlClose; };
    const Case cases[] = {{"closed by msqlClose", true}, {"closed by the caller", false}};
    EnvValue on("MSQL_READ_AHEAD", "4096");
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	FakeServer a(FakeServer::Unix,
	    "accept\nsend 0:6:a\\n\nexpectany\nsendraw " + hex(framed("0:\n") + framed("0:stale\n"))
		+ "\n" + (c.viaMsqlClose ? "expect 1:\\n\nexpecteof\n" : ""),
	    3000);
	FakeServer b(FakeServer::Unix,
	    "accept\ngreet\nexpect 3:select 1\\n\nsend 0:\\n\nexpect 1:\\n\nexpecteof\n", 3000);
	int sa = msqltest::connectTo(a);
	ASSERT_GE(sa, 0) << msqlErrMsg;
	// The unasked packet came in the read of the reply before it.
	for (int i = 0; i < 200 && readAheadHeld(sa) == 0 && leftOnSocket(sa).empty(); i++) {
	    usleep(10000);
	}
	ASSERT_TRUE(readAheadHeld(sa) > 0 || !leftOnSocket(sa).empty());
	if (c.viaMsqlClose) {
	    msqlClose(sa);
	} else {
	    close(sa);
	}
	EXPECT_EQ(a.finish(), "");
	// Every free number below sa taken, so that B's socket gets sa.
	std::vector<int> fillers;
	int d;
	while ((d = open("/dev/null", O_RDONLY)) >= 0 && d < sa) {
	    fillers.push_back(d);
	}
	if (d >= 0) {
	    close(d);	// sa itself, when nothing else took it
	}
	int sb = msqltest::connectTo(b);
	for (int d : fillers) {
	    close(d);
	}
	ASSERT_GE(sb, 0) << msqlErrMsg;
	ASSERT_EQ(sb, sa) << "the descriptor number was not reused";
	EXPECT_STREQ(msqlGetServerInfo(), "fake server");
	EXPECT_EQ(msqlQuery(sb, "select 1"), 0) << msqlErrMsg;
	msqlClose(sb);
	EXPECT_EQ(b.finish(), "");
    }
}

}  // namespace
