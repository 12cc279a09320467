/*
 * results.c --
 *
 *	Result handles and what they hold: row lists, field lists built from
 *	field-description records, the cursors over both, and their release.
 */

#include <stdlib.h>
#include <string.h>

#include "libmsql.h"

/* The release traces print the address value a block had; nothing is read
 * through it, which the compiler cannot tell once it has merged the two. */
#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

/*
 * freeQueryData --
 *	Releases a row list from cur on: each node's non-null values, its
 *	value array, the node; traces each node after its release.
 */
void
freeQueryData(m_data *cur)
{
    while (cur != NULL) {
	m_data *next = cur->next;
	unsigned int addr = TRACE_ADDR(cur);
	int i;

	if (cur->data != NULL) {
	    for (i = 0; i < cur->width; i++) {
		free(cur->data[i]);
	    }
	    free(cur->data);
	}
	free(cur);
	/* Tested here first, as where the rows are made. */
	if (debugLevel & DEBUG_MALLOC) {
	    msqlDebug(DEBUG_MALLOC, "Query data row - free @ %X\n", addr);
	}
	cur = next;
    }
}

#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

/*
 * freeFieldList --
 *	Releases a field list: each node's table and name copies, the node;
 *	traces each node after its release.
 */
void
freeFieldList(m_fdata *fieldData)
{
    while (fieldData != NULL) {
	m_fdata *next = fieldData->next;
	unsigned int addr = TRACE_ADDR(fieldData);

	free(fieldData->field.table);
	free(fieldData->field.name);
	free(fieldData);
	msqlDebug(DEBUG_MALLOC, "Field List Entry- free @ %X\n", addr);
	fieldData = next;
    }
}


/*
 * newListHandle --
 *	Allocates and zeroes a listing's handle, with its trace.  Returns it,
 *	or null.
 */
m_result *
newListHandle(void)
{
    m_result *result = malloc(sizeof *result);

    if (result == NULL) {
	return NULL;
    }
    memset(result, 0, sizeof *result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - malloc @ %X of %d\n",
	    TRACE_ADDR(result), (int) sizeof *result);
    return result;
}

/*
 * rowValue --
 *	Value i of a field-description row, an empty text for a NULL or a
 *	missing one: such a description has no case for NULL.
 */
static const char *
rowValue(const m_data *row, int i)
{
    if (row->data == NULL || i >= row->width || row->data[i] == NULL) {
	return "";
    }
    return row->data[i];
}

/*
 * tableToFieldList --
 *	Builds a field list from received field-description rows.  Returns
 *	its head; null for no rows, and null after releasing what was built
 *	when memory runs out.  The rows are not changed.
 */
m_fdata *
tableToFieldList(m_data *data)
{
    m_fdata *head = NULL;
    m_fdata *tail = NULL;
    m_data *row;

    for (row = data; row != NULL; row = row->next) {
	m_fdata *node = malloc(sizeof *node);

	msqlDebug(DEBUG_MALLOC, "Field List Entry - malloc @ %X of %d\n",
		TRACE_ADDR(node), (int) sizeof *node);
	if (node == NULL) {
	    freeFieldList(head);
	    return NULL;
	}
	memset(node, 0, sizeof *node);
	if (tail == NULL) {
	    head = node;
	} else {
	    tail->next = node;
	}
	tail = node;
	node->field.table = copyText(rowValue(row, 0));
	node->field.name = copyText(rowValue(row, 1));
	if (node->field.table == NULL || node->field.name == NULL) {
	    freeFieldList(head);
	    return NULL;
	}
	node->field.type = leadingInt(rowValue(row, 2));
	node->field.length = leadingInt(rowValue(row, 3));
	node->field.flags = 0;
	if (rowValue(row, 4)[0] == 'Y') {
	    node->field.flags |= MSQL_FLAG_NOT_NULL;
	}
	if (rowValue(row, 5)[0] == 'Y') {
	    node->field.flags |= MSQL_FLAG_PRIMARY_KEY;
	}
    }
    return head;
}

/*
 * msqlFetchRow --
 *	Returns the row at the row cursor and moves the cursor on; null at
 *	the end (or for a null handle).
 */
m_row
msqlFetchRow(m_result *handle)
{
    m_data *row;

    if (handle == NULL || handle->cursor == NULL) {
	return NULL;
    }
    row = handle->cursor;
    handle->cursor = row->next;
    return row->data;
}

/*
 * resultRowWidth --
 *	The number of values of the row the next msqlFetchRow of handle
 *	returns: the width it was read with, which covers the handle's field
 *	count.  Returns -1 at the end (or for a null handle).
 */
int
resultRowWidth(const m_result *handle)
{
    if (handle == NULL || handle->cursor == NULL) {
	return -1;
    }
    return handle->cursor->width;
}

/*
 * msqlFetchField --
 *	Returns the field description at the field cursor and moves the
 *	cursor on; null at the end (or for a null handle).
 */
m_field *
msqlFetchField(m_result *handle)
{
    m_fdata *node;

    if (handle == NULL || handle->fieldCursor == NULL) {
	return NULL;
    }
    node = handle->fieldCursor;
    handle->fieldCursor = node->next;
    return &node->field;
}

/*
 * msqlDataSeek --
 *	Puts the row cursor offset rows after the first; past the end, or
 *	for a negative offset, at the end.
 */
void
msqlDataSeek(m_result *handle, int offset)
{
    m_data *row;

    msqlDebug(DEBUG_API, "msqlDataSeek() pos = %d\n", offset);
    if (handle == NULL) {
	return;
    }
    row = handle->queryData;
    while (offset != 0 && row != NULL) {
	row = row->next;
	offset--;
    }
    handle->cursor = row;
}

/*
 * msqlFieldSeek --
 *	Puts the field cursor offset descriptions after the first; past the
 *	end, or for a negative offset, at the end.
 */
void
msqlFieldSeek(m_result *handle, int offset)
{
    m_fdata *node;

    msqlDebug(DEBUG_API, "msqlFieldSeek() pos = %d\n", offset);
    if (handle == NULL) {
	return;
    }
    node = handle->fieldData;
    while (offset != 0 && node != NULL) {
	node = node->next;
	offset--;
    }
    handle->fieldCursor = node;
}

/* As around freeQueryData. */
#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

/*
 * msqlFreeResult --
 *	Releases a handle and everything reachable from it.  A null handle
 *	is ignored.
 */
void
msqlFreeResult(m_result *result)
{
    unsigned int addr = TRACE_ADDR(result);

    if (result == NULL) {
	return;
    }
    freeQueryData(result->queryData);
    freeFieldList(result->fieldData);
    free(result);
    msqlDebug(DEBUG_MALLOC, "Result Handle - Free @ %X\n", addr);
}

#if defined(__GNUC__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
