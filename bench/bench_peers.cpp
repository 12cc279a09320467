// bench_peers: msqlgate beside PostgreSQL and MariaDB, and msqlgate serving
// from PostgreSQL beside that PostgreSQL itself, each server reached
// through its own C client over a UNIX-domain socket, from several client
// processes at once.
//
//   bench_peers features
//	prints the peers this build can reach (its client libraries)
//   bench_peers points|inserts RUNS LIMIT CLIENTS:QUERIES... [--case NAME] SERVERS...
//	points:  "select * from tp where id = K", K random in 0..ROWS-1
//	inserts: "insert into ti values (...)", one row per autocommit
//		 statement
//	RUNS rounds of each server at each client count, the servers'
//	rounds interleaved; QUERIES statements in all per round, shared
//	among CLIENTS forked processes; LIMIT seconds at most per round.
//	The result lines' case is NAME_cCLIENTS (default peer_points or
//	peer_inserts).
//   bench_peers ryw RUNS LIMIT 1:PAIRS [--case NAME] SERVERS...
//	a writer reading its own write: PAIRS times an insert into ti,
//	then a select of that row, which must find it, on one connection of
//	this process; the result line of each round is the median time of
//	its selects alone, in seconds (default case ryw_read).
//   bench_peers bulk RUNS LIMIT --rows ROWS SERVERS...
//	"select id, name, score, tag from bench" fetched whole by one client
//	in this process, every value taken, RUNS times each, the servers
//	interleaved; each run on a connection of its own, opened before the
//	clock starts.  It must give ROWS rows within LIMIT seconds.  Result
//	lines: peer_bulk, server, run, seconds.
//
//   servers: --gate SOCKET DB, --gate-pg SOCKET DB (msqlgate serving from
//	      PostgreSQL), --gate-standbys SOCKET DB (the same, its reads on
//	      hot standbys), --gate-read-ahead SOCKET DB BYTES (msqlgate, our
//	      library reading ahead by BYTES), --gate-tcp PORT DB BYTES (the
//	      same over TCP to 127.0.0.1), --gate-tls PORT DB BYTES CA CERT KEY
//	      (and inside TLS, with the client certificate CERT),
//	      --mariadb SOCKET DB, --postgresql SOCKETDIR USER
//	      DB, --libpq CONNINFO (PostgreSQL again, by a connection string
//	      of its own: the PostgreSQL database msqlgate's engine keeps
//	      DB in),
//	      and for points --rows ROWS
//
// Each client process opens its own connection once, before the clock
// starts, and then loops.  Processes rather than threads, because our
// client library serves one connection per process at a time.  Every
// server gets the same statement texts: the keys come from a generator
// seeded by the run and the client only.  Results are tab-separated
// lines: case, server, run, statements per second.
#include "benchutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "msql.h"
#ifdef BENCH_WITH_PQ
#include <libpq-fe.h>
#endif
#ifdef BENCH_WITH_MARIADB
#include <mysql.h>
#endif

using namespace bench;

namespace {

// Client --
//	One connection to one server, opened in the process that uses it.
struct Client {
    virtual ~Client() = default;
    // Runs a select that must return exactly one row whose first value is
    // key.
    virtual bool selectOne(const std::string &sql, long key) = 0;
    // Runs a statement that must change exactly one row.
    virtual bool changeOne(const std::string &sql) = 0;
    // Runs a select and takes every value of its whole result.  Returns
    // the number of rows, or -1 (reported).
    virtual long fetchAll(const std::string &sql) = 0;
};

// Checksum --
//	Takes every value of a result: its first byte goes into a sum, so
//	that no client can skip the values.
struct Checksum {
    size_t sum = 0;
    void take(const char *v)
    {
	if (v != nullptr) {
	    sum += (unsigned char) v[0];
	}
    }
};

// Server --
//	How to reach one server, and the ids its insert table has used.
struct Server {
    std::string name;			// as in the result lines
    std::vector<std::string> args;	// the values after its option
    long nextId = 1;
};

// firstValueIs --
//	Whether a row's first value is the text of key.
bool
firstValueIs(const char *v, long key)
{
    return v != nullptr && atol(v) == key && (key != 0 || v[0] == '0');
}

// GateClient --
//	msqlgate through our client library; the socket path, and the
//	read-ahead size when there is a third argument, go through the
//	library's environment variables, as for any local server.  Over TCP
//	(tcp set) the first argument is the port on 127.0.0.1, and the
//	fourth to sixth, when given, the TLS authority, certificate and key.
struct GateClient : Client {
    int sock = -1;

    explicit GateClient(const std::vector<std::string> &a, bool tcp = false)
    {
	setenv(tcp ? "MSQL_TCP_PORT" : "MSQL_UNIX_PORT", a[0].c_str(), 1);
	if (a.size() > 2) {
	    setenv("MSQL_READ_AHEAD", a[2].c_str(), 1);
	} else {
	    unsetenv("MSQL_READ_AHEAD");
	}
	const char *tls[] = {"MSQL_TLS_CA", "MSQL_TLS_CERT", "MSQL_TLS_KEY"};
	for (size_t i = 0; i < 3; i++) {
	    if (a.size() > 3 + i) {
		setenv(tls[i], a[3 + i].c_str(), 1);
	    } else {
		unsetenv(tls[i]);
	    }
	}
	sock = msqlConnect(tcp ? "127.0.0.1" : nullptr);
	if (sock >= 0 && msqlSelectDB(sock, a[1].c_str()) < 0) {
	    msqlClose(sock);
	    sock = -1;
	}
	if (sock < 0) {
	    fprintf(stderr, "bench_peers: msqlgate: %s\n", msqlErrMsg);
	}
    }
    ~GateClient() override
    {
	if (sock >= 0) {
	    msqlClose(sock);
	}
    }
    bool selectOne(const std::string &sql, long key) override
    {
	if (msqlQuery(sock, sql.c_str()) < 0) {
	    fprintf(stderr, "bench_peers: msqlgate: %s\n", msqlErrMsg);
	    return false;
	}
	m_result *res = msqlStoreResult();
	m_row row = res ? msqlFetchRow(res) : nullptr;
	bool ok = row != nullptr && firstValueIs(row[0], key) && msqlFetchRow(res) == nullptr;
	msqlFreeResult(res);
	return ok;
    }
    bool changeOne(const std::string &sql) override
    {
	// The library keeps the changed-row count of the reply to itself;
	// an error reply is what would tell of a lost insert.
	if (msqlQuery(sock, sql.c_str()) < 0) {
	    fprintf(stderr, "bench_peers: msqlgate: %s\n", msqlErrMsg);
	    return false;
	}
	return true;
    }
    long fetchAll(const std::string &sql) override
    {
	if (msqlQuery(sock, sql.c_str()) < 0) {
	    fprintf(stderr, "bench_peers: msqlgate: %s\n", msqlErrMsg);
	    return -1;
	}
	m_result *res = msqlStoreResult();
	if (res == nullptr) {
	    return -1;
	}
	Checksum c;
	long n = 0;
	while (m_row row = msqlFetchRow(res)) {
	    for (int i = 0; i < res->numFields; i++) {
		c.take(row[i]);
	    }
	    n++;
	}
	msqlFreeResult(res);
	return c.sum > 0 ? n : -1;
    }
};

#ifdef BENCH_WITH_MARIADB
// MariaClient --
//	MariaDB through libmariadb, text protocol (mysql_real_query), each
//	result stored whole as ours is.
struct MariaClient : Client {
    MYSQL *m = nullptr;

    explicit MariaClient(const std::vector<std::string> &a)
    {
	m = mysql_init(nullptr);
	if (m != nullptr
	    && mysql_real_connect(m, nullptr, "root", nullptr, a[1].c_str(), 0, a[0].c_str(), 0)
		       == nullptr) {
	    fprintf(stderr, "bench_peers: mariadb: %s\n", mysql_error(m));
	    mysql_close(m);
	    m = nullptr;
	}
    }
    ~MariaClient() override
    {
	if (m != nullptr) {
	    mysql_close(m);
	}
    }
    bool query(const std::string &sql)
    {
	if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
	    fprintf(stderr, "bench_peers: mariadb: %s\n", mysql_error(m));
	    return false;
	}
	return true;
    }
    bool selectOne(const std::string &sql, long key) override
    {
	if (!query(sql)) {
	    return false;
	}
	MYSQL_RES *res = mysql_store_result(m);
	MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
	bool ok = row != nullptr && firstValueIs(row[0], key) && mysql_fetch_row(res) == nullptr;
	mysql_free_result(res);
	return ok;
    }
    bool changeOne(const std::string &sql) override
    {
	return query(sql) && mysql_affected_rows(m) == 1;
    }
    long fetchAll(const std::string &sql) override
    {
	if (!query(sql)) {
	    return -1;
	}
	MYSQL_RES *res = mysql_store_result(m);
	if (res == nullptr) {
	    return -1;
	}
	unsigned width = mysql_num_fields(res);
	Checksum c;
	long n = 0;
	while (MYSQL_ROW row = mysql_fetch_row(res)) {
	    for (unsigned i = 0; i < width; i++) {
		c.take(row[i]);
	    }
	    n++;
	}
	mysql_free_result(res);
	return c.sum > 0 ? n : -1;
    }
};
#endif

#ifdef BENCH_WITH_PQ
// PgClient --
//	PostgreSQL through libpq, simple query protocol (PQexec).  Its
//	arguments are the socket directory, user and database, or one whole
//	connection string.
struct PgClient : Client {
    PGconn *c = nullptr;

    explicit PgClient(const std::vector<std::string> &a)
    {
	std::string info = a.size() == 1 ? a[0] : "host=" + a[0] + " user=" + a[1] + " dbname=" + a[2];
	c = PQconnectdb(info.c_str());
	if (PQstatus(c) != CONNECTION_OK) {
	    fprintf(stderr, "bench_peers: postgresql: %s", PQerrorMessage(c));
	    PQfinish(c);
	    c = nullptr;
	}
    }
    ~PgClient() override
    {
	if (c != nullptr) {
	    PQfinish(c);
	}
    }
    // run --
    //	The statement by the simple query protocol; its result when the
    //	status is the expected one, else null (reported).
    PGresult *run(const std::string &sql, ExecStatusType want)
    {
	PGresult *r = PQexec(c, sql.c_str());
	if (PQresultStatus(r) != want) {
	    fprintf(stderr, "bench_peers: postgresql: %s", PQerrorMessage(c));
	    PQclear(r);
	    return nullptr;
	}
	return r;
    }
    bool selectOne(const std::string &sql, long key) override
    {
	PGresult *r = run(sql, PGRES_TUPLES_OK);
	bool ok = r != nullptr && PQntuples(r) == 1 && firstValueIs(PQgetvalue(r, 0, 0), key);
	PQclear(r);
	return ok;
    }
    bool changeOne(const std::string &sql) override
    {
	PGresult *r = run(sql, PGRES_COMMAND_OK);
	bool ok = r != nullptr && strcmp(PQcmdTuples(r), "1") == 0;
	PQclear(r);
	return ok;
    }
    long fetchAll(const std::string &sql) override
    {
	PGresult *r = run(sql, PGRES_TUPLES_OK);
	if (r == nullptr) {
	    return -1;
	}
	long rows = PQntuples(r);
	int width = PQnfields(r);
	Checksum c;
	for (long i = 0; i < rows; i++) {
	    for (int j = 0; j < width; j++) {
		c.take(PQgetisnull(r, (int) i, j) ? nullptr : PQgetvalue(r, (int) i, j));
	    }
	}
	PQclear(r);
	return c.sum > 0 ? rows : -1;
    }
};
#endif

// openClient --
//	A connection to the server, or null (the reason on standard error).
std::unique_ptr<Client>
openClient(const Server &s)
{
    std::unique_ptr<Client> c;
    if (s.name.rfind("msqlgate", 0) == 0) {
	auto g = std::make_unique<GateClient>(s.args);
	if (g->sock >= 0) {
	    c = std::move(g);
	}
    }
    if (s.name == "msqlgate_tcp" || s.name == "msqlgate_tls") {
	auto g = std::make_unique<GateClient>(s.args, true);
	if (g->sock >= 0) {
	    c = std::move(g);
	}
    }
#ifdef BENCH_WITH_MARIADB
    if (s.name == "mariadb") {
	auto m = std::make_unique<MariaClient>(s.args);
	if (m->m != nullptr) {
	    c = std::move(m);
	}
    }
#endif
#ifdef BENCH_WITH_PQ
    if (s.name == "postgresql" || s.name == "libpq") {
	auto p = std::make_unique<PgClient>(s.args);
	if (p->c != nullptr) {
	    c = std::move(p);
	}
    }
#endif
    return c;
}

// Rng --
//	splitmix64: cheap, and the same sequence for every server.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
	uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
    }
};

// Work --
//	What one client process of a round does.
struct Work {
    bool inserts;
    long rows;		// points: the keys' range
    long count;		// statements of this process
    long firstId;	// inserts: the id of its first row
    uint64_t seed;	// points: the keys' generator
    double limit;	// seconds
};

// Report --
//	What a client process tells the parent at the end, in one write
//	(well under PIPE_BUF, so reports of several processes never mix).
struct Report {
    long done;
    int failed;
    int timedOut;
};

// clientLoop --
//	The statements of one process, stopped early by a failure or by the
//	time limit.
Report
clientLoop(Client &c, const Work &w)
{
    Report rep{0, 0, 0};
    Rng rng{w.seed};
    double deadline = now() + w.limit;
    char sql[160];
    for (long q = 0; q < w.count; q++) {
	bool ok;
	if (w.inserts) {
	    long id = w.firstId + q;
	    snprintf(sql, sizeof sql, "insert into ti values (%ld, %ld, 'ins-%012ld', %ld.5)", id,
		     id % 1000, id, id / 2);
	    ok = c.changeOne(sql);
	} else {
	    long key = (long) (rng.next() % (uint64_t) w.rows);
	    snprintf(sql, sizeof sql, "select * from tp where id = %ld", key);
	    ok = c.selectOne(sql, key);
	}
	if (!ok) {
	    rep.failed = 1;
	    break;
	}
	rep.done++;
	if (now() > deadline) {
	    rep.timedOut = q + 1 < w.count;
	    break;
	}
    }
    return rep;
}

// childMain --
//	A client process: connect, say ready, wait for the start (the go
//	pipe closing), loop, report.  Never returns.
[[noreturn]] void
childMain(const Server &s, const Work &w, int readyFd, int goFd, int reportFd)
{
    std::unique_ptr<Client> c = openClient(s);
    char mark = c ? 'R' : 'F';
    if (!writeFull(readyFd, &mark, 1) || !c) {
	_exit(1);
    }
    char b;
    while (read(goFd, &b, 1) < 0 && errno == EINTR) {
    }
    Report rep = clientLoop(*c, w);
    writeFull(reportFd, (const char *) &rep, sizeof rep);
    c.reset();
    _exit(0);
}

// readWithin --
//	Reads n bytes from fd, waiting at most until the deadline.  False on
//	time-out, end of stream or error.
bool
readWithin(int fd, char *buf, size_t n, double deadline)
{
    size_t got = 0;
    while (got < n) {
	double left = deadline - now();
	if (left <= 0) {
	    return false;
	}
	pollfd p{fd, POLLIN, 0};
	int r = poll(&p, 1, (int) (left * 1000) + 1);
	if (r < 0 && errno == EINTR) {
	    continue;
	}
	if (r <= 0) {
	    return false;
	}
	ssize_t k = read(fd, buf + got, n - got);
	if (k < 0 && errno == EINTR) {
	    continue;
	}
	if (k <= 0) {
	    return false;
	}
	got += (size_t) k;
    }
    return true;
}

// Round --
//	The outcome of one round.
struct Round {
    bool ok;
    long done;
    double seconds;
    bool timedOut;
};

// runRound --
//	One round: CLIENTS processes connected, started together, QUERIES
//	statements in all.  The time runs from the start signal to the last
//	report.  Processes that hang past the limit are killed.
Round
runRound(Server &s, bool inserts, int clients, long queries, long rows, int run, double limit)
{
    int ready[2], go[2], report[2];
    if (pipe(ready) < 0 || pipe(go) < 0 || pipe(report) < 0) {
	perror("bench_peers: pipe");
	exit(1);
    }
    std::vector<pid_t> pids;
    long firstId = s.nextId;
    for (int t = 0; t < clients; t++) {
	Work w{inserts,
	       rows,
	       queries / clients + (t < queries % clients ? 1 : 0),
	       firstId,
	       (uint64_t) run * 1000003u + (uint64_t) t,
	       limit};
	firstId += w.count;
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0) {
	    perror("bench_peers: fork");
	    exit(1);
	}
	if (pid == 0) {
	    close(ready[0]);
	    close(go[1]);
	    close(report[0]);
	    childMain(s, w, ready[1], go[0], report[1]);
	}
	pids.push_back(pid);
    }
    s.nextId = firstId;
    close(ready[1]);
    close(go[0]);
    close(report[1]);

    Round res{true, 0, 0, false};
    double connectBy = now() + 30;
    for (int t = 0; t < clients && res.ok; t++) {
	char mark = 0;
	res.ok = readWithin(ready[0], &mark, 1, connectBy) && mark == 'R';
    }
    double t0 = now();
    close(go[1]);
    double reportBy = t0 + limit + 30;
    for (int t = 0; t < clients && res.ok; t++) {
	Report rep;
	if (!readWithin(report[0], (char *) &rep, sizeof rep, reportBy) || rep.failed) {
	    res.ok = false;
	    break;
	}
	res.done += rep.done;
	res.timedOut = res.timedOut || rep.timedOut;
    }
    res.seconds = now() - t0;
    for (pid_t pid : pids) {
	if (!res.ok) {
	    kill(pid, SIGKILL);
	}
	waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
    close(report[0]);
    return res;
}

// features --
//	The peers whose client libraries this build has.
void
features()
{
    std::string f = "msqlgate";
#ifdef BENCH_WITH_MARIADB
    f += " mariadb";
#endif
#ifdef BENCH_WITH_PQ
    f += " postgresql";
#endif
    printf("%s\n", f.c_str());
}

// rywRuns --
//	The ryw case: each round on a connection of its own, the servers
//	interleaved; ids above every other case's.
int
rywRuns(std::vector<Server> &servers, int runs, double limit, long pairs, const std::string &label)
{
    long id = 900000000;
    for (int r = 0; r < runs; r++) {
	for (size_t k = 0; k < servers.size(); k++) {
	    Server &s = servers[(k + (size_t) r) % servers.size()];
	    std::unique_ptr<Client> c = openClient(s);
	    if (!c) {
		return 1;
	    }
	    std::vector<double> reads;
	    double deadline = now() + limit;
	    char sql[160];
	    for (long q = 0; q < pairs && now() < deadline; q++, id++) {
		snprintf(sql, sizeof sql, "insert into ti values (%ld, %ld, 'ryw-%012ld', %ld.5)", id,
			 id % 1000, id, id / 2);
		if (!c->changeOne(sql)) {
		    return 1;
		}
		snprintf(sql, sizeof sql, "select * from ti where id = %ld", id);
		double t0 = now();
		if (!c->selectOne(sql, id)) {
		    fprintf(stderr, "bench_peers: %s did not read its own write %ld\n", s.name.c_str(), id);
		    return 1;
		}
		reads.push_back(now() - t0);
	    }
	    emit(label, s.name, r, median(reads));
	}
    }
    return 0;
}

// usage --
//	The synopsis on standard error; the exit status of a bad call.
int
usage()
{
    fprintf(stderr, "usage: bench_peers features\n"
		    "       bench_peers points|inserts RUNS LIMIT CLIENTS:QUERIES... "
		    "[--rows N] [--case NAME] SERVERS...\n"
		    "       bench_peers ryw RUNS LIMIT 1:PAIRS [--case NAME] SERVERS...\n"
		    "       bench_peers bulk RUNS LIMIT --rows N SERVERS...\n"
		    "servers: [--gate SOCKET DB] [--gate-pg SOCKET DB] [--gate-standbys SOCKET DB] "
		    "[--gate-read-ahead SOCKET DB BYTES] [--gate-tcp PORT DB BYTES] "
		    "[--gate-tls PORT DB BYTES CA CERT KEY] "
		    "[--mariadb SOCKET DB] [--postgresql SOCKETDIR USER DB] [--libpq CONNINFO]\n");
    return 2;
}

// bulkRuns --
//	The bulk case: RUNS fetches of the whole table from each server, the
//	servers' order rotating.  Returns the exit status.
int
bulkRuns(std::vector<Server> &servers, int runs, double limit, long rows, const std::string &label)
{
    const std::string sql = "select id, name, score, tag from bench";
    for (int r = 0; r < runs; r++) {
	for (size_t k = 0; k < servers.size(); k++) {
	    const Server &s = servers[(k + (size_t) r) % servers.size()];
	    std::unique_ptr<Client> c = openClient(s);
	    if (!c) {
		return 1;
	    }
	    double t0 = now();
	    long n = c->fetchAll(sql);
	    double t = now() - t0;
	    if (n != rows || t > limit) {
		fprintf(stderr, "bench_peers: %s, bulk run %d: %ld rows of %ld in %.1f s\n",
			s.name.c_str(), r, n, rows, t);
		return 1;
	    }
	    emit(label, s.name, r, t);
	}
    }
    return 0;
}

} // namespace

// main --
//	Parses the arguments and runs one case at each client count.
int
main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "features") == 0) {
	features();
	return 0;
    }
    if (argc < 5) {
	return usage();
    }
    std::string cas = argv[1];
    int runs = atoi(argv[2]);
    double limit = atof(argv[3]);
    if ((cas != "points" && cas != "inserts" && cas != "bulk" && cas != "ryw") || runs <= 0
	|| limit <= 0) {
	return usage();
    }
    std::vector<std::pair<int, long>> loads;
    std::vector<Server> servers;
    long rows = 0;
    std::string label = "peer_" + cas;
    for (int i = 4; i < argc;) {
	std::string a = argv[i];
	size_t nargs = a == "--gate" || a == "--gate-pg" || a == "--gate-standbys" || a == "--mariadb" ? 2
		: a == "--postgresql" || a == "--gate-read-ahead" || a == "--gate-tcp" ? 3
		: a == "--gate-tls" ? 6
		: a == "--libpq" ? 1
		: 0;
	if (a == "--rows" && i + 1 < argc) {
	    rows = atol(argv[i + 1]);
	    i += 2;
	} else if (a == "--case" && i + 1 < argc) {
	    label = argv[i + 1];
	    i += 2;
	} else if (nargs > 0 && i + (int) nargs < argc) {
	    Server s;
	    s.name = a == "--gate" ? "msqlgate"
		     : a == "--gate-pg" ? "msqlgate_pg"
		     : a == "--gate-standbys" ? "msqlgate_pg_standbys"
		     : a == "--gate-read-ahead" ? "msqlgate_read_ahead"
		     : a == "--gate-tcp" ? "msqlgate_tcp"
		     : a == "--gate-tls" ? "msqlgate_tls"
		     : a.substr(2);
	    s.args.assign(argv + i + 1, argv + i + 1 + nargs);
	    servers.push_back(s);
	    i += 1 + (int) nargs;
	} else if (a.find(':') != std::string::npos && a[0] != '-') {
	    int clients = atoi(a.c_str());
	    long queries = atol(a.c_str() + a.find(':') + 1);
	    if (clients <= 0 || queries < clients) {
		return usage();
	    }
	    loads.emplace_back(clients, queries);
	    i++;
	} else {
	    return usage();
	}
    }
    if ((loads.empty() && cas != "bulk") || servers.empty()
	|| ((cas == "points" || cas == "bulk") && rows <= 0)) {
	return usage();
    }
    for (const Server &s : servers) {
	std::unique_ptr<Client> probe = openClient(s);
	if (!probe) {
	    fprintf(stderr, "bench_peers: cannot reach %s\n", s.name.c_str());
	    return 1;
	}
    }
    signal(SIGPIPE, SIG_IGN);
    if (cas == "bulk") {
	return bulkRuns(servers, runs, limit, rows, label);
    }

    if (cas == "ryw") {
	return rywRuns(servers, runs, limit, loads.front().second,
		       label == "peer_ryw" ? "ryw_read" : label);
    }
    bool inserts = cas == "inserts";
    for (auto [clients, queries] : loads) {
	std::string cell = label + "_c" + std::to_string(clients);
	for (int r = 0; r < runs; r++) {
	    // Rotate the order so that no server always goes first.
	    for (size_t k = 0; k < servers.size(); k++) {
		Server &s = servers[(k + (size_t) r) % servers.size()];
		Round res = runRound(s, inserts, clients, queries, rows, r, limit);
		if (!res.ok) {
		    fprintf(stderr, "bench_peers: %s, %d client(s), run %d failed\n",
			    s.name.c_str(), clients, r);
		    return 1;
		}
		if (res.timedOut) {
		    fprintf(stderr,
			    "bench_peers: %s, %d client(s), run %d: stopped by the %.0f s limit "
			    "after %ld of %ld\n",
			    s.name.c_str(), clients, r, limit, res.done, queries);
		}
		emit(cell, s.name, r, (double) res.done / res.seconds);
	    }
	}
    }
    return 0;
}
