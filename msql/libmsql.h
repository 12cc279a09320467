/*
 * libmsql.h --
 *
 *	The client library's internal state and routines, shared by its own
 *	files and by the tests; none of it is part of the public interface.
 */

#ifndef LIBMSQL_H
#define LIBMSQL_H

#include "msql.h"
#include "msql_priv.h"
#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*msqlSigHandler)(int);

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

/* The pending result of the last query that announced fields. */
extern int numFields;
extern int queryTableSize;
extern int fieldTableSize;
extern m_data *tmpDataStore;
extern m_data *queryData;
extern m_data *fieldData;

void msqlInitDebug(void);
void msqlDebug(int module, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void setServerSock(int sock);
void closeServer(int sock);
void pipeHandler(int sig);

int readQueryData(int sock);
m_fdata *tableToFieldList(m_data *data);
void freeQueryData(m_data *cur);
void freeFieldList(m_fdata *fieldData);

#ifdef __cplusplus
}
#endif

#endif /* LIBMSQL_H */
