// testutil.cpp --
//
//	See testutil.h.

#include "testutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace msqltest {

namespace {

// Rewinds first because the child writes through a dup2 copy that shares this descriptor's offset,
// which is then at the end of the output.
std::string slurp(int fd)
{
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Unlinked at once, so the file disappears when the last descriptor on it closes, even if a test
// dies. Returns -1 on failure.
int tempFile()
{
    char name[] = "/tmp/msqltest.XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

}  // namespace

ChildResult runChild(const std::map<std::string, std::string> &env,
		     const std::function<int()> &body)
{
    ChildResult res;
    int outFd = tempFile();
    int errFd = tempFile();
    if (outFd < 0 || errFd < 0) {
	ADD_FAILURE() << "cannot make temp files";
	return res;
    }
    // Text still buffered at the fork would be copied into the child and flushed there into the
    // captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
	ADD_FAILURE() << "fork failed";
	return res;
    }
    if (pid == 0) {
	// A new process of the program would read the trace settings anew.
	debugInit = 0;
	debugLevel = 0;
	for (const auto &kv : env) {
	    // The value "!" removes the variable; any other, even an empty one, sets it.
	    if (kv.second == "!") unsetenv(kv.first.c_str());
	    else setenv(kv.first.c_str(), kv.second.c_str(), 1);
	}
	dup2(outFd, 1);
	dup2(errFd, 2);
	int code = body();
	std::fflush(stdout);
	std::fflush(stderr);
	// _exit skips the exit handlers and static destructors inherited from the test program, and
	// stdio flushing too, hence the flushes above.
	_exit(code);
    }
    int status = 0;
    bool done = false;
    for (int i = 0; i < 2000 && !done; i++) {	// 20 s at most
	pid_t r = waitpid(pid, &status, WNOHANG);
	if (r == pid) done = true;
	else usleep(10000);
    }
    if (!done) {
	kill(pid, SIGKILL);
	// Reaps the killed child, so nothing writes to the files while they are read below.
	waitpid(pid, &status, 0);
	ADD_FAILURE() << "child process hung";
    } else if (WIFEXITED(status)) {
	// A child ended by a signal doesn't get here and leaves status as ChildResult initialised it.
	res.status = WEXITSTATUS(status);
    }
    res.out = slurp(outFd);
    res.err = slurp(errFd);
    close(outFd);
    close(errFd);
    return res;
}

int connectTo(const fakesrv::FakeServer &srv, bool tcp)
{
    if (tcp) return msqlConnect(("127.0.0.1"));
    // Stays set in this process after the call returns.
    setenv("MSQL_UNIX_PORT", srv.path().c_str(), 1);
    return msqlConnect(nullptr);
}

msqlSigHandler pipeDisposition()
{
    struct sigaction sa;
    // With a null new action, sigaction only reports the current one.
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler;
}

void resetLibrary()
{
    msqlFreeResult(msqlStoreResult());
    signal(SIGPIPE, SIG_DFL);
    oldHandler = SIG_DFL;
    readTimeoutMs = 0;	// a failed time-out test must not slow the ones after it
    std::memset(msqlErrMsg, 0, sizeof msqlErrMsg);
}

// Each piece keeps its newline: "a\nb" gives "a\n" and "b", "a\n" gives one piece, and empty text
// none.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
	size_t nl = text.find('\n', start);
	size_t end = nl == std::string::npos ? text.size() : nl + 1;
	out.push_back(text.substr(start, end - start));
	start = end;
    }
    return out;
}

}  // namespace msqltest
