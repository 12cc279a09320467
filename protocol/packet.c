/*
 * packet.c --
 *
 *	What a reader decides about a received packet before it looks at
 *	what it says: how much payload its length lets it read, and what
 *	kind of reply the payload is.  No state, no I/O.
 */

#include "msql_proto.h"

/*
 * msqlCheckLength --
 *	The number of payload bytes to read after the announced length n:
 *	n itself, or 0 for a length of 0 or less under
 *	MSQL_LENGTH_NEGATIVE_EMPTY.  Returns MSQL_LENGTH_TOO_LARGE for a
 *	length above MAX_PACKET_PAYLOAD, and MSQL_LENGTH_NEGATIVE for a
 *	negative one under MSQL_LENGTH_NEGATIVE_REFUSED: the stream has then
 *	lost step, and the reader must not take another packet from it.
 */
int
msqlCheckLength(int n, int rule)
{
    if (n > MAX_PACKET_PAYLOAD) {
	return MSQL_LENGTH_TOO_LARGE;
    }
    if (n < 0) {
	return rule == MSQL_LENGTH_NEGATIVE_REFUSED ? MSQL_LENGTH_NEGATIVE : 0;
    }
    return n;
}

/*
 * msqlCheckHeader --
 *	msqlCheckLength of the length in the 4 header bytes at header; the
 *	length itself goes to *n, since the client hands it back as read.
 */
int
msqlCheckHeader(const char *header, int rule, int *n)
{
    *n = bufToInt(header);
    return msqlCheckLength(*n, rule);
}

/*
 * msqlReplyKind --
 *	The kind of the zero-terminated payload, by its leading number:
 *	MSQL_REPLY_ERROR for ERROR_STATUS; within a stream (where is
 *	MSQL_IN_STREAM) MSQL_REPLY_END for END_OF_DATA and MSQL_REPLY_RECORD
 *	for anything else; as the one reply to a request MSQL_REPLY_STATUS.
 */
int
msqlReplyKind(const char *payload, int where)
{
    int lead = leadingInt(payload);

    if (lead == ERROR_STATUS) {
	return MSQL_REPLY_ERROR;
    }
    if (where != MSQL_IN_STREAM) {
	return MSQL_REPLY_STATUS;
    }
    return lead == END_OF_DATA ? MSQL_REPLY_END : MSQL_REPLY_RECORD;
}
