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

#include <stdint.h>
#include <string.h>

#include "msqltcl.h"

/*
 * Utf8Valid --
 *	Checks that the bytes p[0..end) are well-formed UTF-8.
 * Returns: 1 when they are, else 0.
 * Side effects: none.
 */
static int
Utf8Valid(const unsigned char *p, const unsigned char *end)
{
    while (p < end) {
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
	    return 0;
	}
	if (end - p <= more || p[1] < lo || p[1] > hi) {
	    return 0;
	}
	for (p += 2; --more > 0; p++) {
	    if (*p < 0x80 || *p > 0xBF) {
		return 0;
	    }
	}
    }
    return 1;
}

/*
 * AsciiPrefix --
 *	Measures the plain ASCII bytes at the start of p[0..length), eight
 *	at a time.
 * Returns: the number of bytes before the first one from 80 on.
 * Side effects: none.
 */
static size_t
AsciiPrefix(const unsigned char *p, size_t length)
{
    size_t i = 0;

    for (; i + 8 <= length; i += 8) {
	uint64_t word;

	memcpy(&word, p + i, sizeof(word));
	if (word & UINT64_C(0x8080808080808080)) {
	    break;
	}
    }
    while (i < length && p[i] < 0x80) {
	i++;
    }
    return i;
}

/* The most digits a decimal may have here and still fit a wide
 * integer whatever they are. */
#define INTEGER_DIGITS_MAX 18

/*
 * CanonicalInteger --
 *	Reads bytes[0..length) as the decimal Tcl itself writes for an
 *	integer: an optional minus, then 0 alone or digits without a
 *	leading zero, at most INTEGER_DIGITS_MAX of them; "-0" is not one.
 * Returns: 1 with the value in *valuePtr when the bytes are such a
 *	decimal, else 0.
 * Side effects: none.
 */
static int
CanonicalInteger(const char *bytes, size_t length, Tcl_WideInt *valuePtr)
{
    const char *p = bytes, *end = bytes + length;
    int negative = 0;
    Tcl_WideInt v = 0;

    if (p < end && *p == '-') {
	negative = 1;
	p++;
    }
    if (p == end || end - p > INTEGER_DIGITS_MAX
	    || (*p == '0' && (end - p > 1 || negative))) {
	return 0;
    }
    for (; p < end; p++) {
	if (*p < '0' || *p > '9') {
	    return 0;
	}
	v = v * 10 + (*p - '0');
    }
    *valuePtr = negative ? -v : v;
    return 1;
}

/*
 * MsqlValueObj --
 *	Makes a Tcl value of the bytes of a value the server sent, up to
 *	their first zero byte.
 * Returns: as MsqlValueObjLength.
 * Side effects: none.
 */
Tcl_Obj *
MsqlValueObj(const char *bytes)
{
    return MsqlValueObjLength(bytes, strlen(bytes));
}

/*
 * MsqlValueObjLength --
 *	Makes a Tcl value of the length bytes of a value the server sent.
 * Returns: a new object (reference count 0): the text the bytes encode
 *	as UTF-8 when they are well-formed UTF-8, else their ISO 8859-1
 *	reading.
 * Side effects: none.
 */
Tcl_Obj *
MsqlValueObjLength(const char *bytes, size_t length)
{
    const unsigned char *start = (const unsigned char *) bytes;
    const unsigned char *end = start + length;
    const unsigned char *p;
    size_t ascii = AsciiPrefix(start, length);
    Tcl_DString latin;
    Tcl_Obj *obj;
    Tcl_WideInt integer;

    /* An integer in the form Tcl writes reads back from its number as
     * the same text, and as a number it needs no copy of its bytes: a
     * large result has one in nearly every row. */
    if (ascii == length && CanonicalInteger(bytes, length, &integer)) {
	return Tcl_NewWideIntObj(integer);
    }
    /* Most values are plain ASCII, and most others valid UTF-8: both
     * are Tcl's own form already. */
    if (ascii == length || Utf8Valid(start + ascii, start + length)) {
	return Tcl_NewStringObj(bytes, (int) length);
    }
    /* Every byte from 80 on becomes the two bytes of its code point. */
    Tcl_DStringInit(&latin);
    for (p = start; p < end; p++) {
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
