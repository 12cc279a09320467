/*
 * quorvPutenv.c --
 *
 *	Every environment change made with putenv passes through Tcl, so
 *	that the process environment and the env arrays of the
 *	interpreters never disagree.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <tcl.h>

#include "quorvPutenv.h"

static const char rcsId[] __attribute__((used)) =
    "$Id: quorvPutenv.c,v 1.1 quorvWish $";
static const char *const use_rcsId __attribute__((used)) = rcsId;

/* Nonzero while Tcl_PutEnv runs on behalf of one of our entries. */
static int inTclPutEnv;

/*
 * libcPutenv --
 *	The C library's own putenv, for a Tcl that calls putenv from
 *	inside Tcl_PutEnv: handing that back to Tcl would never end.
 * Returns libc's result, or -1 with errno ENOSYS if it cannot be found.
 */
static int
libcPutenv(char *string)
{
    static int (*libcEntry)(char *);

    if (libcEntry == NULL) {
	libcEntry = (int (*)(char *)) dlsym(RTLD_NEXT, "putenv");
    }
    if (libcEntry == NULL) {
	errno = ENOSYS;
	return -1;
    }
    return libcEntry(string);
}

/*
 * routePutenv --
 *	Hands string, of the form name=value, to Tcl_PutEnv.
 * Returns Tcl_PutEnv's result unchanged. Tcl decides whether string
 * itself or a copy of it enters the environment.
 */
static int
routePutenv(char *string)
{
    int result;

    if (inTclPutEnv) {
	return libcPutenv(string);
    }
    inTclPutEnv = 1;
    result = Tcl_PutEnv(string);
    inTclPutEnv = 0;
    return result;
}

/*
 * putenv --
 *	Replaces the C library's putenv for the whole program.
 * Returns the result of Tcl_PutEnv; changes the process environment
 * and the env array of every interpreter.
 */
int
putenv(char *string)
{
    return routePutenv(string);
}

/*
 * dravoPutenv --
 *	The same as putenv, under a name that only code linked into the
 *	program can reach.
 * Returns the result of Tcl_PutEnv.
 */
int
dravoPutenv(char *string)
{
    return routePutenv(string);
}
