// pg_smoke_test.cpp --
//
//	The private cluster of the test run, as the backend's tests will use
//	it: reachable through libpq, durable, and reachable through its
//	socket alone.

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pgcluster.h"

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Examines a running PostgreSQL cluster from two sides: through libpq sessions, and through /proc,
// where Linux shows a process's open files, parent and owner without asking the server. SetUp
// loads the cluster's description afresh for each test, open() and run() carry the SQL, and the
// free functions parse /proc for the tests that look at processes and sockets. Nothing here starts
// the server, so it must already be up.
class PgSmoke : public ::testing::Test {
protected:
    PgCluster cluster;

    void SetUp() override {
	ASSERT_NO_THROW(cluster = PgCluster::load());
    }

    // A connection that the test stops at if it is not up.
    Conn open(const std::string &dbname = "") {
	Conn c(cluster.connect(dbname), PQfinish);
	// An ASSERT macro cannot be used in a function that returns a value, so a failed connection is
	// only recorded here, and each caller asserts the status again before going on.
	EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
	return c;
    }

    // A status other than want is recorded as a failure but does not stop the test; the result
    // comes back either way, so callers check the row count before relying on a row.
    static Result run(PGconn *c, const std::string &sql, ExecStatusType want) {
	Result r(PQexec(c, sql.c_str()), PQclear);
	EXPECT_EQ(PQresultStatus(r.get()), want) << sql << ": " << PQerrorMessage(c);
	return r;
    }
};

// The socket inodes among the open files of process PID.
std::set<std::string>
socketInodes(long pid)
{
    std::set<std::string> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) {
	// An unreadable directory gives the same empty set as a process without sockets; the caller
	// has to tell them apart.
	return inodes;
    }
    while (struct dirent *e = readdir(d)) {
	char target[256];
	ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
	if (n <= 0) {
	    continue;
	}
	// readlink adds no terminating null, so the length comes from n.
	std::string t(target, n);
	if (t.rfind("socket:[", 0) == 0) {
	    // For "socket:[12345]", 14 characters, this takes 14 - 9 = 5 characters from offset 8:
	    // "12345".
	    inodes.insert(t.substr(8, t.size() - 9));
	}
    }
    closedir(d);
    return inodes;
}

// The lines of a /proc/net table, its heading left out, split in fields.
std::vector<std::vector<std::string>>
netTable(const std::string &name)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in("/proc/net/" + name);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
	std::istringstream fields(line);
	std::vector<std::string> row;
	for (std::string f; fields >> f;) {
	    row.push_back(f);
	}
	rows.push_back(row);
    }
    return rows;
}

// Field N (numbered as in proc(5), 3 or more) of /proc/PID/stat.
std::string
statField(long pid, int n)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. In "42 (postgres) S 17", close + 2 lands on "S", field 3, and the
    // loop reads "17" as field 4.
    size_t close = s.rfind(')');
    if (close == std::string::npos) {
	return "";
    }
    std::istringstream fields(s.substr(close + 2));
    std::string f;
    for (int i = 3; i <= n && fields >> f; i++) {
    }
    return f;
}

TEST_F(PgSmoke, CommittedRowIsReadBackByAnotherSession)
{
    std::string db = "qw_smoke_" + std::to_string(getpid());
    Conn admin = open();
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
    run(admin.get(), "CREATE DATABASE " + db, PGRES_COMMAND_OK);
    {
	Conn w = open(db);
	ASSERT_EQ(PQstatus(w.get()), CONNECTION_OK);
	run(w.get(), "CREATE TABLE staff (id int PRIMARY KEY, name text NOT NULL, "
	    "score double precision, note text)", PGRES_COMMAND_OK);
	// Values travel apart from the SQL text, so the quotes, the semicolon and the comment dashes
	// must come back as plain data. The null pointer is sent as SQL NULL, and 2.5 is exact in
	// binary, so its text returns unchanged.
	const char *params[] = {"7", "O'Brien \"Ann\"; DROP TABLE staff; -- \xc3\xa9t\xc3\xa9", "2.5", nullptr};
	Result ins(PQexecParams(w.get(), "INSERT INTO staff VALUES ($1, $2, $3, $4)",
	    4, nullptr, params, nullptr, nullptr, 0), PQclear);
	ASSERT_EQ(PQresultStatus(ins.get()), PGRES_COMMAND_OK) << PQerrorMessage(w.get());
	EXPECT_STREQ(PQcmdTuples(ins.get()), "1");

	// No transaction was opened on w, so its insert committed by itself; a second session can see
	// the row only for that reason.
	Conn r = open(db);
	ASSERT_EQ(PQstatus(r.get()), CONNECTION_OK);
	Result sel = run(r.get(), "SELECT id, name, score, note FROM staff", PGRES_TUPLES_OK);
	ASSERT_EQ(PQntuples(sel.get()), 1);
	ASSERT_EQ(PQnfields(sel.get()), 4);
	EXPECT_STREQ(PQgetvalue(sel.get(), 0, 0), "7");
	EXPECT_STREQ(PQgetvalue(sel.get(), 0, 1), params[1]);
	EXPECT_STREQ(PQgetvalue(sel.get(), 0, 2), "2.5");
	EXPECT_FALSE(PQgetisnull(sel.get(), 0, 2));
	// PQgetvalue gives an empty string for NULL, so only PQgetisnull tells the two apart.
	EXPECT_TRUE(PQgetisnull(sel.get(), 0, 3));

	// The same id 7 again breaks the primary key, which PostgreSQL reports as SQLSTATE 23505.
	Result dup(PQexecParams(w.get(), "INSERT INTO staff VALUES ($1, $2, $3, $4)",
	    4, nullptr, params, nullptr, nullptr, 0), PQclear);
	EXPECT_EQ(PQresultStatus(dup.get()), PGRES_FATAL_ERROR);
	EXPECT_STREQ(PQresultErrorField(dup.get(), PG_DIAG_SQLSTATE), "23505");
    }
    // Both sessions on the new database ended with the block above; PostgreSQL refuses to drop a
    // database that still has sessions, or the one the command runs in.
    run(admin.get(), "DROP DATABASE " + db, PGRES_COMMAND_OK);
}

TEST_F(PgSmoke, ServerRunsWithTheFixturesSettings)
{
    Conn c = open();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    const struct {
	const char *name;
	std::string want;
    } cases[] = {
	{"listen_addresses", ""},
	{"unix_socket_directories", cluster.host},
	{"unix_socket_permissions", "0700"},
	{"port", cluster.port},
	{"data_directory", cluster.dataDir},
	{"fsync", "on"},
	{"synchronous_commit", "on"},
	{"session_authorization", cluster.user},
    };
    for (const auto &k : cases) {
	Result r = run(c.get(), std::string("SHOW ") + k.name, PGRES_TUPLES_OK);
	ASSERT_EQ(PQntuples(r.get()), 1) << k.name;
	// want is a std::string, so this compares text, not pointers.
	EXPECT_EQ(PQgetvalue(r.get(), 0, 0), k.want) << k.name;
    }
}

TEST_F(PgSmoke, AuthenticationRulesAdmitTheSocketOnly)
{
    Conn c = open();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    Result r = run(c.get(), "SELECT type, coalesce(error, '') FROM pg_hba_file_rules", PGRES_TUPLES_OK);
    // Without this, an empty rule list would pass the loop unchecked.
    ASSERT_GT(PQntuples(r.get()), 0);
    for (int i = 0; i < PQntuples(r.get()); i++) {
	EXPECT_STREQ(PQgetvalue(r.get(), i, 0), "local") << "rule " << i;
	EXPECT_STREQ(PQgetvalue(r.get(), i, 1), "") << "rule " << i;
    }
}

TEST_F(PgSmoke, SessionGoesThroughTheSocket)
{
    Conn c = open();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_EQ(std::string(PQhost(c.get())), cluster.host);
    Result r = run(c.get(), "SELECT inet_server_addr() IS NULL, inet_client_addr() IS NULL",
	PGRES_TUPLES_OK);
    // Both address functions return NULL on a UNIX-socket session, and "t" is the text form of
    // true.
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "t");
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "t");
}

// The pid in the file is the one the cleanup stops: it must be the
// server's parent process, not a wrapper around it.
TEST_F(PgSmoke, RecordedPidIsThePostmaster)
{
    Conn c = open();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    long backend = PQbackendPID(c.get());
    ASSERT_GT(backend, 0);
    // The postmaster forks each backend itself, so field 4, the parent's pid, must be the recorded
    // one. The session c has to stay open while /proc is read.
    EXPECT_EQ(statField(backend, 4), std::to_string(cluster.pid));

    std::ifstream pidFile(cluster.dataDir + "/postmaster.pid");
    std::string first;
    ASSERT_TRUE(std::getline(pidFile, first));
    EXPECT_EQ(first, std::to_string(cluster.pid));
}

TEST_F(PgSmoke, PostmasterHoldsNoTcpSocket)
{
    std::set<std::string> mine = socketInodes(cluster.pid);
    ASSERT_FALSE(mine.empty()) << "the open files of " << cluster.pid << " cannot be read";

    // Its listening socket is found among them: the inspection works.
    std::string path = cluster.host + "/.s.PGSQL." + cluster.port;
    bool listening = false;
    for (const auto &row : netTable("unix")) {
	// In this table field 6 is the inode and field 7 the path; unnamed sockets have no path, hence
	// the size check.
	if (row.size() >= 8 && row[7] == path && mine.count(row[6])) {
	    listening = true;
	}
    }
    EXPECT_TRUE(listening) << path << " is not a socket of " << cluster.pid;

    for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
	for (const auto &row : netTable(table)) {
	    // Field 9 is the inode in all four tables. A table that cannot be opened, such as tcp6
	    // without IPv6, yields no rows.
	    if (row.size() >= 10) {
		EXPECT_EQ(mine.count(row[9]), 0u) << table << " socket " << row[1];
	    }
	}
    }
}

// Trust is safe only while the socket's directory admits no one but the
// cluster's user (and root).
TEST_F(PgSmoke, SocketDirectoryIsPrivateToTheClusterUser)
{
    struct stat st;
    ASSERT_EQ(stat(cluster.host.c_str(), &st), 0) << cluster.host;
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    uid_t owner = geteuid();
    // PostgreSQL refuses to run as root, so under root the expected owner is the postgres account.
    if (owner == 0) {
	struct passwd *pw = getpwnam("postgres");
	ASSERT_NE(pw, nullptr);
	owner = pw->pw_uid;
    }
    EXPECT_EQ(st.st_uid, owner);
    struct stat proc;
    ASSERT_EQ(stat(("/proc/" + std::to_string(cluster.pid)).c_str(), &proc), 0);
    EXPECT_EQ(proc.st_uid, owner) << "the server does not run as the cluster's user";
}

} // namespace
