/*
 * msqltcl.h --
 *
 *	What the files of the extension share: the per-interpreter state,
 *	handles and their stored results, the entry of the command table,
 *	and the helpers each file offers the others.
 *
 *	The blocks declared here come from malloc, not from Tcl's allocator,
 *	which pools memory: a block used after its release must show up in
 *	memory checkers.
 */

#ifndef MSQLTCL_H
#define MSQLTCL_H

#include <sys/types.h>

#include <tcl.h>

#include "msql.h"
#include "release.h"

/*
 * A stored result.  Counted, because msqlmap keeps walking it while its
 * script may replace or free the handle's result.
 */
typedef struct MsqlResult {
    m_result *res;		/* the library's handle; owned */
    int refCount;		/* the handle's reference plus running maps */
    int current;		/* index of the row the next fetch returns */
} MsqlResult;

/*
 * One connection handle of an interpreter.  Counted, because a script run
 * by msqlmap may close it (or its interpreter may go) under the loop.
 */
typedef struct MsqlHandle {
    char name[32];		/* "msql0", ...: key in the state's table */
    int sock;			/* the library's socket; -1 when unconnected */
    dev_t sockDev;		/* the socket's identity, from fstat at */
    ino_t sockIno;		/* connect time: see MsqlHandleSocketClosed */
    int lost;			/* 1 once the library closed it as lost */
    int closed;			/* 1 once removed from the table */
    int refCount;		/* the table's reference plus running maps */
    Tcl_Obj *host;		/* host given to msqlconnect; null: local */
    Tcl_Obj *dbname;		/* database selected last; null: none */
    Tcl_Obj *nullObj;		/* the handle's own NULL text; null: the
				 * interpreter's is in force */
    MsqlResult *result;		/* result of the last msqlsel; or null */
} MsqlHandle;

struct MsqlBinding;

/* The state of the extension in one interpreter. */
typedef struct MsqlState {
    Tcl_Interp *interp;		/* the interpreter that owns the state */
    Tcl_HashTable handles;	/* name -> MsqlHandle */
    unsigned long nextId;	/* number of the next handle's name */
    Tcl_Obj *nullObj;		/* what a NULL value reads as */
    int deleted;		/* 1 once the interpreter let go of it */
    struct MsqlBinding *bindings; /* one per command, in the state's block */
} MsqlState;

typedef struct MsqlCommand MsqlCommand;

/*
 * The procedure of a command: called once its number of arguments is
 * within the entry's bounds.
 */
typedef int MsqlCommandProc(const MsqlCommand *cmd, MsqlState *state,
	Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* One entry of the command table. */
struct MsqlCommand {
    const char *name;		/* the command's name */
    MsqlCommandProc *proc;
    const char *usage;		/* its arguments, as errors show them */
    int minArgs, maxArgs;	/* bounds of the words after the name;
				 * maxArgs -1: no upper bound */
    int recordsStatus;		/* 1: msqlstatus keeps its outcome */
};

/* A command as one interpreter knows it: its entry and that state. */
typedef struct MsqlBinding {
    const MsqlCommand *command;
    MsqlState *state;
} MsqlBinding;

/* commands.c */
extern const MsqlCommand msqltclCommands[];
extern const int msqltclCommandCount;

/* status.c */
int MsqlFail(Tcl_Interp *interp, const MsqlCommand *cmd, const char *kind,
	const char *message);
int MsqlFailFromResult(Tcl_Interp *interp, const MsqlCommand *cmd,
	const char *kind);
int MsqlSucceed(Tcl_Interp *interp, const MsqlCommand *cmd,
	Tcl_Obj *result);
int MsqlUsageError(Tcl_Interp *interp, const MsqlCommand *cmd,
	Tcl_Obj *const objv[]);
int MsqlLibraryFail(Tcl_Interp *interp, const MsqlCommand *cmd,
	MsqlHandle *h, int request, const char *arg);

/* handles.c */
void MsqlHandleTableInit(MsqlState *state);
void MsqlHandleTableFree(MsqlState *state);
MsqlHandle *MsqlHandleCreate(MsqlState *state, int sock, dev_t dev,
	ino_t ino, Tcl_Obj *host);
MsqlHandle *MsqlFindHandle(Tcl_Interp *interp, MsqlState *state,
	const MsqlCommand *cmd, Tcl_Obj *nameObj, int connected);
MsqlHandle *MsqlLookupHandle(MsqlState *state, Tcl_Obj *nameObj);
void MsqlHandleClose(MsqlHandle *h, MsqlState *state);
void MsqlHandleCloseAll(MsqlState *state);
void MsqlHandleRelease(MsqlHandle *h);
int MsqlHandleSocketClosed(const MsqlHandle *h);
Tcl_Obj *MsqlHandleNull(const MsqlState *state, const MsqlHandle *h);
void MsqlSetNullText(Tcl_Obj **placePtr, Tcl_Obj *text);
MsqlResult *MsqlNeedResult(Tcl_Interp *interp, const MsqlCommand *cmd,
	MsqlHandle *h);
MsqlResult *MsqlFindResult(Tcl_Interp *interp, MsqlState *state,
	const MsqlCommand *cmd, Tcl_Obj *nameObj, MsqlHandle **hPtr);
int MsqlHandleStoreResult(MsqlHandle *h, m_result *res);
void MsqlHandleDropResult(MsqlHandle *h);
void MsqlResultRelease(MsqlResult *r);

/* value.c */
Tcl_Obj *MsqlValueObj(const char *bytes);
Tcl_Obj *MsqlValueObjLength(const char *bytes, size_t length);

#endif /* MSQLTCL_H */
