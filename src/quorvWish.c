/*
 * quorvWish.c --
 *
 *	Process entry of the quorvWish shell.
 */

#include <tcl.h>

#include "tkx.h"
#include "tkXAppInit.h"

static const char rcsId[] __attribute__((used)) =
    "$Id: quorvWish.c,v 1.1 quorvWish $";
static const char *const use_rcsId __attribute__((used)) = rcsId;

/*
 * main --
 *	Creates the master interpreter and hands it, the command line and
 *	Tcl_AppInit to the main loop, which runs the application.
 * Returns 0 should the main loop ever return; it ends the process
 * itself otherwise.
 */
int
main(int argc, char **argv)
{
    Tcl_Interp *interp = Tcl_CreateInterp();

    TkX_MainEx(argc, argv, Tcl_AppInit, interp);
    return 0;
}
