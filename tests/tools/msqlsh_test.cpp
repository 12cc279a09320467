// msqlsh_test.cpp --
//
//	The terminal monitor against a msqlgate of its own: the output
//	formats, exit statuses and error messages of -e, -f and standard
//	input, the administration options, and an interactive session on a
//	pseudo-terminal (prompt, a table, Ctrl-C, history kept across two
//	sessions).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "gate_fixture.h"

namespace {

struct ShRun {
    int status = -1;
    std::string out, err;
};

// Runs msqlsh with args and the given standard input; bounded.
ShRun
msqlsh(const GateServer &srv, const std::vector<std::string> &args, const std::string &input = "")
{
    std::string dir = srv.dir;
    std::string inPath = dir + "/sh.in", outPath = dir + "/sh.out", errPath = dir + "/sh.err";
    std::ofstream(inPath) << input;
    pid_t p = fork();
    if (p == 0) {
	setenv("MSQL_UNIX_PORT", srv.socketPath.c_str(), 1);
	int in = open(inPath.c_str(), O_RDONLY);
	int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	dup2(in, 0);
	dup2(out, 1);
	dup2(err, 2);
	std::vector<char *> argv = {const_cast<char *>(MSQLSH_PATH)};
	for (auto &a : args) {
	    argv.push_back(const_cast<char *>(a.c_str()));
	}
	argv.push_back(nullptr);
	execv(argv[0], argv.data());
	_exit(127);
    }
    ShRun r;
    for (int i = 0; i < 1000; i++) {
	if (waitpid(p, &r.status, WNOHANG) == p) {
	    break;
	}
	if (i == 999) {
	    kill(p, SIGKILL);
	    waitpid(p, &r.status, 0);
	}
	usleep(10000);
    }
    auto slurp = [](const std::string &path) {
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

int
exitCode(const ShRun &r)
{
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

class Msqlsh : public GateTest {
protected:
    void SetUp() override {
	GateTest::SetUp();
	RawClient c;
	open(c);
	useNewDb(c, "shop");
	for (const char *sql : {"create table t (id int not null primary key, s char(12), r real)",
				"insert into t values (1, 'plain', 1.5)",
				"insert into t values (2, '', NULL)",
				"insert into t values (3, NULL, 2.0)",
				"insert into t values (4, 'a,b \"q\"', 0.1)"}) {
	    ASSERT_EQ(exec(c, sql), "") << sql;
	}
    }
};

TEST_F(Msqlsh, EachFormatShowsNullApartFromAnEmptyText)
{
    const std::string q = "select id, s from t where id < 5 order by id";
    struct {
	const char *option;
	const char *out;
    } cases[] = {
	{"--no-timing",
	 "+----+---------+\n"
	 "| id | s       |\n"
	 "+----+---------+\n"
	 "| 1  | plain   |\n"
	 "| 2  |         |\n"
	 "| 3  | NULL    |\n"
	 "| 4  | a,b \"q\" |\n"
	 "+----+---------+\n"
	 "4 rows\n"},
	{"--csv", "id,s\n1,plain\n2,\"\"\n3,\n4,\"a,b \"\"q\"\"\"\n"},
	{"--tsv", "id\ts\n1\tplain\n2\t\n3\t\n4\ta,b \"q\"\n"},
	{"--lines", "id = 1\ns = plain\n\nid = 2\ns = \n\nid = 3\ns = NULL\n\nid = 4\ns = a,b \"q\"\n\n"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, {k.option, "shop", "-e", q});
	EXPECT_EQ(exitCode(r), 0) << k.option << r.err;
	EXPECT_EQ(r.out, k.out) << k.option;
	EXPECT_EQ(r.err, "") << k.option;
    }
}

TEST_F(Msqlsh, TheFirstErrorStopsAndNamesWhereItWas)
{
    std::string file = srv.dir + "/script.sql";
    std::ofstream(file) << "insert into t values (10, 'ten', 1.0);\n"
			   "-- a comment; with a semicolon\n"
			   "insert into t\n  values (11, 'it\\'s', 1.0);\n"
			   "insert into nowhere values (1);\n"
			   "insert into t values (12, 'twelve', 1.0);\n";
    struct {
	std::vector<std::string> args;
	int status;
	const char *err;          // part of standard error
	const char *count;        // rows with id >= 10 afterwards
    } cases[] = {
	{{"shop", "-f", file}, 1, "script.sql:5: ", "2"},
	{{"shop", "--continue", "-f", file}, 1, "script.sql:5: ", "3"},
	{{"shop", "-e", "select nosuch from t"}, 1, "-e:1: ", "3"},
	{{"nosuchdb", "-e", "select 1"}, 1, "nosuchdb", "3"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args);
	EXPECT_EQ(exitCode(r), k.status) << k.args.back() << "\n" << r.out << r.err;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
	ShRun n = msqlsh(srv, {"--csv", "shop", "-e", "select count(*) from t where id >= 10"});
	EXPECT_EQ(n.out, std::string("count(*)\n") + k.count + "\n") << k.args.back();
    }
    // The quoted text went in as one backslash-free apostrophe.
    ShRun r = msqlsh(srv, {"--csv", "shop", "-e", "select s from t where id = 11"});
    EXPECT_EQ(r.out, "s\nit's\n");
}

TEST_F(Msqlsh, StatementsOnStandardInput)
{
    ShRun r = msqlsh(srv, {"--csv", "shop"}, "select count(*) from t;\nselect id from t where id = 1\\g\nselect 2\n");
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out, "count(*)\n4\nid\n1\n2\n2\n");
    r = msqlsh(srv, {"shop"}, "select 1;\nselect nosuch from t;\nselect 3;\n");
    EXPECT_EQ(exitCode(r), 1);
    EXPECT_NE(r.err.find("stdin:2: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("| 3 "), std::string::npos) << "ran past the error:\n" << r.out;
}

TEST_F(Msqlsh, AdministrationReportsTheServersErrors)
{
    struct {
	std::vector<std::string> args;
	int status;
	const char *out, *err;
    } cases[] = {
	{{"--create", "made"}, 0, "", ""},
	{{"--create", "made"}, 1, "", "already exists"},
	{{"--drop", "made"}, 1, "", "without asking"},
	{{"--drop", "made", "--force"}, 0, "", ""},
	{{"--drop", "made", "--force"}, 1, "", "doesn't exist"},
	{{"--reload"}, 0, "", ""},
	{{"--info"}, 0, "protocol: 6", ""},
	{{"--bogus"}, 2, "", "unknown option --bogus"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args);
	EXPECT_EQ(exitCode(r), k.status) << k.args[0] << " " << r.err;
	EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
    ShRun r = msqlsh(srv, {"--shutdown"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(srv.waitExit(10000), 0);
}

// A pseudo-terminal session: what the user types, and what comes back.
struct Terminal {
    int fd = -1;
    pid_t pid = -1;
    std::string seen;
    size_t cursor = 0;            // where the next waitFor looks from

    void start(const GateServer &srv, const std::string &history) {
	pid = forkpty(&fd, nullptr, nullptr, nullptr);
	if (pid == 0) {
	    setenv("MSQL_UNIX_PORT", srv.socketPath.c_str(), 1);
	    setenv("MSQLSH_HISTORY", history.c_str(), 1);
	    setenv("TERM", "dumb", 1);
	    execl(MSQLSH_PATH, MSQLSH_PATH, "shop", (char *) nullptr);
	    _exit(127);
	}
    }
    // Reads until text has appeared past the last text waited for,
    // bounded.
    bool waitFor(const std::string &text, int ms = 10000) {
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	size_t at;
	while ((at = seen.find(text, cursor)) == std::string::npos) {
	    struct pollfd p = {fd, POLLIN, 0};
	    if (std::chrono::steady_clock::now() > end || poll(&p, 1, 100) < 0) {
		return false;
	    }
	    char buf[4096];
	    ssize_t n = (p.revents & POLLIN) ? read(fd, buf, sizeof buf) : 0;
	    if (n < 0) {
		return false;
	    }
	    seen.append(buf, (size_t) std::max<ssize_t>(n, 0));
	}
	cursor = at + text.size();
	return true;
    }
    void type(const std::string &keys) {
	ssize_t n = write(fd, keys.data(), keys.size());
	(void) n;
    }
    int finish() {
	int st = -1;
	for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) != pid; i++) {
	    char buf[4096];
	    struct pollfd p = {fd, POLLIN, 0};
	    if (poll(&p, 1, 10) > 0 && read(fd, buf, sizeof buf) <= 0) {
		usleep(10000);
	    }
	    if (i == 499) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	    }
	}
	close(fd);
	return st;
    }
};

TEST_F(Msqlsh, AnInteractiveSessionKeepsItsHistory)
{
    const std::string history = srv.dir + "/history";
    Terminal t;
    t.start(srv, history);
    ASSERT_TRUE(t.waitFor("msqlsh [shop]> ")) << t.seen;
    t.type("select s from t\r");
    ASSERT_TRUE(t.waitFor("    -> ")) << t.seen;
    t.type(" where id = 1;\r");
    ASSERT_TRUE(t.waitFor("1 row")) << t.seen;
    EXPECT_NE(t.seen.find("| plain |"), std::string::npos) << t.seen;
    // Ctrl-C abandons the line being typed.
    ASSERT_TRUE(t.waitFor("msqlsh [shop]> ")) << t.seen;
    t.type("select nosuch");
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("msqlsh [shop]> ")) << t.seen;
    // Ctrl-C during a query: the protocol can't cancel one, so the
    // connection goes and a new one comes.
    t.type("with recursive n(k) as (select 1 union all select k + 1 from n where k < 1000000000)"
	   " select count(*) from n;\r");
    usleep(300000);
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("closed and opened again")) << t.seen;
    ASSERT_TRUE(t.waitFor("msqlsh [shop]> ")) << t.seen;
    t.type("select 7;\r");
    ASSERT_TRUE(t.waitFor("| 7 ")) << t.seen;
    t.type("\\q\r");
    int st = t.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << t.seen;
    EXPECT_EQ(t.seen.find("nosuch"), t.seen.rfind("nosuch")) << "the abandoned line ran:\n" << t.seen;

    std::ifstream h(history);
    std::stringstream saved;
    saved << h.rdbuf();
    // The file is the line editor's own (blanks written as \040).
    EXPECT_NE(saved.str().find("where"), std::string::npos) << saved.str();

    // A second session recalls the first one's lines (up arrow).
    Terminal again;
    again.start(srv, history);
    ASSERT_TRUE(again.waitFor("msqlsh [shop]> ")) << again.seen;
    bool recalled = false;
    for (int i = 0; i < 8 && !recalled; i++) {
	again.type("\x1b[A");
	recalled = again.waitFor("where id = 1;", 500);
    }
    ASSERT_TRUE(recalled) << again.seen;
    again.type("\x15\\q\r");
    st = again.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The rows no dump may change: every value the client library can
// carry, and reals to the last bit.
const std::vector<std::string> awkward = {
    "create table v (k int not null, s text, c char(12), r real, primary key (k))",
    "insert into v values (1, 'it\\'s', 'a\\\\b', 0.30000000000000004)",
    "insert into v values (2, '', '', 1e300)",
    "insert into v values (3, NULL, NULL, NULL)",
    "insert into v values (4, 'two\nlines; -- no comment', 'tab\there', 5e-324)",
    "insert into v values (5, 'caf\xc3\xa9 \xe2\x82\xac', '\\'\\'', -2.5)",
    "insert into v values (6, '\\\\\\'', ' lead', 123456789.125)",
    "create table pair (a int not null, b char(4) not null, n int, primary key (a, b))",
    "insert into pair values (1, 'x', NULL)",
    "insert into pair values (1, 'y', 2)",
};

// dumpOf --
//	msqlsh --dump of database db, or a failure recorded.
std::string
dumpOf(const GateServer &srv, const std::string &db)
{
    ShRun r = msqlsh(srv, {"--dump", db});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    return r.out;
}

TEST_F(Msqlsh, ADumpReadsBackAsItWas)
{
    RawClient c;
    open(c);
    useNewDb(c, "awk");
    for (const std::string &sql : awkward) {
	ASSERT_EQ(exec(c, sql), "") << sql;
    }
    std::string file = srv.dir + "/awk.sql";
    for (const char *db : {"awk", "shop"}) {
	std::string first = dumpOf(srv, db);
	ASSERT_NE(first.find("create table"), std::string::npos) << first;
	std::ofstream(file) << first;
	// Restored by the monitor...
	std::string copy = std::string(db) + "_sh";
	ASSERT_EQ(exitCode(msqlsh(srv, {"--create", copy})), 0);
	ShRun restore = msqlsh(srv, {copy, "-f", file});
	ASSERT_EQ(exitCode(restore), 0) << restore.err;
	EXPECT_EQ(dumpOf(srv, copy), first) << db;
	// ... and by the server's loader.
	std::string loaded = std::string(db) + "_load";
	std::string err;
	ASSERT_EQ(srv.runOnce(srv.args({"--load", loaded, file}), &err), 0) << err;
	EXPECT_EQ(dumpOf(srv, loaded), first) << db;
    }
    // The texts themselves, byte for byte.
    ShRun r = msqlsh(srv, {"--csv", "awk_load", "-e", "select s from v where k = 5"});
    EXPECT_EQ(r.out, "s\ncaf\xc3\xa9 \xe2\x82\xac\n");
    r = msqlsh(srv, {"--lines", "awk_sh", "-e", "select s, c, r from v where k = 6"});
    EXPECT_EQ(r.out, "s = \\'\nc =  lead\nr = 123456789.125\n\n");
}

// SQLite, then PostgreSQL, then SQLite again: the same text each time.
TEST_F(Msqlsh, ADumpCrossesTheEngines)
{
    if (!gateOnPostgres()) {
	GTEST_SKIP() << "needs the run's PostgreSQL cluster";
    }
    // This fixture's server is PostgreSQL's; two more on SQLite.
    unsetenv("QW_GATE_BACKEND");
    GateServer from, back;
    setenv("QW_GATE_BACKEND", "postgresql", 1);
    std::string why;
    ASSERT_TRUE(from.start({}, &why)) << why;
    ASSERT_TRUE(back.start({}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(from.socketPath));
    ASSERT_EQ(c.login(myUserName()), "0:\n");
    ASSERT_EQ(status(c, REQ_CREATE_DB, "awk"), "");
    ASSERT_EQ(status(c, REQ_INIT_DB, "awk"), "");
    for (const std::string &sql : awkward) {
	ASSERT_EQ(exec(c, sql), "") << sql;
    }
    std::string file = srv.dir + "/cross.sql", err;
    std::string onSqlite = dumpOf(from, "awk");
    std::ofstream(file) << onSqlite;
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "awk", file}), &err), 0) << err;
    std::string onPostgres = dumpOf(srv, "awk");
    EXPECT_EQ(onPostgres, onSqlite);
    std::ofstream(file) << onPostgres;
    ASSERT_EQ(exitCode(msqlsh(back, {"--create", "awk"})), 0);
    ShRun restore = msqlsh(back, {"awk", "-f", file});
    ASSERT_EQ(exitCode(restore), 0) << restore.err;
    EXPECT_EQ(dumpOf(back, "awk"), onSqlite);
    expectCleanStop(from);
    expectCleanStop(back);
}

} // namespace
