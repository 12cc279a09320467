// sqltext.cpp --
//
//	Clients of this protocol write string literals the way its SQL
//	dialect does, with a backslash before a quote or a backslash inside
//	them; the engines know only the doubled quote.  Passing such a
//	literal on unchanged would let quoted input end the literal early and
//	become SQL, so literals are rewritten into the engines' form first.
//
//	The engines also differ in what a column type means and in how they
//	write a real value; the texts here make every engine give a script
//	the same replies.  Nothing inside a literal, a quoted name or a
//	comment is ever changed.

#include "sqltext.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

// ---------------------------------------------------------------------
// Where literals, quoted names and comments end.

// isCommentStart --
//	True if a comment ("--" or "/*") starts at sql[i].
static bool
isCommentStart(const std::string &sql, size_t i)
{
    return i + 1 < sql.size()
	&& ((sql[i] == '-' && sql[i + 1] == '-') || (sql[i] == '/' && sql[i + 1] == '*'));
}

// skipComment --
//	The index just past the comment starting at sql[i] (its newline
//	included), or the end of the text for one never closed.
static size_t
skipComment(const std::string &sql, size_t i)
{
    bool line = sql[i] == '-';
    size_t e = sql.find(line ? "\n" : "*/", i + 2);
    return e == std::string::npos ? sql.size() : e + (line ? 1 : 2);
}

// isNameQuote --
//	True for the characters that open a quoted name.
static bool
isNameQuote(char ch)
{
    return ch == '"' || ch == '`' || ch == '[';
}

// skipName --
//	The index just past the quoted name opening at sql[i], or the end.
//	A doubled quote stays inside ("a""b" is one name); a bracketed name
//	has no way to hold its closing bracket.
static size_t
skipName(const std::string &sql, size_t i)
{
    char close = sql[i] == '[' ? ']' : sql[i];
    for (;;) {
	size_t e = sql.find(close, i + 1);
	if (e == std::string::npos) {
	    return sql.size();
	}
	if (close == ']' || e + 1 >= sql.size() || sql[e + 1] != close) {
	    return e + 1;
	}
	i = e + 1;
    }
}

// skipLiteral --
//	The index just past the string literal opening at sql[i], or the end
//	for one never closed.  A doubled quote stays inside; with backslashes
//	(the clients' form) so does the character after a backslash.
static size_t
skipLiteral(const std::string &sql, size_t i, bool backslashes)
{
    size_t n = sql.size();
    for (i++; i < n; i++) {
	if (backslashes && sql[i] == '\\' && i + 1 < n) {
	    i++;
	} else if (sql[i] == '\'') {
	    if (i + 1 < n && sql[i + 1] == '\'') {
		i++;
	    } else {
		return i + 1;
	    }
	}
    }
    return n;
}

// translateLiterals --
//	Returns sql with every single-quoted literal in the engines' form:
//	"\c" becomes c (a quote doubled), "''" stays a quote.  Quoted names
//	and comments are copied as they are, so that a quote inside them
//	starts no literal.  An unterminated literal or comment is copied
//	unchanged for the engine to refuse.
std::string
translateLiterals(const std::string &sql)
{
    std::string out;
    out.reserve(sql.size() + 16);
    size_t i = 0, n = sql.size();
    while (i < n) {
	char ch = sql[i];
	if (isCommentStart(sql, i) || isNameQuote(ch)) {
	    size_t e = isNameQuote(ch) ? skipName(sql, i) : skipComment(sql, i);
	    out.append(sql, i, e - i);
	    i = e;
	} else if (ch == '\'') {
	    size_t start = i;
	    std::string lit = "'";
	    bool closed = false;
	    for (i++; i < n; i++) {
		char c = sql[i];
		if (c == '\\' && i + 1 < n) {
		    c = sql[++i];
		    lit += c == '\'' ? "''" : std::string(1, c);
		} else if (c == '\'' && i + 1 < n && sql[i + 1] == '\'') {
		    lit += "''";
		    i++;
		} else if (c == '\'') {
		    lit += '\'';
		    closed = true;
		    i++;
		    break;
		} else {
		    lit += c;
		}
	    }
	    if (closed) {
		out += lit;
	    } else {
		out.append(sql, start, n - start);
	    }
	} else {
	    out += ch;
	    i++;
	}
    }
    return out;
}

// ---------------------------------------------------------------------
// Reals.

// Two digits at a time, 00 to 99.
static const char DIGIT_PAIRS[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// decimalTo --
//	Writes u in decimal into buf (DECIMAL_TEXT_SIZE bytes, no terminating
//	zero) and returns its length.  Two digits a step, written in place
//	from the end: nearly every number of a large result comes this way.
size_t
decimalTo(unsigned long long u, char *buf)
{
    size_t n = 1;
    for (unsigned long long p = 10; n < DECIMAL_TEXT_SIZE && u >= p; p *= 10) {
	n++;
    }
    char *at = buf + n;
    while (u >= 100) {
	unsigned r = (unsigned) (u % 100);
	u /= 100;
	at -= 2;
	at[0] = DIGIT_PAIRS[2 * r];
	at[1] = DIGIT_PAIRS[2 * r + 1];
    }
    if (u >= 10) {
	buf[0] = DIGIT_PAIRS[2 * u];
	buf[1] = DIGIT_PAIRS[2 * u + 1];
    } else {
	buf[0] = (char) ('0' + u);
    }
    return n;
}

// realTextTo --
//	The engines' own texts for a real differ (SQLite keeps 15 digits and
//	loses the rest, PostgreSQL writes "1e+20" and "3"), and a script that
//	reads a value back and compares it must get exactly what was stored.
//	So every engine sends the shortest digits that read back as the same
//	double, in the layout SQLite has always used: fixed notation for a
//	decimal exponent from -4 to 14, else "d.ddde+XX"; a whole number
//	keeps ".0".  The sign of a negative zero is kept, so that it too
//	reads back as it was.
// fewPlacesTo --
//	The text of realTextTo for a value of magnitude 1e-4 to 1e9 that is
//	exactly what some decimal of at most four places reads back as,
//	written straight from that decimal; returns 0 for any other value.
//	Most reals a table holds are of this kind, and this is several times
//	cheaper than finding the shortest digits in general.  Below 1e9 a
//	double's neighbours are closer than 1e-4 / 2, so at most one decimal
//	of four places reads back as v, and it is the nearest to v * 10^4; a
//	decimal of fewer places that reads back as v is that one with its
//	trailing zeros, so dropping them gives the fewest digits, which is
//	what the general way would find.
static size_t
fewPlacesTo(double v, char *buf)
{
    double a = fabs(v);
    if (!(a >= 1e-4 && a < 1e9)) {
	return 0;
    }
    // Rounded half up, not to even: a product half-way between two
    // integers is far from both, and neither passes the check below.
    unsigned long long u = (unsigned long long) (a * 10000.0 + 0.5);
    if ((double) u / 10000.0 != a) {
	return 0;
    }
    unsigned long long whole = u / 10000, frac = u % 10000;
    int k = 4;
    while (k > 0 && frac % 10 == 0) {
	frac /= 10;
	k--;
    }
    char *p = buf;
    if (v < 0) {
	*p++ = '-';
    }
    p += decimalTo(whole, p);
    *p++ = '.';
    if (k == 0) {
	*p++ = '0';
    } else {
	for (int i = k - 1; i >= 0; i--) {
	    p[i] = (char) ('0' + frac % 10);
	    frac /= 10;
	}
	p += k;
    }
    *p = '\0';
    return (size_t) (p - buf);
}

size_t
realTextTo(double v, char *buf)
{
    size_t quick = fewPlacesTo(v, buf);
    if (quick > 0) {
	return quick;
    }
    if (isnan(v) || isinf(v)) {
	const char *word = isnan(v) ? "NaN" : v < 0 ? "-Inf" : "Inf";
	strcpy(buf, word);
	return strlen(word);
    }
    // The shortest round trip, as "-d.ddde-XX".
    char sci[REAL_TEXT_SIZE];
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    *end = '\0';
    const char *s = sci;
    char *p = buf;
    if (*s == '-') {
	*p++ = '-';
	s++;
    }
    char digits[20] = {};
    int nd = 0;
    for (; *s != 'e'; s++) {
	if (*s != '.') {
	    digits[nd++] = *s;
	}
    }
    int exp = atoi(s + 1);
    auto put = [&](const char *from, int count) {
	memcpy(p, from, (size_t) count);
	p += count;
    };
    if (exp < -4 || exp >= 15) {
	*p++ = digits[0];
	*p++ = '.';
	if (nd > 1) {
	    put(digits + 1, nd - 1);
	} else {
	    *p++ = '0';
	}
	p += snprintf(p, 8, "e%c%02d", exp < 0 ? '-' : '+', abs(exp));
    } else if (exp >= 0) {
	int whole = exp + 1;
	put(digits, std::min(nd, whole));
	for (int k = nd; k < whole; k++) {
	    *p++ = '0';
	}
	*p++ = '.';
	if (nd > whole) {
	    put(digits + whole, nd - whole);
	} else {
	    *p++ = '0';
	}
    } else {
	put("0.0000", 1 - exp);
	put(digits, nd);
    }
    *p = '\0';
    return (size_t) (p - buf);
}

// realText --
//	realTextTo's text as a string.
std::string
realText(double v)
{
    char buf[REAL_TEXT_SIZE];
    size_t n = realTextTo(v, buf);
    return std::string(buf, n);
}

// ---------------------------------------------------------------------
// Files of statements.

// splitStatements --
//	A file of statements for an engine that takes one statement at a
//	time.  A semicolon inside a literal, a quoted name or a comment ends
//	nothing; a statement that is only blanks and comments is no
//	statement.  An unterminated literal or comment takes the rest of the
//	file into its statement, for the engine to refuse.
std::vector<std::string>
splitStatements(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0, i = 0, n = text.size();
    bool hasCode = false;
    auto cut = [&](size_t stop) {
	if (hasCode) {
	    size_t b = start, e = stop;
	    while (b < e && isspace((unsigned char) text[b])) {
		b++;
	    }
	    while (e > b && isspace((unsigned char) text[e - 1])) {
		e--;
	    }
	    out.push_back(text.substr(b, e - b));
	}
	hasCode = false;
    };
    while (i < n) {
	char ch = text[i];
	if (isCommentStart(text, i)) {
	    i = skipComment(text, i);
	} else if (ch == ';') {
	    cut(i);
	    start = ++i;
	} else if (isspace((unsigned char) ch)) {
	    i++;
	} else {
	    hasCode = true;
	    i = ch == '\'' ? skipLiteral(text, i, true) : isNameQuote(ch) ? skipName(text, i) : i + 1;
	}
    }
    cut(n);
    return out;
}

// ---------------------------------------------------------------------
// Column types.

namespace {

enum TokenKind { TOK_END, TOK_WORD, TOK_NAME, TOK_STRING, TOK_PUNCT };

struct Token {
    TokenKind kind = TOK_END;
    size_t start = 0, end = 0;
};

// The tokens of a statement in the engines' form, blanks and comments
// skipped.  A word is a keyword, an unquoted name or a number; a
// punctuation token is one character.
struct Lexer {
    const std::string *text_;
    size_t pos = 0;

    explicit Lexer(const std::string &text) : text_(&text) {}

    static bool wordChar(char ch) {
	return isalnum((unsigned char) ch) || ch == '_' || ch == '$' || (unsigned char) ch >= 0x80;
    }

    Token next() {
	const std::string &sql = *text_;
	size_t n = sql.size();
	while (pos < n && (isspace((unsigned char) sql[pos]) || isCommentStart(sql, pos))) {
	    pos = isCommentStart(sql, pos) ? skipComment(sql, pos) : pos + 1;
	}
	Token t;
	t.start = pos;
	if (pos >= n) {
	    t.end = pos;
	    return t;
	}
	char ch = sql[pos];
	if (ch == '\'') {
	    t.kind = TOK_STRING;
	    pos = skipLiteral(sql, pos, false);
	} else if (isNameQuote(ch)) {
	    t.kind = TOK_NAME;
	    pos = skipName(sql, pos);
	} else if (wordChar(ch)) {
	    t.kind = TOK_WORD;
	    while (pos < n && wordChar(sql[pos])) {
		pos++;
	    }
	} else {
	    t.kind = TOK_PUNCT;
	    pos++;
	}
	t.end = pos;
	return t;
    }

    // True if t is the keyword word (lower case), in any case.
    bool is(const Token &t, const char *word) const {
	size_t len = strlen(word);
	return t.kind == TOK_WORD && t.end - t.start == len
	    && strncasecmp(text_->c_str() + t.start, word, len) == 0;
    }

    bool isPunct(const Token &t, char ch) const {
	return t.kind == TOK_PUNCT && (*text_)[t.start] == ch;
    }

    std::string text(const Token &t) const {
	return text_->substr(t.start, t.end - t.start);
    }
};

// A change to the statement: erase bytes at pos, then insert text there.
struct Edit {
    size_t pos, erase;
    std::string text;
};

// isName --
//	True for a token that can be a name: a word or a quoted name.
bool
isName(const Token &t)
{
    return t.kind == TOK_WORD || t.kind == TOK_NAME;
}

// nameOf --
//	The name a name token stands for, its quotes taken off.
std::string
nameOf(const Lexer &lx, const Token &t)
{
    std::string raw = lx.text(t);
    if (t.kind != TOK_NAME || raw.size() < 2) {
	return raw;
    }
    char close = raw[0] == '[' ? ']' : raw[0];
    std::string name;
    for (size_t i = 1; i + 1 < raw.size(); i++) {
	name += raw[i];
	if (raw[i] == close && close != ']' && raw[i + 1] == close) {
	    i++;
	}
    }
    return name;
}

// doubleQuoted --
//	name as a double-quoted name.
std::string
doubleQuoted(const std::string &name)
{
    std::string out = "\"";
    for (char ch : name) {
	out += ch;
	if (ch == '"') {
	    out += '"';
	}
    }
    return out + "\"";
}

// skipToItemEnd --
//	Skips the rest of a column definition or table constraint: returns
//	the ',' or ')' at its own depth that ends it, or the end.
Token
skipToItemEnd(Lexer &lx)
{
    int depth = 0;
    for (;;) {
	Token t = lx.next();
	if (t.kind == TOK_END || (depth == 0 && (lx.isPunct(t, ',') || lx.isPunct(t, ')')))) {
	    return t;
	}
	if (lx.isPunct(t, '(')) {
	    depth++;
	} else if (lx.isPunct(t, ')')) {
	    depth--;
	}
    }
}

// columnType --
//	Looks at the type of the column definition whose name is the token
//	name (the lexer just past it) and notes what the dialect changes.
void
columnType(Lexer lx, const Token &name, SqlDialect d, std::vector<Edit> *edits)
{
    Token type = lx.next();
    // PostgreSQL compares texts by the database's collation, which may
    // well put 'a' before 'B'; SQLite compares their bytes.  A text
    // column gets the byte order unless the client chose another.
    auto byteOrder = [&](Lexer after, size_t at) {
	if (d == DIALECT_POSTGRESQL && !after.is(after.next(), "collate")) {
	    edits->push_back({at, 0, " COLLATE \"C\""});
	}
    };
    if (lx.is(type, "text")) {
	byteOrder(lx, type.end);
	return;
    }
    if (lx.is(type, "varchar")) {
	Lexer look = lx;
	Token open = look.next(), len = look.next(), close = look.next();
	if (look.isPunct(open, '(') && len.kind == TOK_WORD && look.isPunct(close, ')')) {
	    byteOrder(look, close.end);
	}
	return;
    }
    if (lx.is(type, "real")) {
	if (d == DIALECT_POSTGRESQL) {
	    // The protocol's real is a double; PostgreSQL's is 4 bytes.
	    edits->push_back({type.start, type.end - type.start, "double precision"});
	}
	return;
    }
    if (!lx.is(type, "char") && !lx.is(type, "character")) {
	return;
    }
    Lexer beforeOpen = lx;
    Token open = lx.next();
    if (!lx.isPunct(open, '(')) {
	if (d == DIALECT_POSTGRESQL && !lx.is(open, "varying")) {
	    // PostgreSQL's plain char is one blank-padded character.
	    edits->push_back({type.start, type.end - type.start, "text"});
	    byteOrder(beforeOpen, type.end);
	}
	return;
    }
    Token len = lx.next(), close = lx.next();
    std::string digits = lx.text(len);
    if (len.kind != TOK_WORD || !lx.isPunct(close, ')') || digits.size() > 9
	    || digits.find_first_not_of("0123456789") != std::string::npos) {
	return;
    }
    if (d == DIALECT_POSTGRESQL) {
	// PostgreSQL's char(N) pads with blanks; varchar(N) gives a value
	// back as it was stored and refuses a longer one.
	edits->push_back({type.start, type.end - type.start, "varchar"});
	byteOrder(lx, close.end);
	return;
    }
    // SQLite stores any length; the declared type stays as it is, for the
    // field descriptions, and a named check refuses what is too long.
    std::string n = std::to_string(strtol(digits.c_str(), nullptr, 10));
    std::string column = nameOf(lx, name);
    edits->push_back({close.end, 0, " CONSTRAINT " + doubleQuoted(column + " too long for char(" + n + ")")
		      + " CHECK (length(" + doubleQuoted(column) + ") <= " + n + ")"});
}

// columnItem --
//	One item of a column list, starting with token first: a table
//	constraint is left alone, a column definition's type looked at.
//	Returns the token that ends the item.
Token
columnItem(Lexer &lx, const Token &first, SqlDialect d, std::vector<Edit> *edits)
{
    if (first.kind == TOK_END || lx.isPunct(first, ')')) {
	return first;
    }
    bool constraint = false;
    for (const char *word : {"constraint", "primary", "unique", "check", "foreign"}) {
	constraint = constraint || lx.is(first, word);
    }
    if (!constraint && isName(first)) {
	columnType(lx, first, d, edits);
    }
    return skipToItemEnd(lx);
}

// tableName --
//	Skips a table's name, maybe with its schema, starting with token t;
//	returns the token after it, or an end token if there is no name.
Token
tableName(Lexer &lx, Token t)
{
    for (;;) {
	if (!isName(t)) {
	    return Token();
	}
	t = lx.next();
	if (!lx.isPunct(t, '.')) {
	    return t;
	}
	t = lx.next();
    }
}

// ifNotExists --
//	Skips "if not exists" if it comes next; returns the token after.
Token
ifNotExists(Lexer &lx)
{
    Lexer ahead = lx;
    Token t = ahead.next();
    if (ahead.is(t, "if") && ahead.is(ahead.next(), "not") && ahead.is(ahead.next(), "exists")) {
	lx = ahead;
    }
    return lx.next();
}

} // namespace

// rewriteColumnTypes --
//	The engines' column types differ where a script can tell: SQLite
//	stores a value of any length in a char(N) column, PostgreSQL's
//	char(N) pads with blanks and its real is single precision.  Only the
//	column definitions of create table and alter table ... add change;
//	keywords are taken in any case.
std::string
rewriteColumnTypes(const std::string &sql, SqlDialect d)
{
    Lexer lx(sql);
    std::vector<Edit> edits;
    Token t = lx.next();
    if (lx.is(t, "create")) {
	t = lx.next();
	if (lx.is(t, "temp") || lx.is(t, "temporary")) {
	    t = lx.next();
	}
	if (!lx.is(t, "table")) {
	    return sql;
	}
	t = tableName(lx, ifNotExists(lx));
	if (!lx.isPunct(t, '(')) {
	    return sql;
	}
	do {
	    t = columnItem(lx, lx.next(), d, &edits);
	} while (lx.isPunct(t, ','));
    } else if (lx.is(t, "alter")) {
	if (!lx.is(lx.next(), "table")) {
	    return sql;
	}
	t = tableName(lx, lx.next());
	if (!lx.is(t, "add")) {
	    return sql;
	}
	Lexer ahead = lx;
	if (ahead.is(ahead.next(), "column")) {
	    lx = ahead;
	}
	columnItem(lx, ifNotExists(lx), d, &edits);
    }
    if (edits.empty()) {
	return sql;
    }
    std::string out;
    size_t from = 0;
    for (const Edit &e : edits) {
	out.append(sql, from, e.pos - from);
	out += e.text;
	from = e.pos + e.erase;
    }
    out.append(sql, from, std::string::npos);
    return out;
}
