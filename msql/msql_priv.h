/*
 * msql_priv.h --
 *
 *	Declarations shared by the parts of the client library (and by the
 *	server, which speaks the same messages): request codes, reply values,
 *	sizes, trace categories and the library's internal routines.
 */

#ifndef MSQL_PRIV_H
#define MSQL_PRIV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __GNUC__
#define MSQL_MAYBE_UNUSED __attribute__((unused))
#else
#define MSQL_MAYBE_UNUSED
#endif

#define MAX_PACKET_PAYLOAD	32768

#define PROTOCOL_VERSION	6

/* Request codes. */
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

/* Labels of the request codes, indexed by code; nothing depends on them. */
static const char *const comTable[] MSQL_MAYBE_UNUSED = {
    "???",
    "Quit",
    "Init DB",
    "Query",
    "DB List",
    "Table List",
    "Field List",
    "Create DB",
    "Drop DB",
    "Reload ACL",
    "Shutdown",
    "???"
};

/* Labels of memory-block kinds, indexed 0 to 3; read by nothing here. */
static const char *const blockTags[] MSQL_MAYBE_UNUSED = {
    "ERROR : Unknown block tag",
    "malloc()",
    "mmap()",
    "ERROR : Unknown block tag"
};

/* Reply values. */
#define ERROR_STATUS		(-1)
#define END_OF_DATA		(-100)
#define NULL_LENGTH		(-2)

/* Trace categories. */
#define DEBUG_QUERY		1
#define DEBUG_API		2
#define DEBUG_MALLOC		4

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

#endif /* MSQL_PRIV_H */
