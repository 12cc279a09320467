/*
 * probe.c --
 *
 *	Linked with the shell's own objects into quorvWishProbe, with the
 *	linker wrapping every call the shell makes into Tcl, Tk, TclX, the
 *	main loop and the extension. Each wrapper writes one line to the
 *	file named by QW_PROBE_LOG and can change the call's result, so
 *	that tests see the calls in their order and reach every failure
 *	path. The product carries none of this.
 *
 *	QW_PROBE_FORCE   "Name=code ..." : code 1 fails the call without
 *	                 running it; any other code runs it and returns code.
 *	QW_PROBE_WRAPPED sets tcl_platform(isWrapped) to its value before
 *	                 the start-up script runs.
 *	QW_PROBE_PROCNAME sets quorv_prunoProcName likewise.
 *	QW_PROBE_REENTER makes Tcl_PutEnv call putenv back, as some Tcl
 *	                 builds do.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tk.h>
#include <tclExtend.h>

#include "quorv.h"
#include "quorvPutenv.h"
#include "tkx.h"

Tcl_Interp *__real_Tcl_CreateInterp(void);
void __real_TkX_MainEx(int, char **, Tcl_AppInitProc *, Tcl_Interp *);
int __real_Tcl_Init(Tcl_Interp *);
int __real_Tk_Init(Tcl_Interp *);
void __real_Tcl_StaticPackage(Tcl_Interp *, const char *,
	Tcl_PackageInitProc *, Tcl_PackageInitProc *);
int __real_Tcl_EvalEx(Tcl_Interp *, const char *, int, int);
Tcl_Interp *__real_Tcl_GetSlave(Tcl_Interp *, const char *);
int __real_Tclx_Init(Tcl_Interp *);
int __real_Tkx_Init(Tcl_Interp *);
void __real_TclX_SetAppInfo(int, char *, char *, char *, int);
int __real_Quorv_Init(Tcl_Interp *);
const char *__real_Tcl_SetVar2(Tcl_Interp *, const char *, const char *,
	const char *, int);
int __real_Tcl_PutEnv(const char *);

int __wrap_Tk_Init(Tcl_Interp *);
int __wrap_Tclx_Init(Tcl_Interp *);
int __wrap_Tkx_Init(Tcl_Interp *);
int __wrap_Quorv_Init(Tcl_Interp *);

static Tcl_Interp *masterInterp;
static Tcl_AppInitProc *shellAppInit;

/*
 * probeLog --
 *	Appends one formatted line to the log file, if there is one.
 * Returns nothing.
 */
static void
probeLog(const char *format, ...)
{
    const char *path = getenv("QW_PROBE_LOG");
    FILE *logFile;
    va_list args;

    if (path == NULL || (logFile = fopen(path, "a")) == NULL) {
	return;
    }
    va_start(args, format);
    vfprintf(logFile, format, args);
    va_end(args);
    fputc('\n', logFile);
    fclose(logFile);
}

/*
 * findSlave --
 *	Looks up the master's slave named "slave" without touching the
 *	master's result, which a failed lookup would overwrite.
 * Returns the slave, or NULL.
 */
static Tcl_Interp *
findSlave(void)
{
    Tcl_InterpState saved;
    Tcl_Interp *slave;

    if (masterInterp == NULL) {
	return NULL;
    }
    saved = Tcl_SaveInterpState(masterInterp, TCL_OK);
    slave = __real_Tcl_GetSlave(masterInterp, "slave");
    Tcl_RestoreInterpState(masterInterp, saved);
    return slave;
}

/*
 * interpName --
 * Returns "master", "slave" (the master's slave of that name), or
 * "other" for interp.
 */
static const char *
interpName(Tcl_Interp *interp)
{
    if (interp == masterInterp) {
	return "master";
    }
    if (interp != NULL && interp == findSlave()) {
	return "slave";
    }
    return "other";
}

/*
 * forcedCode --
 *	Looks name up in QW_PROBE_FORCE.
 * Returns 1 and sets *code when a result is forced for name, else 0.
 */
static int
forcedCode(const char *name, int *code)
{
    const char *list = getenv("QW_PROBE_FORCE");
    size_t len = strlen(name);
    const char *p;

    for (p = list; p != NULL && (p = strstr(p, name)) != NULL; p += len) {
	if ((p == list || p[-1] == ' ') && p[len] == '=') {
	    *code = atoi(p + len + 1);
	    return 1;
	}
    }
    return 0;
}

/*
 * initCall --
 *	Runs one init procedure under the probe: logs it, and fails it or
 *	changes its result as QW_PROBE_FORCE says.
 * Returns the procedure's (or the forced) result.
 */
static int
initCall(const char *name, int (*real)(Tcl_Interp *), Tcl_Interp *interp)
{
    int code;
    int result;

    probeLog("%s %s", name, interpName(interp));
    if (forcedCode(name, &code) && code == TCL_ERROR) {
	Tcl_SetObjResult(interp,
		Tcl_ObjPrintf("probe: forced failure of %s", name));
	return TCL_ERROR;
    }
    result = real(interp);
    return forcedCode(name, &code) ? code : result;
}

/*
 * procName --
 * Returns the name of the init procedure proc, as the tests expect it.
 */
static const char *
procName(Tcl_PackageInitProc *proc)
{
    if (proc == NULL) {
	return "none";
    }
    if (proc == __wrap_Tk_Init || proc == __real_Tk_Init) {
	return "Tk_Init";
    }
    if (proc == Tk_SafeInit) {
	return "Tk_SafeInit";
    }
    if (proc == __wrap_Tclx_Init || proc == __real_Tclx_Init) {
	return "Tclx_Init";
    }
    if (proc == Tclx_SafeInit) {
	return "Tclx_SafeInit";
    }
    if (proc == __wrap_Tkx_Init || proc == __real_Tkx_Init) {
	return "Tkx_Init";
    }
    if (proc == Tkx_SafeInit) {
	return "Tkx_SafeInit";
    }
    if (proc == __wrap_Quorv_Init || proc == __real_Quorv_Init) {
	return "Quorv_Init";
    }
    return "unknown";
}

/*
 * logState --
 *	Writes what the set-up left in interp: its loaded packages,
 *	whether tcl_rcFileName and keepWd exist, the working directory.
 *	The interpreter's result and error state are kept as they were,
 *	since the main loop reports them next.
 * Returns nothing.
 */
static void
logState(Tcl_Interp *interp, const char *name)
{
    static const char script[] =
	"list loaded [info loaded {}] rc [info exists ::tcl_rcFileName]"
	" keepWd [info exists ::keepWd] wd [pwd]"
	" tclx [package provide Tclx] tkx [package provide Tkx]"
	" quorv [package provide Quorv] tk [package provide Tk]";
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);

    if (__real_Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
	probeLog("state %s %s", name, Tcl_GetStringResult(interp));
    } else {
	probeLog("state %s error %s", name, Tcl_GetStringResult(interp));
    }
    Tcl_RestoreInterpState(interp, saved);
}

/*
 * ProbeDravoCmd --
 *	probe::dravoPutenv text: calls dravoPutenv, which only code linked
 *	into the program can reach, with a copy of text that is kept.
 * Returns TCL_OK with dravoPutenv's result.
 */
static int
ProbeDravoCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	      Tcl_Obj *const objv[])
{
    (void) clientData;
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "name=value");
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(
	    dravoPutenv(strdup(Tcl_GetString(objv[1])))));
    return TCL_OK;
}

/*
 * probeAppInit --
 *	Runs the shell's Tcl_AppInit and logs its exact result and the
 *	state of both interpreters, then adds probe::dravoPutenv.
 * Returns Tcl_AppInit's result.
 */
static int
probeAppInit(Tcl_Interp *interp)
{
    int result = shellAppInit(interp);
    Tcl_Interp *slave;

    probeLog("Tcl_AppInit -> %d", result);
    logState(interp, "master");
    slave = findSlave();
    if (slave != NULL) {
	logState(slave, "slave");
    }
    Tcl_CreateObjCommand(interp, "probe::dravoPutenv", ProbeDravoCmd,
	    NULL, NULL);
    return result;
}

/*
 * __wrap_Tcl_CreateInterp --
 *	Logs the creation and remembers the master.
 * Returns the new interpreter.
 */
Tcl_Interp *
__wrap_Tcl_CreateInterp(void)
{
    masterInterp = __real_Tcl_CreateInterp();
    probeLog("Tcl_CreateInterp");
    return masterInterp;
}

/*
 * __wrap_TkX_MainEx --
 *	Logs the hand-over, then runs the real main loop with probeAppInit
 *	in the place of the shell's procedure.
 * Does not return.
 */
void
__wrap_TkX_MainEx(int argc, char **argv, Tcl_AppInitProc *appInitProc,
		  Tcl_Interp *interp)
{
    extern int Tcl_AppInit(Tcl_Interp *);

    probeLog("TkX_MainEx argc=%d %s %s", argc,
	    appInitProc == Tcl_AppInit ? "Tcl_AppInit" : "unknown",
	    interpName(interp));
    shellAppInit = appInitProc;
    __real_TkX_MainEx(argc, argv, probeAppInit, interp);
}

/*
 * __wrap_Tcl_Init --
 *	The init procedures, through initCall.
 * Return the real or the forced result.
 */
int
__wrap_Tcl_Init(Tcl_Interp *interp)
{
    return initCall("Tcl_Init", __real_Tcl_Init, interp);
}

int
__wrap_Tk_Init(Tcl_Interp *interp)
{
    return initCall("Tk_Init", __real_Tk_Init, interp);
}

int
__wrap_Tclx_Init(Tcl_Interp *interp)
{
    return initCall("Tclx_Init", __real_Tclx_Init, interp);
}

int
__wrap_Tkx_Init(Tcl_Interp *interp)
{
    return initCall("Tkx_Init", __real_Tkx_Init, interp);
}

int
__wrap_Quorv_Init(Tcl_Interp *interp)
{
    return initCall("Quorv_Init", __real_Quorv_Init, interp);
}

/*
 * __wrap_Tcl_StaticPackage --
 *	Logs the registration with the names of its procedures.
 * Returns nothing.
 */
void
__wrap_Tcl_StaticPackage(Tcl_Interp *interp, const char *pkgName,
			 Tcl_PackageInitProc *initProc,
			 Tcl_PackageInitProc *safeInitProc)
{
    probeLog("Tcl_StaticPackage %s %s %s %s", interpName(interp), pkgName,
	    procName(initProc), procName(safeInitProc));
    __real_Tcl_StaticPackage(interp, pkgName, initProc, safeInitProc);
}

/*
 * __wrap_Tcl_EvalEx --
 *	Logs the evaluation and whether the byte count is the script's
 *	length; presets what QW_PROBE_WRAPPED and QW_PROBE_PROCNAME ask for.
 * Returns the real or the forced result.
 */
int
__wrap_Tcl_EvalEx(Tcl_Interp *interp, const char *script, int numBytes,
		  int flags)
{
    const char *value;
    int code;
    int result;

    /* The byte count must cover the whole script and only it. */
    probeLog("Tcl_EvalEx %s bytes=%s flags=0x%x", interpName(interp),
	    numBytes >= 0 && (size_t) numBytes == strlen(script)
		? "strlen" : "other", flags);
    if ((value = getenv("QW_PROBE_WRAPPED")) != NULL) {
	__real_Tcl_SetVar2(interp, "tcl_platform", "isWrapped", value,
		TCL_GLOBAL_ONLY);
    }
    if ((value = getenv("QW_PROBE_PROCNAME")) != NULL) {
	__real_Tcl_SetVar2(interp, "quorv_prunoProcName", NULL, value,
		TCL_GLOBAL_ONLY);
    }
    if (forcedCode("Tcl_EvalEx", &code) && code == TCL_ERROR) {
	Tcl_SetObjResult(interp,
		Tcl_NewStringObj("probe: forced failure of Tcl_EvalEx", -1));
	return TCL_ERROR;
    }
    result = __real_Tcl_EvalEx(interp, script, numBytes, flags);
    return forcedCode("Tcl_EvalEx", &code) ? code : result;
}

/*
 * __wrap_Tcl_GetSlave --
 *	Logs the lookup and what it found.
 * Returns the real result.
 */
Tcl_Interp *
__wrap_Tcl_GetSlave(Tcl_Interp *interp, const char *name)
{
    Tcl_Interp *slave = __real_Tcl_GetSlave(interp, name);

    probeLog("Tcl_GetSlave %s %s -> %s", interpName(interp), name,
	    slave == NULL ? "none" : interpName(slave));
    return slave;
}

/*
 * __wrap_TclX_SetAppInfo --
 *	Logs the five arguments, and whether the version is the very
 *	pointer numericVersion holds.
 * Returns nothing.
 */
void
__wrap_TclX_SetAppInfo(int defaultValues, char *appName, char *appLongName,
		       char *appVersion, int appPatchlevel)
{
    probeLog("TclX_SetAppInfo %d {%s} {%s} {%s} %s %d", defaultValues,
	    appName, appLongName, appVersion,
	    appVersion == numericVersion ? "numericVersion" : "copy",
	    appPatchlevel);
    __real_TclX_SetAppInfo(defaultValues, appName, appLongName, appVersion,
	    appPatchlevel);
}

/*
 * __wrap_Tcl_SetVar2 --
 *	Logs the assignment (Tcl's header turns every Tcl_SetVar into
 *	a Tcl_SetVar2 without element).
 * Returns the real result.
 */
const char *
__wrap_Tcl_SetVar2(Tcl_Interp *interp, const char *name, const char *elem,
		   const char *value, int flags)
{
    if (elem == NULL) {
	probeLog("Tcl_SetVar %s %s %s %d", interpName(interp), name, value,
		flags);
    } else {
	probeLog("Tcl_SetVar2 %s %s %s %s %d", interpName(interp), name,
		elem, value, flags);
    }
    return __real_Tcl_SetVar2(interp, name, elem, value, flags);
}

/*
 * __wrap_Tcl_PutEnv --
 *	Calls putenv back first when QW_PROBE_REENTER is set.
 * Returns the real or the forced result.
 */
int
__wrap_Tcl_PutEnv(const char *assignment)
{
    int code;
    int result;

    if (getenv("QW_PROBE_REENTER") != NULL) {
	/* Stand for a Tcl whose environment code calls putenv itself. */
	putenv((char *) assignment);
    }
    result = __real_Tcl_PutEnv(assignment);
    return forcedCode("Tcl_PutEnv", &code) ? code : result;
}
