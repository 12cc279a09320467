// watch.h --
//
//	The watch over a running statement, the same for every engine: it
//	is cut short on shutdown, past its deadline (the statement time-out
//	or its transaction's bound, whichever comes first), or once its
//	client has hung up.  An engine asks mustStop() from wherever it can
//	look (SQLite's progress handler, the wait for PostgreSQL's results)
//	and replies with stopText().

#ifndef WATCH_H
#define WATCH_H

#include <poll.h>

#include <chrono>

#include "reasons.h"

class StatementWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The statement starts running now, for the client on socket
    // clientFd (-1: none to look at); mustEndBy is its transaction's
    // bound, a zero time point for none.
    void start(int clientFd, Clock::time_point mustEndBy);
    // The statement is over: nothing is watched until the next start.
    void stop();
    // Whether the statement is to be cut short now; the first reason
    // found stays in stoppedBy.  The socket is looked at only every few
    // milliseconds.
    bool mustStop();
    // For an engine that waits in poll(): the client's socket to wait
    // on too (fd -1 once it need not be), the most milliseconds to wait
    // before the next look, and whether what poll() saw on the socket
    // means the client has gone (which stops the statement).
    struct pollfd clientPoll() const;
    int waitMs(int most) const;
    bool sawHangUp(short revents);
    // Records a reason found elsewhere, unless one was found first.
    void stopFor(Reason r);

    bool stopped() const { return stoppedBy != REASON_NONE; }
    bool timedOut() const { return stoppedBy == REASON_STATEMENT_TIMEOUT; }
    // The reply's text for what stopped it.
    std::string stopText() const;

    Reason stoppedBy = REASON_NONE;

private:
    Clock::time_point deadline;
    Clock::time_point nextHangUpCheck;
    int fd = -1;
};

#endif // WATCH_H
