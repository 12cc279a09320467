/*
 * catalog.c --
 *
 *	The catalog listings: the server's databases, a database's tables
 *	and a table's field descriptions, each as a result handle of its own
 *	that leaves the pending result alone.
 */

#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

/* The length a listing gives its one built-in name field. */
#define CATALOG_NAME_LENGTH	19

/*
 * listNames --
 *	The database or table list: one name per row, and one built-in field
 *	description called fieldName.  Returns the handle, or null with the
 *	reason in msqlErrMsg (except when the handle itself can't be had).
 */
static m_result *
listNames(int sock, int code, const char *fieldName)
{
    m_result *result = newListHandle();
    m_fdata *node;

    if (result == NULL) {
	return NULL;
    }
    if (putRequest(code, NULL) < 0) {
	free(result);
	return NULL;
    }
    writePkt(sock);
    result->numRows = readRecordStream(sock, 1).rows;
    if (result->numRows < 0) {
	free(result);
	return NULL;
    }
    result->queryData = tmpDataStore;
    result->cursor = tmpDataStore;
    result->numFields = 1;
    tmpDataStore = NULL;

    node = malloc(sizeof *node);
    msqlDebug(DEBUG_MALLOC, "Field List Entry - malloc @ %X of %d\n",
	    TRACE_ADDR(node), (int) sizeof *node);
    if (node != NULL) {
	memset(node, 0, sizeof *node);
	node->field.table = copyText("mSQL Catalog");
	node->field.name = copyText(fieldName);
	node->field.type = MSQL_CHAR_TYPE;
	node->field.length = CATALOG_NAME_LENGTH;
	node->field.flags = 0;
    }
    result->fieldData = node;
    result->fieldCursor = node;
    if (node == NULL || node->field.table == NULL || node->field.name == NULL) {
	msqlFreeResult(result);
	setErrMsg("%s", OUT_OF_MEMORY);
	return NULL;
    }
    return result;
}

/*
 * msqlListDBs --
 *	The server's databases as a handle, one name per row.  Returns it, or
 *	null.  Neither clears msqlErrMsg nor touches the pending result.
 */
m_result *
msqlListDBs(int sock)
{
    msqlDebug(DEBUG_API, "msqlListDBs(%d)\n", sock);
    return listNames(sock, REQ_DB_LIST, "Database");
}

/*
 * msqlListTables --
 *	The tables of the database selected on sock, one name per row.
 *	Returns the handle, or null.
 */
m_result *
msqlListTables(int sock)
{
    msqlDebug(DEBUG_API, "msqlListTables(%d)\n", sock);
    return listNames(sock, REQ_TABLE_LIST, "Table");
}

/*
 * msqlListFields --
 *	The field descriptions of table as a handle with no rows.  Returns
 *	it, or null.
 */
m_result *
msqlListFields(int sock, const char *table)
{
    m_result *result;

    if (table == NULL) {
	table = "";
    }
    msqlDebug(DEBUG_API, "msqlListFields(%d,%s)\n", sock, table);
    result = newListHandle();
    if (result == NULL) {
	return NULL;
    }
    if (putRequest(REQ_FIELD_LIST, table) < 0) {
	free(result);
	return NULL;
    }
    writePkt(sock);
    result->numFields = readRecordStream(sock, MSQL_FIELD_RECORD_WIDTH).rows;
    if (result->numFields < 0) {
	free(result);
	return NULL;
    }
    result->fieldData = tableToFieldList(tmpDataStore);
    result->fieldCursor = result->fieldData;
    result->queryData = NULL;
    result->cursor = NULL;
    result->numRows = 0;
    if (result->fieldData == NULL && tmpDataStore != NULL) {
	freeQueryData(tmpDataStore);
	tmpDataStore = NULL;
	free(result);
	setErrMsg("%s", OUT_OF_MEMORY);
	return NULL;
    }
    freeQueryData(tmpDataStore);
    tmpDataStore = NULL;
    return result;
}
