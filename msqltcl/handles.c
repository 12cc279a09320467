/*
 * handles.c --
 *
 *	The lifetime of handles: an interpreter's table of them, making one
 *	for a new connection, finding one by name, closing one, and what a
 *	handle owns (its stored result, its own NULL text).
 */

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "msqltcl.h"

/*
 * MsqlResultRelease --
 *	Drops one reference to a stored result.
 * Returns: nothing.
 * Side effects: releases the library's handle (MsqlReleaseResult) when the
 *	last reference goes.
 */
void
MsqlResultRelease(MsqlResult *r)
{
    if (r == NULL) {
	return;
    }
    if (--r->refCount <= 0) {
	MsqlReleaseResult(r->res);
	free(r);
    }
}

/*
 * MsqlHandleDropResult --
 *	Lets go of the handle's stored result, if it has one.
 * Returns: nothing.
 * Side effects: the handle has no result afterwards; the result itself
 *	lives on while a running msqlmap still walks it.
 */
void
MsqlHandleDropResult(MsqlHandle *h)
{
    MsqlResult *r = h->result;

    h->result = NULL;
    MsqlResultRelease(r);
}

/*
 * MsqlHandleStoreResult --
 *	Makes a result the handle's stored result; the handle must have none.
 * Returns: 1, or 0 when memory ran out (the result is freed then).
 * Side effects: the handle owns the result.
 */
int
MsqlHandleStoreResult(MsqlHandle *h, m_result *res)
{
    MsqlResult *r = (MsqlResult *) calloc(1, sizeof(MsqlResult));

    if (r == NULL) {
	MsqlReleaseResult(res);
	return 0;
    }
    r->res = res;
    r->refCount = 1;
    r->current = 0;
    h->result = r;
    return 1;
}

/*
 * MsqlHandleRelease --
 *	Drops one reference to a handle.
 * Returns: nothing.
 * Side effects: frees the handle's memory with the last reference; the
 *	connection and the result must already be gone by then.
 */
void
MsqlHandleRelease(MsqlHandle *h)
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
    if (h->nullObj != NULL) {
	Tcl_DecrRefCount(h->nullObj);
    }
    free(h);
}

/*
 * CloseEntry --
 *	Ends the handle of a table entry: closes its connection, if any,
 *	frees its result and takes it out of the table.
 * Returns: nothing.
 * Side effects: sends the quit request on a live connection; the name
 *	no longer refers to a handle.
 */
static void
CloseEntry(Tcl_HashEntry *entry)
{
    MsqlHandle *h = (MsqlHandle *) Tcl_GetHashValue(entry);

    Tcl_DeleteHashEntry(entry);
    h->closed = 1;
    if (h->sock >= 0) {
	msqlClose(h->sock);
	h->sock = -1;
    }
    MsqlHandleDropResult(h);
    MsqlHandleRelease(h);
}

/*
 * MsqlHandleClose --
 *	Ends one handle of the state's table.
 * Returns: nothing.
 * Side effects: as CloseEntry.
 */
void
MsqlHandleClose(MsqlHandle *h, MsqlState *state)
{
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&state->handles, h->name);

    if (entry != NULL) {
	CloseEntry(entry);
    }
}

/*
 * MsqlHandleCloseAll --
 *	Ends every handle of the state's table.
 * Returns: nothing.
 * Side effects: as CloseEntry, for each.
 */
void
MsqlHandleCloseAll(MsqlState *state)
{
    Tcl_HashEntry *entry;
    Tcl_HashSearch search;

    while ((entry = Tcl_FirstHashEntry(&state->handles, &search)) != NULL) {
	CloseEntry(entry);
    }
}

/*
 * MsqlHandleTableInit --
 *	Gives a new state its empty table of handles.
 * Returns: nothing.
 * Side effects: none beyond the table.
 */
void
MsqlHandleTableInit(MsqlState *state)
{
    Tcl_InitHashTable(&state->handles, TCL_STRING_KEYS);
}

/*
 * MsqlHandleTableFree --
 *	Ends every handle of the state and frees its table.
 * Returns: nothing.
 * Side effects: as MsqlHandleCloseAll; the table is unusable afterwards.
 */
void
MsqlHandleTableFree(MsqlState *state)
{
    MsqlHandleCloseAll(state);
    Tcl_DeleteHashTable(&state->handles);
}

/*
 * MsqlHandleCreate --
 *	Makes the handle of a new connection, under the next free name.
 * Returns: the handle, or null when memory ran out.
 * Side effects: the handle is in the state's table; it keeps a reference
 *	to host (null: the local server).
 */
MsqlHandle *
MsqlHandleCreate(MsqlState *state, int sock, dev_t dev, ino_t ino,
	Tcl_Obj *host)
{
    MsqlHandle *h = (MsqlHandle *) calloc(1, sizeof(MsqlHandle));
    Tcl_HashEntry *entry;
    int isNew;

    if (h == NULL) {
	return NULL;
    }
    h->sock = sock;
    h->sockDev = dev;
    h->sockIno = ino;
    h->refCount = 1;
    if (host != NULL) {
	h->host = host;
	Tcl_IncrRefCount(h->host);
    }
    do {
	snprintf(h->name, sizeof(h->name), "msql%lu", state->nextId++);
	entry = Tcl_CreateHashEntry(&state->handles, h->name, &isNew);
    } while (!isNew);
    Tcl_SetHashValue(entry, h);
    return h;
}

/*
 * MsqlLookupHandle --
 *	Looks a handle up by name, quietly.
 * Returns: the handle, or null when the name is none of the state's.
 * Side effects: none.
 */
MsqlHandle *
MsqlLookupHandle(MsqlState *state, Tcl_Obj *nameObj)
{
    Tcl_HashEntry *entry =
	    Tcl_FindHashEntry(&state->handles, Tcl_GetString(nameObj));

    return entry == NULL ? NULL : (MsqlHandle *) Tcl_GetHashValue(entry);
}

/*
 * MsqlFindHandle --
 *	Looks a handle up by name for a command.
 * Returns: the handle, or null (with an error raised) when the name is
 *	none of the interpreter's handles, or when connected is 1 and the
 *	handle has no connection.
 * Side effects: on failure, as MsqlFail.
 */
MsqlHandle *
MsqlFindHandle(Tcl_Interp *interp, MsqlState *state, const MsqlCommand *cmd,
	Tcl_Obj *nameObj, int connected)
{
    MsqlHandle *h = MsqlLookupHandle(state, nameObj);
    char msg[200];

    if (h == NULL) {
	snprintf(msg, sizeof(msg), "%.100s is not an msql handle",
		Tcl_GetString(nameObj));
	MsqlFail(interp, cmd, "HANDLE", msg);
	return NULL;
    }
    if (connected && h->sock < 0) {
	snprintf(msg, sizeof(msg), "%s is not connected%s", h->name,
		h->lost ? ": the connection to the server was lost" : "");
	MsqlFail(interp, cmd, "UNCONNECTED", msg);
	return NULL;
    }
    return h;
}

/*
 * MsqlNeedResult --
 *	Checks that a handle has a stored result.
 * Returns: the result, or null with an error raised.
 * Side effects: on failure, as MsqlFail.
 */
MsqlResult *
MsqlNeedResult(Tcl_Interp *interp, const MsqlCommand *cmd, MsqlHandle *h)
{
    char msg[80];

    if (h->result == NULL) {
	snprintf(msg, sizeof(msg), "%s has no result pending", h->name);
	MsqlFail(interp, cmd, "NORESULT", msg);
	return NULL;
    }
    return h->result;
}

/*
 * MsqlHandleSocketClosed --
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
int
MsqlHandleSocketClosed(const MsqlHandle *h)
{
    struct stat st;

    if (fstat(h->sock, &st) != 0) {
	return 1;
    }
    return st.st_dev != h->sockDev || st.st_ino != h->sockIno;
}

/*
 * MsqlHandleNull --
 *	What a NULL value of the handle's results reads as: the handle's own
 *	text when it has one, else the interpreter's.  A null handle (a
 *	command with none) gets the interpreter's.
 * Returns: the text; its reference belongs to its owner.
 * Side effects: none.
 */
Tcl_Obj *
MsqlHandleNull(const MsqlState *state, const MsqlHandle *h)
{
    return h != NULL && h->nullObj != NULL ? h->nullObj : state->nullObj;
}

/*
 * MsqlSetNullText --
 *	Puts a NULL text, the interpreter's or a handle's, in its place, or
 *	with a null text, empties the place (a handle's then follows the
 *	interpreter's again).
 * Returns: nothing.
 * Side effects: the place keeps a copy of the text, so that it never
 *	shares internal forms with the caller's object.
 */
void
MsqlSetNullText(Tcl_Obj **placePtr, Tcl_Obj *text)
{
    Tcl_Obj *copy = NULL;

    if (text != NULL) {
	copy = Tcl_NewStringObj(Tcl_GetString(text), -1);
	Tcl_IncrRefCount(copy);
    }
    if (*placePtr != NULL) {
	Tcl_DecrRefCount(*placePtr);
    }
    *placePtr = copy;
}

/*
 * MsqlFindResult --
 *	Looks a handle up by name for a command that reads its stored
 *	result, connected or not.
 * Returns: the result, with its handle in *hPtr, or null with an error
 *	raised when the name is no handle or the handle has no result.
 * Side effects: on failure, as MsqlFail.
 */
MsqlResult *
MsqlFindResult(Tcl_Interp *interp, MsqlState *state, const MsqlCommand *cmd,
	Tcl_Obj *nameObj, MsqlHandle **hPtr)
{
    MsqlHandle *h = MsqlFindHandle(interp, state, cmd, nameObj, 0);

    *hPtr = h;
    return h == NULL ? NULL : MsqlNeedResult(interp, cmd, h);
}
