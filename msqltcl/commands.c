/*
 * commands.c --
 *
 *	The script commands of Msqltcl and their table.
 *
 *	The client library keeps one pending result and one error text for
 *	the whole process.  Every command therefore runs its whole exchange
 *	and takes any result at once, so that no handle ever sees another
 *	handle's pending result.
 */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "msql_proto.h"
#include "msqltcl.h"

/* The column properties that msqlcol reports. */
static const char *const colProps[] = {
    "name", "type", "length", "table", "non_null", "prim_key", NULL
};
enum ColProp {
    COL_NAME, COL_TYPE, COL_LENGTH, COL_TABLE, COL_NON_NULL, COL_PRIM_KEY
};

/*
 * DrainPending --
 *	Takes and frees whatever a query left pending in the library.  A
 *	query that failed in its field descriptions leaves its rows pending;
 *	left there, they would surface as the result of a later statement
 *	that has none.
 * Returns: nothing.
 * Side effects: the library's pending result is empty afterwards.
 */
static void
DrainPending(void)
{
    m_result *res = msqlStoreResult();

    if (res != NULL) {
	MsqlReleaseResult(res);
    }
}

/* Rows up to this wide are gathered on the stack before they become a
 * list; wider ones in a block of their own. */
#define ROW_ON_STACK 32

/*
 * RowToList --
 *	Turns one row into a list of values.
 * Returns: a new list object (reference count 0).
 * Side effects: none; NULL values read as nullObj.
 */
static Tcl_Obj *
RowToList(m_row row, int width, Tcl_Obj *nullObj)
{
    Tcl_Obj *onStack[ROW_ON_STACK];
    Tcl_Obj **objv = onStack;
    Tcl_Obj *list;
    int i;

    /* Made whole from its values, the list takes one block of exactly
     * its size; appended to one by one, it would be grown and copied. */
    if (width <= 0) {
	return Tcl_NewListObj(0, NULL);
    }
    if (width > ROW_ON_STACK) {
	objv = (Tcl_Obj **) ckalloc((unsigned) width * sizeof(Tcl_Obj *));
    }
    for (i = 0; i < width; i++) {
	objv[i] = row[i] == NULL ? nullObj : MsqlValueObj(row[i]);
    }
    list = Tcl_NewListObj(width, objv);
    if (objv != onStack) {
	ckfree((char *) objv);
    }
    return list;
}

/*
 * A copy of a result's values, made so that the result can be released
 * before the lists are made: Tcl then makes its objects in the memory the
 * result held instead of in pages never touched before, each of which
 * costs a page fault (a large result holds megabytes in blocks of its
 * own).  The copy is kept in chunks small enough to come from the heap
 * rather than from a mapping of their own, each released as soon as its
 * rows are lists, so that Tcl takes its memory too.  For each row, its
 * number of values; for each value, its length (-1 for NULL) and its
 * bytes, never split between chunks.  The numbers are ints, unaligned.
 */
typedef struct CopyChunk {
    struct CopyChunk *next;
    size_t used, size;
    char bytes[1];		/* size of them */
} CopyChunk;

typedef struct ValueCopy {
    CopyChunk *first, *last;	/* from malloc */
    int rows;
} ValueCopy;

/* Well below glibc's smallest threshold for a mapping of its own. */
#define COPY_CHUNK_BYTES (64 * 1024 - 64)

/*
 * CopyRoom --
 *	Makes room for n bytes at the end of a copy, in one chunk.
 * Returns: where they go, or null when memory ran out.
 * Side effects: may add a chunk; counts the n bytes as used.
 */
static char *
CopyRoom(ValueCopy *copy, size_t n)
{
    CopyChunk *chunk = copy->last;

    if (chunk == NULL || chunk->size - chunk->used < n) {
	size_t size = COPY_CHUNK_BYTES - sizeof(CopyChunk);

	if (n > size) {
	    size = n;
	}
	chunk = (CopyChunk *) malloc(sizeof(CopyChunk) + size);
	if (chunk == NULL) {
	    return NULL;
	}
	chunk->next = NULL;
	chunk->used = 0;
	chunk->size = size;
	if (copy->last == NULL) {
	    copy->first = chunk;
	} else {
	    copy->last->next = chunk;
	}
	copy->last = chunk;
    }
    chunk->used += n;
    return chunk->bytes + chunk->used - n;
}

/*
 * CopyFree --
 *	Releases whatever chunks a copy still has.
 * Returns: nothing.
 * Side effects: the copy is empty.
 */
static void
CopyFree(ValueCopy *copy)
{
    while (copy->first != NULL) {
	CopyChunk *next = copy->first->next;

	free(copy->first);
	copy->first = next;
    }
    copy->last = NULL;
}

/*
 * CopyValues --
 *	Copies the values of a result's rows, at most numRows of them.
 * Returns: 1, or 0 when memory ran out (nothing is kept then).
 * Side effects: fills *copy, which the caller empties.
 */
static int
CopyValues(const m_result *res, ValueCopy *copy)
{
    const m_data *node;

    copy->first = copy->last = NULL;
    copy->rows = 0;
    for (node = res->queryData; node != NULL && copy->rows < res->numRows;
	    node = node->next) {
	int i, width = node->data == NULL ? 0 : node->width;
	char *room = CopyRoom(copy, sizeof(width));

	if (room == NULL) {
	    goto noMemory;
	}
	memcpy(room, &width, sizeof(width));
	for (i = 0; i < width; i++) {
	    const char *value = node->data[i];
	    size_t length = value == NULL ? 0 : strlen(value);
	    int stored = value == NULL ? -1 : (int) length;

	    if (length > (size_t) INT_MAX - sizeof(stored)
		    || (room = CopyRoom(copy, sizeof(stored) + length)) == NULL) {
		goto noMemory;
	    }
	    memcpy(room, &stored, sizeof(stored));
	    if (length > 0) {
		memcpy(room + sizeof(stored), value, length);
	    }
	}
	copy->rows++;
    }
    return 1;

  noMemory:
    CopyFree(copy);
    return 0;
}

/*
 * CopyTake --
 *	Takes the next n bytes of a copy, all in one chunk; a chunk read to
 *	its end is released first.
 * Returns: where they are.
 * Side effects: moves the copy's reading position *posPtr.
 */
static const char *
CopyTake(ValueCopy *copy, size_t *posPtr, size_t n)
{
    /* Nothing to take: the chunk may be the last and read to its end. */
    if (n == 0) {
	return "";
    }
    while (*posPtr == copy->first->used) {
	CopyChunk *done = copy->first;

	copy->first = done->next;
	free(done);
	*posPtr = 0;
    }
    *posPtr += n;
    return copy->first->bytes + *posPtr - n;
}

/*
 * CopyTakeInt --
 *	Takes the next int of a copy.
 * Returns: the int.
 * Side effects: as CopyTake.
 */
static int
CopyTakeInt(ValueCopy *copy, size_t *posPtr)
{
    int value;

    memcpy(&value, CopyTake(copy, posPtr, sizeof(value)), sizeof(value));
    return value;
}

/*
 * CopyToList --
 *	Turns the rows of a copy into a list of row lists.
 * Returns: a new list object (reference count 0).
 * Side effects: the copy is released as it is read; NULL values read as
 *	nullObj.
 */
static Tcl_Obj *
CopyToList(ValueCopy *copy, Tcl_Obj *nullObj)
{
    Tcl_Obj *onStack[ROW_ON_STACK];
    Tcl_Obj **rows;
    Tcl_Obj *list;
    size_t pos = 0;
    int r;

    /* The row count is known, so the outer list is made once at its
     * size rather than doubled and copied some seventeen times for a
     * hundred thousand rows; so is each row's, which appended to one by
     * one would be grown into a block twice its size. */
    if (copy->rows <= 0) {
	CopyFree(copy);
	return Tcl_NewListObj(0, NULL);
    }
    rows = (Tcl_Obj **) ckalloc((unsigned) copy->rows * sizeof(Tcl_Obj *));
    for (r = 0; r < copy->rows; r++) {
	int width = CopyTakeInt(copy, &pos);
	Tcl_Obj **objv = onStack;
	int i;

	if (width > ROW_ON_STACK) {
	    objv = (Tcl_Obj **) ckalloc((unsigned) width * sizeof(Tcl_Obj *));
	}
	for (i = 0; i < width; i++) {
	    int length = CopyTakeInt(copy, &pos);

	    /* A value's bytes follow its length in the same chunk. */
	    objv[i] = length < 0 ? nullObj : MsqlValueObjLength(
		    CopyTake(copy, &pos, (size_t) length), (size_t) length);
	}
	rows[r] = Tcl_NewListObj(width, objv);
	if (objv != onStack) {
	    ckfree((char *) objv);
	}
    }
    CopyFree(copy);
    list = Tcl_NewListObj(copy->rows, rows);
    ckfree((char *) rows);
    return list;
}

/*
 * TakeResultAsList --
 *	Turns every row of a stored result into a list of row lists, and
 *	releases the result.
 * Returns: a new list object (reference count 0), or null when memory
 *	ran out.
 * Side effects: the result is gone either way.
 */
static Tcl_Obj *
TakeResultAsList(m_result *res, Tcl_Obj *nullObj)
{
    ValueCopy copy;
    int copied = CopyValues(res, &copy);

    MsqlReleaseResult(res);
    return copied ? CopyToList(&copy, nullObj) : NULL;
}

/*
 * FetchNext --
 *	Fetches the next row of a stored result.
 * Returns: the row and its number of values in *widthPtr, or null after
 *	the last row.
 * Side effects: moves the result's cursor and its current index.
 */
static m_row
FetchNext(MsqlResult *r, int *widthPtr)
{
    m_data *node = r->res->cursor;
    m_row row;

    if (node == NULL) {
	return NULL;
    }
    /* The row array carries no length; its node does. */
    *widthPtr = node->width;
    row = msqlFetchRow(r->res);
    if (row != NULL) {
	r->current++;
    }
    return row;
}

/*
 * MsqlConnectCmd --
 *	msqlconnect ?host?: opens a connection; no host (or an empty one)
 *	means the local server's UNIX-domain socket.
 * Returns: TCL_OK with the new handle's name, or TCL_ERROR.
 * Side effects: a new handle in the interpreter's table.
 */
static int
MsqlConnectCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    Tcl_Obj *hostObj = NULL;
    MsqlHandle *h;
    struct stat st;
    int sock;

    if (objc == 2 && Tcl_GetCharLength(objv[1]) > 0) {
	hostObj = objv[1];
    }
    sock = msqlConnect(hostObj == NULL ? NULL : Tcl_GetString(hostObj));
    if (sock < 0) {
	return MsqlLibraryFail(interp, cmd, NULL, 0, NULL);
    }
    if (fstat(sock, &st) != 0) {
	msqlClose(sock);
	return MsqlFail(interp, cmd, "CONNECT",
		"cannot identify the connection's socket");
    }
    h = MsqlHandleCreate(state, sock, st.st_dev, st.st_ino, hostObj);
    if (h == NULL) {
	msqlClose(sock);
	return MsqlFail(interp, cmd, "MEMORY", "not enough memory");
    }
    return MsqlSucceed(interp, cmd, Tcl_NewStringObj(h->name, -1));
}

/*
 * MsqlUseCmd --
 *	msqluse handle db: selects the database of the connection.
 * Returns: TCL_OK with an empty result, or TCL_ERROR.
 * Side effects: the handle remembers the database for msqlinfo dbname.
 */
static int
MsqlUseCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;

    (void) objc;
    if ((h = MsqlFindHandle(interp, state, cmd, objv[1], 1)) == NULL) {
	return TCL_ERROR;
    }
    if (msqlSelectDB(h->sock, Tcl_GetString(objv[2])) < 0) {
	return MsqlLibraryFail(interp, cmd, h, REQ_INIT_DB,
		Tcl_GetString(objv[2]));
    }
    if (h->dbname != NULL) {
	Tcl_DecrRefCount(h->dbname);
    }
    h->dbname = objv[2];
    Tcl_IncrRefCount(h->dbname);
    return MsqlSucceed(interp, cmd, NULL);
}

/*
 * MsqlSelCmd --
 *	msqlsel ?-list? handle query ?-list?: runs a query and takes its
 *	whole result.  Without -list the result is stored in the handle
 *	(replacing the previous one) and the number of rows is returned, or
 *	-1 for a statement without a result set; with -list every row is
 *	returned as a list of row lists and nothing is stored.
 * Returns: TCL_OK or TCL_ERROR.
 * Side effects: the handle's previous result is freed in every case.
 */
static int
MsqlSelCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    m_result *res;
    int asList = 0, first = 1;

    if (objc == 4 && strcmp(Tcl_GetString(objv[1]), "-list") == 0) {
	asList = 1;
	first = 2;
    } else if (objc == 4 && strcmp(Tcl_GetString(objv[3]), "-list") == 0) {
	asList = 1;
    } else if (objc != 3) {
	return MsqlUsageError(interp, cmd, objv);
    }
    if ((h = MsqlFindHandle(interp, state, cmd, objv[first], 1)) == NULL) {
	return TCL_ERROR;
    }
    MsqlHandleDropResult(h);
    if (msqlQuery(h->sock, Tcl_GetString(objv[first + 1])) < 0) {
	int code = MsqlLibraryFail(interp, cmd, h, REQ_QUERY,
		Tcl_GetString(objv[first + 1]));

	DrainPending();
	return code;
    }
    res = msqlStoreResult();
    if (asList) {
	Tcl_Obj *rows;

	if (res != NULL) {
	    rows = TakeResultAsList(res, MsqlHandleNull(state, h));
	    if (rows == NULL) {
		return MsqlFail(interp, cmd, "MEMORY", "not enough memory");
	    }
	} else {
	    rows = Tcl_NewListObj(0, NULL);
	}
	return MsqlSucceed(interp, cmd, rows);
    }
    if (res == NULL) {
	return MsqlSucceed(interp, cmd, Tcl_NewIntObj(-1));
    }
    if (!MsqlHandleStoreResult(h, res)) {
	return MsqlFail(interp, cmd, "MEMORY", "not enough memory");
    }
    return MsqlSucceed(interp, cmd, Tcl_NewIntObj(h->result->res->numRows));
}

/*
 * MsqlNextCmd --
 *	msqlnext handle: the next row of the stored result.
 * Returns: TCL_OK with the row as a list (empty after the last row), or
 *	TCL_ERROR when the handle has no result.
 * Side effects: moves the result's cursor.
 */
static int
MsqlNextCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    MsqlResult *r;
    m_row row;
    int width = 0;

    (void) objc;
    if ((r = MsqlFindResult(interp, state, cmd, objv[1], &h)) == NULL) {
	return TCL_ERROR;
    }
    row = FetchNext(r, &width);
    return MsqlSucceed(interp, cmd, row == NULL ? Tcl_NewListObj(0, NULL)
	    : RowToList(row, width, MsqlHandleNull(state, h)));
}

/*
 * MsqlSeekCmd --
 *	msqlseek handle n: makes row n (counted from 0) the next row; n may
 *	be the number of rows, which puts the cursor past the last row.
 * Returns: TCL_OK with n, or TCL_ERROR for a position outside the result.
 * Side effects: moves the result's cursor.
 */
static int
MsqlSeekCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    MsqlResult *r;
    int n;
    char msg[120];

    (void) objc;
    if ((r = MsqlFindResult(interp, state, cmd, objv[1], &h)) == NULL) {
	return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(NULL, objv[2], &n) != TCL_OK) {
	snprintf(msg, sizeof(msg), "expected a row number but got \"%.60s\"",
		Tcl_GetString(objv[2]));
	return MsqlFail(interp, cmd, "USAGE", msg);
    }
    if (n < 0 || n > r->res->numRows) {
	snprintf(msg, sizeof(msg), "row %d is outside the result (0 to %d)",
		n, r->res->numRows);
	return MsqlFail(interp, cmd, "USAGE", msg);
    }
    msqlDataSeek(r->res, n);
    r->current = n;
    return MsqlSucceed(interp, cmd, Tcl_NewIntObj(n));
}

/*
 * BindRow --
 *	Sets the variables of an msqlmap loop from one row; "-" skips its
 *	column, and variables beyond the row's width read as NULL.
 * Returns: TCL_OK, or TCL_ERROR when a variable cannot be set.
 * Side effects: sets variables in the caller's frame.
 */
static int
BindRow(Tcl_Interp *interp, int nvars, Tcl_Obj **vars, m_row row, int width,
	Tcl_Obj *nullObj)
{
    int i;

    for (i = 0; i < nvars; i++) {
	Tcl_Obj *value;

	if (strcmp(Tcl_GetString(vars[i]), "-") == 0) {
	    continue;
	}
	value = (i < width && row[i] != NULL)
		? MsqlValueObj(row[i]) : nullObj;
	if (Tcl_ObjSetVar2(interp, vars[i], NULL, value,
		TCL_LEAVE_ERR_MSG) == NULL) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * MsqlMapCmd --
 *	msqlmap handle {var ...} script: runs the script once for each
 *	remaining row with the values bound to the variables; break and
 *	continue work as in foreach.  The loop ends early, without error,
 *	when the script closes the handle or replaces its result.
 * Returns: TCL_OK with the number of rows taken, the script's error, or
 *	its return.
 * Side effects: moves the result's cursor; whatever the script does.
 */
static int
MsqlMapCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    MsqlResult *r;
    Tcl_Obj *varList, *script, *nullObj, **vars;
    int nvars, count = 0, code = TCL_OK;

    (void) objc;
    if ((r = MsqlFindResult(interp, state, cmd, objv[1], &h)) == NULL) {
	return TCL_ERROR;
    }
    /* A private copy: the script may change the caller's list object's
     * internal form and so free the element array we walk. */
    varList = Tcl_DuplicateObj(objv[2]);
    Tcl_IncrRefCount(varList);
    if (Tcl_ListObjGetElements(interp, varList, &nvars, &vars) != TCL_OK) {
	Tcl_DecrRefCount(varList);
	return MsqlFailFromResult(interp, cmd, "USAGE");
    }
    if (nvars == 0) {
	Tcl_DecrRefCount(varList);
	return MsqlFail(interp, cmd, "USAGE", "no variables to bind");
    }
    script = objv[3];
    Tcl_IncrRefCount(script);
    Tcl_Preserve(state);
    h->refCount++;
    r->refCount++;

    while (!h->closed && h->result == r && !state->deleted) {
	int width = 0;
	m_row row = FetchNext(r, &width);

	if (row == NULL) {
	    break;
	}
	count++;
	/* Read for every row: the script may change the NULL text. */
	nullObj = MsqlHandleNull(state, h);
	Tcl_IncrRefCount(nullObj);
	code = BindRow(interp, nvars, vars, row, width, nullObj);
	Tcl_DecrRefCount(nullObj);
	if (code != TCL_OK) {
	    break;
	}
	code = Tcl_EvalObjEx(interp, script, 0);
	if (code == TCL_CONTINUE) {
	    code = TCL_OK;
	} else if (code == TCL_BREAK) {
	    code = TCL_OK;
	    break;
	} else if (code != TCL_OK) {
	    if (code == TCL_ERROR) {
		char info[64];

		snprintf(info, sizeof(info), "\n    (\"%s\" body line %d)",
			cmd->name, Tcl_GetErrorLine(interp));
		Tcl_AddErrorInfo(interp, info);
	    }
	    break;
	}
    }

    MsqlResultRelease(r);
    MsqlHandleRelease(h);
    Tcl_DecrRefCount(script);
    Tcl_DecrRefCount(varList);
    if (code == TCL_OK && !state->deleted) {
	code = MsqlSucceed(interp, cmd, Tcl_NewIntObj(count));
    } else if (code == TCL_ERROR && !state->deleted) {
	/* The script's own message, errorInfo and errorCode stand. */
	MsqlFailFromResult(interp, cmd, NULL);
    }
    Tcl_Release(state);
    return code;
}

/*
 * MsqlExecCmd --
 *	msqlexec handle statement: runs a statement whose rows, if any, are
 *	not wanted.
 * Returns: TCL_OK with an empty result, or TCL_ERROR.
 * Side effects: the handle's stored result is left alone.
 */
static int
MsqlExecCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    int rc;

    (void) objc;
    if ((h = MsqlFindHandle(interp, state, cmd, objv[1], 1)) == NULL) {
	return TCL_ERROR;
    }
    rc = msqlQuery(h->sock, Tcl_GetString(objv[2]));
    if (rc < 0) {
	rc = MsqlLibraryFail(interp, cmd, h, REQ_QUERY, Tcl_GetString(objv[2]));
	DrainPending();
	return rc;
    }
    DrainPending();
    return MsqlSucceed(interp, cmd, NULL);
}

/*
 * ListingToList --
 *	Collects the first value of every row of a catalog listing.
 * Returns: a new list object (reference count 0).
 * Side effects: frees the listing's handle.
 */
static Tcl_Obj *
ListingToList(m_result *res, Tcl_Obj *nullObj)
{
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    m_data *node;

    for (node = res->queryData; node != NULL; node = node->next) {
	if (node->width > 0) {
	    Tcl_ListObjAppendElement(NULL, list, node->data[0] == NULL
		    ? nullObj : MsqlValueObj(node->data[0]));
	}
    }
    MsqlReleaseResult(res);
    return list;
}

/*
 * MsqlInfoCmd --
 *	msqlinfo handle databases|tables|dbname|host: the server's databases,
 *	the tables of the selected database, the database selected with
 *	msqluse, or the host given to msqlconnect (empty for the local
 *	server).
 * Returns: TCL_OK or TCL_ERROR.
 * Side effects: databases and tables ask the server.
 */
static int
MsqlInfoCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = {
	"databases", "tables", "dbname", "host", NULL
    };
    enum { INFO_DATABASES, INFO_TABLES, INFO_DBNAME, INFO_HOST };
    MsqlHandle *h;
    m_result *res;
    int index;

    (void) objc;
    if (Tcl_GetIndexFromObj(interp, objv[2], options, "option", 0, &index)
	    != TCL_OK) {
	return MsqlFailFromResult(interp, cmd, "USAGE");
    }
    h = MsqlFindHandle(interp, state, cmd, objv[1],
	    index == INFO_DATABASES || index == INFO_TABLES);
    if (h == NULL) {
	return TCL_ERROR;
    }
    switch (index) {
    case INFO_DATABASES:
    case INFO_TABLES:
	res = index == INFO_DATABASES ? msqlListDBs(h->sock)
		: msqlListTables(h->sock);
	if (res == NULL) {
	    return MsqlLibraryFail(interp, cmd, h, index == INFO_DATABASES
		    ? REQ_DB_LIST : REQ_TABLE_LIST, NULL);
	}
	return MsqlSucceed(interp, cmd,
		ListingToList(res, MsqlHandleNull(state, h)));
    case INFO_DBNAME:
	return MsqlSucceed(interp, cmd, h->dbname);
    default:
	return MsqlSucceed(interp, cmd, h->host);
    }
}

/*
 * FieldProperty --
 *	One property of a field description as a Tcl value.
 * Returns: a new object (reference count 0).
 * Side effects: none.
 */
static Tcl_Obj *
FieldProperty(const m_field *f, int prop)
{
    switch (prop) {
    case COL_NAME:
	return MsqlValueObj(f->name ? f->name : "");
    case COL_TABLE:
	return MsqlValueObj(f->table ? f->table : "");
    case COL_TYPE:
	/* A code the server isn't known to send is shown as its number. */
	return msqlTypeName(f->type) ? Tcl_NewStringObj(msqlTypeName(f->type), -1)
				     : Tcl_NewIntObj(f->type);
    case COL_LENGTH:
	return Tcl_NewIntObj(f->length);
    case COL_NON_NULL:
	return Tcl_NewBooleanObj(f->flags & MSQL_FLAG_NOT_NULL);
    default:
	return Tcl_NewBooleanObj(f->flags & MSQL_FLAG_PRIMARY_KEY);
    }
}

/*
 * MsqlColCmd --
 *	msqlcol handle table|-current property ...: properties of the fields
 *	of a table (asked of the server) or of the stored result.
 * Returns: TCL_OK with one list per property (the list itself when one
 *	property is asked for), or TCL_ERROR.
 * Side effects: -current resets the result's field cursor, which nothing
 *	else of the extension uses.
 */
static int
MsqlColCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    m_result *res;
    m_field *f;
    Tcl_Obj *result;
    int props[64], nprops, i, current;

    nprops = objc - 3;
    if (nprops > (int) (sizeof(props) / sizeof(props[0]))) {
	return MsqlFail(interp, cmd, "USAGE", "too many properties");
    }
    for (i = 0; i < nprops; i++) {
	if (Tcl_GetIndexFromObj(interp, objv[3 + i], colProps, "property", 0,
		&props[i]) != TCL_OK) {
	    return MsqlFailFromResult(interp, cmd, "USAGE");
	}
    }
    current = strcmp(Tcl_GetString(objv[2]), "-current") == 0;
    if ((h = MsqlFindHandle(interp, state, cmd, objv[1], !current)) == NULL) {
	return TCL_ERROR;
    }
    if (current) {
	MsqlResult *r = MsqlNeedResult(interp, cmd, h);

	if (r == NULL) {
	    return TCL_ERROR;
	}
	res = r->res;
    } else {
	res = msqlListFields(h->sock, Tcl_GetString(objv[2]));
	if (res == NULL) {
	    return MsqlLibraryFail(interp, cmd, h, REQ_FIELD_LIST,
		    Tcl_GetString(objv[2]));
	}
    }

    result = Tcl_NewListObj(0, NULL);
    for (i = 0; i < nprops; i++) {
	Tcl_Obj *list = Tcl_NewListObj(0, NULL);

	msqlFieldSeek(res, 0);
	while ((f = msqlFetchField(res)) != NULL) {
	    Tcl_ListObjAppendElement(NULL, list, FieldProperty(f, props[i]));
	}
	Tcl_ListObjAppendElement(NULL, result, list);
    }
    msqlFieldSeek(res, 0);
    if (!current) {
	MsqlReleaseResult(res);
    }
    if (nprops == 1) {
	Tcl_Obj *only;

	Tcl_ListObjIndex(NULL, result, 0, &only);
	Tcl_IncrRefCount(only);
	Tcl_DecrRefCount(result);
	MsqlSucceed(interp, cmd, only);
	Tcl_DecrRefCount(only);
	return TCL_OK;
    }
    return MsqlSucceed(interp, cmd, result);
}

/*
 * MsqlResultCmd --
 *	msqlresult handle rows|cols|current: the stored result's number of
 *	rows, of fields, and the index of the row msqlnext returns next.
 * Returns: TCL_OK or TCL_ERROR when the handle has no result.
 * Side effects: none.
 */
static int
MsqlResultCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    static const char *const options[] = { "rows", "cols", "current", NULL };
    MsqlHandle *h;
    MsqlResult *r;
    int index, value;

    (void) objc;
    if (Tcl_GetIndexFromObj(interp, objv[2], options, "option", 0, &index)
	    != TCL_OK) {
	return MsqlFailFromResult(interp, cmd, "USAGE");
    }
    if ((r = MsqlFindResult(interp, state, cmd, objv[1], &h)) == NULL) {
	return TCL_ERROR;
    }
    value = index == 0 ? r->res->numRows
	    : index == 1 ? r->res->numFields : r->current;
    return MsqlSucceed(interp, cmd, Tcl_NewIntObj(value));
}

/*
 * MsqlStateCmd --
 *	msqlstate handle: NOT_A_HANDLE, UNCONNECTED, CONNECTED or
 *	RESULT_PENDING (connected, with a stored result).
 * Returns: TCL_OK with the word.
 * Side effects: none.
 */
static int
MsqlStateCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h = MsqlLookupHandle(state, objv[1]);
    const char *word;

    (void) objc;
    if (h == NULL) {
	word = "NOT_A_HANDLE";
    } else {
	word = h->sock < 0 ? "UNCONNECTED"
		: h->result != NULL ? "RESULT_PENDING" : "CONNECTED";
    }
    return MsqlSucceed(interp, cmd, Tcl_NewStringObj(word, -1));
}

/*
 * MsqlCloseCmd --
 *	msqlclose ?handle?: ends one handle, or every handle of the
 *	interpreter.
 * Returns: TCL_OK with an empty result, or TCL_ERROR for an unknown name.
 * Side effects: closes connections and frees results.
 */
static int
MsqlCloseCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    if (objc == 2) {
	MsqlHandle *h = MsqlFindHandle(interp, state, cmd, objv[1], 0);

	if (h == NULL) {
	    return TCL_ERROR;
	}
	MsqlHandleClose(h, state);
    } else {
	MsqlHandleCloseAll(state);
    }
    return MsqlSucceed(interp, cmd, NULL);
}

/*
 * MsqlQuoteCmd --
 *	msqlquote string: the text as the content of an SQL string literal,
 *	with ' and \ escaped by a backslash.
 * Returns: TCL_OK with the quoted text.
 * Side effects: none.
 */
static int
MsqlQuoteCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    const char *text, *p;
    int length;
    Tcl_DString out;

    (void) cmd;
    (void) state;
    (void) objc;
    text = Tcl_GetStringFromObj(objv[1], &length);
    Tcl_DStringInit(&out);
    for (p = text; p < text + length; p++) {
	if (*p == '\'' || *p == '\\') {
	    Tcl_DStringAppend(&out, "\\", 1);
	}
	Tcl_DStringAppend(&out, p, 1);
    }
    Tcl_DStringResult(interp, &out);
    return TCL_OK;
}

/*
 * MsqlNullCmd --
 *	msqlnull ?text?: what a NULL value reads as in the rows the
 *	extension returns (empty by default); with text, sets it.
 *	msqlnull -handle handle ?text?: the same for one handle's rows; a
 *	text set so wins over the interpreter's for that handle.
 *	msqlnull -inherit handle: the handle follows the interpreter's
 *	text again.  A single word is always a text, whatever it reads.
 * Returns: TCL_OK with the text in force afterwards (for the handle,
 *	in the handle forms), or TCL_ERROR.
 * Side effects: changes the interpreter's or the handle's NULL text.
 */
static int
MsqlNullCmd(const MsqlCommand *cmd, MsqlState *state, Tcl_Interp *interp,
	int objc, Tcl_Obj *const objv[])
{
    MsqlHandle *h;
    int inherit;

    if (objc <= 2) {
	if (objc == 2) {
	    MsqlSetNullText(&state->nullObj, objv[1]);
	}
	Tcl_SetObjResult(interp, state->nullObj);
	return TCL_OK;
    }
    inherit = objc == 3 && strcmp(Tcl_GetString(objv[1]), "-inherit") == 0;
    if (!inherit && strcmp(Tcl_GetString(objv[1]), "-handle") != 0) {
	return MsqlUsageError(interp, cmd, objv);
    }
    if ((h = MsqlFindHandle(interp, state, cmd, objv[2], 0)) == NULL) {
	return TCL_ERROR;
    }
    if (objc == 4) {
	MsqlSetNullText(&h->nullObj, objv[3]);
    } else if (inherit) {
	MsqlSetNullText(&h->nullObj, NULL);
    }
    Tcl_SetObjResult(interp, MsqlHandleNull(state, h));
    return TCL_OK;
}

/*
 * The commands, with the words each takes after its name.  msqlquote and
 * msqlnull only compute and set texts: they leave msqlstatus to the
 * commands that talk to a server or a handle.
 */
const MsqlCommand msqltclCommands[] = {
    {"msqlconnect", MsqlConnectCmd, "?host?", 0, 1, 1},
    {"msqluse", MsqlUseCmd, "handle db", 2, 2, 1},
    {"msqlsel", MsqlSelCmd, "?-list? handle query", 2, 3, 1},
    {"msqlnext", MsqlNextCmd, "handle", 1, 1, 1},
    {"msqlseek", MsqlSeekCmd, "handle n", 2, 2, 1},
    {"msqlmap", MsqlMapCmd, "handle varList script", 3, 3, 1},
    {"msqlexec", MsqlExecCmd, "handle statement", 2, 2, 1},
    {"msqlinfo", MsqlInfoCmd, "handle databases|tables|dbname|host", 2, 2, 1},
    {"msqlcol", MsqlColCmd, "handle table|-current property ?property ...?",
	3, -1, 1},
    {"msqlresult", MsqlResultCmd, "handle rows|cols|current", 2, 2, 1},
    {"msqlstate", MsqlStateCmd, "handle", 1, 1, 1},
    {"msqlclose", MsqlCloseCmd, "?handle?", 0, 1, 1},
    {"msqlquote", MsqlQuoteCmd, "string", 1, 1, 0},
    {"msqlnull", MsqlNullCmd,
	"?text? | -handle handle ?text? | -inherit handle", 0, 3, 0},
};

const int msqltclCommandCount =
	(int) (sizeof(msqltclCommands) / sizeof(msqltclCommands[0]));
