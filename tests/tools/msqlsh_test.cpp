// msqlsh_test.cpp --
//
//	The terminal monitor against a msqlgate of its own: the output
//	formats, exit statuses and error messages of -e, -f and standard
//	input, the administration options, and an interactive session on a
//	pseudo-terminal (prompt, a table, Ctrl-C, history kept across two
//	sessions).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "gate_fixture.h"

namespace {

using ShRun = ProcessRun;

// What msqlsh's process takes before it starts: its standard input and
// the server's socket (runProcess's hook takes no arguments).
std::string childInput, childSocket;

// The && chain stops at the first step that fails, so the result is true only once the input file
// has become descriptor 0 and the socket's name is set. The last argument of setenv makes it
// overwrite, so a MSQL_UNIX_PORT inherited from the test run can't decide where msqlsh connects.
bool
msqlshChild()
{
    int in = open(childInput.c_str(), O_RDONLY);
    return in >= 0 && dup2(in, 0) == 0 && setenv("MSQL_UNIX_PORT", childSocket.c_str(), 1) == 0;
}

// Runs msqlsh with args and the given standard input, $MSQL_UNIX_PORT
// the server's socket unless socketEnv names another; bounded.
ShRun
msqlsh(const GateServer &srv, const std::vector<std::string> &args, const std::string &input = "",
       const std::string &socketEnv = "")
{
    // The hook has no arguments, so both globals must be set before runProcess is called. They are
    // shared by all calls, which means that two runs can't overlap. Each call also rewrites the
    // same sh.in.
    childInput = srv.dir + "/sh.in";
    childSocket = socketEnv.empty() ? srv.socketPath : socketEnv;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it. With the default empty input msqlsh meets end of file at
    // once instead of reading the test program's own standard input.
    std::ofstream(childInput) << input;
    std::vector<std::string> argv = {MSQLSH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, 10000, msqlshChild);
}

// A process ended by a signal gives -1. WEXITSTATUS lies between 0 and 255, so a crash can't pass
// for one of the statuses the tests expect.
int
exitCode(const ShRun &r)
{
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Every test here starts with a database shop whose table t has four rows: an ordinary text, an
// empty text beside a NULL real, a NULL text, and a text with a comma and double quotes. Later
// tests count on exactly these rows, for instance where an import must report 8 after four are
// added.
class Msqlsh : public GateTest {
protected:
    // The base class goes first, since the rest talks to its server. A failed ASSERT here is a
    // fatal failure in SetUp, so googletest doesn't run the test's body on a half-filled table.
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

// The whole output is compared, not a part of it. The table and --lines print the word NULL for
// row 3 and nothing for row 2; CSV writes the empty text as 2,"" and the NULL as a bare 3, with
// nothing after the comma. In TSV both rows end right after the tab.
TEST_F(Msqlsh, EachFormatShowsNullApartFromAnEmptyText)
{
    // The order by is needed because the expected texts fix the order of the rows as well as their
    // form.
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
	// The count comes from a separate run of msqlsh, so it shows what the server kept and not what
	// the failed run believed it had done.
	ShRun n = msqlsh(srv, {"--csv", "shop", "-e", "select count(*) from t where id >= 10"});
	EXPECT_EQ(n.out, std::string("count(*)\n") + k.count + "\n") << k.args.back();
    }
    // The quoted text went in as one backslash-free apostrophe.
    ShRun r = msqlsh(srv, {"--csv", "shop", "-e", "select s from t where id = 11"});
    // The C++ literal 'it\\'s' puts it\'s in the script, and the server stores it's. One character
    // too many here would mean that the backslash was stored along with the apostrophe.
    EXPECT_EQ(r.out, "s\nit's\n");
}

TEST_F(Msqlsh, StatementsOnStandardInput)
{
    // The three statements end in three ways: a semicolon, \g, and the end of the input with no
    // terminator. The output closes with 2 twice, once as the column's name and once as its value.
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
    // The order matters: the database is made, made again in vain, kept when --drop comes without
    // --force, dropped, and then found missing. Status 1 stands for an error met while working, 3
    // for a command line that msqlsh rejects.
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
	{{"--bogus"}, 3, "", "unknown option --bogus"},
	{{"--import", "t", "t.csv"}, 3, "", "--import needs a DATABASE"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args);
	EXPECT_EQ(exitCode(r), k.status) << k.args[0] << " " << r.err;
	// An empty k.out or k.err is found at position 0, so an empty string in a case asks nothing of
	// that stream. The other tables of partial texts in these tests work the same way.
	EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
    // This has to come last, as no server is left afterwards. The status that msqlsh returns and
    // the server's own exit are checked separately.
    ShRun r = msqlsh(srv, {"--shutdown"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(srv.waitExit(10000), 0);
}

// A TCP port that nothing listens on: one the system just gave out and
// took back.
int
closedPort()
{
    // The port in the zeroed address is 0, which asks the system to choose a free one; getsockname
    // then reads back which it was. The socket is bound but listen isn't called, so a connection
    // to that port is refused. If either call fails the result is -1.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (struct sockaddr *) &a, sizeof a) == 0 && getsockname(s, (struct sockaddr *) &a, &len) == 0) {
	port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// -h, -p and -S choose the server over what the environment says; a
// failed connection names where it went and why, and each kind of
// failure has its exit status.
TEST_F(Msqlsh, ConnectingAndTheExitStatuses)
{
    srv.stop();
    startServer({"--tcp-port", "0"});
    ASSERT_GT(srv.tcpPort, 0);
    const std::string port = std::to_string(srv.tcpPort), none = std::to_string(closedPort());
    const std::string nowhere = srv.dir + "/nowhere.sock";
    struct {
	std::vector<std::string> args;
	std::string socketEnv;    // $MSQL_UNIX_PORT; empty: the server's
	int status;
	std::string out, err;     // parts of each
    } cases[] = {
	{{"-S", srv.socketPath, "--csv", "shop", "-e", "select 1"}, nowhere, 0, "\n1\n", ""},
	{{"--socket", srv.socketPath, "--csv", "shop", "-e", "select 1"}, nowhere, 0, "\n1\n", ""},
	{{"-h", "127.0.0.1:" + port, "--csv", "shop", "-e", "select 1"}, nowhere, 0, "\n1\n", ""},
	{{"-h", "127.0.0.1", "-p", port, "--csv", "shop", "-e", "select 1"}, nowhere, 0, "\n1\n", ""},
	{{"--port", port, "--csv", "shop", "-e", "select 1"}, nowhere, 0, "\n1\n", ""},
	{{"--version"}, "", 0, "msqlsh (quorvWish) ", ""},
	{{"shop", "-e", "select nosuch from t"}, "", 1, "", "-e:1: "},
	{{"nosuchdb", "-e", "select 1"}, "", 1, "", "nosuchdb"},
	{{"-S", nowhere, "shop", "-e", "select 1"}, "", 2, "",
	 "msqlsh: Can't connect to local MSQL server (socket " + nowhere + ": No such file or directory)\n"},
	{{"shop", "-e", "select 1"}, nowhere, 2, "", "(socket " + nowhere + ": No such file or directory)"},
	{{"-h", "127.0.0.1:" + none, "shop", "-e", "select 1"}, "", 2, "",
	 "msqlsh: Can't connect to MSQL server on 127.0.0.1 (port " + none + ": Connection refused)\n"},
	{{"-S", nowhere, "--info"}, "", 2, "", "(socket " + nowhere + ": "},
	{{"-S", nowhere, "--dump", "shop"}, "", 2, "", "(socket " + nowhere + ": "},
	{{"-p", "0", "shop"}, "", 3, "", "a port is a number from 1 to 65535: 0"},
	{{"-p", "12x", "shop"}, "", 3, "", "a port is a number from 1 to 65535: 12x"},
	{{"-h", "127.0.0.1:1", "-p", "2", "shop"}, "", 3, "", "two ports"},
	{{"-S", srv.socketPath, "-h", "127.0.0.1", "shop"}, "", 3, "", "-S names the local socket"},
	{{"-h"}, "", 3, "", "-h needs an argument"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args, "", k.socketEnv);
	std::string what = k.args[0] + " " + k.args[1 % k.args.size()];
	EXPECT_EQ(exitCode(r), k.status) << what << "\n" << r.out << r.err;
	EXPECT_NE(r.out.find(k.out), std::string::npos) << what << "\n" << r.out;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << what << "\n" << r.err;
	EXPECT_EQ(r.err.find("Connect: "), std::string::npos) << what << ": the library's own line\n" << r.err;
    }
}

// \c DB and "use DB" switch databases as \u does; \d alone lists the
// tables; \?, \h and help list every command.
TEST_F(Msqlsh, SwitchingDatabasesListingTablesAndHelp)
{
    RawClient c;
    open(c);
    useNewDb(c, "other");
    ASSERT_EQ(exec(c, "create table o (x char(8))"), "");
    ASSERT_EQ(exec(c, "insert into o values ('there')"), "");
    const std::string there = "x\nthere\n";
    struct {
	std::vector<std::string> args;
	int status;
	std::string out, err;     // parts of each
    } cases[] = {
	{{"--csv", "shop", "-e", "\\c other", "-e", "select x from o"}, 0, there, ""},
	{{"--csv", "shop", "-e", "\\connect other", "-e", "select x from o"}, 0, there, ""},
	{{"--csv", "shop", "-e", "use other;", "-e", "select x from o"}, 0, there, ""},
	{{"--csv", "shop", "-e", "USE other", "-e", "select x from o"}, 0, there, ""},
	{{"--csv", "shop", "-e", "\\c nosuch"}, 1, "", "nosuch"},
	{{"--csv", "shop", "-e", "use nosuch;"}, 1, "", "nosuch"},
	{{"--csv", "other", "-e", "\\d"}, 0, "\no\n", ""},
	{{"--no-timing", "shop", "-e", "\\d"}, 0, "| t ", ""},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args);
	std::string what = k.args[2] + " " + k.args[3];
	EXPECT_EQ(exitCode(r), k.status) << what << "\n" << r.out << r.err;
	EXPECT_NE(r.out.find(k.out), std::string::npos) << what << "\n" << r.out;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << what << "\n" << r.err;
    }
    for (const char *ask : {"\\?", "\\h", "help", "help;"}) {
	ShRun r = msqlsh(srv, {"-e", ask});
	EXPECT_EQ(exitCode(r), 0) << ask << r.err;
	for (const char *cmd : {"\\l", "\\d, \\dt", "\\d TABLE", "\\c DATABASE", "\\u DATABASE", "use DATABASE",
				"\\import", "\\i FILE", "\\o [FILE]", "\\x", "\\pset pager", "\\timing", "\\format",
				"help", "\\q"}) {
	    EXPECT_NE(r.out.find(cmd), std::string::npos) << ask << " doesn't list " << cmd << "\n" << r.out;
	}
    }
}

// A pseudo-terminal session: what the user types, and what comes back.
struct Terminal {
    // The controlling side of the pseudo-terminal: writes to it arrive as typed keys, and reads
    // give what the program prints together with the echo of those keys.
    int fd = -1;
    pid_t pid = -1;
    // Everything read so far. It is only appended to, so a test can still search the whole session
    // after cursor has moved on.
    std::string seen;
    size_t cursor = 0;            // where the next waitFor looks from

    // Leaving cols at 0 passes no window size to forkpty. A test that depends on where lines are
    // cut gives a width, and the height is then 24 lines.
    void start(const GateServer &srv, const std::string &history, std::vector<std::string> args = {"shop"},
	       unsigned short cols = 0) {
	struct winsize ws = {24, cols, 0, 0};
	pid = forkpty(&fd, nullptr, nullptr, cols ? &ws : nullptr);
	if (pid == 0) {
	    setenv("MSQL_UNIX_PORT", srv.socketPath.c_str(), 1);
	    setenv("MSQLSH_HISTORY", history.c_str(), 1);
	    setenv("TERM", "dumb", 1);
	    // Where a file name could be offered in place of a table's.
	    if (chdir(srv.dir.c_str()) != 0) {
		_exit(126);
	    }
	    std::vector<char *> argv = {const_cast<char *>(MSQLSH_PATH)};
	    for (auto &a : args) {
		argv.push_back(const_cast<char *>(a.c_str()));
	    }
	    argv.push_back(nullptr);
	    execv(argv[0], argv.data());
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
    // Waits for the end, keeping what the program still wrote; bounded.
    int finish() {
	int st = -1;
	for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) != pid; i++) {
	    char buf[4096];
	    struct pollfd p = {fd, POLLIN, 0};
	    ssize_t n = poll(&p, 1, 10) > 0 ? read(fd, buf, sizeof buf) : 0;
	    if (n <= 0) {
		usleep(10000);
	    } else {
		seen.append(buf, (size_t) n);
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
    // Only ever echoed at the prompt (on a slow machine the terminal may
    // echo it twice before the line editor takes over), never answered.
    std::istringstream screen(t.seen);
    for (std::string line; std::getline(screen, line);) {
	if (line.find("nosuch") != std::string::npos) {
	    EXPECT_EQ(line.rfind("msqlsh [shop]> ", 0), 0u) << "the abandoned line ran:\n" << t.seen;
	}
    }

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

// At the prompt: Tab completes keywords and the names of the tables and
// columns of the database in use (read again after DDL and \c), never
// a file's name; \x; and a statement of two lines recalled whole.
TEST_F(Msqlsh, ThePromptCompletesSwitchesAndRecalls)
{
    RawClient c;
    open(c);
    useNewDb(c, "other");
    ASSERT_EQ(exec(c, "create table gizmos (g int)"), "");
    ASSERT_EQ(exec(c, "insert into gizmos values (42)"), "");
    useNewDb(c, "wares");
    ASSERT_EQ(exec(c, "create table widgets (qty_on_hand int, label char(10))"), "");
    ASSERT_EQ(exec(c, "insert into widgets values (3, 'wood')"), "");
    std::ofstream(srv.dir + "/stuff_file") << "";
    const std::string history = srv.dir + "/history";
    Terminal t;
    t.start(srv, history, {"wares"});
    // What is typed, and what must come back before the next keys.
    struct {
	const char *keys, *back;
    } steps[] = {
	{"", "msqlsh [wares]> "},
	{"SEL\t qty_o\t fr\t wid\t;\r", "| qty_on_hand |\r\n+-------------+\r\n| 3           |"},
	// Nothing to complete: the word stays, no file name comes.
	{"select 1 as stu\t;\r", "| stu |"},
	// A table made at the prompt is offered next.
	{"create table gadgets_new (z int);\r", "OK"},
	{"select count(*) as n from gadgets_n\t;\r", "| 0 |"},
	// Two lines, recalled as one entry by one up arrow.
	{"select label\r", "    -> "},
	{"from widgets;\r", "| wood  |"},
	{"", "msqlsh [wares]> "},
	{"\x1b[A\r", "| wood  |"},
	// \c to a database that Tab names, and its tables.
	{"\\c oth\t\r", "msqlsh [other]> "},
	{"select * from giz\t;\r", "| 42 |"},
	{"\\x\r", "expanded display on"},
	{"select g from gizmos;\r", "-[ RECORD 1 ]-\r\ng | 42"},
	// An error in the second line of a statement names it.
	{"select g\rfrom gizmos where nosuch = 1;\r", "LINE 2: from gizmos where nosuch = 1"},
    };
    for (auto &k : steps) {
	t.type(k.keys);
	ASSERT_TRUE(t.waitFor(k.back)) << "after " << k.keys << ":\n" << t.seen;
    }
    EXPECT_EQ(t.seen.find("stuff_file"), std::string::npos) << t.seen;
    t.type("\\q\r");
    int st = t.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << t.seen;
    std::ifstream h(history);
    std::stringstream saved;
    saved << h.rdbuf();
    // One entry, its line break written as the line editor writes it.
    EXPECT_NE(saved.str().find("select\\040label\\012from\\040widgets;"), std::string::npos) << saved.str();
}

// A result longer than the terminal goes through $PAGER; not with
// --no-pager or \pset pager off, not for a short one, and never when
// standard output is no terminal.
TEST_F(Msqlsh, APagerOnlyForLongResultsAtATerminal)
{
    const std::string log = srv.dir + "/pager.log", pager = srv.dir + "/pager.sh";
    std::ofstream(pager) << "#!/bin/sh\necho ran >> " << log << "\ncat\n";
    ASSERT_EQ(chmod(pager.c_str(), 0700), 0);
    const std::string many = "with recursive n(k) as (select 1 union all select k + 1 from n where k < 40) "
			     "select k from n";
    struct {
	std::vector<std::string> args;
	bool paged;
	const char *last;         // what ends the output
    } cases[] = {
	{{"shop", "-e", many}, true, "40 rows"},
	{{"--csv", "shop", "-e", many}, true, "\n40\r\n"},
	{{"--no-pager", "shop", "-e", many}, false, "40 rows"},
	{{"shop", "-e", "\\pset pager off", "-e", many}, false, "40 rows"},
	{{"shop", "-e", "select 1"}, false, "1 row"},
    };
    setenv("PAGER", pager.c_str(), 1);
    for (auto &k : cases) {
	unlink(log.c_str());
	Terminal t;
	t.start(srv, srv.dir + "/history", k.args, 80);
	EXPECT_TRUE(t.waitFor(k.last)) << k.args[0] << "\n" << t.seen;
	int st = t.finish();
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << t.seen;
	EXPECT_EQ(access(log.c_str(), F_OK) == 0, k.paged) << k.args[0] << " " << k.args[2];
    }
    unlink(log.c_str());
    ShRun r = msqlsh(srv, {"shop", "-e", many});
    unsetenv("PAGER");
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_NE(r.out.find("40 rows"), std::string::npos) << r.out;
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "paged without a terminal";
}

// \i runs a file's statements (its errors named by FILE:LINE); \o sends
// results to a file until \o alone.
TEST_F(Msqlsh, IncludeAndOutputFiles)
{
    const std::string inc = srv.dir + "/inc.sql", out = srv.dir + "/out.txt";
    std::ofstream(inc) << "insert into t values (20, 'inc', 1.0);\nselect s\n  from t where id = 20;\n";
    ShRun r = msqlsh(srv, {"--csv", "shop", "-e", "\\o " + out, "-e", "\\i " + inc, "-e", "\\o", "-e", "select 2 as two"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out, "two\n2\n");
    std::ifstream f(out);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), "s\ninc\n");

    std::ofstream(inc) << "select 1;\n\nselect id\n  from t\n  where nosuch = 1;\n";
    struct {
	std::vector<std::string> args;
	int status;
	std::string err;
    } cases[] = {
	{{"shop", "-e", "\\i " + inc}, 1, "msqlsh: " + inc + ":5: "},
	{{"shop", "-e", "\\i " + srv.dir + "/none.sql"}, 1, "can't read " + srv.dir + "/none.sql"},
	{{"shop", "-e", "\\i"}, 1, "\\i wants FILE"},
	{{"shop", "-e", "\\o " + srv.dir + "/no/such/dir/out"}, 1, "can't write "},
    };
    for (auto &k : cases) {
	ShRun e = msqlsh(srv, k.args);
	EXPECT_EQ(exitCode(e), k.status) << k.args[2] << "\n" << e.err;
	EXPECT_NE(e.err.find(k.err), std::string::npos) << k.args[2] << "\n" << e.err;
    }
    // A file that includes itself stops, bounded.
    std::ofstream(inc) << "\\i " << inc << "\n";
    ShRun loop = msqlsh(srv, {"shop", "-e", "\\i " + inc});
    EXPECT_EQ(exitCode(loop), 1);
    EXPECT_NE(loop.err.find("too deep"), std::string::npos) << loop.err;
}

// The error of a statement of several lines names the line the server's
// message points at, where only one line holds what it quotes; else the
// line where the statement began.
TEST_F(Msqlsh, AnErrorNamesTheLineOfItsStatement)
{
    const std::string file = srv.dir + "/lines.sql";
    struct {
	const char *text;
	const char *where;
    } cases[] = {
	{"select 1;\nselect id\n  frm t\n  where id = 1;\n", ":3: "},
	{"select id,\n  nosuch\nfrom t;\n", ":2: "},
	{"\n\nselect nosuch\nfrom t;\n", ":3: "},
	{"select id from t where id = 1 and\n  nosuch = 2 and\n  nosuch = 3;\n", ":1: "},
    };
    for (auto &k : cases) {
	std::ofstream(file) << k.text;
	ShRun r = msqlsh(srv, {"shop", "-f", file});
	EXPECT_EQ(exitCode(r), 1) << k.text;
	EXPECT_NE(r.err.find(file + k.where), std::string::npos) << k.text << "\n" << r.err;
    }
}

// Formats chosen by option, \format or \pset format, from one table; a
// table's description follows the format too.
TEST_F(Msqlsh, FormatsByOptionAndCommand)
{
    const std::string q = "select id from t where id = 1";
    struct {
	std::vector<std::string> args;
	int status;
	std::string out, err;
    } cases[] = {
	{{"--csv", "--tsv", "shop", "-e", q}, 0, "id\n1\n", ""},
	{{"--csv", "--aligned", "--no-timing", "shop", "-e", q}, 0, "+----+\n| id |\n+----+\n| 1  |\n+----+\n1 row\n", ""},
	{{"shop", "-e", "\\format lines", "-e", q}, 0, "id = 1\n\n", ""},
	{{"shop", "-e", "\\pset format csv", "-e", q}, 0, "id\n1\n", ""},
	{{"shop", "-e", "\\format bogus"}, 1, "", "the formats are aligned, csv, tsv or lines"},
	{{"--csv", "shop", "-e", "\\d t"}, 0,
	 "field,type,length,not null,key\nid,int,4,yes,yes\ns,char,12,no,no\nr,real,8,no,no\n", ""},
	{{"shop", "-e", "\\pset bogus"}, 1, "", "\\pset sets"},
	{{"--jpeg", "shop"}, 3, "", "unknown option --jpeg"},
    };
    for (auto &k : cases) {
	ShRun r = msqlsh(srv, k.args);
	EXPECT_EQ(exitCode(r), k.status) << k.args[0] << " " << k.args[1] << "\n" << r.err;
	EXPECT_EQ(r.out, k.out) << k.args[0] << " " << k.args[1];
	EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

// The aligned table lines up by display width: a wide character takes
// two columns, a combining mark none.
TEST_F(Msqlsh, TheTableLinesUpWideAndCombiningCharacters)
{
    // The first value has three characters of two columns each, so its column is 6 wide and the
    // rule above it has 8 dashes with the two blanks. The last value takes five bytes but 3
    // columns. Its literal is split before cu because a hexadecimal escape in C++ takes in as many
    // hex digits as follow, and c is one.
    ShRun r = msqlsh(srv, {"--no-timing", "shop", "-e",
			   "select '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e' as a, 1 as b, 'e\xcc\x81" "cu' as c"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out,
	      "+--------+---+-----+\n"
	      "| a      | b | c   |\n"
	      "+--------+---+-----+\n"
	      "| \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e | 1 | e\xcc\x81" "cu |\n"
	      "+--------+---+-----+\n"
	      "1 row\n");
}

// No value or column name reaches a terminal raw: escape sequences and
// other control characters (C0, DEL, C1, )
// show escaped in the table, and in the description of a table; CSV
// keeps every byte.
TEST_F(Msqlsh, ControlCharactersShowEscapedButCsvKeepsThem)
{
    RawClient c;
    open(c);
    // A new connection has no database chosen yet, so shop is selected before the table is made.
    // The escape sequence stands in the column's name as well as in the value, because headings
    // take the same way to the terminal.
    ASSERT_EQ(status(c, REQ_INIT_DB, "shop"), "");
    ASSERT_EQ(exec(c, "create table e (id int not null primary key, \"x\x1b[2Jy\" char(20))"), "");
    const std::string raw = "a\x1b[2Jb\x01\x7f\xc2\x9b!";
    ASSERT_EQ(exec(c, "insert into e values (1, '" + raw + "')"), "");
    ShRun r = msqlsh(srv, {"--no-timing", "shop", "-e", "select * from e", "-e", "\\d e"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_NE(r.out.find("| a\\x1b[2Jb\\x01\\x7f\\u009b! |"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| x\\x1b[2Jy"), std::string::npos) << r.out;
    // The cast matters where char is signed: a byte above 0x7f would be negative and seem to be
    // below 0x20. The loop lets the bytes of UTF-8 text through, so a raw C1 character wouldn't be
    // noticed here; the exact match above is what covers it.
    for (char ch : r.out) {
	unsigned char u = (unsigned char) ch;
	EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << (int) u << " in\n" << r.out;
    }
    r = msqlsh(srv, {"--csv", "shop", "-e", "select * from e"});
    EXPECT_EQ(r.out, "id,x\x1b[2Jy\n1," + raw + "\n");
}

// A long value is cut only in the table, and only where the terminal is
// too narrow for it; without a terminal nothing is cut.
TEST_F(Msqlsh, LongValuesAreCutOnlyToFitTheTerminal)
{
    const std::string longText(100, 'z');
    const std::string q = "select 1 as id, '" + longText + "' as s";
    ShRun r = msqlsh(srv, {"--no-timing", "shop", "-e", q});
    EXPECT_NE(r.out.find("| " + longText + " |"), std::string::npos) << r.out;

    struct {
	std::vector<std::string> args;
	bool cut;
	const char *last;         // what ends the output
    } cases[] = {
	{{"--no-timing", "shop", "-e", q}, true, "1 row"},
	{{"--csv", "shop", "-e", q}, false, "zz\r\n"},
	{{"--lines", "shop", "-e", q}, false, "zz\r\n"},
	{{"--tsv", "shop", "-e", q}, false, "zz\r\n"},
    };
    for (auto &k : cases) {
	Terminal t;
	t.start(srv, srv.dir + "/history", k.args, 40);
	EXPECT_TRUE(t.waitFor(k.last)) << k.args[0] << "\n" << t.seen;
	int st = t.finish();
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << t.seen;
	EXPECT_EQ(t.seen.find(longText) == std::string::npos, k.cut) << k.args[0] << "\n" << t.seen;
	if (k.cut) {
	    EXPECT_NE(t.seen.find("zzz... |"), std::string::npos) << t.seen;
	    std::istringstream lines(t.seen);
	    for (std::string l; std::getline(lines, l);) {
		EXPECT_LE(l.size(), 41u) << l;      // 40 and the terminal's \r
	    }
	}
    }
}

// The expanded display, from -x or \x: a record a row, names lined up
// by display width, values escaped but never cut; \x again turns it off.
TEST_F(Msqlsh, TheExpandedDisplayShowsARecordARow)
{
    const std::string longText(100, 'z');
    // The column's new name is two wide characters: six bytes but 4 columns. So id gets two blanks
    // of padding plus the one before the bar, and both bars stand in the same column.
    const std::string q = "select id, s as \"\xe5\x90\x8d\xe5\x89\x8d\" from t where id < 3 order by id";
    const std::string records = "-[ RECORD 1 ]-\n"
				"id   | 1\n"
				"\xe5\x90\x8d\xe5\x89\x8d | plain\n"
				"-[ RECORD 2 ]-\n"
				"id   | 2\n"
				"\xe5\x90\x8d\xe5\x89\x8d | \n"
				"2 rows\n";
    ShRun r = msqlsh(srv, {"--no-timing", "-x", "shop", "-e", q});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out, records);
    // The four -e arguments share one session, so the first \x still holds for the query after it,
    // and the second \x brings the table back for the last one.
    r = msqlsh(srv, {"--no-timing", "shop", "-e", "\\x", "-e", q, "-e", "\\x", "-e", "select 1 as one"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out, "expanded display on\n" + records + "expanded display off\n"
		     "+-----+\n| one |\n+-----+\n| 1   |\n+-----+\n1 row\n");
    Terminal t;
    // The terminal is 40 columns wide and the value 100 characters long, so this is where a cut
    // would happen if the expanded display made any. The names are id and s, so s is padded to two
    // columns before the bar.
    t.start(srv, srv.dir + "/history", {"-x", "shop", "-e", "select 1 as id, '" + longText + "\x1b[2J' as s"}, 40);
    EXPECT_TRUE(t.waitFor("1 row")) << t.seen;
    t.finish();
    EXPECT_NE(t.seen.find("s  | " + longText + "\\x1b[2J"), std::string::npos) << t.seen;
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
    // EXPECT is used because googletest's ASSERT macros can't return from a function that has a
    // result. After a failure the caller still gets what was printed, and its own comparison goes
    // on with that.
    ShRun r = msqlsh(srv, {"--dump", db});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    return r.out;
}

// A dump without its header, which names the server it came from.
std::string
body(const std::string &dump)
{
    // The header ends at the first blank line. The result starts with that pair of newlines, and a
    // text without one comes back whole, so that a comparison shows it instead of an empty string.
    size_t at = dump.find("\n\n");
    return at == std::string::npos ? dump : dump.substr(at);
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
    // Each database is dumped, restored in two ways under new names, and dumped again. The second
    // dump is compared with its header included, so a header that held the database's name or the
    // time of the dump would fail here.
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
	// No --create comes first, unlike for the monitor's copy: the loader makes the database
	// itself.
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
    // The environment belongs to the whole process. The variable is put back before the first
    // ASSERT that could leave the test, as otherwise the tests that follow in this process would
    // run without it.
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
    // The SQLite dump goes into PostgreSQL through the server's loader, and the way back goes
    // through msqlsh -f, so both ways of restoring are tried across engines.
    ASSERT_EQ(srv.runOnce(srv.args({"--load", "awk", file}), &err), 0) << err;
    std::string onPostgres = dumpOf(srv, "awk");
    // The headers differ because they name the engine, so only the bodies are compared. The last
    // dump comes from SQLite like the first, so that pair is compared whole.
    EXPECT_EQ(body(onPostgres), body(onSqlite));
    std::ofstream(file) << onPostgres;
    ASSERT_EQ(exitCode(msqlsh(back, {"--create", "awk"})), 0);
    ShRun restore = msqlsh(back, {"awk", "-f", file});
    ASSERT_EQ(exitCode(restore), 0) << restore.err;
    EXPECT_EQ(dumpOf(back, "awk"), onSqlite);
    EXPECT_NE(onPostgres.find("on PostgreSQL"), std::string::npos) << "the header names the engine:\n" << onPostgres;
    expectCleanStop(from);
    expectCleanStop(back);
}


// A query's result as CSV, through msqlsh.
std::string
csvOf(const GateServer &srv, const std::string &db, const std::string &sql)
{
    // The exit status and standard error are dropped, so a failed query looks like missing output.
    // A test that compares two of these results has to make sure that they hold rows.
    return msqlsh(srv, {"--csv", db, "-e", sql}).out;
}

// What a dump must carry, or refuse: each case's tables made on the
// engine of this run, dumped, restored by msqlsh -f into a new database
// and dumped again.  probes are queries whose results the copy must give
// as the original does.
struct DumpCase {
    const char *what;
    std::vector<std::string> sqlite, pg;     // pg empty: the same as sqlite
    // An empty pgProbes means that probes serve on both engines. They differ where the query uses
    // functions or catalogs of one engine, such as typeof or pg_indexes.
    std::vector<std::string> probes, pgProbes;
    const char *refused = nullptr;           // part of the error, if the dump must refuse
    const char *warns = nullptr;             // part of standard error otherwise
    const char *absent = nullptr;            // text the dump must not hold
    const char *sqliteWarns = nullptr;       // warns, on SQLite only
    // Dumped on one engine and restored on the other: the same dump
    // again, a restore that fails whole, or not looked at.
    enum Cross { SAME, FAILS, UNSEEN } toPg = UNSEEN, toSqlite = UNSEEN;
};

// The cases are filled in by position, so reordering the fields of DumpCase would silently move
// texts from one meaning to another; fields left out at the end keep their defaults. The long
// values come from zeroblob: 15000 zero bytes are 30000 hex digits, which replace turns into 15000
// times ab, or 30,000 bytes. In the first case victim must stay empty, since a row in the copy
// would mean that a column's name had run as SQL.
const std::vector<DumpCase> dumpCases = {
    {"SQL hidden in a column's name",
     {"create table victim (s text)",
      "create table x (\"evil int); insert into victim values ('pwned'); create table zz (q int\" int)",
      "insert into x values (1)"},
     {},
     {"select count(*) from victim", "select * from x"},
     {},
     nullptr, nullptr, "\n    evil", "(a name longer than 63 bytes)", DumpCase::UNSEEN, DumpCase::SAME},
    {"names with a quote, a blank, a keyword and a double quote",
     {"create table \"we'ird tab\" (k int not null primary key, \"a b\" text, \"order\" int, \"x\"\"y\" text)",
      "insert into \"we'ird tab\" values (1, 'one', 3, 'q')"},
     {},
     {"select * from \"we'ird tab\""},
     {},
     nullptr, nullptr, nullptr, nullptr, DumpCase::SAME, DumpCase::SAME},
    {"a name with capitals, a name longer than PostgreSQL keeps",
     {"create table \"Caps\" (\"Sel\" int, low int)", "insert into \"Caps\" values (1, 2)",
      "create table " + std::string(70, 'n') + " (i int)"},
     {},
     {"select * from \"Caps\""},
     {},
     nullptr, nullptr, nullptr, "table nnnnnnnn"},
    {"a text with a NUL, a blob",
     {"create table b (k int not null primary key, t text, v blob)",
      "insert into b values (1, 'a' || char(0) || 'b', x'00ff41')", "insert into b values (2, 'plain', x'')",
      "insert into b values (3, NULL, 'text in a blob column')", "insert into b values (4, 'x', 5)",
      "insert into b values (5, 'y', 2.5)"},
     {"create table b (k int not null primary key, t text, v bytea)",
      "insert into b values (1, 'a', decode('00ff41', 'hex'))", "insert into b values (2, 'plain', decode('', 'hex'))",
      "insert into b values (3, NULL, NULL)"},
     {"select k, hex(t), typeof(t), hex(v), typeof(v) from b order by k"},
     {"select k, t, encode(v, 'hex') from b order by k"},
     nullptr, "won't restore on", nullptr, "column t of table b (a blob or a NUL byte)", DumpCase::FAILS,
     DumpCase::FAILS},
    {"values longer than a packet, in a table with a key",
     {"create table l (k int not null primary key, t text, v blob)",
      "insert into l values (1, replace(hex(zeroblob(10000)), '00', '''\\\\\xc3\xa9'), zeroblob(40000))",
      "insert into l values (2, replace(hex(zeroblob(15000)), '00', 'ab'), x'01')"},
     {"create table l (k int not null primary key, t text, v bytea)",
      "insert into l values (1, repeat('''\\\\\xc3\xa9', 10000), decode(repeat('00ff', 20000), 'hex'))",
      "insert into l values (2, repeat('ab', 15000), decode('01', 'hex'))"},
     {"select k, length(t), length(cast(t as blob)), length(v), hex(substr(t, 1, 6)), hex(substr(v, 39999)) from l"},
     {"select k, length(t), octet_length(t), length(v), md5(t), md5(v) from l"},
     nullptr, nullptr, nullptr, nullptr, DumpCase::FAILS, DumpCase::FAILS},
    {"a text of 30,000 bytes in a table without a key",
     {"create table p30 (v text)", "insert into p30 values (replace(hex(zeroblob(15000)), '00', 'ab'))"},
     {"create table p30 (v text)", "insert into p30 values (repeat('ab', 15000))"},
     {"select length(v) from p30"},
     {},
     nullptr, nullptr, nullptr, nullptr, DumpCase::SAME, DumpCase::SAME},
    {"a value longer than a row, without a key to read it in parts by",
     {"create table nk (v text)", "insert into nk values (replace(hex(zeroblob(20000)), '00', 'ab'))"},
     {"create table nk (v text)", "insert into nk values (repeat('ab', 20000))"},
     {},
     {},
     "table nk, row 1"},
    {"a view and an index",
     {"create table p (a int not null primary key, b text)", "create index p_b on p (b)",
      "create view pv as select a, 'x\\\\y' as lit from p", "insert into p values (1, 'one')"},
     {},
     {"select a, lit from pv",
      "select type, name from sqlite_schema where type in ('view', 'index') and sql is not null order by name"},
     {"select a, lit from pv",
      "select 'index', indexname from pg_indexes where schemaname = 'public' and indexname = 'p_b' union all "
      "select 'view', viewname from pg_views where schemaname = 'public'"},
     nullptr, "won't restore on", "create table pv", nullptr, DumpCase::UNSEEN, DumpCase::FAILS},
};

TEST_F(Msqlsh, ADumpOfAwkwardNamesAndValuesRestoresOrRefuses)
{
    const bool pg = gateOnPostgres();
    RawClient c;
    open(c);
    int n = 0;
    for (const DumpCase &k : dumpCases) {
	std::string db = "case" + std::to_string(n++), copy = db + "_copy";
	useNewDb(c, db);
	// The && binds before the ?:, so the PostgreSQL statements are taken only when the run is on
	// PostgreSQL and the case has some of its own.
	for (const std::string &sql : pg && !k.pg.empty() ? k.pg : k.sqlite) {
	    ASSERT_EQ(exec(c, sql), "") << k.what << ": " << sql;
	}
	ShRun first = msqlsh(srv, {"--dump", db});
	// A refused dump may already have printed something. It must lack the completion line, because
	// that is how a restore tells that a dump was cut short.
	if (k.refused) {
	    EXPECT_EQ(exitCode(first), 1) << k.what;
	    EXPECT_NE(first.err.find(k.refused), std::string::npos) << k.what << "\n" << first.err;
	    EXPECT_EQ(first.out.find("-- msqlsh dump complete"), std::string::npos) << k.what;
	    continue;
	}
	ASSERT_EQ(exitCode(first), 0) << k.what << "\n" << first.err;
	// A warning must reach both the person who runs the dump and whoever restores the file later,
	// so it is looked for on standard error and in the dump itself.
	if (k.warns) {
	    EXPECT_NE(first.err.find(k.warns), std::string::npos) << k.what << "\n" << first.err;
	    EXPECT_NE(first.out.find(k.warns), std::string::npos) << k.what << " (the header)\n" << first.out;
	}
	if (k.sqliteWarns && !pg) {
	    EXPECT_NE(first.err.find(k.sqliteWarns), std::string::npos) << k.what << "\n" << first.err;
	}
	if (k.absent) {
	    EXPECT_EQ(first.out.find(k.absent), std::string::npos) << k.what << "\n" << first.out;
	}
	std::string file = srv.dir + "/" + db + ".sql";
	std::ofstream(file) << first.out;
	ASSERT_EQ(exitCode(msqlsh(srv, {"--create", copy})), 0);
	ShRun restore = msqlsh(srv, {copy, "-f", file});
	ASSERT_EQ(exitCode(restore), 0) << k.what << "\n" << restore.err;
	EXPECT_EQ(msqlsh(srv, {"--dump", copy}).out, first.out) << k.what;
	EXPECT_EQ(csvOf(srv, copy, "\\dt"), csvOf(srv, db, "\\dt")) << k.what;
	for (const std::string &probe : pg && !k.pgProbes.empty() ? k.pgProbes : k.probes) {
	    std::string want = csvOf(srv, db, probe);
	    // The probe must give more than its heading. With "length(v)\n30000\n" the first newline
	    // is at 9 and the last at 15, so it passes. A heading alone has its only newline at the
	    // end and fails. So does empty output, as find gives npos and size() - 1 wraps round to
	    // the same value.
	    EXPECT_NE(want.find('\n'), want.size() - 1) << k.what << ": no rows from " << probe;
	    EXPECT_EQ(csvOf(srv, copy, probe), want) << k.what << ": " << probe;
	}
    }
}

// A dump, or a run under -1, is restored whole or not at all.
TEST_F(Msqlsh, ARestoreIsWholeOrLeavesNothing)
{
    std::string dump = dumpOf(srv, "shop");
    // The completion line is found so that the cases can be built around it: cutting the dump at
    // its first insert loses that line, while a bad statement put just in front of it fails after
    // all the rest has run.
    size_t end = dump.find("-- msqlsh dump complete");
    ASSERT_NE(end, std::string::npos) << dump;
    size_t firstInsert = dump.find("insert into");
    ASSERT_NE(firstInsert, std::string::npos);
    // A dump is restored as a whole even under --continue, and without -1 being asked for. The
    // last two files are ordinary scripts, so there the option is what ties the statements
    // together, across -f and -e alike.
    struct {
	const char *what;
	std::string file;
	std::vector<std::string> args;         // after the database
	const char *err;
    } cases[] = {
	{"a dump cut short", dump.substr(0, firstInsert), {"-f", "FILE"}, "cut short"},
	{"a dump with a statement that fails",
	 dump.substr(0, end) + "insert into nowhere values (1);\n" + dump.substr(end), {"-f", "FILE"}, "nowhere"},
	{"the same with --continue", dump.substr(0, end) + "insert into nowhere values (1);\n" + dump.substr(end),
	 {"--continue", "-f", "FILE"}, "nowhere"},
	{"-1 over statements of -e and -f",
	 "create table made (i int);\ninsert into made values (1);\n",
	 {"-1", "-f", "FILE", "-e", "insert into nowhere values (1)"}, "nowhere"},
	{"--single-transaction with --continue",
	 "create table made (i int);\ninsert into nowhere values (1);\ninsert into made values (1);\n",
	 {"--single-transaction", "--continue", "-f", "FILE"}, "nowhere"},
    };
    int n = 0;
    const std::string empty = csvOf(srv, "shop", "\\dt").substr(0, 0);
    for (auto &k : cases) {
	std::string db = "whole" + std::to_string(n++), file = srv.dir + "/" + db + ".sql";
	std::ofstream(file) << k.file;
	ASSERT_EQ(exitCode(msqlsh(srv, {"--create", db})), 0);
	std::vector<std::string> args = {db};
	for (const std::string &a : k.args) {
	    // FILE stands for a path that isn't known until each case has its own database and file
	    // name.
	    args.push_back(a == "FILE" ? file : a);
	}
	ShRun r = msqlsh(srv, args);
	EXPECT_EQ(exitCode(r), 1) << k.what << "\n" << r.err;
	EXPECT_NE(r.err.find(k.err), std::string::npos) << k.what << "\n" << r.err;
	EXPECT_NE(r.err.find("rolled back"), std::string::npos) << k.what << "\n" << r.err;
	ShRun tables = msqlsh(srv, {"--csv", db, "-e", "\\dt"});
	// The only newline is the last byte, so the list of tables has its heading and no row under
	// it. The message about rolling back isn't enough by itself; this asks the server what is
	// left.
	EXPECT_EQ(tables.out.find('\n'), tables.out.size() - 1) << k.what << ": tables left:\n" << tables.out;
    }
    // Whole, it is all there.
    ASSERT_EQ(exitCode(msqlsh(srv, {"--create", "onego"})), 0);
    // The same option without a failing statement has to commit, or the empty databases above
    // would prove nothing.
    ShRun r = msqlsh(srv, {"onego", "-1", "-e", "create table made (i int)", "-e", "insert into made values (1)"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(csvOf(srv, "onego", "select i from made"), "i\n1\n");
}

TEST_F(Msqlsh, DumpAllMakesItsDirectoryAndKeepsWhatIsThere)
{
    // The directory doesn't exist yet, and the name ends in a slash so that a file name can be
    // appended to it directly.
    std::string dir = srv.dir + "/backups/";
    ShRun r = msqlsh(srv, {"--dump-all", dir});
    ASSERT_EQ(exitCode(r), 0) << r.err;
    std::ifstream f(dir + "shop.sql");
    std::stringstream first;
    first << f.rdbuf();
    EXPECT_EQ(first.str(), dumpOf(srv, "shop"));
    // A different text takes the place of the dump, so that a file that was kept can be told from
    // one written again with the same content. With --force it must be the dump once more.
    std::ofstream(dir + "shop.sql") << "mine";
    r = msqlsh(srv, {"--dump-all", dir});
    EXPECT_EQ(exitCode(r), 1);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    std::ifstream kept(dir + "shop.sql");
    std::stringstream k;
    k << kept.rdbuf();
    EXPECT_EQ(k.str(), "mine");
    r = msqlsh(srv, {"--dump-all", dir, "--force"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    std::ifstream again(dir + "shop.sql");
    std::stringstream a;
    a << again.rdbuf();
    EXPECT_EQ(a.str(), first.str());
}

TEST_F(Msqlsh, ACsvImportReadsWhatCsvWrites)
{
    // The new rows hold what CSV can get wrong: a newline, a lone backslash, a lone quote, a comma
    // beside a character of two bytes, and reals near the limits of a double. With the four from
    // SetUp they make the 8 that the import reports.
    for (const char *sql : {"insert into t values (5, 'two\nlines', -1e300)", "insert into t values (6, '\\\\', 5e-324)",
			    "insert into t values (7, '\"', 0.30000000000000004)",
			    "insert into t values (8, 'caf\xc3\xa9,x', 3.0)",
			    "create table u (id int not null primary key, s char(12), r real)",
			    "create table u2 (id int not null primary key, s char(12), r real)",
			    "create table u3 (id int not null primary key, s char(12), r real)"}) {
	ShRun r = msqlsh(srv, {"shop", "-e", sql});
	ASSERT_EQ(exitCode(r), 0) << sql << r.err;
    }
    // The columns in another order than the table's.
    std::string file = srv.dir + "/t.csv";
    // The heading is r,s,id, so the import has to match columns by name. Going by position would
    // put the reals into id.
    std::ofstream(file) << csvOf(srv, "shop", "select r, s, id from t");
    ShRun r = msqlsh(srv, {"shop", "--import", "u", file});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(r.out, "imported 8 rows into u\n");
    const std::string all = csvOf(srv, "shop", "select * from t order by id");
    EXPECT_EQ(csvOf(srv, "shop", "select * from u order by id"), all);
    // The command takes the file first and then the table, the reverse of the --import option.
    r = msqlsh(srv, {"shop", "-e", "\\import " + file + " u2"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(csvOf(srv, "shop", "select * from u2 order by id"), all);

    // A bad line: its FILE:LINE, and nothing imported.
    struct {
	const char *csv, *line, *why;
    } bad[] = {
	{"id,s,r\n1,a,1.0\n2,b\n", ":3", "2 fields"},
	{"id,s,r\r\n1,a,1.0\r\n2,\"b\n\n", ":3", "never closed"},
	{"id,s,nosuch\n1,a,1.0\n", ":1", "nosuch"},
	{"id,s,id\n1,a,1\n", ":1", "twice"},
	{"id,s,r\n1,\"a\"x,1.0\n", ":2", "after a quoted field"},
	{"id,s,r\n1,a,1.0\n2,\"a much longer text\",1.0\n3,c,1.0\n", ":3", ""},
	{"id,s,r\n1,a,1.0\n\"2\",\"b\nc\",2.0\n1,d,1.0\n", ":5", ""},
    };
    for (auto &k : bad) {
	std::ofstream(file) << k.csv;
	r = msqlsh(srv, {"shop", "--import", "u3", file});
	EXPECT_EQ(exitCode(r), 1) << k.csv;
	EXPECT_NE(r.err.find(file + k.line + ": "), std::string::npos) << k.csv << "\n" << r.err;
	EXPECT_NE(r.err.find(k.why), std::string::npos) << k.csv << "\n" << r.err;
	// The good records ahead of the bad line must be gone too. All these cases use u3, so a row
	// left by one would also spoil the count of the next.
	EXPECT_EQ(csvOf(srv, "shop", "select count(*) from u3"), "count(*)\n0\n") << k.csv;
    }
    // Under -1 an import is part of the run's transaction, and goes with
    // it; a byte-order mark before the header is no part of a name.
    std::ofstream(file) << "\xef\xbb\xbfid,s\n1,one\n";
    // The import itself succeeds, and the statement after it fails and takes the rows along. The
    // next run repeats it without that statement and keeps the row, so the empty table here comes
    // from the rollback and not from a failed import.
    r = msqlsh(srv, {"shop", "-1", "-e", "\\import " + file + " u3", "-e", "insert into nowhere values (1)"});
    EXPECT_EQ(exitCode(r), 1) << r.err;
    EXPECT_EQ(csvOf(srv, "shop", "select count(*) from u3"), "count(*)\n0\n");
    r = msqlsh(srv, {"shop", "-1", "-e", "\\import " + file + " u3"});
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_EQ(csvOf(srv, "shop", "select id, s from u3"), "id,s\n1,one\n");
}


// At a terminal a dump, a restore and an import say how far they are, on
// one line of standard error; elsewhere they say nothing of it.
TEST_F(Msqlsh, ProgressShowsOnlyAtATerminal)
{
    std::string file = srv.dir + "/shop.sql", csv = srv.dir + "/t.csv";
    std::ofstream(file) << dumpOf(srv, "shop");
    std::ofstream(csv) << csvOf(srv, "shop", "select * from t");
    struct {
	std::vector<std::string> args;        // DB: a database of each run's own
	std::string shows;
    } cases[] = {
	{{"--dump", "shop"}, "msqlsh: dump shop: 0 tables, 4 rows, "},
	{{"DB", "-f", file}, "msqlsh: restore " + file + ": "},
	{{"DB", "--import", "u", csv}, "msqlsh: import " + csv + ": "},
    };
    int n = 0;
    for (auto &k : cases) {
	// Each case runs twice, on a terminal and then without one. Restoring or importing a second
	// time into the same database would meet the tables or keys of the first run, so each run gets
	// its own.
	std::vector<std::string> dbs = {"tty" + std::to_string(n), "plain" + std::to_string(n)};
	n++;
	for (size_t i = 0; i < dbs.size(); i++) {
	    ASSERT_EQ(exitCode(msqlsh(srv, {"--create", dbs[i]})), 0);
	    // An import needs its table to exist, while a restore creates its own. Index 1 holds the
	    // option in the import case, as the database comes first there.
	    if (k.args[1] == "--import") {
		ASSERT_EQ(exitCode(msqlsh(srv, {dbs[i], "-e", "create table u (id int not null primary key, s char(12), r real)"})), 0);
	    }
	    std::vector<std::string> args = k.args;
	    // The replacement works on a copy, so the second run still finds DB in the case. The dump
	    // case has no DB and stays as it is.
	    std::replace(args.begin(), args.end(), std::string("DB"), dbs[i]);
	    if (i == 0) {
		Terminal t;
		t.start(srv, srv.dir + "/history", args);
		EXPECT_TRUE(t.waitFor(k.shows)) << t.seen;
		// This wait starts past the text just found, so the rate has to follow it. The run without
		// a terminal is recognised by having no such rate on standard error.
		EXPECT_TRUE(t.waitFor("/s ")) << t.seen;
		int st = t.finish();
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << t.seen;
	    } else {
		ShRun plain = msqlsh(srv, args);
		EXPECT_EQ(exitCode(plain), 0) << plain.err;
		EXPECT_EQ(plain.err.find("/s "), std::string::npos) << plain.err;
	    }
	}
    }
}


// The same cases made on each engine and restored on the other.
TEST_F(Msqlsh, TheDumpCasesCrossTheEngines)
{
    if (!gateOnPostgres()) {
	GTEST_SKIP() << "needs the run's PostgreSQL cluster";
    }
    unsetenv("QW_GATE_BACKEND");
    GateServer lite;
    std::string why;
    // The outcome is kept in a variable and tested after the environment has been put back. An
    // ASSERT around start would leave the test on failure with the variable still unset.
    bool started = lite.start({}, &why);
    setenv("QW_GATE_BACKEND", "postgresql", 1);
    ASSERT_TRUE(started) << why;
    RawClient onLite, onPg;
    ASSERT_TRUE(onLite.connectUnix(lite.socketPath));
    ASSERT_EQ(onLite.login(myUserName()), "0:\n");
    open(onPg);
    int n = 0;
    for (const DumpCase &k : dumpCases) {
	for (bool fromLite : {true, false}) {
	    // Each case is tried in both directions, and the expectation belongs to the engine that
	    // receives the dump. An UNSEEN direction is passed over before a database is made for it.
	    DumpCase::Cross want = fromLite ? k.toPg : k.toSqlite;
	    if (want == DumpCase::UNSEEN) {
		continue;
	    }
	    const GateServer &from = fromLite ? lite : srv, &to = fromLite ? srv : lite;
	    // The same name is used on both servers: useNewDb makes the source, and --create the empty
	    // target. The number grows with each direction tried, so no two attempts share a database.
	    std::string db = "cross" + std::to_string(n++);
	    useNewDb(fromLite ? onLite : onPg, db);
	    for (const std::string &sql : !fromLite && !k.pg.empty() ? k.pg : k.sqlite) {
		ASSERT_EQ(exec(fromLite ? onLite : onPg, sql), "") << k.what << ": " << sql;
	    }
	    ShRun first = msqlsh(from, {"--dump", db});
	    ASSERT_EQ(exitCode(first), 0) << k.what << "\n" << first.err;
	    std::string file = srv.dir + "/" + db + ".sql";
	    std::ofstream(file) << first.out;
	    ASSERT_EQ(exitCode(msqlsh(to, {"--create", db})), 0);
	    ShRun restore = msqlsh(to, {db, "-f", file});
	    std::string what = std::string(k.what) + (fromLite ? ", SQLite to PostgreSQL" : ", PostgreSQL to SQLite");
	    if (want == DumpCase::SAME) {
		EXPECT_EQ(exitCode(restore), 0) << what << "\n" << restore.err;
		// Only the bodies can match, since the two headers come from different engines.
		EXPECT_EQ(body(msqlsh(to, {"--dump", db}).out), body(first.out)) << what;
	    } else {
		// A dump that doesn't fit the other engine has to fail cleanly: the restore reports the
		// rollback, no table is left on the target, and the dump had already said in its own text
		// that it won't restore there.
		EXPECT_EQ(exitCode(restore), 1) << what;
		EXPECT_NE(restore.err.find("rolled back"), std::string::npos) << what << "\n" << restore.err;
		ShRun tables = msqlsh(to, {"--csv", db, "-e", "\\dt"});
		EXPECT_EQ(tables.out.find('\n'), tables.out.size() - 1) << what << ": tables left:\n" << tables.out;
		EXPECT_NE(first.out.find("won't restore on"), std::string::npos) << what << ": the header says nothing";
	    }
	}
    }
    expectCleanStop(lite);
}

} // namespace
