/*
 * msqltcl.c --
 *
 *	The Tcl extension that lets scripts reach mSQL servers: package
 *	Msqltcl.  Its commands call the client functions that the quorvWish
 *	executable exports; the library itself is not linked in, so this
 *	shared object only loads into a process that carries it.
 *
 *	The client library keeps one pending result and one error text for
 *	the whole process.  Every command therefore runs its whole exchange
 *	and takes any result at once, so that no handle ever sees another
 *	handle's pending result.  Failures are decided by return values:
 *	msqlErrMsg is cleared by only three of the functions and may hold an
 *	older text after a success.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <tcl.h>

#include "msql.h"

#ifndef MSQLTCL_VERSION
#define MSQLTCL_VERSION "1.0"
#endif

/* Key of the per-interpreter state in the interpreter's associated data. */
#define STATE_KEY "Msqltcl"

/* Global array that keeps the status of the last command. */
#define STATUS_VAR "msqlstatus"

/*
 * The blocks below come from malloc, not from Tcl's allocator, which pools
 * memory: a block used after its release must show up in memory checkers.
 */

/*
 * A stored result.  Counted, because msqlmap keeps walking it while its
 * script may replace or free the handle's result.
 */
typedef struct MsqlResult {
    m_result *res;		/* the library's handle; owned */
    int refCount;		/* the handle's reference plus running maps */
    int current;		/* index of the row the next fetch returns */
} MsqlResult;

struct MsqlState;

/*
 * One connection handle of an interpreter.  Counted, because a script run
 * by msqlmap may close it (or its interpreter may go) under the loop.
 */
typedef struct MsqlHandle {
    char name[32];		/* "msql0", ...: key in the state's table */
    int sock;			/* the library's socket; -1 when unconnected */
    dev_t sockDev;		/* the socket's identity, from fstat at */
    ino_t sockIno;		/* connect time: see SocketClosed */
    int lost;			/* 1 once the library closed it as lost */
    int closed;			/* 1 once removed from the table */
    int refCount;		/* the table's reference plus running maps */
    Tcl_Obj *host;		/* host given to msqlconnect; null: local */
    Tcl_Obj *dbname;		/* database selected last; null: none */
    MsqlResult *result;		/* result of the last msqlsel; or null */
} MsqlHandle;

/* The state of the extension in one interpreter. */
typedef struct MsqlState {
    Tcl_Interp *interp;		/* the interpreter that owns the state */
    Tcl_HashTable handles;	/* name -> MsqlHandle */
    unsigned long nextId;	/* number of the next handle's name */
    Tcl_Obj *nullObj;		/* what a NULL value reads as */
    int deleted;		/* 1 once the interpreter let go of it */
} MsqlState;

/* The column properties that msqlcol reports. */
static const char *const colProps[] = {
    "name", "type", "length", "table", "non_null", "prim_key", NULL
};
enum ColProp {
    COL_NAME, COL_TYPE, COL_LENGTH, COL_TABLE, COL_NON_NULL, COL_PRIM_KEY
};

static void StateDeleteProc(ClientData clientData, Tcl_Interp *interp);
static void StateExitProc(ClientData clientData);

/*
 * ResultRelease --
 *	Drops one reference to a stored result.
 * Returns: nothing.
 * Side effects: frees the library's handle with msqlFreeResult when the
 *	last reference goes.
 */
static void
ResultRelease(MsqlResult *r)
{
    if (r == NULL) {
	return;
    }
    if (--r->refCount <= 0) {
	msqlFreeResult(r->res);
	free(r);
    }
}

/*
 * HandleDropResult --
 *	Lets go of the handle's stored result, if it has one.
 * Returns: nothing.
 * Side effects: the handle has no result afterwards; the result itself
 *	lives on while a running msqlmap still walks it.
 */
static void
HandleDropResult(MsqlHandle *h)
{
    MsqlResult *r = h->result;

    h->result = NULL;
    ResultRelease(r);
}

/*
 * HandleRelease --
 *	Drops one reference to a handle.
 * Returns: nothing.
 * Side effects: frees the handle's memory with the last reference; the
 *	connection and the result must already be gone by then.
 */
static void
HandleRelease(MsqlHandle *h)
{
    if (--h->refCount > 0) {
	return;
    }
    if (h->host != NULL) {
	Tcl_DecrRefCount(h->host);
    }
    if (h->dbname != NULL) {
	Tcl_DecrRefCount(h->dbname);
    }
    free(h);
}

/*
 * HandleClose --
 *	Ends a handle: closes its connection, if any, frees its result and
 *	takes it out of its interpreter's table.
 * Returns: nothing.
 * Side effects: sends the quit request on a live connection; the name
 *	no longer refers to a handle.
 */
static void
HandleClose(Tcl_HashEntry *entry)
{
    MsqlHandle *h = (MsqlHandle *) Tcl_GetHashValue(entry);

    Tcl_DeleteHashEntry(entry);
    h->closed = 1;
    if (h->sock >= 0) {
	msqlClose(h->sock);
	h->sock = -1;
    }
    HandleDropResult(h);
    HandleRelease(h);
}

/*
 * StateFree --
 *	Tcl_EventuallyFree callback of the per-interpreter state.
 * Returns: nothing.
 * Side effects: frees the state block.
 */
static void
StateFree(char *blockPtr)
{
    free(blockPtr);
}

/*
 * StateDeleteProc --
 *	Called when the interpreter is deleted (or its associated data is
 *	removed): closes every handle and frees what the state holds.
 * Returns: nothing.
 * Side effects: every connection of the interpreter is closed; the state
 *	block goes once no running command still holds it.
 */
static void
StateDeleteProc(ClientData clientData, Tcl_Interp *interp)
{
    MsqlState *state = (MsqlState *) clientData;
    Tcl_HashEntry *entry;
    Tcl_HashSearch search;

    (void) interp;
    Tcl_DeleteExitHandler(StateExitProc, state);
    while ((entry = Tcl_FirstHashEntry(&state->handles, &search)) != NULL) {
	HandleClose(entry);
    }
    Tcl_DeleteHashTable(&state->handles);
    if (state->nullObj != NULL) {
	Tcl_DecrRefCount(state->nullObj);
	state->nullObj = NULL;
    }
    state->deleted = 1;
    Tcl_EventuallyFree(state, StateFree);
}

/*
 * StateExitProc --
 *	Exit handler: a process that ends without deleting the interpreter
 *	still says goodbye to its servers and frees its results.
 * Returns: nothing.
 * Side effects: as StateDeleteProc, through the interpreter's
 *	associated data.
 */
static void
StateExitProc(ClientData clientData)
{
    MsqlState *state = (MsqlState *) clientData;

    Tcl_DeleteAssocData(state->interp, STATE_KEY);
}

/*
 * SetStatus --
 *	Records the outcome of a command in the global msqlstatus array.
 * Returns: nothing.
 * Side effects: sets msqlstatus(code), msqlstatus(message) and
 *	msqlstatus(command); a script that made the name unusable as an
 *	array just loses the record, never the command's own result.
 */
static void
SetStatus(Tcl_Interp *interp, const char *command, int code,
	const char *message)
{
    Tcl_SetVar2Ex(interp, STATUS_VAR, "code", Tcl_NewIntObj(code),
	    TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, STATUS_VAR, "message",
	    Tcl_NewStringObj(message, -1), TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, STATUS_VAR, "command",
	    Tcl_NewStringObj(command, -1), TCL_GLOBAL_ONLY);
}

/*
 * Fail --
 *	Raises an error of the extension.
 * Returns: TCL_ERROR.
 * Side effects: the interpreter's result is the message; errorCode is
 *	the list {MSQL kind message}; msqlstatus records the failure.
 */
static int
Fail(Tcl_Interp *interp, const char *command, const char *kind,
	const char *message)
{
    Tcl_Obj *code;

    SetStatus(interp, command, -1, message);
    code = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj("MSQL", -1));
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(kind, -1));
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(message, -1));
    Tcl_SetObjErrorCode(interp, code);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

/*
 * Succeed --
 *	Ends a command that worked.
 * Returns: TCL_OK.
 * Side effects: msqlstatus records the success (set first, so that a
 *	trace on it cannot replace the result); the interpreter's result is
 *	result, or empty when result is null.
 */
static int
Succeed(Tcl_Interp *interp, const char *command, Tcl_Obj *result)
{
    if (result != NULL) {
	Tcl_IncrRefCount(result);
    }
    SetStatus(interp, command, 0, "");
    if (result != NULL) {
	Tcl_SetObjResult(interp, result);
	Tcl_DecrRefCount(result);
    } else {
	Tcl_ResetResult(interp);
    }
    return TCL_OK;
}

/*
 * UsageError --
 *	Reports a command called with the wrong arguments.
 * Returns: TCL_ERROR.
 * Side effects: as Fail, with the kind USAGE and Tcl's usual wording.
 */
static int
UsageError(Tcl_Interp *interp, const char *command, int objc,
	Tcl_Obj *const objv[], const char *usage)
{
    Tcl_Obj *msg;
    int code;

    Tcl_WrongNumArgs(interp, objc, objv, usage);
    msg = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(msg);
    code = Fail(interp, command, "USAGE", Tcl_GetString(msg));
    Tcl_DecrRefCount(msg);
    return code;
}

/*
 * SocketClosed --
 *	Tells whether the library has closed the handle's socket, which it
 *	does on every connection it finds lost.  The error text cannot tell:
 *	a server may send the lost-connection text as an ordinary error
 *	reply on a connection that stays open.  Nor can the descriptor
 *	number alone, since once the library has closed it another open in
 *	the process (another thread's) may have been given the same number.
 *	The socket's identity can: while the socket is open its number
 *	leads to its own device and inode.  A number freed and given again
 *	leads to another file, which lies on another device or, being a
 *	socket too, has an inode number of its own: the kernel numbers them
 *	from a counter that comes back to ours only after some four billion
 *	others, and the check runs as soon as the library call returns.
 * Returns: 1 when the socket is gone, 0 when the number still leads to it.
 * Side effects: none.
 */
static int
SocketClosed(const MsqlHandle *h)
{
    struct stat st;

    if (fstat(h->sock, &st) != 0) {
	return 1;
    }
    return st.st_dev != h->sockDev || st.st_ino != h->sockIno;
}

/*
 * LibraryFail --
 *	Reports a client function that returned failure, and marks the
 *	handle unconnected when the library has closed its connection.
 * Returns: TCL_ERROR.
 * Side effects: as Fail; a lost handle keeps its stored result but no
 *	longer reaches its socket, which the library has closed already.
 */
static int
LibraryFail(Tcl_Interp *interp, const char *command, MsqlHandle *h)
{
    char text[sizeof(msqlErrMsg)];

    /* The array is the library's; copy it bounded before anything else
     * can run and change it. */
    memcpy(text, msqlErrMsg, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    if (h != NULL && h->sock >= 0 && SocketClosed(h)) {
	h->sock = -1;
	h->lost = 1;
	return Fail(interp, command, "LOST", text);
    }
    if (text[0] == '\0') {
	return Fail(interp, command, "SERVER",
		"the server reported an error without a message");
    }
    return Fail(interp, command, "SERVER", text);
}

/*
 * GetState --
 *	Finds the extension's state in an interpreter.
 * Returns: the state, or null if the extension is not loaded there.
 * Side effects: none.
 */
static MsqlState *
GetState(Tcl_Interp *interp)
{
    return (MsqlState *) Tcl_GetAssocData(interp, STATE_KEY, NULL);
}

/*
 * FindHandle --
 *	Looks a handle up by name.
 * Returns: the handle, or null (with an error raised) when the name is
 *	none of the interpreter's handles, or when connected is 1 and the
 *	handle has no connection.
 * Side effects: on failure, as Fail.
 */
static MsqlHandle *
FindHandle(Tcl_Interp *interp, MsqlState *state, const char *command,
	Tcl_Obj *nameObj, int connected)
{
    Tcl_HashEntry *entry;
    MsqlHandle *h;
    char msg[200];
    const char *name = Tcl_GetString(nameObj);

    entry = Tcl_FindHashEntry(&state->handles, name);
    if (entry == NULL) {
	snprintf(msg, sizeof(msg), "%.100s is not an msql handle", name);
	Fail(interp, command, "HANDLE", msg);
	return NULL;
    }
    h = (MsqlHandle *) Tcl_GetHashValue(entry);
    if (connected && h->sock < 0) {
	snprintf(msg, sizeof(msg), "%s is not connected%s", h->name,
		h->lost ? ": the connection to the server was lost" : "");
	Fail(interp, command, "UNCONNECTED", msg);
	return NULL;
    }
    return h;
}

/*
 * NeedResult --
 *	Checks that a handle has a stored result.
 * Returns: the result, or null with an error raised.
 * Side effects: on failure, as Fail.
 */
static MsqlResult *
NeedResult(Tcl_Interp *interp, const char *command, MsqlHandle *h)
{
    char msg[80];

    if (h->result == NULL) {
	snprintf(msg, sizeof(msg), "%s has no result pending", h->name);
	Fail(interp, command, "NORESULT", msg);
	return NULL;
    }
    return h->result;
}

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
	msqlFreeResult(res);
    }
}

/*
 * RowToList --
 *	Turns one row into a list of values.
 * Returns: a new list object (reference count 0).
 * Side effects: none; NULL values read as nullObj.
 */
static Tcl_Obj *
RowToList(m_row row, int width, Tcl_Obj *nullObj)
{
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    int i;

    for (i = 0; i < width; i++) {
	Tcl_ListObjAppendElement(NULL, list, row[i] == NULL ? nullObj
		: Tcl_NewStringObj(row[i], -1));
    }
    return list;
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
MsqlConnectCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    const char *host = NULL;
    MsqlHandle *h;
    Tcl_HashEntry *entry;
    struct stat st;
    int sock, isNew;

    if (objc > 2) {
	return UsageError(interp, "msqlconnect", 1, objv, "?host?");
    }
    if (objc == 2 && Tcl_GetCharLength(objv[1]) > 0) {
	host = Tcl_GetString(objv[1]);
    }
    sock = msqlConnect(host);
    if (sock < 0) {
	char text[sizeof(msqlErrMsg)];

	memcpy(text, msqlErrMsg, sizeof(text) - 1);
	text[sizeof(text) - 1] = '\0';
	return Fail(interp, "msqlconnect", "CONNECT",
		text[0] ? text : "cannot connect to the server");
    }

    if (fstat(sock, &st) != 0) {
	msqlClose(sock);
	return Fail(interp, "msqlconnect", "CONNECT",
		"cannot identify the connection's socket");
    }
    h = (MsqlHandle *) calloc(1, sizeof(MsqlHandle));
    if (h == NULL) {
	msqlClose(sock);
	return Fail(interp, "msqlconnect", "MEMORY", "not enough memory");
    }
    h->sock = sock;
    h->sockDev = st.st_dev;
    h->sockIno = st.st_ino;
    h->refCount = 1;
    if (host != NULL) {
	h->host = objv[1];
	Tcl_IncrRefCount(h->host);
    }
    do {
	snprintf(h->name, sizeof(h->name), "msql%lu", state->nextId++);
	entry = Tcl_CreateHashEntry(&state->handles, h->name, &isNew);
    } while (!isNew);
    Tcl_SetHashValue(entry, h);
    return Succeed(interp, "msqlconnect", Tcl_NewStringObj(h->name, -1));
}

/*
 * MsqlUseCmd --
 *	msqluse handle db: selects the database of the connection.
 * Returns: TCL_OK with an empty result, or TCL_ERROR.
 * Side effects: the handle remembers the database for msqlinfo dbname.
 */
static int
MsqlUseCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;

    if (objc != 3) {
	return UsageError(interp, "msqluse", 1, objv, "handle db");
    }
    if ((h = FindHandle(interp, state, "msqluse", objv[1], 1)) == NULL) {
	return TCL_ERROR;
    }
    if (msqlSelectDB(h->sock, Tcl_GetString(objv[2])) < 0) {
	return LibraryFail(interp, "msqluse", h);
    }
    if (h->dbname != NULL) {
	Tcl_DecrRefCount(h->dbname);
    }
    h->dbname = objv[2];
    Tcl_IncrRefCount(h->dbname);
    return Succeed(interp, "msqluse", NULL);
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
MsqlSelCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    m_result *res;
    int asList = 0, first = 1;

    if (objc == 4 && strcmp(Tcl_GetString(objv[1]), "-list") == 0) {
	asList = 1;
	first = 2;
    } else if (objc == 4 && strcmp(Tcl_GetString(objv[3]), "-list") == 0) {
	asList = 1;
    } else if (objc != 3) {
	return UsageError(interp, "msqlsel", 1, objv, "?-list? handle query");
    }
    if ((h = FindHandle(interp, state, "msqlsel", objv[first], 1)) == NULL) {
	return TCL_ERROR;
    }
    HandleDropResult(h);
    if (msqlQuery(h->sock, Tcl_GetString(objv[first + 1])) < 0) {
	int code = LibraryFail(interp, "msqlsel", h);

	DrainPending();
	return code;
    }
    res = msqlStoreResult();
    if (asList) {
	Tcl_Obj *rows = Tcl_NewListObj(0, NULL);

	if (res != NULL) {
	    m_data *node;

	    for (node = res->queryData; node != NULL; node = node->next) {
		Tcl_ListObjAppendElement(NULL, rows,
			RowToList(node->data, node->width, state->nullObj));
	    }
	    msqlFreeResult(res);
	}
	return Succeed(interp, "msqlsel", rows);
    }
    if (res == NULL) {
	return Succeed(interp, "msqlsel", Tcl_NewIntObj(-1));
    }
    h->result = (MsqlResult *) calloc(1, sizeof(MsqlResult));
    if (h->result == NULL) {
	msqlFreeResult(res);
	return Fail(interp, "msqlsel", "MEMORY", "not enough memory");
    }
    h->result->res = res;
    h->result->refCount = 1;
    h->result->current = 0;
    return Succeed(interp, "msqlsel", Tcl_NewIntObj(res->numRows));
}

/*
 * MsqlNextCmd --
 *	msqlnext handle: the next row of the stored result.
 * Returns: TCL_OK with the row as a list (empty after the last row), or
 *	TCL_ERROR when the handle has no result.
 * Side effects: moves the result's cursor.
 */
static int
MsqlNextCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    MsqlResult *r;
    m_row row;
    int width = 0;

    if (objc != 2) {
	return UsageError(interp, "msqlnext", 1, objv, "handle");
    }
    if ((h = FindHandle(interp, state, "msqlnext", objv[1], 0)) == NULL
	    || (r = NeedResult(interp, "msqlnext", h)) == NULL) {
	return TCL_ERROR;
    }
    row = FetchNext(r, &width);
    return Succeed(interp, "msqlnext", row == NULL ? Tcl_NewListObj(0, NULL)
	    : RowToList(row, width, state->nullObj));
}

/*
 * MsqlSeekCmd --
 *	msqlseek handle n: makes row n (counted from 0) the next row; n may
 *	be the number of rows, which puts the cursor past the last row.
 * Returns: TCL_OK with n, or TCL_ERROR for a position outside the result.
 * Side effects: moves the result's cursor.
 */
static int
MsqlSeekCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    MsqlResult *r;
    int n;
    char msg[120];

    if (objc != 3) {
	return UsageError(interp, "msqlseek", 1, objv, "handle n");
    }
    if ((h = FindHandle(interp, state, "msqlseek", objv[1], 0)) == NULL
	    || (r = NeedResult(interp, "msqlseek", h)) == NULL) {
	return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(NULL, objv[2], &n) != TCL_OK) {
	snprintf(msg, sizeof(msg), "expected a row number but got \"%.60s\"",
		Tcl_GetString(objv[2]));
	return Fail(interp, "msqlseek", "USAGE", msg);
    }
    if (n < 0 || n > r->res->numRows) {
	snprintf(msg, sizeof(msg), "row %d is outside the result (0 to %d)",
		n, r->res->numRows);
	return Fail(interp, "msqlseek", "USAGE", msg);
    }
    msqlDataSeek(r->res, n);
    r->current = n;
    return Succeed(interp, "msqlseek", Tcl_NewIntObj(n));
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
		? Tcl_NewStringObj(row[i], -1) : nullObj;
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
MsqlMapCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    MsqlResult *r;
    Tcl_Obj *varList, *script, *nullObj, **vars;
    int nvars, count = 0, code = TCL_OK;

    if (objc != 4) {
	return UsageError(interp, "msqlmap", 1, objv, "handle varList script");
    }
    if ((h = FindHandle(interp, state, "msqlmap", objv[1], 0)) == NULL
	    || (r = NeedResult(interp, "msqlmap", h)) == NULL) {
	return TCL_ERROR;
    }
    /* A private copy: the script may change the caller's list object's
     * internal form and so free the element array we walk. */
    varList = Tcl_DuplicateObj(objv[2]);
    Tcl_IncrRefCount(varList);
    if (Tcl_ListObjGetElements(interp, varList, &nvars, &vars) != TCL_OK) {
	Tcl_Obj *msg = Tcl_GetObjResult(interp);

	Tcl_IncrRefCount(msg);
	Tcl_DecrRefCount(varList);
	code = Fail(interp, "msqlmap", "USAGE", Tcl_GetString(msg));
	Tcl_DecrRefCount(msg);
	return code;
    }
    if (nvars == 0) {
	Tcl_DecrRefCount(varList);
	return Fail(interp, "msqlmap", "USAGE", "no variables to bind");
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
	nullObj = state->nullObj;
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

		snprintf(info, sizeof(info), "\n    (\"msqlmap\" body line %d)",
			Tcl_GetErrorLine(interp));
		Tcl_AddErrorInfo(interp, info);
	    }
	    break;
	}
    }

    ResultRelease(r);
    HandleRelease(h);
    Tcl_DecrRefCount(script);
    Tcl_DecrRefCount(varList);
    if (code == TCL_OK && !state->deleted) {
	code = Succeed(interp, "msqlmap", Tcl_NewIntObj(count));
    } else if (code == TCL_ERROR && !state->deleted) {
	Tcl_Obj *msg = Tcl_GetObjResult(interp);

	/* The script's own message, errorInfo and errorCode stand; only the
	 * status array learns of the failure. */
	Tcl_IncrRefCount(msg);
	SetStatus(interp, "msqlmap", -1, Tcl_GetString(msg));
	Tcl_DecrRefCount(msg);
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
MsqlExecCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    int rc;

    if (objc != 3) {
	return UsageError(interp, "msqlexec", 1, objv, "handle statement");
    }
    if ((h = FindHandle(interp, state, "msqlexec", objv[1], 1)) == NULL) {
	return TCL_ERROR;
    }
    rc = msqlQuery(h->sock, Tcl_GetString(objv[2]));
    if (rc < 0) {
	rc = LibraryFail(interp, "msqlexec", h);
	DrainPending();
	return rc;
    }
    DrainPending();
    return Succeed(interp, "msqlexec", NULL);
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
		    ? nullObj : Tcl_NewStringObj(node->data[0], -1));
	}
    }
    msqlFreeResult(res);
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
MsqlInfoCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    static const char *const options[] = {
	"databases", "tables", "dbname", "host", NULL
    };
    enum { INFO_DATABASES, INFO_TABLES, INFO_DBNAME, INFO_HOST };
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    m_result *res;
    int index;

    if (objc != 3) {
	return UsageError(interp, "msqlinfo", 1, objv,
		"handle databases|tables|dbname|host");
    }
    if (Tcl_GetIndexFromObj(interp, objv[2], options, "option", 0, &index)
	    != TCL_OK) {
	Tcl_Obj *msg = Tcl_GetObjResult(interp);

	Tcl_IncrRefCount(msg);
	index = Fail(interp, "msqlinfo", "USAGE", Tcl_GetString(msg));
	Tcl_DecrRefCount(msg);
	return index;
    }
    h = FindHandle(interp, state, "msqlinfo", objv[1],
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
	    return LibraryFail(interp, "msqlinfo", h);
	}
	return Succeed(interp, "msqlinfo", ListingToList(res, state->nullObj));
    case INFO_DBNAME:
	return Succeed(interp, "msqlinfo", h->dbname);
    default:
	return Succeed(interp, "msqlinfo", h->host);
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
	return Tcl_NewStringObj(f->name ? f->name : "", -1);
    case COL_TABLE:
	return Tcl_NewStringObj(f->table ? f->table : "", -1);
    case COL_TYPE:
	/* The codes are the server's; these three are the ones it is known
	 * to send, anything else is shown as its number. */
	switch (f->type) {
	case 1: return Tcl_NewStringObj("int", -1);
	case 2: return Tcl_NewStringObj("char", -1);
	case 3: return Tcl_NewStringObj("real", -1);
	default: return Tcl_NewIntObj(f->type);
	}
    case COL_LENGTH:
	return Tcl_NewIntObj(f->length);
    case COL_NON_NULL:
	return Tcl_NewBooleanObj(f->flags & 1);
    default:
	return Tcl_NewBooleanObj(f->flags & 2);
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
MsqlColCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    m_result *res;
    m_field *f;
    Tcl_Obj *result;
    int props[64], nprops, i, current;

    if (objc < 4) {
	return UsageError(interp, "msqlcol", 1, objv,
		"handle table|-current property ?property ...?");
    }
    nprops = objc - 3;
    if (nprops > (int) (sizeof(props) / sizeof(props[0]))) {
	return Fail(interp, "msqlcol", "USAGE", "too many properties");
    }
    for (i = 0; i < nprops; i++) {
	if (Tcl_GetIndexFromObj(interp, objv[3 + i], colProps, "property", 0,
		&props[i]) != TCL_OK) {
	    Tcl_Obj *msg = Tcl_GetObjResult(interp);

	    Tcl_IncrRefCount(msg);
	    i = Fail(interp, "msqlcol", "USAGE", Tcl_GetString(msg));
	    Tcl_DecrRefCount(msg);
	    return i;
	}
    }
    current = strcmp(Tcl_GetString(objv[2]), "-current") == 0;
    if ((h = FindHandle(interp, state, "msqlcol", objv[1], !current)) == NULL) {
	return TCL_ERROR;
    }
    if (current) {
	MsqlResult *r = NeedResult(interp, "msqlcol", h);

	if (r == NULL) {
	    return TCL_ERROR;
	}
	res = r->res;
    } else {
	res = msqlListFields(h->sock, Tcl_GetString(objv[2]));
	if (res == NULL) {
	    return LibraryFail(interp, "msqlcol", h);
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
	msqlFreeResult(res);
    }
    if (nprops == 1) {
	Tcl_Obj *only;

	Tcl_ListObjIndex(NULL, result, 0, &only);
	Tcl_IncrRefCount(only);
	Tcl_DecrRefCount(result);
	Succeed(interp, "msqlcol", only);
	Tcl_DecrRefCount(only);
	return TCL_OK;
    }
    return Succeed(interp, "msqlcol", result);
}

/*
 * MsqlResultCmd --
 *	msqlresult handle rows|cols|current: the stored result's number of
 *	rows, of fields, and the index of the row msqlnext returns next.
 * Returns: TCL_OK or TCL_ERROR when the handle has no result.
 * Side effects: none.
 */
static int
MsqlResultCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    static const char *const options[] = { "rows", "cols", "current", NULL };
    MsqlState *state = (MsqlState *) clientData;
    MsqlHandle *h;
    MsqlResult *r;
    int index, value;

    if (objc != 3) {
	return UsageError(interp, "msqlresult", 1, objv,
		"handle rows|cols|current");
    }
    if (Tcl_GetIndexFromObj(interp, objv[2], options, "option", 0, &index)
	    != TCL_OK) {
	Tcl_Obj *msg = Tcl_GetObjResult(interp);

	Tcl_IncrRefCount(msg);
	index = Fail(interp, "msqlresult", "USAGE", Tcl_GetString(msg));
	Tcl_DecrRefCount(msg);
	return index;
    }
    if ((h = FindHandle(interp, state, "msqlresult", objv[1], 0)) == NULL
	    || (r = NeedResult(interp, "msqlresult", h)) == NULL) {
	return TCL_ERROR;
    }
    value = index == 0 ? r->res->numRows
	    : index == 1 ? r->res->numFields : r->current;
    return Succeed(interp, "msqlresult", Tcl_NewIntObj(value));
}

/*
 * MsqlStateCmd --
 *	msqlstate handle: NOT_A_HANDLE, UNCONNECTED, CONNECTED or
 *	RESULT_PENDING (connected, with a stored result).
 * Returns: TCL_OK with the word, or TCL_ERROR on wrong arguments.
 * Side effects: none.
 */
static int
MsqlStateCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    Tcl_HashEntry *entry;
    MsqlHandle *h;
    const char *word;

    if (objc != 2) {
	return UsageError(interp, "msqlstate", 1, objv, "handle");
    }
    entry = Tcl_FindHashEntry(&state->handles, Tcl_GetString(objv[1]));
    if (entry == NULL) {
	word = "NOT_A_HANDLE";
    } else {
	h = (MsqlHandle *) Tcl_GetHashValue(entry);
	word = h->sock < 0 ? "UNCONNECTED"
		: h->result != NULL ? "RESULT_PENDING" : "CONNECTED";
    }
    return Succeed(interp, "msqlstate", Tcl_NewStringObj(word, -1));
}

/*
 * MsqlCloseCmd --
 *	msqlclose ?handle?: ends one handle, or every handle of the
 *	interpreter.
 * Returns: TCL_OK with an empty result, or TCL_ERROR for an unknown name.
 * Side effects: closes connections and frees results.
 */
static int
MsqlCloseCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;
    Tcl_HashEntry *entry;
    Tcl_HashSearch search;

    if (objc > 2) {
	return UsageError(interp, "msqlclose", 1, objv, "?handle?");
    }
    if (objc == 2) {
	if (FindHandle(interp, state, "msqlclose", objv[1], 0) == NULL) {
	    return TCL_ERROR;
	}
	entry = Tcl_FindHashEntry(&state->handles, Tcl_GetString(objv[1]));
	HandleClose(entry);
    } else {
	while ((entry = Tcl_FirstHashEntry(&state->handles, &search)) != NULL) {
	    HandleClose(entry);
	}
    }
    return Succeed(interp, "msqlclose", NULL);
}

/*
 * MsqlQuoteCmd --
 *	msqlquote string: the text as the content of an SQL string literal,
 *	with ' and \ escaped by a backslash.
 * Returns: TCL_OK with the quoted text.
 * Side effects: none.
 */
static int
MsqlQuoteCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    const char *text, *p;
    int length;
    Tcl_DString out;

    (void) clientData;
    if (objc != 2) {
	return UsageError(interp, "msqlquote", 1, objv, "string");
    }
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
 * Returns: TCL_OK with the text in force afterwards.
 * Side effects: changes the interpreter's NULL text.
 */
static int
MsqlNullCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    MsqlState *state = (MsqlState *) clientData;

    if (objc > 2) {
	return UsageError(interp, "msqlnull", 1, objv, "?text?");
    }
    if (objc == 2) {
	/* A copy of its own, so that it never shares internal forms with
	 * the caller's object. */
	Tcl_Obj *text = Tcl_NewStringObj(Tcl_GetString(objv[1]), -1);

	Tcl_IncrRefCount(text);
	Tcl_DecrRefCount(state->nullObj);
	state->nullObj = text;
    }
    Tcl_SetObjResult(interp, state->nullObj);
    return TCL_OK;
}

/*
 * Msqltcl_Init --
 *	Initialises the package in an interpreter: creates its commands and
 *	its state.
 * Returns: TCL_OK, or TCL_ERROR when the stubs cannot be set up.
 * Side effects: provides package Msqltcl; registers a delete handler on
 *	the interpreter and an exit handler for the process.
 */
DLLEXPORT int
Msqltcl_Init(Tcl_Interp *interp)
{
    MsqlState *state;

    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    if (GetState(interp) != NULL) {
	/* Loaded twice into one interpreter: the commands are there. */
	return Tcl_PkgProvide(interp, "Msqltcl", MSQLTCL_VERSION);
    }
    state = (MsqlState *) calloc(1, sizeof(MsqlState));
    if (state == NULL) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory", -1));
	return TCL_ERROR;
    }
    state->interp = interp;
    Tcl_InitHashTable(&state->handles, TCL_STRING_KEYS);
    state->nullObj = Tcl_NewObj();
    Tcl_IncrRefCount(state->nullObj);
    Tcl_SetAssocData(interp, STATE_KEY, StateDeleteProc, state);
    Tcl_CreateExitHandler(StateExitProc, state);

    Tcl_CreateObjCommand(interp, "msqlconnect", MsqlConnectCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqluse", MsqlUseCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlsel", MsqlSelCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlnext", MsqlNextCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlseek", MsqlSeekCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlmap", MsqlMapCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlexec", MsqlExecCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlinfo", MsqlInfoCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlcol", MsqlColCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlresult", MsqlResultCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlstate", MsqlStateCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlclose", MsqlCloseCmd, state, NULL);
    Tcl_CreateObjCommand(interp, "msqlquote", MsqlQuoteCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "msqlnull", MsqlNullCmd, state, NULL);
    return Tcl_PkgProvide(interp, "Msqltcl", MSQLTCL_VERSION);
}
