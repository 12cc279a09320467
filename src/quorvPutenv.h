/*
 * quorvPutenv.h --
 *
 *	Environment changes routed through Tcl. putenv takes the C
 *	library's place for the program and the shared libraries loaded
 *	with it; dravoPutenv is the same for code linked into the program.
 */

#ifndef QUORVPUTENV_H
#define QUORVPUTENV_H

#ifdef __cplusplus
extern "C" {
#endif

int dravoPutenv(char *string);

#ifdef __cplusplus
}
#endif

#endif /* QUORVPUTENV_H */
