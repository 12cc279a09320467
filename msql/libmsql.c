/*
 * libmsql.c --
 *
 *	The client library's process-wide state, its one error text and the
 *	formatting of a request.  Every call of the library is one
 *	synchronous exchange through the transfer buffer of net.c; the
 *	library serves one exchange at a time in the process.  Connecting is
 *	in connect.c, reading replies in replies.c, queries in query.c,
 *	result handles in results.c, listings in catalog.c, the status
 *	requests in admin.c and the trace output in trace.c.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

/* The public header fixes the size by number; the protocol names it. */
_Static_assert(sizeof msqlErrMsg == MSQL_ERROR_TEXT_SIZE,
	"msqlErrMsg is the protocol's error-text size");

char msqlErrMsg[MSQL_ERROR_TEXT_SIZE];
char serverInfo[80];
char hostInfo[80];
int protoInfo;
int curServerSock;
msqlSigHandler oldHandler;

/*
 * setErrMsg --
 *	The one writer of msqlErrMsg: formats anew, cut to its size.
 */
void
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
void
setErrorReply(void)
{
    errorReplyText(packet, msqlErrMsg, sizeof msqlErrMsg);
}

/*
 * clearErrMsg --
 *	Sets all of msqlErrMsg to zero.
 */
void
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
int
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
char *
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
/* Information strings                                                 */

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
