// fakeserver.h --
//
//	A scripted peer for the client library's tests: it listens on a
//	UNIX-domain socket in a temp dir or on 127.0.0.1 with an ephemeral
//	port, checks every byte the client sends against the script and sends
//	exactly the scripted bytes, split or whole.  The same engine runs in a
//	thread (FakeServer, for GoogleTest) and as the child process
//	fakemsqld (for the Tcl tests).  The script format is in README.md.

#ifndef FAKESERVER_H
#define FAKESERVER_H

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fakesrv {

enum class Op {
    Accept,	// wait for the next connection, which becomes current
    Use,	// make the n-th accepted connection (1-based) current
    Send,	// one packet with data as payload
    SendRaw,	// data as raw bytes, no header added
    SendSplit,	// one packet written in pieces of n bytes
    Expect,	// one packet whose payload must equal data
    ExpectAny,	// one packet, any payload
    ExpectEof,	// the client must close its end
    Close,	// close the current connection
    Sleep,	// pause n milliseconds
    Greet,	// greeting, any identification line, "0:\n"
};

struct Step {
    Op op;
    std::string data;
    int n = 0;
    int line = 0;	// line of the script, for messages
};

// Decodes the C-style escapes \n \t \r \\ \xHH of a script text.
// Throws std::runtime_error on a bad escape.
std::string unescape(const std::string &text);

// Renders bytes readably (the inverse of unescape), for messages.
std::string escape(const std::string &bytes);

// Parses a whole script.  Throws std::runtime_error naming the line.
std::vector<Step> parseScript(const std::string &text);

// A listening socket and where it is.
struct Listener {
    int fd = -1;
    std::string unixPath;	// empty for TCP
    std::string tmpDir;		// made for the socket; removed by closeListener
    int port = 0;		// 0 for UNIX
};

// Listens on a UNIX-domain socket; an empty path means "sock" in a new
// temp dir.  Throws std::runtime_error on failure.
Listener listenUnix(const std::string &path = "");

// Listens on 127.0.0.1 with an ephemeral port (or the given one).
Listener listenTcp(int port = 0);

// Closes the socket and removes the socket file and temp dir it made.
void closeListener(Listener &l);

// Runs the script against connections on listenFd.  Returns "" when every
// step matched, else the reason.  Every wait is bounded by timeoutMs in
// all.  Each step is written to log, when given; received payloads are
// appended to received, when given.
std::string runScript(int listenFd, const std::vector<Step> &steps,
		      int timeoutMs, std::ostream *log,
		      std::vector<std::string> *received);

// The engine in a thread of the test process.
class FakeServer {
public:
    enum Transport { Unix, Tcp };

    // Parses the script (throws on a bad one), listens and starts serving.
    FakeServer(Transport transport, const std::string &script,
	       int timeoutMs = 10000);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    const std::string &path() const { return listener_.unixPath; }
    int port() const { return listener_.port; }

    // Waits for the script to end; returns "" on success, else the reason.
    std::string finish();

    // The payloads received so far (valid after finish).
    const std::vector<std::string> &received() const { return received_; }

private:
    Listener listener_;
    std::vector<Step> steps_;
    int timeoutMs_;
    std::thread thread_;
    std::string result_;
    std::vector<std::string> received_;
    bool finished_ = false;
};

}  // namespace fakesrv

#endif
