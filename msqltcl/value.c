/*
 * value.c --
 *
 *	Where the server's bytes become Tcl values.  Tcl keeps its strings
 *	in a UTF-8 of its own, in which the overlong C0 80 is the character
 *	U+0000; bytes handed to Tcl unchecked can therefore make characters
 *	that the server never sent, such as a NUL inside a text that then
 *	equals a script's NULL marker.  So a value is taken as UTF-8 only
 *	when its bytes are well-formed UTF-8 (no overlong form, no
 *	surrogate, nothing above U+10FFFF); any other value is read as
 *	ISO 8859-1, one character per byte, which shows Latin-1 text as
 *	it was meant and keeps every byte of a binary value recoverable.
 */

#include <string.h>

#include "msqltcl.h"

/*
 * Utf8Length --
 *	Checks that the bytes from p on are well-formed UTF-8, up to the
 *	terminating NUL.
 * Returns: the number of bytes, or -1 when some sequence is ill-formed.
 * Side effects: none.
 */
static int
Utf8Length(const unsigned char *start, const unsigned char *p)
{
    while (*p != '\0') {
	unsigned char c = *p;
	unsigned char lo = 0x80, hi = 0xBF;
	int more;

	if (c < 0x80) {
	    p++;
	    continue;
	}
	if (c >= 0xC2 && c <= 0xDF) {
	    more = 1;
	} else if (c >= 0xE0 && c <= 0xEF) {
	    more = 2;
	    if (c == 0xE0) {
		lo = 0xA0;		/* shorter forms are overlong */
	    } else if (c == 0xED) {
		hi = 0x9F;		/* U+D800..DFFF are surrogates */
	    }
	} else if (c >= 0xF0 && c <= 0xF4) {
	    more = 3;
	    if (c == 0xF0) {
		lo = 0x90;
	    } else if (c == 0xF4) {
		hi = 0x8F;		/* nothing beyond U+10FFFF */
	    }
	} else {
	    /* A stray continuation byte, C0/C1 (overlong by nature) or
	     * F5..FF (beyond Unicode). */
	    return -1;
	}
	if (p[1] < lo || p[1] > hi) {
	    return -1;
	}
	for (p += 2; --more > 0; p++) {
	    if (*p < 0x80 || *p > 0xBF) {
		return -1;
	    }
	}
    }
    return (int) (p - start);
}

/*
 * MsqlValueObj --
 *	Makes a Tcl value of the bytes of a value the server sent.
 * Returns: a new object (reference count 0): the text the bytes encode
 *	as UTF-8 when they are well-formed UTF-8, else their ISO 8859-1
 *	reading.
 * Side effects: none.
 */
Tcl_Obj *
MsqlValueObj(const char *bytes)
{
    const unsigned char *start = (const unsigned char *) bytes;
    const unsigned char *p = start;
    Tcl_DString latin;
    Tcl_Obj *obj;
    int length;

    /* Most values are plain ASCII: one pass that also measures them. */
    while (*p != '\0' && *p < 0x80) {
	p++;
    }
    if (*p == '\0') {
	return Tcl_NewStringObj(bytes, (int) (p - start));
    }
    length = Utf8Length(start, p);
    if (length >= 0) {
	return Tcl_NewStringObj(bytes, length);
    }
    /* Every byte from 80 on becomes the two bytes of its code point. */
    Tcl_DStringInit(&latin);
    for (p = start; *p != '\0'; p++) {
	if (*p < 0x80) {
	    Tcl_DStringAppend(&latin, (const char *) p, 1);
	} else {
	    char pair[2];

	    pair[0] = (char) (0xC0 | (*p >> 6));
	    pair[1] = (char) (0x80 | (*p & 0x3F));
	    Tcl_DStringAppend(&latin, pair, 2);
	}
    }
    obj = Tcl_NewStringObj(Tcl_DStringValue(&latin),
	    Tcl_DStringLength(&latin));
    Tcl_DStringFree(&latin);
    return obj;
}
