/*
 * net.h --
 *
 *	The packet transport of the client library: one transfer buffer for
 *	every connection, length-prefixed packets in both directions, and an
 *	optional read-ahead buffer per socket.
 */

#ifndef MSQL_NET_H
#define MSQL_NET_H

#include <signal.h>

#include "msql_priv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 4-byte length area, then the payload area with room for a zero. */
extern char packetBuf[4 + MAX_PACKET_PAYLOAD + 1];

/* The payload area (packetBuf + 4); null until initNet. */
extern char *packet;

/* Milliseconds a reply packet may take to arrive; 0 waits for ever. */
extern int readTimeoutMs;

/* The socket a library write is under way on, else -1; read by the
 * broken-pipe handler to know whether the signal is ours. */
extern volatile sig_atomic_t writingSock;

void initNet(void);
long long nowMs(void);

/* Read-ahead buffers, one per socket (see net.c); a TLS connection's
 * session is kept with its buffer. */
typedef struct ssl_st SSL;
void openReadAhead(int fd, size_t size);
int attachTls(int fd, SSL *ssl, size_t size);
/* What the last failed TLS read said, empty if nothing. */
extern char tlsReadFailure[128];
void dropReadAhead(int fd);
void discardReadAhead(int fd);
long readAheadHeld(int fd);

void clearPayload(void);
int writePkt(int fd);
int readPkt(int fd);

#ifdef __cplusplus
}
#endif

#endif /* MSQL_NET_H */
