// bench_client: the client library against its floors.
//
//   bench_client bulk ROWS RUNS [BYTES]
//                                 msqlQuery + msqlStoreResult + every row,
//                                 against a raw reader (two reads per
//                                 packet) and a parse floor (the same reads,
//                                 values split, one node, one pointer array
//                                 and one block per non-NULL value); with
//                                 BYTES, the library once more with
//                                 MSQL_READ_AHEAD=BYTES
//   bench_client rtt QUERIES RUNS a 1-row query repeated on one connection,
//                                 against a ping-pong of the same packets,
//                                 the two alternating in slices
//
// The peer is a "blaster" child process that writes a pre-encoded reply
// in one go over a UNIX-domain socket in a private temporary directory.
// Results are tab-separated lines: case, implementation, run, value.
#include "benchutil.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "msql.h"

using namespace bench;

namespace {

std::string sockPath;
std::string bulkReply;	// everything after the request of a bulk query
std::string pointReply; // the same for the 1-row query
size_t bulkPayloadBytes = 0;

const char *BULK_QUERY = "select id, name, score, tag from bench";
const char *POINT_QUERY = "select id, name, score, tag from bench where id = 1";

// buildReplies --
//	Encodes both replies once, before any timing.
void
buildReplies(long rows)
{
    std::vector<std::string> fields = fieldRecords();
    auto tail = [&](std::string &out) {
	appendPacket(out, "-100:\n");
	for (const std::string &f : fields) {
	    appendPacket(out, f);
	}
	appendPacket(out, "-100:\n");
    };
    bulkReply.clear();
    appendPacket(bulkReply, "0:4\n");
    for (long i = 0; i < rows; i++) {
	std::string rec = dataRecord(benchRow(i));
	bulkPayloadBytes += rec.size();
	appendPacket(bulkReply, rec);
    }
    tail(bulkReply);
    pointReply.clear();
    appendPacket(pointReply, "0:4\n");
    appendPacket(pointReply, dataRecord(benchRow(1)));
    tail(pointReply);
}

// serveOne --
//	One connection of the blaster: greeting, identification, then a
//	reply to each request until the client quits or goes away.
void
serveOne(int fd)
{
    std::vector<char> buf;
    if (!sendPacket(fd, "0:6:blaster\n") || readPacket(fd, buf) < 0
	|| !sendPacket(fd, "0:\n")) {
	return;
    }
    for (;;) {
	if (readPacket(fd, buf) <= 0) {
	    return;
	}
	int code = atoi(buf.data());
	if (code == 1) {
	    return;
	}
	if (code != 3) {
	    sendPacket(fd, "0:\n");
	    continue;
	}
	const std::string &r = strstr(buf.data(), "where") ? pointReply : bulkReply;
	if (!writeFull(fd, r.data(), r.size())) {
	    return;
	}
    }
}

// startBlaster --
//	Forks the blaster; it serves connections until it is killed.
//	Returns its process id.
pid_t
startBlaster()
{
    int lfd = listenUnix(sockPath);
    if (lfd < 0) {
	perror("bench_client: listen");
	exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
	// One child per connection, so that a run may hold two at once; a
	// child ends when its client goes.
	signal(SIGCHLD, SIG_IGN);
	for (;;) {
	    int fd = accept(lfd, nullptr, nullptr);
	    if (fd < 0) {
		_exit(0);
	    }
	    if (fork() == 0) {
		close(lfd);
		serveOne(fd);
		_exit(0);
	    }
	    close(fd);
	}
    }
    close(lfd);
    return pid;
}

// libConnect --
//	A library connection to the blaster, read through a read-ahead buffer
//	of readAhead bytes (null: none); exits on failure.
int
libConnect(const char *readAhead = nullptr)
{
    if (readAhead != nullptr) {
	setenv("MSQL_READ_AHEAD", readAhead, 1);
    } else {
	unsetenv("MSQL_READ_AHEAD");
    }
    int sock = msqlConnect(nullptr);
    if (sock < 0) {
	fprintf(stderr, "bench_client: msqlConnect: %s\n", msqlErrMsg);
	exit(1);
    }
    return sock;
}

// rawConnect --
//	A raw connection to the blaster, identified; exits on failure.
int
rawConnect()
{
    int fd = connectUnix(sockPath);
    if (fd < 0 || !handshake(fd, "")) {
	fprintf(stderr, "bench_client: raw connect failed\n");
	exit(1);
    }
    return fd;
}

// heapInUse --
//	Bytes the allocator has handed out and not taken back.
size_t
heapInUse()
{
    return mallinfo2().uordblks;
}

// libBulk --
//	One bulk transfer through the library, rows walked and released, the
//	connection read ahead by readAhead bytes (null: not).  Returns
//	seconds; *heap gets the heap the stored result held.
double
libBulk(long rows, size_t *heap, const char *readAhead)
{
    int sock = libConnect(readAhead);
    size_t before = heapInUse();
    double t0 = now();
    if (msqlQuery(sock, BULK_QUERY) < 0) {
	fprintf(stderr, "bench_client: msqlQuery: %s\n", msqlErrMsg);
	exit(1);
    }
    m_result *res = msqlStoreResult();
    if (res == nullptr) {
	fprintf(stderr, "bench_client: no result\n");
	exit(1);
    }
    *heap = heapInUse() - before;
    long n = 0;
    size_t check = 0;
    while (m_row row = msqlFetchRow(res)) {
	check += (size_t) row[0][0];
	n++;
    }
    msqlFreeResult(res);
    double t = now() - t0;
    msqlClose(sock);
    if (n != rows || check == 0) {
	fprintf(stderr, "bench_client: library fetched %ld rows of %ld\n", n, rows);
	exit(1);
    }
    return t;
}

// rawBulk --
//	The syscall floor: every packet read with a header read and a payload
//	read, nothing parsed.  Returns seconds.
double
rawBulk(long rows)
{
    int fd = rawConnect();
    std::vector<char> buf(32769);
    double t0 = now();
    if (!sendPacket(fd, std::string("3:") + BULK_QUERY + "\n")
	|| readQueryReply(fd, buf, nullptr) != rows) {
	fprintf(stderr, "bench_client: raw reader lost the reply\n");
	exit(1);
    }
    double t = now() - t0;
    sendPacket(fd, "1:\n");
    close(fd);
    return t;
}

// splitRecord --
//	Splits a data record of len bytes into a new node with width values:
//	the allocations the library makes, without its traces and checks
//	beyond staying inside the record.  Returns the node, or null.
m_data *
splitRecord(const char *rec, int len, int width)
{
    m_data *node = (m_data *) malloc(sizeof *node);
    node->width = width;
    node->next = nullptr;
    node->data = (char **) calloc((size_t) width, sizeof(char *));
    int p = 0;
    for (int i = 0; i < width; i++) {
	bool neg = false;
	int l = 0;
	if (p < len && rec[p] == '-') {
	    neg = true;
	    p++;
	}
	while (p < len && rec[p] != ':') {
	    l = l * 10 + (rec[p++] - '0');
	}
	p++;
	if (neg) {
	    continue; // -2: NULL
	}
	if (l > len - p) {
	    return nullptr;
	}
	char *v = (char *) malloc((size_t) l + 1);
	memcpy(v, rec + p, (size_t) l);
	v[l] = '\0';
	node->data[i] = v;
	p += l;
    }
    return node;
}

// freeNodes --
//	Releases a list built by splitRecord.
void
freeNodes(m_data *n)
{
    while (n) {
	m_data *next = n->next;
	for (int i = 0; i < n->width; i++) {
	    free(n->data[i]);
	}
	free(n->data);
	free(n);
	n = next;
    }
}

// parseBulk --
//	The parse floor: the raw reader's reads, each data record split into
//	the library's node, pointer array and value blocks, the list walked
//	and released.  Returns seconds; *heap gets the heap the list held.
double
parseBulk(long rows, size_t *heap)
{
    int fd = rawConnect();
    std::vector<char> buf(32769);
    size_t before = heapInUse();
    double t0 = now();
    sendPacket(fd, std::string("3:") + BULK_QUERY + "\n");
    if (readPacket(fd, buf) <= 0) {
	exit(1);
    }
    int width = atoi(strchr(buf.data(), ':') + 1);
    m_data *rowsHead = nullptr, *fieldsHead = nullptr;
    long n = 0;
    for (int stream = 0; stream < 2; stream++) {
	m_data **tail = stream == 0 ? &rowsHead : &fieldsHead;
	for (;;) {
	    int len = readPacket(fd, buf);
	    if (len <= 0) {
		exit(1);
	    }
	    if (msqlReplyKind(buf.data(), MSQL_IN_STREAM) == MSQL_REPLY_END) {
		break;
	    }
	    m_data *node = splitRecord(buf.data(), len, stream == 0 ? width : MSQL_FIELD_RECORD_WIDTH);
	    if (node == nullptr) {
		exit(1);
	    }
	    *tail = node;
	    tail = &node->next;
	}
    }
    *heap = heapInUse() - before;
    size_t check = 0;
    for (m_data *r = rowsHead; r; r = r->next) {
	check += (size_t) r->data[0][0];
	n++;
    }
    freeNodes(rowsHead);
    freeNodes(fieldsHead);
    double t = now() - t0;
    sendPacket(fd, "1:\n");
    close(fd);
    if (n != rows || check == 0) {
	fprintf(stderr, "bench_client: parse floor got %ld rows of %ld\n", n, rows);
	exit(1);
    }
    return t;
}

// libQueries --
//	QUERIES 1-row queries through the library on sock, each result
//	stored, fetched and released.  Returns seconds.
double
libQueries(int sock, long queries)
{
    double t0 = now();
    for (long q = 0; q < queries; q++) {
	if (msqlQuery(sock, POINT_QUERY) < 0) {
	    fprintf(stderr, "bench_client: msqlQuery: %s\n", msqlErrMsg);
	    exit(1);
	}
	m_result *res = msqlStoreResult();
	m_row row = res ? msqlFetchRow(res) : nullptr;
	if (row == nullptr || strcmp(row[0], "1") != 0) {
	    fprintf(stderr, "bench_client: 1-row query lost its row\n");
	    exit(1);
	}
	msqlFreeResult(res);
    }
    return now() - t0;
}

// pingPong --
//	The same request packet written in one write and the same reply
//	packets read with two reads each, QUERIES times.  Returns seconds.
double
pingPong(int fd, long queries)
{
    static std::vector<char> buf(32769);
    std::string req;
    appendPacket(req, std::string("3:") + POINT_QUERY + "\n");
    double t0 = now();
    for (long q = 0; q < queries; q++) {
	if (!writeFull(fd, req.data(), req.size()) || readQueryReply(fd, buf, nullptr) != 1) {
	    fprintf(stderr, "bench_client: ping-pong lost the reply\n");
	    exit(1);
	}
    }
    return now() - t0;
}

// seconds --
//	A timeval as seconds.
double
seconds(const timeval &tv)
{
    return (double) tv.tv_sec + (double) tv.tv_usec * 1e-6;
}

// roundTrips --
//	One run of the round-trip case: both connections open side by side,
//	the queries done in alternating slices so that a change in the
//	machine's load falls on both alike.  Emits one time for each.
void
roundTrips(long queries, int run)
{
    const long slices = queries >= 20 ? 20 : 1;
    int sock = libConnect();
    int fd = rawConnect();
    double lib = 0, floor = 0;
    double cpu[2][2] = {{0, 0}, {0, 0}}; // [lib, floor][user, system]
    for (long k = 0; k < 2 * slices; k++) {
	long n = queries / slices + (k / 2 < queries % slices ? 1 : 0);
	int which = (int) ((k + run) % 2);
	rusage u0, u1;
	getrusage(RUSAGE_SELF, &u0);
	if (which == 0) {
	    lib += libQueries(sock, n);
	} else {
	    floor += pingPong(fd, n);
	}
	getrusage(RUSAGE_SELF, &u1);
	cpu[which][0] += seconds(u1.ru_utime) - seconds(u0.ru_utime);
	cpu[which][1] += seconds(u1.ru_stime) - seconds(u0.ru_stime);
    }
    emit("rtt_client_user_cpu", "msql", run, cpu[0][0]);
    emit("rtt_client_user_cpu", "pingpong_floor", run, cpu[1][0]);
    emit("rtt_client_sys_cpu", "msql", run, cpu[0][1]);
    emit("rtt_client_sys_cpu", "pingpong_floor", run, cpu[1][1]);
    msqlClose(sock);
    sendPacket(fd, "1:\n");
    close(fd);
    emit("rtt", "msql", run, lib);
    emit("rtt", "pingpong_floor", run, floor);
}

} // namespace

// main --
//	Runs one case with its references interleaved, RUNS times each.
int
main(int argc, char **argv)
{
    if (argc != 4 && !(argc == 5 && strcmp(argv[1], "bulk") == 0)) {
	fprintf(stderr, "usage: bench_client bulk|rtt SIZE RUNS, bench_client bulk SIZE RUNS BYTES\n");
	return 2;
    }
    const char *readAhead = argc == 5 ? argv[4] : nullptr;
    std::string cas = argv[1];
    long size = atol(argv[2]);
    int runs = atoi(argv[3]);
    if (size <= 0 || runs <= 0 || (cas != "bulk" && cas != "rtt")) {
	fprintf(stderr, "bench_client: bad arguments\n");
	return 2;
    }
    char dirTemplate[] = "/tmp/qwbench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
	perror("bench_client: mkdtemp");
	return 1;
    }
    sockPath = std::string(dirTemplate) + "/blaster.sock";
    setenv("MSQL_UNIX_PORT", sockPath.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    buildReplies(cas == "bulk" ? size : 1);
    pid_t blaster = startBlaster();

    const int sides = readAhead != nullptr ? 4 : 3;
    for (int r = 0; r < runs; r++) {
	// Rotate the order so that no implementation always runs first.
	for (int k = 0; k < sides; k++) {
	    int which = (k + r) % sides;
	    size_t heap = 0;
	    if (cas == "bulk") {
		if (which == 0) {
		    emit("bulk", "msql", r, libBulk(size, &heap, nullptr));
		    emit("bulk_heap_per_row", "msql", r, (double) heap / (double) size);
		} else if (which == 3) {
		    emit("bulk", "msql_read_ahead", r, libBulk(size, &heap, readAhead));
		} else if (which == 1) {
		    emit("bulk", "raw_floor", r, rawBulk(size));
		} else {
		    emit("bulk", "parse_floor", r, parseBulk(size, &heap));
		    emit("bulk_heap_per_row", "parse_floor", r, (double) heap / (double) size);
		}
	    } else if (k == 0) {
		roundTrips(size, r);
	    }
	}
    }
    if (cas == "bulk") {
	emit("bulk_payload_per_row", "wire", 0, (double) bulkPayloadBytes / (double) size);
    }
    kill(blaster, SIGTERM);
    waitpid(blaster, nullptr, 0);
    unlink(sockPath.c_str());
    rmdir(dirTemplate);
    return 0;
}
