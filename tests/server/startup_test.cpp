// startup_test.cpp --
//
//	What msqlgate says before it serves: its help, usage errors, the
//	socket path's limit, a data directory it cannot work in, and a load
//	file it cannot read.  Permission cases run as an unprivileged user:
//	as root, the server is started as "nobody", since permission bits do
//	not stop root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "gate_harness.h"
#include "pgcluster.h"

namespace {

const uid_t nobodyId = 65534;

using Outcome = ProcessRun;

// Whether the permission cases run the server as another user.
bool
asNobody()
{
    return geteuid() == 0;
}

// becomeNobody --
//	In the child of runGate: drops to "nobody".
bool
becomeNobody()
{
    return setgroups(0, nullptr) == 0 && setgid(nobodyId) == 0 && setuid(nobodyId) == 0;
}

// runGate --
//	Runs msqlgate with args to its end (bounded), with standard output
//	and standard error taken apart, as "nobody" when asNobody().
Outcome
runGate(const std::vector<std::string> &args, bool unprivileged = false)
{
    std::vector<std::string> words = {gateBinary()};
    words.insert(words.end(), args.begin(), args.end());
    return runProcess(words, 20000, unprivileged && asNobody() ? becomeNobody : nullptr);
}

bool
exitedWith(const Outcome &o, int code)
{
    return o.status != -1 && WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

std::string
show(const Outcome &o)
{
    return "status " + std::to_string(o.status) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// A directory of the test's own that the unprivileged user owns, so
// that its mode alone decides what that user may do there.
std::string
ownedDir(const GateServer &srv, const std::string &name)
{
    // The unprivileged user must reach into the test's temp dir.
    chmod(srv.dir.c_str(), 0711);
    std::string d = srv.dir + "/" + name;
    mkdir(d.c_str(), 0700);
    if (asNobody()) {
	EXPECT_EQ(chown(d.c_str(), nobodyId, nobodyId), 0) << strerror(errno);
    }
    return d;
}

std::vector<std::string>
dirEntries(const std::string &d)
{
    std::vector<std::string> names;
    chmod(d.c_str(), 0700);
    for (auto &e : std::filesystem::directory_iterator(d)) {
	names.push_back(e.path().filename());
    }
    return names;
}

std::string
slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// The options the manual's table lists, each explained on a line of its
// own in --help, and every option of the synopsis with them: the two
// cannot drift apart unnoticed.
TEST(GateStartup, HelpGoesToStandardOutputAndExplainsEveryOption)
{
    std::set<std::string> documented = {"--help"};
    std::regex docRow("^\\| `(--[a-z-]+)");
    std::istringstream doc(slurp(MSQLGATE_DOC));
    for (std::string line; std::getline(doc, line);) {
	std::smatch m;
	if (std::regex_search(line, m, docRow)) {
	    documented.insert(m[1]);
	}
    }
    ASSERT_GT(documented.size(), 15u) << "the options table of " << MSQLGATE_DOC << " was not found";

    for (const char *flag : {"--help", "-h"}) {
	Outcome o = runGate({flag});
	ASSERT_TRUE(exitedWith(o, 0)) << flag << " " << show(o);
	EXPECT_EQ(o.err, "") << flag;
	EXPECT_EQ(o.out.rfind("usage: msqlgate --data-dir DIR", 0), 0u) << o.out;

	std::map<std::string, int> explained;
	std::set<std::string> inSynopsis;
	std::regex helpLine("^  (--[a-z-]+)(, -[a-z])?( [A-Z]+)*( [A-Z]+)? {2,}(\\S.*)$");
	std::regex synopsisOpt("(--[a-z-]+)");
	std::istringstream text(o.out);
	bool pastSynopsis = false;
	for (std::string line; std::getline(text, line);) {
	    pastSynopsis = pastSynopsis || line.empty();
	    std::smatch m;
	    if (!pastSynopsis) {
		for (std::sregex_iterator it(line.begin(), line.end(), synopsisOpt), end; it != end; ++it) {
		    inSynopsis.insert((*it)[1]);
		}
	    } else if (std::regex_match(line, m, helpLine)) {
		explained[m[1]]++;
	    }
	}
	for (auto &opt : documented) {
	    EXPECT_EQ(explained[opt], 1) << opt << " in --help:\n" << o.out;
	}
	for (auto &opt : inSynopsis) {
	    EXPECT_EQ(explained.count(opt), 1u) << opt << " is in the synopsis but not explained";
	}
	for (auto &[opt, n] : explained) {
	    EXPECT_EQ(documented.count(opt), 1u) << opt << " is explained but not in " << MSQLGATE_DOC;
	}
    }
}

TEST(GateStartup, UsageErrorsGoToStandardErrorWithStatus2)
{
    GateServer srv;
    struct Case {
	std::vector<std::string> args;
	const char *says;
    } cases[] = {
	{{"--data-dir", srv.dataDir, "--bogus"}, "unknown option --bogus"},
	{{"--data-dir"}, "--data-dir needs 1 argument"},
	{{"--data-dir", srv.dataDir, "--load", "x"}, "--load needs 2 arguments"},
	{{"--socket", srv.socketPath}, "--data-dir is required"},
	{{"--data-dir", srv.dataDir, "--tcp-port", "http"}, "--tcp-port wants a number"},
	{{"--backend", "files"}, "--backend is sqlite or postgresql, not files"},
	{{"--backend", "postgresql", "--data-dir", srv.dataDir}, "--data-dir is for the sqlite backend"},
	{{"--data-dir", srv.dataDir, "--pg", "dbname=x"}, "--pg needs --backend postgresql"},
    };
    for (auto &c : cases) {
	Outcome o = runGate(c.args);
	EXPECT_TRUE(exitedWith(o, 2)) << c.says << "\n" << show(o);
	EXPECT_EQ(o.out, "") << c.says;
	EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

// sun_path holds the path and its NUL: the longest path is one byte
// shorter than the field, and exactly that long still works.
TEST(GateStartup, TheSocketPathLimitIsStatedAndHeld)
{
    GateServer srv;
    const size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    auto pathOf = [&](size_t len) { return srv.dir + "/" + std::string(len - srv.dir.size() - 1, 's'); };
    const std::string says = "at most " + std::to_string(limit) + " bytes";
    struct Case {
	std::string path;
	std::string says;
    } refused[] = {
	{pathOf(limit + 1), says},
	{pathOf(limit + 60), says},
	{"", "the socket path is empty"},
    };
    for (auto &c : refused) {
	std::string err;
	int st = srv.runOnce({"--data-dir", srv.dataDir, "--socket", c.path}, &err);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.path.size() << ": " << st;
	EXPECT_NE(err.find(c.says), std::string::npos) << c.path.size() << ": " << err;
    }

    srv.socketPath = pathOf(limit);
    std::string why;
    ASSERT_TRUE(srv.start({}, &why)) << why;
    RawClient c;
    ASSERT_TRUE(c.connectUnix(srv.socketPath));
    EXPECT_EQ(c.login(myUserName()), "0:\n");
    EXPECT_EQ(WEXITSTATUS(srv.stop()), 0);
}

// A data directory its user may not write, search or list is refused
// before anything is served or loaded, naming the directory and why; the
// same user with a full grant loads and serves.
TEST(GateStartup, ADataDirectoryTheServerCannotUseIsRefused)
{
    GateServer srv;
    std::string seed = srv.dir + "/seed.sql";
    std::ofstream(seed) << "create table t (a int);\n";
    chmod(seed.c_str(), 0644);
    const std::string data = ownedDir(srv, "data");

    Outcome ok = runGate({"--data-dir", data, "--load", "fine", seed}, true);
    if (asNobody() && (exitedWith(ok, 127) || exitedWith(ok, 126))) {
	GTEST_SKIP() << "user nobody cannot run " << gateBinary() << ": " << show(ok);
    }
    ASSERT_TRUE(exitedWith(ok, 0)) << show(ok);
    ASSERT_EQ(unlink((data + "/fine.db").c_str()), 0);

    struct Case {
	mode_t mode;
	const char *why;
    } cases[] = {
	{0500, "can't create a file in it: "},   // read and search only
	{0600, "can't create a file in it: "},   // no search
	{0300, "can't list it: "},               // no read
    };
    const std::string says = "data directory " + data + " is not usable: ";
    const std::string denied = strerror(EACCES);
    for (auto &c : cases) {
	ASSERT_EQ(chmod(data.c_str(), c.mode), 0);
	Outcome serve = runGate({"--data-dir", data, "--socket", srv.socketPath}, true);
	Outcome load = runGate({"--data-dir", data, "--load", "seeded", seed}, true);
	for (const Outcome *o : {&serve, &load}) {
	    EXPECT_TRUE(exitedWith(*o, 1)) << std::oct << c.mode << " " << show(*o);
	    EXPECT_NE(o->err.find(says + c.why + denied), std::string::npos) << std::oct << c.mode << " "
									     << o->err;
	    EXPECT_EQ(o->out.find("ready"), std::string::npos) << o->out;
	}
	EXPECT_EQ(dirEntries(data), std::vector<std::string>{}) << std::oct << c.mode;
    }
    struct stat sb;
    EXPECT_NE(lstat(srv.socketPath.c_str(), &sb), 0) << "a refused server bound its socket";
}

// A load that cannot read its file says why; one whose statements fail
// names the file, the statement and SQLite's complaint.  Nothing is left
// behind.
TEST(GateStartup, ALoadFileThatCannotBeReadSaysWhy)
{
    GateServer srv;
    const std::string data = ownedDir(srv, "data"), adir = ownedDir(srv, "adir");
    const std::string locked = srv.dir + "/locked.sql", bad = srv.dir + "/bad.sql";
    std::ofstream(locked) << "create table t (a int);\n";
    chmod(locked.c_str(), asNobody() ? 0600 : 0000);  // root's own file, if nobody runs the load
    std::ofstream(bad) << "create table u (a int);\nnonsense;\n";
    chmod(bad.c_str(), 0644);
    struct Case {
	std::string file;
	std::string says;
    } cases[] = {
	{srv.dir + "/missing.sql", "Can't read " + srv.dir + "/missing.sql: " + strerror(ENOENT)},
	{adir, "Can't read " + adir + ": " + strerror(EISDIR)},
	{locked, "Can't read " + locked + ": " + strerror(EACCES)},
	{bad, bad + ": statement 2 (nonsense): near \"nonsense\": syntax error"},
    };
    for (auto &c : cases) {
	Outcome o = runGate({"--data-dir", data, "--load", "seeded", c.file}, true);
	if (asNobody() && (exitedWith(o, 127) || exitedWith(o, 126))) {
	    GTEST_SKIP() << "user nobody cannot run " << gateBinary() << ": " << show(o);
	}
	EXPECT_TRUE(exitedWith(o, 1)) << c.file << " " << show(o);
	EXPECT_NE(o.err.find("msqlgate: " + c.says + "\n"), std::string::npos) << o.err;
	EXPECT_EQ(dirEntries(data), std::vector<std::string>{}) << c.file;
    }
}

// What the PostgreSQL engine refuses before it serves, each with the
// reason and status 1: a password where every process list shows it, a
// server it can't reach, a role that may not make what it needs.
TEST(GateStartup, PostgresqlSettingsAreCheckedFirst)
{
    GateServer srv;
    struct Case {
	std::string conninfo;
	const char *says;
    } cases[] = {
	{"host=/nonexistent password=hunter2", "a password in the connection string is refused"},
	{"host=/nonexistent user=x password=", "a password in the connection string is refused"},
	{"host=/nonexistent connect_timeout=2", "Can't connect to PostgreSQL"},
	{"not a connection string", "--pg: "},
    };
    for (auto &c : cases) {
	Outcome o = runGate({"--backend", "postgresql", "--pg", c.conninfo, "--socket", srv.socketPath});
	EXPECT_TRUE(exitedWith(o, 1)) << c.conninfo << "\n" << show(o);
	EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
	EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
    }
}

// A role that may not make what the engine needs is refused at start,
// with what it lacks and why: roles (two for each database) and
// databases (one for each).
TEST(GateStartup, APostgresqlRoleThatMayNotMakeRolesOrDatabasesIsRefused)
{
    if (!gateOnPostgres()) {
	GTEST_SKIP() << "needs the run's PostgreSQL cluster";
    }
    GateServer srv;
    PgCluster pg = PgCluster::load();
    PGconn *conn = pg.connect();
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    struct Case {
	const char *rights;
	const char *says;
    } cases[] = {
	{"LOGIN", "may not create roles (it needs CREATEROLE)"},
	{"LOGIN CREATEDB", "may not create roles (it needs CREATEROLE)"},
	{"LOGIN CREATEROLE", "may not create databases (it needs CREATEDB: each protocol database"
			     " is a PostgreSQL database of its own)"},
    };
    const std::string weak = srv.pgDatabase + "_weak";
    for (const Case &c : cases) {
	PQclear(PQexec(conn, ("CREATE ROLE " + weak + " " + c.rights).c_str()));
	PQclear(PQexec(conn, ("GRANT CREATE ON DATABASE " + srv.pgDatabase + " TO " + weak).c_str()));
	Outcome o = runGate({"--backend", "postgresql", "--pg",
			     "host=" + pg.host + " port=" + pg.port + " dbname=" + srv.pgDatabase
			     + " user=" + weak, "--socket", srv.socketPath});
	EXPECT_TRUE(exitedWith(o, 1)) << c.rights << "\n" << show(o);
	EXPECT_NE(o.err.find(c.says), std::string::npos) << c.rights << ": " << o.err;
	PQclear(PQexec(conn, ("REVOKE ALL ON DATABASE " + srv.pgDatabase + " FROM " + weak).c_str()));
	PQclear(PQexec(conn, ("DROP ROLE " + weak).c_str()));
    }
    PQfinish(conn);
}
