// durable.cpp --
//
//	When a database's group commits are on disk.  The shared writer
//	handle commits without syncing, so that the write lock passes to the
//	next group at once; each commit has a number, handed out under the
//	write lock before it commits.  Whoever needs a commit on disk (its
//	group's leader before the members' replies, a reader before it shows
//	what its snapshot holds) waits until a sync covers its number, or
//	runs that sync itself when none is under way: one sync of the log,
//	through a descriptor of the server's own, covers every commit that
//	had returned when it began.
//
//	A failed sync may leave the kernel's copy of the log marked clean
//	though it never reached the disk; a later sync would then succeed
//	and prove nothing.  So the database takes no more writes until the
//	server restarts and recovers from what the disk has.  That state
//	outlives every connection: it is the process's, like the counts.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "sqlite_backend.h"

// One wait for a commit number, woken alone when it is covered, when the
// database is fenced, or when it is to run the next sync.
struct SyncWaiter {
    uint64_t number;
    std::condition_variable cv;
};

static std::mutex durableMutex;
static std::map<std::string, std::unique_ptr<DbDurability>> durables;

// dbDurability --
//	The durability state of a database; it lives as long as the process.
DbDurability *
dbDurability(const std::string &name)
{
    std::lock_guard<std::mutex> lock(durableMutex);
    std::unique_ptr<DbDurability> &d = durables[name];
    if (!d) {
	d = std::make_unique<DbDurability>();
	d->walPath = dbPath(name) + "-wal";
	d->dbName = name;
    }
    return d.get();
}

// wakeAfterSync --
//	After a sync ended (d->m held): wakes every waiter it covered, or all
//	of them if it failed, and one more whose commit has returned since it
//	began, to run the next.
static void
wakeAfterSync(DbDurability *d)
{
    bool next = false;
    uint64_t synced = d->synced.load(), written = d->written.load();
    for (SyncWaiter *w : d->waiters) {
	if (d->fenced || w->number <= synced) {
	    w->cv.notify_one();
	} else if (!next && w->number <= written) {
	    w->cv.notify_one();
	    next = true;
	}
    }
}

// fenceLocked --
//	Fences the database (d->m held): no sync after a failed one counts.
static void
fenceLocked(DbDurability *d, const char *why)
{
    if (!d->fenced.exchange(true)) {
	logLine("sync of %s failed (%s): database %s takes no more writes until a restart",
		d->walPath.c_str(), why, d->dbName.c_str());
    }
    wakeAfterSync(d);
}

// runSync --
//	Syncs the log up to the commits returned by now (d->m held by lock,
//	let go during the sync itself).
static void
runSync(DbDurability *d, std::unique_lock<std::mutex> &lock)
{
    d->syncing = true;
    uint64_t target = d->written.load();
    if (d->walFd < 0) {
	d->walFd = open(d->walPath.c_str(), O_RDWR | O_CLOEXEC);
    }
    int fd = d->walFd, err = errno;
    lock.unlock();
    int rc = fd >= 0 ? fdatasync(fd) : -1;
    if (rc != 0 && fd >= 0) {
	err = errno;
    }
    lock.lock();
    d->syncing = false;
    if (rc == 0) {
	if (target > d->synced.load()) {
	    d->synced.store(target);
	}
	wakeAfterSync(d);
    } else {
	fenceLocked(d, strerror(err));
    }
}

// durableFence --
//	Fences the database after a sync inside a commit failed (why: the
//	error).
void
durableFence(DbDurability *d, const std::string &why)
{
    std::lock_guard<std::mutex> lock(d->m);
    fenceLocked(d, why.c_str());
}

// durableWait --
//	Returns once commit number n of the database is on disk, running the
//	sync itself if nobody else is.  Returns false if the database was
//	fenced before that.
bool
durableWait(DbDurability *d, uint64_t n)
{
    if (d->synced.load() >= n) {
	return true;
    }
    std::unique_lock<std::mutex> lock(d->m);
    SyncWaiter self;
    self.number = n;
    for (;;) {
	if (d->synced.load() >= n) {
	    return true;
	}
	if (d->fenced.load()) {
	    return false;
	}
	if (!d->syncing && d->written.load() >= n) {
	    runSync(d, lock);
	    continue;
	}
	d->waiters.push_back(&self);
	self.cv.wait(lock);
	d->waiters.erase(std::find(d->waiters.begin(), d->waiters.end(), &self));
    }
}

// durableReadable --
//	For a reader whose snapshot has just been taken: waits until every
//	commit it may see is on disk.  Without a group commit under way this
//	is two loads.  Returns false if the database was fenced first.
bool
durableReadable(DbDurability *d)
{
    uint64_t n = d->numbered.load();
    return d->synced.load() >= n || durableWait(d, n);
}

// durableCloseLog --
//	Lets go of the descriptor of the log once nobody uses the database,
//	which may then be dropped; a later one is opened anew.
void
durableCloseLog(DbDurability *d)
{
    std::lock_guard<std::mutex> lock(d->m);
    if (d->walFd >= 0 && !d->syncing) {
	close(d->walFd);
	d->walFd = -1;
    }
}

// durableExtendLog --
//	Makes the log at least bytes long, the new part zeros synced once,
//	so that the commits' syncs overwrite blocks the file has instead of
//	growing it.  Zeros are no frame to recovery, which stops at the
//	first.  The caller holds SQLite's write lock, so that nothing
//	appends to the log meanwhile.  A failure leaves the log to grow as
//	it would have; only a failed sync fences, as any sync of the log
//	does.
void
durableExtendLog(DbDurability *d, int64_t bytes)
{
    std::unique_lock<std::mutex> lock(d->m);
    if (d->walFd < 0) {
	d->walFd = open(d->walPath.c_str(), O_RDWR | O_CLOEXEC);
    }
    struct stat st;
    if (d->walFd < 0 || d->syncing || fstat(d->walFd, &st) != 0 || st.st_size >= bytes) {
	return;
    }
    static const char zeros[1 << 16] = {};
    for (off_t at = st.st_size; at < bytes;) {
	size_t n = (size_t) std::min<int64_t>((int64_t) sizeof zeros, bytes - at);
	ssize_t w = pwrite(d->walFd, zeros, n, at);
	if (w <= 0) {
	    return;
	}
	at += w;
    }
    if (fdatasync(d->walFd) != 0) {
	fenceLocked(d, strerror(errno));
    }
}
