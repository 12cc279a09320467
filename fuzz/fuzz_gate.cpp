// fuzz_gate.cpp --
//
//	Fuzz target for msqlgate's request handling: the input is everything
//	a client sends on one connection, identification line included.  The
//	server's own session code serves it on one end of a socketpair while
//	a thread writes the input into the other end, stops sending, and
//	reads the replies until the server lets go.  Every reply must be a
//	well-framed packet.  Each input starts from the same data directory:
//	one database "fuzzdb" with a table t of two rows.
//
//	Input: byte 0 bit 0 chooses the local socket (peer uid 0, so that the
//	identification "root" passes and the administration requests are
//	open) or TCP (any name; no administration); the rest is the client's
//	bytes.

#include <errno.h>
#include <poll.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "backend.h"
#include "fuzz_support.h"
#include "sqlite/sqlite_backend.h"

// What main.cpp would define; the accept loop is not under test.
GateConfig gateConfig;
Backend *backend = nullptr;
std::atomic<bool> shuttingDown{false};

// requestShutdown --
//	Only notes the request: the harness has no accept loop to stop.
void
requestShutdown()
{
    shuttingDown = true;
}

static TempDir *dataDir;
static std::vector<char> templateDb;

// setUp --
//	Makes the data directory and the template database once.
static void
setUp()
{
    // Removed, with the databases in it, at exit.
    static TempDir dir("qwgatefuzz");
    dataDir = &dir;
    gateConfig.dataDir = dir.path();
    gateConfig.packetTimeout = 2;
    gateConfig.idleTimeout = 2;
    sqliteConfig.busyTimeout = 100;
    // Small bounds keep every input fast, under valgrind too: a seed that
    // loops or allocates without end hits them within moments.
    gateConfig.statementTimeoutMs = 200;
    gateConfig.writeReplyTimeout = 2;
    sqliteConfig.connMemory = 16LL << 20;
    sqliteConfig.serverMemory = 64LL << 20;
    backend = sqliteBackend();
    std::string startErr;
    CHECK(backend->start(&startErr));
    std::string err;
    CHECK(dbCreate("fuzzdb", &err));
    sqlite3 *db = nullptr;
    CHECK(sqlite3_open(dbPath("fuzzdb").c_str(), &db) == SQLITE_OK);
    CHECK(sqlite3_exec(db,
		       "PRAGMA journal_mode=DELETE;"
		       "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b CHAR(10));"
		       "INSERT INTO t VALUES (1, 'one'), (2, NULL);",
		       nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);
    std::ifstream in(dbPath("fuzzdb"), std::ios::binary);
    templateDb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    CHECK(!templateDb.empty());
}

// resetData --
//	Puts the data directory back to the template.
static void
resetData()
{
    dataDir->clear();
    int fd = open(dbPath("fuzzdb").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, templateDb.data(), templateDb.size()) == (ssize_t) templateDb.size());
    close(fd);
}

// client --
//	The client's side: sends the input and reads the replies at the same
//	time (a server blocked on a full socket must not stall the run),
//	stops sending at the end of the input, and reads until the server
//	closes, checking that the replies are framed packets.  A reply
//	stream past 8 MB (a query that never ends) is cut off by closing.
static void
client(int fd, const uint8_t *bytes, size_t len)
{
    const size_t cap = 8u << 20;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool sending = true;
    std::string got;
    char buf[8192];
    if (len == 0) {
	shutdown(fd, SHUT_WR);
	sending = false;
    }
    for (;;) {
	struct pollfd p = {fd, (short) (POLLIN | (sending ? POLLOUT : 0)), 0};
	if (poll(&p, 1, 10000) <= 0) {
	    break;
	}
	if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
	    ssize_t w = send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
	    if (w > 0) {
		sent += (size_t) w;
	    }
	    if (w < 0 && errno != EAGAIN && errno != EINTR) {
		sending = false;
	    }
	    if (sent == len) {
		sending = false;
	    }
	    if (!sending) {
		shutdown(fd, SHUT_WR);
	    }
	}
	if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
	    ssize_t r = read(fd, buf, sizeof buf);
	    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
		break;
	    }
	    if (r > 0) {
		got.append(buf, (size_t) r);
	    }
	    if (got.size() > cap) {
		break;
	    }
	}
    }
    bool cut = got.size() > cap;
    shutdown(fd, SHUT_RDWR);
    size_t at = 0;
    while (got.size() - at >= 4) {
	int n;
	CHECK(msqlCheckHeader(got.data() + at, MSQL_LENGTH_NEGATIVE_REFUSED, &n) >= 0);
	if (got.size() - at - 4 < (size_t) n) {
	    break;
	}
	at += 4 + (size_t) n;
    }
    CHECK(cut || at == got.size());
}

// LLVMFuzzerTestOneInput --
//	One connection served from greeting to its end.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dataDir == nullptr) {
	setUp();
    }
    if (size == 0) {
	return 0;
    }
    resetData();
    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    Conn *c = new Conn;
    c->fd = sv[0];
    c->local = (data[0] & 1) != 0;
    c->peerUid = 0;
    c->peerName = c->local ? "pid 1" : "127.0.0.1:1";
    std::thread peer(client, sv[1], data + 1, size - 1);
    serveConnection(c);
    close(sv[0]);
    peer.join();
    close(sv[1]);
    CHECK(c->session == nullptr && c->dbName.empty());
    delete c;
    shuttingDown = false;
    return 0;
}
