/* syncrecord.c --
 *
 *	Preloaded into a msqlgate under test: records, in the order they
 *	happen, every completed sync of a file, every request received and
 *	every reply sent, one line each in the file named by QW_SYNC_LOG.
 *	A test reads the record to see that no reply to a write left before
 *	the sync that made the write durable.  Appending one line with one
 *	write keeps the lines of different threads whole and in order.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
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

/* syncAndRecord --
 *	Calls the real sync function NAME (looked up once into *real) and
 *	records a sync that succeeded.
 */
static int
syncAndRecord(int (**real)(int), const char *name, int fd)
{
    if (!*real) {
	*real = (int (*)(int)) dlsym(RTLD_NEXT, name);
    }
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
    return syncAndRecord(&real, "fsync", fd);
}

int
fdatasync(int fd)
{
    static int (*real)(int);
    return syncAndRecord(&real, "fdatasync", fd);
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
