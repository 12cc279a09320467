// client_test.cpp --
//
//	msqlgate and the real client library together: what a script's
//	commands do, end to end, on a server of the test's own.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gate_harness.h"
#include "msql.h"

// Runs a server for the test and drives it through the library calls a script would make, mostly
// over the Unix socket and once over TCP. SetUp puts the socket path and port in the environment
// before it connects, because the connect call takes only a host. makeDb and run then build tables
// on the shared sock, and the tests take answers with msqlStoreResult, the fetch calls and
// msqlFreeResult, in that order. msqlErrMsg is one buffer for the whole process, so it is read
// right after the call that failed. TearDown closes the connection, stops the server and then
// searches its log.
class ClientTest : public ::testing::Test {
protected:
    GateServer srv;
    // -1 means there is no connection for TearDown to close, either because SetUp failed early or
    // because the test gave the connection up.
    int sock = -1;

    void SetUp() override {
	std::string why;
	ASSERT_TRUE(srv.start({"--tcp-port", "0"}, &why)) << why;
	// These must be set before msqlConnect, which looks here for the server. Forked children
	// inherit them too.
	setenv("MSQL_UNIX_PORT", srv.socketPath.c_str(), 1);
	setenv("MSQL_TCP_PORT", std::to_string(srv.tcpPort).c_str(), 1);
	sock = msqlConnect(nullptr);
	ASSERT_GE(sock, 0) << msqlErrMsg;
    }

    void TearDown() override {
	// GoogleTest runs TearDown even after a fatal failure in SetUp, so both the connection and the
	// process are checked before use.
	if (sock >= 0) {
	    msqlClose(sock);
	}
	if (srv.pid > 0) {
	    int st = srv.stop(SIGTERM);
	    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << srv.log();
	}
	// The log is searched after the stop so that reports written while the server exits count as
	// well.
	EXPECT_EQ(srv.log().find("Sanitizer"), std::string::npos) << srv.log();
	EXPECT_EQ(srv.log().find("runtime error"), std::string::npos) << srv.log();
    }

    // A failed ASSERT here returns from the helper only; the test that called it goes on. The new
    // database becomes the selected one for sock.
    void makeDb(const char *name) {
	ASSERT_EQ(msqlCreateDB(sock, name), 0) << msqlErrMsg;
	ASSERT_EQ(msqlSelectDB(sock, name), 0) << msqlErrMsg;
    }

    void run(const std::string &sql) {
	ASSERT_EQ(msqlQuery(sock, sql.c_str()), 0) << sql << ": " << msqlErrMsg;
    }
};

// Renders a row for comparison, NULL as "<null>".
static std::vector<std::string>
rowText(m_row row, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
	// A NULL column arrives as a null pointer and an empty text as "", so the two stay distinct. n
	// must not exceed the number of fields in the row.
	v.push_back(row[i] ? row[i] : "<null>");
    }
    return v;
}

TEST_F(ClientTest, TheWholeRoadOfAQuery)
{
    EXPECT_NE(strstr(msqlGetServerInfo(), "msqlgate"), nullptr) << msqlGetServerInfo();
    EXPECT_EQ(msqlGetProtoInfo(), 6);
    makeDb("road");
    run("create table person (id int not null primary key, name char(20) not null,"
	" height real, nick char(10))");
    run("insert into person values (1, 'Ann', 1.62, 'annie')");
    // Bob starts with a NULL height that the update turns into 1.75, and his empty nick must come
    // back as "", not as NULL.
    run("insert into person values (2, 'Bob', NULL, '')");
    run("insert into person values (3, 'Cy', 1.80, NULL)");
    run("update person set height = 1.75 where id = 2");
    run("delete from person where id = 3");
    // A statement without fields leaves no result to take.
    EXPECT_EQ(msqlStoreResult(), nullptr);

    run("select id, name, height, nick from person order by id");
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 2);
    EXPECT_EQ(res->numFields, 4);
    m_row row = msqlFetchRow(res);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(rowText(row, 4), (std::vector<std::string>{"1", "Ann", "1.62", "annie"}));
    row = msqlFetchRow(res);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(rowText(row, 4), (std::vector<std::string>{"2", "Bob", "1.75", ""}));
    EXPECT_EQ(msqlFetchRow(res), nullptr);
    // The stored result can be rewound even after a fetch has run off its end, so the next fetch
    // gives the first row again.
    msqlDataSeek(res, 0);
    EXPECT_STREQ(msqlFetchRow(res)[1], "Ann");

    // Flags add up: 1 for not null and 2 for primary key, so id has 3 and name has 1. Length is 4
    // for an int, 8 for a real and N for char(N).
    struct {
	const char *name;
	int type, length, flags;
    } expect[] = {
	{"id", 1, 4, 3}, {"name", 2, 20, 1}, {"height", 3, 8, 0}, {"nick", 2, 10, 0},
    };
    for (auto &e : expect) {
	// Fields have a cursor of their own, which the row fetches and the seek above did not move. It
	// ends with a null pointer after the fourth field.
	m_field *f = msqlFetchField(res);
	ASSERT_NE(f, nullptr) << e.name;
	EXPECT_STREQ(f->name, e.name);
	EXPECT_STREQ(f->table, "person");
	EXPECT_EQ(f->type, e.type) << e.name;
	EXPECT_EQ(f->length, e.length) << e.name;
	EXPECT_EQ(f->flags, e.flags) << e.name;
    }
    EXPECT_EQ(msqlFetchField(res), nullptr);
    msqlFreeResult(res);
}

TEST_F(ClientTest, NullsAndEmptyTexts)
{
    makeDb("nulls");
    run("create table t (n int, k int, v char(5))");
    run("insert into t values (1, 1, NULL)");
    run("insert into t values (2, 2, '')");
    run("insert into t values (3, NULL, 'x')");
    // n is there only to fix the order, since sorting by k would move the row whose k is NULL.
    run("select k, v from t order by n");
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    // The initializers run left to right, so r1 to r3 are rows 1 to 3. The pointers belong to res
    // and are used before it is freed.
    m_row r1 = msqlFetchRow(res), r2 = msqlFetchRow(res), r3 = msqlFetchRow(res);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r1[1], nullptr);
    ASSERT_NE(r2[1], nullptr);
    EXPECT_STREQ(r2[1], "");
    EXPECT_EQ(r3[0], nullptr);
    msqlFreeResult(res);
}

TEST_F(ClientTest, CatalogListings)
{
    makeDb("cat");
    run("create table b (x int not null primary key, y char(7))");
    run("create table a (z real)");
    m_result *dbs = msqlListDBs(sock);
    ASSERT_NE(dbs, nullptr) << msqlErrMsg;
    ASSERT_EQ(dbs->numRows, 1);
    EXPECT_STREQ(msqlFetchRow(dbs)[0], "cat");
    msqlFreeResult(dbs);

    m_result *tables = msqlListTables(sock);
    ASSERT_NE(tables, nullptr) << msqlErrMsg;
    ASSERT_EQ(tables->numRows, 2);
    // b was created first, yet a is listed first: the listing is sorted by name.
    EXPECT_STREQ(msqlFetchRow(tables)[0], "a");
    EXPECT_STREQ(msqlFetchRow(tables)[0], "b");
    msqlFreeResult(tables);

    m_result *fields = msqlListFields(sock, "b");
    ASSERT_NE(fields, nullptr) << msqlErrMsg;
    // A field listing carries descriptions only, which is why it has two fields but no rows.
    EXPECT_EQ(fields->numRows, 0);
    ASSERT_EQ(fields->numFields, 2);
    m_field *x = msqlFetchField(fields), *y = msqlFetchField(fields);
    EXPECT_STREQ(x->name, "x");
    EXPECT_STREQ(x->table, "b");
    EXPECT_EQ(x->flags, 3);
    EXPECT_STREQ(y->name, "y");
    EXPECT_EQ(y->type, 2);
    EXPECT_EQ(y->length, 7);
    EXPECT_EQ(y->flags, 0);
    msqlFreeResult(fields);

    EXPECT_EQ(msqlListFields(sock, "nosuch"), nullptr);
    EXPECT_NE(strstr(msqlErrMsg, "nosuch"), nullptr) << msqlErrMsg;
}

// Error replies reach msqlErrMsg and leave the connection open.
TEST_F(ClientTest, ErrorRepliesKeepTheConnection)
{
    // This has to come before makeDb, while the connection has no database selected.
    EXPECT_EQ(msqlQuery(sock, "select 1"), -1);
    EXPECT_NE(strstr(msqlErrMsg, "No database selected"), nullptr) << msqlErrMsg;
    EXPECT_EQ(msqlSelectDB(sock, "missing"), -1);
    EXPECT_NE(strstr(msqlErrMsg, "missing"), nullptr) << msqlErrMsg;
    EXPECT_EQ(msqlSelectDB(sock, "../etc"), -1);
    EXPECT_EQ(msqlCreateDB(sock, "a/b"), -1);
    makeDb("errs");
    EXPECT_EQ(msqlQuery(sock, "selec nothing"), -1);
    EXPECT_NE(strstr(msqlErrMsg, "syntax error"), nullptr) << msqlErrMsg;
    EXPECT_EQ(msqlQuery(sock, "select 1; select 2"), -1);
    EXPECT_EQ(msqlCreateDB(sock, "errs"), -1);
    EXPECT_EQ(msqlDropDB(sock, "never_made"), -1);
    // The first query failed for want of a database, so success here shows that errs is still
    // selected after the errors, not just that the connection is open.
    run("select 7");
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(msqlFetchRow(res)[0], "7");
    msqlFreeResult(res);
}

TEST_F(ClientTest, AdministrationRequests)
{
    ASSERT_EQ(msqlCreateDB(sock, "gone"), 0) << msqlErrMsg;
    EXPECT_EQ(msqlDropDB(sock, "gone"), 0) << msqlErrMsg;
    EXPECT_EQ(msqlSelectDB(sock, "gone"), -1);
    EXPECT_EQ(msqlReloadAcls(sock), 0) << msqlErrMsg;

    // Over TCP nobody may administer, whoever they say they are.
    int tcp = msqlConnect("127.0.0.1");
    ASSERT_GE(tcp, 0) << msqlErrMsg;
    // The same request succeeded over the Unix socket above; only the way of connecting differs.
    EXPECT_EQ(msqlCreateDB(tcp, "remote"), -1);
    EXPECT_NE(strstr(msqlErrMsg, "Permission denied"), nullptr) << msqlErrMsg;
    EXPECT_EQ(msqlShutdown(tcp), -1);
    msqlClose(tcp);

    EXPECT_EQ(msqlShutdown(sock), 0) << msqlErrMsg;
    // The server must be gone before the next query, which expects to find the connection dead.
    int st = srv.waitExit(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(msqlQuery(sock, "select 1"), -1);
    EXPECT_STREQ(msqlErrMsg, "MSQL server has gone away");
    // Otherwise TearDown would close the same descriptor a second time.
    sock = -1;  // closed by the library
}

// 50 client processes at once (the library serves one exchange at a time
// per process), each a bounded loop; every row is accounted for.
TEST_F(ClientTest, FiftyConcurrentClientProcesses)
{
    makeDb("many");
    run("create table t (client int, seq int, primary key (client, seq))");
    const int clients = 50, rows = 10;
    std::vector<pid_t> kids;
    for (int k = 0; k < clients; k++) {
	pid_t p = fork();
	if (p == 0) {
	    // The child opens a connection of its own; using the inherited sock would mix its traffic
	    // with that of the other processes.
	    int s = msqlConnect(nullptr);
	    if (s < 0 || msqlSelectDB(s, "many") != 0) {
		// _exit keeps the child from returning into GoogleTest and running TearDown, which would
		// stop the server under its siblings. The codes 2 to 5 tell which step failed.
		_exit(2);
	    }
	    for (int i = 0; i < rows; i++) {
		std::string ins = "insert into t values (" + std::to_string(k) + ", " + std::to_string(i) + ")";
		if (msqlQuery(s, ins.c_str()) != 0) {
		    _exit(3);
		}
		std::string sel = "select seq from t where client = " + std::to_string(k);
		if (msqlQuery(s, sel.c_str()) != 0) {
		    _exit(4);
		}
		m_result *res = msqlStoreResult();
		// After insert i the client must see exactly its own i + 1 rows, from 1 up to 10. The
		// check is made before res is freed because it reads from it.
		bool ok = res && res->numRows == i + 1;
		msqlFreeResult(res);
		if (!ok) {
		    _exit(5);
		}
	    }
	    msqlClose(s);
	    _exit(0);
	}
	ASSERT_GT(p, 0);
	kids.push_back(p);
    }
    // One deadline serves all the children, so the whole wait is bounded at about a minute rather
    // than a minute for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t p : kids) {
	int st = -1;
	while (waitpid(p, &st, WNOHANG) == 0) {
	    if (std::chrono::steady_clock::now() > deadline) {
		kill(p, SIGKILL);
		// The killed child is still reaped, and its status is now that of a signal, so the check
		// below reports it as a failure.
		waitpid(p, &st, 0);
		break;
	    }
	    std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client exit " << st;
    }
    // 50 clients with 10 rows make 500 rows, and seq 0 to 9 sums to 45 per client, or 2250 in
    // total. A lost or doubled row would upset these figures.
    run("select count(*), count(distinct client), sum(seq) from t");
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(rowText(msqlFetchRow(res), 3),
	      (std::vector<std::string>{"500", "50", std::to_string(50 * 45)}));
    msqlFreeResult(res);
}
