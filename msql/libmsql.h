/*
 * libmsql.h --
 *
 *	The client library's internal state and routines, shared by its own
 *	files and by the tests; none of it is part of the public interface.
 */

#ifndef LIBMSQL_H
#define LIBMSQL_H

#include <stdint.h>

#include "msql.h"
#include "msql_priv.h"
#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*msqlSigHandler)(int);

/* Traces print addresses with %X of an int: the low 32 bits are shown. */
#define TRACE_ADDR(p)		((unsigned int) (uintptr_t) (p))

#define OUT_OF_MEMORY		"Out of memory while receiving a result"

/* Connection information of the last msqlConnect. */
extern char serverInfo[80];
extern char hostInfo[80];
extern int protoInfo;

/* Current server socket and the SIGPIPE disposition msqlConnect replaced. */
extern int curServerSock;
extern msqlSigHandler oldHandler;

/* Trace settings, read once per process. */
extern int debugLevel;
extern int debugInit;

/* The pending result of the last query that announced fields (query.c);
 * numFields is the field count the query's reply announced. */
extern int numFields;
extern int queryTableSize;
extern int fieldTableSize;
extern m_data *tmpDataStore;
extern m_data *queryData;
extern m_data *fieldData;

/* libmsql.c: the error text and requests; trace.c: the traces. */
void setErrMsg(const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void setErrorReply(void);
void clearErrMsg(void);
int putRequest(int code, const char *arg);
char *copyText(const char *text);
void msqlInitDebug(void);
void msqlDebug(int module, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* connect.c */
void setServerSock(int sock);
void closeServer(int sock);
void pipeHandler(int sig);

/* tls.c */
int tlsWanted(void);
int startTls(int sock, const char *host, size_t readAhead);

/* replies.c: the one reader of replies. */
#define STATUS_OK	0
#define STATUS_ERROR	(-1)	/* an error reply: the connection is open */
#define STATUS_LOST	(-2)	/* the reply could not be read: closed */

/* How a record stream ended. */
typedef struct {
    int rows;		/* data records read, or -1 when it failed */
    int drained;	/* failed, but read to its end marker: the rest
			 * of the reply follows */
} m_stream;

void lostConnection(int sock);
int readReply(int sock);
int readStatusReply(int sock);
m_stream readRecordStream(int sock, int width);
void skipRecordStream(int sock);

/* results.c */
m_result *newListHandle(void);
m_fdata *tableToFieldList(m_data *data);
void freeQueryData(m_data *cur);
void freeFieldList(m_fdata *fieldData);
int resultRowWidth(const m_result *handle);

#ifdef __cplusplus
}
#endif

#endif /* LIBMSQL_H */
