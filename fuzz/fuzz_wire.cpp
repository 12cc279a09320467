// fuzz_wire.cpp --
//
//	Fuzz target for the reading rules and the data-record scanner that
//	both the client and the server apply to whatever the other side
//	sends.  Besides "no crash, no read outside the input", each helper is
//	checked against an independent statement of its rule, so that a
//	wrong answer fails as loudly as a crash.
//
//	Input: byte 0 picks the record width (0..255), the rest is the text.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msql_proto.h"

// refLeadingInt --
//	The atoi reading, clamped to int, written out the long way.
static int
refLeadingInt(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') {
	s++;
    }
    bool neg = false;
    if (*s == '+' || *s == '-') {
	neg = *s == '-';
	s++;
    }
    long long v = 0;
    bool big = false;
    for (; *s >= '0' && *s <= '9'; s++) {
	if (v > 10000000000LL) {
	    big = true;
	} else {
	    v = v * 10 + (*s - '0');
	}
    }
    if (neg) {
	v = -v;
    }
    if (big) {
	return neg ? INT_MIN : INT_MAX;
    }
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
}

// checkTexts --
//	The text helpers on the input read as a zero-terminated text.
static void
checkTexts(const std::string &text)
{
    const char *t = text.c_str();
    CHECK(leadingInt(t) == refLeadingInt(t));

    const char *colon = firstColon(t);
    size_t at = text.find(':');
    if (at == std::string::npos || at > std::strlen(t)) {
	CHECK(colon == nullptr);
    } else {
	CHECK(colon == t + at);
    }

    // The kind of reply the text is, by its leading number: an error
    // anywhere, else a status as the one reply to a request, and in a
    // stream the end marker or a record.
    int lead = refLeadingInt(t);
    CHECK(msqlReplyKind(t, MSQL_IN_REPLY)
	  == (lead == ERROR_STATUS ? MSQL_REPLY_ERROR : MSQL_REPLY_STATUS));
    CHECK(msqlReplyKind(t, MSQL_IN_STREAM)
	  == (lead == ERROR_STATUS ? MSQL_REPLY_ERROR
	      : lead == END_OF_DATA ? MSQL_REPLY_END : MSQL_REPLY_RECORD));

    std::string copy(t);
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back('\0');
    dropTrailingNewline(buf.data());
    std::string want = copy;
    if (!want.empty() && want.back() == '\n') {
	want.pop_back();
    }
    CHECK(want == buf.data());

    // Error replies into buffers of several sizes: never past the end,
    // always terminated, and the message itself when it fits.
    for (size_t size : {(size_t) 1, (size_t) 2, (size_t) 17, (size_t) 160}) {
	std::vector<char> dest(size + 8, 'X');
	errorReplyText(t, dest.data(), size);
	for (size_t i = size; i < dest.size(); i++) {
	    CHECK(dest[i] == 'X');
	}
	CHECK(std::memchr(dest.data(), '\0', size) != nullptr);
	std::string msg = colon == nullptr ? std::string("Unknown MSQL error")
					   : std::string(colon + 1);
	if (colon != nullptr && !msg.empty() && msg.back() == '\n') {
	    msg.pop_back();
	}
	CHECK(std::string(dest.data()) == msg.substr(0, size - 1));
    }

    // A request built around the text: fits exactly or is refused.
    for (size_t size : {(size_t) 8, (size_t) 64, (size_t) MAX_PACKET_PAYLOAD + 1}) {
	std::vector<char> out(size + 8, 'X');
	int n = formatRequest(out.data(), size, REQ_QUERY, t);
	for (size_t i = size; i < out.size(); i++) {
	    CHECK(out[i] == 'X');
	}
	std::string req = "3:" + std::string(t) + "\n";
	if (req.size() + 1 <= size) {
	    CHECK(n == (int) req.size());
	    CHECK(req == out.data());
	} else {
	    CHECK(n == -1);
	}
    }
}

// checkRecord --
//	Scans the bytes as a data record of the given width; every value it
//	hands out must lie inside the record, and the position must move on.
static void
checkRecord(const uint8_t *rec, size_t len, int width)
{
    // An exact-size copy, so that any byte read past the record is a
    // sanitizer report; the zero behind it is what readPkt puts there.
    std::vector<char> buf(rec, rec + len);
    buf.push_back('\0');
    int pos = 0;
    for (int i = 0; i < width; i++) {
	int start = -1, vlen = -1;
	int before = pos;
	int rc = scanValue(buf.data(), (int) len, &pos, &start, &vlen);
	if (rc == SCAN_VALUE) {
	    CHECK(start > before && vlen >= 0);
	    CHECK((size_t) start + (size_t) vlen <= len);
	    CHECK(pos == start + vlen);
	    CHECK(buf[start - 1] == ':');
	    // The length prefix reads back as the value's length.
	    std::string prefix(buf.data() + before, buf.data() + start - 1);
	    CHECK(leadingInt(prefix.c_str()) == vlen);
	} else if (rc == SCAN_NULL) {
	    CHECK(pos > before && (size_t) pos <= len);
	    CHECK(buf[pos - 1] == ':');
	} else {
	    CHECK(rc == SCAN_MISSING || rc == SCAN_NO_COLON || rc == SCAN_BAD_LENGTH
		  || rc == SCAN_PAST_END);
	    CHECK(pos == before);
	    break;
	}
    }
}

// LLVMFuzzerTestOneInput --
//	One input: the length helpers, the text helpers and the scanner.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
	return 0;
    }
    if (size >= 5) {
	char b[4];
	const char *header = (const char *) data + 1;
	int v = bufToInt(header);
	CHECK(v == (int32_t) ((uint32_t) data[1] | (uint32_t) data[2] << 8
			      | (uint32_t) data[3] << 16 | (uint32_t) data[4] << 24));
	// The client reads a length of 0 or less as an empty payload; the
	// server drops the stream on a negative one; both refuse too much.
	int n = 0;
	int big = v > MAX_PACKET_PAYLOAD;
	CHECK(msqlCheckHeader(header, MSQL_LENGTH_NEGATIVE_EMPTY, &n)
	      == (big ? MSQL_LENGTH_TOO_LARGE : v < 0 ? 0 : v));
	CHECK(n == v);
	CHECK(msqlCheckHeader(header, MSQL_LENGTH_NEGATIVE_REFUSED, &n)
	      == (big ? MSQL_LENGTH_TOO_LARGE : v < 0 ? MSQL_LENGTH_NEGATIVE : v));
	CHECK(n == v);
	intToBuf(b, v);
	CHECK(std::memcmp(b, data + 1, 4) == 0);
	CHECK(unpackInt32((const char *) data + 1) == v);
	CHECK(packInt32(v, b) == 0 && std::memcmp(b, data + 1, 4) == 0);
    }
    std::string text((const char *) data + 1, size - 1);
    checkTexts(text);
    checkRecord(data + 1, size - 1, data[0]);
    return 0;
}
