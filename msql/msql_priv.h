/*
 * msql_priv.h --
 *
 *	Declarations shared by the parts of the client library (and by the
 *	server, which speaks the same messages): request codes, reply values,
 *	sizes, trace categories and the library's internal routines.
 */

#ifndef MSQL_PRIV_H
#define MSQL_PRIV_H

#ifdef __cplusplus
extern "C" {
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

#ifdef __cplusplus
}
#endif

#endif /* MSQL_PRIV_H */
