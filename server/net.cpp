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
#include <mutex>

#include "msqlgate.h"
#include "reasons.h"

// Outcomes of fillBuffer.
enum { FILL_GOT = 1, FILL_TIMED_OUT = 0, FILL_ENDED = -1 };

// fillBuffer --
//	Reads what has arrived (at least one byte) into c's read buffer,
//	waiting at most timeoutMs (negative: no limit).  The wait is the
//	socket's receive time-out, set only when it changes, so that a
//	request that is there already costs one system call.  Returns
//	FILL_GOT, FILL_TIMED_OUT, or FILL_ENDED on end of stream, error or
//	shutdown.
static int
fillBuffer(Conn *c, long long timeoutMs)
{
    if (c->rpos > 0) {
	memmove(c->rbuf, c->rbuf + c->rpos, c->rlen - c->rpos);
	c->rlen -= c->rpos;
	c->rpos = 0;
    }
    long long want = timeoutMs < 0 ? 0 : std::max<long long>(timeoutMs, 1);
    if (want != c->rcvTimeoutMs) {
	struct timeval tv = {(time_t) (want / 1000), (suseconds_t) (want % 1000 * 1000)};
	setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	c->rcvTimeoutMs = want;
    }
    if (c->ssl != nullptr) {
	long r = tlsRead(c, c->rbuf + c->rlen, sizeof c->rbuf - c->rlen);
	if (r > 0) {
	    c->rlen += (size_t) r;
	}
	return r > 0 ? FILL_GOT : r == 0 ? FILL_TIMED_OUT : FILL_ENDED;
    }
    for (;;) {
	ssize_t r = recv(c->fd, c->rbuf + c->rlen, sizeof c->rbuf - c->rlen, 0);
	if (r > 0) {
	    c->rlen += (size_t) r;
	    return FILL_GOT;
	}
	if (r < 0 && errno == EINTR) {
	    continue;
	}
	return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? FILL_TIMED_OUT : FILL_ENDED;
    }
}

// readRequest --
//	Reads one packet into c->in (payload at c->in + 4, zero-terminated).
//	The idle time-out applies until its first byte arrives; from then on
//	the rest must come within the packet time-out.  Bytes that arrive
//	beyond the packet wait in the read buffer for the next call.
//	Returns the payload length, -1 when the peer went or stalled, -2 when
//	the announced length is out of range (both end the connection).  A
//	client's transaction whose bound runs out before a request begins
//	cuts the wait short with READ_TRANSACTION_BOUND: its rollback can't
//	wait for the client to speak.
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
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    bool begun = c->rlen > c->rpos;
    if (begun) {
	deadline = Clock::now() + std::chrono::seconds(gateConfig.packetTimeout);
    }
    for (;;) {
	size_t have = c->rlen - c->rpos;
	if (have >= 4) {
	    int n;
	    if (msqlCheckHeader(c->rbuf + c->rpos, MSQL_LENGTH_NEGATIVE_REFUSED, &n) < 0) {
		logLine("%s: bad packet length %d, dropped", c->peerName.c_str(), n);
		return -2;
	    }
	    if (have >= 4 + (size_t) n) {
		memcpy(c->in, c->rbuf + c->rpos, 4 + (size_t) n);
		c->in[4 + n] = '\0';
		c->rpos += 4 + (size_t) n;
		if (c->rpos == c->rlen) {
		    c->rpos = c->rlen = 0;
		}
		return n;
	    }
	}
	long long wait = -1;
	if (begun) {
	    // Kept in milliseconds: cut to whole seconds, the last second
	    // would read as none left, and a one-second time-out would
	    // fail every packet.
	    wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
	    if (wait <= 0) {
		return -1;
	    }
	} else if (idle > 0) {
	    wait = idle * 1000LL;
	}
	bool bounded = false;
	if (!begun && c->txnDeadline != Clock::time_point()) {
	    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    c->txnDeadline - Clock::now()).count();
	    if (left <= 0) {
		return READ_TRANSACTION_BOUND;
	    }
	    if (wait < 0 || left < wait) {
		wait = left;
		bounded = true;
	    }
	}
	int got = fillBuffer(c, wait);
	if (got == FILL_TIMED_OUT && bounded) {
	    // The transaction's bound, not the idle time-out: looked at anew.
	    continue;
	}
	if (got != FILL_GOT) {
	    return -1;
	}
	if (!begun) {
	    begun = true;
	    deadline = Clock::now() + std::chrono::seconds(gateConfig.packetTimeout);
	}
    }
}

// sendLoop --
//	sendRaw's loop; over TLS with a reply deadline the socket has been
//	switched to writes that never wait, so that only the poll here waits.
static bool
sendLoop(Conn *c, const char *buf, size_t len)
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
	if (c->ssl != nullptr) {
	    long w = tlsWrite(c, buf + sent, len - sent);
	    if (w < 0 || (w == 0 && !bounded)) {
		return false;
	    }
	    sent += (size_t) w;
	    continue;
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

// sendRaw --
//	Writes len bytes, continuing short writes.  Returns true when all
//	went out.  MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE
//	in a server that serves many.  Each write is bounded by the socket's
//	send time-out; while a reply deadline is set, the writes together
//	must also be done by then.  Over TLS each call becomes as few
//	records as its bytes fill, which is why replies are held and sent in
//	large chunks.
static bool
sendRaw(Conn *c, const char *buf, size_t len)
{
    if (c->ssl == nullptr || c->replyDeadline == std::chrono::steady_clock::time_point()) {
	return sendLoop(c, buf, len);
    }
    tlsNonBlocking(c, true);
    bool ok = sendLoop(c, buf, len);
    tlsNonBlocking(c, false);
    return ok;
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

// The longest message an error reply carries: what a client keeps (one
// less than its error-text size), with room to spare.
static const size_t ERROR_MESSAGE_MAX = MSQL_ERROR_TEXT_SIZE - 10;

// sendError --
//	Sends an error reply.  The message is cut so that it fits the
//	characters a client keeps, at the end of a word and marked with
//	"...", and newlines inside it are flattened: the client drops only
//	one at the end.  Returns true on success.
bool
sendError(Conn *c, const std::string &msg)
{
    std::string text = errorReplyText(msg);
    return sendText(c, text.data(), text.size());
}

// errorReplyText --
//	The payload of an error reply carrying msg (see sendError).
std::string
errorReplyText(const std::string &msg)
{
    std::string m = msg;
    if (m.size() > ERROR_MESSAGE_MAX) {
	size_t cut = m.rfind(' ', ERROR_MESSAGE_MAX - 3);
	if (cut == std::string::npos || cut < ERROR_MESSAGE_MAX / 2) {
	    // One long word: cut where no UTF-8 character is split.
	    cut = ERROR_MESSAGE_MAX - 3;
	    while (cut > 0 && ((unsigned char) m[cut] & 0xC0) == 0x80) {
		cut--;
	    }
	}
	m = m.substr(0, cut) + "...";
    }
    for (char &ch : m) {
	if (ch == '\n' || ch == '\r' || ch == '\0') {
	    ch = ' ';
	}
    }
    return std::to_string(ERROR_STATUS) + ":" + m + "\n";
}

// lateBegin --
//	Lets c's reply to the request under way leave from another thread
//	(lateSend), unless the connection is inside TLS, whose session can't
//	be written while this thread reads it, or has packets held.  Returns
//	the slot, or null.
LateReply *
lateBegin(Conn *c)
{
    if (c->ssl != nullptr || c->heldLen != 0) {
	return nullptr;
    }
    std::lock_guard<std::mutex> lock(c->late.m);
    c->late.c = c;
    c->late.state = LateSlot::PENDING;
    return &c->late;
}

// lateSend --
//	Sends c's late reply, text (len bytes, one payload) as one packet,
//	from whichever thread learned it, without waiting: what the socket
//	doesn't take at once is left to the connection's own thread.
void
lateSend(Conn *c, const char *text, size_t len)
{
    LateSlot &l = c->late;
    len = std::min(len, sizeof l.packet - 4);
    intToBuf(l.packet, (int) len);
    memcpy(l.packet + 4, text, len);
    l.len = len + 4;
    l.off = 0;
    LateSlot::State to = LateSlot::SENT;
    while (l.off < l.len) {
	ssize_t w = send(c->fd, l.packet + l.off, l.len - l.off, MSG_NOSIGNAL | MSG_DONTWAIT);
	if (w > 0) {
	    l.off += (size_t) w;
	} else if (w < 0 && errno == EINTR) {
	    continue;
	} else {
	    to = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? LateSlot::LEFT : LateSlot::FAILED;
	    break;
	}
    }
    std::lock_guard<std::mutex> lock(l.m);
    l.state = to;
    l.cv.notify_one();
}

// lateAwait --
//	Before c's thread takes its next request or lets go of the
//	connection: waits until the late reply, if one is under way, has
//	left, and sends what the socket didn't take.  Returns false if the
//	reply could not be sent.
bool
lateAwait(Conn *c)
{
    LateSlot &l = c->late;
    std::unique_lock<std::mutex> lock(l.m);
    if (l.state == LateSlot::NONE) {
	return true;
    }
    l.cv.wait(lock, [&] { return l.state != LateSlot::PENDING; });
    LateSlot::State was = l.state;
    l.state = LateSlot::NONE;
    lock.unlock();
    return was == LateSlot::SENT || (was == LateSlot::LEFT && sendRaw(c, l.packet + l.off, l.len - l.off));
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
    // One check of the room left for prefix and bytes together: this runs
    // for every value of every row.
    size_t n = len > 0 ? (size_t) len : 0;
    if (rb->overflow || rb->len + 12 + n > MAX_PACKET_PAYLOAD) {
	char num[16];
	recordAppend(rb, num, lengthPrefix(num, (int) n));
	if (n > 0) {
	    recordAppend(rb, data, n);
	}
	return;
    }
    char *at = rb->c->out + 4 + rb->len;
    size_t k = lengthPrefix(at, (int) n);
    if (n > 0) {
	memcpy(at + k, data, n);
    }
    rb->len += k + n;
}

// The text of a NULL value in a record: its length marker and ':'.
static const char NULL_VALUE_TEXT[] = "-2:";
static_assert(NULL_LENGTH == -2, "NULL_VALUE_TEXT spells NULL_LENGTH");

// decimalDigits --
//	How many digits the decimal of n (0 or more) has.
static size_t
decimalDigits(unsigned int n)
{
    size_t d = 1;
    while (n >= 100) {
	n /= 100;
	d += 2;
    }
    return n >= 10 ? d + 1 : d;
}

// copyBytes --
//	Copies n bytes.  Most values of a row are a few bytes long, and for
//	those two fixed-size moves, which the compiler makes inline, beat a
//	call into the C library.
static inline void
copyBytes(char *to, const char *from, size_t n)
{
    if (n >= 8 && n <= 16) {
	memcpy(to, from, 8);
	memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
	memcpy(to, from, 4);
	memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
	for (size_t i = 0; i < n; i++) {
	    to[i] = from[i];
	}
    } else {
	memcpy(to, from, n);
    }
}

// sendRowRecord --
//	Sends a data record of n values (values[i] null: NULL; else
//	lengths[i] bytes) as one packet.  Its size is known before a byte is
//	written, so while output is held the record is written straight into
//	the held packets, with no copy through the output buffer.  Returns
//	false when it was not sent: *tooLarge then says whether it was
//	refused for not fitting one packet (nothing sent) rather than lost
//	to a failed write.
bool
sendRowRecord(Conn *c, int n, const char *const *values, const int *lengths, bool *tooLarge)
{
    size_t size = 0;
    for (int i = 0; i < n; i++) {
	if (values[i] == nullptr) {
	    size += sizeof NULL_VALUE_TEXT - 1;
	} else {
	    size_t len = lengths[i] > 0 ? (size_t) lengths[i] : 0;
	    size += decimalDigits((unsigned int) len) + 1 + len;
	}
	if (size > MAX_PACKET_PAYLOAD) {
	    *tooLarge = true;
	    return false;
	}
    }
    *tooLarge = false;
    char *pkt = c->out;
    if (c->holding) {
	if (c->heldLen + 4 + size > sizeof c->held && !flushHeld(c)) {
	    return false;
	}
	pkt = c->held + c->heldLen;
    }
    intToBuf(pkt, (int) size);
    char *at = pkt + 4;
    for (int i = 0; i < n; i++) {
	if (values[i] == nullptr) {
	    memcpy(at, NULL_VALUE_TEXT, sizeof NULL_VALUE_TEXT - 1);
	    at += sizeof NULL_VALUE_TEXT - 1;
	    continue;
	}
	size_t len = lengths[i] > 0 ? (size_t) lengths[i] : 0;
	// Most values of a row are short: their prefix without the loop.
	if (len < 10) {
	    at[0] = (char) ('0' + len);
	    at[1] = ':';
	    at += 2;
	} else if (len < 100) {
	    at[0] = (char) ('0' + len / 10);
	    at[1] = (char) ('0' + len % 10);
	    at[2] = ':';
	    at += 3;
	} else {
	    at += lengthPrefix(at, (int) len);
	}
	copyBytes(at, values[i], len);
	at += len;
    }
    if (c->holding) {
	c->heldLen += 4 + size;
	return true;
    }
    return sendRaw(c, c->out, 4 + size);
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
//	tooLarge is the error reply's reason.
bool
recordSend(RecordBuilder *rb, Reason tooLarge)
{
    if (rb->overflow) {
	sendError(rb->c, reasonText(tooLarge));
	return false;
    }
    return sendText(rb->c, rb->c->out + 4, rb->len);
}
