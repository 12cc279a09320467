// gate_harness.cpp --
//
//	The test server process and the raw packet client.

#include "gate_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "msql_proto.h"
#include "pgcluster.h"

// Starts a server process in a temp directory, feeds it raw packets and collects what it answers.
// A GateServer gets its storage in its constructor, start() runs the binary and waits for its
// ready line, stop() or waitExit() reaps it, and the destructor removes the directory and any
// database it created. The pid field carries the process state between these calls: it is positive
// while a child has not been reaped and -1 otherwise. RawClient then connects to the server's
// socket or port and must log in before its requests; readStream builds on readPacket, parseRecord
// and errorText.
const char *
gateBinary()
{
    return MSQLGATE_PATH;
}

std::string
myUserName()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Needs the exact value "postgresql"; an unset variable or any other text selects the data
// directory backend.
bool
gateOnPostgres()
{
    const char *b = getenv("QW_GATE_BACKEND");
    return b != nullptr && strcmp(b, "postgresql") == 0;
}

// pgAdmin --
//	Runs statements one by one as the cluster's superuser, on one
//	connection; throws with PostgreSQL's message when one fails.
static void
pgAdmin(const PgCluster &pg, const std::vector<std::string> &statements)
{
    PGconn *conn = pg.connect();
    if (PQstatus(conn) != CONNECTION_OK) {
	std::string msg = PQerrorMessage(conn);
	PQfinish(conn);
	throw std::runtime_error("PostgreSQL: " + msg);
    }
    // Each statement gets its own PQexec because PostgreSQL refuses DROP DATABASE inside a
    // transaction block, which several statements sent in one string would form. Statements that
    // ran before a failing one stay done.
    for (const std::string &sql : statements) {
	PGresult *r = PQexec(conn, sql.c_str());
	// The message is copied before PQclear frees the result, and an empty string doubles as the
	// mark of success.
	std::string msg = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
		? "" : PQresultErrorMessage(r);
	PQclear(r);
	if (!msg.empty()) {
	    PQfinish(conn);
	    throw std::runtime_error("PostgreSQL: " + sql + ": " + msg);
	}
    }
    PQfinish(conn);
}

// pgColumn --
//	The first column of a query's rows, as the cluster's superuser.
static std::vector<std::string>
pgColumn(const PgCluster &pg, const std::string &sql)
{
    std::vector<std::string> values;
    PGconn *conn = pg.connect();
    PGresult *r = PQexec(conn, sql.c_str());
    // A failed query skips the loop, so the caller gets an empty list just as for a query without
    // rows. An SQL NULL comes back as an empty string.
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); i++) {
	values.emplace_back(PQgetvalue(r, i, 0));
    }
    PQclear(r);
    PQfinish(conn);
    return values;
}

// provisioning --
//	The statements of tests/pg/provision.sql for a database and role
//	called name, as psql would run them with name as its variable.
static std::vector<std::string>
provisioning(const std::string &name)
{
    std::ifstream in(QW_PG_PROVISION_SQL);
    std::vector<std::string> statements;
    // Each line of the file has to hold one whole statement, since lines are never joined. Blank
    // lines and lines that begin with "--" are dropped.
    for (std::string line; std::getline(in, line);) {
	if (line.empty() || line.rfind("--", 0) == 0) {
	    continue;
	}
	// Replaces the seven characters :"name" wherever they occur, so with the name gate_42_1 the
	// text OWNER :"name" becomes OWNER "gate_42_1".
	for (size_t at; (at = line.find(":\"name\"")) != std::string::npos;) {
	    line.replace(at, 7, "\"" + name + "\"");
	}
	if (!line.empty() && line.back() == ';') {
	    line.pop_back();
	}
	statements.push_back(line);
    }
    if (statements.empty()) {
	throw std::runtime_error(std::string("no statements in ") + QW_PG_PROVISION_SQL);
    }
    return statements;
}

GateServer::GateServer() : GateServer(nullptr) {}

// With first given, the connection strings are copied but pgDatabase stays empty. That empty name
// is what keeps this object's destructor from dropping a database that belongs to first, so first
// has to outlive the use of this one.
GateServer::GateServer(const GateServer *first)
{
    char tmpl[] = "/tmp/gate-test-XXXXXX";
    dir = mkdtemp(tmpl);
    dataDir = dir + "/data";
    socketPath = dir + "/msql.sock";
    aclPath = dir + "/msql.acl";
    logPath = dir + "/server.log";
    if (first != nullptr) {
	pgConninfo = first->pgConninfo;
	pgStandbys = first->pgStandbys;
    } else if (gateOnPostgres()) {
	// The server logs in as an ordinary role that owns its database and
	// may make roles and databases: what a real installation gives it.
	static int serial = 0;
	PgCluster pg = PgCluster::load();
	// The pid separates test processes that run at once and the serial separates servers within
	// one process, for example gate_4711_1 and then gate_4711_2.
	pgDatabase = "gate_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
	pgAdmin(pg, provisioning(pgDatabase));
	pgConninfo = "host=" + pg.host + " port=" + pg.port + " user=" + pgDatabase + " dbname="
		     + pgDatabase;
	std::istringstream ports(pg.vars["QW_PG_STANDBY_PORTS"]);
	for (std::string port; ports >> port;) {
	    pgStandbys.push_back("host=" + pg.host + " port=" + port + " user=" + pgDatabase
				 + " dbname=" + pgDatabase);
	}
    }
}

// The process is killed first, so that it no longer writes to the directory while that is removed.
// Errors in the PostgreSQL cleanup are printed rather than thrown, because an exception leaving a
// destructor would end the test program.
GateServer::~GateServer()
{
    if (pid > 0) {
	stop(SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!pgDatabase.empty()) {
	try {
	    PgCluster pg = PgCluster::load();
	    // The databases the server made (named after its database's
	    // oid), its database, then the roles: the server's own and those
	    // it made (named after the databases), which own nothing once
	    // the databases are gone.
	    std::vector<std::string> gone = {
		    "CREATE TEMP TABLE gone AS SELECT rolname FROM pg_roles WHERE rolname LIKE"
		    " 'msqlgate\\_' || (SELECT oid FROM pg_database WHERE datname = '" + pgDatabase
		    + "') || '\\_%' OR rolname = '" + pgDatabase + "'"};
	    // The databases are listed before anything is dropped, since the pattern needs the oid of
	    // pgDatabase, which is gone once that database is. The escaped underscores match
	    // literally: oid 12 finds msqlgate_12_a but not msqlgate_123_a.
	    for (const std::string &db : pgColumn(pg, "SELECT datname FROM pg_database WHERE datname LIKE"
						  " 'msqlgate\\_' || (SELECT oid FROM pg_database"
						  " WHERE datname = '" + pgDatabase + "') || '\\_%'")) {
		gone.push_back("DROP DATABASE \"" + db + "\" WITH (FORCE)");
	    }
	    gone.push_back("DROP DATABASE " + pgDatabase + " WITH (FORCE)");
	    // The role names come from the temp table filled by the first statement, as the oid can no
	    // longer be looked up here. The table lasts because pgAdmin runs the whole list on one
	    // connection.
	    gone.push_back("DO $$DECLARE r text; BEGIN FOR r IN SELECT rolname FROM gone LOOP"
			   " EXECUTE format('DROP ROLE %I', r); END LOOP; END$$");
	    pgAdmin(pg, gone);
	} catch (const std::exception &e) {
	    fprintf(stderr, "gate harness: %s\n", e.what());
	}
    }
}

std::vector<std::string>
GateServer::store() const
{
    if (onPostgres()) {
	std::vector<std::string> args = {"--backend", "postgresql", "--pg", pgConninfo};
	for (const std::string &s : pgStandbys) {
	    args.push_back("--pg-standby");
	    args.push_back(s);
	}
	return args;
    }
    return {"--data-dir", dataDir};
}

// Any earlier process must have been reaped before this call, because pid is overwritten. The
// child inherits the test's environment, which is how variables set around the call reach the
// server. The access list is not passed by itself: a test that wants it puts --acl in extra.
bool
GateServer::start(const std::vector<std::string> &extra, std::string *why)
{
    std::vector<std::string> args = {gateBinary()};
    for (const std::string &a : store()) {
	args.push_back(a);
    }
    args.push_back("--socket");
    args.push_back(socketPath);
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) {
	return false;
    }
    pid = fork();
    if (pid == 0) {
	dup2(out[1], 1);
	// Appending keeps the output of earlier runs when a test restarts the server in the same
	// directory, so log() returns the text of all of them.
	int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	dup2(logFd, 2);
	::close(out[0]);
	std::vector<char *> argv;
	for (auto &a : args) {
	    argv.push_back(const_cast<char *>(a.c_str()));
	}
	argv.push_back(nullptr);
	execv(argv[0], argv.data());
	// Reached only if execv failed. _exit skips the exit handlers and stdio flushing that the
	// child copied from the test process.
	_exit(127);
    }
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    // poll waits at most 100 ms at a time, so the deadline is checked again even while the server
    // prints nothing.
    while (std::chrono::steady_clock::now() < deadline) {
	struct pollfd p = {out[0], POLLIN, 0};
	if (poll(&p, 1, 100) <= 0) {
	    continue;
	}
	char ch;
	// The parent has closed its own write end by now, so a server that dies before its ready line
	// gives end of file here and the wait stops at once instead of lasting ten seconds.
	if (read(out[0], &ch, 1) != 1) {
	    break;
	}
	if (ch == '\n') {
	    std::string said;
	    ready = readReadyLine(line, &said, &tcpPort);
	    break;
	}
	line += ch;
    }
    ::close(out[0]);
    if (!ready) {
	if (why) {
	    *why = log();
	}
	stop(SIGKILL);
	return false;
    }
    return true;
}

// A result of -1 can mean a time-out, a waitpid error or no process at all. After the first two
// pid stays set, and stop() relies on that to tell whether something is left to kill. The status
// is in waitpid's form, so an exit code of 1 arrives as 256.
int
GateServer::waitExit(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid > 0) {
	int status;
	pid_t r = waitpid(pid, &status, WNOHANG);
	if (r == pid) {
	    // Forgetting the pid once it is reaped keeps a later stop() from signalling an unrelated
	    // process that was given the same number.
	    pid = -1;
	    return status;
	}
	if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
	    return -1;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int
GateServer::stop(int sig)
{
    if (pid <= 0) {
	return -1;
    }
    kill(pid, sig);
    int status = waitExit(10000);
    // The process outlived the ten seconds. SIGKILL can't be ignored, so the waitpid that follows
    // may block without a bound of its own.
    if (status == -1 && pid > 0) {
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	pid = -1;
	return -1;
    }
    return status;
}

void
GateServer::writeAcl(const std::string &text)
{
    // The temporary stream replaces the old contents and is closed at the end of the statement, so
    // the file is complete before a test asks the server to load it.
    std::ofstream(aclPath) << text;
}

std::string
GateServer::log() const
{
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int
GateServer::runOnce(const std::vector<std::string> &args, std::string *err)
{
    std::vector<std::string> argv = {gateBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Bounded: a run that hangs is killed and reported as a failure.
    ProcessRun run = runProcess(argv, 10000);
    *err = run.err;
    return run.status;
}

// The pipes are close-on-exec, but dup2 clears that flag on descriptors 1 and 2. The program thus
// holds just its standard output and error, and both pipes reach end of file when it ends. execv
// does not search PATH, so args[0] must be a path.
ProcessRun
runProcess(const std::vector<std::string> &args, int timeoutMs, bool (*inChild)())
{
    ProcessRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
	return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
	::close(out[0]);
	::close(out[1]);
	return run;
    }
    // execv wants writable strings, so the pointers go into this copy, which must not change after
    // argv is filled.
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (auto &w : words) {
	argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    pid_t p = fork();
    if (p == 0) {
	dup2(out[1], 1);
	dup2(err[1], 2);
	if (inChild != nullptr && !inChild()) {
	    _exit(126);
	}
	execv(argv[0], argv.data());
	_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    struct pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
	if (poll(pf, 2, 100) <= 0) {
	    continue;
	}
	for (int i = 0; i < 2; i++) {
	    // A pipe whose writer is gone may report POLLHUP without POLLIN, and the read must still
	    // happen to see the end of file.
	    if (pf[i].fd >= 0 && (pf[i].revents & (POLLIN | POLLHUP))) {
		char buf[4096];
		ssize_t n = read(pf[i].fd, buf, sizeof buf);
		if (n > 0) {
		    into[i]->append(buf, (size_t) n);
		} else {
		    ::close(pf[i].fd);
		    // poll skips negative descriptors, so the finished pipe is ignored while the other is
		    // still read.
		    pf[i].fd = -1;
		    open--;
		}
	    }
	}
    }
    // A descriptor still open here means that the deadline passed. The child has not been waited
    // for yet, so p still names it even if it has just ended, and a second kill does no harm.
    for (auto &f : pf) {
	if (f.fd >= 0) {
	    ::close(f.fd);
	    kill(p, SIGKILL);
	}
    }
    int status;
    waitpid(p, &status, 0);
    run.status = open > 0 ? -1 : status;
    return run;
}

bool
readReadyLine(const std::string &line, std::string *socket, int *tcpPort)
{
    // The greedy first group splits at the last " tcp=", and the port may be negative: "ready
    // socket=/tmp/a.sock tcp=-1" gives /tmp/a.sock and -1. When the line does not match, neither
    // output is touched.
    static const std::regex ready("^ready socket=(.*) tcp=(-?[0-9]+)$");
    std::smatch m;
    if (!std::regex_match(line, m, ready)) {
	return false;
    }
    *socket = m[1];
    *tcpPort = atoi(m[2].str().c_str());
    return true;
}

RawClient::~RawClient()
{
    close();
}

void
RawClient::close()
{
    if (fd >= 0) {
	::close(fd);
	fd = -1;
    }
}

bool
RawClient::connectUnix(const std::string &path)
{
    close();
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // One byte less than the field is copied into the zeroed struct, which keeps the path
    // terminated.
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return connect(fd, (struct sockaddr *) &sa, sizeof sa) == 0;
}

bool
RawClient::connectTcp(int port, const char *from)
{
    close();
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    if (from != nullptr) {
	// Any address of 127/8 is this host's: the server sees it as the
	// client's.
	if (inet_pton(AF_INET, from, &sa.sin_addr) != 1
		|| bind(fd, (struct sockaddr *) &sa, sizeof sa) != 0) {
	    return false;
	}
    }
    // Up to here the struct held the source address, with port zero so that the kernel chose a
    // free one. From here on it is the destination.
    sa.sin_port = htons((uint16_t) port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, (struct sockaddr *) &sa, sizeof sa) == 0;
}

bool
RawClient::sendBytes(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
	// MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
	// that would end the test program. send may take part of the bytes, hence the loop.
	ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
	if (w <= 0) {
	    return false;
	}
	sent += (size_t) w;
    }
    return true;
}

// The length counts the payload alone, so "me\n" travels as seven bytes: a four-byte header that
// says 3, then the text.
std::string
framePacket(const std::string &payload)
{
    char hdr[4];
    intToBuf(hdr, (int) payload.size());
    return std::string(hdr, 4) + payload;
}

bool
RawClient::sendPacket(const std::string &payload)
{
    return sendBytes(framePacket(payload));
}

// readSome --
//	Reads exactly n bytes before the deadline.
static bool
readSome(int fd, char *buf, size_t n, std::chrono::steady_clock::time_point deadline)
{
    size_t got = 0;
    while (got < n) {
	// The time left is worked out anew for each piece, so a peer that sends one byte at a time
	// can't stretch the wait beyond the deadline.
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		deadline - std::chrono::steady_clock::now()).count();
	struct pollfd p = {fd, POLLIN, 0};
	if (left <= 0 || poll(&p, 1, (int) left) <= 0) {
	    return false;
	}
	ssize_t r = read(fd, buf + got, n - got);
	if (r <= 0) {
	    return false;
	}
	got += (size_t) r;
    }
    return true;
}

std::optional<std::string>
RawClient::readPacket(int timeoutMs)
{
    // One deadline covers header and payload together. An empty payload is returned as an empty
    // string, distinct from no packet. After a failure part of a packet may have been consumed, so
    // the connection is no longer at a packet boundary.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char hdr[4];
    if (!readSome(fd, hdr, 4, deadline)) {
	return std::nullopt;
    }
    int n;
    if (msqlCheckHeader(hdr, MSQL_LENGTH_NEGATIVE_REFUSED, &n) < 0) {
	return std::nullopt;
    }
    std::string payload((size_t) n, '\0');
    if (n > 0 && !readSome(fd, &payload[0], (size_t) n, deadline)) {
	return std::nullopt;
    }
    return payload;
}

bool
RawClient::closedByPeer(int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
	return false;
    }
    char b;
    // Only an orderly end of file counts. If the server sent data instead, one byte of it is
    // consumed and the result is false.
    return read(fd, &b, 1) == 0;
}

std::string
RawClient::login(const std::string &user)
{
    auto greeting = readPacket();
    if (!greeting || !sendPacket(user + "\n")) {
	return "";
    }
    return readPacket().value_or("");
}

bool
RawClient::request(int code, const std::string &arg)
{
    return sendPacket(std::to_string(code) + ":" + arg + "\n");
}

// Records that arrived before an error stay in the result beside its message. A select's answer
// holds two streams, so the tests call this again with width 6 for the field descriptions.
Stream
RawClient::readStream(int width)
{
    Stream s;
    for (;;) {
	auto pkt = readPacket();
	if (!pkt) {
	    s.error = true;
	    s.message = "<connection lost>";
	    return s;
	}
	if (msqlReplyKind(pkt->c_str(), MSQL_IN_STREAM) == MSQL_REPLY_END) {
	    return s;
	}
	if (auto e = errorText(*pkt)) {
	    s.error = true;
	    s.message = *e;
	    return s;
	}
	auto rec = parseRecord(*pkt, width);
	if (!rec) {
	    s.error = true;
	    s.message = "<malformed record: " + *pkt + ">";
	    return s;
	}
	s.records.push_back(*rec);
    }
}

// Values are cut by their length and not by a separator, so they may contain colons. With width 2,
// "1:a3:one" gives "a" and moves p to 3, then gives "one" and moves p to 8, the end of the text.
std::optional<std::vector<std::optional<std::string>>>
parseRecord(const std::string &text, int width)
{
    std::vector<std::optional<std::string>> values;
    size_t p = 0;
    for (int i = 0; i < width; i++) {
	size_t colon = text.find(':', p);
	if (colon == std::string::npos) {
	    return std::nullopt;
	}
	long len = strtol(text.substr(p, colon - p).c_str(), nullptr, 10);
	// A null has a length marker but no bytes, so p moves just past the colon. The test stands
	// before the range check so that the marker is not judged as an ordinary length.
	if (len == NULL_LENGTH) {
	    values.emplace_back(std::nullopt);
	    p = colon + 1;
	    continue;
	}
	if (len < 0 || colon + 1 + (size_t) len > text.size()) {
	    return std::nullopt;
	}
	values.emplace_back(text.substr(colon + 1, (size_t) len));
	p = colon + 1 + (size_t) len;
    }
    // Bytes left over mean that the record has more values than width, or a wrong length.
    if (p != text.size()) {
	return std::nullopt;
    }
    return values;
}

std::optional<std::string>
errorText(const std::string &reply)
{
    if (msqlReplyKind(reply.c_str(), MSQL_IN_REPLY) != MSQL_REPLY_ERROR) {
	return std::nullopt;
    }
    size_t colon = reply.find(':');
    // An error reply without a colon carries no text of its own and gets the fixed one. Otherwise
    // "-1:No table\n" gives "No table".
    if (colon == std::string::npos) {
	return std::string(MSQL_TEXT_UNKNOWN_ERROR);
    }
    std::string m = reply.substr(colon + 1);
    if (!m.empty() && m.back() == '\n') {
	m.pop_back();
    }
    return m;
}
