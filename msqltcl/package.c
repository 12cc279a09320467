/*
 * package.c --
 *
 *	The package Msqltcl in an interpreter: its state there, its commands
 *	made from the command table, and the end of both with the
 *	interpreter or the process.
 *
 *	Its commands call the client functions that the quorvWish
 *	executable exports; the library itself is not linked in, so this
 *	shared object only loads into a process that carries it.
 */

#include <stdlib.h>

#include "msqltcl.h"

#ifndef MSQLTCL_VERSION
#define MSQLTCL_VERSION "1.0"
#endif

/* Key of the per-interpreter state in the interpreter's associated data. */
#define STATE_KEY "Msqltcl"

static void StateExitProc(ClientData clientData);

/*
 * Dispatch --
 *	The Tcl procedure of every command: checks the number of arguments
 *	against the command's entry and calls its procedure.
 * Returns: what the command's procedure returns.
 * Side effects: those of the command.
 */
static int
Dispatch(ClientData clientData, Tcl_Interp *interp, int objc,
	Tcl_Obj *const objv[])
{
    const MsqlBinding *b = (const MsqlBinding *) clientData;
    const MsqlCommand *cmd = b->command;

    if (objc - 1 < cmd->minArgs
	    || (cmd->maxArgs >= 0 && objc - 1 > cmd->maxArgs)) {
	return MsqlUsageError(interp, cmd, objv);
    }
    return cmd->proc(cmd, b->state, interp, objc, objv);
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

    (void) interp;
    Tcl_DeleteExitHandler(StateExitProc, state);
    MsqlHandleTableFree(state);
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
    int i;

    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    if (Tcl_GetAssocData(interp, STATE_KEY, NULL) != NULL) {
	/* Loaded twice into one interpreter: the commands are there. */
	return Tcl_PkgProvide(interp, "Msqltcl", MSQLTCL_VERSION);
    }
    /* The commands' bindings share the state's block and its lifetime. */
    state = (MsqlState *) calloc(1, sizeof(MsqlState)
	    + (size_t) msqltclCommandCount * sizeof(MsqlBinding));
    if (state == NULL) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory", -1));
	return TCL_ERROR;
    }
    state->interp = interp;
    state->bindings = (MsqlBinding *) (state + 1);
    MsqlHandleTableInit(state);
    state->nullObj = Tcl_NewObj();
    Tcl_IncrRefCount(state->nullObj);
    Tcl_SetAssocData(interp, STATE_KEY, StateDeleteProc, state);
    Tcl_CreateExitHandler(StateExitProc, state);

    for (i = 0; i < msqltclCommandCount; i++) {
	state->bindings[i].command = &msqltclCommands[i];
	state->bindings[i].state = state;
	Tcl_CreateObjCommand(interp, msqltclCommands[i].name, Dispatch,
		&state->bindings[i], NULL);
    }
    return Tcl_PkgProvide(interp, "Msqltcl", MSQLTCL_VERSION);
}
