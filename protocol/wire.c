/*
 * wire.c --
 *
 *	Pure helpers of the wire format: the packet length layout and the
 *	reading rules that every reply reader applies to a received text.
 *	They keep no state and do no I/O.
 */

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "msql_proto.h"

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
 * boundedInt --
 *	atoi's reading of the len bytes at text (or up to a zero byte among
 *	them): white space skipped, an optional sign, decimal digits up to
 *	the first other character; 0 without digits.  A number outside the
 *	range of int is clamped to INT_MIN or INT_MAX, so that no huge number
 *	can read as one of the protocol's small negative markers.  Returns
 *	the value.
 */
static int
boundedInt(const char *text, size_t len)
{
    size_t i = 0;
    int negative = 0;
    long long v = 0;

    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
	i++;
    }
    if (i < len && (text[i] == '+' || text[i] == '-')) {
	negative = text[i] == '-';
	i++;
    }
    while (i < len && text[i] >= '0' && text[i] <= '9') {
	if (v <= (long long) INT_MAX + 1) {
	    v = v * 10 + (text[i] - '0');
	}
	i++;
    }
    if (negative) {
	v = -v;
    }
    if (v > INT_MAX) {
	return INT_MAX;
    }
    if (v < INT_MIN) {
	return INT_MIN;
    }
    return (int) v;
}

/*
 * leadingInt --
 *	The leading integer of the zero-terminated text, read as atoi reads
 *	it; out-of-range numbers are clamped (see boundedInt) where atoi's
 *	result would be undefined.  Returns the value.
 */
int
leadingInt(const char *text)
{
    /* No strlen first: the zero byte stops the reading as any other
     * character that is not blank, sign or digit does, and the client
     * reads the kind of every record of a result this way. */
    return boundedInt(text, SIZE_MAX);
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

/*
 * setText --
 *	Formats into dest, a buffer of size bytes, cutting the text to fit;
 *	dest is always zero-terminated.  No side effects beyond dest.
 */
void
setText(char *dest, size_t size, const char *fmt, ...)
{
    va_list ap;

    if (size == 0) {
	return;
    }
    va_start(ap, fmt);
    if (vsnprintf(dest, size, fmt, ap) < 0) {
	dest[0] = '\0';
    }
    va_end(ap);
}

/*
 * copyReplyText --
 *	Copies a received text into dest (size bytes) less one trailing
 *	newline.  The newline is removed before the text is cut to fit, so
 *	that a long text loses its end and never a character in the middle.
 *	dest is always zero-terminated.
 */
void
copyReplyText(const char *text, char *dest, size_t size)
{
    size_t n = strlen(text);

    if (size == 0) {
	return;
    }
    if (n > 0 && text[n - 1] == '\n') {
	n--;
    }
    if (n > size - 1) {
	n = size - 1;
    }
    memcpy(dest, text, n);
    dest[n] = '\0';
}

/*
 * errorReplyText --
 *	The message of an error reply into dest (size bytes): the text after
 *	the payload's first ':' by copyReplyText, or MSQL_TEXT_UNKNOWN_ERROR
 *	when the payload has no ':'.
 */
void
errorReplyText(const char *payload, char *dest, size_t size)
{
    const char *colon = firstColon(payload);

    if (colon == NULL) {
	setText(dest, size, "%s", MSQL_TEXT_UNKNOWN_ERROR);
	return;
    }
    copyReplyText(colon + 1, dest, size);
}

/*
 * formatRequest --
 *	Writes the request text "CODE:ARG\n" (or "CODE:\n" for a null arg)
 *	into buf, a buffer of size bytes, zero-terminated.  Returns the
 *	length of the text, or -1 when the text and its zero don't fit; buf
 *	is then left empty, so that nothing half-made can be sent.
 */
int
formatRequest(char *buf, size_t size, int code, const char *arg)
{
    size_t argLen = arg ? strlen(arg) : 0;
    char head[16];
    int headLen = snprintf(head, sizeof head, "%d:", code);

    if (size == 0) {
	return -1;
    }
    if (headLen < 0 || argLen > size || (size_t) headLen + argLen + 1 >= size) {
	buf[0] = '\0';
	return -1;
    }
    memcpy(buf, head, (size_t) headLen);
    if (argLen > 0) {
	memcpy(buf + headLen, arg, argLen);
    }
    buf[headLen + argLen] = '\n';
    buf[headLen + argLen + 1] = '\0';
    return (int) ((size_t) headLen + argLen + 1);
}

/*
 * scanValue --
 *	Reads the value that starts at *pos of a data record of len bytes:
 *	its decimal length, the first ':' at or after *pos, then that many
 *	bytes.  Every check is made against len, so nothing outside the
 *	record is ever looked at.  On SCAN_VALUE *start and *valueLen give
 *	the value's bytes; on SCAN_VALUE and SCAN_NULL *pos moves behind it.
 *	Returns SCAN_VALUE, SCAN_NULL, or a negative SCAN_ code naming what
 *	is wrong with the record (then *pos is unchanged).
 */
int
scanValue(const char *rec, int len, int *pos, int *start, int *valueLen)
{
    int p = *pos;
    int c;
    int l;

    if (len < 0 || p < 0 || p >= len) {
	return SCAN_MISSING;
    }
    for (c = p; c < len && rec[c] != ':' && rec[c] != '\0'; c++) {
	;
    }
    if (c >= len || rec[c] != ':') {
	return SCAN_NO_COLON;
    }
    l = boundedInt(rec + p, (size_t) (c - p));
    if (l == NULL_LENGTH) {
	*pos = c + 1;
	return SCAN_NULL;
    }
    if (l < 0) {
	return SCAN_BAD_LENGTH;
    }
    if (l > len - (c + 1)) {
	return SCAN_PAST_END;
    }
    *start = c + 1;
    *valueLen = l;
    *pos = c + 1 + l;
    return SCAN_VALUE;
}
