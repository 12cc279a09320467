/*
 * replies.c --
 *
 *	Reading what the server answers: one status reply, and the record
 *	streams of a query or a listing, each always read to its end marker
 *	so that the connection stays in step.  The one place where a reply
 *	that cannot be read closes the connection and says it has gone away.
 */

#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

/*
 * lostConnection --
 *	The one end of a reply that could not be read: closes sock and sets
 *	the gone-away text.
 */
void
lostConnection(int sock)
{
    closeServer(sock);
    setErrMsg("%s", MSQL_TEXT_GONE_AWAY);
}

/*
 * readReply --
 *	Reads the one reply to a request.  Returns STATUS_OK (the reply is in
 *	the payload area); STATUS_ERROR with the reply's message in
 *	msqlErrMsg; or STATUS_LOST after lostConnection.
 */
int
readReply(int sock)
{
    if (readPkt(sock) <= 0) {
	lostConnection(sock);
	return STATUS_LOST;
    }
    if (msqlReplyKind(packet, MSQL_IN_REPLY) == MSQL_REPLY_ERROR) {
	setErrorReply();
	return STATUS_ERROR;
    }
    return STATUS_OK;
}

/*
 * readStatusReply --
 *	Sends the request in the payload area and reads its reply, as
 *	readReply does.
 */
int
readStatusReply(int sock)
{
    writePkt(sock);
    clearPayload();
    return readReply(sock);
}

/*
 * nextInStream --
 *	Reads the next packet of a record stream into the payload area, its
 *	length into *len.  Returns its MSQL_REPLY_ kind, or -1 after
 *	lostConnection.
 */
static int
nextInStream(int sock, int *len)
{
    *len = readPkt(sock);
    if (*len <= 0) {
	lostConnection(sock);
	return -1;
    }
    return msqlReplyKind(packet, MSQL_IN_STREAM);
}

/* ------------------------------------------------------------------ */
/* Record streams                                                      */

/*
 * parseValue --
 *	Sets value i of row from the data record of len bytes in the payload
 *	area, whose values so far end at *pos: a copy of its bytes, or null
 *	for a NULL.  Returns null, or the text of what is wrong with the
 *	record (value i is then left unset).
 */
static const char *
parseValue(m_data *row, int i, int len, int *pos)
{
    int start = 0;
    int valueLen = 0;

    switch (scanValue(packet, len, pos, &start, &valueLen)) {
    case SCAN_VALUE:
	/* Every byte is written below, so the block needs no clearing
	 * first: malloc takes the allocator's fast path, calloc not. */
	row->data[i] = malloc((size_t) valueLen + 1);
	if (row->data[i] == NULL) {
	    return OUT_OF_MEMORY;
	}
	memcpy(row->data[i], packet + start, (size_t) valueLen);
	row->data[i][valueLen] = '\0';
	return NULL;
    case SCAN_NULL:
	row->data[i] = NULL;
	return NULL;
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

/*
 * parseRecord --
 *	Fills the row->width values of row from the data record of len bytes in the
 *	payload area.  Returns null, or the text of what is wrong with the
 *	record (the row then holds whatever values were already copied, and
 *	its owner releases them).
 */
static const char *
parseRecord(m_data *row, int len)
{
    int pos = 0;
    int i;

    /* Every value is set here, to its block or to null, so the array
     * needs no clearing first; after a failure the rest is cleared, for
     * the owner's release. */
    for (i = 0; i < row->width; i++) {
	const char *wrong = parseValue(row, i, len, &pos);

	if (wrong != NULL) {
	    for (; i < row->width; i++) {
		row->data[i] = NULL;
	    }
	    return wrong;
	}
    }
    return NULL;
}

/*
 * readRecordStream --
 *	Reads one record stream from sock, appending one row of width values
 *	per data record to tmpDataStore.  Returns in .rows the number of
 *	data records, or -1 with the reason in msqlErrMsg: a lost connection
 *	(closed), an error reply (open), or a record that cannot be taken
 *	(malformed, or out of memory).  A refused stream is still read to
 *	its end marker, so that the connection stays in step with the
 *	server; .drained then says so, since the rest of the reply follows.
 *	A failed stream's rows are released at once.
 */
m_stream
readRecordStream(int sock, int width)
{
    m_stream result = {-1, 0};
    const char *refusal = NULL;
    m_data *tail = NULL;
    int rows = 0;
    int len;

    /* Each stream starts a list of its own. */
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;

    for (;;) {
	int kind = nextInStream(sock, &len);

	if (kind < 0) {
	    break;
	}
	if (kind == MSQL_REPLY_END) {
	    if (refusal == NULL) {
		result.rows = rows;
		return result;
	    }
	    setErrMsg("%s", refusal);
	    result.drained = 1;
	    break;
	}
	if (kind == MSQL_REPLY_ERROR) {
	    setErrorReply();
	    break;
	}
	rows++;
	if (refusal == NULL) {
	    m_data *row = malloc(sizeof *row);

	    /* Tested here first: the call alone costs more than the rest of
	     * a small row's bookkeeping. */
	    if (debugLevel & DEBUG_MALLOC) {
		msqlDebug(DEBUG_MALLOC, "Query data row - malloc @ %X of %d\n",
			TRACE_ADDR(row), (int) sizeof *row);
	    }
	    if (row == NULL) {
		refusal = OUT_OF_MEMORY;
	    } else {
		/* Each member set by hand: a memset of the whole block makes
		 * the compiler call calloc, slower than malloc for a block
		 * this small, and this runs for every row. */
		row->data = NULL;
		row->width = 0;
		row->next = NULL;
		if (tail == NULL) {
		    tmpDataStore = row;
		} else {
		    tail->next = row;
		}
		tail = row;
		/* Every value takes at least two bytes ("0:"), so no packet
		 * can carry a wider record: refuse it before allocating. */
		if (width > MAX_PACKET_PAYLOAD / 2) {
		    refusal = "Malformed data record from server: fewer values than fields";
		} else if (width > 0) {
		    row->data = malloc((size_t) width * sizeof *row->data);
		    if (row->data == NULL) {
			refusal = OUT_OF_MEMORY;
		    } else {
			row->width = width;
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
    }
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;
    return result;
}

/*
 * skipRecordStream --
 *	Reads and drops one record stream, to stay in step with the server
 *	after a refused one.  A lost connection is closed and reported.
 */
void
skipRecordStream(int sock)
{
    int len;
    int kind;

    do {
	kind = nextInStream(sock, &len);
    } while (kind == MSQL_REPLY_RECORD);
}
