/*
 * msql.h --
 *
 *	Public interface of the client library for database servers that
 *	speak protocol version 6: connecting, queries, result handles,
 *	catalog listings and administration.  Usable from C and C++.
 */

#ifndef MSQL_H
#define MSQL_H

#ifdef __cplusplus
extern "C" {
#endif

/* One row: an array of value texts, one per field; a null entry is NULL. */
typedef char **m_row;

/* One field description. */
typedef struct field_s {
    char *name;		/* field name */
    char *table;	/* table the field belongs to */
    int type;		/* type code, as the server sent it */
    int length;		/* length, as the server sent it */
    int flags;		/* 1: the first flag was Y, 2: the second one was;
			 * what they mean is the server's business */
} m_field;

/* One node of a row list. */
typedef struct m_data_s {
    int width;			/* number of entries in data */
    m_row data;			/* the row's values */
    struct m_data_s *next;	/* following row, or null */
} m_data;

/* One node of a field list; field comes first so that the node's address
 * is the address of its field description. */
typedef struct m_fdata_s {
    m_field field;
    struct m_fdata_s *next;
} m_fdata;

/* A result handle. */
typedef struct result_s {
    m_data *queryData;		/* first row, or null */
    m_data *cursor;		/* row the next msqlFetchRow returns */
    m_fdata *fieldData;		/* first field description, or null */
    m_fdata *fieldCursor;	/* field the next msqlFetchField returns */
    int numRows;
    int numFields;
} m_result;

/* The text of the last failure; empty when none was recorded. */
extern char msqlErrMsg[160];

int msqlConnect(const char *host);
void msqlClose(int sock);
int msqlSelectDB(int sock, const char *db);
int msqlQuery(int sock, const char *q);
int msqlCreateDB(int sock, const char *DB);
int msqlDropDB(int sock, const char *DB);
int msqlShutdown(int sock);
int msqlReloadAcls(int sock);

char *msqlGetServerInfo(void);
char *msqlGetHostInfo(void);
int msqlGetProtoInfo(void);

m_result *msqlStoreResult(void);
void msqlFreeResult(m_result *result);
m_row msqlFetchRow(m_result *handle);
m_field *msqlFetchField(m_result *handle);
void msqlDataSeek(m_result *handle, int offset);
void msqlFieldSeek(m_result *handle, int offset);

m_result *msqlListDBs(int sock);
m_result *msqlListTables(int sock);
m_result *msqlListFields(int sock, const char *table);

#ifdef __cplusplus
}
#endif

#endif /* MSQL_H */
