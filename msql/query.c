/*
 * query.c --
 *
 *	Queries and the pending result: a query's whole answer, its rows and
 *	its field descriptions, waits in the library until msqlStoreResult
 *	moves it into a handle.
 */

#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

int numFields;
int queryTableSize;
int fieldTableSize;
m_data *tmpDataStore;
m_data *queryData;
m_data *fieldData;

/*
 * msqlQuery --
 *	Sends the query q on sock and receives its whole answer into the
 *	pending result.  Returns 0 when the server accepted the query (with
 *	or without rows), -1 with the reason in msqlErrMsg.  A reply that
 *	announces fields releases an earlier pending result nobody took.
 */
int
msqlQuery(int sock, const char *q)
{
    m_stream rows;
    m_stream fields;
    char *colon;
    int width;

    if (q == NULL) {
	q = "";
    }
    msqlDebug(DEBUG_QUERY, "Query = \"%s\"\n", q);
    clearErrMsg();
    setServerSock(sock);
    if (putRequest(REQ_QUERY, q) < 0) {
	return -1;
    }
    if (readStatusReply(sock) != STATUS_OK) {
	return -1;
    }
    colon = firstColon(packet);
    if (colon == NULL) {
	numFields = 0;
	return 0;
    }
    numFields = leadingInt(colon + 1);
    if (numFields <= 0) {
	return 0;
    }
    width = numFields;

    if (queryData != NULL || fieldData != NULL) {
	freeQueryData(queryData);
	freeQueryData(fieldData);
	queryData = NULL;
	fieldData = NULL;
    }

    rows = readRecordStream(sock, width);
    queryTableSize = rows.rows;
    if (queryTableSize < 0) {
	/* A refused row stream was read to its end; the field stream
	 * still follows it. */
	if (rows.drained) {
	    skipRecordStream(sock);
	}
	return -1;
    }
    queryData = tmpDataStore;
    tmpDataStore = NULL;

    fields = readRecordStream(sock, MSQL_FIELD_RECORD_WIDTH);
    fieldTableSize = fields.rows;
    if (fieldTableSize < 0) {
	return -1;
    }
    if (fieldTableSize > width) {
	/* Callers read each row up to the handle's field count, so a count
	 * above the rows' width would send them past the rows' ends.  The
	 * stream has been read to its end marker, so the connection is
	 * still in step; nothing of the reply may stay pending. */
	freeQueryData(tmpDataStore);
	tmpDataStore = NULL;
	freeQueryData(queryData);
	queryData = NULL;
	queryTableSize = -1;
	fieldTableSize = -1;
	setErrMsg("Malformed data record from server: more field descriptions than fields");
	return -1;
    }
    fieldData = tmpDataStore;
    tmpDataStore = NULL;
    return 0;
}

/*
 * msqlStoreResult --
 *	Moves the pending result into a new handle.  Returns it, or null when
 *	nothing is pending or memory runs out (the result then stays
 *	pending).  msqlErrMsg is not touched.
 */
m_result *
msqlStoreResult(void)
{
    m_result *result;

    if (queryData == NULL && fieldData == NULL) {
	return NULL;
    }
    result = malloc(sizeof *result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - malloc @ %X of %d\n",
	    TRACE_ADDR(result), (int) sizeof *result);
    if (result == NULL) {
	return NULL;
    }
    memset(result, 0, sizeof *result);
    result->queryData = queryData;
    result->numRows = queryTableSize;
    result->fieldData = tableToFieldList(fieldData);
    if (result->fieldData == NULL && fieldData != NULL) {
	free(result);
	return NULL;
    }
    result->numFields = fieldTableSize;
    result->cursor = result->queryData;
    result->fieldCursor = result->fieldData;
    freeQueryData(fieldData);
    queryData = NULL;
    fieldData = NULL;
    return result;
}
