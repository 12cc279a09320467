// gate_harness.h --
//
//	What the server tests share: a msqlgate started in a fresh temp
//	directory (its own socket, data dir and access list), stopped by its
//	pid, and a raw client that speaks the framing byte by byte, so that
//	tests can also send what no well-behaved client would.

#ifndef GATE_HARNESS_H
#define GATE_HARNESS_H

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A msqlgate process of a test's own.  With QW_GATE_BACKEND=postgresql
// in the environment it keeps its databases in a PostgreSQL database of
// its own, made in the test run's private cluster (and dropped, with the
// roles the server made, when the GateServer goes); otherwise in SQLite
// files under dataDir.
struct GateServer {
    std::string dir;              // temp dir holding everything below
    std::string dataDir;
    std::string socketPath;
    std::string aclPath;          // written by writeAcl
    std::string logPath;          // the server's standard error
    pid_t pid = -1;
    int tcpPort = -1;
    std::string pgDatabase;       // PostgreSQL: the database and its owner role
    std::string pgConninfo;       // how the server reaches it
    // On a replicated cluster (the env file lists standbys' ports), one
    // --pg-standby each, to the same database.
    std::vector<std::string> pgStandbys;

    GateServer();
    // A second front on the databases of first (PostgreSQL): the same
    // catalog database, which stays first's to drop.
    explicit GateServer(const GateServer *first);
    ~GateServer();
    GateServer(const GateServer &) = delete;
    GateServer &operator=(const GateServer &) = delete;

    // Starts the server and waits (bounded) for its ready line.  Returns
    // false, with the log's text in *why, if it did not become ready.
    bool start(const std::vector<std::string> &extra = {}, std::string *why = nullptr);
    // SIGTERM, then waits (bounded); SIGKILL if it would not stop.
    // Returns the exit status as waitpid gives it, or -1.
    int stop(int sig = 15);
    // Waits (bounded) for the process to end on its own.
    int waitExit(int timeoutMs);
    void writeAcl(const std::string &text);
    // The arguments that say where the databases are kept: the data
    // directory, or the backend and the connection string.
    std::vector<std::string> store() const;
    bool onPostgres() const { return !pgConninfo.empty(); }
    // The engine's name, as --backend takes it: what tables of
    // expectations are keyed by.
    std::string engine() const { return onPostgres() ? "postgresql" : "sqlite"; }
    // store() followed by more arguments, for runOnce.
    std::vector<std::string> args(std::initializer_list<std::string> more) const {
	std::vector<std::string> all = store();
	all.insert(all.end(), more.begin(), more.end());
	return all;
    }
    std::string log() const;
    // Runs msqlgate with the given arguments to its end; returns the exit
    // status and puts its standard error in *err.
    int runOnce(const std::vector<std::string> &args, std::string *err);
};

// A stream of records, or the error reply that cut it short.
struct Stream {
    std::vector<std::vector<std::optional<std::string>>> records;
    bool error = false;
    std::string message;          // the error text, newline dropped
};

// A client that speaks packets directly.
struct RawClient {
    int fd = -1;

    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connectUnix(const std::string &path);
    // To 127.0.0.1, from the source address from when given.
    bool connectTcp(int port, const char *from = nullptr);
    bool sendBytes(const std::string &bytes);
    bool sendPacket(const std::string &payload);
    // One packet's payload, or nothing when the server closed the
    // connection or sent nothing within timeoutMs.
    std::optional<std::string> readPacket(int timeoutMs = 10000);
    // True when the server closed the connection (within timeoutMs).
    bool closedByPeer(int timeoutMs = 10000);
    // Greeting, identification line, status reply.  Returns the status
    // reply (or "" when none came).
    std::string login(const std::string &user);
    // Sends "code:arg\n".
    bool request(int code, const std::string &arg = "");
    // Reads a record stream of the given width.
    Stream readStream(int width);
    void close();
};

// A payload with its length header, as it goes on the wire.
std::string framePacket(const std::string &payload);
// The login name of this process's effective user.
std::string myUserName();
// Splits a data record of the given width; nothing if it is malformed.
std::optional<std::vector<std::optional<std::string>>> parseRecord(const std::string &text, int width);
// The text of an error reply (after "-1:", one trailing newline less), or
// nothing if the text is not an error reply.
std::optional<std::string> errorText(const std::string &reply);
// The path of the msqlgate binary under test.
const char *gateBinary();

// A process run to its end by runProcess.
struct ProcessRun {
    int status = -1;              // as waitpid gives it; -1: killed after the bound
    std::string out, err;
};

// Runs argv (argv[0] a path) to its end within timeoutMs, its standard
// output and standard error read apart; one that runs longer is killed
// and gets status -1.  inChild, if given, runs in the child before the
// program starts: false there ends the child with status 126.
ProcessRun runProcess(const std::vector<std::string> &argv, int timeoutMs,
		      bool (*inChild)() = nullptr);

// Reads msqlgate's ready line, "ready socket=PATH tcp=PORT": false if
// line is anything else.
bool readReadyLine(const std::string &line, std::string *socket, int *tcpPort);
// Whether the tests run against the PostgreSQL backend.
bool gateOnPostgres();

#endif // GATE_HARNESS_H
