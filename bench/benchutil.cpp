// Helpers shared by the benchmark harnesses.
#include "benchutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

// now --
//	Seconds on the monotonic clock.
double
now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// readFull --
//	Reads exactly n bytes, resuming after interruptions.  Returns false
//	on end of stream or error.
bool
readFull(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
	ssize_t r = read(fd, buf + got, n - got);
	if (r < 0 && errno == EINTR) {
	    continue;
	}
	if (r <= 0) {
	    return false;
	}
	got += (size_t) r;
    }
    return true;
}

// writeFull --
//	Writes all n bytes, continuing short writes.  Returns false on error.
bool
writeFull(int fd, const char *buf, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
	ssize_t w = write(fd, buf + sent, n - sent);
	if (w < 0 && errno == EINTR) {
	    continue;
	}
	if (w <= 0) {
	    return false;
	}
	sent += (size_t) w;
    }
    return true;
}

// readPacket --
//	One packet into buf, zero-terminated: a header read, then a payload
//	read.  Returns the payload length, or -1.
int
readPacket(int fd, std::vector<char> &buf)
{
    char h[4];
    int n;
    if (!readFull(fd, h, 4) || msqlCheckHeader(h, MSQL_LENGTH_NEGATIVE_REFUSED, &n) < 0) {
	return -1;
    }
    if (buf.size() < (size_t) n + 1) {
	buf.resize((size_t) n + 1);
    }
    if (n > 0 && !readFull(fd, buf.data(), (size_t) n)) {
	return -1;
    }
    buf[(size_t) n] = '\0';
    return n;
}

// appendPacket --
//	Appends the length header and the payload to out.
void
appendPacket(std::string &out, const std::string &payload)
{
    uint32_t n = (uint32_t) payload.size();
    char h[4] = {(char) (n & 0xff), (char) (n >> 8 & 0xff), (char) (n >> 16 & 0xff),
		 (char) (n >> 24 & 0xff)};
    out.append(h, 4);
    out += payload;
}

// sendPacket --
//	Sends one packet in one write.  Returns false if the write failed.
bool
sendPacket(int fd, const std::string &payload)
{
    std::string out;
    appendPacket(out, payload);
    return writeFull(fd, out.data(), out.size());
}

// connectUnix --
//	A connected UNIX-domain stream socket, or -1.
int
connectUnix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
	return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
	close(fd);
	return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, (sockaddr *) &sa, sizeof sa) < 0) {
	close(fd);
	return -1;
    }
    return fd;
}

// listenUnix --
//	A listening socket at path; an old file there is removed first.
//	Returns -1 on failure.
int
listenUnix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
	return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
	close(fd);
	return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, (sockaddr *) &sa, sizeof sa) < 0 || listen(fd, 64) < 0) {
	close(fd);
	return -1;
    }
    return fd;
}

// loginName --
//	The effective user's login name, or "nobody" without an entry.
std::string
loginName()
{
    passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "nobody";
}

// handshake --
//	Greeting, identification, status, and the database selection.
//	Returns false with the reason on standard error.
bool
handshake(int fd, const std::string &db)
{
    std::vector<char> buf;
    if (readPacket(fd, buf) <= 0 || msqlReplyKind(buf.data(), MSQL_IN_REPLY) == MSQL_REPLY_ERROR) {
	fprintf(stderr, "bench: no greeting\n");
	return false;
    }
    if (!sendPacket(fd, loginName() + "\n") || readPacket(fd, buf) <= 0
	|| msqlReplyKind(buf.data(), MSQL_IN_REPLY) == MSQL_REPLY_ERROR) {
	fprintf(stderr, "bench: identification refused: %s\n", buf.data());
	return false;
    }
    if (!db.empty()) {
	if (!sendPacket(fd, "2:" + db + "\n") || readPacket(fd, buf) <= 0
	    || msqlReplyKind(buf.data(), MSQL_IN_REPLY) == MSQL_REPLY_ERROR) {
	    fprintf(stderr, "bench: database %s refused: %s\n", db.c_str(), buf.data());
	    return false;
	}
    }
    return true;
}

// readQueryReply --
//	Header, data records up to the end marker, field descriptions up to
//	theirs, values left unparsed.  Returns the number of data records
//	(and their payload bytes in *payloadBytes), or -1.
long
readQueryReply(int fd, std::vector<char> &buf, size_t *payloadBytes)
{
    if (readPacket(fd, buf) <= 0 || msqlReplyKind(buf.data(), MSQL_IN_REPLY) == MSQL_REPLY_ERROR) {
	return -1;
    }
    const char *colon = strchr(buf.data(), ':');
    if (colon == nullptr || atoi(colon + 1) <= 0) {
	return 0;
    }
    long rows = 0;
    size_t bytes = 0;
    for (int stream = 0; stream < 2; stream++) {
	for (;;) {
	    int n = readPacket(fd, buf);
	    if (n <= 0) {
		return -1;
	    }
	    int kind = msqlReplyKind(buf.data(), MSQL_IN_STREAM);
	    if (kind == MSQL_REPLY_END) {
		break;
	    }
	    if (kind == MSQL_REPLY_ERROR) {
		return -1;
	    }
	    if (stream == 0) {
		rows++;
		bytes += (size_t) n;
	    }
	}
    }
    if (payloadBytes) {
	*payloadBytes = bytes;
    }
    return rows;
}

// benchRow --
//	Row i of the benchmark table.
Row
benchRow(long i)
{
    Row r;
    char b[64];
    r.id = std::to_string(i);
    snprintf(b, sizeof b, "customer %08ld of the bench ", i);
    r.name = std::string(b).substr(0, 32);
    snprintf(b, sizeof b, "%.2f", (double) i * 0.25 + 0.5);
    r.score = b;
    snprintf(b, sizeof b, "tag-%06ld", i % 997);
    r.tag = b;
    r.tagNull = i % 10 == 0;
    return r;
}

// dataRecord --
//	The row as a data record: each value's length, ':', its bytes.
std::string
dataRecord(const Row &r)
{
    std::string s;
    for (const std::string *v : {&r.id, &r.name, &r.score}) {
	s += std::to_string(v->size()) + ":" + *v;
    }
    s += r.tagNull ? std::string("-2:") : std::to_string(r.tag.size()) + ":" + r.tag;
    return s;
}

// fieldRecords --
//	Field descriptions of (id int, name char(32), score real, tag char(16)).
std::vector<std::string>
fieldRecords()
{
    auto v = [](const std::string &s) { return std::to_string(s.size()) + ":" + s; };
    return {v("bench") + v("id") + v("1") + v("4") + v("Y") + v("Y"),
	    v("bench") + v("name") + v("2") + v("32") + v("N") + v("N"),
	    v("bench") + v("score") + v("3") + v("8") + v("N") + v("N"),
	    v("bench") + v("tag") + v("2") + v("16") + v("N") + v("N")};
}

// median --
//	The middle sample (mean of the two middle ones for an even count).
double
median(std::vector<double> v)
{
    if (v.empty()) {
	return 0;
    }
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// emit --
//	One tab-separated result line, flushed at once.
void
emit(const std::string &cas, const std::string &impl, int run, double value)
{
    printf("%s\t%s\t%d\t%.9g\n", cas.c_str(), impl.c_str(), run, value);
    fflush(stdout);
}

} // namespace bench
