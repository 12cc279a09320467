// transfer.cpp --
//
//	Data in and out of a database through the protocol: dumps as
//	statements that rebuild the tables, views and indexes, and CSV
//	imports.  Everything goes through one connection's queries, so each
//	request and each row must fit one packet: values that don't, or that
//	a text can't carry (a NUL, a blob), are asked for as hex, in parts
//	when they are long, and written back as literals of their own kind.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "msql.h"
#include "msql_proto.h"
#include "msqlsh.h"

const char dumpHeader[] = "-- msqlsh dump";
const char dumpTrailer[] = "-- msqlsh dump complete";

namespace {

double
now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

namespace {

// The progress line on the terminal, if one is showing.
Progress *showing = nullptr;

} // namespace

void
clearProgress()
{
    if (showing) {
	std::cerr << "\r" << std::string(72, ' ') << "\r" << std::flush;
	showing->shown = 0;
	showing = nullptr;
    }
}

Progress::Progress(const std::string &w, const std::string &u) : what(w), unit(u), started(now()), on(isatty(2)) {}

void
Progress::tick(long moreRows)
{
    rows += moreRows;
    double t = now();
    if (!on || t - shown < 0.25) {
	return;
    }
    shown = t;
    showing = this;
    char line[200];
    std::string tables = what.rfind("dump", 0) == 0 ? std::to_string(items) + " tables, " : "";
    snprintf(line, sizeof line, "\rmsqlsh: %s: %s%ld %s, %.0f %s/s ", what.c_str(), tables.c_str(), rows,
	     unit.c_str(), rows / std::max(t - started, 1e-3), unit.c_str());
    std::cerr << line << std::flush;
}

void
Progress::done()
{
    if (showing == this) {
	clearProgress();
    }
}

namespace {

enum Engine { OTHER, SQLITE, POSTGRES };

// The engine behind the server, from its greeting.
Engine
serverEngine()
{
    std::string info = msqlGetServerInfo() ? msqlGetServerInfo() : "";
    if (info.find(" on SQLite") != std::string::npos) {
	return SQLITE;
    }
    if (info.find(" on PostgreSQL") != std::string::npos) {
	return POSTGRES;
    }
    return OTHER;
}

const char *
engineName(Engine e)
{
    return e == SQLITE ? "SQLite" : e == POSTGRES ? "PostgreSQL" : "another engine";
}

// Words that either engine reads as SQL rather than as a name.
const std::set<std::string> keywords = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyse", "analyze", "and", "any",
    "array", "as", "asc", "asymmetric", "attach", "authorization", "autoincrement", "before", "begin",
    "between", "binary", "both", "by", "cascade", "case", "cast", "check", "collate", "collation",
    "column", "commit", "concurrently", "conflict", "constraint", "create", "cross", "current",
    "current_catalog", "current_date", "current_role", "current_schema", "current_time",
    "current_timestamp", "current_user", "database", "default", "deferrable", "deferred", "delete",
    "desc", "detach", "distinct", "do", "drop", "each", "else", "end", "escape", "except", "exclude",
    "exclusive", "exists", "explain", "fail", "false", "fetch", "filter", "first", "following", "for",
    "foreign", "freeze", "from", "full", "generated", "glob", "grant", "group", "groups", "having",
    "if", "ignore", "ilike", "immediate", "in", "index", "indexed", "initially", "inner", "insert",
    "instead", "intersect", "into", "is", "isnull", "join", "key", "last", "lateral", "leading",
    "left", "like", "limit", "localtime", "localtimestamp", "match", "materialized", "natural", "no",
    "not", "nothing", "notnull", "null", "nulls", "of", "offset", "on", "only", "or", "order",
    "others", "outer", "over", "overlaps", "partition", "placing", "plan", "pragma", "preceding",
    "primary", "query", "raise", "range", "recursive", "references", "regexp", "reindex", "release",
    "rename", "replace", "restrict", "returning", "right", "rollback", "row", "rows", "savepoint",
    "select", "session_user", "set", "similar", "some", "symmetric", "table", "tablesample", "temp",
    "temporary", "then", "ties", "to", "trailing", "transaction", "trigger", "true", "unbounded",
    "union", "unique", "update", "user", "using", "vacuum", "values", "variadic", "verbose", "view",
    "virtual", "when", "where", "window", "with", "without",
};

// quoteName --
//	A name as the dump writes it: bare where both engines read it back
//	as the same name (so that a dump of unquoted names stays as it was,
//	and PostgreSQL folds a name from SQLite as it folded the original),
//	else double-quoted.  On PostgreSQL a name with a capital letter was
//	made quoted and must stay so.
std::string
quoteName(const std::string &name, Engine e)
{
    bool bare = !name.empty() && (isalpha((unsigned char) name[0]) || name[0] == '_');
    std::string lower;
    for (unsigned char ch : name) {
	bare = bare && ch < 0x80 && (isalnum(ch) || ch == '_') && !(e != SQLITE && isupper(ch));
	lower += (char) tolower(ch);
    }
    if (bare && keywords.count(lower) == 0) {
	return name;
    }
    std::string out = "\"";
    for (char ch : name) {
	out += ch == '"' ? "\"\"" : std::string(1, ch);
    }
    return out + "\"";
}

// protocolText --
//	SQL text as an engine keeps it (a view's, an index's) in the form a
//	query sends it: a backslash inside a string literal doubled, since
//	the server reads a backslash there as an escape.  Names and comments
//	are passed over as the server passes over them.
std::string
protocolText(const std::string &sql)
{
    std::string out;
    size_t i = 0, n = sql.size();
    while (i < n) {
	char ch = sql[i];
	size_t e = i + 1;
	if ((ch == '-' && i + 1 < n && sql[i + 1] == '-') || (ch == '/' && i + 1 < n && sql[i + 1] == '*')) {
	    e = sql.find(ch == '-' ? "\n" : "*/", i + 2);
	    e = e == std::string::npos ? n : e + (ch == '-' ? 1 : 2);
	} else if (ch == '"' || ch == '`' || ch == '[') {
	    char close = ch == '[' ? ']' : ch;
	    e = sql.find(close, i + 1);
	    e = e == std::string::npos ? n : e + 1;
	} else if (ch == '\'') {
	    out += ch;
	    for (i++; i < n && sql[i] != '\''; i++) {
		out += sql[i] == '\\' ? "\\\\" : std::string(1, sql[i]);
	    }
	    // A doubled quote closes and reopens: the loop takes it again.
	    if (i < n) {
		out += '\'';
		i++;
	    }
	    continue;
	}
	out.append(sql, i, e - i);
	i = e;
    }
    return out;
}

// Runs a query and stores its result; nullptr after saying why (a
// result that stops partway is an error too).
m_result *
fetch(const std::string &sql, const std::string &where)
{
    if (msqlQuery(mon.sock, sql.c_str()) < 0) {
	reportError(where, libraryError());
	return nullptr;
    }
    msqlErrMsg[0] = 0;
    m_result *res = msqlStoreResult();
    if (res == nullptr) {
	reportError(where, msqlErrMsg[0] ? libraryError() : "the query returned no rows");
    }
    return res;
}

// The rows of a query, as texts (NULL as an empty one).
bool
fetchRows(const std::string &sql, const std::string &where, std::vector<std::vector<std::string>> *rows)
{
    m_result *res = fetch(sql, where);
    if (res == nullptr) {
	return false;
    }
    for (m_row r; (r = msqlFetchRow(res)) != nullptr;) {
	rows->emplace_back();
	for (int i = 0; i < res->numFields; i++) {
	    rows->back().emplace_back(r[i] ? r[i] : "");
	}
    }
    msqlFreeResult(res);
    return true;
}

std::string
textLiteral(const std::string &s)
{
    return sqlLiteral(s.c_str(), MSQL_CHAR_TYPE);
}

std::string
fromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
	out += (char) std::stoi(hex.substr(i, 2), nullptr, 16);
    }
    return out;
}

std::string
toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
	out += digits[ch >> 4];
	out += digits[ch & 15];
    }
    return out;
}

// A value as the dump carries it.
struct Value {
    enum Kind { NUL, NUMBER, TEXT, TEXT_NUL, BLOB } kind = NUL;
    std::string bytes;            // the number's text, or the value's bytes
    long longBytes = -1;          // too long for a row: its length, to be read in parts
};

// literal --
//	A value, or a part of it, as the engine it came from reads it back.
std::string
literal(Value::Kind kind, const std::string &bytes, Engine e)
{
    switch (kind) {
    case Value::NUL:
	return "NULL";
    case Value::NUMBER:
	return sqlLiteral(bytes.c_str(), MSQL_REAL_TYPE);
    case Value::TEXT:
	return textLiteral(bytes);
    case Value::TEXT_NUL:
	return "cast(x'" + toHex(bytes) + "' as text)";
    case Value::BLOB:
	return e == POSTGRES ? "decode('" + toHex(bytes) + "', 'hex')" : "x'" + toHex(bytes) + "'";
    }
    return "NULL";
}

struct Column {
    std::string name, quoted, declared;
    int type, length, flags;
    bool isBlob() const { return declared == "blob" || declared == "bytea"; }
};

// How long a row's form of one value may be before it is read in parts.
size_t
rowBudget(size_t columns, bool tight)
{
    return tight ? std::max<size_t>(64, 30000 / std::max<size_t>(columns, 1)) : 32000;
}

// selectItem --
//	What the dump asks for a column: on SQLite a tagged text ('t' a text,
//	'x' a text with a NUL as hex, 'b' a blob as hex, 'L' and the kind
//	and length of one too long for a row) or a number as it is; on
//	PostgreSQL the same for texts and bytea, other columns as they are.
std::string
selectItem(const Column &c, Engine e, size_t budget)
{
    const std::string q = c.quoted, b = std::to_string(budget);
    if (e == SQLITE) {
	const std::string len = "length(cast(" + q + " as blob))";
	return "case typeof(" + q + ") when 'blob' then case when " + len + " * 2 < " + b + " then 'b' || hex(" + q +
	       ") else 'Lb' || " + len + " end when 'text' then case when instr(" + q + ", char(0)) > 0 then case when " +
	       len + " * 2 < " + b + " then 'x' || hex(" + q + ") else 'Lx' || " + len + " end when " + len + " < " + b +
	       " then 't' || " + q + " else 'Lt' || " + len + " end else " + q + " end";
    }
    if (e == POSTGRES && c.declared == "bytea") {
	return "case when octet_length(" + q + ") * 2 < " + b + " then 'b' || encode(" + q + ", 'hex') else 'Lb' || octet_length(" +
	       q + ") end";
    }
    if (e == POSTGRES && (c.declared == "text" || c.declared == "character varying" || c.declared == "character")) {
	return "case when octet_length(" + q + ") < " + b + " then 't' || " + q + " else 'Lt' || octet_length(" + q + ") end";
    }
    return q;
}

// The value a tagged item carries.
Value
valueOf(const char *v, const Column &c, Engine e)
{
    Value out;
    if (v == nullptr) {
	return out;
    }
    std::string s = v;
    bool tagged = e == SQLITE || (e == POSTGRES && c.type == MSQL_CHAR_TYPE &&
				  (c.isBlob() || c.declared == "text" || c.declared == "character varying" ||
				   c.declared == "character"));
    if (!tagged || s.empty() || !strchr("btxL", s[0])) {
	// A number (its text never starts with a tag), or a value of a
	// type that only shows as text.
	// On SQLite an untagged value is a number, whatever the column is
	// declared (a column without a type keeps 5 as 5).
	out.kind = c.type == MSQL_CHAR_TYPE && e != SQLITE ? Value::TEXT : Value::NUMBER;
	out.bytes = s;
	if (out.kind == Value::NUMBER && sqlLiteral(v, MSQL_REAL_TYPE)[0] == '\'') {
	    out.kind = Value::TEXT;
	}
	return out;
    }
    char tag = s[0] == 'L' ? s[1] : s[0];
    out.kind = tag == 'b' ? Value::BLOB : tag == 'x' ? Value::TEXT_NUL : Value::TEXT;
    if (s[0] == 'L') {
	out.longBytes = atol(s.c_str() + 2);
    } else {
	out.bytes = tag == 't' ? s.substr(1) : fromHex(s.substr(1));
    }
    return out;
}

// The bytes of a long value, read in parts by its row's key.
bool
readLong(Value *v, const Column &c, const std::string &table, const std::string &keyCond, Engine e,
	 const std::string &where)
{
    const long part = 12000;
    for (long off = 1; off <= v->longBytes; off += part) {
	std::string item = e == SQLITE ? "hex(substr(cast(" + c.quoted + " as blob), " + std::to_string(off) + ", " +
					     std::to_string(part) + "))"
			   : v->kind == Value::BLOB
			       ? "encode(substring(" + c.quoted + " from " + std::to_string(off) + " for " +
				     std::to_string(part) + "), 'hex')"
			       : "encode(substring(convert_to(" + c.quoted + ", pg_client_encoding()) from " +
				     std::to_string(off) + " for " + std::to_string(part) + "), 'hex')";
	std::vector<std::vector<std::string>> rows;
	if (!fetchRows("select " + item + " from " + table + " where " + keyCond, where, &rows)) {
	    return false;
	}
	if (rows.size() != 1) {
	    reportError(where, "the row changed while it was read");
	    return false;
	}
	v->bytes += fromHex(rows[0][0]);
    }
    v->longBytes = -1;
    return true;
}

// Cuts a value into parts of at most n bytes, a text at a character
// boundary.
std::vector<std::string>
parts(const Value &v, size_t n)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < v.bytes.size()) {
	size_t len = std::min(n, v.bytes.size() - at);
	if (v.kind == Value::TEXT) {
	    while (len > 1 && at + len < v.bytes.size() && ((unsigned char) v.bytes[at + len] & 0xc0) == 0x80) {
		len--;
	    }
	}
	out.push_back(v.bytes.substr(at, len));
	at += len;
    }
    return out;
}

struct TableDump {
    std::string name, quoted;
    std::vector<Column> columns;
    std::vector<size_t> key;      // the key's columns, in order
};

// Writes the rows of a table, as multi-row inserts up to the packet's
// size; a row too long for one statement as an insert and appends by its
// key.  Returns false (after saying why) if a row can't be carried.
bool
dumpRows(const TableDump &t, Engine e, std::ostream &out, Progress *progress, const std::string &where)
{
    std::string cols, order;
    for (auto &c : t.columns) {
	cols += (cols.empty() ? "" : ", ") + c.quoted;
    }
    for (size_t k : t.key) {
	order += (order.empty() ? "" : ", ") + t.columns[k].quoted;
    }
    m_result *res = nullptr;
    for (bool tight : {false, true}) {
	std::string items;
	for (auto &c : t.columns) {
	    items += (items.empty() ? "" : ", ") + selectItem(c, e, rowBudget(t.columns.size(), tight));
	}
	// In key order where there is a key, so that two dumps of the same
	// rows are the same text whatever order the engine keeps them in.
	std::string q = "select " + items + " from " + t.quoted + (order.empty() ? "" : " order by " + order);
	if (msqlQuery(mon.sock, q.c_str()) >= 0) {
	    msqlErrMsg[0] = 0;
	    res = msqlStoreResult();
	}
	if (res != nullptr || tight || e == OTHER) {
	    break;
	}
	// A row too long for a packet: again, with each value's share of
	// a row smaller.
    }
    if (res == nullptr) {
	reportError(where, msqlErrMsg[0] ? libraryError() : "no rows came back");
	return false;
    }
    const std::string head = "insert into " + t.quoted + " values ";
    std::string batch;
    long rowNo = 0, inBatch = 0;
    auto flush = [&]() {
	if (!batch.empty()) {
	    out << head << batch << ";\n";
	    batch.clear();
	    progress->tick(inBatch);
	    inBatch = 0;
	}
    };
    bool ok = true;
    for (m_row r; ok && (r = msqlFetchRow(res)) != nullptr;) {
	rowNo++;
	std::vector<Value> values;
	for (size_t i = 0; i < t.columns.size(); i++) {
	    values.push_back(valueOf(r[i], t.columns[i], e));
	}
	std::string keyCond;
	for (size_t k : t.key) {
	    keyCond += (keyCond.empty() ? "" : " and ") + t.columns[k].quoted + " = " +
		       literal(values[k].kind, values[k].bytes, e);
	}
	std::string rowWhere = where + ", row " + std::to_string(rowNo);
	std::vector<std::string> lits;
	size_t len = head.size() + 4;
	for (size_t i = 0; i < values.size(); i++) {
	    if (values[i].longBytes >= 0 &&
		(keyCond.empty() || !readLong(&values[i], t.columns[i], t.quoted, keyCond, e, rowWhere))) {
		if (keyCond.empty()) {
		    reportError(rowWhere, "column " + t.columns[i].name + " holds " + std::to_string(values[i].longBytes) +
						  " bytes, more than a row can carry, and the table has no primary key to read it in parts by");
		}
		ok = false;
		break;
	    }
	    lits.push_back(literal(values[i].kind, values[i].bytes, e));
	    len += lits.back().size() + 2;
	}
	if (!ok) {
	    break;
	}
	std::string row = "(";
	if (len <= maxStatement) {
	    for (size_t i = 0; i < lits.size(); i++) {
		row += (i ? ", " : "") + lits[i];
	    }
	    row += ")";
	    if (head.size() + batch.size() + row.size() + 3 > maxStatement) {
		flush();
	    }
	    batch += (batch.empty() ? "" : ",\n") + row;
	    inBatch++;
	    continue;
	}
	// Too long for one statement: the longest values go in empty, then
	// in parts appended by the key.
	if (keyCond.empty() || keyCond.size() > maxStatement / 4) {
	    reportError(rowWhere, "the row is longer than one statement can carry, and the table has no primary key "
				  "(short enough) to append its values by");
	    ok = false;
	    break;
	}
	std::vector<size_t> byLength(lits.size());
	for (size_t i = 0; i < byLength.size(); i++) {
	    byLength[i] = i;
	}
	std::sort(byLength.begin(), byLength.end(), [&](size_t a, size_t b) { return lits[a].size() > lits[b].size(); });
	std::vector<size_t> later;
	for (size_t i : byLength) {
	    if (len <= maxStatement / 2) {
		break;
	    }
	    len -= lits[i].size();
	    Value empty = values[i];
	    empty.bytes.clear();
	    lits[i] = literal(empty.kind, "", e);
	    len += lits[i].size();
	    later.push_back(i);
	}
	for (size_t i = 0; i < lits.size(); i++) {
	    row += (i ? ", " : "") + lits[i];
	}
	flush();
	out << head << row << ");\n";
	for (size_t i : later) {
	    const Column &c = t.columns[i];
	    for (const std::string &p : parts(values[i], 8000)) {
		std::string add = c.quoted + " || " + literal(values[i].kind, p, e);
		if (values[i].kind == Value::BLOB && e == SQLITE) {
		    // SQLite's || makes a text of two blobs.
		    add = "cast(" + add + " as blob)";
		}
		out << "update " << t.quoted << " set " << c.quoted << " = " << add << " where " << keyCond << ";\n";
	    }
	}
	progress->tick(1);
    }
    msqlFreeResult(res);
    flush();
    return ok;
}

// The catalog's rows that a client may read of its own database.
struct Catalog {
    std::vector<std::pair<std::string, std::string>> views, indexes;   // name, statement
    std::map<std::string, std::map<std::string, std::string>> declared; // table, column: type
};

// The two columns of a query's rows, as pairs.
bool
readPairs(const std::string &sql, const std::string &where, std::vector<std::pair<std::string, std::string>> *out)
{
    std::vector<std::vector<std::string>> rows;
    if (!fetchRows(sql, where, &rows)) {
	return false;
    }
    for (auto &r : rows) {
	out->emplace_back(r[0], r[1]);
    }
    return true;
}

bool
readCatalog(Engine e, Catalog *cat, const std::string &where)
{
    std::vector<std::vector<std::string>> rows;
    if (e == SQLITE) {
	const std::string q = "select name, sql from sqlite_schema where sql is not null and type = ";
	return readPairs(q + "'view' order by rowid", where, &cat->views) &&
	       readPairs(q + "'index' order by rowid", where, &cat->indexes);
    }
    if (e == POSTGRES) {
	// Not the indexes of primary keys: the tables' own statements
	// make those.
	if (!readPairs("select viewname, 'create view ' || quote_ident(viewname) || ' as ' || definition from pg_views "
		       "where schemaname = 'public' order by quote_ident(viewname)::regclass::oid",
		       where, &cat->views) ||
	    !readPairs("select indexname, indexdef from pg_indexes i where schemaname = 'public' and not exists "
		       "(select 1 from pg_constraint c where c.contype = 'p' and c.conindid = "
		       "(quote_ident(i.indexname))::regclass::oid) order by (quote_ident(i.indexname))::regclass::oid",
		       where, &cat->indexes)) {
	    return false;
	}
	if (!fetchRows("select table_name, column_name, data_type from information_schema.columns "
		       "where table_schema = 'public'",
		       where, &rows)) {
	    return false;
	}
	for (auto &r : rows) {
	    cat->declared[r[0]][r[1]] = r[2];
	}
    }
    return true;
}

// The declared types of a SQLite table's columns, lower case.
bool
readDeclared(const std::string &table, Catalog *cat, const std::string &where)
{
    std::vector<std::vector<std::string>> rows;
    if (!fetchRows("select name, lower(type) from pragma_table_info(" + textLiteral(table) + ")", where, &rows)) {
	return false;
    }
    for (auto &r : rows) {
	cat->declared[table][r[0]] = r[1];
    }
    return true;
}

// findBinary --
//	Names the columns of a SQLite table, other than those declared
//	blob, that hold a blob or a text with a NUL byte somewhere: their
//	literals are SQLite's alone (PostgreSQL would read x'...' as bits).
bool
findBinary(const TableDump &t, std::vector<std::string> *otherEngine, const std::string &where)
{
    std::string items;
    for (const Column &c : t.columns) {
	items += (items.empty() ? "" : ", ") + std::string("max(typeof(") + c.quoted + ") = 'blob' or instr(" + c.quoted +
		 ", char(0)) > 0)";
    }
    std::vector<std::vector<std::string>> rows;
    if (!fetchRows("select " + items + " from " + t.quoted, where, &rows)) {
	return false;
    }
    for (size_t i = 0; !rows.empty() && i < t.columns.size(); i++) {
	if (rows[0][i] == "1" && !t.columns[i].isBlob()) {
	    otherEngine->push_back("column " + t.columns[i].name + " of table " + t.name + " (a blob or a NUL byte)");
	}
    }
    return true;
}

// dumpDatabase --
//	Writes database db as statements that rebuild it: create table from
//	the field descriptions, the rows, then the indexes and views as the
//	engine's catalog has them.  Returns false (after saying why) if a
//	request failed or something can't be carried.
bool
dumpDatabase(const std::string &db, std::ostream &out)
{
    if (msqlSelectDB(mon.sock, db.c_str()) < 0) {
	reportError(db, libraryError());
	return false;
    }
    const Engine e = serverEngine();
    // One snapshot for the whole dump, so that tables written by others
    // meanwhile come out as of one moment.
    bool snapshot = e != OTHER && runQuiet("begin", db);
    auto end = [&](bool ok) {
	if (snapshot) {
	    runQuiet(ok ? "commit" : "rollback", db);
	}
	return ok;
    };
    Catalog cat;
    if (!readCatalog(e, &cat, db)) {
	return end(false);
    }
    std::set<std::string> views;
    for (auto &v : cat.views) {
	views.insert(v.first);
    }
    m_result *tables = msqlListTables(mon.sock);
    if (tables == nullptr) {
	reportError(db, libraryError());
	return end(false);
    }
    std::vector<TableDump> dumps;
    for (m_row r; (r = msqlFetchRow(tables)) != nullptr;) {
	if (r[0] && views.count(r[0]) == 0) {
	    dumps.push_back({r[0], quoteName(r[0], e), {}, {}});
	}
    }
    msqlFreeResult(tables);
    std::vector<std::string> otherEngine;
    for (TableDump &t : dumps) {
	std::string where = db + ": table " + t.name;
	m_result *fl = msqlListFields(mon.sock, t.name.c_str());
	if (fl == nullptr) {
	    reportError(where, "can't be dumped: " + libraryError());
	    return end(false);
	}
	if (e == SQLITE && !readDeclared(t.name, &cat, where)) {
	    return end(false);
	}
	for (m_field *f; (f = msqlFetchField(fl)) != nullptr;) {
	    std::string name = f->name ? f->name : "";
	    t.columns.push_back({name, quoteName(name, e), cat.declared[t.name][name], f->type, f->length, f->flags});
	    if (f->flags & MSQL_FLAG_PRIMARY_KEY) {
		t.key.push_back(t.columns.size() - 1);
	    }
	    if (t.columns.back().isBlob()) {
		otherEngine.push_back("column " + name + " of table " + t.name + " (" + t.columns.back().declared + ")");
	    }
	}
	msqlFreeResult(fl);
	if (t.columns.empty()) {
	    reportError(where, "can't be dumped: the server describes no fields");
	    return end(false);
	}
	if (e == SQLITE && !findBinary(t, &otherEngine, where)) {
	    return end(false);
	}
	if (e == SQLITE) {
	    // PostgreSQL cuts longer names to this many bytes.
	    const size_t longestName = 63;
	    if (t.name.size() > longestName) {
		otherEngine.push_back("table " + t.name + " (a name longer than 63 bytes)");
	    }
	    for (const Column &c : t.columns) {
		if (c.name.size() > longestName) {
		    otherEngine.push_back("column " + c.name + " of table " + t.name + " (a name longer than 63 bytes)");
		}
	    }
	}
    }
    for (auto &v : cat.views) {
	otherEngine.push_back("view " + v.first);
    }
    for (auto &i : cat.indexes) {
	if (e == POSTGRES) {
	    otherEngine.push_back("index " + i.first);
	}
    }
    const char *other = e == SQLITE ? "PostgreSQL" : "SQLite";
    out << dumpHeader << " (" << (msqlGetServerInfo() ? msqlGetServerInfo() : "") << ")\n"
	<< "-- Restore with msqlsh -f (in one transaction) or msqlgate --load.\n";
    if (e == OTHER) {
	out << "-- The server's engine is not known: only tables and rows are here.\n";
    }
    if (!otherEngine.empty() && e != OTHER) {
	std::string list;
	for (auto &s : otherEngine) {
	    list += (list.empty() ? "" : ", ") + s;
	}
	out << "-- Made on " << engineName(e) << "; won't restore on " << other << " as it is: " << list << ".\n";
	std::cerr << "msqlsh: " << db << ": made on " << engineName(e) << "; won't restore on " << other
		  << " as it is: " << list << "\n";
    }
    Progress progress("dump " + db, "rows");
    for (TableDump &t : dumps) {
	std::string where = db + ": table " + t.name, key;
	out << "\ncreate table " << t.quoted << " (\n";
	for (size_t i = 0; i < t.columns.size(); i++) {
	    const Column &c = t.columns[i];
	    // A text keeps its declared length; a code the server isn't
	    // known to send is written as a text.
	    const char *named = c.type == MSQL_CHAR_TYPE ? nullptr : msqlTypeName(c.type);
	    std::string type = c.isBlob() ? c.declared
			       : named ? named
			       : c.length > 0 ? "char(" + std::to_string(c.length) + ")" : "text";
	    out << "    " << c.quoted << " " << type << ((c.flags & MSQL_FLAG_NOT_NULL) ? " not null" : "")
		<< (i + 1 < t.columns.size() || !t.key.empty() ? "," : "") << "\n";
	}
	for (size_t k : t.key) {
	    key += (key.empty() ? "" : ", ") + t.columns[k].quoted;
	}
	if (!key.empty()) {
	    out << "    primary key (" << key << ")\n";
	}
	out << ");\n";
	if (!dumpRows(t, e, out, &progress, where)) {
	    progress.done();
	    return end(false);
	}
	progress.items++;
    }
    progress.done();
    if (!cat.indexes.empty()) {
	out << "\n";
    }
    auto statement = [](std::string sql) {
	while (!sql.empty() && (sql.back() == ';' || isspace((unsigned char) sql.back()))) {
	    sql.pop_back();
	}
	return protocolText(sql) + ";\n";
    };
    for (auto &i : cat.indexes) {
	out << statement(i.second);
    }
    if (!cat.views.empty()) {
	out << "\n";
    }
    for (auto &v : cat.views) {
	out << statement(v.second);
    }
    out << "\n" << dumpTrailer << "\n";
    out.flush();
    if (!out.good()) {
	reportError(db, std::string("can't write the dump: ") + strerror(errno));
	return end(false);
    }
    return end(true);
}

} // namespace

// dump --
//	--dump DB (to standard output) or --dump-all DIR (DIR/NAME.sql for
//	every database, a file that exists kept unless --force).
int
dump(const std::string &what, const std::string &arg)
{
    if (!connectToServer()) {
	return failedStatus();
    }
    if (what == "dump") {
	return dumpDatabase(arg, std::cout) ? 0 : 1;
    }
    if (mkdir(arg.c_str(), 0700) < 0 && errno != EEXIST) {
	reportError("", "can't make " + arg + ": " + strerror(errno));
	return 1;
    }
    m_result *dbs = msqlListDBs(mon.sock);
    if (dbs == nullptr) {
	reportError("", libraryError());
	return 1;
    }
    std::vector<std::string> names;
    for (m_row r; (r = msqlFetchRow(dbs)) != nullptr;) {
	names.emplace_back(r[0] ? r[0] : "");
    }
    msqlFreeResult(dbs);
    for (const std::string &db : names) {
	std::string path = arg + "/" + db + ".sql";
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | (mon.force ? O_TRUNC : O_EXCL), 0600);
	if (fd < 0) {
	    reportError("", "can't write " + path + ": " + strerror(errno) +
				(errno == EEXIST ? " (--force overwrites it)" : ""));
	    return 1;
	}
	close(fd);
	std::ofstream out(path, std::ios::trunc);
	if (!out || !dumpDatabase(db, out)) {
	    if (!out) {
		reportError("", "can't write " + path + ": " + strerror(errno));
	    }
	    // Never a file that looks like a dump but isn't whole.
	    unlink(path.c_str());
	    return 1;
	}
	std::cerr << "msqlsh: " << db << " dumped to " << path << "\n";
    }
    return 0;
}

// ---------------------------------------------------------------------
// CSV import.

namespace {

// readRecord --
//	One CSV record (RFC 4180) from in; *lines counts the lines read.
//	Fields that were quoted are marked, so that an empty unquoted field
//	is NULL and "" an empty text.  Returns false at the end of input;
//	*err is set for a malformed record.
bool
readRecord(std::istream &in, std::vector<std::string> *fields, std::vector<bool> *quoted, int *lines,
	   std::string *err)
{
    fields->clear();
    quoted->clear();
    std::string line;
    if (!std::getline(in, line)) {
	return false;
    }
    ++*lines;
    std::string f;
    bool inQuotes = false, wasQuoted = false, afterQuote = false;
    for (size_t i = 0;; i++) {
	if (i == line.size() || (!inQuotes && line[i] == '\r' && i + 1 == line.size())) {
	    if (!inQuotes) {
		break;
	    }
	    // A quoted field goes on over the line break.
	    f += '\n';
	    if (!std::getline(in, line)) {
		*err = "a quoted field is never closed";
		return true;
	    }
	    ++*lines;
	    i = (size_t) -1;
	    continue;
	}
	char ch = line[i];
	if (inQuotes) {
	    if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
		f += '"';
		i++;
	    } else if (ch == '"') {
		inQuotes = false;
		afterQuote = true;
	    } else {
		f += ch;
	    }
	} else if (ch == ',') {
	    fields->push_back(f);
	    quoted->push_back(wasQuoted);
	    f.clear();
	    wasQuoted = afterQuote = false;
	} else if (afterQuote) {
	    *err = "text after a quoted field's closing quote";
	    return true;
	} else if (ch == '"') {
	    if (!f.empty()) {
		*err = "a quote inside an unquoted field";
		return true;
	    }
	    inQuotes = wasQuoted = true;
	} else {
	    f += ch;
	}
    }
    fields->push_back(f);
    quoted->push_back(wasQuoted);
    return true;
}

} // namespace

// importHeader --
//	Reads the CSV header of file and checks it against table's columns:
//	sets *head to the insert up to its values and *colTypes to each
//	field's column type.  False, reported, when it names no column of
//	the table or one twice.
static bool
importHeader(std::istream &in, const std::string &file, const std::string &table, Engine e,
	     std::string *headOut, std::vector<int> *colTypesOut, int *linesOut)
{
    m_result *fl = msqlListFields(mon.sock, table.c_str());
    if (fl == nullptr) {
	reportError(file, "table " + table + ": " + libraryError());
	return false;
    }
    std::map<std::string, int> types;
    for (m_field *f; (f = msqlFetchField(fl)) != nullptr;) {
	types[f->name ? f->name : ""] = f->type;
    }
    msqlFreeResult(fl);
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    std::string err;
    int &lines = *linesOut;
    if (!readRecord(in, &fields, &quoted, &lines, &err) || !err.empty()) {
	reportError(file + ":1", err.empty() ? "no header line naming the columns" : err);
	return false;
    }
    if (fields[0].rfind("\xef\xbb\xbf", 0) == 0) {
	fields[0].erase(0, 3);    // the byte-order mark some programs write
    }
    std::vector<int> &colTypes = *colTypesOut;
    std::string &head = *headOut;
    head = "insert into " + quoteName(table, e) + " (";
    std::set<std::string> seen;
    for (size_t i = 0; i < fields.size(); i++) {
	auto t = types.find(fields[i]);
	if (t == types.end() || !seen.insert(fields[i]).second) {
	    reportError(file + ":1", t == types.end() ? "table " + table + " has no column " + fields[i]
						      : "column " + fields[i] + " named twice");
	    return false;
	}
	colTypes.push_back(t->second);
	head += (i ? ", " : "") + quoteName(fields[i], e);
    }
    head += ") values ";
    return true;
}

bool
importCsv(const std::string &file, const std::string &table)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
	reportError("", "can't read " + file + ": " + strerror(errno));
	return false;
    }
    const Engine e = serverEngine();
    std::string head, err;
    std::vector<int> colTypes;
    int lines = 0;
    if (!importHeader(in, file, table, e, &head, &colTypes, &lines)) {
	return false;
    }
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    // Inside the run's transaction (-1), the import is part of it.
    if (!mon.single && !runQuiet("begin", file)) {
	return false;
    }
    // Rows go in many to a statement; a statement that fails is tried
    // again row by row, to name the line at fault.
    std::vector<std::pair<int, std::string>> batch;   // first line, row
    size_t batchBytes = 0;
    long count = 0;
    Progress progress("import " + file, "rows");
    auto send = [&]() -> bool {
	if (batch.empty()) {
	    return true;
	}
	std::string sql = head;
	for (size_t i = 0; i < batch.size(); i++) {
	    sql += (i ? ", " : "") + batch[i].second;
	}
	if (msqlQuery(mon.sock, sql.c_str()) < 0) {
	    std::string why = libraryError();
	    for (auto &row : batch) {
		if (msqlQuery(mon.sock, (head + row.second).c_str()) < 0) {
		    why = libraryError();
		    reportError(file + ":" + std::to_string(row.first), why);
		    return false;
		}
	    }
	    reportError(file, why);
	    return false;
	}
	count += batch.size();
	progress.tick(batch.size());
	batch.clear();
	batchBytes = 0;
	return true;
    };
    bool ok = true;
    for (;;) {
	int first = lines + 1;
	if (!readRecord(in, &fields, &quoted, &lines, &err)) {
	    break;
	}
	if (err.empty() && fields.size() != colTypes.size() &&
	    !(fields.size() == 1 && fields[0].empty() && !quoted[0])) {
	    err = std::to_string(fields.size()) + " fields where the header names " + std::to_string(colTypes.size());
	}
	if (!err.empty()) {
	    reportError(file + ":" + std::to_string(first), err);
	    ok = false;
	    break;
	}
	if (fields.size() != colTypes.size()) {
	    continue;             // an empty line (with one column, a NULL)
	}
	std::string row = "(";
	for (size_t i = 0; i < fields.size(); i++) {
	    row += (i ? ", " : "") + (fields[i].empty() && !quoted[i] ? std::string("NULL")
									: sqlLiteral(fields[i].c_str(), colTypes[i]));
	}
	row += ")";
	if (head.size() + row.size() > maxStatement) {
	    reportError(file + ":" + std::to_string(first), "the row is longer than one statement can carry");
	    ok = false;
	    break;
	}
	if (head.size() + batchBytes + row.size() + 2 > maxStatement && !(ok = send())) {
	    break;
	}
	batch.emplace_back(first, row);
	batchBytes += row.size() + 2;
    }
    ok = ok && send();
    progress.done();
    if (!ok || (!mon.single && !runQuiet("commit", file))) {
	if (!mon.single) {
	    runQuiet("rollback", file);
	}
	std::cerr << "msqlsh: " << file << ": nothing imported\n";
	return false;
    }
    std::cout << "imported " << count << (count == 1 ? " row" : " rows") << " into " << table << "\n";
    return true;
}
