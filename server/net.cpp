// net.cpp --
//
//	Packets on one client connection: each connection has its own
//	buffers, so that threads never share a transfer area.  Reads are
//	bounded in size and in time; a packet that cannot be right ends the
//	connection, since the stream has lost step.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "msqlgate.h"

// waitReadableMs --
//	Waits until fd can be read or timeoutMs passes (negative: no limit).
//	Returns true when readable (or at end of stream), false on time-out,
//	error or shutdown.
static bool
waitReadableMs(int fd, long long timeoutMs)
{
    for (;;) {
	struct pollfd p = {fd, POLLIN, 0};
	int wait = timeoutMs < 0 ? -1 : (int) std::min<long long>(timeoutMs, 1 << 30);
	int rc = poll(&p, 1, wait);
	if (rc > 0) {
	    return true;
	}
	if (rc == 0) {
	    return false;
	}
	if (errno != EINTR) {
	    return false;
	}
    }
}

// waitReadable --
//	The same with a limit in seconds (0: no limit).
static bool
waitReadable(int fd, int timeoutSec)
{
    return waitReadableMs(fd, timeoutSec > 0 ? timeoutSec * 1000LL : -1);
}

// readFully --
//	Reads exactly n bytes into buf; once a packet has begun its rest must
//	arrive within the packet time-out.  The time left is kept in
//	milliseconds: cut to whole seconds it would read as none left during
//	the last second, and a one-second time-out would fail every read.
//	Returns true when all came.
static bool
readFully(int fd, char *buf, size_t n, int timeoutSec)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    size_t got = 0;
    while (got < n) {
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		deadline - std::chrono::steady_clock::now()).count();
	if (left <= 0 || !waitReadableMs(fd, left)) {
	    return false;
	}
	ssize_t r = read(fd, buf + got, n - got);
	if (r < 0 && errno == EINTR) {
	    continue;
	}
	if (r <= 0) {
	    return false;
	}
	got += (size_t) r;
    }
    return true;
}

// readRequest --
//	Reads one packet into c->in (payload at c->in + 4, zero-terminated).
//	The idle time-out applies until its first byte arrives.  Returns the
//	payload length, -1 when the peer went or stalled, -2 when the
//	announced length is out of range (both end the connection).
int
readRequest(Conn *c, bool firstPacket)
{
    int idle = firstPacket ? gateConfig.packetTimeout : gateConfig.idleTimeout;
    if (!firstPacket && c->inTransaction && gateConfig.idleTxnTimeout > 0
	    && (idle == 0 || gateConfig.idleTxnTimeout < idle)) {
	// An open transaction holds back the log's checkpoints (and perhaps
	// the write lock) for as long as it stays open.
	idle = gateConfig.idleTxnTimeout;
    }
    if (!waitReadable(c->fd, idle)) {
	return -1;
    }
    char *hdr = c->in;
    if (!readFully(c->fd, hdr, 4, gateConfig.packetTimeout)) {
	return -1;
    }
    int n = bufToInt(hdr);
    if (n < 0 || n > MAX_PACKET_PAYLOAD) {
	logLine("%s: bad packet length %d, dropped", c->peerName.c_str(), n);
	return -2;
    }
    char *payload = c->in + 4;
    if (n > 0 && !readFully(c->fd, payload, (size_t) n, gateConfig.packetTimeout)) {
	return -1;
    }
    payload[n] = '\0';
    return n;
}

// sendRaw --
//	Writes len bytes, continuing short writes.  Returns true when all
//	went out.  MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE
//	in a server that serves many.  Each write is bounded by the socket's
//	send time-out; while a reply deadline is set, the writes together
//	must also be done by then.
static bool
sendRaw(Conn *c, const char *buf, size_t len)
{
    const bool bounded = c->replyDeadline != std::chrono::steady_clock::time_point();
    size_t sent = 0;
    while (sent < len) {
	if (bounded) {
	    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    c->replyDeadline - std::chrono::steady_clock::now()).count();
	    struct pollfd p = {c->fd, POLLOUT, 0};
	    if (left <= 0 || poll(&p, 1, (int) std::min<long long>(left, 1 << 30)) == 0) {
		logLine("%s: reply not taken within %d seconds while holding the write lock,"
			" dropped", c->peerName.c_str(), gateConfig.writeReplyTimeout);
		return false;
	    }
	}
	ssize_t w = send(c->fd, buf + sent, len - sent, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
	if (w < 0 && (errno == EINTR || (bounded && errno == EAGAIN))) {
	    continue;
	}
	if (w <= 0) {
	    return false;
	}
	sent += (size_t) w;
    }
    return true;
}

// flushHeld --
//	Writes the packets held so far.  Returns true when all went out.
static bool
flushHeld(Conn *c)
{
    size_t n = c->heldLen;
    c->heldLen = 0;
    return n == 0 || sendRaw(c, c->held, n);
}

// sendText --
//	Sends text (len bytes, at most one payload) as one packet, header and
//	payload in one write; while output is held, the packet joins the held
//	ones instead, which are written when there is no room for it.
//	Returns true on success (while holding: so far).
bool
sendText(Conn *c, const char *text, size_t len)
{
    if (len > MAX_PACKET_PAYLOAD) {
	return false;
    }
    if (text != c->out + 4) {
	memmove(c->out + 4, text, len);
    }
    intToBuf(c->out, (int) len);
    if (!c->holding) {
	return sendRaw(c, c->out, len + 4);
    }
    if (c->heldLen + len + 4 > sizeof c->held && !flushHeld(c)) {
	return false;
    }
    memcpy(c->held + c->heldLen, c->out, len + 4);
    c->heldLen += len + 4;
    return true;
}

// holdOutput --
//	From now on packets are collected rather than written one by one.
void
holdOutput(Conn *c)
{
    c->holding = true;
}

// releaseOutput --
//	Writes what was held and sends packets at once again.  Returns true
//	when all went out.
bool
releaseOutput(Conn *c)
{
    c->holding = false;
    return flushHeld(c);
}

// sendError --
//	Sends an error reply.  The message is cut so that it fits the 159
//	characters a client keeps, and newlines inside it are flattened: the
//	client drops only one at the end.  Returns true on success.
bool
sendError(Conn *c, const std::string &msg)
{
    std::string m = msg.substr(0, 150);
    for (char &ch : m) {
	if (ch == '\n' || ch == '\r' || ch == '\0') {
	    ch = ' ';
	}
    }
    std::string text = "-1:" + m + "\n";
    return sendText(c, text.data(), text.size());
}

// sendStatus --
//	Sends a status reply with the given (non-negative) value.
bool
sendStatus(Conn *c, int status)
{
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d:\n", status);
    return sendText(c, buf, (size_t) n);
}

// sendEndOfData --
//	Sends the end marker of a record stream.
bool
sendEndOfData(Conn *c)
{
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%d:\n", END_OF_DATA);
    return sendText(c, buf, (size_t) n);
}

// recordStart --
//	Begins a data record in c->out.
void
recordStart(RecordBuilder *rb, Conn *c)
{
    rb->c = c;
    rb->len = 0;
    rb->overflow = false;
}

// recordAppend --
//	Appends bytes to the record, or marks it too large for one packet.
static void
recordAppend(RecordBuilder *rb, const char *data, size_t n)
{
    if (rb->overflow || rb->len + n > MAX_PACKET_PAYLOAD) {
	rb->overflow = true;
	return;
    }
    memcpy(rb->c->out + 4 + rb->len, data, n);
    rb->len += n;
}

// lengthPrefix --
//	Writes the decimal len (0 or more) and ':' into num, which holds at
//	least 12 bytes.  Returns the number of bytes written.  snprintf did
//	the same at a quarter of a large select's server time.
static size_t
lengthPrefix(char *num, int len)
{
    char digits[12];
    size_t n = 0;
    unsigned int v = (unsigned int) len;
    do {
	digits[n++] = (char) ('0' + v % 10);
	v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) {
	num[i] = digits[n - 1 - i];
    }
    num[n] = ':';
    return n + 1;
}

// recordValue --
//	Appends one value: its length, ':', its bytes.
void
recordValue(RecordBuilder *rb, const char *data, int len)
{
    char num[16];
    recordAppend(rb, num, lengthPrefix(num, len < 0 ? 0 : len));
    if (len > 0) {
	recordAppend(rb, data, (size_t) len);
    }
}

// recordNull --
//	Appends a NULL value.
void
recordNull(RecordBuilder *rb)
{
    char num[16];
    int n = snprintf(num, sizeof num, "%d:", NULL_LENGTH);
    recordAppend(rb, num, (size_t) n);
}

// recordSend --
//	Sends the record as one packet; a record too large for a packet is
//	replaced by an error reply, which ends its stream.  Returns false
//	when the record could not be sent (too large, or the write failed).
bool
recordSend(RecordBuilder *rb, const char *tooLarge)
{
    if (rb->overflow) {
	sendError(rb->c, tooLarge);
	return false;
    }
    return sendText(rb->c, rb->c->out + 4, rb->len);
}
