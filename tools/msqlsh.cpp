// msqlsh.cpp --
//
//	The terminal monitor: statements typed at a prompt (with line editing,
//	Tab completion and a history file of whole statements) or read from
//	-e, -f, \i or standard input, sent through the client library, and
//	their results shown in a format of the format table (an aligned
//	table, CSV, TSV, one value per line), to the terminal, a pager or the
//	file of \o.  Also the
//	administration requests (create, drop, reload, shutdown, info), and
//	restores of dumps in one transaction; the dumps themselves and CSV
//	imports are in transfer.cpp.

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <editline/readline.h>

#include "msql.h"
#include "msql_proto.h"
#include "msqlsh.h"

Monitor mon;

namespace {

// Ctrl-C: at the prompt it abandons the line; during a query (the
// protocol has no cancel) it cuts the connection, which ends the wait.
volatile sig_atomic_t inQuery = 0, interrupted = 0, atPrompt = 0;
sigjmp_buf promptJump;

// The names Tab offers besides the keywords: the tables of the database
// in use and their columns, as the server lists them; read again after
// the database changes or a statement may have changed its tables.
struct Names {
    bool stale = true;
    std::vector<std::string> tables, columns;
} names;

void
onInterrupt(int)
{
    interrupted = 1;
    if (inQuery && mon.sock >= 0) {
	shutdown(mon.sock, SHUT_RDWR);
    } else if (atPrompt) {
	siglongjmp(promptJump, 1);
    }
}

} // namespace

// Says what failed, naming where the statement came from when it came
// from a file or standard input.
void
reportError(const std::string &where, const std::string &what)
{
    clearProgress();
    std::cerr << "msqlsh: " << (where.empty() ? "" : where + ": ") << what << "\n";
    mon.failures++;
}

std::string
libraryError()
{
    return msqlErrMsg[0] ? msqlErrMsg : MSQL_TEXT_UNKNOWN_ERROR;
}

int
failedStatus()
{
    return mon.lost ? 2 : 1;
}

namespace {

// The TCP port as the client library finds it at connect.
int
serverPort()
{
    int port = 4333;
    if (const char *env = getenv("MSQL_TCP_PORT")) {
	port = atoi(env);
    } else if (struct servent *serv = getservbyname("msql", "tcp")) {
	port = ntohs((uint16_t) serv->s_port);
    }
    return port;
}

// Where the client library goes, as it finds it at connect: the local
// socket's path, or the TCP port.
std::string
serverAddress()
{
    if (mon.host.empty()) {
	const char *path = getenv("MSQL_UNIX_PORT");
	return std::string("socket ") + (path ? path : "/tmp/msql.sock");
    }
    return "port " + std::to_string(serverPort());
}

// quietConnect --
//	The library's connect, with what it writes on standard error of its
//	own (over TCP a line "Connect: REASON") kept out of the terminal:
//	*why is set to that reason, and anything else it wrote is passed on.
int
quietConnect(const char *host, std::string *why)
{
    fflush(stderr);
    FILE *held = tmpfile();
    int saved = held ? dup(2) : -1;
    if (saved < 0 || dup2(fileno(held), 2) < 0) {
	if (held) {
	    fclose(held);
	}
	if (saved >= 0) {
	    close(saved);
	}
	return msqlConnect(host);
    }
    int sock = msqlConnect(host);
    int err = errno;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(held);
    char line[512];
    const char prefix[] = "Connect: ";
    while (fgets(line, sizeof line, held)) {
	if (strncmp(line, prefix, sizeof prefix - 1) == 0) {
	    *why = std::string(line + sizeof prefix - 1);
	    while (!why->empty() && (why->back() == '\n' || why->back() == '\r')) {
		why->pop_back();
	    }
	} else {
	    fputs(line, stderr);
	}
    }
    fclose(held);
    errno = err;
    return sock;
}

} // namespace

bool
connectAndSelect(std::string *err)
{
    errno = 0;
    std::string tcpWhy;
    mon.sock = quietConnect(mon.host.empty() ? nullptr : mon.host.c_str(), &tcpWhy);
    if (mon.sock < 0) {
	int why = errno;
	mon.lost = true;
	*err = libraryError();
	// The library's text names no socket path or port, nor the reason.
	if (err->compare(0, 13, "Can't connect") == 0 && err->find('(') == std::string::npos) {
	    *err += " (" + serverAddress() + ": " +
		    (mon.host.empty() ? strerror(why) : tcpWhy.empty() ? "no reason given" : tcpWhy) + ")";
	}
	return false;
    }
    if (!mon.db.empty() && msqlSelectDB(mon.sock, mon.db.c_str()) < 0) {
	*err = libraryError();
	return false;
    }
    names.stale = true;
    return true;
}

// connectToServer --
//	A connection with no database selected, for the requests that name
//	their database themselves; says why it failed.
bool
connectToServer()
{
    std::string err;
    mon.db.clear();
    if (!connectAndSelect(&err)) {
	reportError("", err);
	return false;
    }
    return true;
}

bool
runQuiet(const std::string &sql, const std::string &where)
{
    if (msqlQuery(mon.sock, sql.c_str()) < 0) {
	reportError(where, libraryError());
	return false;
    }
    if (m_result *res = msqlStoreResult()) {
	msqlFreeResult(res);
    }
    return true;
}

namespace {

// ---------------------------------------------------------------------
// Showing results.

// A UTF-8 character's code point and its length in bytes; -1 for a byte
// that begins no well-formed character (it stands for itself).
long
decodeUtf8(const unsigned char *p, size_t left, size_t *len)
{
    *len = 1;
    unsigned char c = p[0];
    if (c < 0x80) {
	return c;
    }
    int more = c >= 0xf5 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
    if (more == 0 || (size_t) more >= left) {
	return -1;
    }
    long cp = c & (0x3f >> more);
    for (int k = 1; k <= more; k++) {
	if ((p[k] & 0xc0) != 0x80) {
	    return -1;
	}
	cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Overlong forms, surrogates and what lies past the last code point
    // are not characters.
    static const long least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
	return -1;
    }
    *len = (size_t) more + 1;
    return cp;
}

// Columns a character takes at a terminal: two for the wide ones of East
// Asian scripts (and emoji), none for combining marks and zero-width
// characters, one for the rest.
int
charColumns(long cp)
{
    static const long zero[][2] = {
	{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
	{0x064b, 0x065f}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x0e47, 0x0e4e},
	{0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x202a, 0x202e},
	{0x2060, 0x2064}, {0x20d0, 0x20ff}, {0x302a, 0x302f}, {0x3099, 0x309a},
	{0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xe0100, 0xe01ef},
    };
    static const long wide[][2] = {
	{0x1100, 0x115f}, {0x231a, 0x231b}, {0x2329, 0x232a}, {0x2e80, 0x303e},
	{0x3041, 0x33ff}, {0x3400, 0x4dbf}, {0x4e00, 0x9fff}, {0xa000, 0xa4cf},
	{0xa960, 0xa97f}, {0xac00, 0xd7a3}, {0xf900, 0xfaff}, {0xfe10, 0xfe19},
	{0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x1f300, 0x1f64f},
	{0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
    };
    for (auto &r : zero) {
	if (cp >= r[0] && cp <= r[1]) {
	    return 0;
	}
    }
    for (auto &r : wide) {
	if (cp >= r[0] && cp <= r[1]) {
	    return 2;
	}
    }
    return 1;
}

// Text as a terminal may be given it: control characters (C0, DEL, C1)
// and bytes that are no UTF-8 shown escaped, so that a value can neither
// move the cursor nor break a row over lines.
std::string
terminalText(const char *v)
{
    std::string out;
    const unsigned char *p = (const unsigned char *) v;
    size_t left = strlen(v);
    while (left > 0) {
	size_t len;
	long cp = decodeUtf8(p, left, &len);
	char buf[24];
	if (cp == '\n') {
	    out += "\\n";
	} else if (cp == '\t') {
	    out += "\\t";
	} else if (cp == '\r') {
	    out += "\\r";
	} else if (cp < 0) {
	    snprintf(buf, sizeof buf, "\\x%02x", p[0]);
	    out += buf;
	} else if (cp < 0x20 || cp == 0x7f) {
	    snprintf(buf, sizeof buf, "\\x%02lx", cp);
	    out += buf;
	} else if (cp >= 0x80 && cp < 0xa0) {
	    snprintf(buf, sizeof buf, "\\u%04lx", cp);
	    out += buf;
	} else {
	    out.append((const char *) p, len);
	}
	p += len;
	left -= len;
    }
    return out;
}

// Display width of text that terminalText made safe.
size_t
columns(const std::string &s)
{
    size_t n = 0, len;
    const unsigned char *p = (const unsigned char *) s.data();
    for (size_t at = 0; at < s.size(); at += len) {
	long cp = decodeUtf8(p + at, s.size() - at, &len);
	n += cp < 0 ? 1 : (size_t) charColumns(cp);
    }
    return n;
}

// Safe text cut to at most width columns, its end an ellipsis, never
// inside a character and never between a character and its marks.
std::string
cutToColumns(const std::string &s, size_t width)
{
    if (columns(s) <= width) {
	return s;
    }
    size_t room = width > 3 ? width - 3 : 0, used = 0, at = 0, len;
    const unsigned char *p = (const unsigned char *) s.data();
    while (at < s.size()) {
	long cp = decodeUtf8(p + at, s.size() - at, &len);
	size_t w = cp < 0 ? 1 : (size_t) charColumns(cp);
	if (used + w > room || (w == 0 && at == 0)) {
	    break;
	}
	used += w;
	at += len;
    }
    return s.substr(0, at) + std::string(std::min<size_t>(width, 3), '.');
}

std::ofstream outFile;            // \o FILE, while it is open
bool pagerOn = true;              // --no-pager, \pset pager

bool
resultsToFile()
{
    return outFile.is_open();
}

// The terminal's width, when results go to one; 0: nothing is cut.
size_t
terminalColumns()
{
    struct winsize ws;
    if (resultsToFile() || !isatty(1) || ioctl(1, TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0) {
	return 0;
    }
    return ws.ws_col;
}

// What every printer is given: the column names and the rows (a null
// pointer is NULL); the aligned format ends with the row count, and the
// time when there is one (not negative).
struct Table {
    std::vector<std::string> head;
    std::vector<std::vector<const char *>> rows;
    bool counted = true;
    double ms = -1;
};

// printTable --
//	The one aligned table: a header, the rows, every cell made safe for
//	the terminal and the columns lined up by display width.  Only where
//	the table is wider than the terminal are the widest columns
//	narrowed, their values cut with an ellipsis.
void
printTable(std::ostream &out, const Table &t)
{
    std::vector<std::vector<std::string>> cells;
    cells.reserve(t.rows.size() + 1);
    cells.emplace_back();
    for (auto &h : t.head) {
	cells[0].push_back(terminalText(h.c_str()));
    }
    for (auto &r : t.rows) {
	cells.emplace_back();
	for (const char *v : r) {
	    cells.back().push_back(v ? terminalText(v) : "NULL");
	}
    }
    std::vector<size_t> width(t.head.size());
    for (auto &l : cells) {
	for (size_t i = 0; i < l.size(); i++) {
	    width[i] = std::max(width[i], columns(l[i]));
	}
    }
    // A column is narrowed to no less than a few characters: a table that
    // still overflows is left to the terminal to wrap.
    if (size_t room = terminalColumns()) {
	const size_t narrowest = 5;
	auto total = [&]() {
	    size_t n = 1;
	    for (size_t w : width) {
		n += w + 3;
	    }
	    return n;
	};
	while (total() > room) {
	    auto widest = std::max_element(width.begin(), width.end());
	    if (widest == width.end() || *widest <= narrowest) {
		break;
	    }
	    (*widest)--;
	}
	for (auto &l : cells) {
	    for (size_t i = 0; i < l.size(); i++) {
		l[i] = cutToColumns(l[i], width[i]);
	    }
	}
    }
    std::string rule = "+";
    for (size_t w : width) {
	rule += std::string(w + 2, '-') + "+";
    }
    auto line = [&](const std::vector<std::string> &l) {
	out << "|";
	for (size_t i = 0; i < l.size(); i++) {
	    out << " " << l[i] << std::string(width[i] - columns(l[i]), ' ') << " |";
	}
	out << "\n";
    };
    out << rule << "\n";
    line(cells[0]);
    out << rule << "\n";
    for (size_t k = 1; k < cells.size(); k++) {
	line(cells[k]);
    }
    out << rule << "\n";
}

// printRecords --
//	The expanded display: each row as a record of its own, a line a
//	column (the name, then the value), made safe for the terminal as the
//	table is but never cut.
void
printRecords(std::ostream &out, const Table &t)
{
    std::vector<std::string> names;
    size_t wide = 0;
    for (auto &h : t.head) {
	names.push_back(terminalText(h.c_str()));
	wide = std::max(wide, columns(names.back()));
    }
    for (size_t k = 0; k < t.rows.size(); k++) {
	out << "-[ RECORD " << k + 1 << " ]-\n";
	for (size_t i = 0; i < names.size(); i++) {
	    out << names[i] << std::string(wide - columns(names[i]), ' ') << " | "
		<< (t.rows[k][i] ? terminalText(t.rows[k][i]) : "NULL") << "\n";
	}
    }
}

// The aligned format: the table, or a record a row under \x; then the
// count and the time.
void
printAligned(std::ostream &out, const Table &t)
{
    (mon.expanded ? printRecords : printTable)(out, t);
    if (!t.counted) {
	return;
    }
    out << t.rows.size() << (t.rows.size() == 1 ? " row" : " rows");
    if (mon.timing && t.ms >= 0) {
	char buf[32];
	snprintf(buf, sizeof buf, " (%.1f ms)", t.ms);
	out << buf;
    }
    out << "\n";
}

std::string
csvField(const char *v, char sep)
{
    if (v == nullptr) {
	return "";
    }
    std::string s = v;
    bool quote = s.empty() || s.find_first_of(std::string(1, sep) + "\"\n\r") != std::string::npos;
    if (sep == '\t') {
	// TSV has no quoting: a tab or newline inside is escaped instead.
	std::string out;
	for (char ch : s) {
	    out += ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : ch == '\\' ? "\\\\" : std::string(1, ch);
	}
	return out;
    }
    if (!quote) {
	return s;
    }
    std::string out = "\"";
    for (char ch : s) {
	out += ch == '"' ? "\"\"" : std::string(1, ch);
    }
    return out + "\"";
}

void
printSeparated(std::ostream &out, const Table &t, char sep)
{
    for (size_t i = 0; i < t.head.size(); i++) {
	out << (i ? std::string(1, sep) : "") << csvField(t.head[i].c_str(), sep);
    }
    out << "\n";
    for (auto &r : t.rows) {
	for (size_t i = 0; i < r.size(); i++) {
	    out << (i ? std::string(1, sep) : "") << csvField(r[i], sep);
	}
	out << "\n";
    }
}

void
printCsv(std::ostream &out, const Table &t)
{
    printSeparated(out, t, ',');
}

void
printTsv(std::ostream &out, const Table &t)
{
    printSeparated(out, t, '\t');
}

void
printLines(std::ostream &out, const Table &t)
{
    for (auto &r : t.rows) {
	for (size_t i = 0; i < r.size(); i++) {
	    out << t.head[i] << " = " << (r[i] ? r[i] : "NULL") << "\n";
	}
	out << "\n";
    }
}

// The formats, in the order of their enumeration: the name \format and
// \pset format take, the option that chooses it, what it is (for the
// usage text), and its printer.
struct FormatEntry {
    Format format;
    const char *name, *option, *help;
    void (*print)(std::ostream &, const Table &);
};
constexpr FormatEntry formats[] = {
    {ALIGNED, "aligned", "--aligned", "results as a table lined up for the terminal (at first)", printAligned},
    {CSV, "csv", "--csv", "results as CSV (NULL an empty field, an empty text \"\")", printCsv},
    {TSV, "tsv", "--tsv", "results as TSV (a tab, newline, backslash inside as \\t, \\n, \\\\)", printTsv},
    {LINES, "lines", "--lines", "results one value per line: NAME = VALUE, a blank line after each row", printLines},
};
static_assert(sizeof formats / sizeof formats[0] == FORMAT_COUNT, "a format without its entry");
static_assert(formats[ALIGNED].format == ALIGNED && formats[CSV].format == CSV && formats[TSV].format == TSV &&
		  formats[LINES].format == LINES,
	      "the formats out of their enumeration's order");

const FormatEntry *
formatNamed(const std::string &name)
{
    for (const FormatEntry &f : formats) {
	if (name == f.name || name == f.option) {
	    return &f;
	}
    }
    return nullptr;
}

// "aligned, csv, tsv or lines"
std::string
formatNames()
{
    std::string names;
    for (size_t i = 0; i < FORMAT_COUNT; i++) {
	names += std::string(i == 0 ? "" : i + 1 == FORMAT_COUNT ? " or " : ", ") + formats[i].name;
    }
    return names;
}

// ---------------------------------------------------------------------
// Where results go: standard output, the file of \o, or a pager.

std::ostream &
resultStream()
{
    return resultsToFile() ? outFile : std::cout;
}

// The terminal's height, when standard output is one; 0 otherwise.
size_t
terminalRows()
{
    struct winsize ws;
    if (!isatty(1) || ioctl(1, TIOCGWINSZ, &ws) < 0) {
	return 0;
    }
    return ws.ws_row;
}

// pageOut --
//	Hands text to $PAGER (else less -S) when it is longer than the
//	terminal is high; false when it wasn't paged (no terminal, the pager
//	off or too short a text, or a pager that can't be run), and it is
//	still to be written.
bool
pageOut(const std::string &text)
{
    size_t rows = pagerOn && !resultsToFile() ? terminalRows() : 0;
    if (rows == 0 || (size_t) std::count(text.begin(), text.end(), '\n') < rows) {
	return false;
    }
    const char *env = getenv("PAGER");
    std::string pager = env ? env : "less -S";
    if (pager.find_first_not_of(" \t") == std::string::npos) {
	return false;
    }
    std::cout.flush();
    FILE *p = popen(pager.c_str(), "w");
    if (p == nullptr) {
	return false;
    }
    // A pager left before the end closes its input: that ends the writing,
    // not msqlsh.
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    fwrite(text.data(), 1, text.size(), p);
    int st = pclose(p);
    signal(SIGPIPE, was);
    // The shell's "not found": the text is shown as it is.
    return !(WIFEXITED(st) && WEXITSTATUS(st) == 127);
}

// show --
//	A table in the chosen format, where results go.
void
show(const Table &t)
{
    std::ostringstream text;
    formats[mon.format].print(text, t);
    if (!pageOut(text.str())) {
	resultStream() << text.str() << std::flush;
    }
}

// printResult --
//	Shows a stored result; ms is the statement's time, or negative for
//	a listing.
void
printResult(m_result *res, double ms)
{
    Table t;
    t.ms = ms;
    msqlFieldSeek(res, 0);
    for (m_field *f; (f = msqlFetchField(res)) != nullptr;) {
	t.head.emplace_back(f->name ? f->name : "");
    }
    msqlDataSeek(res, 0);
    for (m_row r; (r = msqlFetchRow(res)) != nullptr;) {
	t.rows.emplace_back(r, r + t.head.size());
    }
    show(t);
}

// ---------------------------------------------------------------------
// Statements and commands.

bool command(const std::string &text, const std::string &where);
bool runLines(std::istream &in, const std::string &name);

bool
changesTables(const std::string &first)
{
    return first == "create" || first == "drop" || first == "alter";
}

// errorLine --
//	The line (from 0) of a statement of several lines that the server's
//	message points at: the name or token it quotes (in double quotes, or
//	after a colon at its end), found on one line only.  -1 when the
//	message quotes nothing, or what it quotes is on no line or on more
//	than one: the server gives no position.
int
errorLine(const std::string &sql, const std::string &msg)
{
    std::string token;
    size_t open = msg.find('"'), close = open == std::string::npos ? open : msg.find('"', open + 1);
    if (close != std::string::npos) {
	token = msg.substr(open + 1, close - open - 1);
    } else if (size_t colon = msg.rfind(": "); colon != std::string::npos) {
	// "no such column: NAME": a name that ends the message, not a
	// phrase of the server's own.
	token = msg.substr(colon + 2);
	if (token.find_first_of(" \t") != std::string::npos) {
	    token.clear();
	}
    }
    if (token.empty() || sql.find('\n') == std::string::npos) {
	return -1;
    }
    auto lower = [](std::string s) {
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return (char) tolower(ch); });
	return s;
    };
    const std::string want = lower(token);
    auto isWord = [](char ch) { return isalnum((unsigned char) ch) || ch == '_'; };
    std::istringstream lines(sql);
    int found = -1, n = 0;
    for (std::string l; std::getline(lines, l); n++) {
	std::string low = lower(l);
	for (size_t at = low.find(want); at != std::string::npos; at = low.find(want, at + 1)) {
	    bool starts = at == 0 || !isWord(low[at - 1]) || !isWord(want.front());
	    bool ends = at + want.size() == low.size() || !isWord(low[at + want.size()]) || !isWord(want.back());
	    if (starts && ends) {
		if (found >= 0 && found != n) {
		    return -1;
		}
		found = n;
	    }
	}
    }
    return found;
}

// runStatement --
//	Sends one statement and shows its result; name and firstLine say
//	where it came from (name empty at the prompt).  Returns false if it
//	failed (after saying so).
bool
runStatement(const std::string &sql, const std::string &name, int firstLine)
{
    std::string where = name.empty() ? "" : name + ":" + std::to_string(firstLine);
    // "use DB" and "help", as other monitors take them, are commands
    // of the monitor's own, not SQL.
    std::istringstream words(sql);
    std::string first, second, more;
    words >> first >> second >> more;
    for (char &ch : first) {
	ch = (char) tolower((unsigned char) ch);
    }
    if (first == "help" && second.empty()) {
	return command("h", where);
    }
    if (first == "use" && !second.empty() && more.empty()) {
	return command("u " + second, where);
    }
    if (mon.sock < 0) {
	std::string err;
	if (!connectAndSelect(&err)) {
	    reportError(where, err);
	    return false;
	}
    }
    names.stale = names.stale || changesTables(first);
    auto t0 = std::chrono::steady_clock::now();
    interrupted = 0;
    inQuery = 1;
    int rc = msqlQuery(mon.sock, sql.c_str());
    inQuery = 0;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (interrupted) {
	// The wait was cut by closing the connection, which the library
	// then let go of: the reply is lost.
	mon.sock = -1;
	std::string err;
	bool again = connectAndSelect(&err);
	std::cerr << "msqlsh: query abandoned: the connection was closed"
		  << (again ? " and opened again" : " (can't connect again: " + err + ")") << "\n";
	mon.failures++;
	return false;
    }
    if (rc < 0) {
	std::string msg = libraryError();
	int line = errorLine(sql, msg);
	if (line >= 0 && !name.empty()) {
	    // In a file, the line itself.
	    reportError(name + ":" + std::to_string(firstLine + line), msg);
	} else {
	    reportError(where, msg);
	    if (line >= 0) {
		std::istringstream lines(sql);
		std::string text;
		for (int k = 0; k <= line; k++) {
		    std::getline(lines, text);
		}
		std::cerr << "LINE " << line + 1 << ": " << terminalText(text.c_str()) << "\n";
	    }
	}
	if (strcmp(msqlErrMsg, MSQL_TEXT_GONE_AWAY) == 0) {
	    // The library has closed the connection: the next statement
	    // opens a new one.
	    mon.sock = -1;
	    mon.lost = true;
	}
	return false;
    }
    m_result *res = msqlStoreResult();
    if (res == nullptr) {
	// At the prompt a statement without a result says it ran; a script
	// shows only results and errors.
	if (mon.format == ALIGNED && mon.interactive) {
	    std::ostream &out = resultStream();
	    out << "OK";
	    if (mon.timing) {
		char t[32];
		snprintf(t, sizeof t, " (%.1f ms)", ms);
		out << t;
	    }
	    out << "\n" << std::flush;
	}
	return true;
    }
    printResult(res, ms);
    msqlFreeResult(res);
    return true;
}

// A listing (databases, tables, fields) as a result of its own.
bool
showListing(m_result *res, const std::string &where)
{
    if (res == nullptr) {
	reportError(where, libraryError());
	return false;
    }
    printResult(res, -1);
    msqlFreeResult(res);
    return true;
}

// describe --
//	A table's fields: name, type, length, not null, key.
bool
describe(const std::string &table, const std::string &where)
{
    m_result *res = msqlListFields(mon.sock, table.c_str());
    if (res == nullptr) {
	reportError(where, libraryError());
	return false;
    }
    std::vector<std::vector<std::string>> rows;
    for (m_field *f; (f = msqlFetchField(res)) != nullptr;) {
	const char *type = msqlTypeName(f->type);
	rows.push_back({f->name ? f->name : "", type ? type : std::to_string(f->type), std::to_string(f->length),
			(f->flags & MSQL_FLAG_NOT_NULL) ? "yes" : "no",
			(f->flags & MSQL_FLAG_PRIMARY_KEY) ? "yes" : "no"});
    }
    msqlFreeResult(res);
    Table t;
    t.head = {"field", "type", "length", "not null", "key"};
    t.counted = false;
    for (auto &r : rows) {
	t.rows.emplace_back();
	for (auto &v : r) {
	    t.rows.back().push_back(v.c_str());
	}
    }
    show(t);
    return true;
}

bool quitAsked = false;
int includeDepth = 0;             // \i inside \i, bounded

// The backslash commands.  Each is given its argument (the rest of the
// line, without a trailing ';') and where it came from.
struct CommandEntry {
    std::vector<std::string> names;
    const char *usage, *help;
    bool needsServer;
    std::function<bool(const std::string &arg, const std::string &where)> run;
};

// Turns a setting on, off, or (with no argument) over.
bool
setFlag(bool *flag, const std::string &arg, const std::string &what, const std::string &where)
{
    if (arg == "on" || arg == "off" || arg.empty()) {
	*flag = arg.empty() ? !*flag : arg == "on";
	std::cout << what << " " << (*flag ? "on" : "off") << "\n";
	return true;
    }
    reportError(where, what + " is on or off, not " + arg);
    return false;
}

bool
chooseFormat(const std::string &arg, const std::string &where)
{
    const FormatEntry *f = formatNamed(arg);
    if (f == nullptr || arg[0] == '-') {
	reportError(where, "the formats are " + formatNames());
	return false;
    }
    mon.format = f->format;
    return true;
}

bool
useDatabase(const std::string &arg, const std::string &where)
{
    if (arg.empty()) {
	reportError(where, "which database?");
	return false;
    }
    if (msqlSelectDB(mon.sock, arg.c_str()) < 0) {
	reportError(where, libraryError());
	return false;
    }
    mon.db = arg;
    names.stale = true;
    if (mon.interactive) {
	std::cout << "using " << arg << "\n";
    }
    return true;
}

bool
include(const std::string &file, const std::string &where)
{
    std::ifstream in(file);
    if (file.empty() || !in) {
	reportError(where, file.empty() ? "\\i wants FILE" : "can't read " + file + ": " + strerror(errno));
	return false;
    }
    if (includeDepth >= 16) {
	reportError(where, "\\i " + file + ": files include one another too deep");
	return false;
    }
    includeDepth++;
    bool ok = runLines(in, file);
    includeDepth--;
    return ok;
}

bool
sendOutput(const std::string &file, const std::string &where)
{
    if (outFile.is_open()) {
	outFile.close();
    }
    if (file.empty()) {
	return true;
    }
    outFile.open(file, std::ios::trunc);
    if (!outFile) {
	reportError(where, "can't write " + file + ": " + strerror(errno));
	outFile = std::ofstream();
	return false;
    }
    return true;
}

bool
pset(const std::string &arg, const std::string &where)
{
    std::istringstream words(arg);
    std::string what, value;
    words >> what >> value;
    if (what == "pager") {
	return setFlag(&pagerOn, value, "pager", where);
    }
    if (what == "format") {
	return chooseFormat(value, where);
    }
    if (what == "expanded") {
	return setFlag(&mon.expanded, value, "expanded display", where);
    }
    reportError(where, "\\pset sets format, expanded or pager");
    return false;
}

bool
showHelp(const std::string &, const std::string &);

const std::vector<CommandEntry> &
commands()
{
    static const std::vector<CommandEntry> table = {
	{{"l"}, "", "list the databases", true,
	 [](const std::string &, const std::string &where) { return showListing(msqlListDBs(mon.sock), where); }},
	{{"d", "dt"}, "", "list the tables (and views) of the database in use", true,
	 [](const std::string &arg, const std::string &where) {
	     return arg.empty() ? showListing(msqlListTables(mon.sock), where) : describe(arg, where);
	 }},
	{{"d"}, "TABLE", "describe a table: fields, types, lengths, not null, key", true, nullptr},
	{{"c", "connect", "u"}, "DATABASE", "use another database (also: use DATABASE)", true, useDatabase},
	{{"i"}, "FILE", "run the statements of FILE", false, include},
	{{"o"}, "[FILE]", "send results to FILE; alone, to standard output again", false, sendOutput},
	{{"import"}, "FILE TABLE", "import CSV file FILE (a header line naming the columns) into TABLE", true,
	 [](const std::string &arg, const std::string &where) {
	     std::istringstream words(arg);
	     std::string file, table, more;
	     if (!(words >> file >> table) || (words >> more)) {
		 reportError(where, "\\import wants FILE TABLE");
		 return false;
	     }
	     return importCsv(file, table);
	 }},
	{{"x"}, "[on|off]", "expanded display (a record a row)", false,
	 [](const std::string &arg, const std::string &where) {
	     return setFlag(&mon.expanded, arg, "expanded display", where);
	 }},
	{{"timing"}, "[on|off]", "the time of each statement", false,
	 [](const std::string &arg, const std::string &where) { return setFlag(&mon.timing, arg, "timing", where); }},
	{{"format"}, "FORMAT", nullptr, false, chooseFormat},
	{{"pset"}, "pager|format|expanded VALUE", "the pager on or off; the format; expanded display", false, pset},
	{{"h", "?"}, "", "this help (also: help)", false, showHelp},
	{{"q"}, "", "leave (also: quit, exit, Ctrl-D)", false,
	 [](const std::string &, const std::string &) {
	     quitAsked = true;
	     return true;
	 }},
    };
    return table;
}

bool
showHelp(const std::string &, const std::string &)
{
    std::string text = "Statements end with ; or \\g.  Commands:\n";
    for (const CommandEntry &c : commands()) {
	std::string head;
	for (const std::string &n : c.names) {
	    head += (head.empty() ? "\\" : ", \\") + n + (c.usage[0] ? std::string(" ") + c.usage : "");
	}
	std::string help = c.help ? c.help : formatNames();
	text += "  " + head + (head.size() < 20 ? std::string(20 - head.size(), ' ') : "\n" + std::string(22, ' ')) +
		help + "\n";
    }
    std::cout << text
	      << "Ctrl-C abandons the line; during a query it closes the connection and opens it again.\n"
		 "Tab completes keywords, and the names of the tables and columns of the database in use.\n";
    return true;
}

// command --
//	Runs a backslash command (its text without the backslash).  Returns
//	false if it failed.
bool
command(const std::string &text, const std::string &where)
{
    std::istringstream in(text);
    std::string name, arg;
    in >> name;
    std::getline(in >> std::ws, arg);
    while (!arg.empty() && (arg.back() == ';' || isspace((unsigned char) arg.back()))) {
	arg.pop_back();
    }
    for (const CommandEntry &c : commands()) {
	if (!c.run || std::find(c.names.begin(), c.names.end(), name) == c.names.end()) {
	    continue;
	}
	if (c.needsServer && mon.sock < 0) {
	    std::string err;
	    if (!connectAndSelect(&err)) {
		reportError(where, err);
		return false;
	    }
	}
	return c.run(arg, where);
    }
    reportError(where, "unknown command \\" + text + " (\\h lists them)");
    return false;
}

// Gathers lines into statements: a statement ends with ';' or "\g"
// outside string literals and quoted names.
struct Collector {
    std::string text;
    int firstLine = 0;
    char quote = 0;               // the open literal's or name's quote

    // Adds a line; returns each statement it completes.
    std::vector<std::string> add(const std::string &line) {
	std::vector<std::string> done;
	for (size_t i = 0; i < line.size(); i++) {
	    char ch = line[i];
	    if (quote) {
		text += ch;
		if (ch == '\\' && quote == '\'' && i + 1 < line.size()) {
		    text += line[++i];
		} else if (ch == quote) {
		    quote = 0;
		}
	    } else if (ch == '\'' || ch == '"') {
		quote = ch;
		text += ch;
	    } else if (ch == '-' && i + 1 < line.size() && line[i + 1] == '-') {
		// A comment: the rest of the line, which may hold anything.
		break;
	    } else if (ch == ';' || (ch == '\\' && i + 1 < line.size() && line[i + 1] == 'g')) {
		i += ch == '\\';
		if (!blank()) {
		    done.push_back(text);
		}
		text.clear();
	    } else {
		text += ch;
	    }
	}
	if (!blank()) {
	    text += '\n';
	}
	return done;
    }
    bool blank() const { return text.find_first_not_of(" \t\r\n") == std::string::npos; }
};

// endTransaction --
//	Commits the transaction that began a restore if all went well, else
//	rolls it back; false if nothing was kept.
bool
endTransaction(bool ok, const std::string &name)
{
    if (ok && runQuiet("commit", name)) {
	return true;
    }
    if (mon.sock >= 0) {
	msqlQuery(mon.sock, "rollback");
    }
    std::cerr << "msqlsh: " << name << ": rolled back, nothing changed\n";
    mon.failures += ok;
    return false;
}

// runLines --
//	Runs what a stream holds; where names it in messages ("FILE:LINE").
//	A dump runs in one transaction of its own (unless the run is one
//	already) and must end with its last line.  Returns false if it
//	stopped at an error.
bool
runLines(std::istream &in, const std::string &name)
{
    Collector c;
    std::string line;
    int lineNo = 0;
    bool isDump = false, whole = false;
    Progress progress("restore " + name, "statements");
    auto stop = [&](bool ok) {
	progress.done();
	if (isDump && ok && !whole) {
	    reportError(name, "the dump is cut short: its last line (\"" + std::string(dumpTrailer) + "\") is missing");
	    ok = false;
	}
	if (isDump && !mon.single) {
	    ok = endTransaction(ok, name);
	}
	return ok;
    };
    // Within a dump's transaction, or the run's, the first error ends
    // it: what ran before it is rolled back.
    auto goOn = [&]() { return mon.keepGoing && !isDump && !mon.single; };
    while (!quitAsked && std::getline(in, line)) {
	lineNo++;
	if (lineNo == 1 && line.rfind(dumpHeader, 0) == 0) {
	    isDump = true;
	    if (!mon.single && !runQuiet("begin", name + ":1")) {
		return false;
	    }
	}
	if (isDump && line.find_first_not_of(" \t\r") != std::string::npos) {
	    whole = line == dumpTrailer;
	}
	std::string where = name + ":" + std::to_string(lineNo);
	std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
	if (c.blank() && !trimmed.empty() && trimmed[0] == '\\' && trimmed.rfind("\\g", 0) != 0) {
	    if (!command(trimmed.substr(1), where) && !goOn()) {
		return stop(false);
	    }
	    continue;
	}
	if (c.blank()) {
	    c.firstLine = lineNo;
	}
	for (const std::string &stmt : c.add(line)) {
	    if (!runStatement(stmt, name, c.firstLine) && !goOn()) {
		return stop(false);
	    }
	    progress.tick(1);
	    c.firstLine = lineNo;
	}
    }
    if (!c.blank()) {
	// The last statement needs no terminator.
	if (!runStatement(c.text, name, c.firstLine) && !goOn()) {
	    return stop(false);
	}
    }
    return stop(true);
}

// ---------------------------------------------------------------------
// Tab at the prompt.

const char *const sqlWords[] = {
    "all", "alter", "and", "as", "asc", "avg", "begin", "between", "by", "case", "char", "commit", "count",
    "create", "delete", "desc", "distinct", "drop", "else", "end", "exists", "explain", "from", "group",
    "having", "in", "index", "inner", "insert", "int", "into", "is", "join", "key", "left", "like", "limit",
    "max", "min", "not", "null", "offset", "on", "or", "order", "primary", "real", "rollback", "select", "set",
    "sum", "table", "text", "then", "union", "unique", "update", "values", "view", "when", "where",
};

// Reads the tables of the database in use, and their columns, when the
// last reading may be out of date.  A database of very many tables
// offers the columns of the first few hundred only.
void
refreshNames()
{
    if (!names.stale || mon.sock < 0 || mon.db.empty()) {
	return;
    }
    names = Names();
    names.stale = false;
    m_result *tables = msqlListTables(mon.sock);
    if (tables == nullptr) {
	return;
    }
    for (m_row r; (r = msqlFetchRow(tables)) != nullptr;) {
	if (r[0]) {
	    names.tables.emplace_back(r[0]);
	}
    }
    msqlFreeResult(tables);
    std::set<std::string> seen;
    const size_t mostTables = 300;
    for (size_t i = 0; i < names.tables.size() && i < mostTables; i++) {
	m_result *fl = msqlListFields(mon.sock, names.tables[i].c_str());
	for (m_field *f; fl && (f = msqlFetchField(fl)) != nullptr;) {
	    if (f->name && seen.insert(f->name).second) {
		names.columns.emplace_back(f->name);
	    }
	}
	if (fl) {
	    msqlFreeResult(fl);
	}
    }
}

std::vector<std::string> offered;
size_t nextOffered;

char *
nextMatch(const char *, int)
{
    return nextOffered < offered.size() ? strdup(offered[nextOffered++].c_str()) : nullptr;
}

char *
noFileNames(const char *, int)
{
    return nullptr;
}

// completeWord --
//	What Tab offers for the word from start to end of the line: after a
//	word that a table name follows (from, join, into, update, table, \d)
//	the tables; after \c, \connect, \u and use the databases; elsewhere
//	the keywords (in the case the word is typed in), the tables and the
//	columns.  Never file names.
char **
completeWord(const char *text, int start, int)
{
    rl_attempted_completion_over = 1;
    refreshNames();
    std::string before(rl_line_buffer, (size_t) start), prev;
    std::istringstream words(before);
    for (std::string w; words >> w;) {
	prev = w;
    }
    std::transform(prev.begin(), prev.end(), prev.begin(), [](unsigned char ch) { return (char) tolower(ch); });
    static const std::set<std::string> tableFollows = {"from", "join", "into", "update", "table", "\\d"};
    static const std::set<std::string> databaseFollows = {"\\c", "\\connect", "\\u", "use"};
    const bool onlyTables = tableFollows.count(prev) > 0;
    const std::string prefix = text;
    const bool upper = !prefix.empty() && isupper((unsigned char) prefix[0]);
    offered.clear();
    nextOffered = 0;
    auto offer = [&](const std::string &name) {
	if (name.size() >= prefix.size() && strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0 &&
	    std::find(offered.begin(), offered.end(), name) == offered.end()) {
	    offered.push_back(name);
	}
    };
    if (databaseFollows.count(prev) > 0) {
	m_result *dbs = mon.sock >= 0 ? msqlListDBs(mon.sock) : nullptr;
	for (m_row r; dbs && (r = msqlFetchRow(dbs)) != nullptr;) {
	    if (r[0]) {
		offer(r[0]);
	    }
	}
	if (dbs) {
	    msqlFreeResult(dbs);
	}
	return offered.empty() ? nullptr : rl_completion_matches(text, nextMatch);
    }
    for (const std::string &t : names.tables) {
	offer(t);
    }
    if (!onlyTables) {
	for (const std::string &c : names.columns) {
	    offer(c);
	}
	for (const char *w : sqlWords) {
	    std::string word = w;
	    if (upper) {
		std::transform(word.begin(), word.end(), word.begin(), [](unsigned char ch) { return (char) toupper(ch); });
	    }
	    offer(word);
	}
    }
    return offered.empty() ? nullptr : rl_completion_matches(text, nextMatch);
}

// interactive --
//	The prompt, with line editing, Tab, and a history kept in a file
//	that holds each statement whole, however many lines it took.
void
interactive()
{
    const char *home = getenv("HOME");
    const char *histEnv = getenv("MSQLSH_HISTORY");
    std::string history = histEnv ? histEnv : std::string(home ? home : ".") + "/.msqlsh_history";
    using_history();
    read_history(history.c_str());
    rl_attempted_completion_function = completeWord;
    rl_completion_entry_function = noFileNames;
    std::cout << "msqlsh: connected to " << (mon.host.empty() ? "the local server" : mon.host)
	      << "; \\h for help, \\q to leave\n";
    Collector c;
    std::string typed;            // the lines of the statement under way
    while (!quitAsked) {
	std::string prompt = c.blank() ? "msqlsh" + (mon.db.empty() ? "" : " [" + mon.db + "]") + "> "
				       : "    -> ";
	if (sigsetjmp(promptJump, 1) != 0) {
	    // Ctrl-C at the prompt: the line, and a statement under way, go.
	    atPrompt = 0;
	    std::cout << "\n";
	    c = Collector();
	    typed.clear();
	    continue;
	}
	atPrompt = 1;
	char *raw = readline(prompt.c_str());
	atPrompt = 0;
	if (raw == nullptr) {
	    std::cout << "\n";
	    break;
	}
	// A statement recalled from the history comes back as several
	// lines in one.
	std::istringstream lines(raw);
	free(raw);
	for (std::string line; !quitAsked && std::getline(lines, line);) {
	    if (line.find_first_not_of(" \t") != std::string::npos) {
		typed += (typed.empty() ? "" : "\n") + line;
	    }
	    std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
	    if (c.blank() && (trimmed == "quit" || trimmed == "exit" || trimmed == "quit;" || trimmed == "exit;")) {
		quitAsked = true;
	    } else if (c.blank() && (trimmed == "help" || trimmed == "help;")) {
		command("h", "");
	    } else if (c.blank() && !trimmed.empty() && trimmed[0] == '\\' && trimmed.rfind("\\g", 0) != 0) {
		command(trimmed.substr(1), "");
	    } else {
		for (const std::string &stmt : c.add(line)) {
		    runStatement(stmt, "", 1);
		}
	    }
	    if (c.blank() && !typed.empty()) {
		add_history(typed.c_str());
		typed.clear();
	    }
	}
    }
    if (!typed.empty()) {
	add_history(typed.c_str());
    }
    write_history(history.c_str());
}

// administer --
//	One administration request; returns the exit status.
int
administer(const std::string &what, const std::string &arg, bool force)
{
    if (!connectToServer()) {
	return failedStatus();
    }
    int rc = 0;
    if (what == "create") {
	rc = msqlCreateDB(mon.sock, arg.c_str());
    } else if (what == "drop") {
	if (!force) {
	    if (!isatty(0)) {
		reportError("", "won't drop database " + arg + " without asking: give --force");
		return 1;
	    }
	    std::cout << "Drop database " << arg << " and everything in it? [y/N] " << std::flush;
	    std::string answer;
	    std::getline(std::cin, answer);
	    if (answer != "y" && answer != "yes") {
		std::cout << "not dropped\n";
		return 1;
	    }
	}
	rc = msqlDropDB(mon.sock, arg.c_str());
    } else if (what == "reload") {
	rc = msqlReloadAcls(mon.sock);
    } else if (what == "shutdown") {
	rc = msqlShutdown(mon.sock);
    } else if (what == "info") {
	std::cout << "server: " << msqlGetServerInfo() << "\n"
		  << "host: " << msqlGetHostInfo() << "\n"
		  << "protocol: " << msqlGetProtoInfo() << "\n";
    }
    if (rc < 0) {
	reportError("", libraryError());
	return 1;
    }
    if (what != "info" && what != "shutdown") {
	msqlClose(mon.sock);
    }
    return 0;
}

// The usage text; FORMATS and FORMAT_OPTIONS stand for the format table's
// options.
const char usageTemplate[] =
	"usage: msqlsh [-h HOST[:PORT]] [-p PORT] [-S SOCKET] [FORMATS|-x] [--no-pager] [--continue] [--no-timing] [-1] [DATABASE]\n"
	"              [-e STATEMENT]... [-f FILE]...\n"
	"       msqlsh [-h HOST[:PORT]] [-p PORT] [-S SOCKET] DATABASE --import TABLE FILE\n"
	"       msqlsh [-h HOST[:PORT]] [-p PORT] [-S SOCKET] --create DB | --drop DB [--force] | --reload | --shutdown | --info\n"
	"       msqlsh [-h HOST[:PORT]] [-p PORT] [-S SOCKET] --dump DB | --dump-all DIR [--force]\n"
	"\n"
	"Without -e or -f, reads statements from standard input: at a terminal with a\n"
	"prompt, line editing and a history file (~/.msqlsh_history, or $MSQLSH_HISTORY).\n"
	"The local server's socket is $MSQL_UNIX_PORT (else /tmp/msql.sock), the TCP\n"
	"port $MSQL_TCP_PORT, as for the client library; -S and -p override them.\n"
	"Exit status: 0 when everything ran; 1 at the first error (with --continue:\n"
	"after everything ran, if anything failed); 2 when a connection failed or was\n"
	"lost; 3 for a usage error.\n"
	"\n"
	"  -h, --host HOST[:PORT]  the server's host, over TCP (default: the local socket)\n"
	"  -p, --port PORT  the server's TCP port (alone: on this host, 127.0.0.1)\n"
	"  -S, --socket PATH  the local server's socket\n"
	"  -e STATEMENT     run a statement (or a \\command); may be repeated\n"
	"  -f FILE          run the statements of FILE (- for standard input); a dump\n"
	"                   runs in one transaction of its own, whole or not at all\n"
	"  -1, --single-transaction\n"
	"                   run everything in one transaction: the first error rolls it back\n"
	"  --import TABLE FILE  insert the rows of CSV file FILE (its first line names the\n"
	"                   columns) into TABLE, in one transaction\n"
	"FORMAT_OPTIONS\n"
	"  -x, --expanded   expanded display: each row a record, a line a column\n"
	"  --no-pager       no pager at a terminal (else $PAGER, or less -S, for results\n"
	"                   longer than the screen)\n"
	"  --continue       go on after an error\n"
	"  --no-timing      no times after results\n"
	"  --create DB      create a database      --drop DB   drop one (asks, unless --force)\n"
	"  --reload         reload the access list --shutdown  stop the server\n"
	"  --info           the server's, host's and protocol's information\n"
	"  --dump DB        database DB as statements that rebuild it, on standard output\n"
	"  --dump-all DIR   every database, as DIR/NAME.sql (made if missing; an existing\n"
	"                   file is kept unless --force)\n"
	"  --version        msqlsh's version\n"
	"  --help           this text\n";

std::string
usageText()
{
    std::string text = usageTemplate, choices, lines;
    for (const FormatEntry &f : formats) {
	choices += (choices.empty() ? "" : "|") + std::string(f.option);
	std::string opt = "  " + std::string(f.option);
	lines += opt + std::string(opt.size() < 19 ? 19 - opt.size() : 1, ' ') + f.help + "\n";
    }
    text.replace(text.find("FORMATS"), 7, choices);
    text.replace(text.find("FORMAT_OPTIONS\n"), 15, lines);
    return text;
}

[[noreturn]] void
usage(const std::string &why)
{
    std::cerr << "msqlsh: " << why << "\n" << usageText();
    exit(3);
}

// chooseServer --
//	The server that -h, -p and -S name, set where the client library
//	reads it at connect: -h HOST[:PORT] and -p reach it over TCP (-p
//	alone on this host), -S names the local socket.
void
chooseServer(std::string port, const std::string &socketPath)
{
    size_t colon = mon.host.rfind(':');
    if (colon != std::string::npos) {
	std::string own = mon.host.substr(colon + 1);
	if (!port.empty() && own != port) {
	    usage("two ports: -h " + mon.host + " and -p " + port);
	}
	port = own;
	mon.host.erase(colon);
	if (mon.host.empty()) {
	    usage("-h wants HOST or HOST:PORT");
	}
    }
    if (!socketPath.empty() && (!mon.host.empty() || !port.empty())) {
	usage("-S names the local socket: not with -h or -p");
    }
    if (!port.empty()) {
	char *end;
	errno = 0;
	long n = strtol(port.c_str(), &end, 10);
	if (port.find_first_not_of("0123456789") != std::string::npos || *end || errno || n < 1 || n > 65535) {
	    usage("a port is a number from 1 to 65535: " + port);
	}
	if (mon.host.empty()) {
	    mon.host = "127.0.0.1";
	}
	setenv("MSQL_TCP_PORT", port.c_str(), 1);
    }
    if (!socketPath.empty()) {
	setenv("MSQL_UNIX_PORT", socketPath.c_str(), 1);
    }
}

} // namespace

// sqlLiteral --
//	A value as a literal that a query and a load file read back byte for
//	byte: a backslash before a quote or a backslash, the form msqlquote
//	writes; numbers as they came.
std::string
sqlLiteral(const char *v, int type)
{
    if (v == nullptr) {
	return "NULL";
    }
    if (type == MSQL_INT_TYPE || type == MSQL_REAL_TYPE) {
	std::string s = v;
	// A real too large for a double's text (an engine's "Inf") reads
	// back from a literal that overflows the same way.
	if (s == "Inf" || s == "Infinity") {
	    return "1e999";
	}
	if (s == "-Inf" || s == "-Infinity") {
	    return "-1e999";
	}
	if (!s.empty() && s.find_first_not_of("0123456789.-+eE") == std::string::npos) {
	    return s;
	}
    }
    std::string out = "'";
    for (const char *p = v; *p; p++) {
	if (*p == '\\' || *p == '\'') {
	    out += '\\';
	}
	out += *p;
    }
    return out + "'";
}

int
main(int argc, char **argv)
{
    std::vector<std::pair<char, std::string>> work;   // 'e' statement, 'f' file
    std::string admin, adminArg;
    bool &force = mon.force;
    std::string importTable, importFile, port, socketPath;
    for (int i = 1; i < argc; i++) {
	std::string a = argv[i];
	auto need = [&]() -> std::string {
	    if (i + 1 >= argc) {
		usage(a + " needs an argument");
	    }
	    return argv[++i];
	};
	if (a == "--help") {
	    std::cout << usageText();
	    return 0;
	} else if (a == "--version") {
	    std::cout << "msqlsh (quorvWish) " QW_VERSION "\n";
	    return 0;
	} else if (a == "-h" || a == "--host") {
	    mon.host = need();
	} else if (a == "-p" || a == "--port") {
	    port = need();
	} else if (a == "-S" || a == "--socket") {
	    socketPath = need();
	} else if (a == "-e") {
	    work.emplace_back('e', need());
	} else if (a == "-f") {
	    work.emplace_back('f', need());
	} else if (const FormatEntry *f = a[0] == '-' ? formatNamed(a) : nullptr) {
	    mon.format = f->format;
	} else if (a == "--no-pager") {
	    pagerOn = false;
	} else if (a == "-x" || a == "--expanded") {
	    mon.expanded = true;
	} else if (a == "--continue") {
	    mon.keepGoing = true;
	} else if (a == "--no-timing") {
	    mon.timing = false;
	} else if (a == "-1" || a == "--single-transaction") {
	    mon.single = true;
	} else if (a == "--import") {
	    importTable = need();
	    importFile = need();
	} else if (a == "--force") {
	    force = true;
	} else if (a == "--create" || a == "--drop" || a == "--dump" || a == "--dump-all") {
	    admin = a.substr(2);
	    adminArg = need();
	} else if (a == "--reload" || a == "--shutdown" || a == "--info") {
	    admin = a.substr(2);
	} else if (!a.empty() && a[0] == '-') {
	    usage("unknown option " + a);
	} else if (mon.db.empty()) {
	    mon.db = a;
	} else {
	    usage("one database only: " + a);
	}
    }
    chooseServer(port, socketPath);
    if (!importTable.empty() && mon.db.empty()) {
	usage("--import needs a DATABASE to import into");
    }
    signal(SIGINT, onInterrupt);
    if (admin == "dump" || admin == "dump-all") {
	return dump(admin, adminArg);
    }
    if (!admin.empty()) {
	return administer(admin, adminArg, force);
    }
    std::string err;
    if (!connectAndSelect(&err)) {
	reportError("", err);
	return failedStatus();
    }
    if (!importTable.empty()) {
	mon.single = false;       // the import is one transaction of its own
	bool ok = importCsv(importFile, importTable);
	msqlClose(mon.sock);
	return ok ? 0 : failedStatus();
    }
    mon.interactive = work.empty() && isatty(0) && isatty(1) && !mon.single;
    if (mon.single && !runQuiet("begin", "")) {
	return 1;
    }
    if (mon.interactive) {
	interactive();
    } else if (work.empty()) {
	runLines(std::cin, "stdin");
    } else {
	bool ok = true;
	for (size_t k = 0; k < work.size() && (ok || (mon.keepGoing && !mon.single)) && !quitAsked; k++) {
	    if (work[k].first == 'e') {
		std::istringstream in(work[k].second);
		ok = runLines(in, "-e");
	    } else if (work[k].second == "-") {
		ok = runLines(std::cin, "stdin");
	    } else {
		std::ifstream in(work[k].second);
		if (!in) {
		    reportError("", "can't read " + work[k].second + ": " + strerror(errno));
		    ok = false;
		    continue;
		}
		ok = runLines(in, work[k].second);
	    }
	}
    }
    if (mon.single) {
	endTransaction(mon.failures == 0, "--single-transaction");
    }
    if (mon.sock >= 0) {
	msqlClose(mon.sock);
    }
    // At the prompt, an error was seen by the one who typed it.
    return mon.failures > 0 && !mon.interactive ? failedStatus() : 0;
}
