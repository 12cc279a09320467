// reasons.h --
//
//	The reasons the protocol side names in error replies, the same on
//	every engine: one enumeration, one table of texts.  An engine that
//	refuses or stops a statement for one of these reasons says so with
//	the reason, never with a text of its own, so that a client sees the
//	same reply whichever engine keeps its data.

#ifndef REASONS_H
#define REASONS_H

#include <string>

enum Reason {
    REASON_NONE,
    REASON_WRITE_DENIED,          // subject: the database
    REASON_ONE_STATEMENT,
    REASON_EMPTY_QUERY,
    REASON_STATEMENT_TIMEOUT,     // subject: the time-out in milliseconds
    REASON_SHUTTING_DOWN,
    REASON_CLIENT_GONE,
    REASON_REPLY_CUT_SHORT,
    REASON_UNKNOWN_TABLE,         // subject: the table
    REASON_UNKNOWN_DATABASE,      // subject: the database
    REASON_DATABASE_EXISTS,       // subject: the database
    REASON_DATABASE_MISSING,      // subject: the database
    REASON_DATABASE_IN_USE,       // subject: the database
    REASON_ROW_TOO_LARGE,
    REASON_FIELD_TOO_LARGE,
    REASON_SYNC_FAILED,           // subject: the database
    REASON_SYNC_FAILED_READ,      // subject: the database
    REASON_COUNT
};

// The reply's text for reason r, with its subject where it has one.
std::string reasonText(Reason r, const std::string &subject = std::string());

// The statement time-out's text, with the configured time-out.
std::string timeoutText();

#endif // REASONS_H
