// selecttext.cpp --
//
//	What PostgreSQL does otherwise than SQLite with a select, made the
//	same from the statement's text.
//
//	Clients see a result column's name in its field description, and
//	scripts look values up by it.  SQLite names a column without an
//	alias after the expression's own text ("count(*)", "1 + 1"), while
//	PostgreSQL says "count" or "?column?"; so the names of a select's
//	columns are read off its text.
//
//	SQLite sorts NULL before every value, PostgreSQL after: an order by
//	item that doesn't say where its NULLs go is told to put them where
//	SQLite does.

#include "selecttext.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <set>

namespace {

// One lexical token of a select list, as a span of the statement.
struct Token {
    enum Kind { WORD, QUOTED, NUMBER, STRING, OPEN, CLOSE, COMMA, OTHER } kind;
    size_t begin, end;
};

// The words that end an expression's text rather than name it, when they
// come last in a select-list item.
const char *const endWords[] = {"end", "null", "true", "false", "and", "or", "not", "is", "in",
				"like", "between", "else", "then", "when", "case", "collate",
				"escape", "isnull", "notnull", "exists", "unknown", nullptr};

// The words that end a select list at the top level.
const char *const listEnds[] = {"from", "where", "group", "having", "order", "limit", "offset",
				"union", "intersect", "except", "window", "into", "fetch", "for",
				nullptr};

bool
wordIn(const std::string &sql, const Token &t, const char *const *words)
{
    size_t n = t.end - t.begin;
    for (const char *const *w = words; *w != nullptr; w++) {
	if (strlen(*w) == n && strncasecmp(sql.c_str() + t.begin, *w, n) == 0) {
	    return true;
	}
    }
    return false;
}

// tokenize --
//	The tokens of sql from i on; comments are skipped.  False if a
//	literal, a quoted name or a comment is left open.
bool
tokenize(const std::string &sql, std::vector<Token> *out)
{
    size_t i = 0, n = sql.size();
    while (i < n) {
	char ch = sql[i];
	if (isspace((unsigned char) ch)) {
	    i++;
	} else if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
	    size_t e = sql.find('\n', i);
	    i = e == std::string::npos ? n : e + 1;
	} else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
	    size_t e = sql.find("*/", i + 2);
	    if (e == std::string::npos) {
		return false;
	    }
	    i = e + 2;
	} else if (ch == '\'' || ch == '"' || ch == '`' || ch == '[') {
	    char close = ch == '[' ? ']' : ch;
	    size_t j = i + 1;
	    for (;;) {
		size_t e = sql.find(close, j);
		if (e == std::string::npos) {
		    return false;
		}
		// A doubled quote is one quote inside.
		if (close != ']' && e + 1 < n && sql[e + 1] == close) {
		    j = e + 2;
		    continue;
		}
		j = e + 1;
		break;
	    }
	    out->push_back({ch == '\'' ? Token::STRING : Token::QUOTED, i, j});
	    i = j;
	} else if (isalpha((unsigned char) ch) || ch == '_' || (unsigned char) ch >= 0x80) {
	    size_t j = i;
	    while (j < n && (isalnum((unsigned char) sql[j]) || sql[j] == '_' || sql[j] == '$'
			     || (unsigned char) sql[j] >= 0x80)) {
		j++;
	    }
	    out->push_back({Token::WORD, i, j});
	    i = j;
	} else if (isdigit((unsigned char) ch) || (ch == '.' && i + 1 < n && isdigit((unsigned char) sql[i + 1]))) {
	    size_t j = i;
	    while (j < n && (isalnum((unsigned char) sql[j]) || sql[j] == '.'
			     || ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E')))) {
		j++;
	    }
	    out->push_back({Token::NUMBER, i, j});
	    i = j;
	} else {
	    Token::Kind k = ch == '(' ? Token::OPEN : ch == ')' ? Token::CLOSE
			  : ch == ',' ? Token::COMMA : Token::OTHER;
	    out->push_back({k, i, i + 1});
	    i++;
	}
    }
    return true;
}

// unquote --
//	A name as written, without its quotes.
std::string
unquote(const std::string &sql, const Token &t)
{
    std::string s = sql.substr(t.begin, t.end - t.begin);
    if (t.kind != Token::QUOTED) {
	return s;
    }
    char close = s[0] == '[' ? ']' : s[0];
    std::string inner;
    for (size_t i = 1; i + 1 < s.size(); i++) {
	inner += s[i];
	if (s[i] == close && close != ']' && i + 2 < s.size() && s[i + 1] == close) {
	    i++;
	}
    }
    return inner;
}

bool
isName(const Token &t)
{
    return t.kind == Token::WORD || t.kind == Token::QUOTED;
}

// Spans of tokens, [first, second).
using Span = std::pair<size_t, size_t>;

// listItems --
//	The items of a comma-separated list that begins at toks[from]: spans
//	between the commas at the list's own depth.  The list ends at a
//	closing parenthesis below that depth, a ';', or one of the words
//	ends at its depth.
std::vector<Span>
listItems(const std::string &sql, const std::vector<Token> &toks, size_t from,
	  const char *const *ends)
{
    std::vector<Span> items;
    size_t start = from, i = from;
    int depth = 0;
    for (; i < toks.size(); i++) {
	const Token &t = toks[i];
	if (t.kind == Token::OPEN) {
	    depth++;
	} else if (t.kind == Token::CLOSE) {
	    if (--depth < 0) {
		break;
	    }
	} else if (depth == 0 && t.kind == Token::COMMA) {
	    items.emplace_back(start, i);
	    start = i + 1;
	} else if (depth == 0 && ((t.kind == Token::OTHER && sql[t.begin] == ';')
				  || (t.kind == Token::WORD && wordIn(sql, t, ends)))) {
	    break;
	}
    }
    items.emplace_back(start, i);
    return items;
}

} // namespace

// selectNames --
//	For a select statement, one entry per column of its result: the
//	alias as written, an empty text for a plain column reference (whose
//	name the engine knows: its declared name), else the expression's
//	text.  Empty when the statement isn't a select, or when its columns
//	can't be counted from the text (a star).
std::vector<std::string>
selectNames(const std::string &sql)
{
    std::vector<Token> toks;
    if (!tokenize(sql, &toks)) {
	return {};
    }
    size_t i = 0;
    while (i < toks.size() && toks[i].kind == Token::OPEN) {
	i++;
    }
    static const char *const selectWord[] = {"select", nullptr};
    static const char *const quantifiers[] = {"distinct", "all", nullptr};
    if (i == toks.size() || !wordIn(sql, toks[i], selectWord)) {
	return {};
    }
    i++;
    if (i < toks.size() && toks[i].kind == Token::WORD && wordIn(sql, toks[i], quantifiers)) {
	i++;
    }
    std::vector<Span> items = listItems(sql, toks, i, listEnds);

    static const char *const asWord[] = {"as", nullptr};
    std::vector<std::string> names;
    for (auto [b, e] : items) {
	if (b >= e) {
	    return {};
	}
	const Token &last = toks[e - 1];
	if (last.kind == Token::OTHER && sql[last.begin] == '*') {
	    return {};
	}
	size_t n = e - b;
	if (n >= 3 && isName(last) && toks[e - 2].kind == Token::WORD && wordIn(sql, toks[e - 2], asWord)) {
	    names.push_back(unquote(sql, last));
	    continue;
	}
	if (n >= 2 && isName(last) && !(last.kind == Token::WORD && wordIn(sql, last, endWords))) {
	    const Token &prev = toks[e - 2];
	    bool prevEndsValue = prev.kind == Token::WORD || prev.kind == Token::QUOTED
				 || prev.kind == Token::NUMBER || prev.kind == Token::STRING
				 || prev.kind == Token::CLOSE;
	    if (prevEndsValue && !(prev.kind == Token::WORD && wordIn(sql, prev, endWords))) {
		names.push_back(unquote(sql, last));
		continue;
	    }
	}
	// A column, maybe with its table's name before it: name.name.
	bool column = true;
	for (size_t k = b; k < e; k++) {
	    bool want = (k - b) % 2 == 0;
	    const Token &t = toks[k];
	    if (want ? !isName(t) : !(t.kind == Token::OTHER && sql[t.begin] == '.')) {
		column = false;
		break;
	    }
	}
	if (column && n % 2 == 1) {
	    names.emplace_back();
	    continue;
	}
	names.push_back(sql.substr(toks[b].begin, last.end - toks[b].begin));
    }
    return names;
}

// nullsOrderedFirst --
//	sql with every order by item that doesn't place its NULLs given the
//	place SQLite gives them: first when ascending, last when descending.
//	Text the tokens can't be read from comes back unchanged.
std::string
nullsOrderedFirst(const std::string &sql)
{
    std::vector<Token> toks;
    if (!tokenize(sql, &toks)) {
	return sql;
    }
    static const char *const orderWord[] = {"order", nullptr};
    static const char *const byWord[] = {"by", nullptr};
    static const char *const nullsWord[] = {"nulls", nullptr};
    static const char *const descWord[] = {"desc", nullptr};
    // Words that end an order by list at its own depth.
    static const char *const orderEnds[] = {"limit", "offset", "fetch", "for", "union", "intersect",
					    "except", "window", "rows", "range", "groups", nullptr};
    // Where each insertion goes, and what it says.
    std::vector<std::pair<size_t, const char *>> inserts;
    for (size_t i = 0; i + 1 < toks.size(); i++) {
	if (!(toks[i].kind == Token::WORD && wordIn(sql, toks[i], orderWord)
	      && toks[i + 1].kind == Token::WORD && wordIn(sql, toks[i + 1], byWord))) {
	    continue;
	}
	static const char *const ascWord[] = {"asc", nullptr};
	for (auto [b, e] : listItems(sql, toks, i + 2, orderEnds)) {
	    // The item's own words, outside its parentheses, say where its
	    // NULLs go and which way it sorts.
	    bool placed = false, desc = false;
	    int depth = 0;
	    for (size_t k = b; k < e; k++) {
		const Token &t = toks[k];
		depth += t.kind == Token::OPEN ? 1 : t.kind == Token::CLOSE ? -1 : 0;
		if (depth == 0 && t.kind == Token::WORD) {
		    placed = placed || wordIn(sql, t, nullsWord);
		    desc = wordIn(sql, t, descWord) || (desc && !wordIn(sql, t, ascWord));
		}
	    }
	    if (b < e && !placed) {
		inserts.emplace_back(toks[e - 1].end, desc ? " NULLS LAST" : " NULLS FIRST");
	    }
	}
    }
    if (inserts.empty()) {
	return sql;
    }
    // An order by inside an item of another comes later in the list.
    std::stable_sort(inserts.begin(), inserts.end(),
		     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out;
    out.reserve(sql.size() + inserts.size() * 12);
    size_t from = 0;
    for (auto &[at, text] : inserts) {
	out.append(sql, from, at - from);
	out += text;
	from = at;
    }
    out.append(sql, from, std::string::npos);
    return out;
}

// skipSpace --
//	The offset past white space and comments from i on.  Block comments
//	nest, as PostgreSQL reads them.
static size_t
skipSpace(const std::string &sql, size_t i)
{
    size_t n = sql.size();
    while (i < n) {
	if (isspace((unsigned char) sql[i])) {
	    i++;
	} else if (sql.compare(i, 2, "--") == 0) {
	    size_t e = sql.find_first_of("\r\n", i);
	    i = e == std::string::npos ? n : e + 1;
	} else if (sql.compare(i, 2, "/*") == 0) {
	    int depth = 0;
	    do {
		if (sql.compare(i, 2, "/*") == 0) {
		    depth++;
		    i += 2;
		} else if (sql.compare(i, 2, "*/") == 0) {
		    depth--;
		    i += 2;
		} else {
		    i++;
		}
	    } while (depth > 0 && i < n);
	} else {
	    break;
	}
    }
    return i;
}

// leadingWords --
//	The first count keywords of a statement, in lower case, past white
//	space, comments and opening parentheses.
std::vector<std::string>
leadingWords(const std::string &sql, int count)
{
    std::vector<std::string> words;
    size_t i = 0, n = sql.size();
    while ((int) words.size() < count) {
	i = skipSpace(sql, i);
	while (i < n && sql[i] == '(') {
	    i = skipSpace(sql, i + 1);
	}
	std::string w;
	while (i < n && (isalpha((unsigned char) sql[i]) || sql[i] == '_')) {
	    w += (char) tolower((unsigned char) sql[i++]);
	}
	if (w.empty()) {
	    break;
	}
	words.push_back(w);
    }
    return words;
}

// plainSelect --
//	Whether a statement only reads, whatever session runs it: a select
//	with no into, no locking clause, no call but of functions that read
//	nothing of the session (a writer's session may hold advisory locks,
//	sequences' values, temporary tables that a standby's lacks).  Where
//	in doubt (a comment, a quoted name called, dollar quoting) it is not.
bool
plainSelect(const std::string &sql)
{
    static const std::set<std::string> calls = {
	"count", "sum", "avg", "min", "max", "coalesce", "nullif", "greatest", "least", "lower",
	"upper", "length", "char_length", "abs", "round", "trunc", "floor", "ceil", "substr",
	"substring", "trim", "ltrim", "rtrim", "concat", "replace", "position", "strpos", "left",
	"right", "lpad", "rpad", "mod", "cast", "current_setting", "pg_is_in_recovery",
	// Words a parenthesis follows that call nothing.
	"in", "exists", "any", "all", "some", "values", "and", "or", "not", "where", "on", "from",
	"select", "as", "over", "filter", "using", "case", "when", "then", "else", "end", "by",
	"having", "limit", "offset", "join", "is", "between", "like", "ilike", "distinct", "union",
	"intersect", "except", "char", "varchar", "character", "integer", "int", "smallint",
	"bigint", "numeric", "decimal", "real", "float", "precision", "text", "boolean",
	"partition", "within", "row"};
    std::vector<std::string> first = leadingWords(sql, 1);
    if (first.empty() || first[0] != "select") {
	return false;
    }
    std::string last;
    size_t i = 0, n = sql.size();
    while (i < n) {
	char ch = sql[i];
	if (ch == '\'') {
	    if (last == "e" || last == "u") {
		return false;         // escapes of their own
	    }
	    for (i++; i < n && !(sql[i] == '\'' && (i + 1 >= n || sql[i + 1] != '\'')); i++) {
		i += sql[i] == '\'' ? 1 : 0;
	    }
	    i++;
	    last.clear();
	} else if (ch == '"') {
	    i = sql.find('"', i + 1);
	    if (i == std::string::npos) {
		return false;
	    }
	    i++;
	    last = "\"";               // a quoted name: never a known function
	} else if (isalpha((unsigned char) ch) || ch == '_') {
	    last.clear();
	    while (i < n && (isalnum((unsigned char) sql[i]) || sql[i] == '_' || sql[i] == '$')) {
		last += (char) tolower((unsigned char) sql[i++]);
	    }
	    if (last == "into" || last == "for") {
		return false;
	    }
	} else if (ch == '$' || sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "/*") == 0) {
	    return false;
	} else {
	    if (ch == '(' && !last.empty() && calls.count(last) == 0) {
		return false;
	    }
	    if (!isspace((unsigned char) ch)) {
		last.clear();
	    }
	    i++;
	}
    }
    return true;
}

// leavesSessionState --
//	Whether a writer's statement may leave in its session what a
//	standby's session lacks: temporary objects, cursors, prepared
//	statements, listening.  Settings are reset after every statement.
bool
leavesSessionState(const std::string &sql)
{
    static const std::set<std::string> stateless = {
	"select", "insert", "update", "delete", "with", "values", "table", "begin", "start",
	"commit", "end", "rollback", "abort", "savepoint", "release", "create", "alter", "drop",
	"truncate", "grant", "revoke", "comment", "vacuum", "analyze", "explain", "show", "set",
	"reset"};
    std::vector<std::string> first = leadingWords(sql, 1);
    if (first.empty() || stateless.count(first[0]) == 0) {
	return true;
    }
    std::string w;
    for (size_t i = 0; i <= sql.size(); i++) {
	char ch = i < sql.size() ? sql[i] : ' ';
	if (isalnum((unsigned char) ch) || ch == '_') {
	    w += (char) tolower((unsigned char) ch);
	    continue;
	}
	if (w == "temp" || w == "temporary" || w.rfind("pg_temp", 0) == 0) {
	    return true;
	}
	w.clear();
    }
    return false;
}

// boundSelect --
//	The bound form of a plain select (see plainSelect), for a statement
//	prepared once and run with each call's values.  Only an integer
//	literal right after a comparison is taken out: there a parameter of
//	the literal's own type is read exactly as the literal is, whereas
//	elsewhere a literal may be what no parameter can be (a type's
//	length, an ordinal of order by, the text of a typed literal).  False
//	when the statement has none, or is not a plain select.
bool
boundSelect(const std::string &sql, BoundSelect *out)
{
    if (!plainSelect(sql)) {
	return false;
    }
    out->text.clear();
    out->values.clear();
    out->types.clear();
    std::string op;           // the operator just before, if nothing else came after it
    size_t i = 0, n = sql.size(), copied = 0;
    while (i < n) {
	char ch = sql[i];
	if (ch == '\'' || ch == '"') {
	    size_t close = i + 1;
	    for (; close < n && !(sql[close] == ch && (close + 1 >= n || sql[close + 1] != ch)); close++) {
		close += sql[close] == ch ? 1 : 0;
	    }
	    i = close + 1;
	    op.clear();
	} else if (isalpha((unsigned char) ch) || ch == '_') {
	    while (i < n && (isalnum((unsigned char) sql[i]) || sql[i] == '_' || sql[i] == '$')) {
		i++;
	    }
	    op.clear();
	} else if (isdigit((unsigned char) ch)) {
	    size_t end = i;
	    while (end < n && isdigit((unsigned char) sql[end])) {
		end++;
	    }
	    bool whole = end >= n || !(isalnum((unsigned char) sql[end]) || sql[end] == '_'
				      || sql[end] == '.' || sql[end] == '$');
	    bool compared = op == "=" || op == "<>" || op == "!=" || op == "<" || op == ">"
			    || op == "<=" || op == ">=";
	    std::string digits = sql.substr(i, end - i);
	    size_t lead = digits.find_first_not_of('0');
	    std::string value = lead == std::string::npos ? "0" : digits.substr(lead);
	    bool fits = value.size() < 19 || (value.size() == 19 && value <= "9223372036854775807");
	    if (whole && compared && fits) {
		out->text += sql.substr(copied, i - copied) + "$" + std::to_string(out->values.size() + 1);
		copied = end;
		bool four = value.size() < 10 || (value.size() == 10 && value <= "2147483647");
		out->values.push_back(value);
		out->types.push_back(four ? 23 : 20);
	    }
	    i = end;
	    op.clear();
	} else if (isspace((unsigned char) ch)) {
	    i++;
	} else {
	    // Operator characters run together into one operator.
	    if (strchr("+-*/<>=~!@#%^&|`?", ch) == nullptr) {
		op.clear();
	    } else {
		op += ch;
	    }
	    i++;
	}
    }
    if (out->values.empty()) {
	return false;
    }
    out->text += sql.substr(copied);
    return true;
}
