/*
 * example_query.c --
 *
 *	The whole road of one query through the client library's public
 *	interface: connect, select a database, query, store the result,
 *	fetch its rows and field descriptions, free it, close.
 *
 *	example_query [HOST] DATABASE QUERY
 *
 *	Without HOST it connects to the local server (MSQL_UNIX_PORT or the
 *	default socket path).  Prints one line per row, values separated by
 *	tabs and NULL shown as "NULL", then one line per field.
 */

#include <stdio.h>

#include "msql.h"

int
main(int argc, char **argv)
{
    const char *host = NULL;
    const char *db;
    const char *query;
    m_result *result;
    m_row row;
    m_field *field;
    int sock;
    int i;

    if (argc == 4) {
	host = argv[1];
    } else if (argc != 3) {
	fprintf(stderr, "usage: %s [HOST] DATABASE QUERY\n", argv[0]);
	return 2;
    }
    db = argv[argc - 2];
    query = argv[argc - 1];

    sock = msqlConnect(host);
    if (sock < 0) {
	fprintf(stderr, "connect: %s\n", msqlErrMsg);
	return 1;
    }
    if (msqlSelectDB(sock, db) < 0) {
	fprintf(stderr, "select: %s\n", msqlErrMsg);
	msqlClose(sock);
	return 1;
    }
    if (msqlQuery(sock, query) < 0) {
	fprintf(stderr, "query: %s\n", msqlErrMsg);
	msqlClose(sock);
	return 1;
    }

    /* A query without a result (an insert, say) leaves nothing to store. */
    result = msqlStoreResult();
    if (result != NULL) {
	while ((row = msqlFetchRow(result)) != NULL) {
	    for (i = 0; i < result->numFields; i++) {
		printf("%s%s", i ? "\t" : "", row[i] ? row[i] : "NULL");
	    }
	    printf("\n");
	}
	while ((field = msqlFetchField(result)) != NULL) {
	    printf("field %s.%s type %d length %d%s%s\n", field->table, field->name,
		    field->type, field->length,
		    (field->flags & 1) ? " not-null" : "",
		    (field->flags & 2) ? " key" : "");
	}
	msqlFreeResult(result);
    }
    msqlClose(sock);
    return 0;
}
