/*
 * net.c --
 *
 *	Length-prefixed packets over a connected stream socket, through the
 *	library's single transfer buffer.  This layer knows nothing of what
 *	the messages say.
 */

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net.h"

char packetBuf[4 + MAX_PACKET_PAYLOAD + 1];
char *packet = NULL;
int readTimeoutMs = 0;
volatile sig_atomic_t writingSock = -1;

/*
 * How far from the start of the payload area bytes other than zero may
 * lie since it was last cleared.  Requests are formatted as text that
 * writePkt then sends, and replies arrive through readPkt, so those two
 * see every byte that can be left behind; initNet, which every connection
 * attempt runs, starts from the whole area, which also covers a text that
 * was formatted and never sent.
 */
static size_t payloadDirty = MAX_PACKET_PAYLOAD;

/*
 * initNet --
 *	Points packet at the payload area.  Idempotent.
 */
void
initNet(void)
{
    packet = packetBuf + 4;
    payloadDirty = MAX_PACKET_PAYLOAD;
}

/*
 * clearPayload --
 *	Zeroes the first MAX_PACKET_PAYLOAD bytes of the payload area.  Only
 *	the part that can hold anything but zeros is written, so that a
 *	small reply after a small request costs a few bytes, not 32 KiB.
 */
void
clearPayload(void)
{
    memset(packet, 0, payloadDirty < MAX_PACKET_PAYLOAD ? payloadDirty : MAX_PACKET_PAYLOAD);
    payloadDirty = 0;
}

static SSL *tlsOf(int fd);

/*
 * writePkt --
 *	Sends the zero-terminated text at packet as one packet on fd, the
 *	length built in place in front of it so that one write usually does
 *	(over TLS: one record).  Returns 0 when all was written, -1 when a
 *	write failed (bytes already sent stay sent).  While it writes,
 *	writingSock names fd.
 */
int
writePkt(int fd)
{
    size_t n = strnlen(packet, MAX_PACKET_PAYLOAD);
    size_t total = n + 4;
    size_t sent = 0;
    SSL *tls = tlsOf(fd);

    intToBuf(packetBuf, (int) n);
    if (n > payloadDirty) {
	payloadDirty = n;
    }
    writingSock = fd;
    while (sent < total) {
	ssize_t w;

	if (tls != NULL) {
	    ERR_clear_error();
	    w = SSL_write(tls, packetBuf + sent, (int) (total - sent));
	} else {
	    w = write(fd, packetBuf + sent, total - sent);
	}

	if (w <= 0) {
	    writingSock = -1;
	    return -1;
	}
	sent += (size_t) w;
    }
    writingSock = -1;
    return 0;
}

/*
 * nowMs --
 *	A monotonic clock in milliseconds.
 */
long long
nowMs(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * waitReadable --
 *	Waits with poll until fd has something to read or the deadline
 *	(nowMs) has passed.  An interrupted poll is resumed with the time
 *	left.  Returns 0 when readable, -1 on time-out or error.
 */
static int
waitReadable(int fd, long long deadline)
{
    for (;;) {
	struct pollfd p;
	long long left = deadline - nowMs();
	int ready;

	if (left <= 0) {
	    return -1;
	}
	p.fd = fd;
	p.events = POLLIN;
	p.revents = 0;
	ready = poll(&p, 1, left > 1000000 ? 1000000 : (int) left);
	if (ready > 0) {
	    return 0;
	}
	if (ready < 0 && errno != EINTR) {
	    return -1;
	}
    }
}

/*
 * readFull --
 *	Reads exactly n bytes from fd into buf with repeated reads.  With a
 *	deadline (>= 0) it first waits for each read; an interrupted or failed
 *	read ends the operation.  Returns 0, or -1 on end of stream, error or
 *	time-out.
 */
static int
readFull(int fd, char *buf, size_t n, long long deadline)
{
    size_t got = 0;

    while (got < n) {
	ssize_t r;

	if (deadline >= 0 && waitReadable(fd, deadline) < 0) {
	    return -1;
	}
	r = read(fd, buf + got, n - got);
	if (r <= 0) {
	    return -1;
	}
	got += (size_t) r;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Read-ahead                                                          */

/*
 * One socket's read-ahead buffer: bytes start to end of data were read
 * from fd and not yet handed out.  The buffers of the open sockets are a
 * list, a handful long at most; with read-ahead off nowhere it is empty,
 * and readPkt costs one test more than the plain reads.
 */
typedef struct readAhead {
    struct readAhead *next;
    int fd;
    SSL *tls;			/* set: the bytes come through this session */
    size_t size;
    size_t start;
    size_t end;
    char data[];
} readAhead;

static readAhead *readAheads = NULL;

/*
 * readAheadOf --
 *	fd's read-ahead buffer, or null when fd is read without one.
 */
static readAhead *
readAheadOf(int fd)
{
    readAhead *ra = readAheads;

    while (ra != NULL && ra->fd != fd) {
	ra = ra->next;
    }
    return ra;
}

/*
 * dropReadAhead --
 *	Releases fd's read-ahead buffer and whatever it still holds, so that
 *	no byte of this connection can reach a later one that gets the same
 *	descriptor number.  Does nothing for a socket without one.  Not for a
 *	signal handler: discardReadAhead is.
 */
void
dropReadAhead(int fd)
{
    readAhead **link = &readAheads;

    while (*link != NULL && (*link)->fd != fd) {
	link = &(*link)->next;
    }
    if (*link != NULL) {
	readAhead *gone = *link;

	*link = gone->next;
	SSL_free(gone->tls);
	free(gone);
    }
}

/*
 * discardReadAhead --
 *	Forgets the bytes in fd's read-ahead buffer and keeps the buffer,
 *	which the next dropReadAhead or openReadAhead of fd releases.  Only
 *	walks the list and writes two counts, so a signal handler may call
 *	it: the list changes only outside writePkt, where the library's
 *	SIGPIPE handler acts.
 */
void
discardReadAhead(int fd)
{
    readAhead *ra = readAheadOf(fd);

    if (ra != NULL) {
	ra->start = ra->end = 0;
    }
}

/*
 * openReadAhead --
 *	Starts fd, a socket just connected, with an empty read-ahead buffer
 *	of size bytes, or with none when size is 0.  Whatever an earlier
 *	socket of the same number left is dropped first.  When the buffer
 *	can't be allocated the socket is read without one.
 */
void
openReadAhead(int fd, size_t size)
{
    readAhead *ra;

    dropReadAhead(fd);
    if (size == 0) {
	return;
    }
    ra = malloc(sizeof *ra + size);
    if (ra == NULL) {
	return;
    }
    ra->fd = fd;
    ra->tls = NULL;
    ra->size = size;
    ra->start = ra->end = 0;
    ra->next = readAheads;
    readAheads = ra;
}

/*
 * attachTls --
 *	Makes fd's stream go through the TLS session ssl, which fd's
 *	buffer then owns; a socket without a buffer gets one of size bytes.
 *	Returns 0, or -1 when no buffer can be had (ssl not taken).
 */
int
attachTls(int fd, SSL *ssl, size_t size)
{
    readAhead *ra = readAheadOf(fd);

    if (ra == NULL) {
	openReadAhead(fd, size);
	ra = readAheadOf(fd);
	if (ra == NULL) {
	    return -1;
	}
    }
    ra->tls = ssl;
    tlsReadFailure[0] = '\0';
    return 0;
}

/*
 * tlsOf --
 *	The TLS session of fd, or null for a plain stream.
 */
static SSL *
tlsOf(int fd)
{
    readAhead *ra = readAheads == NULL ? NULL : readAheadOf(fd);

    return ra != NULL ? ra->tls : NULL;
}

char tlsReadFailure[128];

/*
 * tlsReadInto --
 *	One read of fd's TLS stream into ra's buffer, waiting first (until
 *	deadline, when one is set) unless the session holds decrypted bytes
 *	already.  What a failed read says is kept in tlsReadFailure, since
 *	a server that refuses the client's certificate says so only here.
 *	Returns the bytes read, or -1.
 */
static ssize_t
tlsReadInto(readAhead *ra, long long deadline)
{
    int r;

    if (deadline >= 0 && SSL_pending(ra->tls) == 0 && waitReadable(ra->fd, deadline) < 0) {
	return -1;
    }
    ERR_clear_error();
    r = SSL_read(ra->tls, ra->data, ra->size > (1u << 30) ? 1 << 30 : (int) ra->size);
    if (r <= 0) {
	unsigned long e = ERR_get_error();
	const char *reason = e != 0 ? ERR_reason_error_string(e) : NULL;

	ERR_clear_error();
	snprintf(tlsReadFailure, sizeof tlsReadFailure, "%s", reason != NULL ? reason : "");
	return -1;
    }
    return r;
}

/*
 * readAheadHeld --
 *	The bytes fd's read-ahead buffer holds and has not handed out, or -1
 *	when fd has no buffer.
 */
long
readAheadHeld(int fd)
{
    readAhead *ra = readAheadOf(fd);

    return ra != NULL ? (long) (ra->end - ra->start) : -1;
}

/*
 * takeBuffered --
 *	Hands n bytes of fd's stream to buf through its read-ahead buffer:
 *	what the buffer holds first, then, each time it runs dry, one read of
 *	as much as the socket has, up to the buffer's size.  Each of those
 *	reads waits and fails as readFull's do.  Returns 0, or -1.
 */
static int
takeBuffered(readAhead *ra, int fd, char *buf, size_t n, long long deadline)
{
    while (n > 0) {
	size_t part = ra->end - ra->start;

	if (part == 0) {
	    ssize_t r;

	    if (ra->tls != NULL) {
		r = tlsReadInto(ra, deadline);
	    } else if (deadline >= 0 && waitReadable(fd, deadline) < 0) {
		return -1;
	    } else {
		r = read(fd, ra->data, ra->size);
	    }
	    if (r <= 0) {
		return -1;
	    }
	    ra->start = 0;
	    ra->end = (size_t) r;
	    part = (size_t) r;
	}
	if (part > n) {
	    part = n;
	}
	memcpy(buf, ra->data + ra->start, part);
	ra->start += part;
	buf += part;
	n -= part;
    }
    return 0;
}

/*
 * takeBytes --
 *	The next n bytes of fd's stream into buf: through its read-ahead
 *	buffer when it has one, else straight from the socket.
 */
static int
takeBytes(readAhead *ra, int fd, char *buf, size_t n, long long deadline)
{
    if (ra != NULL) {
	return takeBuffered(ra, fd, buf, n, deadline);
    }
    return readFull(fd, buf, n, deadline);
}

/*
 * failRead --
 *	The end of every failed readPkt: the stream is out of step, so what
 *	fd's buffer holds is forgotten; any pending alarm timer is cancelled.
 *	Returns -1.
 */
static int
failRead(readAhead *ra)
{
    if (ra != NULL) {
	ra->start = ra->end = 0;
    }
    alarm(0);
    return -1;
}

/*
 * readPkt --
 *	Reads one packet from fd into the payload area and puts a zero byte
 *	behind it.  Returns the announced length N (0 or a negative N read
 *	no payload), or -1 on failure.  Every failure cancels any pending
 *	alarm timer; an announced length above MAX_PACKET_PAYLOAD is reported
 *	on standard error and leaves the payload unread (on a socket with a
 *	read-ahead buffer, the part already buffered is forgotten with the
 *	rest of it).
 */
int
readPkt(int fd)
{
    char lenBuf[4];
    long long deadline = readTimeoutMs > 0 ? nowMs() + readTimeoutMs : -1;
    readAhead *ra = readAheadOf(fd);
    int n;

    if (takeBytes(ra, fd, lenBuf, sizeof lenBuf, deadline) < 0) {
	return failRead(ra);
    }
    if (msqlCheckHeader(lenBuf, MSQL_LENGTH_NEGATIVE_EMPTY, &n) < 0) {
	fprintf(stderr, "Packet too large (%d)\n", n);
	return failRead(ra);
    }
    if (n <= 0) {
	packet[0] = '\0';
	return n;
    }
    if ((size_t) n > payloadDirty) {
	payloadDirty = (size_t) n;
    }
    if (takeBytes(ra, fd, packet, (size_t) n, deadline) < 0) {
	return failRead(ra);
    }
    packet[n] = '\0';
    return n;
}
