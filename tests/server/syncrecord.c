/* syncrecord.c --
 *
 *	Preloaded into a msqlgate under test: records, in the order they
 *	happen, every sync of a file as it begins and as it succeeds, every
 *	request received and every reply sent, one line each in the file
 *	named by QW_SYNC_LOG.  A test reads the record to see that no reply
 *	to a write left before a sync that began after the write.  Appending
 *	one line with one write keeps the lines of different threads whole
 *	and in order.
 *
 *	It also plays the disk's part for the tests of what a sync is for:
 *	QW_SYNC_FAIL names a file while which exists every sync of a log
 *	fails with EIO, QW_SYNC_SLOW one while which each takes 600 ms
 *	longer; QW_POWER_DIR names
 *	a directory that gets a copy of each database and log file as it
 *	was when its last sync began, which is what a power loss would
 *	leave; QW_SKIP_GATE_SYNC makes the server's own syncs (not
 *	SQLite's) do nothing, to show that the tests catch a missing one.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int logFd = -2;

/* record --
 *	Appends "KIND FD WHAT" to the log; WHAT is the file's path for a
 *	sync and the start of the packet's payload for a request or reply.
 */
static void
record(const char *kind, int fd, const char *data, size_t len)
{
    if (logFd == -2) {
	const char *path = getenv("QW_SYNC_LOG");
	logFd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    }
    if (logFd < 0) {
	return;
    }
    char what[256] = "";
    if (data == NULL) {
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, what, sizeof what - 1);
	what[n > 0 ? n : 0] = '\0';
    } else {
	/* Past the 4-byte length, up to the first newline. */
	size_t i = 0;
	for (size_t k = 4; k < len && i < 40 && data[k] != '\n'; k++) {
	    what[i++] = data[k] >= ' ' && data[k] < 0x7f ? data[k] : '.';
	}
	what[i] = '\0';
    }
    char line[400];
    int n = snprintf(line, sizeof line, "%s %d %s\n", kind, fd, what);
    if (n > 0) {
	ssize_t w = write(logFd, line, (size_t) n);
	(void) w;
    }
}

/* endsWith --
 *	True if s ends in suffix.
 */
static int
endsWith(const char *s, const char *suffix)
{
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && strcmp(s + n - k, suffix) == 0;
}

/* keepCopy --
 *	Copies the file open as fd (at path) to QW_POWER_DIR under its own
 *	name, replacing the copy before it only when whole.
 */
static void
keepCopy(int fd, const char *path)
{
    static pthread_mutex_t copying = PTHREAD_MUTEX_INITIALIZER;
    const char *dir = getenv("QW_POWER_DIR");
    const char *base = strrchr(path, '/');
    if (dir == NULL || base == NULL || !(endsWith(path, ".db") || endsWith(path, "-wal"))) {
	return;
    }
    char to[600], tmp[610];
    snprintf(to, sizeof to, "%s%s", dir, base);
    snprintf(tmp, sizeof tmp, "%s.part", to);
    pthread_mutex_lock(&copying);
    int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[65536];
    off_t at = 0;
    ssize_t n;
    while (out >= 0 && (n = pread(fd, buf, sizeof buf, at)) > 0) {
	if (write(out, buf, (size_t) n) != n) {
	    break;
	}
	at += n;
    }
    if (out >= 0) {
	close(out);
	rename(tmp, to);
    }
    pthread_mutex_unlock(&copying);
}

/* syncAndRecord --
 *	Calls the real sync function NAME (looked up once into *real) for a
 *	caller at ret, and records its start and its success.
 */
static int
syncAndRecord(int (**real)(int), const char *name, int fd, void *ret)
{
    if (!*real) {
	*real = (int (*)(int)) dlsym(RTLD_NEXT, name);
    }
    char path[256];
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    path[len > 0 ? len : 0] = '\0';
    if (getenv("QW_SKIP_GATE_SYNC")) {
	Dl_info info;
	if (dladdr(ret, &info) && info.dli_fname && !strstr(info.dli_fname, "libsqlite3")) {
	    return 0;
	}
    }
    record("syncbegin", fd, NULL, 0);
    const char *fail = getenv("QW_SYNC_FAIL");
    const char *slow = getenv("QW_SYNC_SLOW");
    if (slow != NULL && endsWith(path, "-wal") && access(slow, F_OK) == 0) {
	usleep(600 * 1000);
    }
    if (fail != NULL && endsWith(path, "-wal") && access(fail, F_OK) == 0) {
	errno = EIO;
	return -1;
    }
    keepCopy(fd, path);
    int rc = (*real)(fd);
    if (rc == 0) {
	record("sync", fd, NULL, 0);
    }
    return rc;
}

int
fsync(int fd)
{
    static int (*real)(int);
    return syncAndRecord(&real, "fsync", fd, __builtin_return_address(0));
}

int
fdatasync(int fd)
{
    static int (*real)(int);
    return syncAndRecord(&real, "fdatasync", fd, __builtin_return_address(0));
}

/* Each packet of a reply is recorded before it is handed to the kernel:
 * from then on the client may have it. */
ssize_t
send(int fd, const void *buf, size_t len, int flags)
{
    static ssize_t (*real)(int, const void *, size_t, int);
    if (!real) {
	real = (ssize_t (*)(int, const void *, size_t, int)) dlsym(RTLD_NEXT, "send");
    }
    record("send", fd, (const char *) buf, len);
    return real(fd, buf, len, flags);
}

ssize_t
recv(int fd, void *buf, size_t len, int flags)
{
    static ssize_t (*real)(int, void *, size_t, int);
    if (!real) {
	real = (ssize_t (*)(int, void *, size_t, int)) dlsym(RTLD_NEXT, "recv");
    }
    ssize_t r = real(fd, buf, len, flags);
    if (r > 0) {
	record("recv", fd, (const char *) buf, (size_t) r);
    }
    return r;
}
