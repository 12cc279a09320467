// fakeserver.cpp --
//
//	The scripted peer's engine: script parsing, listening and the step
//	interpreter.  Every wait is bounded by one deadline for the whole run,
//	so a client that hangs or never connects makes the run fail instead of
//	hanging the test.

#include "fakeserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fakesrv {

namespace {

// Largest payload readPacket takes from a client, 32768 itself included. It is checked before the
// buffer is sized, so a garbled header cannot cause a huge allocation. Outgoing packets are not
// held to it.
constexpr int kMaxPayload = 32768;

using Clock = std::chrono::steady_clock;

// Takes both cases ('b' and 'B' give 11) and returns -1 for any other character, so callers test
// for a negative result.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// parseScript recognises an error that already carries its line number by the "script line"
// prefix, so the wording here and the test there must change together.
std::string lineError(int line, const std::string &what)
{
    return "script line " + std::to_string(line) + ": " + what;
}

// Accepts 0 to 1000000 and throws otherwise; the upper bound also keeps the cast to int lossless.
// Text after the number is refused, so "12x" fails.
int parseCount(const std::string &word, int line)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    // On an empty word strtol leaves end at the terminating zero, which looks like success, hence
    // the separate test. errno reports overflow only because it was cleared before the call.
    if (word.empty() || *end != '\0' || errno != 0 || v < 0 || v > 1000000) {
	throw std::runtime_error(lineError(line, "bad number '" + word + "'"));
    }
    return static_cast<int>(v);
}

// Blanks may stand anywhere, even between the two digits of one byte: "4 1" gives the single byte
// 0x41. high holds the first digit of a pair, or -1 between pairs.
std::string decodeHex(const std::string &hex, int line)
{
    std::string out;
    int high = -1;
    for (char c : hex) {
	if (c == ' ' || c == '\t') continue;
	int d = hexDigit(c);
	if (d < 0) throw std::runtime_error(lineError(line, "bad hex digit"));
	if (high < 0) {
	    high = d;
	} else {
	    out.push_back(static_cast<char>(high * 16 + d));
	    high = -1;
	}
    }
    if (high >= 0) throw std::runtime_error(lineError(line, "odd number of hex digits"));
    return out;
}

// Milliseconds left before the deadline, at least 0.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
	    deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (or has hung up); false on time-out.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
	struct pollfd p = {fd, POLLIN, 0};
	// The time left is worked out anew on each round, so interrupted waits do not extend the
	// deadline. With 0 left, poll still reports data that has already arrived.
	int r = poll(&p, 1, msLeft(deadline));
	if (r > 0) return true;
	if (r == 0) return false;
	if (errno != EINTR) return false;
    }
}

// Reads exactly n bytes.  Returns "" or a reason; *eofAt gets the number
// of bytes read when the peer closed early.
std::string readExact(int fd, char *buf, size_t n, Clock::time_point deadline,
		      size_t *got)
{
    *got = 0;
    // With n at 0 the loop is skipped and the read succeeds, which is how an empty payload passes.
    // After a failure *got keeps the partial count.
    while (*got < n) {
	// Waiting before each read keeps a blocking read from outlasting the deadline when the bytes
	// trickle in.
	if (!waitReadable(fd, deadline)) return "time-out";
	ssize_t r = read(fd, buf + *got, n - *got);
	if (r == 0) return "eof";
	if (r < 0) {
	    if (errno == EINTR) continue;
	    // A reset counts as a close too, so a client that drops the connection with data still
	    // unread also satisfies expecteof.
	    if (errno == ECONNRESET) return "eof";
	    return std::string("read: ") + std::strerror(errno);
	}
	*got += static_cast<size_t>(r);
    }
    return "";
}

std::string writeAll(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
	// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
	// peer into an error return; otherwise SIGPIPE could end the whole test process.
	ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
	if (w < 0) {
	    if (errno == EINTR) continue;
	    return std::string("write: ") + std::strerror(errno);
	}
	off += static_cast<size_t>(w);
    }
    return "";
}

// Encodes the payload length as four bytes, lowest first: 300 becomes 2C 01 00 00. readPacket
// decodes the same layout.
std::string header(size_t n)
{
    std::string h(4, '\0');
    for (int i = 0; i < 4; i++) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return h;
}

// Reads one packet's payload.  Returns "" or a reason.
std::string readPacket(int fd, Clock::time_point deadline, std::string *payload)
{
    char hdr[4];
    size_t got = 0;
    std::string err = readExact(fd, hdr, 4, deadline, &got);
    if (err == "eof") {
	// Closing between packets is told apart from closing partway through a header by whether any
	// byte came.
	return got == 0 ? "client closed the connection"
			: "client closed inside a packet header";
    }
    if (!err.empty()) return err + " waiting for a packet";
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // sum. The bytes 2C 01 00 00 give 44 + 256 = 300.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(hdr);
    // The top byte is shifted as unsigned to stay clear of the sign bit of int. A length with its
    // highest bit set turns negative here and is refused by the range test.
    int32_t n = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16)
				     | (static_cast<uint32_t>(b[3]) << 24));
    if (n < 0 || n > kMaxPayload) {
	return "client sent a packet header announcing " + std::to_string(n) + " bytes";
    }
    payload->assign(static_cast<size_t>(n), '\0');
    err = readExact(fd, payload->data(), static_cast<size_t>(n), deadline, &got);
    if (err == "eof") return "client closed inside a packet payload";
    if (!err.empty()) return err + " waiting for a packet payload";
    return "";
}

}  // namespace

// Undoes escape. Its errors carry no line number because it does not know the line; parseScript
// adds it.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
	char c = text[i];
	if (c != '\\') {
	    out.push_back(c);
	    continue;
	}
	if (++i >= text.size()) throw std::runtime_error("backslash at the end of a text");
	switch (text[i]) {
	case 'n': out.push_back('\n'); break;
	case 't': out.push_back('\t'); break;
	case 'r': out.push_back('\r'); break;
	case '\\': out.push_back('\\'); break;
	case 'x': {
	    // The bounds are tested before each digit is looked at, so a text ending in "\x4" leaves l
	    // at -1 and is refused.
	    int h = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
	    int l = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
	    if (h < 0 || l < 0) throw std::runtime_error("\\x needs two hex digits");
	    out.push_back(static_cast<char>(h * 16 + l));
	    // i stands on the 'x'; this moves it to the second digit and the loop's own increment goes
	    // past it.
	    i += 2;
	    break;
	}
	default:
	    throw std::runtime_error(std::string("unknown escape \\") + text[i]);
	}
    }
    return out;
}

// Gives printable ASCII that unescape turns back into the same bytes, so a payload shown in a
// failure or the log can be pasted into a script.
std::string escape(const std::string &bytes)
{
    std::string out;
    // Must be unsigned: a negative char would print as more than two hex digits. Byte 0xE9 becomes
    // "\xE9".
    for (unsigned char c : bytes) {
	if (c == '\n') out += "\\n";
	else if (c == '\t') out += "\\t";
	else if (c == '\r') out += "\\r";
	else if (c == '\\') out += "\\\\";
	else if (c < 0x20 || c >= 0x7f) {
	    char hex[8];
	    std::snprintf(hex, sizeof hex, "\\x%02X", c);
	    out += hex;
	} else out.push_back(static_cast<char>(c));
    }
    return out;
}

// Turns the text into steps, one per line, and throws on the first bad line, so no step runs from
// a script that is partly wrong.
std::vector<Step> parseScript(const std::string &text)
{
    std::vector<Step> steps;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
	line++;
	if (!raw.empty() && raw.back() == '\r') raw.pop_back();
	size_t start = raw.find_first_not_of(" \t");
	// Only a '#' that starts a line makes a comment; later in the line it is part of the argument.
	if (start == std::string::npos || raw[start] == '#') continue;
	size_t end = raw.find_first_of(" \t", start);
	std::string word = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
	// The argument is everything after exactly one separator, so that
	// texts keep their own leading and trailing blanks.
	std::string arg = end == std::string::npos ? "" : raw.substr(end + 1);
	Step s;
	s.line = line;
	try {
	    if (word == "accept") s.op = Op::Accept;
	    else if (word == "use") { s.op = Op::Use; s.n = parseCount(arg, line); }
	    else if (word == "send") { s.op = Op::Send; s.data = unescape(arg); }
	    else if (word == "sendraw") { s.op = Op::SendRaw; s.data = decodeHex(arg, line); }
	    else if (word == "sendsplit") {
		s.op = Op::SendSplit;
		// "sendsplit 3 hello" gives n = 3 and the data "hello". The header is split too, so 4 + 5
		// = 9 bytes leave in three pieces. Without a text only the header is sent.
		size_t sp = arg.find(' ');
		s.n = parseCount(arg.substr(0, sp), line);
		// A size of 0 would keep the loop in sendBytes from ever advancing.
		if (s.n == 0) throw std::runtime_error("piece size must be above 0");
		s.data = sp == std::string::npos ? "" : unescape(arg.substr(sp + 1));
	    }
	    else if (word == "expect") { s.op = Op::Expect; s.data = unescape(arg); }
	    else if (word == "expectany") s.op = Op::ExpectAny;
	    else if (word == "expecteof") s.op = Op::ExpectEof;
	    else if (word == "close") s.op = Op::Close;
	    else if (word == "sleep") { s.op = Op::Sleep; s.n = parseCount(arg, line); }
	    else if (word == "greet") s.op = Op::Greet;
	    else throw std::runtime_error("unknown step '" + word + "'");
	} catch (const std::runtime_error &e) {
	    std::string what = e.what();
	    // parseCount and decodeHex have already put the line number in; adding it again would
	    // double the prefix.
	    if (what.rfind("script line", 0) == 0) throw;
	    throw std::runtime_error(lineError(line, what));
	}
	steps.push_back(s);
    }
    return steps;
}

// An empty path makes a fresh private directory for the socket, so parallel runs do not collide.
// tmpDir is set only then, and tells closeListener to remove the directory.
Listener listenUnix(const std::string &path)
{
    Listener l;
    l.unixPath = path;
    if (path.empty()) {
	const char *base = std::getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fakemsql.XXXXXX";
	// mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
	l.tmpDir = buf.data();
	l.unixPath = l.tmpDir + "/sock";
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A length equal to the array's size is refused as well, since the terminating zero is copied
    // along with the path.
    if (l.unixPath.size() >= sizeof addr.sun_path) {
	throw std::runtime_error("socket path too long: " + l.unixPath);
    }
    std::memcpy(addr.sun_path, l.unixPath.c_str(), l.unixPath.size() + 1);
    l.fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (l.fd < 0) throw std::runtime_error("socket failed");
    if (bind(l.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0
	|| listen(l.fd, 8) < 0) {
	// Taken before closeListener, whose system calls may overwrite errno.
	std::string err = std::strerror(errno);
	closeListener(l);
	throw std::runtime_error("cannot listen on " + l.unixPath + ": " + err);
    }
    return l;
}

// Listens on the loopback address only. Port 0 lets the kernel choose; getsockname then reads the
// real port back, so l.port is usable either way.
Listener listenTcp(int port)
{
    Listener l;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (l.fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(l.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0
	|| listen(l.fd, 8) < 0
	|| getsockname(l.fd, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
	std::string err = std::strerror(errno);
	closeListener(l);
	throw std::runtime_error("cannot listen on 127.0.0.1: " + err);
    }
    l.port = ntohs(addr.sin_port);
    return l;
}

void closeListener(Listener &l)
{
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    // The socket file goes first because rmdir removes only an empty directory.
    if (!l.unixPath.empty()) unlink(l.unixPath.c_str());
    if (!l.tmpDir.empty()) rmdir(l.tmpDir.c_str());
    l.tmpDir.clear();
}

// Runs the steps in order up to the first failure and returns its text, or "" when all matched.
// log and received may be null. Accepted connections are closed at the end, while listenFd stays
// open for the caller.
std::string runScript(int listenFd, const std::vector<Step> &steps,
		      int timeoutMs, std::ostream *log,
		      std::vector<std::string> *received)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Connection number k is conns[k - 1]. A closed one keeps its slot as -1, so the numbers of
    // later connections do not shift.
    std::vector<int> conns;
    int cur = -1;
    std::string failure;

    auto fail = [&](const Step &s, const std::string &why) {
	failure = "step at script line " + std::to_string(s.line) + ": " + why;
    };
    auto expectPacket = [&](const Step &s, std::string *payload) -> bool {
	if (cur < 0) { fail(s, "no current connection"); return false; }
	std::string err = readPacket(cur, deadline, payload);
	if (!err.empty()) { fail(s, err); return false; }
	// Recorded before the caller compares it, so received also holds the payload that made a step
	// fail.
	if (received) received->push_back(*payload);
	if (log) *log << "  got \"" << escape(*payload) << "\"\n";
	return true;
    };
    // Sends bytes in chunks of piece bytes. Callers that want no splitting pass 1 << 30, which is
    // above any length in use here, so the loop runs once and does not pause.
    auto sendBytes = [&](const Step &s, const std::string &bytes, size_t piece) -> bool {
	if (cur < 0) { fail(s, "no current connection"); return false; }
	int pieces = 0;
	for (size_t off = 0; off < bytes.size(); off += piece) {
	    std::string err = writeAll(cur, bytes.substr(off, piece));
	    if (!err.empty()) { fail(s, err); return false; }
	    // A pause between pieces makes the client see them as separate
	    // reads rather than one coalesced arrival; only the first few
	    // pause, so that a large packet in tiny pieces stays quick.
	    if (piece < bytes.size() && ++pieces <= 16) usleep(2000);
	}
	return true;
    };

    for (const Step &s : steps) {
	if (log) *log << "line " << s.line << "\n";
	bool ok = true;
	switch (s.op) {
	case Op::Accept: {
	    // accept itself has no time limit, so the wait before it is what makes a client that never
	    // connects fail the step.
	    if (!waitReadable(listenFd, deadline)) { fail(s, "time-out waiting for a connection"); ok = false; break; }
	    int fd = accept(listenFd, nullptr, nullptr);
	    if (fd < 0) { fail(s, std::string("accept: ") + std::strerror(errno)); ok = false; break; }
	    conns.push_back(fd);
	    cur = fd;
	    break;
	}
	case Op::Use:
	    if (s.n < 1 || s.n > static_cast<int>(conns.size()) || conns[s.n - 1] < 0) {
		fail(s, "no open connection number " + std::to_string(s.n));
		ok = false;
	    } else cur = conns[s.n - 1];
	    break;
	case Op::Send:
	    ok = sendBytes(s, header(s.data.size()) + s.data, 1u << 30);
	    break;
	// No header is added, so a script can send malformed lengths or unfinished packets.
	case Op::SendRaw:
	    ok = sendBytes(s, s.data, 1u << 30);
	    break;
	case Op::SendSplit:
	    ok = sendBytes(s, header(s.data.size()) + s.data, static_cast<size_t>(s.n));
	    break;
	case Op::Expect: {
	    std::string payload;
	    ok = expectPacket(s, &payload);
	    if (ok && payload != s.data) {
		fail(s, "expected \"" + escape(s.data) + "\", got \"" + escape(payload) + "\"");
		ok = false;
	    }
	    break;
	}
	case Op::ExpectAny: {
	    std::string payload;
	    ok = expectPacket(s, &payload);
	    break;
	}
	case Op::ExpectEof: {
	    if (cur < 0) { fail(s, "no current connection"); ok = false; break; }
	    char c;
	    size_t got = 0;
	    std::string err = readExact(cur, &c, 1, deadline, &got);
	    if (err.empty()) {
		fail(s, "expected the client to close, got more bytes");
		ok = false;
	    } else if (err != "eof") {
		fail(s, err + " waiting for the client to close");
		ok = false;
	    }
	    break;
	}
	case Op::Close:
	    if (cur < 0) { fail(s, "no current connection"); ok = false; break; }
	    close(cur);
	    // Marking the slot keeps the loop after the steps from closing the number again; by then
	    // it may belong to another descriptor.
	    for (int &fd : conns) if (fd == cur) fd = -1;
	    cur = -1;
	    break;
	case Op::Sleep:
	    usleep(static_cast<useconds_t>(s.n) * 1000);
	    break;
	// The opening exchange in one step: send the greeting, take one line that ends in a newline
	// and holds no colon, then acknowledge it with "0:\n". The client's line is added to received
	// like any other payload.
	case Op::Greet: {
	    std::string greeting = "0:6:fake server\n";
	    ok = sendBytes(s, header(greeting.size()) + greeting, 1u << 30);
	    std::string id;
	    if (ok) ok = expectPacket(s, &id);
	    if (ok && (id.empty() || id.back() != '\n' || id.find(':') != std::string::npos)) {
		fail(s, "bad identification line \"" + escape(id) + "\"");
		ok = false;
	    }
	    if (ok) ok = sendBytes(s, header(3) + "0:\n", 1u << 30);
	    break;
	}
	}
	// A break inside the switch leaves only the switch, so ok carries the failure out to end the
	// run.
	if (!ok) break;
    }
    for (int fd : conns) if (fd >= 0) close(fd);
    if (log) *log << (failure.empty() ? "ok\n" : "FAILED: " + failure + "\n");
    return failure;
}

FakeServer::FakeServer(Transport transport, const std::string &script, int timeoutMs)
    : steps_(parseScript(script)), timeoutMs_(timeoutMs)
{
    // Done before the thread starts, so script and socket errors are thrown to the creator. Once
    // the constructor returns a client can connect at once; the connection queues until the thread
    // accepts it.
    listener_ = transport == Unix ? listenUnix() : listenTcp();
    thread_ = std::thread([this] {
	result_ = runScript(listener_.fd, steps_, timeoutMs_, nullptr, &received_);
    });
}

FakeServer::~FakeServer()
{
    // Destroying a thread that is still joinable would terminate the program, so a test that never
    // called finish is covered here.
    finish();
}

// Joins first: the thread uses the listening socket and writes result_ and received_, so neither
// closing nor reading is sound before it ends. Later calls return the same result.
std::string FakeServer::finish()
{
    if (!finished_) {
	thread_.join();
	closeListener(listener_);
	finished_ = true;
    }
    return result_;
}

}  // namespace fakesrv
