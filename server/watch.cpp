// watch.cpp --
//
//	The statement watch.

#include "watch.h"

#include <algorithm>

#include "backend.h"
#include "msqlgate.h"

namespace {

// How often a running statement's client is looked at.
constexpr std::chrono::milliseconds HANG_UP_INTERVAL(20);

// What poll() reports on a socket whose client has closed its side:
// nothing it sends can follow, so nobody waits for the reply.
constexpr short HUNG_UP = POLLRDHUP | POLLHUP | POLLERR;

} // namespace

void
StatementWatch::start(int clientFd, Clock::time_point mustEndBy)
{
    auto now = Clock::now();
    deadline = gateConfig.statementTimeoutMs > 0
	    ? now + std::chrono::milliseconds(gateConfig.statementTimeoutMs)
	    : Clock::time_point();
    deadline = earlierDeadline(deadline, mustEndBy);
    fd = clientFd;
    nextHangUpCheck = fd >= 0 ? now + HANG_UP_INTERVAL : Clock::time_point::max();
    stoppedBy = REASON_NONE;
}

void
StatementWatch::stop()
{
    deadline = Clock::time_point();
    nextHangUpCheck = Clock::time_point::max();
    fd = -1;
}

bool
StatementWatch::mustStop()
{
    if (stopped()) {
	return true;
    }
    if (shuttingDown) {
	stoppedBy = REASON_SHUTTING_DOWN;
	return true;
    }
    auto now = Clock::now();
    if (deadline != Clock::time_point() && now >= deadline) {
	stoppedBy = REASON_STATEMENT_TIMEOUT;
	return true;
    }
    if (now >= nextHangUpCheck) {
	nextHangUpCheck = now + HANG_UP_INTERVAL;
	struct pollfd p = clientPoll();
	return poll(&p, 1, 0) > 0 && sawHangUp(p.revents);
    }
    return false;
}

struct pollfd
StatementWatch::clientPoll() const
{
    struct pollfd p = {stopped() ? -1 : fd, POLLRDHUP, 0};
    return p;
}

int
StatementWatch::waitMs(int most) const
{
    if (stopped() || deadline == Clock::time_point()) {
	return most;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    return (int) std::max<long long>(1, std::min<long long>(most, left));
}

bool
StatementWatch::sawHangUp(short revents)
{
    if ((revents & HUNG_UP) == 0) {
	return false;
    }
    // A stop shuts every client's socket: that is no client gone.
    stopFor(shuttingDown ? REASON_SHUTTING_DOWN : REASON_CLIENT_GONE);
    return true;
}

void
StatementWatch::stopFor(Reason r)
{
    if (!stopped()) {
	stoppedBy = r;
    }
}

std::string
StatementWatch::stopText() const
{
    return timedOut() ? timeoutText() : reasonText(stoppedBy);
}
