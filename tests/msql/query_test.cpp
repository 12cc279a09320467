// query_test.cpp --
//
//	Queries and the pending result, result handles and their cursors,
//	catalog listings and the administration requests, against the
//	scripted fake server; release traces in child processes.

#include "testutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

using fakesrv::FakeServer;
using msqltest::ChildResult;
using msqltest::runChild;

namespace {

// One connection whose script is body between the set-up exchange and
// an orderly close.
class Session {
public:
    // With closes true the script ends by expecting the quit request 1 and then end of file, so
    // the client must close the connection exactly once. Pass false when the script itself drops
    // the connection, or expects the library to.
    explicit Session(const std::string &body, bool closes = true)
	: srv_(FakeServer::Unix, "accept\ngreet\n" + body
	       + (closes ? "expect 1:\\n\nexpecteof\n" : ""), 5000)
    {
	// Runs in the body, when srv_ already exists and can be connected to. A failed connect leaves
	// a negative descriptor and the constructor reports nothing, so each test checks sock before
	// using it.
	sock = msqltest::connectTo(srv_);
    }
    // Closes the connection (unless it is gone) and returns the server's verdict.
    std::string finish(bool close = true)
    {
	// The close comes before the wait for the verdict: a script that ends in "expect 1:" cannot
	// complete until the quit request has arrived. Pass false when the library has already closed
	// the socket or the test did it itself, as a second close would go to a descriptor number that
	// is no longer ours.
	if (close && sock >= 0) msqlClose(sock);
	return srv_.finish();
    }
    // Keeps its number after finish(), so a test can still ask isOpen() about it.
    int sock;

private:
    FakeServer srv_;
};

// The rows of a handle as texts ("N" for NULL), fetched from its cursor.
std::vector<std::vector<std::string>> fetchAll(m_result *res, int width)
{
    std::vector<std::vector<std::string>> rows;
    // Starts where the cursor stands and leaves it at the end, so a second call gives no rows
    // unless msqlDataSeek comes between. The width is the caller's promise: row[i] is read without
    // a check, and a width beyond that of the rows would run past their ends.
    while (m_row row = msqlFetchRow(res)) {
	std::vector<std::string> r;
	for (int i = 0; i < width; i++) r.push_back(row[i] ? row[i] : "N");
	rows.push_back(r);
    }
    return rows;
}

// Like fetchAll it uses up its cursor, here the one for fields; a handle without field
// descriptions gives an empty list.
std::vector<std::string> fieldNames(m_result *res)
{
    std::vector<std::string> names;
    while (m_field *f = msqlFetchField(res)) names.push_back(f->name);
    return names;
}

bool isOpen(int fd)
{
    // F_GETFD changes nothing and fails on a closed descriptor. It answers for the number, not the
    // connection: if a later open has reused the number, the result is true again.
    return fcntl(fd, F_GETFD) != -1;
}

// A query reply of two rows of width 1 and one field, for "select".
const std::string kResult1 =
    "send 1:1\nsend 1:a\nsend 1:b\nsend -100:\nsend 1:t1:x1:11:41:N1:N\nsend -100:\n";
// The same shape as kResult1 with other contents, one row "c" and a field "y", so the first value
// of a handle tells which of the two replies it holds.
const std::string kResult2 =
    "send 1:1\nsend 1:c\nsend -100:\nsend 1:t1:y1:11:41:N1:N\nsend -100:\n";

class Query : public msqltest::Lib {};

TEST_F(Query, WholeRoadOfOneQuery)
{
    // Values are written as length, ':' and bytes, run together. "2:ab-2:" is "ab" and NULL,
    // "1:x0:" is "x" and an empty text, and "1:t1:b1:21:81:Y1:Y" splits into t, b, 2, 8, Y, Y:
    // table, name, type, length and two flags. A query reply has two streams, rows and then
    // fields, each with its own end marker.
    Session s("expect 2:test\\n\nsend 0:\n"
	      "expect 3:select a, b from t\\n\n"
	      "send 1:2\n"
	      "send 2:ab-2:\nsend 1:x0:\nsend -100:\n"
	      "send 1:t1:a1:11:41:N1:N\nsend 1:t1:b1:21:81:Y1:Y\nsend -100:\n");
    ASSERT_GE(s.sock, 0) << msqlErrMsg;
    ASSERT_EQ(msqlSelectDB(s.sock, "test"), 0) << msqlErrMsg;
    ASSERT_EQ(msqlQuery(s.sock, "select a, b from t"), 0) << msqlErrMsg;
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 2);
    EXPECT_EQ(res->numFields, 2);
    using Rows = std::vector<std::vector<std::string>>;
    // NULL (length -2) and an empty text (length 0) must stay apart: the first comes back as a
    // null pointer, shown as "N", the second as "".
    EXPECT_EQ(fetchAll(res, 2), (Rows{{"ab", "N"}, {"x", ""}}));
    m_field *f = msqlFetchField(res);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->table, "t");
    EXPECT_STREQ(f->name, "a");
    EXPECT_EQ(f->type, 1);
    EXPECT_EQ(f->length, 4);
    EXPECT_EQ(f->flags, 0);
    f = msqlFetchField(res);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "b");
    EXPECT_EQ(f->type, 2);
    EXPECT_EQ(f->length, 8);
    // The first flag counts 1 and the second 2, so "Y", "Y" gives 3, where the "N", "N" of the
    // field before gave 0.
    EXPECT_EQ(f->flags, 3);
    EXPECT_EQ(msqlFetchField(res), nullptr);
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, RequestTextGoesOutUnchanged)
{
    // The library puts the code and ':' in front and one newline behind, and escapes nothing. A
    // text that already ends in a newline therefore arrives with two, and an empty query is just
    // "3:" and a newline.
    Session s("expect 3:a:b\\nc:\\n\\n\nsend 0:\n"
	      "expect 3:\\n\nsend 0:\n");
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlQuery(s.sock, "a:b\nc:\n"), 0);
    EXPECT_EQ(msqlQuery(s.sock, ""), 0);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, TooLongARequestIsRefusedBeforeAnythingIsSent)
{
    // A query packet carries three bytes besides its text, "3:" in front and the newline behind,
    // so a text of MAX_PACKET_PAYLOAD - 3 fills the payload exactly and one byte more no longer
    // fits.
    std::string fits(MAX_PACKET_PAYLOAD - 3, 'q');
    std::string tooLong(MAX_PACKET_PAYLOAD - 2, 'q');
    // The server sees the longest query that fits, then the next short
    // request: nothing of the refused ones reached it.
    Session s("expect 3:" + fits + "\\n\nsend 0:\n"
	      "expect 2:db\\n\nsend 0:\n");
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlQuery(s.sock, fits.c_str()), 0);
    const char *refused = "Request too long: a request text holds at most 32768 bytes";
    EXPECT_EQ(msqlQuery(s.sock, tooLong.c_str()), -1);
    EXPECT_STREQ(msqlErrMsg, refused);
    // Wiped so that the next comparison shows the text written by msqlListFields, not the one left
    // by the query before it.
    std::memset(msqlErrMsg, 0, sizeof msqlErrMsg);
    EXPECT_EQ(msqlListFields(s.sock, tooLong.c_str()), nullptr);
    EXPECT_STREQ(msqlErrMsg, refused);
    EXPECT_EQ(msqlCreateDB(s.sock, tooLong.c_str()), -1);
    EXPECT_EQ(msqlDropDB(s.sock, tooLong.c_str()), -1);
    EXPECT_EQ(msqlSelectDB(s.sock, tooLong.c_str()), -1);
    EXPECT_STREQ(msqlErrMsg, refused);
    EXPECT_EQ(msqlSelectDB(s.sock, "db"), 0);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, ErrorRepliesAndTheErrorText)
{
    struct Case { const char *reply; int result; const char *message; };
    // One newline is taken off the end of an error text, so two leave one behind. "-1" without a
    // ':' has no text to take and gets the fixed message, while "-1:" has an empty one. The last
    // four are successes: a width of 0 or less, a missing ':' and a reply that is no number all
    // mean that no rows follow.
    const Case cases[] = {
	{"-1:Unknown table\\n", -1, "Unknown table"},
	{"-1:two\\n\\n", -1, "two\n"},
	{"-1", -1, "Unknown MSQL error"},
	{"-1:", -1, ""},
	{"  -1:blank first\\n", -1, "blank first"},
	{"0", 0, ""},
	{"1:0", 0, ""},
	{"0:-3", 0, ""},
	{"abc", 0, ""},
    };
    std::string body;
    // One script step per case, in table order; the loop below must walk the table in the same
    // order to meet its own replies.
    for (const Case &c : cases) body += std::string("expectany\nsend ") + c.reply + "\n";
    Session s(body);
    ASSERT_GE(s.sock, 0);
    for (const Case &c : cases) {
	SCOPED_TRACE(c.reply);
	// Without an earlier text the cases that expect "" could not tell a cleared message from one
	// that was never touched.
	std::strcpy(msqlErrMsg, "earlier");
	EXPECT_EQ(msqlQuery(s.sock, "q"), c.result);
	EXPECT_STREQ(msqlErrMsg, c.message);
	EXPECT_EQ(queryData, nullptr);
    }
    EXPECT_EQ(s.finish(), "");	// the connection stayed usable throughout
}

TEST_F(Query, PendingResultRules)
{
    // The header announces one field, so both streams are sent although the first holds no row.
    // This is a result with no rows, which is different from no result.
    const std::string noRows = "send 1:1\nsend -100:\nsend 1:t1:z1:11:41:N1:N\nsend -100:\n";
    struct Case {
	const char *name;
	std::vector<std::string> replies;	// one reply per query, in order
	std::vector<std::string> stored;	// first row value of each store, "-" for null
    };
    // What decides is whether the header announces fields. If it does, the untaken result is given
    // up for the new one; if it does not, or the reply is an error, the old one stays. The closing
    // "-" in each list shows that a store takes the result away, so that a second one finds
    // nothing.
    const Case cases[] = {
	{"no-field query keeps the untaken result", {kResult1, "send 0:0\n"}, {"a", "-"}},
	{"reply without ':' keeps it too", {kResult1, "send 0\n"}, {"a", "-"}},
	{"error reply keeps it", {kResult1, "send -1:bad\n"}, {"a", "-"}},
	{"a field-announcing query replaces it", {kResult1, kResult2}, {"c", "-"}},
	{"a result with no rows replaces it too", {kResult1, noRows}, {"(no rows)", "-"}},
	{"a result with no rows is replaced", {noRows, kResult2}, {"c", "-"}},
	{"nothing pending", {"send 0:0\n"}, {"-"}},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	std::string body;
	for (const std::string &reply : c.replies) body += "expectany\n" + reply;
	Session s(body);
	ASSERT_GE(s.sock, 0);
	// The return values are ignored because one case has a query that fails on purpose; what
	// counts is what is left pending after the last query.
	for (size_t i = 0; i < c.replies.size(); i++) msqlQuery(s.sock, "q");
	for (const std::string &want : c.stored) {
	    m_result *res = msqlStoreResult();
	    if (want == "-") {
		EXPECT_EQ(res, nullptr);
		continue;
	    }
	    ASSERT_NE(res, nullptr);
	    // A handle must come back here, not null: it has no rows, but its field description is
	    // there to be read.
	    if (want == "(no rows)") {
		EXPECT_EQ(res->numRows, 0);
		EXPECT_EQ(res->queryData, nullptr);
		EXPECT_EQ(msqlFetchRow(res), nullptr);
		EXPECT_EQ(fieldNames(res), std::vector<std::string>{"z"});
	    } else {
		m_row row = msqlFetchRow(res);
		ASSERT_NE(row, nullptr);
		EXPECT_EQ(std::string(row[0]), want);
	    }
	    msqlFreeResult(res);
	}
	EXPECT_EQ(s.finish(), "");
    }
}

TEST_F(Query, DataStreamFailures)
{
    {	// an error reply in place of a data record: open, earlier result gone
	// The second reply announces a field before it fails, and that is enough to lose the first
	// result, so in the end neither of the two can be stored.
	Session s("expectany\n" + kResult1
		  + "expectany\nsend 1:1\nsend 1:r\nsend -1:Out of space\\n\n"
		  + "expect 2:next\\n\nsend 0:\n");
	ASSERT_GE(s.sock, 0);
	ASSERT_EQ(msqlQuery(s.sock, "q"), 0);
	EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
	EXPECT_STREQ(msqlErrMsg, "Out of space");
	EXPECT_EQ(queryData, nullptr);
	EXPECT_EQ(fieldData, nullptr);
	// -1 stands for no table at all, as opposed to 0 for a table without rows.
	EXPECT_EQ(queryTableSize, -1);
	EXPECT_EQ(tmpDataStore, nullptr);	// the rows already received are released
	EXPECT_EQ(msqlStoreResult(), nullptr);
	EXPECT_EQ(msqlSelectDB(s.sock, "next"), 0);
	EXPECT_EQ(s.finish(), "");
    }
    {	// the connection drops in the middle of the rows
	// The script drops the connection itself, so no quit request is expected.
	Session s("expectany\n" + kResult1 + "expectany\nsend 1:1\nsend 1:r\nclose\n", false);
	ASSERT_GE(s.sock, 0);
	ASSERT_EQ(msqlQuery(s.sock, "q"), 0);
	EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
	EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
	// The library closes the socket when it finds the connection lost, which is why finish(false)
	// follows: closing again here would be a second close of the same number.
	EXPECT_FALSE(isOpen(s.sock));
	EXPECT_EQ(msqlStoreResult(), nullptr);
	EXPECT_EQ(s.finish(false), "");
    }
}

TEST_F(Query, FieldStreamFailureLeavesTheRowsPending)
{
    // The first end marker completes the rows before the fields begin, so the error arrives when
    // the rows are already whole. The query fails, yet they can still be stored, with the one
    // description already received thrown away.
    Session s("expectany\nsend 1:1\nsend 1:a\nsend 1:b\nsend -100:\n"
	      "send 1:t1:x1:11:41:N1:N\nsend -1:lost fields\n");
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
    EXPECT_STREQ(msqlErrMsg, "lost fields");
    EXPECT_EQ(queryTableSize, 2);
    EXPECT_EQ(fieldTableSize, -1);
    EXPECT_EQ(fieldData, nullptr);
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    // A handle whose fields were lost has -1, not 0, as its field count. A loop up to numFields
    // then reads no value, so the width must be known from elsewhere, as in the fetchAll below.
    EXPECT_EQ(res->numFields, -1);
    EXPECT_EQ(res->numRows, 2);
    EXPECT_EQ(res->fieldData, nullptr);
    EXPECT_EQ(msqlFetchField(res), nullptr);
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(fetchAll(res, 1), (Rows{{"a"}, {"b"}}));
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, ValuesAreDelimitedByTheirLengthAlone)
{
    using Row = std::vector<std::string>;
    struct Case { const char *record; int width; Row values; };
    // Nothing inside a value ends it, neither ':' nor a newline. In "5:a\nb:c1:\n" the 5 covers a,
    // newline, b, ':' and c, and the next length starts right behind them. The "\\x00" is an
    // escape for the script to turn into a zero byte, so the C string here is not cut short.
    const Case cases[] = {
	{"2:ab-2:0:", 3, {"ab", "N", ""}},
	{"3:a:b", 1, {"a:b"}},
	{"5:a\\nb:c1:\\n", 2, {"a\nb:c", "\n"}},
	{"-2:-2:", 2, {"N", "N"}},
	{"3:a\\x00b", 1, {"a"}},	// kept whole, but reads short as a text
    };
    std::string body;
    // The two end markers in a row close the rows and then an empty field stream. The handle
    // therefore reports 0 fields, and the width for reading the rows has to come from the case.
    for (const Case &c : cases) {
	body += "expectany\nsend 1:" + std::to_string(c.width) + "\nsend " + c.record
		+ "\nsend -100:\nsend -100:\n";
    }
    Session s(body);
    ASSERT_GE(s.sock, 0);
    for (const Case &c : cases) {
	SCOPED_TRACE(c.record);
	ASSERT_EQ(msqlQuery(s.sock, "q"), 0) << msqlErrMsg;
	m_result *res = msqlStoreResult();
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(res->numFields, 0);
	auto rows = fetchAll(res, c.width);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0], c.values);
	// Picks out the case with the zero byte. Four bytes are compared: the three of the value and
	// the zero that terminates it, so the length counts in storage even where the text reads as
	// "a".
	if (c.width == 1 && c.values[0] == "a") {
	    EXPECT_EQ(std::memcmp(res->queryData->data[0], "a\0b\0", 4), 0);
	}
	msqlFreeResult(res);
    }
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, MalformedRecordsAreRefusedAndTheConnectionStaysInStep)
{
    struct Case { const char *name; std::string stream; int width; const char *message; };
    const std::string end = "send -100:\n";
    // The width sets how many values are looked for: "1:a1" fails only at its second value, whose
    // length lacks the ':'. 2147483647 is the largest int, so adding it to a position would
    // overflow; it has to be refused just as the plain 9 is. A width larger than the number of
    // values in the record is also an error, not a row padded with NULLs.
    const Case cases[] = {
	{"no ':' after a length", "send 1:a1\n", 2, "no ':' after a value length"},
	{"negative length", "send -3:abc\n", 1, "negative value length"},
	{"length past the end", "send 9:abc\n", 1, "value runs past the end of the record"},
	{"huge length", "send 2147483647:abc\n", 1, "value runs past the end of the record"},
	{"fewer values than the width", "send 1:a\n", 3, "fewer values than fields"},
	{"width no record can meet", "send 1:a\n", 100000, "fewer values than fields"},
	{"bad record after good ones", "send 1:a\nsend 1:b\nsend x\n", 1, "no ':' after a value length"},
    };
    for (bool inFields : {false, true}) {
	// Three of the seven cases pass the filter for the field stream: the negative length, the one
	// past the end and the huge one.
	for (const Case &c : cases) {
	    // Field records have width 6: only a lone bad record says the same there.
	    if (inFields && (c.width != 1 || c.stream.find("1:a") != std::string::npos)) continue;
	    SCOPED_TRACE(std::string(c.name) + (inFields ? " (field stream)" : ""));
	    std::string reply = "expectany\nsend 1:" + std::to_string(c.width) + "\n";
	    if (inFields) {
		// The rows are good, and one good description precedes the bad one, so there is a partly
		// built field list to release.
		reply = "expectany\nsend 1:1\nsend 1:v\n" + end + "send 1:t1:f1:11:11:N1:N\n"
			+ c.stream + end;
	    } else {
		// More rows and the whole field stream follow the bad record.
		reply += c.stream + "send 1:z\n" + end + "send 1:t1:f1:11:11:N1:N\n" + end;
	    }
	    // A first result is left untaken so that its fate can be seen as well: a bad row must not
	    // bring it back. The last step answers with an error text of its own, by which the final
	    // query recognises its reply.
	    Session s("expectany\n" + kResult1 + reply + "expect 3:after\\n\nsend -1:after\\n\n");
	    ASSERT_GE(s.sock, 0);
	    ASSERT_EQ(msqlQuery(s.sock, "earlier"), 0);
	    EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
	    EXPECT_EQ(std::string(msqlErrMsg),
		      std::string("Malformed data record from server: ") + c.message);
	    // Rows received before the bad record are held here while the stream is read, and must be
	    // released on failure as well.
	    EXPECT_EQ(tmpDataStore, nullptr);
	    EXPECT_EQ(fieldData, nullptr);
	    // A bad field record comes after the rows are complete, so they stay pending with a field
	    // count of -1; a bad row leaves nothing to store.
	    if (inFields) {
		EXPECT_EQ(fieldTableSize, -1);
		m_result *res = msqlStoreResult();
		ASSERT_NE(res, nullptr);
		EXPECT_EQ(res->numFields, -1);
		msqlFreeResult(res);
	    } else {
		EXPECT_EQ(queryTableSize, -1);
		EXPECT_EQ(msqlStoreResult(), nullptr);
	    }
	    // The rest of the reply was read: the next request gets its own reply.
	    EXPECT_EQ(msqlQuery(s.sock, "after"), -1);
	    EXPECT_STREQ(msqlErrMsg, "after");
	    EXPECT_EQ(s.finish(), "");
	}
    }
}

TEST_F(Query, FieldDescriptionsMayNotOutnumberTheHeaderWidth)
{
    // A caller indexes every row with the handle's field count, so that
    // count may never exceed the width the rows were read with.
    struct Case {
	const char *name;
	int width;
	int rows;
	int descriptions;
	bool refused;
    };
    // The width comes from the header and the count of descriptions from the second stream, so the
    // two can disagree. Fewer or none is accepted, since reading up to the smaller count stays
    // inside the row. More is refused even when there are no rows to overrun.
    const Case cases[] = {
	{"one more than the width", 2, 2, 3, true},
	{"many more than the width", 1, 1, 40, true},
	{"more, and no rows", 1, 0, 2, true},
	{"as many as the width", 2, 2, 2, false},
	{"fewer than the width", 3, 2, 1, false},
	{"none", 2, 1, 0, false},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	std::string reply = "expectany\nsend 1:" + std::to_string(c.width) + "\n";
	// Each value is "v" and its index, so a width of 2 gives the record "2:v02:v1". The fixed
	// length 2 holds for indexes of one digit, that is, for widths up to 10.
	for (int r = 0; r < c.rows; r++) {
	    std::string rec;
	    for (int v = 0; v < c.width; v++) rec += "2:v" + std::to_string(v);
	    reply += "send " + rec + "\n";
	}
	reply += "send -100:\n";
	for (int d = 0; d < c.descriptions; d++) {
	    // The remainder keeps the name at two characters, to match the "2:" written before it,
	    // even with 40 descriptions.
	    std::string name = "f" + std::to_string(d % 10);
	    reply += "send 1:t2:" + name + "1:11:41:N1:N\n";
	}
	reply += "send -100:\n";
	// A result nobody took comes first, and the next query's reply last.
	Session s("expectany\n" + kResult1 + reply + "expect 3:after\\n\n" + kResult2);
	ASSERT_GE(s.sock, 0);
	ASSERT_EQ(msqlQuery(s.sock, "earlier"), 0);
	if (c.refused) {
	    EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
	    EXPECT_STREQ(msqlErrMsg,
			 "Malformed data record from server: more field descriptions than fields");
	    EXPECT_EQ(tmpDataStore, nullptr);
	    EXPECT_EQ(queryData, nullptr);
	    EXPECT_EQ(fieldData, nullptr);
	    EXPECT_EQ(msqlStoreResult(), nullptr);	// neither this reply nor the earlier one
	    EXPECT_TRUE(isOpen(s.sock));
	} else {
	    ASSERT_EQ(msqlQuery(s.sock, "q"), 0) << msqlErrMsg;
	    m_result *res = msqlStoreResult();
	    ASSERT_NE(res, nullptr);
	    EXPECT_EQ(res->numRows, c.rows);
	    EXPECT_EQ(res->numFields, c.descriptions);
	    // What example_query does: every row read up to the field count.
	    int seen = 0;
	    // The node is taken before the fetch, because msqlFetchRow returns the row under the
	    // cursor and moves on; afterwards the cursor would give the width of the next row, or be
	    // null.
	    while (m_data *node = res->cursor) {
		m_row row = msqlFetchRow(res);
		EXPECT_GE(node->width, res->numFields);
		for (int i = 0; i < res->numFields; i++) {
		    EXPECT_EQ(std::string(row[i]), "v" + std::to_string(i));
		}
		seen++;
	    }
	    // Counts the rows in the list itself, so numRows is checked against what can really be
	    // fetched.
	    EXPECT_EQ(seen, c.rows);
	    msqlFreeResult(res);
	}
	// The whole reply was read: the next query gets its own answer.
	ASSERT_EQ(msqlQuery(s.sock, "after"), 0) << msqlErrMsg;
	m_result *next = msqlStoreResult();
	ASSERT_NE(next, nullptr);
	using Rows = std::vector<std::vector<std::string>>;
	EXPECT_EQ(fetchAll(next, 1), (Rows{{"c"}}));
	msqlFreeResult(next);
	EXPECT_EQ(s.finish(), "");
    }
}

// Length -2 marks NULL, but a field description has no way to pass that on: callers may use table
// and name as texts without a test for null, and the numbers and flags become 0.
TEST_F(Query, NullFieldDescriptionValuesBecomeEmpty)
{
    Session s("expect 6:t\\n\nsend -2:-2:-2:-2:-2:-2:\nsend -100:\n");
    ASSERT_GE(s.sock, 0);
    m_result *res = msqlListFields(s.sock, "t");
    ASSERT_NE(res, nullptr);
    m_field *f = msqlFetchField(res);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->table, "");
    EXPECT_STREQ(f->name, "");
    EXPECT_EQ(f->type, 0);
    EXPECT_EQ(f->length, 0);
    EXPECT_EQ(f->flags, 0);
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, FieldFlagsTypeAndLength)
{
    struct Case { const char *flag1, *flag2; int flags; const char *type; int typeValue; };
    // A flag counts when its first character is a capital "Y": "Yes" does, "y" and the empty text
    // do not. Type and length are read like atoi does, with leading blanks skipped and reading
    // stopped at the first non-digit, so "6abc" is 6, " 7" is 7 and "abc" is 0.
    const Case cases[] = {
	{"Y", "N", 1, "1", 1}, {"N", "Y", 2, "2", 2}, {"Y", "Y", 3, "3", 3},
	{"y", "Y", 2, "6abc", 6}, {"Yes", "N", 1, "abc", 0}, {"", "Y", 2, "", 0},
	{"N", "N", 0, "-5", -5}, {"n", "y", 0, " 7", 7},
    };
    std::string stream;
    // Writes a value with its length in front, "tbl" as "3:tbl", so the cases can hold texts of
    // any size, the empty one included.
    auto value = [](const std::string &v) { return std::to_string(v.size()) + ":" + v; };
    for (const Case &c : cases) {
	// The type text is sent twice, as type and as length, so both must come out as typeValue. The
	// name is built from the two flags and differs for every case, which shows that the
	// descriptions come back in the order sent.
	stream += "send " + value("tbl") + value(std::string("f") + c.flag1 + c.flag2) + value(c.type)
		  + value(c.type) + value(c.flag1) + value(c.flag2) + "\n";
    }
    Session s("expect 6:tbl\\n\n" + stream + "send -100:\n");
    ASSERT_GE(s.sock, 0);
    m_result *res = msqlListFields(s.sock, "tbl");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numFields, static_cast<int>(sizeof cases / sizeof cases[0]));
    for (const Case &c : cases) {
	SCOPED_TRACE(std::string(c.flag1) + "/" + c.flag2);
	m_field *f = msqlFetchField(res);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(std::string(f->name), std::string("f") + c.flag1 + c.flag2);
	EXPECT_STREQ(f->table, "tbl");
	EXPECT_EQ(f->flags, c.flags);
	EXPECT_EQ(f->type, c.typeValue);
	EXPECT_EQ(f->length, c.typeValue);
    }
    EXPECT_EQ(msqlFetchField(res), nullptr);
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, CursorsAndSeeks)
{
    Session s("expectany\nsend 1:2\nsend 1:a-2:\nsend 1:b-2:\nsend 1:c-2:\nsend -100:\n"
	      "send 1:t1:x1:11:11:N1:N\nsend 1:t1:y1:11:11:N1:N\nsend -100:\n");
    ASSERT_GE(s.sock, 0);
    ASSERT_EQ(msqlQuery(s.sock, "q"), 0);
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(msqlStoreResult(), nullptr);	// taken: nothing pending any more

    // op: 'r' fetch row, 'f' fetch field, 'R' data seek, 'F' field seek.
    struct Step { char op; int offset; const char *expect; };	// "-" for null
    // Positions count from 0. A fetch at the end gives null and stays there however often it is
    // repeated. A seek to the row count (3), beyond it or below 0 is not held to the nearest row:
    // the cursor goes to the end and the next fetch gives null. Seeks have a null expectation
    // because they return nothing to compare.
    const Step steps[] = {
	{'r', 0, "a"}, {'f', 0, "x"}, {'r', 0, "b"}, {'r', 0, "c"}, {'r', 0, "-"}, {'r', 0, "-"},
	{'f', 0, "y"}, {'f', 0, "-"},
	{'R', 0, nullptr}, {'r', 0, "a"},
	{'R', 2, nullptr}, {'r', 0, "c"},
	{'R', 3, nullptr}, {'r', 0, "-"},
	{'R', 99, nullptr}, {'r', 0, "-"},
	{'R', -1, nullptr}, {'r', 0, "-"},
	{'F', 1, nullptr}, {'f', 0, "y"},
	{'F', 0, nullptr}, {'r', 0, "-"}, {'f', 0, "x"},	// seeking fields leaves rows alone
	{'F', -3, nullptr}, {'f', 0, "-"},
	{'R', 1, nullptr}, {'f', 0, "-"}, {'r', 0, "b"},	// and the other way round
    };
    int i = 0;
    for (const Step &st : steps) {
	SCOPED_TRACE("step " + std::to_string(i++));
	if (st.op == 'R') msqlDataSeek(res, st.offset);
	else if (st.op == 'F') msqlFieldSeek(res, st.offset);
	else if (st.op == 'r') {
	    m_row row = msqlFetchRow(res);
	    EXPECT_EQ(row ? std::string(row[0]) : "-", st.expect);
	} else {
	    m_field *f = msqlFetchField(res);
	    EXPECT_EQ(f ? std::string(f->name) : "-", st.expect);
	}
    }
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");
}

TEST_F(Query, CatalogListings)
{
    // A query result left pending survives every listing.
    Session s("expectany\n" + kResult1
	      + "expect 4:\\n\nsend 5:db1:t\nsend 3:db2\nsend -100:\n"
	      + "expect 4:\\n\nsend -100:\n"
	      + "expect 5:\\n\nsend 1:a\nsend -100:\n"
	      + "expect 6:tbl\\n\nsend -100:\n"
	      + "expect 5:\\n\nsend -1:No database selected\\n\n"
	      + "expect 6:gone\\n\nsend 1:t1:x1:11:11:N1:N\nclose\n", false);
    ASSERT_GE(s.sock, 0);
    ASSERT_EQ(msqlQuery(s.sock, "q"), 0);
    // Set after the query, which would have cleared it; the listings that follow must leave it
    // alone as long as they succeed.
    std::strcpy(msqlErrMsg, "earlier failure");

    using Rows = std::vector<std::vector<std::string>>;
    m_result *dbs = msqlListDBs(s.sock);
    ASSERT_NE(dbs, nullptr);
    EXPECT_STREQ(msqlErrMsg, "earlier failure");
    EXPECT_EQ(dbs->numRows, 2);
    EXPECT_EQ(dbs->numFields, 1);
    // A database record holds a single value, so the ':' in "db1:t" belongs to the name and does
    // not start a second one.
    EXPECT_EQ(fetchAll(dbs, 1), (Rows{{"db1:t"}, {"db2"}}));
    m_field *f = msqlFetchField(dbs);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Database");
    // The server sends names and one end marker, with no field stream. The single field
    // description is made up by the library, so it is there even when the listing is empty.
    EXPECT_STREQ(f->table, "mSQL Catalog");
    EXPECT_EQ(f->type, 2);
    EXPECT_EQ(f->length, 19);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(msqlFetchField(dbs), nullptr);
    msqlFieldSeek(dbs, 0);
    // Comparing pointers, not contents: rewinding leads back to the same description held by the
    // handle, so an m_field is valid no longer than its handle.
    EXPECT_EQ(msqlFetchField(dbs), f);
    msqlFreeResult(dbs);

    m_result *none = msqlListDBs(s.sock);
    ASSERT_NE(none, nullptr);
    // An empty listing is a handle with no rows; null is kept for failure.
    EXPECT_EQ(none->numRows, 0);
    EXPECT_EQ(msqlFetchRow(none), nullptr);
    EXPECT_EQ(fieldNames(none), std::vector<std::string>{"Database"});
    msqlFreeResult(none);

    m_result *tables = msqlListTables(s.sock);
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(fetchAll(tables, 1), (Rows{{"a"}}));
    EXPECT_EQ(fieldNames(tables), std::vector<std::string>{"Table"});
    EXPECT_STREQ(tables->fieldData->field.table, "mSQL Catalog");
    msqlFreeResult(tables);

    m_result *fields = msqlListFields(s.sock, "tbl");
    ASSERT_NE(fields, nullptr);
    // Here the stream carries field descriptions and nothing else, so the handle has fields but
    // never rows. An unknown count is not reported as -1: an empty stream gives 0.
    EXPECT_EQ(fields->numRows, 0);
    EXPECT_EQ(fields->numFields, 0);
    EXPECT_EQ(fields->queryData, nullptr);
    EXPECT_EQ(msqlFetchField(fields), nullptr);
    msqlFreeResult(fields);
    EXPECT_STREQ(msqlErrMsg, "earlier failure");

    EXPECT_EQ(msqlListTables(s.sock), nullptr);
    EXPECT_STREQ(msqlErrMsg, "No database selected");
    // The connection drops after one good description. The half-received listing is released and
    // null returned, not a handle with a shortened list.
    EXPECT_EQ(msqlListFields(s.sock, "gone"), nullptr);
    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
    EXPECT_FALSE(isOpen(s.sock));
    EXPECT_EQ(tmpDataStore, nullptr);

    // The pending result is already in the client's memory, so it outlives failed listings and
    // even the loss of the connection it came from.
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(fetchAll(res, 1), (Rows{{"a"}, {"b"}}));
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(false), "");
}

// The administration calls: their request bytes and status rules.
struct AdminCall {
    const char *name;
    std::string request;	// as the fake server expects it
    // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
    int (*call)(int sock);
    // True for the selection, which clears the error text before it starts. The status test also
    // uses it to tell which calls record their socket.
    bool clearsErrMsg;
};

const AdminCall kAdminCalls[] = {
    {"select", "2:db\\n", [](int s) { return msqlSelectDB(s, "db"); }, true},
    {"select empty", "2:\\n", [](int s) { return msqlSelectDB(s, ""); }, true},
    {"create", "7:new\\n", [](int s) { return msqlCreateDB(s, "new"); }, false},
    {"drop", "8:old\\n", [](int s) { return msqlDropDB(s, "old"); }, false},
    {"reload", "9:\\n", [](int s) { return msqlReloadAcls(s); }, false},
    {"shutdown", "10:\\n", [](int s) { return msqlShutdown(s); }, false},
};

TEST_F(Query, AdministrationStatusRules)
{
    struct Reply { const char *reply; int result; const char *message; };	// null: unchanged
    // Any reply that does not start with the number -1 is success, including blanks and plain
    // words. The error forms follow the same rules as for a query.
    const Reply replies[] = {
	{"0", 0, nullptr}, {"1:done", 0, nullptr}, {"   ", 0, nullptr}, {"ok", 0, nullptr},
	{"-1:Access denied\\n", -1, "Access denied"}, {"-1", -1, "Unknown MSQL error"},
	{"-1:", -1, ""},
    };
    for (const AdminCall &a : kAdminCalls) {
	std::string body;
	for (const Reply &r : replies) body += "expect " + a.request + "\nsend " + r.reply + "\n";
	Session s(body);
	ASSERT_GE(s.sock, 0);
	// No descriptor is ever negative, so -5 still being there proves that a call did not write the
	// variable. It is set after the connect, so that nothing done while connecting can disturb it.
	curServerSock = -5;
	for (const Reply &r : replies) {
	    SCOPED_TRACE(std::string(a.name) + " <- " + r.reply);
	    std::strcpy(msqlErrMsg, "earlier failure");
	    EXPECT_EQ(a.call(s.sock), r.result);
	    // An error reply brings its own text, which may be empty. On success the selection leaves
	    // "" and the other calls leave the earlier text in place.
	    std::string expected = r.message ? r.message : a.clearsErrMsg ? "" : "earlier failure";
	    EXPECT_EQ(std::string(msqlErrMsg), expected);
	    // Only the selection records its socket as the current one.
	    EXPECT_EQ(curServerSock, a.clearsErrMsg ? s.sock : -5);
	}
	EXPECT_EQ(s.finish(), "");
    }
}

TEST_F(Query, WhichCallsRecordTheirSocket)
{
    // The query and the close record their socket before they write; the
    // listings leave the last recorded one alone.
    Session s("expect 3:q\\n\nsend 0:\nexpect 4:\\n\nsend -100:\nexpect 5:\\n\nsend -100:\n"
	      "expect 6:t\\n\nsend -100:\n");
    ASSERT_GE(s.sock, 0);
    curServerSock = -5;
    EXPECT_EQ(msqlQuery(s.sock, "q"), 0);
    EXPECT_EQ(curServerSock, s.sock);
    // Set back after the query has recorded its socket; otherwise a listing that recorded the same
    // number would go unnoticed.
    curServerSock = -5;
    msqlFreeResult(msqlListDBs(s.sock));
    msqlFreeResult(msqlListTables(s.sock));
    msqlFreeResult(msqlListFields(s.sock, "t"));
    EXPECT_EQ(curServerSock, -5);
    int sock = s.sock;
    // The test closes the connection itself to look at the variable afterwards, so the session
    // must not close it again.
    msqlClose(sock);
    EXPECT_EQ(curServerSock, sock);
    EXPECT_EQ(s.finish(false), "");
}

TEST_F(Query, ClearingZeroesTheWholeErrorText)
{
    // Connecting, selecting and querying clear all 160 bytes, not only the
    // first: what lies behind an earlier text's end is gone too.
    auto scribble = [] {
	// Fills all but the last byte, which ends the text. Clearing the first byte alone would make
	// the message read as empty and still leave the rest of the x's behind.
	std::memset(msqlErrMsg, 'x', sizeof msqlErrMsg - 1);
	msqlErrMsg[sizeof msqlErrMsg - 1] = '\0';
    };
    auto allZero = [] {
	for (char c : msqlErrMsg) {
	    if (c != '\0') return false;
	}
	return true;
    };
    // The server is set up without a Session, because the text must be scribbled over before the
    // connect, and a Session connects as soon as it is constructed.
    FakeServer srv(FakeServer::Unix, "accept\ngreet\nexpect 2:db\\n\nsend 0:\n"
		   "expect 3:q\\n\nsend 0:\nexpect 1:\\n\nexpecteof\n", 3000);
    scribble();
    int sock = msqltest::connectTo(srv);
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(allZero());
    scribble();
    EXPECT_EQ(msqlSelectDB(sock, "db"), 0);
    EXPECT_TRUE(allZero());
    scribble();
    EXPECT_EQ(msqlQuery(sock, "q"), 0);
    EXPECT_TRUE(allZero());
    msqlClose(sock);
    EXPECT_EQ(srv.finish(), "");
}

TEST_F(Query, AdministrationOnALostConnection)
{
    for (const AdminCall &a : kAdminCalls) {
	// Two ways to lose the connection: the server closes it, or sends a header that announces an
	// empty payload. An administration call treats both as a lost server and closes its own end,
	// which the "expecteof" of the second script confirms.
	for (const char *end : {"close\n", "sendraw 00 00 00 00\nexpecteof\n"}) {
	    SCOPED_TRACE(std::string(a.name) + " / " + end);
	    Session s("expect " + a.request + "\n" + end, false);
	    ASSERT_GE(s.sock, 0);
	    EXPECT_EQ(a.call(s.sock), -1);
	    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
	    EXPECT_FALSE(isOpen(s.sock));
	    EXPECT_EQ(s.finish(false), "");
	}
    }
}

TEST_F(Query, NullArgumentsAreSentEmptyAndNullHandlesIgnored)
{
    // A null text goes out just like an empty one: the code, ':' and the newline. The calls below
    // must keep the order of this script.
    Session s("expect 3:\\n\nsend 0:\nexpect 2:\\n\nsend 0:\nexpect 7:\\n\nsend 0:\n"
	      "expect 8:\\n\nsend 0:\nexpect 6:\\n\nsend -100:\n");
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlQuery(s.sock, nullptr), 0);
    EXPECT_EQ(msqlSelectDB(s.sock, nullptr), 0);
    EXPECT_EQ(msqlCreateDB(s.sock, nullptr), 0);
    EXPECT_EQ(msqlDropDB(s.sock, nullptr), 0);
    m_result *res = msqlListFields(s.sock, nullptr);
    ASSERT_NE(res, nullptr);
    msqlFreeResult(res);
    EXPECT_EQ(s.finish(), "");

    // None of these needs a connection, so they come after the session has ended; reaching the end
    // of the test is the check for the three that return nothing.
    EXPECT_EQ(msqlFetchRow(nullptr), nullptr);
    EXPECT_EQ(msqlFetchField(nullptr), nullptr);
    msqlDataSeek(nullptr, 1);
    msqlFieldSeek(nullptr, 1);
    msqlFreeResult(nullptr);
}

TEST_F(Query, ShutdownLeavesTheSocketOpen)
{
    Session s("expect 10:\\n\nsend 0:\nclose\n", false);
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlShutdown(s.sock), 0);
    EXPECT_TRUE(isOpen(s.sock));
    // Waits for the script to run through its "close", so that the query below is sure to meet a
    // server that has gone.
    EXPECT_EQ(s.finish(false), "");
    EXPECT_EQ(msqlQuery(s.sock, "q"), -1);	// the server has gone since
    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
    EXPECT_FALSE(isOpen(s.sock));
}

TEST_F(Query, ReadTimeOutClosesTheConnection)
{
    // The variable is set around the connect alone, so the limit must be taken over by then; the
    // query runs after it has been removed. The server stays silent for longer than the limit and
    // the client has to give up first.
    setenv("MSQL_READ_TIMEOUT", "1", 1);
    Session s("expectany\nsleep 2500\n", false);
    unsetenv("MSQL_READ_TIMEOUT");
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(msqlQuery(s.sock, "q"), -1);
    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
    EXPECT_FALSE(isOpen(s.sock));
    EXPECT_EQ(s.finish(false), "");
    // The limit sits in a global of the library and is not tied to this connection, so it is put
    // back for the tests that follow.
    readTimeoutMs = 0;
}

// ---- traces of the result functions, in child processes ----

std::string hex(const void *p)
{
    char buf[32];
    // The traces print an address as an unsigned int, so a 64-bit pointer is cut to its low 32
    // bits in the same way: 0x7F1234ABCDEF becomes "34ABCDEF".
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

TEST(ResultTraces, ReleaseOrderOfAHandle)
{
    // The child has its own environment and output, so the trace setting does not reach the other
    // tests. Each early exit returns a different code, and a failed status check shows the output
    // along with it.
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_malloc"}}, [] {
	Session s("expectany\nsend 1:3\nsend 1:a-2:-2:\nsend 1:b-2:-2:\nsend -100:\n"
		  "send 1:t1:x1:11:11:N1:N\nsend 1:t1:y1:11:11:N1:N\nsend 1:t1:z1:11:11:N1:N\nsend -100:\n");
	if (s.sock < 0 || msqlQuery(s.sock, "q") != 0) return 1;
	m_result *res = msqlStoreResult();
	if (!res) return 2;
	// The addresses have to be read and printed before the release, as the handle and its lists
	// are gone after it.
	std::printf("MARK\n%s %s %s %s %s %s\n", hex(res->queryData).c_str(),
		    hex(res->queryData->next).c_str(), hex(res->fieldData).c_str(),
		    hex(res->fieldData->next).c_str(), hex(res->fieldData->next->next).c_str(),
		    hex(res).c_str());
	msqlFreeResult(res);
	return s.finish().empty() ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    std::string tail = r.out.substr(r.out.find("MARK\n") + 5);
    std::vector<std::string> l = msqltest::lines(tail);
    // One line of addresses, two rows, three field entries and the handle. Any further trace, such
    // as one from closing the connection, would make the count wrong.
    ASSERT_EQ(l.size(), 7u) << r.out;
    // Each "%31s" stores up to 31 characters and a terminating zero, which fills its 32 bytes.
    char a[6][32];
    ASSERT_EQ(std::sscanf(l[0].c_str(), "%31s %31s %31s %31s %31s %31s", a[0], a[1], a[2], a[3], a[4], a[5]), 6);
    // Rows go first and fields next, each in list order, and the handle last, since it holds the
    // start of both lists.
    EXPECT_EQ(l[1], "[libmsql] Query data row - free @ " + std::string(a[0]) + "\n");
    EXPECT_EQ(l[2], "[libmsql] Query data row - free @ " + std::string(a[1]) + "\n");
    EXPECT_EQ(l[3], "[libmsql] Field List Entry- free @ " + std::string(a[2]) + "\n");
    EXPECT_EQ(l[4], "[libmsql] Field List Entry- free @ " + std::string(a[3]) + "\n");
    EXPECT_EQ(l[5], "[libmsql] Field List Entry- free @ " + std::string(a[4]) + "\n");
    EXPECT_EQ(l[6], "[libmsql] Result Handle - Free @ " + std::string(a[5]) + "\n");
}

TEST(ResultTraces, AllocationsOfAStoreAndAListing)
{
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_malloc"}}, [] {
	Session s("expectany\nsend 1:1\nsend 1:a\nsend -100:\nsend 1:t1:x1:11:11:N1:N\nsend -100:\n"
		  "expect 4:\\n\nsend 2:db\nsend -100:\n");
	if (s.sock < 0) return 1;
	std::printf("query\n");
	if (msqlQuery(s.sock, "q") != 0) return 2;
	std::printf("store\n");
	m_result *res = msqlStoreResult();
	std::printf("list\n");
	m_result *dbs = msqlListDBs(s.sock);
	std::printf("done\n");
	msqlFreeResult(res);
	msqlFreeResult(dbs);
	return s.finish().empty() ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> l = msqltest::lines(r.out.substr(r.out.find("query\n")));
    // Cuts a trace before its '@', because addresses differ from run to run. A line without one,
    // such as the marker "store", is kept whole.
    auto kind = [](const std::string &line) { return line.substr(0, line.find('@')); };
    std::vector<std::string> kinds;
    for (const std::string &line : l) kinds.push_back(kind(line));
    const std::string row = "[libmsql] Query data row - malloc ", field = "[libmsql] Field List Entry - malloc ",
		      handle = "[libmsql] Result Handle - malloc ", rowFree = "[libmsql] Query data row - free ";
    // The query traces two rows although one was sent: field descriptions are first received as
    // data rows too. Storing makes the handle, turns the description into a field entry and frees
    // the row it came from. A listing makes its handle before it receives anything, and its field
    // entry after the rows.
    std::vector<std::string> want = {
	"query\n", row, row, "store\n", handle, field, rowFree, "list\n", handle, row, field, "done\n"};
    ASSERT_GE(kinds.size(), want.size());
    // The releases after "done" are traced as well; they are cut off here, since their order is
    // tested above.
    kinds.resize(want.size());
    EXPECT_EQ(kinds, want);
    // The kinds lost their sizes, so these are checked on the full lines; index 1 is the first
    // row, 4 the handle and 5 the field entry, as in the list above.
    EXPECT_NE(l[1].find(" of " + std::to_string(sizeof(m_data)) + "\n"), std::string::npos) << l[1];
    EXPECT_NE(l[4].find(" of " + std::to_string(sizeof(m_result)) + "\n"), std::string::npos) << l[4];
    EXPECT_NE(l[5].find(" of " + std::to_string(sizeof(m_fdata)) + "\n"), std::string::npos) << l[5];
}

TEST(ResultTraces, ApiTracesOfRequestsAndSeeks)
{
    ChildResult r = runChild({{"ZOZIROD_DEBUG", "msql_api:msql_query"}}, [] {
	std::string longName(1500, 'n');
	Session s("expect 2:db\\n\nsend 0\nexpect 7:c\\n\nsend 0\nexpect 8:d\\n\nsend 0\n"
		  "expect 9:\\n\nsend 0\nexpect 10:\\n\nsend 0\nexpect 4:\\n\nsend -100:\n"
		  "expect 5:\\n\nsend -100:\nexpect 6:t\\n\nsend -100:\n"
		  "expect 3:" + longName + "\\n\nsend 0:0\n");
	if (s.sock < 0) return 1;
	// The traces name the socket, whose number cannot be known beforehand, so the child reports it
	// to the parent.
	std::printf("SOCK=%d\n", s.sock);
	msqlSelectDB(s.sock, "db");
	msqlCreateDB(s.sock, "c");
	msqlDropDB(s.sock, "d");
	msqlReloadAcls(s.sock);
	msqlShutdown(s.sock);
	m_result *a = msqlListDBs(s.sock);
	m_result *b = msqlListTables(s.sock);
	m_result *c = msqlListFields(s.sock, "t");
	// Both positions lie outside the empty listing; the trace must show the argument as given, not
	// where the cursor ended up.
	msqlDataSeek(a, 7);
	msqlFieldSeek(a, -2);
	msqlQuery(s.sock, longName.c_str());
	msqlFreeResult(a);
	msqlFreeResult(b);
	msqlFreeResult(c);
	return s.finish().empty() ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    size_t at = r.out.find("SOCK=");
    ASSERT_NE(at, std::string::npos);
    std::string s = std::to_string(std::atoi(r.out.c_str() + at + 5));
    // Starts on the line after the number, which leaves out whatever was traced during the
    // connect.
    std::vector<std::string> l = msqltest::lines(r.out.substr(r.out.find('\n', at) + 1));
    std::vector<std::string> want = {
	"[libmsql] Select Database = \"db\"\n",
	"[libmsql] msqlCreateDB(" + s + ",c)\n",
	"[libmsql] msqlDropDB(" + s + ",d)\n",
	"[libmsql] msqlReloadAcl(" + s + ")\n",
	"[libmsql] msqlShutdown(" + s + ")\n",
	"[libmsql] msqlListDBs(" + s + ")\n",
	"[libmsql] msqlListTables(" + s + ")\n",
	"[libmsql] msqlListFields(" + s + ",t)\n",
	"[libmsql] msqlDataSeek() pos = 7\n",
	"[libmsql] msqlFieldSeek() pos = -2\n",
    };
    // One more than the list, for the query trace that is checked separately below.
    ASSERT_GE(l.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(l[i], want[i]);
    // A trace longer than its 1024-byte buffer is cut, and still ends its line.
    const std::string &q = l[want.size()];
    // A buffer of 1024 bytes holds 1023 characters and the terminating zero. With the 10
    // characters of the prefix, which do not count against it, the line is 1033 long, its closing
    // "...\n" included.
    EXPECT_EQ(q.size(), std::string("[libmsql] ").size() + 1023);
    // With a start position of 0, rfind can match at the beginning only, so this tests how the
    // line starts.
    EXPECT_EQ(q.rfind("[libmsql] Query = \"nnnn", 0), 0u);
    EXPECT_EQ(q.substr(q.size() - 5), "n...\n");
}

}  // namespace

namespace {

TEST(Example, WholeRoadOfOneQuery)
{
    // Two rows of two values, the second with a NULL price: "5:apple4:1.20" is "apple" and "1.20",
    // "4:pear-2:" is "pear" and NULL, which the example prints as the word NULL.
    const std::string rows = "send 5:apple4:1.20\nsend 4:pear-2:\nsend -100:\n";
    const std::string name = "send 5:items4:name1:21:81:Y1:Y\n";
    const std::string price = "send 5:items5:price1:61:41:N1:N\n";
    struct Case { const char *name; std::string reply; int status; const char *out, *err; };
    // The refused reply prints nothing to standard output, not even its good rows, because the
    // query fails before there is a handle to print from. With one description for two values,
    // each row shows its first value alone.
    const Case cases[] = {
	{"a whole result", "send 1:2\n" + rows + name + price + "send -100:\n", 0,
	 "apple\t1.20\n"
	 "pear\tNULL\n"
	 "field items.name type 2 length 8 not-null key\n"
	 "field items.price type 6 length 4\n", ""},
	// The example prints as many values per row as there are fields:
	// a result whose descriptions outnumber its rows' width is refused
	// instead of being read past the rows' ends.
	{"more descriptions than values", "send 1:2\n" + rows + name + price + name
	 + "send -100:\n", 1, "",
	 "query: Malformed data record from server: more field descriptions than fields\n"},
	{"fewer descriptions than values", "send 1:2\n" + rows + name + "send -100:\n", 0,
	 "apple\npear\nfield items.name type 2 length 8 not-null key\n", ""},
    };
    for (const Case &c : cases) {
	SCOPED_TRACE(c.name);
	FakeServer srv(FakeServer::Unix,
	    "accept\ngreet\nexpect 2:shop\\n\nsend 0:\n"
	    "expect 3:select name, price from items\\n\n" + c.reply
	    + "expect 1:\\n\nexpecteof\n", 5000);
	std::string path = srv.path();
	// The example is a separate program, so the socket path reaches it through the environment.
	ChildResult r = runChild({{"MSQL_UNIX_PORT", path}}, [] {
	    // On success execl does not return: the example takes over the child, and its exit status
	    // and output are what the parent compares. The program path is given twice, once to find
	    // the file and once as argv[0]. The null that ends the list needs the cast because
	    // variable arguments carry no type.
	    execl(EXAMPLE_QUERY_PATH, EXAMPLE_QUERY_PATH, "shop", "select name, price from items",
		  static_cast<char *>(nullptr));
	    // Reached only if the program could not be started; 127 is the shell's code for that and
	    // matches no status expected above.
	    return 127;
	});
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	// Checked after the example has ended, so the script must have seen its quit request and its
	// close too.
	EXPECT_EQ(srv.finish(), "");
    }
}

}  // namespace
