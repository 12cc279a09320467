// wire_test.cpp --
//
//	The pure reading rules and the request formatter: every reply reader
//	relies on them, so their cases are tabled here once.

#include "testutil.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Wire, LengthLayoutIsLittleEndianAndSigned)
{
    struct Case { int value; unsigned char bytes[4]; };
    const Case cases[] = {
	{3, {0x03, 0x00, 0x00, 0x00}},
	{32768, {0x00, 0x80, 0x00, 0x00}},
	{-1, {0xFF, 0xFF, 0xFF, 0xFF}},
	{INT_MIN, {0x00, 0x00, 0x00, 0x80}},
	{0x12345678, {0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case &c : cases) {
	char buf[4];
	intToBuf(buf, c.value);
	EXPECT_EQ(std::memcmp(buf, c.bytes, 4), 0) << c.value;
	EXPECT_EQ(bufToInt(reinterpret_cast<const char *>(c.bytes)), c.value);
	char packed[4];
	EXPECT_EQ(packInt32(c.value, packed), 0);
	EXPECT_EQ(std::memcmp(packed, c.bytes, 4), 0);
	EXPECT_EQ(unpackInt32(packed), c.value);
    }
}

TEST(Wire, LeadingIntReadsLikeAtoi)
{
    struct Case { const char *text; int value; };
    const Case cases[] = {
	{"0:", 0}, {"1", 1}, {"-1:x", -1}, {"-1abc", -1}, {"  \t-1:", -1},
	{"+7", 7}, {"abc", 0}, {"", 0}, {"   ", 0}, {"-100:", -100},
	{"- 1", 0}, {"6abc", 6},
	// Far outside int: clamped, so that it can never read as -1 or -100.
	{"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
	{"4294967295", INT_MAX},
    };
    for (const Case &c : cases) EXPECT_EQ(leadingInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(Wire, ErrorReplyText)
{
    struct Case { const char *payload; const char *message; };
    const Case cases[] = {
	{"-1:No such table\n", "No such table"},
	{"-1:two newlines\n\n", "two newlines\n"},
	{"-1:no newline", "no newline"},
	{"-1", "Unknown MSQL error"},
	{"-1:", ""},
	{"-1:\n", ""},
	{"-1:a:b:c\n", "a:b:c"},
    };
    for (const Case &c : cases) {
	char buf[160];
	std::memset(buf, 'x', sizeof buf);
	errorReplyText(c.payload, buf, sizeof buf);
	EXPECT_STREQ(buf, c.message) << c.payload;
    }
}

TEST(Wire, LongTextsAreCutToFitAndAlwaysTerminated)
{
    // 200 characters and a newline: the newline goes first, then the cut.
    std::string longText = "-1:" + std::string(200, 'e') + "\n";
    char buf[160];
    errorReplyText(longText.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(159, 'e'));

    // Exactly 159 characters and a newline fit whole, without the newline.
    std::string exact = "-1:" + std::string(159, 'f') + "\n";
    errorReplyText(exact.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(159, 'f'));

    char small[8];
    copyReplyText("0123456789\n", small, sizeof small);
    EXPECT_STREQ(small, "0123456");
    setText(small, sizeof small, "%s-%d", "abcdef", 12);
    EXPECT_STREQ(small, "abcdef-");
}

TEST(Wire, FormatRequestRefusesWhatDoesNotFit)
{
    char buf[MAX_PACKET_PAYLOAD + 1];
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_QUIT, nullptr), 3);
    EXPECT_STREQ(buf, "1:\n");
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_SHUTDOWN, nullptr), 4);
    EXPECT_STREQ(buf, "10:\n");
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_INIT_DB, "test"), 7);
    EXPECT_STREQ(buf, "2:test\n");
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_QUERY, "a:b\nc"), 8);
    EXPECT_STREQ(buf, "3:a:b\nc\n");

    // "3:" + text + "\n" may take all 32768 bytes of the payload area.
    std::string fits(MAX_PACKET_PAYLOAD - 3, 'q');
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_QUERY, fits.c_str()), MAX_PACKET_PAYLOAD);
    EXPECT_EQ(std::strlen(buf), static_cast<size_t>(MAX_PACKET_PAYLOAD));
    std::string tooLong(MAX_PACKET_PAYLOAD - 2, 'q');
    EXPECT_EQ(formatRequest(buf, sizeof buf, REQ_QUERY, tooLong.c_str()), -1);
    EXPECT_STREQ(buf, "");
}

// Whether a request fits is the rule the client applies when it sends:
// the two agree on both sides of the boundary, for one-digit and
// two-digit request codes alike.
TEST(Wire, RequestFitsAgreesWithWhatFormatRequestSends)
{
    char buf[MAX_PACKET_PAYLOAD + 1];
    EXPECT_EQ(requestFits(REQ_QUIT, nullptr), 1);
    EXPECT_EQ(requestFits(REQ_SHUTDOWN, nullptr), 1);
    struct Case {
	int code;
	size_t argLen;
	int fits;
    } cases[] = {
	{REQ_QUERY, MAX_PACKET_PAYLOAD - 3, 1},
	{REQ_QUERY, MAX_PACKET_PAYLOAD - 2, 0},
	{REQ_SHUTDOWN, MAX_PACKET_PAYLOAD - 4, 1},
	{REQ_SHUTDOWN, MAX_PACKET_PAYLOAD - 3, 0},
	{REQ_INIT_DB, 0, 1},
	{-7, MAX_PACKET_PAYLOAD - 4, 1},
	{-7, MAX_PACKET_PAYLOAD - 3, 0},
    };
    for (const Case &k : cases) {
	std::string arg(k.argLen, 'q');
	EXPECT_EQ(requestFits(k.code, arg.c_str()), k.fits) << k.code << " with " << k.argLen;
	EXPECT_EQ(formatRequest(buf, sizeof buf, k.code, arg.c_str()) >= 0, k.fits == 1)
		<< k.code << " with " << k.argLen;
    }
}

// Parses a whole record of the given width; "N" stands for NULL, "!" plus
// the scan code for a refused record.
std::vector<std::string> scanRecord(const std::string &rec, int width)
{
    std::vector<std::string> out;
    int pos = 0;
    for (int i = 0; i < width; i++) {
	int start = -1, len = -1;
	int r = scanValue(rec.data(), static_cast<int>(rec.size()), &pos, &start, &len);
	if (r == SCAN_NULL) out.push_back("N");
	else if (r == SCAN_VALUE) out.push_back("=" + rec.substr(start, len));
	else { out.push_back("!" + std::to_string(r)); break; }
    }
    return out;
}

TEST(Wire, DataRecordValues)
{
    using V = std::vector<std::string>;
    struct Case { std::string rec; int width; V values; };
    const Case cases[] = {
	{"2:ab-2:0:", 3, {"=ab", "N", "="}},
	{"3:a:b", 1, {"=a:b"}},			// the length ends a value, not a colon
	{"4:a\nb:1:c", 2, {"=a\nb:", "=c"}},
	{std::string("3:a\0b", 5), 1, {"=" + std::string("a\0b", 3)}},
	{"1:xjunk", 1, {"=x"}},			// what follows the last value is ignored
	{" 2:ab", 1, {"=ab"}},			// the length reads like atoi
	// Malformed records.
	{"5ab", 1, {"!" + std::to_string(SCAN_NO_COLON)}},
	{"1:a", 2, {"=a", "!" + std::to_string(SCAN_MISSING)}},
	{"1:a2", 2, {"=a", "!" + std::to_string(SCAN_NO_COLON)}},
	{"-3:abc", 1, {"!" + std::to_string(SCAN_BAD_LENGTH)}},
	{"4:abc", 1, {"!" + std::to_string(SCAN_PAST_END)}},
	{"99999999999:abc", 1, {"!" + std::to_string(SCAN_PAST_END)}},
	{"-99999999999:abc", 1, {"!" + std::to_string(SCAN_BAD_LENGTH)}},
	{"", 1, {"!" + std::to_string(SCAN_MISSING)}},
	{std::string("1\0:a", 4), 1, {"!" + std::to_string(SCAN_NO_COLON)}},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(scanRecord(c.rec, c.width), c.values) << fakesrv::escape(c.rec);
    }
}

TEST(Wire, ScannerNeverLooksPastTheRecord)
{
    // The record is the first 4 bytes only; the colon and bytes behind it
    // in memory must not be used.
    const char mem[] = "2:ab:zz";
    int pos = 0, start = 0, len = 0;
    EXPECT_EQ(scanValue(mem, 3, &pos, &start, &len), SCAN_PAST_END);
    pos = 0;
    EXPECT_EQ(scanValue(mem, 1, &pos, &start, &len), SCAN_NO_COLON);
    EXPECT_EQ(pos, 0);
}

}  // namespace
