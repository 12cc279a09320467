// sandbox_test.cpp --
//
//	msqlgate against hostile SQL and hostile clients: what an attacker's
//	statement gets back, what it leaves behind, and that every other
//	client is still served while and after it runs.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <sqlite3.h>
#include <sstream>
#include <thread>

#include "gate_fixture.h"

using Clock = std::chrono::steady_clock;

class SandboxTest : public GateTest {
protected:
    // Served with an access list from the start, so that grants can be
    // changed by reloading it.
    void SetUp() override {
	srv.writeAcl("* " + myUserName() + " rw local\n");
	startServer({"--acl", srv.aclPath});
    }

    // A second client that must be served whatever the first one did.
    void expectOthersServed() {
	RawClient other;
	open(other);
	ASSERT_EQ(status(other, REQ_INIT_DB, "d"), "");
	Result r = query(other, "select count(*), sum(length(v)) from t");
	EXPECT_EQ(r.error, "");
	if (r.error.empty()) {
	    EXPECT_EQ(r.rows.records, (std::vector<Values>{V({"3", "9"})}));
	}
	EXPECT_EQ(exec(other, "insert into t values (100, 'new')"), "");
	EXPECT_EQ(exec(other, "delete from t where k = 100"), "");
	Result mode = query(other, "pragma journal_mode");
	EXPECT_EQ(mode.rows.records, (std::vector<Values>{V({"wal"})}));
	Result sync = query(other, "pragma synchronous");
	EXPECT_EQ(sync.rows.records, (std::vector<Values>{V({"2"})}));
    }

    // A database d with a table t of three rows, and the access list
    // giving this user rw on d through the local socket; "ro" is d's
    // read-only twin reached under the same name.
    void seed(RawClient &c) {
	useNewDb(c, "d");
	ASSERT_EQ(exec(c, "create table t (k int primary key, v char(10))"), "");
	ASSERT_EQ(exec(c, "insert into t values (1, 'one'), (2, 'two'), (3, 'six')"), "");
    }
};

// Each attack, sent by a writer or by a read-only user: the error reply
// it must get, and then the server must go on serving everybody with
// its settings untouched.
TEST_F(SandboxTest, AttacksGetAnErrorReplyAndChangeNothing)
{
    struct Attack {
	const char *sql;
	bool readOnly;            // sent under a read-only grant
	const char *expect;       // part of the error text
    } attacks[] = {
	// A tokenizer registered by address, and the address of a built-in.
	{"select fts3_tokenizer('x', x'4141414141414141')", false, "not authorized"},
	{"select hex(fts3_tokenizer('simple'))", true, "not authorized"},
	{"create virtual table v using fts3(c, tokenize=x)", false, "not authorized"},
	{"create virtual table v using fts4(c)", false, "not authorized"},
	// Process-wide settings, also hidden behind a refused second statement.
	{"pragma hard_heap_limit=10000", true, "not authorized"},
	{"pragma hard_heap_limit=10000", false, "not authorized"},
	{"select 1; pragma hard_heap_limit=10000", true, "one statement"},
	{"pragma soft_heap_limit=10000", true, "not authorized"},
	{"pragma temp_store_directory='/tmp'", true, "not authorized"},
	{"pragma temp_store=memory", false, "not authorized"},
	// The database's durability.
	{"pragma journal_mode=MEMORY", false, "not authorized"},
	{"pragma main.journal_mode=off", false, "not authorized"},
	{"pragma synchronous=OFF", false, "not authorized"},
	{"pragma locking_mode=EXCLUSIVE", false, "not authorized"},
	{"pragma writable_schema=1", false, "not authorized"},
	{"pragma trusted_schema=1", false, "not authorized"},
	{"pragma cache_size=-100000000", false, "not authorized"},
	{"pragma mmap_size=1000000000", false, "not authorized"},
	// Values too large for any reply.
	{"select length(randomblob(1e9))", true, "Value too large"},
	{"select length(replace(printf('%.*c', 900000, 'x'), 'x', 'xxxxxxxxx'))", true, "Value too large"},
	{"select length(zeroblob(2000000000))", true, "Value too large"},
	// Files, extensions and code beyond the tables.
	{"select load_extension('/tmp/x.so')", false, "not authorized"},
	{"attach '/tmp/x.db' as x", false, "not authorized"},
	{"vacuum", false, "not authorized"},
	{"create trigger tr after insert on t begin delete from t; end", false, "not authorized"},
	// A read-only grant writes nothing and takes no write lock.
	{"insert into t values (9, 'nine')", true, "Write access to database d denied"},
	{"pragma user_version = 3", true, "denied"},
	{"begin immediate", true, "Write access to database d denied"},
	{"begin exclusive", true, "Write access to database d denied"},
    };
    std::string me = myUserName();
    RawClient setup;
    open(setup);
    seed(setup);
    for (const Attack &a : attacks) {
	SCOPED_TRACE(a.sql);
	srv.writeAcl(std::string("d ") + me + (a.readOnly ? " r" : " rw") + " local\n");
	ASSERT_EQ(status(setup, REQ_RELOAD_ACL), "");
	RawClient attacker;
	open(attacker);
	ASSERT_EQ(status(attacker, REQ_INIT_DB, "d"), "");
	// The error may come instead of the header or end the row stream.
	Result r = query(attacker, a.sql);
	EXPECT_NE(r.error.find(a.expect), std::string::npos) << r.error;
	srv.writeAcl("d " + me + " rw local\n");
	ASSERT_EQ(status(setup, REQ_RELOAD_ACL), "");
	expectOthersServed();
	// The attacker's own connection is still usable too.
	EXPECT_EQ(query(attacker, "select 1").error, "");
    }
}

// printf refuses widths and precisions beyond the value limit (SQLite's
// own would repeat a %c for seconds inside one step, out of reach of any
// time-out), and otherwise formats exactly as SQLite's own printf does.
TEST_F(SandboxTest, PrintfIsBoundedAndFormatsAsSqliteDoes)
{
    RawClient c;
    open(c);
    seed(c);
    for (const char *sql : {"select printf('%.*c', 1e9, 'x')", "select format('%.*c', 1e8, 'x')",
			    "select printf('%*d', 2000000, 5)", "select printf('%.2000000s', 'x')",
			    "select length(replace(printf('%.*c', 1e8, 'x'), 'x', 'xxxxxxxxx'))"}) {
	auto t0 = Clock::now();
	Result r = query(c, sql);
	EXPECT_NE(r.error.find("Value too large"), std::string::npos) << sql << ": " << r.error;
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << sql;
    }
    const char *formats[] = {
	"printf('%d|%5d|%-5d|%05d|%+d|% d', 42, 42, 42, 42, 42, 42)",
	"printf('%i %x %X %o %u', -7, 255, 255, 8, 9)",
	"printf('%lld %ld', 9007199254740993, 3)",
	"printf('%.3f|%e|%E|%g|%G|%10.2f|%-10.1f|', 3.14159, 31415.9, 0.000031, 1e20, 1e-20, 2.5, 2.5)",
	"printf('%s|%.2s|%6s|%-6s|%z', 'abc', 'abc', 'abc', 'abc', 'zz')",
	"printf('%q|%Q|%w|%Q', 'it''s', 'it''s', 'a\"b', NULL)",
	"printf('%c|%5c|%-5c|%.3c|%4.2c|%c', 'xyz', 'x', 'x', 'ab', 'é', '')",
	"printf('%%|%,d|%!.3g|%#x', 1234567, 2.0, 255)",
	"printf('%*d|%-*d|%.*f|%*.*s', 6, 1, 6, 1, 2, 3.14159, 5, 2, 'abcdef')",
	"printf('%d %s %f', NULL, NULL, NULL)",
	"printf('%s and %d')",
	"printf('before %y after', 1)",
	"printf('plain')",
	"printf(NULL)",
	"format('%s=%d', 'k', 7)",
	"printf('%.*c', 30, 'é')",
    };
    sqlite3 *ref = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &ref), SQLITE_OK);
    for (const char *f : formats) {
	std::string sql = std::string("select ") + f;
	sqlite3_stmt *st = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(ref, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
	ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
	const char *want = (const char *) sqlite3_column_text(st, 0);
	std::optional<std::string> expect = want ? std::optional<std::string>(want) : std::nullopt;
	sqlite3_finalize(st);
	Result r = query(c, sql);
	EXPECT_EQ(r.error, "") << sql;
	EXPECT_EQ(r.rows.records, (std::vector<Values>{Values{expect}})) << sql;
    }
    sqlite3_close(ref);
    expectOthersServed();
}

// Memory: one client over its budget fails its own statement only.
TEST(SandboxMemory, AClientOverItsBudgetFailsAloneAndRecovers)
{
    for (auto &opts : std::vector<std::vector<std::string>>{
	     {"--connection-memory", "8"}, {"--server-memory", "16"}}) {
	SCOPED_TRACE(opts[0]);
	GateServer srv;
	RawClient a, b;
	ASSERT_TRUE(startAndUse(srv, opts, "m", {&a, &b}));
	// Forty values just under the length limit, all held in one row.
	std::string sql = "select length(x) from (select ";
	for (int i = 0; i < 40; i++) {
	    sql += (i ? ", " : "") + std::string("randomblob(900000) as c") + std::to_string(i);
	}
	sql += ", 1 as x)";
	a.request(REQ_QUERY, sql);
	auto reply = a.readPacket();
	ASSERT_TRUE(reply);
	EXPECT_NE(errorText(*reply).value_or("").find("Out of memory"), std::string::npos) << *reply;
	// The other client was never touched, and the first one recovers.
	for (RawClient *c : {&b, &a}) {
	    c->request(REQ_QUERY, "select length(randomblob(500000))");
	    ASSERT_EQ(c->readPacket().value_or(""), "0:1\n");
	    Stream rows = c->readStream(1);
	    EXPECT_EQ(rows.records, (std::vector<Values>{V({"500000"})}));
	    c->readStream(6);
	}
	expectCleanStop(srv);
    }
}

// Statements end with their bound or with their client.
TEST(SandboxTime, AStatementPastItsTimeOutIsInterrupted)
{
    GateServer srv;
    RawClient c;
    ASSERT_TRUE(startAndUse(srv, {"--statement-timeout", "1"}, "s", {&c}));
    auto t0 = Clock::now();
    c.request(REQ_QUERY, "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n");
    auto reply = c.readPacket(30000);
    ASSERT_TRUE(reply);
    EXPECT_NE(errorText(*reply).value_or("").find("Statement time-out"), std::string::npos) << *reply;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    c.request(REQ_QUERY, "select 2");
    EXPECT_EQ(c.readPacket().value_or(""), "0:1\n");
    expectCleanStop(srv);
}

TEST(SandboxTime, AStatementDiesWithItsClient)
{
    GateServer srv;
    {
	RawClient c;
	ASSERT_TRUE(startAndUse(srv, {"--max-connections", "1"}, "g", {&c}));
	c.request(REQ_QUERY, "create table t (i int)");
	ASSERT_EQ(c.readPacket().value_or(""), "0:0\n");
	// Endless, and holding the write lock while the log grows.
	c.request(REQ_QUERY, "insert into t with recursive n(i) as (select 1 union all"
			     " select i + 1 from n) select i from n");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The client has gone: its slot, its core and its lock come back.
    RawClient d;
    ASSERT_TRUE(loginWhenFree(srv, d, 20000)) << "the slot stayed taken";
    d.request(REQ_INIT_DB, "g");
    ASSERT_EQ(d.readPacket().value_or(""), "0:\n");
    d.request(REQ_QUERY, "insert into t values (-1)");
    EXPECT_EQ(d.readPacket().value_or(""), "1:0\n");
    d.request(REQ_QUERY, "select count(*) from t");
    EXPECT_EQ(d.readPacket().value_or(""), "0:1\n");
    // Rolled back whole: only the row just inserted.
    EXPECT_EQ(d.readStream(1).records, (std::vector<Values>{V({"1"})}));
    d.readStream(6);
    double before = cpuSeconds(srv.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpuSeconds(srv.pid) - before, 0.2) << "the abandoned statement still runs";
    expectCleanStop(srv);
}

// A writer whose client reads its reply slowly holds the write lock for
// no longer than the reply deadline; its statement is undone.
TEST(SandboxTime, ASlowReaderCannotHoldTheWriteLock)
{
    GateServer srv;
    RawClient a, b;
    ASSERT_TRUE(startAndUse(srv, {"--write-reply-timeout", "1"}, "w", {&a, &b}));
    a.request(REQ_QUERY, "create table t (k int, v text)");
    ASSERT_EQ(a.readPacket().value_or(""), "0:0\n");
    a.request(REQ_QUERY, "insert into t with recursive n(i) as (select 1 union all select i + 1"
			 " from n where i < 300) select i, printf('%.*c', 30000, 'v') from n");
    ASSERT_EQ(a.readPacket().value_or(""), "300:0\n");
    // Nine megabytes of reply that a never reads.
    a.request(REQ_QUERY, "update t set k = k + 1000 returning v");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    b.request(REQ_QUERY, "insert into t values (0, 'b')");
    EXPECT_EQ(b.readPacket(20000).value_or(""), "1:0\n");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
    EXPECT_NE(srv.log().find("reply not taken within 1 seconds"), std::string::npos) << srv.log();
    b.request(REQ_QUERY, "select max(k) from t");
    ASSERT_EQ(b.readPacket().value_or(""), "0:1\n");
    EXPECT_EQ(b.readStream(1).records, (std::vector<Values>{V({"300"})}));
    b.readStream(6);
    expectCleanStop(srv);
}

// Idle connections: one inside an open transaction goes sooner.
TEST(SandboxIdle, AnIdleOpenTransactionTimesOut)
{
    GateServer srv;
    RawClient a, b;
    ASSERT_TRUE(startAndUse(srv, {"--idle-transaction-timeout", "1", "--idle-timeout", "60"}, "i", {&a, &b}));
    a.request(REQ_QUERY, "begin");
    ASSERT_EQ(a.readPacket().value_or(""), "0:0\n");
    a.request(REQ_QUERY, "select count(*) from sqlite_schema");
    ASSERT_EQ(a.readPacket().value_or(""), "0:1\n");
    a.readStream(1);
    a.readStream(6);
    EXPECT_TRUE(a.closedByPeer(6000));
    // Outside a transaction the longer time-out applies.
    EXPECT_FALSE(b.closedByPeer(2500));
    expectCleanStop(srv);
}

// Caps per local user and per remote address, whatever name is claimed.
TEST(SandboxCaps, ConnectionsPerPeerAreCapped)
{
    GateServer srv;
    std::string why;
    ASSERT_TRUE(srv.start({"--max-per-user", "2", "--max-per-address", "2", "--tcp-port", "0"}, &why))
	    << why;
    struct {
	bool tcp;
	const char *refusal;
    } kinds[] = {
	{false, "Too many connections from this user"},
	{true, "Too many connections from this address"},
    };
    for (auto &k : kinds) {
	RawClient c[3];
	for (int i = 0; i < 2; i++) {
	    ASSERT_TRUE(k.tcp ? c[i].connectTcp(srv.tcpPort) : c[i].connectUnix(srv.socketPath));
	    ASSERT_EQ(c[i].login(k.tcp ? "name" + std::to_string(i) : myUserName()), "0:\n");
	}
	ASSERT_TRUE(k.tcp ? c[2].connectTcp(srv.tcpPort) : c[2].connectUnix(srv.socketPath));
	auto r = c[2].readPacket();
	ASSERT_TRUE(r);
	EXPECT_EQ(errorText(*r).value_or(""), k.refusal);
	EXPECT_TRUE(c[2].closedByPeer());
    }
    // The slots of the clients gone are free again.
    bool in = false;
    for (int i = 0; i < 100 && !in; i++) {
	RawClient c1, c2;
	ASSERT_TRUE(c1.connectUnix(srv.socketPath));
	ASSERT_TRUE(c2.connectUnix(srv.socketPath));
	in = c1.login(myUserName()) == "0:\n" && c2.login(myUserName()) == "0:\n";
	if (!in) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
    }
    EXPECT_TRUE(in);
    expectCleanStop(srv);
}

// Out of descriptors, the accept loop backs off instead of spinning, and
// serves again once descriptors are free.
TEST(SandboxCaps, RunningOutOfDescriptorsDoesNotSpin)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 32;
    GateServer srv;
    std::string why;
    // The server inherits the low limit; this process gets its own back.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool started = srv.start({}, &why);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started) << why;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; i++) {
	clients.push_back(std::make_unique<RawClient>());
	ASSERT_TRUE(clients.back()->connectUnix(srv.socketPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double before = cpuSeconds(srv.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuSeconds(srv.pid) - before, 0.3) << "the accept loop spins";
    clients.clear();
    bool in = false;
    for (int i = 0; i < 200 && !in; i++) {
	RawClient c;
	ASSERT_TRUE(c.connectUnix(srv.socketPath)) << srv.log();
	in = c.login(myUserName()) == "0:\n";
	if (!in) {
	    std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
    }
    EXPECT_TRUE(in);
    EXPECT_NE(srv.log().find("out of file descriptors"), std::string::npos);
    expectCleanStop(srv);
}

// Names too long for a field description get an error reply, as an
// over-long row does; the connection stays in step.
TEST_F(SandboxTest, OverlongNamesEndTheFieldStreamWithAnError)
{
    RawClient c;
    open(c);
    useNewDb(c, "n");
    std::string col(30000, 'c'), tab(30000, 't');
    ASSERT_EQ(exec(c, "create table t (x int)"), "");
    ASSERT_EQ(exec(c, "alter table t rename column x to \"" + col + "\""), "");
    ASSERT_EQ(exec(c, "alter table t rename to \"" + tab + "\""), "");
    ASSERT_EQ(exec(c, "insert into \"" + tab + "\" values (1)"), "");
    c.request(REQ_QUERY, "select * from \"" + tab + "\"");
    ASSERT_EQ(c.readPacket().value_or(""), "0:1\n");
    EXPECT_EQ(c.readStream(1).records, (std::vector<Values>{V({"1"})}));
    Stream fields = c.readStream(6);
    EXPECT_TRUE(fields.error);
    EXPECT_NE(fields.message.find("too large"), std::string::npos) << fields.message;
    c.request(REQ_FIELD_LIST, tab);
    fields = c.readStream(6);
    EXPECT_TRUE(fields.error);
    EXPECT_NE(fields.message.find("too large"), std::string::npos) << fields.message;
    Result r = query(c, "select 5");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows.records, (std::vector<Values>{V({"5"})}));
}

// The changed-row count belongs to the statement that is answered.
TEST_F(SandboxTest, StatementsThatChangeNoRowsAnnounceNone)
{
    RawClient c;
    open(c);
    useNewDb(c, "ch");
    auto header = [&](const std::string &sql) {
	c.request(REQ_QUERY, sql);
	return c.readPacket().value_or("<none>");
    };
    ASSERT_EQ(header("create table t (i int)"), "0:0\n");
    struct {
	const char *sql;
	const char *header;
    } cases[] = {
	{"insert into t values (1), (2), (3), (4), (5)", "5:0\n"},
	{"create table u (i int)", "0:0\n"},
	{"pragma user_version = 7", "0:0\n"},
	{"begin", "0:0\n"},
	{"update t set i = i + 1 where i > 3", "2:0\n"},
	{"commit", "0:0\n"},
	{"create index ti on t (i)", "0:0\n"},
	{"update t set i = 0 where i > 100", "0:0\n"},
	{"drop table u", "0:0\n"},
	{"delete from t", "5:0\n"},
	{"drop index ti", "0:0\n"},
    };
    for (auto &k : cases) {
	EXPECT_EQ(header(k.sql), k.header) << k.sql;
    }
}

// The socket in the way is named with its owner.
TEST(SandboxSocket, ASocketInTheWaySaysWhoseItIs)
{
    GateServer first;
    std::string why;
    ASSERT_TRUE(first.start({}, &why)) << why;
    // Someone else's listening socket at the same path.
    bool root = geteuid() == 0;
    if (root) {
	ASSERT_EQ(chown(first.socketPath.c_str(), 65534, 65534), 0);
    }
    GateServer second;
    std::string err;
    int st = second.runOnce(second.args({"--socket", first.socketPath}), &err);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(err.find("already running"), std::string::npos) << err;
    EXPECT_NE(err.find(root ? "(uid 65534)" : "(uid " + std::to_string(geteuid()) + ")"), std::string::npos)
	    << err;
    EXPECT_EQ(err.find("not this user's") != std::string::npos, root) << err;
    if (root) {
	ASSERT_EQ(chown(first.socketPath.c_str(), 0, 0), 0);
    }
    expectCleanStop(first);
}
