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
#include <string.h>
#include <time.h>
#include <unistd.h>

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

/*
 * writePkt --
 *	Sends the zero-terminated text at packet as one packet on fd, the
 *	length built in place in front of it so that one write usually does.
 *	Returns 0 when all was written, -1 when a write failed (bytes already
 *	sent stay sent).  While it writes, writingSock names fd.
 */
int
writePkt(int fd)
{
    size_t n = strnlen(packet, MAX_PACKET_PAYLOAD);
    size_t total = n + 4;
    size_t sent = 0;

    intToBuf(packetBuf, (int) n);
    if (n > payloadDirty) {
	payloadDirty = n;
    }
    writingSock = fd;
    while (sent < total) {
	ssize_t w = write(fd, packetBuf + sent, total - sent);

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
static long long
nowMs(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * readFull --
 *	Reads exactly n bytes from fd into buf with repeated reads.  With a
 *	deadline (>= 0) it first waits with poll for each read; an
 *	interrupted poll is resumed, but an interrupted or failed read ends
 *	the operation.  Returns 0, or -1 on end of stream, error or time-out.
 */
static int
readFull(int fd, char *buf, size_t n, long long deadline)
{
    size_t got = 0;

    while (got < n) {
	ssize_t r;

	if (deadline >= 0) {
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
		    break;
		}
		if (ready < 0 && errno != EINTR) {
		    return -1;
		}
	    }
	}
	r = read(fd, buf + got, n - got);
	if (r <= 0) {
	    return -1;
	}
	got += (size_t) r;
    }
    return 0;
}

/*
 * readPkt --
 *	Reads one packet from fd into the payload area and puts a zero byte
 *	behind it.  Returns the announced length N (0 or a negative N read
 *	no payload), or -1 on failure.  Every failure cancels any pending
 *	alarm timer; an announced length above MAX_PACKET_PAYLOAD is reported
 *	on standard error and leaves the payload unread.
 */
int
readPkt(int fd)
{
    char lenBuf[4];
    long long deadline = readTimeoutMs > 0 ? nowMs() + readTimeoutMs : -1;
    int n;

    if (readFull(fd, lenBuf, sizeof lenBuf, deadline) < 0) {
	alarm(0);
	return -1;
    }
    if (msqlCheckHeader(lenBuf, MSQL_LENGTH_NEGATIVE_EMPTY, &n) < 0) {
	fprintf(stderr, "Packet too large (%d)\n", n);
	alarm(0);
	return -1;
    }
    if (n <= 0) {
	packet[0] = '\0';
	return n;
    }
    if ((size_t) n > payloadDirty) {
	payloadDirty = (size_t) n;
    }
    if (readFull(fd, packet, (size_t) n, deadline) < 0) {
	alarm(0);
	return -1;
    }
    packet[n] = '\0';
    return n;
}
