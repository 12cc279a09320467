// bench_server: msqlgate against SQLite iterating the same statement
// in-process (the storage floor), and msqlgate serving from PostgreSQL
// against an application reading the same rows from PostgreSQL by libpq.
//
//   bench_server bulk SOCKET DB DBFILE SERVERPID ROWS RUNS
//   bench_server points SOCKET DB DBFILE SERVERPID QUERIES RUNS CLIENTS...
//   bench_server pgbulk SOCKET DB CONNINFO SERVERPID ROWS RUNS
//
// The server is started by the caller; its process id lets the harness
// read the server's own CPU time from /proc.  The client side here reads
// in large chunks and parses no values, so that the time is the server's.
// For pgbulk, CONNINFO is libpq's connection string to the PostgreSQL
// database that msqlgate's engine keeps DB in.
#include "benchutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#ifdef BENCH_WITH_PQ
#include <libpq-fe.h>
#endif
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

std::string sockPath, dbName, dbFile;
pid_t serverPid = 0;

const char *BULK_QUERY = "select id, name, score, tag from bench";

// serverCpu --
//	User and system seconds the server process (all its threads) has used.
double
serverCpu()
{
    std::ifstream f("/proc/" + std::to_string(serverPid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    if (paren == std::string::npos) {
	return 0;
    }
    std::istringstream in(s.substr(paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
	if (i == 14) {
	    utime = atof(field.c_str());
	} else if (i == 15) {
	    stime = atof(field.c_str());
	}
    }
    return (utime + stime) / (double) sysconf(_SC_CLK_TCK);
}

// leadInt --
//	The leading integer of a payload of n bytes, read as atoi would but
//	never past the payload.
int
leadInt(const char *p, int n)
{
    int i = 0, sign = 1, v = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) {
	i++;
    }
    if (i < n && (p[i] == '-' || p[i] == '+')) {
	sign = p[i++] == '-' ? -1 : 1;
    }
    while (i < n && p[i] >= '0' && p[i] <= '9') {
	v = v * 10 + (p[i++] - '0');
    }
    return sign * v;
}

// Reader --
//	Reads a reply in large chunks and walks its packets in memory, so that
//	the reading side costs few system calls and the time is the server's.
struct Reader {
    int fd;
    std::vector<char> buf = std::vector<char>(1 << 20);
    size_t start = 0, end = 0;

    // next --
    //	The next packet's payload (valid until the next call) and its
    //	length, or -1 when the stream ended or broke.
    int next(const char **payload)
    {
	for (;;) {
	    if (end - start >= 4) {
		int n;
		if (msqlCheckHeader(buf.data() + start, MSQL_LENGTH_NEGATIVE_REFUSED, &n) < 0) {
		    return -1;
		}
		if (end - start >= 4 + (size_t) n) {
		    *payload = buf.data() + start + 4;
		    start += 4 + (size_t) n;
		    return n;
		}
	    }
	    if (start > 0) {
		memmove(buf.data(), buf.data() + start, end - start);
		end -= start;
		start = 0;
	    }
	    ssize_t r = read(fd, buf.data() + end, buf.size() - end);
	    if (r <= 0) {
		return -1;
	    }
	    end += (size_t) r;
	}
    }
};

// readReplyBuffered --
//	A whole query reply through a Reader.  Returns the number of data
//	records, or -1.
long
readReplyBuffered(Reader &rd)
{
    const char *p;
    int n = rd.next(&p);
    if (n <= 0 || leadInt(p, n) == ERROR_STATUS) {
	return -1;
    }
    long rows = 0;
    for (int stream = 0; stream < 2; stream++) {
	for (;;) {
	    n = rd.next(&p);
	    if (n <= 0) {
		return -1;
	    }
	    int lead = leadInt(p, n);
	    if (lead == END_OF_DATA) {
		break;
	    }
	    if (lead == ERROR_STATUS) {
		return -1;
	    }
	    rows += stream == 0;
	}
    }
    return rows;
}

// gateConnect --
//	A connection to msqlgate with the database selected; exits on failure.
int
gateConnect()
{
    int fd = connectUnix(sockPath);
    if (fd < 0 || !handshake(fd, dbName)) {
	fprintf(stderr, "bench_server: cannot reach msqlgate at %s\n", sockPath.c_str());
	exit(1);
    }
    return fd;
}

// openDb --
//	The server's database file opened in-process; exits on failure.
sqlite3 *
openDb()
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
	fprintf(stderr, "bench_server: cannot open %s\n", dbFile.c_str());
	exit(1);
    }
    // The server checkpoints when its last connection to the file closes;
    // wait for that rather than fail.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// sqliteRun --
//	Prepares sql, steps every row and takes every value as text, as a
//	server must to send it.  Returns the number of rows.
long
sqliteRun(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
	fprintf(stderr, "bench_server: %s\n", sqlite3_errmsg(db));
	exit(1);
    }
    long rows = 0;
    size_t bytes = 0;
    int ncol = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
	for (int i = 0; i < ncol; i++) {
	    if (sqlite3_column_type(st, i) != SQLITE_NULL) {
		sqlite3_column_text(st, i);
		bytes += (size_t) sqlite3_column_bytes(st, i);
	    }
	}
	rows++;
    }
    sqlite3_finalize(st);
    return bytes > 0 ? rows : -1;
}

// gateBulk --
//	One run of the bulk select through msqlgate, on a connection of its
//	own, as implementation impl of case cas.
void
gateBulk(const std::string &cas, const std::string &impl, long rows, int run)
{
    int fd = gateConnect();
    Reader rd{fd};
    double c0 = serverCpu();
    double t0 = now();
    if (!sendPacket(fd, std::string("3:") + BULK_QUERY + "\n") || readReplyBuffered(rd) != rows) {
	fprintf(stderr, "bench_server: msqlgate lost the bulk reply\n");
	exit(1);
    }
    double t = now() - t0;
    double c = serverCpu() - c0;
    emit(cas, impl, run, t);
    emit(cas + "_cpu_share", impl, run, c / t);
    close(fd);
}

// interleave --
//	RUNS runs of each of two sides, which one goes first alternating from
//	run to run; each side is called with the run's number.
template <class First, class Second>
void
interleave(int runs, First first, Second second)
{
    for (int r = 0; r < runs; r++) {
	for (int k = 0; k < 2; k++) {
	    if ((k + r) % 2 == 0) {
		first(r);
	    } else {
		second(r);
	    }
	}
    }
}

// bulk --
//	The 100,000-row select through msqlgate and in-process, interleaved.
void
bulk(long rows, int runs)
{
    sqlite3 *db = openDb();
    interleave(
	    runs, [&](int r) { gateBulk("server_bulk", "msqlgate", rows, r); },
	    [&](int r) {
		double t0 = now();
		if (sqliteRun(db, BULK_QUERY) != rows) {
		    fprintf(stderr, "bench_server: SQLite row count differs\n");
		    exit(1);
		}
		emit("server_bulk", "sqlite_inproc", r, now() - t0);
	    });
    sqlite3_close(db);
}

#ifdef BENCH_WITH_PQ
// libpqRun --
//	The statement the ordinary way of a libpq application: PQexec into
//	one whole result, every value taken with its length, the result
//	freed.  Returns the number of rows, or -1.
long
libpqRun(PGconn *conn, const char *sql)
{
    PGresult *res = PQexec(conn, sql);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
	fprintf(stderr, "bench_server: libpq: %s", PQerrorMessage(conn));
	PQclear(res);
	return -1;
    }
    long rows = PQntuples(res);
    int ncol = PQnfields(res);
    size_t bytes = 0;
    unsigned firsts = 0;
    for (long i = 0; i < rows; i++) {
	for (int j = 0; j < ncol; j++) {
	    if (!PQgetisnull(res, (int) i, j)) {
		// The length alone would leave the value's memory untouched.
		firsts += (unsigned char) PQgetvalue(res, (int) i, j)[0];
		bytes += (size_t) PQgetlength(res, (int) i, j);
	    }
	}
    }
    PQclear(res);
    return bytes > 0 && firsts > 0 ? rows : -1;
}

// pgBulk --
//	The 100,000-row select through msqlgate on PostgreSQL and by libpq
//	straight from PostgreSQL, interleaved; each run on a connection of
//	its own, opened before the clock starts.
void
pgBulk(const std::string &conninfo, long rows, int runs)
{
    interleave(
	    runs, [&](int r) { gateBulk("peer_pg_bulk", "msqlgate_pg", rows, r); },
	    [&](int r) {
		PGconn *conn = PQconnectdb(conninfo.c_str());
		if (PQstatus(conn) != CONNECTION_OK) {
		    fprintf(stderr, "bench_server: libpq: %s", PQerrorMessage(conn));
		    exit(1);
		}
		double t0 = now();
		if (libpqRun(conn, BULK_QUERY) != rows) {
		    fprintf(stderr, "bench_server: libpq's row count differs\n");
		    exit(1);
		}
		emit("peer_pg_bulk", "libpq", r, now() - t0);
		PQfinish(conn);
	    });
}
#endif

// pointQuery --
//	The text of the q-th point query of client t.
std::string
pointQuery(long q, int t, long rows)
{
    long id = (q * 7919 + t * 104729) % rows;
    return "select id, name, score, tag from bench where id = " + std::to_string(id);
}

// points --
//	QUERIES point queries shared among CLIENTS concurrent clients, through
//	msqlgate and against as many in-process SQLite connections.
void
points(long queries, int runs, const std::vector<int> &clientCounts, long rows)
{
    for (int clients : clientCounts) {
	std::string cas = "server_points_c" + std::to_string(clients);
	long per = queries / clients;
	for (int r = 0; r < runs; r++) {
	    for (int k = 0; k < 2; k++) {
		bool gate = (k + r) % 2 == 0;
		std::vector<int> fds;
		std::vector<sqlite3 *> dbs;
		for (int t = 0; t < clients; t++) {
		    if (gate) {
			fds.push_back(gateConnect());
		    } else {
			dbs.push_back(openDb());
		    }
		}
		std::vector<int> failed((size_t) clients, 0);
		double c0 = serverCpu();
		double t0 = now();
		std::vector<std::thread> threads;
		for (int t = 0; t < clients; t++) {
		    threads.emplace_back([&, t] {
			Reader rd{gate ? fds[(size_t) t] : -1};
			for (long q = 0; q < per; q++) {
			    std::string sql = pointQuery(q, t, rows);
			    long got = gate
				    ? (sendPacket(fds[(size_t) t], "3:" + sql + "\n")
					       ? readReplyBuffered(rd)
					       : -1)
				    : sqliteRun(dbs[(size_t) t], sql.c_str());
			    if (got != 1) {
				failed[(size_t) t] = 1;
				return;
			    }
			}
		    });
		}
		for (std::thread &th : threads) {
		    th.join();
		}
		double t = now() - t0;
		double c = serverCpu() - c0;
		for (int f : failed) {
		    if (f) {
			fprintf(stderr, "bench_server: a point query failed\n");
			exit(1);
		    }
		}
		emit(cas, gate ? "msqlgate" : "sqlite_inproc", r, t);
		if (gate) {
		    emit(cas + "_cpu_share", "msqlgate", r, c / t);
		}
		for (int fd : fds) {
		    close(fd);
		}
		for (sqlite3 *db : dbs) {
		    sqlite3_close(db);
		}
	    }
	}
    }
}

} // namespace

// main --
//	Parses the arguments and runs one case.
int
main(int argc, char **argv)
{
    if (argc < 8) {
	fprintf(stderr, "usage: bench_server bulk|points SOCKET DB DBFILE SERVERPID SIZE RUNS "
			"[CLIENTS...] (points: ROWS=env BENCH_ROWS)\n"
			"       bench_server pgbulk SOCKET DB CONNINFO SERVERPID ROWS RUNS\n");
	return 2;
    }
    std::string cas = argv[1];
    sockPath = argv[2];
    dbName = argv[3];
    dbFile = argv[4];
    serverPid = (pid_t) atol(argv[5]);
    long size = atol(argv[6]);
    int runs = atoi(argv[7]);
    if (size <= 0 || runs <= 0) {
	fprintf(stderr, "bench_server: bad arguments\n");
	return 2;
    }
    if (cas == "bulk") {
	bulk(size, runs);
	return 0;
    }
    if (cas == "pgbulk") {
#ifdef BENCH_WITH_PQ
	pgBulk(argv[4], size, runs);
	return 0;
#else
	fprintf(stderr, "bench_server: built without libpq\n");
	return 2;
#endif
    }
    if (cas == "points") {
	const char *rowsEnv = getenv("BENCH_ROWS");
	long rows = rowsEnv ? atol(rowsEnv) : 0;
	std::vector<int> clients;
	for (int i = 8; i < argc; i++) {
	    clients.push_back(atoi(argv[i]));
	}
	if (rows <= 0 || clients.empty()) {
	    fprintf(stderr, "bench_server: points needs BENCH_ROWS and client counts\n");
	    return 2;
	}
	points(size, runs, clients, rows);
	return 0;
    }
    fprintf(stderr, "bench_server: unknown case %s\n", cas.c_str());
    return 2;
}
