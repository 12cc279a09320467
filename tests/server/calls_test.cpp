// calls_test.cpp --
//
//	msqlgate's SQLite engine against single function calls that would
//	run for minutes inside one step of a statement, and against
//	statements that fill temporary storage: each ends within its bound,
//	or with its client, and every other client is served meanwhile.

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sqlite3.h>

#include "gate_fixture.h"

using Clock = std::chrono::steady_clock;

// A text of n copies of ch in SQL, through the server's own printf.
static std::string
rep(int n, const char *ch)
{
    return "printf('%.*c', " + std::to_string(n) + ", '" + ch + "')";
}

// An object of n members {"<prefix>1":1, ...} in SQL.
static std::string
object(int n, const char *prefix)
{
    return "(with k(i) as (select 1 union all select i + 1 from k where i < " + std::to_string(n)
	    + ") select json_group_object('" + prefix + "' || i, 1) from k)";
}

// A trim set that SQLite tries character by character: 80,000 of 'è'
// before the 'é' that matches, and one character longer than four bytes
// (a lead byte and five continuation bytes), which only the watched loop
// takes.  On 500,000 of 'é' that is 4e10 comparisons, a minute of work.
static std::string
slowTrim()
{
    return "select length(ltrim(" + rep(500000, "é") + ", " + rep(80000, "è")
	    + " || 'é' || cast(x'c38080808080' as text)))";
}

// Served --
//	A second client that queries the server over and over on a thread of
//	its own while a test runs, and keeps the longest wait for an answer.
struct Served {
    RawClient c;
    std::atomic<bool> stop{false};
    std::atomic<long> worstMs{0};
    std::atomic<int> answers{0}, failures{0};
    std::thread t;

    bool start(const std::string &socket, const std::string &db) {
	if (!c.connectUnix(socket) || c.login(myUserName()) != "0:\n" || !c.request(REQ_INIT_DB, db)
	    || c.readPacket().value_or("") != "0:\n") {
	    return false;
	}
	t = std::thread([this] {
	    while (!stop) {
		auto t0 = Clock::now();
		c.request(REQ_QUERY, "select count(*) from sqlite_schema");
		bool ok = c.readPacket(30000).value_or("") == "0:1\n" && !c.readStream(1).error
		    && !c.readStream(6).error;
		long ms = (long) std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
		worstMs = std::max(worstMs.load(), ms);
		(ok ? answers : failures)++;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	    }
	});
	return true;
    }

    ~Served() {
	stop = true;
	if (t.joinable()) {
	    t.join();
	}
    }
};

// queryText --
//	Runs a query that returns one column and reads the whole reply: its
//	first value, or "ERR: " and the error text.
static std::string
queryText(RawClient &c, const std::string &sql, int timeoutMs)
{
    if (!c.request(REQ_QUERY, sql)) {
	return "ERR: <send failed>";
    }
    auto hdr = c.readPacket(timeoutMs);
    if (!hdr) {
	return "ERR: <no reply>";
    }
    if (auto e = errorText(*hdr)) {
	return "ERR: " + *e;
    }
    Stream rows = c.readStream(1);
    if (rows.error) {
	return "ERR: " + rows.message;
    }
    Stream fields = c.readStream(6);
    if (fields.error) {
	return "ERR: " + fields.message;
    }
    if (rows.records.empty() || rows.records[0].empty()) {
	return "<no rows>";
    }
    return rows.records[0][0].value_or("NULL");
}

// startReader --
//	Starts srv with the given options and an access list, makes database
//	db, and leaves c logged in with db selected under a read-only grant.
static void
startReader(GateServer &srv, std::vector<std::string> opts, const std::string &db, RawClient &c)
{
    srv.writeAcl("* " + myUserName() + " rw local\n");
    opts.insert(opts.end(), {"--acl", srv.aclPath});
    std::string why;
    ASSERT_TRUE(srv.start(opts, &why)) << why;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    ASSERT_EQ(c.request(REQ_CREATE_DB, db) ? c.readPacket().value_or("") : "", "0:\n");
    srv.writeAcl("* " + myUserName() + " r local\n");
    ASSERT_EQ(c.request(REQ_RELOAD_ACL) ? c.readPacket().value_or("") : "", "0:\n");
    ASSERT_EQ(c.request(REQ_INIT_DB, db) ? c.readPacket().value_or("") : "", "0:\n");
    ASSERT_EQ(queryText(c, "create table x (i int)", 10000), "ERR: Write access to database " + db + " denied");
}

// Each call took from seconds to minutes of SQLite's own code on values
// at the length limit (4 MiB here: the larger the limit, the longer the
// call), inside one step of its statement.  Now each answers, or is
// refused, or gets the statement time-out, well within three times the
// time-out plus a few seconds; another client is served all the while.
TEST(SandboxCalls, LongSingleCallsEndWithinTheTimeOut)
{
    const std::string text = rep(4000000, "a");
    struct Call {
	std::string sql;
	const char *expect;       // the answer, or the start of the error text
    } calls[] = {
	// Each place in the text against the whole pattern.
	{"select " + text + " like ('%' || " + rep(49000, "a") + " || 'b')",
	 "ERR: LIKE or GLOB pattern too complex: longer than 32 bytes"},
	{"select " + text + " glob ('*[' || " + rep(49000, "c") + " || ']b')",
	 "ERR: LIKE or GLOB pattern too complex"},
	{"select " + text + " like ('%' || replace(" + rep(20000, "x") + ", 'x', '!a') || 'b') escape '!'",
	 "ERR: LIKE or GLOB pattern too complex"},
	{"select " + text + " like '%aaaaaaaaaaaaaaaaaaaaaaaaaaaaab'", "0"},
	// The whole needle compared again at each place.
	{"select instr(" + text + ", " + rep(2000000, "a") + " || 'b')", "0"},
	{"select instr(cast(" + text + " as blob), cast(" + rep(2000000, "a") + " || 'b' as blob))", "0"},
	{"select instr(" + rep(2000000, "é") + ", " + rep(1000000, "é") + " || 'b')", "0"},
	{"select length(replace(" + text + ", " + rep(2000000, "a") + " || 'b', 'x'))", "4000000"},
	// Each character of the text against the whole set.
	{"select length(trim(" + rep(500000, "é") + ", " + rep(50000, "è") + " || 'é'))", "0"},
	{"select length(rtrim(" + text + ", " + rep(80000, "b") + " || 'a'))", "0"},
	{slowTrim(), "ERR: Statement time-out: ran for more than 2000 ms"},
	// Each key of the patch looked for among all keys of the target.
	{"select length(json_patch(" + object(40000, "a") + ", " + object(40000, "b") + "))",
	 "ERR: json_patch too large for one call: 40000 object members in the target and 40000 in the patch"},
	{"select length(json_patch(" + object(80000, "a") + ", " + object(100, "b") + "))", "869687"},
	// A character repeated one at a time up to a precision of 1e9.
	{"select printf('%.*c', 1e9, 'x')", "ERR: Value too large"},
    };
    GateServer srv;
    RawClient c;
    ASSERT_TRUE(startAndUse(srv, {"--statement-timeout", "2", "--max-value-bytes", "4194304"}, "f", {&c}));
    Served other;
    ASSERT_TRUE(other.start(srv.socketPath, "f"));
    const int boundMs = (3 * 2 + 5) * 1000;
    for (const Call &call : calls) {
	SCOPED_TRACE(call.sql.substr(0, 160));
	std::string got = queryText(c, call.sql, boundMs);
	if (got == "ERR: <no reply>") {
	    // Still running: the connection is out of step from here on.
	    ADD_FAILURE() << "no reply within " << boundMs << " ms";
	    break;
	}
	EXPECT_EQ(got.compare(0, strlen(call.expect), call.expect), 0) << got;
    }
    other.stop = true;
    other.t.join();
    EXPECT_GT(other.answers, 0);
    EXPECT_EQ(other.failures, 0);
    EXPECT_LT(other.worstMs, 5000);
    expectCleanStop(srv);
}

// A client that hangs up during such a call frees its core and its slot
// at once, though the statement time-out is an hour away.
TEST(SandboxCalls, ALongCallStopsWhenItsClientHangsUp)
{
    GateServer srv;
    {
	RawClient c;
	ASSERT_TRUE(startAndUse(srv, {"--max-connections", "1"}, "h", {&c}));
	c.request(REQ_QUERY, slowTrim());
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto t0 = Clock::now();
    RawClient d;
    ASSERT_TRUE(loginWhenFree(srv, d, 20000)) << "the slot stayed taken";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ASSERT_EQ(d.request(REQ_INIT_DB, "h") ? d.readPacket().value_or("") : "", "0:\n");
    EXPECT_EQ(queryText(d, "select 7", 10000), "7");
    double before = cpuSeconds(srv.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpuSeconds(srv.pid) - before, 0.2) << "the abandoned call still runs";
    expectCleanStop(srv);
}

// The linear versions answer exactly as SQLite's own functions do: type
// and bytes, errors included, on texts, blobs, numbers, NULLs, UTF-8 and
// malformed UTF-8.
TEST(SandboxCalls, ReplacedFunctionsAnswerAsSqlitesOwn)
{
    const char *exprs[] = {
	"instr('hello world', 'o')", "instr('hello world', 'xyz')", "instr('abc', '')",
	"instr('', 'a')", "instr(NULL, 'a')", "instr('a', NULL)", "instr(12345, 34)",
	"instr(x'00010203', x'0203')", "instr(x'616263', 'c')", "instr('abc', x'63')",
	"instr('été à la plage', 'à')", "instr('ééé', cast(x'a9' as text))",
	"instr(cast(x'a9c3a9' as text), cast(x'a9' as text))", "instr('aaab', 'aab')",
	"instr(cast(x'61006263' as blob), x'0062')", "instr(1.5, '.')",
	"replace('hello world', 'o', '0')", "replace('aaa', 'aa', 'b')", "replace('abc', '', 'x')",
	"replace(123, '', 'x')", "replace('abc', NULL, 'x')", "replace(NULL, 'a', 'x')",
	"replace('abc', 'b', NULL)", "replace('abcabc', 'abc', '')", "replace('été', 'é', 'e')",
	"replace(x'610062', x'00', 'z')", "replace('abc', x'0062', 'z')", "replace(12321, 2, 'two')",
	"replace('', 'a', 'b')", "replace('xyz', 'xyzw', 'q')",
	"trim('  a b  ')", "ltrim('  a b  ')", "rtrim('  a b  ')", "trim('xxaxx', 'x')",
	"trim('abcba', 'ab')", "ltrim('abcba', 'ba')", "rtrim('abcba', 'ab')", "trim('abc', '')",
	"trim(NULL)", "trim('abc', NULL)", "trim(12300, '0')", "trim(x'20612020')",
	"trim('éaé', 'é')", "trim('éaè', 'èé')", "rtrim('aé', cast(x'a9' as text))",
	"ltrim(cast(x'c3a961' as text), cast(x'c361' as text))",
	"ltrim(cast(x'c3a9c3' as text), cast(x'c3a9' as text) || cast(x'c3' as text))",
	"rtrim(cast(x'61c3a9' as text), cast(x'a9' as text) || cast(x'c3a9' as text))",
	"trim(cast(x'c361c3' as text), cast(x'c3' as text))", "ltrim(cast(x'80c38061' as text), cast(x'c380' as text))",
	"trim('€a€', '€')", "trim('😀a😀', '😀')",
	"ltrim(cast(x'c380808080806162' as text), cast(x'c38080808080' as text))",
	"rtrim(cast(x'61c3808080808080' as text), 'x' || cast(x'c3808080808080' as text))",
	"json_patch('{\"a\":1,\"b\":2}', '{\"b\":3,\"c\":4}')", "json_patch('{\"a\":1}', '{\"a\":null}')",
	"json_patch('{\"a\":{\"x\":1}}', '{\"a\":{\"y\":2,\"z\":null}}')", "json_patch('[1,2]', '{\"a\":1}')",
	"json_patch('{\"a\":1}', '[3]')", "json_patch(NULL, '{}')", "json_patch('{}', NULL)",
	"json_array(json_patch('{}', '{\"k\":[1,2]}'))", "json_patch('{\"a\":1, \"a\":2}', '{\"a\":3}')",
	"json_patch('{bad', '{}')",
	// Backslashes through char(92): the protocol's literals take them as
	// escapes of their own.
	"json_patch('{\"a\" : \"x' || char(92) || 'u0041\"}', '{\"b\":\"' || char(92) || 'n\"}')",
	"json_patch('{\"s\":\"a:b\"}', '{\"t\":\"c' || char(92) || '\":d\"}')",
    };
    GateServer srv;
    RawClient c;
    ASSERT_TRUE(startAndUse(srv, {}, "e", {&c}));
    sqlite3 *ref = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &ref), SQLITE_OK);
    for (const char *e : exprs) {
	std::string sql = std::string("select typeof(v) || ':' || hex(v) from (select ") + e + " as v)";
	SCOPED_TRACE(sql);
	sqlite3_stmt *st = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(ref, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
	std::string want;
	if (sqlite3_step(st) == SQLITE_ROW) {
	    want = (const char *) sqlite3_column_text(st, 0);
	} else {
	    want = std::string("ERR: ") + sqlite3_errmsg(ref);
	}
	sqlite3_finalize(st);
	EXPECT_EQ(queryText(c, sql, 10000), want);
    }
    sqlite3_close(ref);
    expectCleanStop(srv);
}

// tempFilesOpen --
//	SQLite's temporary files that process pid has open, wherever they are
//	(SQLite removes each as soon as it has opened it).
static std::vector<std::string>
tempFilesOpen(pid_t pid)
{
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
	return found;
    }
    while (struct dirent *e = readdir(d)) {
	char target[PATH_MAX];
	ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
	if (n > 0) {
	    target[n] = '\0';
	    if (strstr(target, "etilqs_") != nullptr || strstr(target, "(deleted)") != nullptr) {
		found.push_back(target);
	    }
	}
    }
    closedir(d);
    return found;
}

// A reader's distinct set that grows without end went to a file of
// SQLite's in the shared temporary directory at 100 MB/s: it now stays
// in memory under the connection's budget, and fails there.
TEST(SandboxTemp, TemporaryDataIsBoundedByTheConnectionsMemory)
{
    GateServer srv;
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(startReader(srv, {"--connection-memory", "16", "--statement-timeout", "10"}, "tmp", c));
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread watch([&] {
	while (!done && seen.empty()) {
	    seen = tempFilesOpen(srv.pid);
	    std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
    });
    auto t0 = Clock::now();
    std::string got = queryText(c,
				"with recursive c(x) as (select 1 union all select x + 1 from c)"
				" select count(distinct randomblob(1000)) from c",
				40000);
    auto took = Clock::now() - t0;
    done = true;
    watch.join();
    EXPECT_EQ(got.rfind("ERR: Out of memory", 0), 0u) << got;
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(seen, std::vector<std::string>{});
    // A sort and a temporary table within the budget are still fine.
    EXPECT_EQ(queryText(c, "select count(*) from (select x from (with recursive c(x) as (select 1"
			   " union all select x + 1 from c limit 100000) select x from c) order by -x)",
			10000),
	      "100000");
    expectCleanStop(srv);
}

// SQLite counts every journal_mode pragma as a write; without a value it
// only reports, and a read grant may ask it.
TEST(SandboxPragmas, AReadGrantReadsTheJournalMode)
{
    GateServer srv;
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(startReader(srv, {}, "j", c));
    EXPECT_EQ(queryText(c, "pragma journal_mode", 10000), "wal");
    EXPECT_EQ(queryText(c, "pragma main.journal_mode", 10000), "wal");
    EXPECT_EQ(queryText(c, "pragma journal_mode=delete", 10000), "ERR: not authorized: pragma journal_mode");
    EXPECT_EQ(queryText(c, "pragma journal_mode", 10000), "wal");
    expectCleanStop(srv);
}
