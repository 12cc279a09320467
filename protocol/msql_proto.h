/*
 * msql_proto.h --
 *
 *	The protocol's one definition, shared by the client library, the
 *	server, the tools and the tests: packet size and version, request
 *	codes and names, reply values, field types and their lengths, the
 *	flag bits of a field description, the error-text limit, the fixed
 *	texts, and the pure helpers that read and write the wire format.
 *	Usable from C and C++.
 */

#ifndef MSQL_PROTO_H
#define MSQL_PROTO_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest payload of a packet; every packet is a 4-byte length
 * (least significant byte first) and then that many bytes. */
#define MAX_PACKET_PAYLOAD	32768

#define PROTOCOL_VERSION	6

/* Request codes: a request is the text "CODE:ARG\n". */
#define REQ_QUIT		1
#define REQ_INIT_DB		2
#define REQ_QUERY		3
#define REQ_DB_LIST		4
#define REQ_TABLE_LIST		5
#define REQ_FIELD_LIST		6
#define REQ_CREATE_DB		7
#define REQ_DROP_DB		8
#define REQ_RELOAD_ACL		9
#define REQ_SHUTDOWN		10

/* The label of a request code ("Quit", "Init DB", ...), or null for a
 * code that names no request. */
const char *msqlRequestName(int code);

/* Reply values: the leading number of a reply, and the length of a
 * NULL inside a data record. */
#define ERROR_STATUS		(-1)
#define END_OF_DATA		(-100)
#define NULL_LENGTH		(-2)

/* Field types, as a field description carries them, with the length a
 * description gives for the fixed-size ones; a text's length is the one
 * its column declares. */
enum {
    MSQL_INT_TYPE = 1,
    MSQL_CHAR_TYPE = 2,
    MSQL_REAL_TYPE = 3
};
/* A field type's name as the tools and the extension show it, or null
 * for a code the server isn't known to send. */
static inline const char *
msqlTypeName(int type)
{
    switch (type) {
    case MSQL_INT_TYPE:
	return "int";
    case MSQL_CHAR_TYPE:
	return "char";
    case MSQL_REAL_TYPE:
	return "real";
    default:
	return NULL;
    }
}
enum {
    MSQL_INT_LENGTH = 4,
    MSQL_REAL_LENGTH = 8
};

/* A field description is a data record of six values: table, name,
 * type, length, and the not-null and key flags as "Y" or "N". */
#define MSQL_FIELD_RECORD_WIDTH	6

/* The flag bits of m_field.flags: the description's fifth value (not
 * null) and sixth (primary key) read 'Y'. */
enum {
    MSQL_FLAG_NOT_NULL = 1,
    MSQL_FLAG_PRIMARY_KEY = 2
};

/* Bytes of msqlErrMsg, the zero included: the longest error text a
 * client keeps is one less. */
#define MSQL_ERROR_TEXT_SIZE	160

/* Texts the client reports in msqlErrMsg without a server's word. */
#define MSQL_TEXT_GONE_AWAY	"MSQL server has gone away"
#define MSQL_TEXT_UNKNOWN_ERROR	"Unknown MSQL error"

/*
 * Reading a packet's length (packet.c).  The client's interface hands a
 * length of 0 or less back to its caller as an empty payload; the
 * server, which owes a peer nothing, drops a connection whose stream
 * announced a negative length.  Both refuse a length above
 * MAX_PACKET_PAYLOAD.
 */
#define MSQL_LENGTH_NEGATIVE_EMPTY	0	/* the client's rule */
#define MSQL_LENGTH_NEGATIVE_REFUSED	1	/* the server's rule */
#define MSQL_LENGTH_TOO_LARGE		(-1)
#define MSQL_LENGTH_NEGATIVE		(-2)

/* The payload bytes to read after announced length n under rule (0 or
 * more), or MSQL_LENGTH_TOO_LARGE / MSQL_LENGTH_NEGATIVE. */
int msqlCheckLength(int n, int rule);

/* The same for the 4 header bytes at header, whose value goes to *n. */
int msqlCheckHeader(const char *header, int rule, int *n);

/*
 * What kind of reply a payload is.  Where it arrives decides between a
 * status and a record: the one reply to a request is a status unless it
 * is an error; inside a record stream every payload that is neither an
 * error nor the end marker is a record.
 */
#define MSQL_IN_REPLY		0
#define MSQL_IN_STREAM		1
#define MSQL_REPLY_STATUS	0
#define MSQL_REPLY_ERROR	1
#define MSQL_REPLY_END		2
#define MSQL_REPLY_RECORD	3
int msqlReplyKind(const char *payload, int where);

/*
 * The wire's small pure helpers (wire.c): no state, no I/O, so that the
 * server and the fuzz targets use exactly what the client uses.
 */

/* The 32-bit length layout, least significant byte first on every machine. */
void intToBuf(char *cp, int val);
int bufToInt(const char *cp);
int packInt32(int num, char *buf);
int unpackInt32(const char *buf);

/* The leading integer of a text, read as atoi reads it (no digits: 0). */
int leadingInt(const char *text);

/* The first ':' of a zero-terminated text, or null when it has none. */
char *firstColon(const char *text);

/* Removes the last character of text if, and only if, it is a newline. */
void dropTrailingNewline(char *text);

/* Bounded, always zero-terminated formatting into a fixed buffer. */
void setText(char *dest, size_t size, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* A received text less one trailing newline, cut to fit dest. */
void copyReplyText(const char *text, char *dest, size_t size);

/* The message of an error reply, cut to fit dest. */
void errorReplyText(const char *payload, char *dest, size_t size);

/* The request text "CODE:ARG\n" into buf; -1 when it doesn't fit. */
int formatRequest(char *buf, size_t size, int code, const char *arg);

/* Whether the request text "CODE:ARG\n" (arg null: none) fits in one
 * packet's payload, the rule by which the client library sends it or
 * refuses it.  Inline, so that the extension, which links none of the
 * protocol's code, applies the very same rule. */
static inline int
requestFits(int code, const char *arg)
{
    size_t len = 2; /* the ':' and the newline */
    unsigned int n = (unsigned int) code;

    if (code < 0) {
	len++;
	n = 0u - n;
    }
    do {
	len++;
	n /= 10;
    } while (n != 0);
    if (arg != NULL) {
	len += strlen(arg);
    }
    return len <= MAX_PACKET_PAYLOAD;
}

/* One value of a data record, checked against the record's length. */
#define SCAN_VALUE		0	/* a value: *start, *valueLen */
#define SCAN_NULL		1	/* a NULL value */
#define SCAN_MISSING		(-1)	/* the record ended: fewer values than its width */
#define SCAN_NO_COLON		(-2)	/* no ':' after a length */
#define SCAN_BAD_LENGTH		(-3)	/* a negative length other than NULL_LENGTH */
#define SCAN_PAST_END		(-4)	/* the value runs past the end of the record */
int scanValue(const char *rec, int len, int *pos, int *start, int *valueLen);

#ifdef __cplusplus
}
#endif

#endif /* MSQL_PROTO_H */
