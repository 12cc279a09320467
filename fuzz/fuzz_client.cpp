// fuzz_client.cpp --
//
//	Fuzz target for the client library as a server's victim: the input
//	is a short program of public calls followed by every byte the
//	"server" sends, greeting included.  A thread plays the server on a
//	UNIX-domain socket in a temp dir: it accepts the library's
//	connection, writes the bytes, shuts its sending side and reads until
//	the library closes.  The library reads them through its real
//	readPkt path.
//
//	Input: byte 0 = number of calls (0..7), then one byte per call, then
//	the server's bytes.  After each call that reported the connection
//	lost, the program stops (the socket is no longer the caller's).
//	After every input: nothing pending, no stream rows left over, and
//	SIGPIPE handled as before the connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
extern "C" {
#include "libmsql.h"
}

static int listenFd = -1;

// setUp --
//	Listens on a fresh socket path, points the library at it, and
//	switches every trace on with its output thrown away, so that the
//	trace formatting sees the hostile texts too.
static void
setUp()
{
    // Removed, with the socket, at exit.
    static TempDir sockDir("qwfuzz");
    std::string sockPath = sockDir.file("sock");
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(listenFd >= 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
    CHECK(bind(listenFd, (struct sockaddr *) &addr, sizeof addr) == 0);
    CHECK(listen(listenFd, 4) == 0);
    setenv("MSQL_UNIX_PORT", sockPath.c_str(), 1);
    unsetenv("MSQL_READ_TIMEOUT");
    debugInit = 1;
    debugLevel = DEBUG_QUERY | DEBUG_API | DEBUG_MALLOC;
    CHECK(freopen("/dev/null", "w", stdout) != nullptr);
}

// serve --
//	The server's side of one input: accept, send, stop sending, then
//	read whatever the library sends until it closes.  Bounded: a
//	connection that never comes is given up after 5 seconds.
static void
serve(const uint8_t *bytes, size_t len)
{
    struct pollfd p = {listenFd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
	return;
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
	return;
    }
    size_t sent = 0;
    while (sent < len) {
	ssize_t w = send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
	if (w <= 0) {
	    break;
	}
	sent += (size_t) w;
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
}

// walk --
//	Uses a handle the way the Tcl extension does: every value of every
//	row (by the row's own width, which must cover the field count),
//	every field description, both seeks; then releases it.
static void
walk(m_result *r)
{
    if (r == nullptr) {
	return;
    }
    size_t sum = 0;
    for (int pass = 0; pass < 2; pass++) {
	for (;;) {
	    int width = resultRowWidth(r);
	    m_row row = msqlFetchRow(r);
	    if (row == nullptr) {
		break;
	    }
	    // Callers index rows by the handle's field count.
	    CHECK(width >= r->numFields);
	    for (int i = 0; i < width; i++) {
		if (row[i] != nullptr) {
		    sum += std::strlen(row[i]);
		}
	    }
	}
	while (m_field *f = msqlFetchField(r)) {
	    sum += std::strlen(f->name) + std::strlen(f->table) + (size_t) f->flags;
	}
	msqlDataSeek(r, pass);
	msqlFieldSeek(r, pass);
    }
    (void) sum;
    msqlFreeResult(r);
}

// gone --
//	True when the last call reported the connection lost (and closed it).
static bool
gone()
{
    return std::strcmp(msqlErrMsg, MSQL_TEXT_GONE_AWAY) == 0;
}

// LLVMFuzzerTestOneInput --
//	One connection, one program of calls, one server script.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (listenFd < 0) {
	setUp();
    }
    if (size == 0) {
	return 0;
    }
    size_t ncalls = data[0] % 8;
    if (size < 1 + ncalls) {
	return 0;
    }
    const uint8_t *calls = data + 1;
    const uint8_t *script = data + 1 + ncalls;
    size_t scriptLen = size - 1 - ncalls;

    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);

    std::thread server(serve, script, scriptLen);
    int sock = msqlConnect(nullptr);
    if (sock >= 0) {
	bool open = true;
	for (size_t i = 0; i < ncalls && open; i++) {
	    switch (calls[i] % 10) {
	    case 0:
		if (msqlQuery(sock, "select a, b from t") == 0) {
		    walk(msqlStoreResult());
		}
		break;
	    case 1:
		msqlQuery(sock, "insert into t values (1, 'x')");
		break;
	    case 2:
		walk(msqlListDBs(sock));
		break;
	    case 3:
		walk(msqlListTables(sock));
		break;
	    case 4:
		walk(msqlListFields(sock, "t"));
		break;
	    case 5:
		msqlSelectDB(sock, "db");
		break;
	    case 6:
		msqlCreateDB(sock, "db2");
		break;
	    case 7:
		msqlDropDB(sock, "db2");
		break;
	    case 8:
		msqlReloadAcls(sock);
		break;
	    case 9:
		msqlShutdown(sock);
		break;
	    }
	    CHECK(tmpDataStore == nullptr);
	    CHECK(std::memchr(msqlErrMsg, '\0', sizeof msqlErrMsg) != nullptr);
	    open = !gone();
	}
	if (open) {
	    msqlClose(sock);
	}
    }
    server.join();
    CHECK(std::memchr(serverInfo, '\0', sizeof serverInfo) != nullptr);
    CHECK(std::memchr(hostInfo, '\0', sizeof hostInfo) != nullptr);

    // A query result nobody took is the library's until the next query;
    // take it, so that each input starts clean.
    walk(msqlStoreResult());
    CHECK(queryData == nullptr && fieldData == nullptr);

    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    CHECK(after.sa_handler == before.sa_handler);
    return 0;
}
