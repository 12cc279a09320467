// reasons.cpp --
//
//	The texts of the protocol side's reasons.

#include "reasons.h"

#include "msqlgate.h"

namespace {

// The text around a reason's subject; the subject goes between the two.
struct ReasonText {
    Reason reason;
    const char *before;
    const char *after;
};

// In the order of the enumeration, which reasonText relies on.
constexpr ReasonText TEXTS[] = {
    {REASON_NONE, "", ""},
    {REASON_WRITE_DENIED, "Write access to database ", " denied"},
    {REASON_ONE_STATEMENT, "Only one statement per query", ""},
    {REASON_EMPTY_QUERY, "Empty query", ""},
    {REASON_STATEMENT_TIMEOUT, "Statement time-out: ran for more than ", " ms"},
    {REASON_SHUTTING_DOWN, "Server shutting down", ""},
    {REASON_CLIENT_GONE, "Client gone", ""},
    {REASON_REPLY_CUT_SHORT, "Reply cut short", ""},
    {REASON_UNKNOWN_TABLE, "Unknown table ", ""},
    {REASON_UNKNOWN_DATABASE, "Unknown database ", ""},
    {REASON_DATABASE_EXISTS, "Database ", " already exists"},
    {REASON_DATABASE_MISSING, "Database ", " doesn't exist"},
    {REASON_DATABASE_IN_USE, "Database ", " is in use"},
    {REASON_ROW_TOO_LARGE, "Row too large to send (over ", " bytes)"},
    {REASON_FIELD_TOO_LARGE, "Field description too large to send (over ", " bytes)"},
    {REASON_SYNC_FAILED, "Database ", " is read-only after a failed sync; restart msqlgate"},
    {REASON_SYNC_FAILED_READ, "Database ", " may have lost commits in a failed sync; restart msqlgate"},
};
static_assert(sizeof TEXTS / sizeof TEXTS[0] == REASON_COUNT, "a reason without its text");

constexpr bool
inOrder(int i)
{
    return i == REASON_COUNT || (TEXTS[i].reason == (Reason) i && inOrder(i + 1));
}
static_assert(inOrder(0), "the texts are out of the enumeration's order");

} // namespace

std::string
reasonText(Reason r, const std::string &subject)
{
    const ReasonText &t = TEXTS[r >= 0 && r < REASON_COUNT ? r : REASON_NONE];
    if (r == REASON_ROW_TOO_LARGE || r == REASON_FIELD_TOO_LARGE) {
	// What a packet holds is the protocol's, not the caller's, to say.
	return t.before + std::to_string(MAX_PACKET_PAYLOAD) + t.after;
    }
    return t.before + subject + t.after;
}

std::string
timeoutText()
{
    return reasonText(REASON_STATEMENT_TIMEOUT, std::to_string(gateConfig.statementTimeoutMs));
}
