/*
 * connect.c --
 *
 *	Connecting to a server and closing the connection: the socket, the
 *	set-up exchange and the broken-pipe disposition.
 */

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "libmsql.h"

#define DEFAULT_UNIX_PORT	"/tmp/msql.sock"
#define DEFAULT_TCP_PORT	4333

/* The largest read-ahead buffer a connection takes; MSQL_READ_AHEAD
 * values above it are cut to it. */
#define MAX_READ_AHEAD		(16 * 1024 * 1024)

/* Set while pipeHandler runs: closeServer may then not free memory. */
static volatile sig_atomic_t inPipeHandler = 0;

/* ------------------------------------------------------------------ */
/* Closing                                                             */

/*
 * setServerSock --
 *	Records sock as the current server socket.
 */
void
setServerSock(int sock)
{
    curServerSock = sock;
}

/*
 * closeServer --
 *	Ends a connection: trace, shutdown both ways, put back the SIGPIPE
 *	disposition msqlConnect replaced, close.  The socket's read-ahead
 *	buffer goes with it; inside the SIGPIPE handler only its bytes do,
 *	and the call whose write broke releases it when it finds the
 *	connection lost.
 */
void
closeServer(int sock)
{
    msqlDebug(DEBUG_API, "Server socket (%d) closed\n", sock);
    shutdown(sock, SHUT_RDWR);
    signal(SIGPIPE, oldHandler);
    close(sock);
    if (inPipeHandler) {
	discardReadAhead(sock);
    } else {
	dropReadAhead(sock);
    }
}

/*
 * pipeHandler --
 *	The SIGPIPE handler: closes the connection whose write broke.  A
 *	signal that no library write raised is left alone, since the last
 *	socket number may by now belong to another file of the process.
 */
void
pipeHandler(int sig)
{
    int sock = writingSock;

    (void) sig;
    if (sock < 0) {
	return;
    }
    msqlDebug(DEBUG_API, "Hit by pipe signal\n");
    inPipeHandler = 1;
    closeServer(sock);
    inPipeHandler = 0;
}

/*
 * msqlClose --
 *	Sends the quit request on sock, reads nothing, and closes it.
 *	msqlErrMsg is left as it was.
 */
void
msqlClose(int sock)
{
    setServerSock(sock);
    if (putRequest(REQ_QUIT, NULL) == 0) {
	writePkt(sock);
    }
    closeServer(sock);
}

/* ------------------------------------------------------------------ */
/* Connecting                                                          */

/*
 * readTimeoutSetting --
 *	The read time-out from MSQL_READ_TIMEOUT, in milliseconds; 0 (off)
 *	when it is unset, not a positive number of seconds.
 */
static int
readTimeoutSetting(void)
{
    const char *v = getenv("MSQL_READ_TIMEOUT");
    int seconds = v ? leadingInt(v) : 0;

    if (seconds <= 0) {
	return 0;
    }
    if (seconds > 1000000) {
	seconds = 1000000;
    }
    return seconds * 1000;
}

/*
 * readAheadSetting --
 *	The read-ahead buffer size from MSQL_READ_AHEAD, in bytes: a whole
 *	decimal number, cut to MAX_READ_AHEAD.  0 (off: two reads a packet)
 *	when it is unset, empty, 0, or anything but digits ("64k", "-1",
 *	" 8"), so that a value that was meant otherwise never picks a size.
 */
static size_t
readAheadSetting(void)
{
    const char *v = getenv("MSQL_READ_AHEAD");
    size_t bytes = 0;

    if (v == NULL) {
	return 0;
    }
    for (; *v != '\0'; v++) {
	if (*v < '0' || *v > '9') {
	    return 0;
	}
	if (bytes < MAX_READ_AHEAD) {
	    bytes = bytes * 10 + (size_t) (*v - '0');
	}
    }
    return bytes < MAX_READ_AHEAD ? bytes : MAX_READ_AHEAD;
}

/*
 * openUnixSocket --
 *	Creates and connects the local socket.  Returns it, or -1 with the
 *	reason in msqlErrMsg.
 */
static int
openUnixSocket(void)
{
    const char *unixPort = getenv("MSQL_UNIX_PORT");
    struct sockaddr_un addr;
    int one = 1;
    int sock;

    if (unixPort == NULL) {
	unixPort = DEFAULT_UNIX_PORT;
    }
    setText(hostInfo, sizeof hostInfo, "%s", "Localhost via UNIX socket");
    msqlDebug(DEBUG_API, "Server name = NULL.  Using UNIX sock(%s)\n", unixPort);
    sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
	setErrMsg("Can't create UNIX socket");
	return -1;
    }
    setServerSock(sock);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    /* A path cut to fit would name another socket: refuse it instead. */
    if (strlen(unixPort) >= sizeof addr.sun_path) {
	setErrMsg("Can't connect to local MSQL server (socket path longer than %d)",
		(int) sizeof addr.sun_path - 1);
	close(sock);
	return -1;
    }
    memcpy(addr.sun_path, unixPort, strlen(unixPort) + 1);
    if (connect(sock, (struct sockaddr *) &addr, sizeof addr) < 0) {
	setErrMsg("Can't connect to local MSQL server");
	close(sock);
	return -1;
    }
    return sock;
}

/*
 * openTcpSocket --
 *	Creates and connects a TCP socket to host.  Returns it, or -1 with the
 *	reason in msqlErrMsg (and the system's message on standard error for
 *	a failed connect).
 */
static int
openTcpSocket(const char *host)
{
    struct servent *serv = getservbyname("msql", "tcp");
    const char *portEnv = getenv("MSQL_TCP_PORT");
    struct sockaddr_in addr;
    int tcpPort = DEFAULT_TCP_PORT;
    in_addr_t ip;
    int one = 1;
    int sock;

    if (serv != NULL) {
	tcpPort = ntohs((uint16_t) serv->s_port);
    }
    if (portEnv != NULL) {
	tcpPort = leadingInt(portEnv);
    }
    setText(hostInfo, sizeof hostInfo, "%s via TCP/IP", host);
    msqlDebug(DEBUG_API, "Server name = %s.  Using TCP sock (%d)\n", host, tcpPort);
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
	setErrMsg("Can't create IP socket");
	return -1;
    }
    setServerSock(sock);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    ip = inet_addr(host);
    if (ip == INADDR_NONE) {
	struct hostent *he = gethostbyname(host);

	if (he == NULL || he->h_addrtype != AF_INET || he->h_addr_list[0] == NULL
		|| he->h_length != (int) sizeof ip) {
	    setErrMsg("Unknown MSQL Server Host (%s)", host);
	    close(sock);
	    return -1;
	}
	memcpy(&ip, he->h_addr_list[0], sizeof ip);
    }
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons((uint16_t) (tcpPort & 0xffff));
    if (connect(sock, (struct sockaddr *) &addr, sizeof addr) < 0) {
	setErrMsg("Can't connect to MSQL server on %s", host);
	perror("Connect");
	close(sock);
	return -1;
    }
    return sock;
}

/*
 * failSetUp --
 *	Ends a set-up that failed after the handler was installed.  Returns -1.
 */
static int
failSetUp(int sock)
{
    closeServer(sock);
    return -1;
}

/*
 * msqlConnect --
 *	Connects to the server on host (over TCP) or, for a null host, to the
 *	local server over a UNIX-domain socket, and carries out the set-up
 *	exchange.  Returns the socket, or -1 with the reason in msqlErrMsg.
 *	Installs pipeHandler for SIGPIPE; the first call reads ZOZIROD_DEBUG,
 *	every call MSQL_READ_TIMEOUT, MSQL_READ_AHEAD and, for TCP, the TLS
 *	settings (tls.c): with them, no byte goes to the server until its
 *	certificate has been verified.
 */
int
msqlConnect(const char *host)
{
    struct passwd *pw;
    char *colon;
    char *info;
    int version;
    int idLen;
    int sock;

    clearErrMsg();
    initNet();
    if (debugInit == 0) {
	debugInit = 1;
	msqlInitDebug();
    }
    readTimeoutMs = readTimeoutSetting();

    sock = host == NULL ? openUnixSocket() : openTcpSocket(host);
    if (sock < 0) {
	return -1;
    }
    openReadAhead(sock, readAheadSetting());
    if (host != NULL && tlsWanted() && startTls(sock, host, readAheadSetting()) < 0) {
	dropReadAhead(sock);
	close(sock);
	return -1;
    }

    oldHandler = signal(SIGPIPE, pipeHandler);
    msqlDebug(DEBUG_API, "Connection socket = %d\n", sock);

    switch (readReply(sock)) {
    case STATUS_LOST:
	if (host != NULL && tlsWanted() && tlsReadFailure[0] != '\0') {
	    /* A server that refuses the client's certificate says why only
	     * in place of its greeting. */
	    setErrMsg("TLS with MSQL server on %s failed: %s", host, tlsReadFailure);
	}
	return -1;
    case STATUS_ERROR:
	return failSetUp(sock);
    }
    colon = firstColon(packet);
    if (colon == NULL) {
	setErrMsg("Bad packet received from server");
	return failSetUp(sock);
    }
    version = leadingInt(colon + 1);
    if (version != PROTOCOL_VERSION) {
	setErrMsg("Protocol mismatch. Server Version = %d Client Version = %d",
		version, PROTOCOL_VERSION);
	return failSetUp(sock);
    }
    msqlDebug(DEBUG_API, "mSQL protocol version - API=%d, server=%d\n",
	    PROTOCOL_VERSION, version);
    protoInfo = version;

    info = strchr(colon + 1, ':');
    if (info != NULL) {
	info++;
	msqlDebug(DEBUG_API, "Server greeting = '%s'\n", info);
	copyReplyText(info, serverInfo, sizeof serverInfo);
    } else {
	setText(serverInfo, sizeof serverInfo, "%s", "Error in server handshake!");
    }

    pw = getpwuid(geteuid());
    if (pw == NULL || pw->pw_name == NULL) {
	setErrMsg("Can't find your username. Who are you?");
	return failSetUp(sock);
    }
    idLen = snprintf(packet, MAX_PACKET_PAYLOAD + 1, "%s\n", pw->pw_name);
    if (idLen < 0 || idLen > MAX_PACKET_PAYLOAD) {
	/* A name cut to fit would identify someone else. */
	packet[0] = '\0';
	setErrMsg("Can't find your username. Who are you?");
	return failSetUp(sock);
    }
    switch (readStatusReply(sock)) {
    case STATUS_OK:
	return sock;
    case STATUS_ERROR:
	return failSetUp(sock);
    default:
	return -1;
    }
}

