// packet_test.cpp --
//
//	The protocol's decisions about a received packet: how much payload a
//	length lets each side read, what kind of reply a payload is, and the
//	request names.  Every reader (client, server, harness, benchmarks)
//	takes these from one place, so a wrong case here is wrong everywhere.

#include "testutil.h"

#include <climits>
#include <string>

namespace {

TEST(Packet, LengthRulesOfClientAndServer)
{
    // The client hands a length of 0 or less back as an empty payload;
    // the server drops the stream on a negative one; both refuse more
    // than a packet holds.
    struct Case { int n; int client; int server; };
    const Case cases[] = {
	{0, 0, 0},
	{1, 1, 1},
	{MAX_PACKET_PAYLOAD, MAX_PACKET_PAYLOAD, MAX_PACKET_PAYLOAD},
	{MAX_PACKET_PAYLOAD + 1, MSQL_LENGTH_TOO_LARGE, MSQL_LENGTH_TOO_LARGE},
	{INT_MAX, MSQL_LENGTH_TOO_LARGE, MSQL_LENGTH_TOO_LARGE},
	{-1, 0, MSQL_LENGTH_NEGATIVE},
	{-100, 0, MSQL_LENGTH_NEGATIVE},
	{INT_MIN, 0, MSQL_LENGTH_NEGATIVE},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(msqlCheckLength(c.n, MSQL_LENGTH_NEGATIVE_EMPTY), c.client) << c.n;
	EXPECT_EQ(msqlCheckLength(c.n, MSQL_LENGTH_NEGATIVE_REFUSED), c.server) << c.n;
	char header[4];
	intToBuf(header, c.n);
	int n = 12345;
	EXPECT_EQ(msqlCheckHeader(header, MSQL_LENGTH_NEGATIVE_EMPTY, &n), c.client) << c.n;
	EXPECT_EQ(n, c.n);
	EXPECT_EQ(msqlCheckHeader(header, MSQL_LENGTH_NEGATIVE_REFUSED, &n), c.server) << c.n;
	EXPECT_EQ(n, c.n);
    }
}

TEST(Packet, ReplyKindByPlace)
{
    // A status reply is anything but an error, the end marker included;
    // in a stream every payload other than an error or the end marker is
    // a record, whatever it starts with.
    struct Case { const char *payload; int reply; int stream; };
    const Case cases[] = {
	{"-1:No such table\n", MSQL_REPLY_ERROR, MSQL_REPLY_ERROR},
	{"-1", MSQL_REPLY_ERROR, MSQL_REPLY_ERROR},
	{"  -1:", MSQL_REPLY_ERROR, MSQL_REPLY_ERROR},
	{"-100:\n", MSQL_REPLY_STATUS, MSQL_REPLY_END},
	{"-100", MSQL_REPLY_STATUS, MSQL_REPLY_END},
	{"0:2\n", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
	{"3:abc", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
	{"-2:", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
	{"-10:", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
	{"", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
	// Far outside int: clamped, never read as a marker.
	{"-4294967297:", MSQL_REPLY_STATUS, MSQL_REPLY_RECORD},
    };
    for (const Case &c : cases) {
	EXPECT_EQ(msqlReplyKind(c.payload, MSQL_IN_REPLY), c.reply) << '"' << c.payload << '"';
	EXPECT_EQ(msqlReplyKind(c.payload, MSQL_IN_STREAM), c.stream) << '"' << c.payload << '"';
    }
}

TEST(Packet, RequestNamesAreTheCodesOfTheProtocol)
{
    struct Case { int code; const char *name; };
    const Case cases[] = {
	{REQ_QUIT, "Quit"}, {REQ_INIT_DB, "Init DB"}, {REQ_QUERY, "Query"},
	{REQ_DB_LIST, "DB List"}, {REQ_TABLE_LIST, "Table List"},
	{REQ_FIELD_LIST, "Field List"}, {REQ_CREATE_DB, "Create DB"},
	{REQ_DROP_DB, "Drop DB"}, {REQ_RELOAD_ACL, "Reload ACL"},
	{REQ_SHUTDOWN, "Shutdown"},
	{0, nullptr}, {REQ_SHUTDOWN + 1, nullptr}, {-1, nullptr}, {INT_MAX, nullptr},
	{INT_MIN, nullptr},
    };
    for (const Case &c : cases) {
	const char *name = msqlRequestName(c.code);
	EXPECT_EQ(name ? std::string(name) : "(null)", c.name ? c.name : "(null)") << c.code;
    }
}

} // namespace
