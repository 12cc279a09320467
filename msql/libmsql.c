/*
 * libmsql.c --
 *
 *	The client library: its process-wide state, the error text and the
 *	trace output, connecting and closing, queries and the pending result,
 *	result handles, catalog listings and the administration requests.
 *	Every call is one synchronous exchange through the transfer buffer of
 *	net.c; the library serves one exchange at a time in the process.
 */

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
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
#define GONE_AWAY		"MSQL server has gone away"
#define OUT_OF_MEMORY		"Out of memory while receiving a result"

/* Traces print addresses with %X of an int: the low 32 bits are shown. */
#define TRACE_ADDR(p)		((unsigned int) (uintptr_t) (p))

char msqlErrMsg[160];
char serverInfo[80];
char hostInfo[80];
int protoInfo;
int curServerSock;
msqlSigHandler oldHandler;
int debugLevel;
int debugInit;

int numFields;
int queryTableSize;
int fieldTableSize;
m_data *tmpDataStore;
m_data *queryData;
m_data *fieldData;

/* Set by readQueryData when it refused a stream but read it to its end
 * marker, so that the connection is still in step with the server. */
static int streamDrained;

/*
 * setErrMsg --
 *	The one writer of msqlErrMsg: formats anew, cut to its 160 bytes.
 */
static void
setErrMsg(const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

static void
setErrMsg(const char *fmt, ...)
{
    char text[sizeof msqlErrMsg];
    va_list ap;

    va_start(ap, fmt);
    if (vsnprintf(text, sizeof text, fmt, ap) < 0) {
	text[0] = '\0';
    }
    va_end(ap);
    setText(msqlErrMsg, sizeof msqlErrMsg, "%s", text);
}

/*
 * setErrorReply --
 *	msqlErrMsg = the message of the error reply now in the payload area.
 */
static void
setErrorReply(void)
{
    errorReplyText(packet, msqlErrMsg, sizeof msqlErrMsg);
}

/*
 * clearErrMsg --
 *	Sets all of msqlErrMsg to zero.
 */
static void
clearErrMsg(void)
{
    memset(msqlErrMsg, 0, sizeof msqlErrMsg);
}

/*
 * putRequest --
 *	Formats the request code:arg into the payload area.  Returns 0, or -1
 *	with the reason in msqlErrMsg when the text would not fit a packet;
 *	nothing may then be sent, and the connection stays usable.
 */
static int
putRequest(int code, const char *arg)
{
    if (formatRequest(packet, MAX_PACKET_PAYLOAD + 1, code, arg) < 0) {
	setErrMsg("Request too long: a request text holds at most %d bytes",
		MAX_PACKET_PAYLOAD);
	return -1;
    }
    return 0;
}

/*
 * copyText --
 *	A new copy of text.  Returns it, or null when out of memory.
 */
static char *
copyText(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = malloc(n);

    if (copy != NULL) {
	memcpy(copy, text, n);
    }
    return copy;
}

/* ------------------------------------------------------------------ */
/* Traces and information strings                                      */

/*
 * msqlInitDebug --
 *	Reads ZOZIROD_DEBUG and switches on the trace categories it names,
 *	printing the banner and one line per matching token.  Called once
 *	per process, by the first msqlConnect.
 */
void
msqlInitDebug(void)
{
    static const struct {
	const char *token;
	int bit;
	const char *line;
    } levels[] = {
	{"msql_query", DEBUG_QUERY, "Debug level : query\n"},
	{"msql_api", DEBUG_API, "Debug level : api\n"},
	{"msql_malloc", DEBUG_MALLOC, "Debug level : malloc\n"},
    };
    const char *value = getenv("ZOZIROD_DEBUG");
    char *copy;
    char *save = NULL;
    char *tok;
    size_t i;

    if (value == NULL) {
	return;
    }
    copy = copyText(value);
    printf("\n-------------------------------------------------------\n");
    printf("ZOZIROD_DEBUG found. libmsql started with the following:-\n\n");
    for (tok = copy ? strtok_r(copy, ":", &save) : NULL; tok != NULL;
	    tok = strtok_r(NULL, ":", &save)) {
	for (i = 0; i < sizeof levels / sizeof levels[0]; i++) {
	    if (strcmp(tok, levels[i].token) == 0) {
		debugLevel |= levels[i].bit;
		printf("%s", levels[i].line);
	    }
	}
    }
    free(copy);
    printf("\n-------------------------------------------------------\n\n");
}

/*
 * msqlDebug --
 *	Prints "[libmsql] " and the formatted text on standard output and
 *	flushes it, when module shares a category with debugLevel.  A text
 *	longer than the 1024-byte buffer is cut and ends in "...\n", so that
 *	the output stays one line per trace.
 */
void
msqlDebug(int module, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    int n;

    if ((module & debugLevel) == 0) {
	return;
    }
    if (fmt == NULL) {
	return;
    }
    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
	return;
    }
    if ((size_t) n >= sizeof buf) {
	memcpy(buf + sizeof buf - 5, "...\n", 5);
    }
    printf("[libmsql] %s", buf);
    fflush(stdout);
}

/*
 * msqlGetServerInfo, msqlGetHostInfo, msqlGetProtoInfo --
 *	The information of the last msqlConnect: the library's own buffers,
 *	not copies.
 */
char *
msqlGetServerInfo(void)
{
    return serverInfo;
}

char *
msqlGetHostInfo(void)
{
    return hostInfo;
}

int
msqlGetProtoInfo(void)
{
    return protoInfo;
}

/* ------------------------------------------------------------------ */
/* Closing and lost connections                                        */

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
 *	disposition msqlConnect replaced, close.
 */
void
closeServer(int sock)
{
    msqlDebug(DEBUG_API, "Server socket (%d) closed\n", sock);
    shutdown(sock, SHUT_RDWR);
    signal(SIGPIPE, oldHandler);
    close(sock);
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
    closeServer(sock);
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

/* Results of readStatusReply. */
#define STATUS_OK	0
#define STATUS_ERROR	(-1)	/* an error reply: the connection is open */
#define STATUS_LOST	(-2)	/* the reply could not be read: closed */

/*
 * readStatusReply --
 *	Sends the request in the payload area and reads one status reply.
 *	Returns STATUS_OK; STATUS_ERROR with the reply's message in
 *	msqlErrMsg; or STATUS_LOST after closing sock, with GONE_AWAY.
 */
static int
readStatusReply(int sock)
{
    writePkt(sock);
    clearPayload();
    if (readPkt(sock) <= 0) {
	closeServer(sock);
	setErrMsg("%s", GONE_AWAY);
	return STATUS_LOST;
    }
    if (leadingInt(packet) == ERROR_STATUS) {
	setErrorReply();
	return STATUS_ERROR;
    }
    return STATUS_OK;
}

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
 *	Installs pipeHandler for SIGPIPE; the first call reads ZOZIROD_DEBUG.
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

    oldHandler = signal(SIGPIPE, pipeHandler);
    msqlDebug(DEBUG_API, "Connection socket = %d\n", sock);

    if (readPkt(sock) <= 0) {
	closeServer(sock);
	setErrMsg("%s", GONE_AWAY);
	return -1;
    }
    if (leadingInt(packet) == ERROR_STATUS) {
	setErrorReply();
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

/* ------------------------------------------------------------------ */
/* Result records                                                      */

/*
 * freeQueryData --
 *	Releases a row list from cur on: each node's non-null values, its
 *	value array, the node; traces each node after its release.
 */
void
freeQueryData(m_data *cur)
{
    while (cur != NULL) {
	m_data *next = cur->next;
	unsigned int addr = TRACE_ADDR(cur);
	int i;

	if (cur->data != NULL) {
	    for (i = 0; i < cur->width; i++) {
		free(cur->data[i]);
	    }
	    free(cur->data);
	}
	free(cur);
	msqlDebug(DEBUG_MALLOC, "Query data row - free @ %X\n", addr);
	cur = next;
    }
}

/*
 * freeFieldList --
 *	Releases a field list: each node's table and name copies, the node;
 *	traces each node after its release.
 */
void
freeFieldList(m_fdata *fieldData)
{
    while (fieldData != NULL) {
	m_fdata *next = fieldData->next;
	unsigned int addr = TRACE_ADDR(fieldData);

	free(fieldData->field.table);
	free(fieldData->field.name);
	free(fieldData);
	msqlDebug(DEBUG_MALLOC, "Field List Entry- free @ %X\n", addr);
	fieldData = next;
    }
}

/* ------------------------------------------------------------------ */
/* Queries and row transfer                                            */

/*
 * parseRecord --
 *	Fills row's numFields values from the data record of len bytes in the
 *	payload area.  Returns null, or the text of what is wrong with the
 *	record (the row then holds whatever values were already copied, and
 *	its owner releases them).
 */
static const char *
parseRecord(m_data *row, int len)
{
    int pos = 0;
    int i;

    for (i = 0; i < numFields; i++) {
	int start = 0;
	int valueLen = 0;

	switch (scanValue(packet, len, &pos, &start, &valueLen)) {
	case SCAN_VALUE:
	    /* Every byte is written below, so the block needs no clearing
	     * first: malloc takes the allocator's fast path, calloc not. */
	    row->data[i] = malloc((size_t) valueLen + 1);
	    if (row->data[i] == NULL) {
		return OUT_OF_MEMORY;
	    }
	    memcpy(row->data[i], packet + start, (size_t) valueLen);
	    row->data[i][valueLen] = '\0';
	    break;
	case SCAN_NULL:
	    break;
	case SCAN_MISSING:
	    return "Malformed data record from server: fewer values than fields";
	case SCAN_NO_COLON:
	    return "Malformed data record from server: no ':' after a value length";
	case SCAN_BAD_LENGTH:
	    return "Malformed data record from server: negative value length";
	default:
	    return "Malformed data record from server: value runs past the end of the record";
	}
    }
    return NULL;
}

/*
 * readQueryData --
 *	Reads one record stream from sock, appending one row of numFields
 *	values per data record to tmpDataStore.  Returns the number of data
 *	records, or -1 with the reason in msqlErrMsg: a lost connection
 *	(closed), an error reply (open), or a record that cannot be taken
 *	(malformed, or out of memory).  A refused stream is still read to
 *	its end marker, so that the connection stays in step with the
 *	server; streamDrained then says so.  A failed stream's rows are
 *	released at once.
 */
int
readQueryData(int sock)
{
    const char *refusal = NULL;
    m_data *tail = NULL;
    int rows = 0;
    int len;

    streamDrained = 0;
    /* Each stream starts a list of its own. */
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;

    len = readPkt(sock);
    for (;;) {
	int lead;

	if (len <= 0) {
	    closeServer(sock);
	    setErrMsg("%s", GONE_AWAY);
	    break;
	}
	lead = leadingInt(packet);
	if (lead == END_OF_DATA) {
	    if (refusal == NULL) {
		return rows;
	    }
	    setErrMsg("%s", refusal);
	    streamDrained = 1;
	    break;
	}
	if (lead == ERROR_STATUS) {
	    setErrorReply();
	    break;
	}
	rows++;
	if (refusal == NULL) {
	    m_data *row = malloc(sizeof *row);

	    msqlDebug(DEBUG_MALLOC, "Query data row - malloc @ %X of %d\n",
		    TRACE_ADDR(row), (int) sizeof *row);
	    if (row == NULL) {
		refusal = OUT_OF_MEMORY;
	    } else {
		memset(row, 0, sizeof *row);
		if (tail == NULL) {
		    tmpDataStore = row;
		} else {
		    tail->next = row;
		}
		tail = row;
		/* Every value takes at least two bytes ("0:"), so no packet
		 * can carry a wider record: refuse it before allocating. */
		if (numFields > MAX_PACKET_PAYLOAD / 2) {
		    refusal = "Malformed data record from server: fewer values than fields";
		} else if (numFields > 0) {
		    row->data = malloc((size_t) numFields * sizeof *row->data);
		    if (row->data == NULL) {
			refusal = OUT_OF_MEMORY;
		    } else {
			memset(row->data, 0, (size_t) numFields * sizeof *row->data);
			row->width = numFields;
			refusal = parseRecord(row, len);
		    }
		}
	    }
	    if (refusal != NULL) {
		freeQueryData(tmpDataStore);
		tmpDataStore = NULL;
		tail = NULL;
	    }
	}
	len = readPkt(sock);
    }
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;
    return -1;
}

/*
 * drainStream --
 *	Reads and drops one record stream, to stay in step with the server
 *	after a refused one.  A lost connection is closed and reported.
 */
static void
drainStream(int sock)
{
    for (;;) {
	int lead;

	if (readPkt(sock) <= 0) {
	    closeServer(sock);
	    setErrMsg("%s", GONE_AWAY);
	    return;
	}
	lead = leadingInt(packet);
	if (lead == END_OF_DATA || lead == ERROR_STATUS) {
	    return;
	}
    }
}

/*
 * msqlQuery --
 *	Sends the query q on sock and receives its whole answer into the
 *	pending result.  Returns 0 when the server accepted the query (with
 *	or without rows), -1 with the reason in msqlErrMsg.  A reply that
 *	announces fields releases an earlier pending result nobody took.
 */
int
msqlQuery(int sock, const char *q)
{
    char *colon;
    int width;

    if (q == NULL) {
	q = "";
    }
    msqlDebug(DEBUG_QUERY, "Query = \"%s\"\n", q);
    clearErrMsg();
    setServerSock(sock);
    if (putRequest(REQ_QUERY, q) < 0) {
	return -1;
    }
    writePkt(sock);

    clearPayload();
    if (readPkt(sock) <= 0) {
	closeServer(sock);
	setErrMsg("%s", GONE_AWAY);
	return -1;
    }
    if (leadingInt(packet) == ERROR_STATUS) {
	setErrorReply();
	return -1;
    }
    colon = firstColon(packet);
    if (colon == NULL) {
	numFields = 0;
	return 0;
    }
    numFields = leadingInt(colon + 1);
    if (numFields <= 0) {
	return 0;
    }
    width = numFields;

    if (queryData != NULL || fieldData != NULL) {
	freeQueryData(queryData);
	freeQueryData(fieldData);
	queryData = NULL;
	fieldData = NULL;
    }

    queryTableSize = readQueryData(sock);
    if (queryTableSize < 0) {
	/* A refused row stream was read to its end; the field stream
	 * still follows it. */
	if (streamDrained) {
	    drainStream(sock);
	}
	return -1;
    }
    queryData = tmpDataStore;
    tmpDataStore = NULL;

    numFields = 6;
    fieldTableSize = readQueryData(sock);
    if (fieldTableSize < 0) {
	return -1;
    }
    if (fieldTableSize > width) {
	/* Callers read each row up to the handle's field count, so a count
	 * above the rows' width would send them past the rows' ends.  The
	 * stream has been read to its end marker, so the connection is
	 * still in step; nothing of the reply may stay pending. */
	freeQueryData(tmpDataStore);
	tmpDataStore = NULL;
	freeQueryData(queryData);
	queryData = NULL;
	queryTableSize = -1;
	fieldTableSize = -1;
	setErrMsg("Malformed data record from server: more field descriptions than fields");
	return -1;
    }
    fieldData = tmpDataStore;
    tmpDataStore = NULL;
    return 0;
}

/* ------------------------------------------------------------------ */
/* Result handles                                                      */

/*
 * rowValue --
 *	Value i of a field-description row, an empty text for a NULL or a
 *	missing one: such a description has no case for NULL.
 */
static const char *
rowValue(const m_data *row, int i)
{
    if (row->data == NULL || i >= row->width || row->data[i] == NULL) {
	return "";
    }
    return row->data[i];
}

/*
 * tableToFieldList --
 *	Builds a field list from received field-description rows.  Returns
 *	its head; null for no rows, and null after releasing what was built
 *	when memory runs out.  The rows are not changed.
 */
m_fdata *
tableToFieldList(m_data *data)
{
    m_fdata *head = NULL;
    m_fdata *tail = NULL;
    m_data *row;

    for (row = data; row != NULL; row = row->next) {
	m_fdata *node = malloc(sizeof *node);

	msqlDebug(DEBUG_MALLOC, "Field List Entry - malloc @ %X of %d\n",
		TRACE_ADDR(node), (int) sizeof *node);
	if (node == NULL) {
	    freeFieldList(head);
	    return NULL;
	}
	memset(node, 0, sizeof *node);
	if (tail == NULL) {
	    head = node;
	} else {
	    tail->next = node;
	}
	tail = node;
	node->field.table = copyText(rowValue(row, 0));
	node->field.name = copyText(rowValue(row, 1));
	if (node->field.table == NULL || node->field.name == NULL) {
	    freeFieldList(head);
	    return NULL;
	}
	node->field.type = leadingInt(rowValue(row, 2));
	node->field.length = leadingInt(rowValue(row, 3));
	node->field.flags = 0;
	if (rowValue(row, 4)[0] == 'Y') {
	    node->field.flags |= 1;
	}
	if (rowValue(row, 5)[0] == 'Y') {
	    node->field.flags |= 2;
	}
    }
    return head;
}

/*
 * msqlStoreResult --
 *	Moves the pending result into a new handle.  Returns it, or null when
 *	nothing is pending or memory runs out (the result then stays
 *	pending).  msqlErrMsg is not touched.
 */
m_result *
msqlStoreResult(void)
{
    m_result *result;

    if (queryData == NULL && fieldData == NULL) {
	return NULL;
    }
    result = malloc(sizeof *result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - malloc @ %X of %d\n",
	    TRACE_ADDR(result), (int) sizeof *result);
    if (result == NULL) {
	return NULL;
    }
    memset(result, 0, sizeof *result);
    result->queryData = queryData;
    result->numRows = queryTableSize;
    result->fieldData = tableToFieldList(fieldData);
    if (result->fieldData == NULL && fieldData != NULL) {
	free(result);
	return NULL;
    }
    result->numFields = fieldTableSize;
    result->cursor = result->queryData;
    result->fieldCursor = result->fieldData;
    freeQueryData(fieldData);
    queryData = NULL;
    fieldData = NULL;
    return result;
}

/*
 * msqlFetchRow --
 *	Returns the row at the row cursor and moves the cursor on; null at
 *	the end (or for a null handle).
 */
m_row
msqlFetchRow(m_result *handle)
{
    m_data *row;

    if (handle == NULL || handle->cursor == NULL) {
	return NULL;
    }
    row = handle->cursor;
    handle->cursor = row->next;
    return row->data;
}

/*
 * msqlFetchField --
 *	Returns the field description at the field cursor and moves the
 *	cursor on; null at the end (or for a null handle).
 */
m_field *
msqlFetchField(m_result *handle)
{
    m_fdata *node;

    if (handle == NULL || handle->fieldCursor == NULL) {
	return NULL;
    }
    node = handle->fieldCursor;
    handle->fieldCursor = node->next;
    return &node->field;
}

/*
 * msqlDataSeek --
 *	Puts the row cursor offset rows after the first; past the end, or
 *	for a negative offset, at the end.
 */
void
msqlDataSeek(m_result *handle, int offset)
{
    m_data *row;

    msqlDebug(DEBUG_API, "msqlDataSeek() pos = %d\n", offset);
    if (handle == NULL) {
	return;
    }
    row = handle->queryData;
    while (offset != 0 && row != NULL) {
	row = row->next;
	offset--;
    }
    handle->cursor = row;
}

/*
 * msqlFieldSeek --
 *	Puts the field cursor offset descriptions after the first; past the
 *	end, or for a negative offset, at the end.
 */
void
msqlFieldSeek(m_result *handle, int offset)
{
    m_fdata *node;

    msqlDebug(DEBUG_API, "msqlFieldSeek() pos = %d\n", offset);
    if (handle == NULL) {
	return;
    }
    node = handle->fieldData;
    while (offset != 0 && node != NULL) {
	node = node->next;
	offset--;
    }
    handle->fieldCursor = node;
}

/* The release traces print the address value a block had; nothing is read
 * through it, which the compiler cannot tell once it has merged the two. */
#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

/*
 * msqlFreeResult --
 *	Releases a handle and everything reachable from it.  A null handle
 *	is ignored.
 */
void
msqlFreeResult(m_result *result)
{
    unsigned int addr = TRACE_ADDR(result);

    if (result == NULL) {
	return;
    }
    freeQueryData(result->queryData);
    freeFieldList(result->fieldData);
    free(result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - Free @ %X\n", addr);
}

#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

/* ------------------------------------------------------------------ */
/* Catalog listings                                                    */

/*
 * newListHandle --
 *	Allocates and zeroes a listing's handle, with its trace.  Returns it,
 *	or null.
 */
static m_result *
newListHandle(void)
{
    m_result *result = malloc(sizeof *result);

    if (result == NULL) {
	return NULL;
    }
    memset(result, 0, sizeof *result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - malloc @ %X of %d\n",
	    TRACE_ADDR(result), (int) sizeof *result);
    return result;
}

/*
 * listNames --
 *	The database or table list: one name per row, and one built-in field
 *	description called fieldName.  Returns the handle, or null with the
 *	reason in msqlErrMsg (except when the handle itself can't be had).
 */
static m_result *
listNames(int sock, int code, const char *fieldName)
{
    m_result *result = newListHandle();
    m_fdata *node;

    if (result == NULL) {
	return NULL;
    }
    if (putRequest(code, NULL) < 0) {
	free(result);
	return NULL;
    }
    writePkt(sock);
    numFields = 1;
    result->numRows = readQueryData(sock);
    if (result->numRows < 0) {
	free(result);
	return NULL;
    }
    result->queryData = tmpDataStore;
    result->cursor = tmpDataStore;
    result->numFields = 1;
    tmpDataStore = NULL;

    node = malloc(sizeof *node);
    msqlDebug(DEBUG_MALLOC, "Field List Entry - malloc @ %X of %d\n",
	    TRACE_ADDR(node), (int) sizeof *node);
    if (node != NULL) {
	memset(node, 0, sizeof *node);
	node->field.table = copyText("mSQL Catalog");
	node->field.name = copyText(fieldName);
	node->field.type = 2;
	node->field.length = 19;
	node->field.flags = 0;
    }
    result->fieldData = node;
    result->fieldCursor = node;
    if (node == NULL || node->field.table == NULL || node->field.name == NULL) {
	msqlFreeResult(result);
	setErrMsg("%s", OUT_OF_MEMORY);
	return NULL;
    }
    return result;
}

/*
 * msqlListDBs --
 *	The server's databases as a handle, one name per row.  Returns it, or
 *	null.  Neither clears msqlErrMsg nor touches the pending result.
 */
m_result *
msqlListDBs(int sock)
{
    msqlDebug(DEBUG_API, "msqlListDBs(%d)\n", sock);
    return listNames(sock, REQ_DB_LIST, "Database");
}

/*
 * msqlListTables --
 *	The tables of the database selected on sock, one name per row.
 *	Returns the handle, or null.
 */
m_result *
msqlListTables(int sock)
{
    msqlDebug(DEBUG_API, "msqlListTables(%d)\n", sock);
    return listNames(sock, REQ_TABLE_LIST, "Table");
}

/*
 * msqlListFields --
 *	The field descriptions of table as a handle with no rows.  Returns
 *	it, or null.
 */
m_result *
msqlListFields(int sock, const char *table)
{
    m_result *result;

    if (table == NULL) {
	table = "";
    }
    msqlDebug(DEBUG_API, "msqlListFields(%d,%s)\n", sock, table);
    result = newListHandle();
    if (result == NULL) {
	return NULL;
    }
    if (putRequest(REQ_FIELD_LIST, table) < 0) {
	free(result);
	return NULL;
    }
    writePkt(sock);
    numFields = 6;
    result->numFields = readQueryData(sock);
    if (result->numFields < 0) {
	free(result);
	return NULL;
    }
    result->fieldData = tableToFieldList(tmpDataStore);
    result->fieldCursor = result->fieldData;
    result->queryData = NULL;
    result->cursor = NULL;
    result->numRows = 0;
    if (result->fieldData == NULL && tmpDataStore != NULL) {
	freeQueryData(tmpDataStore);
	tmpDataStore = NULL;
	free(result);
	setErrMsg("%s", OUT_OF_MEMORY);
	return NULL;
    }
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;
    return result;
}

/* ------------------------------------------------------------------ */
/* Database selection and administration                               */

/*
 * adminRequest --
 *	Sends request code with arg (or none) on sock and reads its status
 *	reply.  Returns 0 or -1 (reason in msqlErrMsg).
 */
static int
adminRequest(int sock, int code, const char *arg)
{
    if (putRequest(code, arg) < 0) {
	return -1;
    }
    return readStatusReply(sock) == STATUS_OK ? 0 : -1;
}

/*
 * msqlSelectDB --
 *	Selects database db for sock's later requests.  Returns 0, or -1
 *	with the reason in msqlErrMsg; clears msqlErrMsg first.
 */
int
msqlSelectDB(int sock, const char *db)
{
    if (db == NULL) {
	db = "";
    }
    msqlDebug(DEBUG_API, "Select Database = \"%s\"\n", db);
    clearErrMsg();
    setServerSock(sock);
    return adminRequest(sock, REQ_INIT_DB, db);
}

/*
 * msqlCreateDB --
 *	Asks the server to create database DB.  Returns 0 or -1; msqlErrMsg
 *	is written only on failure.
 */
int
msqlCreateDB(int sock, const char *DB)
{
    if (DB == NULL) {
	DB = "";
    }
    msqlDebug(DEBUG_API, "msqlCreateDB(%d,%s)\n", sock, DB);
    return adminRequest(sock, REQ_CREATE_DB, DB);
}

/*
 * msqlDropDB --
 *	Asks the server to drop database DB.  Returns 0 or -1.
 */
int
msqlDropDB(int sock, const char *DB)
{
    if (DB == NULL) {
	DB = "";
    }
    msqlDebug(DEBUG_API, "msqlDropDB(%d,%s)\n", sock, DB);
    return adminRequest(sock, REQ_DROP_DB, DB);
}

/*
 * msqlReloadAcls --
 *	Asks the server to reload its access-control lists.  Returns 0 or -1.
 */
int
msqlReloadAcls(int sock)
{
    msqlDebug(DEBUG_API, "msqlReloadAcl(%d)\n", sock);
    return adminRequest(sock, REQ_RELOAD_ACL, NULL);
}

/*
 * msqlShutdown --
 *	Asks the server to shut down; the socket stays open on this side.
 *	Returns 0 or -1.
 */
int
msqlShutdown(int sock)
{
    msqlDebug(DEBUG_API, "msqlShutdown(%d)\n", sock);
    return adminRequest(sock, REQ_SHUTDOWN, NULL);
}
