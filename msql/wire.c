/*
 * wire.c --
 *
 *	Pure helpers of the wire format: the packet length layout and the
 *	reading rules that every reply reader applies to a received text.
 *	They keep no state and do no I/O.
 */

#include <stdlib.h>
#include <string.h>

#include "msql_priv.h"

/*
 * intToBuf --
 *	Stores val in the 4 bytes at cp, least significant byte first.
 */
void
intToBuf(char *cp, int val)
{
    unsigned int u = (unsigned int) val;

    cp[0] = (char) (u & 0xff);
    cp[1] = (char) ((u >> 8) & 0xff);
    cp[2] = (char) ((u >> 16) & 0xff);
    cp[3] = (char) ((u >> 24) & 0xff);
}

/*
 * bufToInt --
 *	Reads the 4 bytes at cp, least significant byte first, as a signed
 *	32-bit value.  Returns that value.
 */
int
bufToInt(const char *cp)
{
    const unsigned char *b = (const unsigned char *) cp;
    unsigned int u = (unsigned int) b[0]
	    | ((unsigned int) b[1] << 8)
	    | ((unsigned int) b[2] << 16)
	    | ((unsigned int) b[3] << 24);

    /* Two's complement on every machine we build for; the cast is defined
     * by the compiler as a modular conversion. */
    return (int) u;
}

/*
 * packInt32 --
 *	Stores num in the layout of intToBuf.  Returns 0.
 */
int
packInt32(int num, char *buf)
{
    intToBuf(buf, num);
    return 0;
}

/*
 * unpackInt32 --
 *	Reads the layout of bufToInt.  Returns the value.
 */
int
unpackInt32(const char *buf)
{
    return bufToInt(buf);
}

/*
 * leadingInt --
 *	The leading integer of text: white space skipped, an optional sign,
 *	decimal digits up to the first other character; 0 without digits.
 *	This is atoi's reading, written so that an out-of-range number has a
 *	defined result (the C library's saturated long, cut to int) instead
 *	of atoi's undefined one.
 */
int
leadingInt(const char *text)
{
    return (int) strtol(text, NULL, 10);
}

/*
 * firstColon --
 *	Returns the first ':' of the zero-terminated text, or null.
 */
char *
firstColon(const char *text)
{
    return strchr(text, ':');
}

/*
 * dropTrailingNewline --
 *	Removes one newline at the end of text; an empty text stays empty.
 */
void
dropTrailingNewline(char *text)
{
    size_t n = strlen(text);

    if (n > 0 && text[n - 1] == '\n') {
	text[n - 1] = '\0';
    }
}
