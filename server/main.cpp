// main.cpp --
//
//	msqlgate: a protocol-6 server whose databases an engine of the
//	table in engines.cpp keeps.  Command line (the core's options and
//	each engine's), listeners, the accept loop, signals, and an orderly
//	stop.  Each connection is served by a thread of its own; the main
//	thread only accepts, and joins the threads whose clients have gone.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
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
    if (c->local) {
	return "uid " + std::to_string(c->peerUid);
    }
    // Every local user may connect from any address of 127/8: counted
    // apart, they would multiply the cap for free.
    return isLoopbackAddress(c->peerAddr) ? "loopback" : "addr " + c->peerAddr;
}

// The longest UNIX-domain socket path, without its terminating NUL.
static const size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// What runs once instead of serving: "load" or "backup", with its
// database and its file.
struct OnceMode {
    std::string mode, name, file;
};
static OnceMode onceMode;

// coreOptions --
//	The options every engine shares.  --backend, --data-dir, --load,
//	--backup and --help are read by parseArgs itself.
static std::vector<GateOption>
coreOptions()
{
    GateConfig &g = gateConfig;
    const long year = 86400L * 365;
    return {
	{"--socket", nullptr, "PATH", GateOption::TEXT, &g.socketPath, 0, 0, 1,
	 "the UNIX-domain socket, at most " + std::to_string(maxSocketPath)
	 + " bytes (default: $MSQL_UNIX_PORT, else /tmp/msql.sock)", false},
	{"--tcp-port", nullptr, "N", GateOption::NUMBER, &g.tcpPort, 0, 65535, 1,
	 "also listen on TCP port N; 0 picks a free port (default: off)", false},
	{"--bind", nullptr, "ADDR", GateOption::TEXT, &g.bindAddr, 0, 0, 1,
	 "numeric IPv4 or IPv6 address of the TCP listener (default %s)", false},
	{"--acl", nullptr, "FILE", GateOption::TEXT, &g.aclFile, 0, 0, 1,
	 "the access list; SIGHUP rereads it (default: everyone may read and write)", false},
	{"--foreground", "-f", nullptr, GateOption::FLAG, &g.foreground, 0, 0, 1,
	 "accepted for scripts: the server never detaches", false},
	{"--verbose", "-v", nullptr, GateOption::FLAG, &g.verbose, 0, 0, 1, "also log every query text",
	 false},
	{"--idle-timeout", nullptr, "SECS", GateOption::NUMBER, &g.idleTimeout, 0, year, 1,
	 "close a connection that sends nothing this long (default %s; 0: never)", false},
	{"--idle-transaction-timeout", nullptr, "SECS", GateOption::NUMBER, &g.idleTxnTimeout, 0, year, 1,
	 "the same while its own transaction is open (default %s; 0: --idle-timeout only)", false},
	{"--transaction-timeout", nullptr, "SECS", GateOption::NUMBER, &g.transactionTimeout, 0, year, 1,
	 "roll back a transaction that has held the write lock (or written rows) this long, however"
	 " busy (default %s; 0: no limit)", false},
	{"--snapshot-timeout", nullptr, "SECS", GateOption::NUMBER, &g.snapshotTimeout, 0, year, 1,
	 "the same for a transaction that has held a read snapshot (default %s; 0: no limit)", false},
	{"--packet-timeout", nullptr, "SECS", GateOption::NUMBER, &g.packetTimeout, 1, 3600, 1,
	 "time for the rest of a started packet, the identification and a write (default %s)", false},
	{"--statement-timeout", nullptr, "SECS", GateOption::NUMBER, &g.statementTimeoutMs, 0, 86400 * 24,
	 1000, "a statement running longer is interrupted and rolled back (default %s; 0: no limit)",
	 false},
	{"--write-reply-timeout", nullptr, "SECS", GateOption::NUMBER, &g.writeReplyTimeout, 1, 3600, 1,
	 "time for the client to take the reply of a write that holds the lock (default %s)", false},
	{"--max-connections", nullptr, "N", GateOption::NUMBER, &g.maxConnections, 1, 10000, 1,
	 "clients served at once; more get \"Too many connections\" (default %s)", false},
	{"--max-per-user", nullptr, "N", GateOption::NUMBER, &g.maxPerUser, 1, 10000, 1,
	 "connections of one local user, by its credentials (default %s)", false},
	{"--max-per-address", nullptr, "N", GateOption::NUMBER, &g.maxPerAddress, 1, 10000, 1,
	 "connections from one remote address over TCP, the loopback network 127.0.0.0/8"
	 " and ::1 counting as one (default %s)", false},
	{"--reserved-local", nullptr, "N", GateOption::NUMBER, &g.reservedLocal, 0, 10000, 1,
	 "of --max-connections, the slots only the UNIX-domain socket may take (default %s)", false},
	{"--tls-cert", nullptr, "FILE", GateOption::TEXT, &g.tlsCert, 0, 0, 1,
	 "the server's certificate (PEM, chain after it): the TCP listener then speaks TLS"
	 " only; SIGHUP rereads it (default: plain TCP)", false},
	{"--tls-key", nullptr, "FILE", GateOption::TEXT, &g.tlsKey, 0, 0, 1,
	 "the certificate's private key (PEM), readable by its owner only", false},
	{"--tls-client-ca", nullptr, "FILE", GateOption::TEXT, &g.tlsClientCa, 0, 0, 1,
	 "require a client certificate this authority signed, whose common name must be"
	 " the user name the client gives (default: none asked)", false},
    };
}

// An option with what it belongs to: null for the core's.
struct KnownOption {
    GateOption opt;
    const Engine *engine;
    std::string defaultText;      // its value before the command line
};

// optionValue --
//	An option's value now, as it is written on the command line.
static std::string
optionValue(const GateOption &o)
{
    switch (o.kind) {
    case GateOption::FLAG:
	return *(bool *) o.target ? "on" : "off";
    case GateOption::TEXT:
	return *(std::string *) o.target;
    case GateOption::NUMBER:
	return std::to_string(*(int *) o.target / o.scale);
    case GateOption::NUMBER64:
	return std::to_string(*(int64_t *) o.target / o.scale);
    case GateOption::LIST: {
	std::string all;
	for (const std::string &v : *(std::vector<std::string> *) o.target) {
	    all += (all.empty() ? "" : " ") + v;
	}
	return all;
    }
    }
    return "";
}

// knownOptions --
//	The core's options, then each engine's, with their defaults.
static const std::vector<KnownOption> &
knownOptions()
{
    static std::vector<KnownOption> all;
    if (all.empty()) {
	for (GateOption &o : coreOptions()) {
	    all.push_back({o, nullptr, optionValue(o)});
	}
	for (const Engine &e : engines()) {
	    for (GateOption &o : e.options()) {
		all.push_back({o, &e, optionValue(o)});
	    }
	}
    }
    return all;
}

// appendWrapped --
//	Adds words to a synopsis line, starting a new line (indented by
//	indent) before one that would pass 80 columns.
static void
appendWrapped(std::string *text, size_t *lineStart, const std::string &word, size_t indent)
{
    if (text->size() - *lineStart + 1 + word.size() > 80) {
	*text += "\n";
	*lineStart = text->size();
	text->append(indent, ' ');
	*text += word;
	return;
    }
    *text += " " + word;
}

// synopsis --
//	The command line in brief, for usage errors and --help: the form of
//	the engines with a data directory, then each other engine's.
static std::string
synopsis()
{
    std::string text = "usage: msqlgate --data-dir DIR";
    size_t lineStart = 0;
    for (const KnownOption &k : knownOptions()) {
	if (!k.opt.locatesData) {
	    appendWrapped(&text, &lineStart,
			  "[" + std::string(k.opt.name) + (k.opt.value ? std::string(" ") + k.opt.value : "")
			  + "]", 16);
	}
    }
    std::string located, loads;
    for (const Engine &e : engines()) {
	if (e.usesDataDir) {
	    continue;
	}
	std::string where;
	for (const GateOption &o : e.options()) {
	    if (o.locatesData) {
		where += std::string(" [") + o.name + " " + o.value + "]";
	    }
	}
	located += "       msqlgate --backend ENGINE" + where + " [--socket PATH] [options above]\n";
	loads += "       msqlgate --backend ENGINE" + where + " --load NAME FILE\n";
    }
    return text + "\n" + located + "       msqlgate --data-dir DIR --load NAME FILE\n" + loads
	   + "       msqlgate --data-dir DIR --backup NAME FILE\n"
	     "       msqlgate --help | --version\n";
}

// usage --
//	A command line in error: the synopsis on standard error, exit 2.
[[noreturn]] static void
usage()
{
    fputs(synopsis().c_str(), stderr);
    exit(2);
}

// helpLine --
//	One option's line of --help: its name and argument, and what it
//	does, with its default where the text has %s.
static void
helpLine(const std::string &head, std::string text, const std::string &defaultText)
{
    size_t at = text.find("%s");
    if (at != std::string::npos) {
	text.replace(at, 2, defaultText);
    }
    printf("  %-31s  %s\n", head.c_str(), text.c_str());
}

// engineNames --
//	The engines' names for --backend, as "a, b or c".
static std::string
engineNames()
{
    std::string names;
    const std::vector<Engine> &all = engines();
    for (size_t i = 0; i < all.size(); i++) {
	names += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + std::string(all[i].name);
    }
    return names;
}

// dataDirEngines --
//	The engines whose databases are files of --data-dir, by their names
//	or their titles.
static std::string
dataDirEngines(bool titles)
{
    std::string names;
    for (const Engine &e : engines()) {
	if (e.usesDataDir) {
	    names += (names.empty() ? "" : " or ") + std::string(titles ? e.title : e.name);
	}
    }
    return names;
}

// help --
//	--help: the synopsis and one line on every option, on standard
//	output, exit 0.  The defaults shown are the ones compiled in.
[[noreturn]] static void
help()
{
    printf("%s\n"
	   "Serves its databases over protocol 6 on a UNIX-domain socket (and TCP when\n"
	   "asked), kept by the engine --backend names; prints \"ready socket=PATH tcp=PORT\"\n"
	   "once it accepts connections.  Protocol 6 carries no password.\n\n", synopsis().c_str());
    helpLine("--backend ENGINE", "the engine that keeps the databases: " + engineNames()
	     + " (default " + engines()[0].name + ")", "");
    helpLine("--data-dir DIR", dataDirEngines(true)
	     + ": where the databases live; created (mode 0700) if missing", "");
    for (const KnownOption &k : knownOptions()) {
	std::string head = std::string(k.opt.name) + (k.opt.alias ? std::string(", ") + k.opt.alias : "")
			   + (k.opt.value ? std::string(" ") + k.opt.value : "");
	helpLine(head, k.opt.help, k.defaultText);
    }
    helpLine("--backup NAME FILE", "copy database NAME to the new file FILE, exact and consistent"
	     " while the server runs, then exit (an engine whose databases are files)", "");
    helpLine("--load NAME FILE", "create database NAME from the SQL statements in FILE, then exit", "");
    helpLine("--help, -h", "print this and exit", "");
    helpLine("--version", "print msqlgate's version and exit", "");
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
    tlsEnd(c);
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
//	Tells a client the server is full, then closes it.  A TLS client
//	could not read a plain reply, and a handshake here would hold up the
//	accept loop: it is only closed.
static void
refuseConnection(int fd, const char *why, bool overTls)
{
    if (overTls) {
	close(fd);
	return;
    }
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
    // The last slots are the UNIX-domain socket's, so that its users and
    // the administration get in whatever TCP clients hold.
    if (connCount >= gateConfig.maxConnections - (local ? 0 : gateConfig.reservedLocal)) {
	refusal = "Too many connections";
    } else if (connPerPeer[key] >= perPeer) {
	refusal = local ? "Too many connections from this user" : "Too many connections from this address";
    }
    if (refusal != nullptr) {
	logLine("connection from %s refused: %s", c->peerName.c_str(), refusal);
	if (connPerPeer[key] == 0) {
	    connPerPeer.erase(key);
	}
	refuseConnection(fd, refusal, !local && tlsEnabled());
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

// setOption --
//	Takes the value of option o from argv[*i + 1], or exits with a
//	message.
static void
setOption(const GateOption &o, int argc, char **argv, int *i)
{
    if (o.kind == GateOption::FLAG) {
	*(bool *) o.target = true;
	return;
    }
    if (*i + 1 >= argc) {
	fprintf(stderr, "msqlgate: %s needs 1 argument\n", o.name);
	usage();
    }
    const char *val = argv[++*i];
    if (o.kind == GateOption::TEXT) {
	*(std::string *) o.target = val;
	return;
    }
    if (o.kind == GateOption::LIST) {
	((std::vector<std::string> *) o.target)->push_back(val);
	return;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(val, &end, 10);
    if (errno != 0 || end == val || *end != '\0' || v < o.lo || v > o.hi) {
	fprintf(stderr, "msqlgate: %s wants a number from %ld to %ld, not \"%s\"\n", o.name, o.lo, o.hi,
		val);
	exit(2);
    }
    if (o.kind == GateOption::NUMBER) {
	*(int *) o.target = (int) (v * o.scale);
    } else {
	*(int64_t *) o.target = (int64_t) v * o.scale;
    }
}

// findOption --
//	The option named a, of the core or of any engine; null if none.
static const KnownOption *
findOption(const std::string &a)
{
    for (const KnownOption &k : knownOptions()) {
	if (a == k.opt.name || (k.opt.alias != nullptr && a == k.opt.alias)) {
	    return &k;
	}
    }
    return nullptr;
}

// chooseEngine --
//	The engine --backend names (the first when none is given), or exits.
static const Engine &
chooseEngine()
{
    for (const Engine &e : engines()) {
	if (gateConfig.backendName.empty() || gateConfig.backendName == e.name) {
	    return e;
	}
    }
    fprintf(stderr, "msqlgate: --backend is %s, not %s\n", engineNames().c_str(),
	    gateConfig.backendName.c_str());
    usage();
}

// parseArgs --
//	Fills gateConfig and the engines' settings from the command line,
//	and onceMode for what runs once.  Returns the engine chosen.  An
//	option of another engine than the chosen one is refused when it says
//	where the databases are, and goes unused otherwise.
static const Engine &
parseArgs(int argc, char **argv)
{
    const char *envSock = getenv("MSQL_UNIX_PORT");
    gateConfig.socketPath = envSock ? envSock : "/tmp/msql.sock";
    knownOptions();
    std::vector<const KnownOption *> given;
    for (int i = 1; i < argc; i++) {
	std::string a = argv[i];
	if (a == "--help" || a == "-h") {
	    help();
	} else if (a == "--version") {
	    printf("msqlgate (quorvWish) %s\n", QW_VERSION);
	    exit(0);
	} else if (a == "--backend" || a == "--data-dir") {
	    GateOption o = {argv[i], nullptr, "", GateOption::TEXT,
			    a == "--backend" ? &gateConfig.backendName : &gateConfig.dataDir, 0, 0, 1, "",
			    false};
	    setOption(o, argc, argv, &i);
	} else if (a == "--load" || a == "--backup") {
	    if (i + 2 >= argc) {
		fprintf(stderr, "msqlgate: %s needs 2 arguments\n", a.c_str());
		usage();
	    }
	    onceMode = {a.substr(2), argv[i + 1], argv[i + 2]};
	    i += 2;
	} else if (const KnownOption *k = findOption(a)) {
	    setOption(k->opt, argc, argv, &i);
	    given.push_back(k);
	} else {
	    fprintf(stderr, "msqlgate: unknown option %s\n", a.c_str());
	    usage();
	}
    }
    const Engine &engine = chooseEngine();
    if (!engine.usesDataDir && !gateConfig.dataDir.empty()) {
	fprintf(stderr, "msqlgate: --data-dir is for the %s backend; %s keeps the databases itself\n",
		dataDirEngines(false).c_str(), engine.title);
	usage();
    }
    for (const KnownOption *k : given) {
	if (k->engine != nullptr && k->engine != &engine && k->opt.locatesData) {
	    fprintf(stderr, "msqlgate: %s needs --backend %s\n", k->opt.name, k->engine->name);
	    usage();
	}
    }
    if (engine.usesDataDir && gateConfig.dataDir.empty()) {
	fprintf(stderr, "msqlgate: --data-dir is required\n");
	usage();
    }
    return engine;
}

// rereadAcl --
//	SIGHUP: reads the access list and the TLS files anew; a list or a
//	file in error leaves the old one in force.
static void
rereadAcl()
{
    std::string err;
    if (tlsEnabled()) {
	if (tlsLoad(&err)) {
	    logLine("SIGHUP: TLS certificates reloaded");
	} else {
	    logLine("SIGHUP: %s; the old certificates stay in force", err.c_str());
	}
	err.clear();
    }
    if (gateConfig.aclFile.empty()) {
	logLine("SIGHUP: no access list to reread");
    } else if (aclLoad(gateConfig.aclFile, &err)) {
	logLine("SIGHUP: access list reloaded");
    } else {
	logLine("SIGHUP: %s; the old list stays in force", err.c_str());
    }
}

// acceptLoop --
//	Accepts connections on the listeners until a stop, rereading the
//	access list on SIGHUP, and joins the threads whose clients have gone.
static void
acceptLoop(int unixFd, int tcpFd)
{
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
	    rereadAcl();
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
}

// runOnce --
//	--load or --backup: seeds or copies one database instead of serving.
//	Returns the exit status.
static int
runOnce()
{
    const OnceMode &m = onceMode;
    if (!validDbName(m.name)) {
	fprintf(stderr, "msqlgate: bad database name \"%s\" (letters, digits, '_', at most 64)\n",
		m.name.c_str());
	return 1;
    }
    std::string err;
    bool ok = m.mode == "backup" ? backend->backup(m.name, m.file, &err)
				 : backend->load(m.name, m.file, &err);
    if (!ok) {
	fprintf(stderr, "msqlgate: %s\n", err.c_str());
	return 1;
    }
    fprintf(stderr, m.mode == "backup" ? "msqlgate: database %s copied to %s\n"
				       : "msqlgate: database %s loaded from %s\n",
	    m.name.c_str(), m.file.c_str());
    return 0;
}

// main --
//	Starts the server (or seeds a database with --load, or copies one
//	with --backup).  Returns 0 after an orderly stop.
int
main(int argc, char **argv)
{
    // Memory freed at a connection's end stays with the process for the
    // next one, up to about one connection's engine memory: handed back
    // to the system at each close, it came back as new pages, each one
    // faulted in again, some four hundred for every connection that
    // read a large table.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const Engine &engine = parseArgs(argc, argv);
    backend = engine.make();
    umask(077);
    if (engine.usesDataDir && !prepareDataDir()) {
	return 1;
    }
    std::string startErr;
    if (!backend->start(&startErr)) {
	fprintf(stderr, "msqlgate: %s\n", startErr.c_str());
	return 1;
    }

    if (!onceMode.mode.empty()) {
	return runOnce();
    }

    if (!gateConfig.aclFile.empty()) {
	std::string err;
	if (!aclLoad(gateConfig.aclFile, &err)) {
	    fprintf(stderr, "msqlgate: %s\n", err.c_str());
	    return 1;
	}
    }

    if (!gateConfig.tlsCert.empty() || !gateConfig.tlsKey.empty() || !gateConfig.tlsClientCa.empty()) {
	std::string err;
	if (gateConfig.tlsCert.empty()) {
	    err = (gateConfig.tlsKey.empty() ? "--tls-client-ca" : "--tls-key") + std::string(" needs --tls-cert");
	} else if (gateConfig.tcpPort < 0) {
	    err = "--tls-cert is for the TCP listener: give --tcp-port too";
	}
	if (!err.empty() || !tlsLoad(&err)) {
	    fprintf(stderr, "msqlgate: %s\n", err.c_str());
	    return 1;
	}
    }
    if (gateConfig.tcpPort >= 0 && gateConfig.reservedLocal >= gateConfig.maxConnections) {
	fprintf(stderr, "msqlgate: --reserved-local %d leaves TCP no slot of --max-connections %d\n",
		gateConfig.reservedLocal, gateConfig.maxConnections);
	return 1;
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
	    tcpFd >= 0 ? (", TCP " + gateConfig.bindAddr + " port " + std::to_string(tcpBound)
			  + (tlsEnabled() ? gateConfig.tlsClientCa.empty() ? " (TLS)"
					    : " (TLS, client certificates)" : "")).c_str() : "",
	    gateConfig.tcpPort >= 0 && gateConfig.bindAddr != "127.0.0.1" && gateConfig.bindAddr != "::1"
		    && gateConfig.tlsClientCa.empty()
		    ? " (protocol 6 carries no password: trusted networks only)" : "");
    // The ready line on standard output tells scripts and tests that
    // connections are accepted now, and which TCP port was bound.
    printf("ready socket=%s tcp=%d\n", gateConfig.socketPath.c_str(), tcpBound);
    fflush(stdout);

    acceptLoop(unixFd, tcpFd);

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
