// main.cpp --
//
//	msqlgate: a protocol-6 server whose databases are SQLite files.
//	Command line, listeners, the accept loop, signals, and an orderly
//	stop.  Each connection is served by a thread of its own; the main
//	thread only accepts, and joins the threads whose clients have gone.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend.h"
#include "msqlgate.h"

GateConfig gateConfig;
Backend *backend = nullptr;
std::atomic<bool> shuttingDown{false};

static int wakePipe[2] = {-1, -1};
static volatile sig_atomic_t gotTerm = 0;
static volatile sig_atomic_t gotHup = 0;

// The connections being served, so that a stop can wake their threads;
// a thread closes its socket under this lock, so a descriptor is never
// shut down after its number was reused.
static std::mutex connMutex;
static std::map<Conn *, std::thread> connThreads;
static std::vector<Conn *> connFinished;
static int connCount = 0;
// Connections per local uid and per remote address, for the caps: a
// claimed user name proves nothing over TCP, so it is never the key.
static std::map<std::string, int> connPerPeer;

// peerKey --
//	The key a connection counts under in connPerPeer.
static std::string
peerKey(const Conn *c)
{
    return c->local ? "uid " + std::to_string(c->peerUid) : "addr " + c->peerAddr;
}

// The command line in brief, for usage errors.
static const char synopsis[] =
	"usage: msqlgate --data-dir DIR [--socket PATH] [--tcp-port N] [--bind ADDR]\n"
	"                [--acl FILE] [--foreground] [--verbose] [--idle-timeout SECS]\n"
	"                [--idle-transaction-timeout SECS] [--packet-timeout SECS]\n"
	"                [--transaction-timeout SECS] [--snapshot-timeout SECS]\n"
	"                [--busy-timeout MS] [--statement-timeout SECS]\n"
	"                [--write-reply-timeout SECS] [--max-connections N]\n"
	"                [--max-per-user N] [--max-per-address N] [--max-value-bytes N]\n"
	"                [--connection-memory MB] [--server-memory MB]\n"
	"       msqlgate --backend ENGINE [--pg CONNINFO] [--socket PATH] [options above]\n"
	"       msqlgate --data-dir DIR --load NAME FILE\n"
	"       msqlgate --backend ENGINE [--pg CONNINFO] --load NAME FILE\n"
	"       msqlgate --data-dir DIR --backup NAME FILE\n"
	"       msqlgate --help\n";

// The longest UNIX-domain socket path, without its terminating NUL.
static const size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// usage --
//	A command line in error: the synopsis on standard error, exit 2.
[[noreturn]] static void
usage()
{
    fputs(synopsis, stderr);
    exit(2);
}

// help --
//	--help: the synopsis and one line on every option, on standard
//	output, exit 0.  The defaults shown are the ones compiled in.
[[noreturn]] static void
help()
{
    const GateConfig d;
    printf("%s\n"
	   "Serves the databases in DIR, one SQLite file each, or the schemas it made in a\n"
	   "PostgreSQL database, over protocol 6 on a UNIX-domain socket (and TCP when\n"
	   "asked); prints \"ready socket=PATH tcp=PORT\" once it accepts connections.\n"
	   "Protocol 6 carries no password.\n\n", synopsis);
    printf("  --backend ENGINE                 the engine that keeps the databases: sqlite or"
	   " postgresql (default %s)\n"
	   "  --pg CONNINFO                    PostgreSQL's connection string (libpq's form, no password;"
	   " default: libpq's environment)\n"
	   "  --data-dir DIR                   SQLite: where the databases live; created (mode 0700) if"
	   " missing\n"
	   "  --socket PATH                    the UNIX-domain socket, at most %zu bytes"
	   " (default: $MSQL_UNIX_PORT, else /tmp/msql.sock)\n"
	   "  --tcp-port N                     also listen on TCP port N; 0 picks a free port (default: off)\n"
	   "  --bind ADDR                      numeric IPv4 or IPv6 address of the TCP listener (default %s)\n"
	   "  --acl FILE                       the access list; SIGHUP rereads it (default: everyone may"
	   " read and write)\n"
	   "  --foreground, -f                 accepted for scripts: the server never detaches\n"
	   "  --verbose, -v                    also log every query text\n",
	   d.backendName.c_str(), maxSocketPath, d.bindAddr.c_str());
    printf("  --idle-timeout SECS              close a connection that sends nothing this long"
	   " (default %d; 0: never)\n"
	   "  --idle-transaction-timeout SECS  the same while its own transaction is open"
	   " (default %d; 0: --idle-timeout only)\n"
	   "  --transaction-timeout SECS       roll back a transaction that has held the write lock (or"
	   " written rows) this long, however busy (default %d; 0: no limit)\n"
	   "  --snapshot-timeout SECS          the same for a transaction that has held a read snapshot"
	   " (default %d; 0: no limit)\n"
	   "  --packet-timeout SECS            time for the rest of a started packet, the identification"
	   " and a write (default %d)\n"
	   "  --busy-timeout MS                how long a statement waits for another connection's lock"
	   " (default %d)\n"
	   "  --statement-timeout SECS         a statement running longer is interrupted and rolled back"
	   " (default %d; 0: no limit)\n"
	   "  --write-reply-timeout SECS       time for the client to take the reply of a write that holds"
	   " the lock (default %d)\n",
	   d.idleTimeout, d.idleTxnTimeout, d.transactionTimeout, d.snapshotTimeout, d.packetTimeout, d.busyTimeout, d.statementTimeoutMs / 1000,
	   d.writeReplyTimeout);
    printf("  --max-connections N              clients served at once; more get \"Too many connections\""
	   " (default %d)\n"
	   "  --max-per-user N                 connections of one local user, by its credentials"
	   " (default %d)\n"
	   "  --max-per-address N              connections from one remote address over TCP (default %d)\n"
	   "  --max-value-bytes N              the longest text or blob a statement may make (default %d)\n"
	   "  --connection-memory MB           SQLite memory one connection may hold (default %lld)\n"
	   "  --server-memory MB               SQLite memory all connections together may hold"
	   " (default %lld)\n"
	   "  --backup NAME FILE               SQLite: copy database NAME to the new file FILE, exact and"
	   " consistent while the server runs, then exit\n"
	   "  --load NAME FILE                 create database NAME from the SQL statements in FILE, then"
	   " exit\n"
	   "  --help, -h                       print this and exit\n",
	   d.maxConnections, d.maxPerUser, d.maxPerAddress, d.maxValueBytes,
	   (long long) (d.connMemory >> 20), (long long) (d.serverMemory >> 20));
    exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

// wake --
//	Makes the accept loop look at its flags.  Safe in a signal handler.
static void
wake()
{
    char b = 1;
    ssize_t r = write(wakePipe[1], &b, 1);
    (void) r;
}

// onSignal --
//	SIGTERM and SIGINT stop the server, SIGHUP rereads the access list;
//	the work is done by the accept loop, not here.
static void
onSignal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP) {
	gotHup = 1;
    } else {
	gotTerm = 1;
    }
    wake();
    errno = saved;
}

// requestShutdown --
//	Asks the accept loop to stop the server (REQ_SHUTDOWN).
void
requestShutdown()
{
    shuttingDown = true;
    wake();
}

// intArg --
//	Reads a decimal option value in [lo, hi], or exits with a message.
static int
intArg(const char *opt, const char *val, long lo, long hi)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(val, &end, 10);
    if (errno != 0 || end == val || *end != '\0' || v < lo || v > hi) {
	fprintf(stderr, "msqlgate: %s wants a number from %ld to %ld, not \"%s\"\n", opt, lo, hi, val);
	exit(2);
    }
    return (int) v;
}

// ownerOf --
//	"NAME (uid N)" of a file owner, for messages about whose socket is
//	in the way.
static std::string
ownerOf(uid_t uid)
{
    struct passwd pw, *res = nullptr;
    char buf[4096];
    std::string name = getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr
	    ? pw.pw_name : "an unknown user";
    return name + " (uid " + std::to_string(uid) + ")";
}

// listenUnix --
//	Binds the UNIX-domain socket.  A socket file nobody answers on is
//	stale and replaced; a live server, or a file that is not a socket,
//	makes it refuse.  Returns the listening descriptor, or exits.
static int
listenUnix(const std::string &path)
{
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.empty()) {
	fprintf(stderr, "msqlgate: the socket path is empty\n");
	exit(1);
    }
    if (path.size() > maxSocketPath) {
	fprintf(stderr, "msqlgate: socket path \"%s\" is too long: %zu bytes, at most %zu bytes\n",
		path.c_str(), path.size(), maxSocketPath);
	exit(1);
    }
    memcpy(sa.sun_path, path.c_str(), path.size());

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
	if (!S_ISSOCK(st.st_mode)) {
	    fprintf(stderr, "msqlgate: %s exists and is not a socket; not replacing it\n", path.c_str());
	    exit(1);
	}
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe >= 0 && connect(probe, (struct sockaddr *) &sa, sizeof sa) == 0) {
	    fprintf(stderr, "msqlgate: a server is already running on %s (the socket belongs to %s)%s\n",
		    path.c_str(), ownerOf(st.st_uid).c_str(),
		    st.st_uid != geteuid() ? "; it is not this user's: see \"A system-wide server\""
					     " in the manual" : "");
	    exit(1);
	}
	if (probe >= 0) {
	    close(probe);
	}
	unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *) &sa, sizeof sa) != 0) {
	int saved = errno;
	std::string owner;
	if (lstat(path.c_str(), &st) == 0) {
	    owner = " (" + path + " belongs to " + ownerOf(st.st_uid) + ")";
	}
	fprintf(stderr, "msqlgate: can't bind %s: %s%s\n", path.c_str(), strerror(saved), owner.c_str());
	exit(1);
    }
    // Anyone may connect: each peer's identity is checked on the socket.
    chmod(path.c_str(), 0666);
    if (listen(fd, 128) != 0) {
	fprintf(stderr, "msqlgate: can't listen on %s: %s\n", path.c_str(), strerror(errno));
	exit(1);
    }
    return fd;
}

// listenTcp --
//	Binds the TCP listener to addr and port (0: any free port).  Returns
//	the descriptor and puts the bound port in *bound, or exits.
static int
listenTcp(const std::string &addr, int port, int *bound)
{
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    std::string portStr = std::to_string(port);
    int rc = getaddrinfo(addr.c_str(), portStr.c_str(), &hints, &res);
    if (rc != 0) {
	fprintf(stderr, "msqlgate: bad --bind address \"%s\": %s\n", addr.c_str(), gai_strerror(rc));
	exit(1);
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) {
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
	fprintf(stderr, "msqlgate: can't listen on %s port %d: %s\n", addr.c_str(), port, strerror(errno));
	exit(1);
    }
    freeaddrinfo(res);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd, (struct sockaddr *) &ss, &len);
    *bound = ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *) &ss)->sin6_port
					    : ((struct sockaddr_in *) &ss)->sin_port);
    return fd;
}

// connectionThread --
//	Serves one connection, then closes it and hands itself to the accept
//	loop to be joined.
static void
connectionThread(Conn *c)
{
    // The signals are the accept loop's; here they would only interrupt
    // system calls.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    serveConnection(c);
    std::lock_guard<std::mutex> lock(connMutex);
    close(c->fd);
    c->fd = -1;
    auto it = connPerPeer.find(peerKey(c));
    if (it != connPerPeer.end() && --it->second <= 0) {
	connPerPeer.erase(it);
    }
    connFinished.push_back(c);
}

// reapFinished --
//	Joins the threads whose connections ended and frees their state.
static void
reapFinished()
{
    std::vector<std::pair<Conn *, std::thread>> done;
    {
	std::lock_guard<std::mutex> lock(connMutex);
	for (Conn *c : connFinished) {
	    auto it = connThreads.find(c);
	    if (it != connThreads.end()) {
		done.emplace_back(c, std::move(it->second));
		connThreads.erase(it);
		connCount--;
	    }
	}
	connFinished.clear();
    }
    for (auto &d : done) {
	d.second.join();
	delete d.first;
    }
}

// refuseConnection --
//	Tells a client the server is full, then closes it.
static void
refuseConnection(int fd, const char *why)
{
    char pkt[128];
    int n = snprintf(pkt + 4, sizeof pkt - 4, "-1:%s\n", why);
    intToBuf(pkt, n);
    ssize_t w = send(fd, pkt, (size_t) n + 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void) w;
    close(fd);
}

// acceptOne --
//	Accepts a connection on a listener and starts its thread.  Returns
//	false when the process is out of descriptors (or memory for them),
//	so that the caller stops accepting for a while: the waiting
//	connection keeps the listener readable, and retrying at once would
//	spin.
static bool
acceptOne(int lfd, bool local)
{
    struct sockaddr_storage ss;
    socklen_t slen = sizeof ss;
    int fd = accept4(lfd, (struct sockaddr *) &ss, &slen, SOCK_CLOEXEC);
    if (fd < 0) {
	return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    Conn *c = new Conn;
    c->fd = fd;
    c->local = local;
    if (local) {
	struct ucred cred;
	socklen_t clen = sizeof cred;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
	    logLine("local connection without peer credentials, dropped");
	    close(fd);
	    delete c;
	    return true;
	}
	c->peerUid = cred.uid;
	c->peerName = "pid " + std::to_string(cred.pid);
    } else {
	char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
	getnameinfo((struct sockaddr *) &ss, slen, host, sizeof host, serv, sizeof serv,
		    NI_NUMERICHOST | NI_NUMERICSERV);
	c->peerAddr = host;
	c->peerName = std::string(host) + ":" + serv;
	// Replies go out as many small packets (one per row); waiting for
	// the client's delayed acknowledgement between them would add tens
	// of milliseconds to every query.
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A client that stops reading must not hold its thread forever.
    struct timeval tv = {gateConfig.packetTimeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::lock_guard<std::mutex> lock(connMutex);
    const std::string key = peerKey(c);
    const int perPeer = local ? gateConfig.maxPerUser : gateConfig.maxPerAddress;
    const char *refusal = nullptr;
    if (connCount >= gateConfig.maxConnections) {
	refusal = "Too many connections";
    } else if (connPerPeer[key] >= perPeer) {
	refusal = local ? "Too many connections from this user" : "Too many connections from this address";
    }
    if (refusal != nullptr) {
	logLine("connection from %s refused: %s", c->peerName.c_str(), refusal);
	if (connPerPeer[key] == 0) {
	    connPerPeer.erase(key);
	}
	refuseConnection(fd, refusal);
	delete c;
	return true;
    }
    try {
	connThreads.emplace(c, std::thread(connectionThread, c));
	connCount++;
	connPerPeer[key]++;
    } catch (const std::system_error &) {
	logLine("can't start a thread for %s, dropped", c->peerName.c_str());
	close(fd);
	delete c;
    }
    return true;
}

// stopAll --
//	Wakes every connection thread (its socket shut down, its statement
//	interrupted and so rolled back) and joins them all.
static void
stopAll()
{
    {
	std::lock_guard<std::mutex> lock(connMutex);
	for (auto &ct : connThreads) {
	    if (ct.first->fd >= 0) {
		shutdown(ct.first->fd, SHUT_RDWR);
	    }
	}
    }
    backend->interruptAll();
    std::map<Conn *, std::thread> all;
    {
	std::lock_guard<std::mutex> lock(connMutex);
	all.swap(connThreads);
    }
    for (auto &ct : all) {
	ct.second.join();
	delete ct.first;
    }
    std::lock_guard<std::mutex> lock(connMutex);
    connFinished.clear();
    connCount = 0;
}

// checkDataDir --
//	Whether the server can do its work in the data directory: it
//	creates, renames and removes files there (databases, their logs,
//	loads in progress) and lists it.  Without this, a directory it may
//	only read lets it start and then fails every database request.  A
//	real file is made and removed, since permission bits alone miss
//	read-only mounts and access lists.  Returns false with the reason in
//	*why.
static bool
checkDataDir(const std::string &dir, std::string *why)
{
    std::string probe = dir + "/.msqlgate-probe-XXXXXX";
    int fd = mkostemp(&probe[0], O_CLOEXEC);
    if (fd < 0) {
	*why = std::string("can't create a file in it: ") + strerror(errno);
	return false;
    }
    close(fd);
    if (unlink(probe.c_str()) != 0) {
	*why = std::string("can't remove a file from it: ") + strerror(errno);
	return false;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
	*why = std::string("can't list it: ") + strerror(errno);
	return false;
    }
    closedir(d);
    return true;
}

// prepareDataDir --
//	Makes the SQLite backend's data directory if it is missing and checks
//	that the server can use it; says why not on standard error.
static bool
prepareDataDir()
{
    struct stat st;
    if (stat(gateConfig.dataDir.c_str(), &st) != 0) {
	if (mkdir(gateConfig.dataDir.c_str(), 0700) != 0) {
	    fprintf(stderr, "msqlgate: can't create data directory %s: %s\n",
		    gateConfig.dataDir.c_str(), strerror(errno));
	    return false;
	}
    } else if (!S_ISDIR(st.st_mode)) {
	fprintf(stderr, "msqlgate: %s is not a directory\n", gateConfig.dataDir.c_str());
	return false;
    }
    std::string why;
    if (!checkDataDir(gateConfig.dataDir, &why)) {
	fprintf(stderr, "msqlgate: data directory %s is not usable: %s\n", gateConfig.dataDir.c_str(),
		why.c_str());
	return false;
    }
    return true;
}

// parseArgs --
//	Fills gateConfig from the command line.  Sets *mode ("load" or
//	"backup"), *modeName and *modeFile for the modes that run once.
static void
parseArgs(int argc, char **argv, std::string *mode, std::string *loadName, std::string *loadFile)
{
    const char *envSock = getenv("MSQL_UNIX_PORT");
    gateConfig.socketPath = envSock ? envSock : "/tmp/msql.sock";
    bool pgGiven = false;
    for (int i = 1; i < argc; i++) {
	std::string a = argv[i];
	auto need = [&](int n) {
	    if (i + n >= argc) {
		fprintf(stderr, "msqlgate: %s needs %d argument%s\n", a.c_str(), n, n > 1 ? "s" : "");
		usage();
	    }
	};
	if (a == "--help" || a == "-h") {
	    help();
	} else if (a == "--foreground" || a == "-f") {
	    // Always in the foreground; accepted so that scripts can say so.
	} else if (a == "--verbose" || a == "-v") {
	    gateConfig.verbose = true;
	} else if (a == "--backend") {
	    need(1);
	    gateConfig.backendName = argv[++i];
	    if (gateConfig.backendName != "sqlite" && gateConfig.backendName != "postgresql") {
		fprintf(stderr, "msqlgate: --backend is sqlite or postgresql, not %s\n",
			gateConfig.backendName.c_str());
		usage();
	    }
	} else if (a == "--pg") {
	    need(1);
	    gateConfig.pgConninfo = argv[++i];
	    pgGiven = true;
	} else if (a == "--data-dir") {
	    need(1);
	    gateConfig.dataDir = argv[++i];
	} else if (a == "--socket") {
	    need(1);
	    gateConfig.socketPath = argv[++i];
	} else if (a == "--tcp-port") {
	    need(1);
	    gateConfig.tcpPort = intArg("--tcp-port", argv[++i], 0, 65535);
	} else if (a == "--bind") {
	    need(1);
	    gateConfig.bindAddr = argv[++i];
	} else if (a == "--acl") {
	    need(1);
	    gateConfig.aclFile = argv[++i];
	} else if (a == "--idle-timeout") {
	    need(1);
	    gateConfig.idleTimeout = intArg("--idle-timeout", argv[++i], 0, 86400 * 365);
	} else if (a == "--packet-timeout") {
	    need(1);
	    gateConfig.packetTimeout = intArg("--packet-timeout", argv[++i], 1, 3600);
	} else if (a == "--busy-timeout") {
	    need(1);
	    gateConfig.busyTimeout = intArg("--busy-timeout", argv[++i], 0, 600000);
	} else if (a == "--max-connections") {
	    need(1);
	    gateConfig.maxConnections = intArg("--max-connections", argv[++i], 1, 10000);
	} else if (a == "--max-per-user") {
	    need(1);
	    gateConfig.maxPerUser = intArg("--max-per-user", argv[++i], 1, 10000);
	} else if (a == "--max-per-address") {
	    need(1);
	    gateConfig.maxPerAddress = intArg("--max-per-address", argv[++i], 1, 10000);
	} else if (a == "--idle-transaction-timeout") {
	    need(1);
	    gateConfig.idleTxnTimeout = intArg("--idle-transaction-timeout", argv[++i], 0, 86400 * 365);
	} else if (a == "--transaction-timeout") {
	    need(1);
	    gateConfig.transactionTimeout = intArg("--transaction-timeout", argv[++i], 0, 86400 * 365);
	} else if (a == "--snapshot-timeout") {
	    need(1);
	    gateConfig.snapshotTimeout = intArg("--snapshot-timeout", argv[++i], 0, 86400 * 365);
	} else if (a == "--statement-timeout") {
	    need(1);
	    gateConfig.statementTimeoutMs = intArg("--statement-timeout", argv[++i], 0, 86400 * 24) * 1000;
	} else if (a == "--write-reply-timeout") {
	    need(1);
	    gateConfig.writeReplyTimeout = intArg("--write-reply-timeout", argv[++i], 1, 3600);
	} else if (a == "--max-value-bytes") {
	    need(1);
	    gateConfig.maxValueBytes = intArg("--max-value-bytes", argv[++i], MAX_PACKET_PAYLOAD,
					      1000000000);
	} else if (a == "--connection-memory") {
	    need(1);
	    gateConfig.connMemory = (int64_t) intArg("--connection-memory", argv[++i], 1, 1 << 20) << 20;
	} else if (a == "--server-memory") {
	    need(1);
	    gateConfig.serverMemory = (int64_t) intArg("--server-memory", argv[++i], 1, 1 << 24) << 20;
	} else if (a == "--load" || a == "--backup") {
	    need(2);
	    *mode = a.substr(2);
	    *loadName = argv[++i];
	    *loadFile = argv[++i];
	} else {
	    fprintf(stderr, "msqlgate: unknown option %s\n", a.c_str());
	    usage();
	}
    }
    if (gateConfig.backendName == "postgresql") {
	if (!gateConfig.dataDir.empty()) {
	    fprintf(stderr, "msqlgate: --data-dir is for the sqlite backend; PostgreSQL keeps the"
			    " databases itself\n");
	    usage();
	}
    } else if (pgGiven) {
	fprintf(stderr, "msqlgate: --pg needs --backend postgresql\n");
	usage();
    } else if (gateConfig.dataDir.empty()) {
	fprintf(stderr, "msqlgate: --data-dir is required\n");
	usage();
    }
}

// main --
//	Starts the server (or seeds a database with --load, or copies one
//	with --backup).  Returns 0 after an orderly stop.
int
main(int argc, char **argv)
{
    std::string mode, loadName, loadFile;
    parseArgs(argc, argv, &mode, &loadName, &loadFile);
    bool onSqlite = gateConfig.backendName == "sqlite";
    backend = onSqlite ? sqliteBackend() : postgresBackend();
    umask(077);
    if (onSqlite && !prepareDataDir()) {
	return 1;
    }
    std::string startErr;
    if (!backend->start(&startErr)) {
	fprintf(stderr, "msqlgate: %s\n", startErr.c_str());
	return 1;
    }

    if (!loadName.empty()) {
	std::string err;
	if (!validDbName(loadName)) {
	    fprintf(stderr, "msqlgate: bad database name \"%s\" (letters, digits, '_', at most 64)\n",
		    loadName.c_str());
	    return 1;
	}
	bool ok = mode == "backup" ? backend->backup(loadName, loadFile, &err)
				   : backend->load(loadName, loadFile, &err);
	if (!ok) {
	    fprintf(stderr, "msqlgate: %s\n", err.c_str());
	    return 1;
	}
	fprintf(stderr, mode == "backup" ? "msqlgate: database %s copied to %s\n"
					 : "msqlgate: database %s loaded from %s\n",
		loadName.c_str(), loadFile.c_str());
	return 0;
    }

    if (!gateConfig.aclFile.empty()) {
	std::string err;
	if (!aclLoad(gateConfig.aclFile, &err)) {
	    fprintf(stderr, "msqlgate: %s\n", err.c_str());
	    return 1;
	}
    }

    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
	perror("msqlgate: pipe");
	return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int unixFd = listenUnix(gateConfig.socketPath);
    struct stat sockSt;
    stat(gateConfig.socketPath.c_str(), &sockSt);
    int tcpFd = -1, tcpBound = -1;
    if (gateConfig.tcpPort >= 0) {
	tcpFd = listenTcp(gateConfig.bindAddr, gateConfig.tcpPort, &tcpBound);
    }
    logLine("listening on %s%s%s", gateConfig.socketPath.c_str(),
	    tcpFd >= 0 ? (", TCP " + gateConfig.bindAddr + " port " + std::to_string(tcpBound)).c_str() : "",
	    gateConfig.tcpPort >= 0 && gateConfig.bindAddr != "127.0.0.1" && gateConfig.bindAddr != "::1"
		    ? " (protocol 6 carries no password: trusted networks only)" : "");
    // The ready line on standard output tells scripts and tests that
    // connections are accepted now, and which TCP port was bound.
    printf("ready socket=%s tcp=%d\n", gateConfig.socketPath.c_str(), tcpBound);
    fflush(stdout);

    bool outOfDescriptors = false;
    auto acceptPausedUntil = std::chrono::steady_clock::now();
    while (!shuttingDown) {
	struct pollfd p[3] = {{wakePipe[0], POLLIN, 0}, {unixFd, POLLIN, 0}, {tcpFd, POLLIN, 0}};
	// While accepting is paused only the wake-up pipe is watched.
	bool paused = std::chrono::steady_clock::now() < acceptPausedUntil;
	int rc = poll(p, paused ? 1 : tcpFd >= 0 ? 3 : 2, paused ? 100 : 1000);
	if (rc < 0 && errno != EINTR) {
	    break;
	}
	if (rc > 0 && (p[0].revents & POLLIN)) {
	    char buf[64];
	    while (read(wakePipe[0], buf, sizeof buf) > 0) {
	    }
	}
	if (gotTerm) {
	    logLine("stopping on signal");
	    // What runs now ends for the same reason as on a shutdown request.
	    shuttingDown = true;
	    break;
	}
	if (gotHup) {
	    gotHup = 0;
	    std::string err;
	    if (gateConfig.aclFile.empty()) {
		logLine("SIGHUP: no access list to reread");
	    } else if (aclLoad(gateConfig.aclFile, &err)) {
		logLine("SIGHUP: access list reloaded");
	    } else {
		logLine("SIGHUP: %s; the old list stays in force", err.c_str());
	    }
	}
	// Joined first, so that slots freed meanwhile count for this accept.
	reapFinished();
	if (rc > 0 && !shuttingDown) {
	    bool more = true;
	    if (p[1].revents & POLLIN) {
		more = acceptOne(unixFd, true);
	    }
	    if (more && tcpFd >= 0 && (p[2].revents & POLLIN)) {
		more = acceptOne(tcpFd, false);
	    }
	    if (!more) {
		if (!outOfDescriptors) {
		    logLine("out of file descriptors: not accepting for a while");
		}
		outOfDescriptors = true;
		acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
	    } else {
		outOfDescriptors = false;
	    }
	}
    }

    close(unixFd);
    if (tcpFd >= 0) {
	close(tcpFd);
    }
    // Remove the socket only if it is still ours.
    struct stat now;
    if (stat(gateConfig.socketPath.c_str(), &now) == 0 && now.st_ino == sockSt.st_ino
	    && now.st_dev == sockSt.st_dev) {
	unlink(gateConfig.socketPath.c_str());
    }
    stopAll();
    logLine("stopped");
    return 0;
}
