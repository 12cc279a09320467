// sqltext.cpp --
//
//	Clients of this protocol write string literals the way its SQL
//	dialect does, with a backslash before a quote or a backslash inside
//	them; SQLite knows only the doubled quote.  Passing such a literal on
//	unchanged would let quoted input end the literal early and become
//	SQL, so literals are rewritten into SQLite's form first.  Nothing
//	outside string literals changes.

#include "sqltext.h"

// translateLiterals --
//	Returns sql with every single-quoted literal in SQLite's form: "\c"
//	becomes c (a quote doubled), "''" stays a quote.  Double-quoted,
//	backquoted and bracketed names and comments are copied as they are,
//	so that a quote inside them starts no literal.  An unterminated
//	literal or comment is copied unchanged for SQLite to refuse.
std::string
translateLiterals(const std::string &sql)
{
    std::string out;
    out.reserve(sql.size() + 16);
    size_t i = 0, n = sql.size();
    auto copyUntil = [&](const std::string &end) {
	size_t e = sql.find(end, i);
	size_t stop = e == std::string::npos ? n : e + end.size();
	out.append(sql, i, stop - i);
	i = stop;
    };
    while (i < n) {
	char ch = sql[i];
	if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
	    copyUntil("\n");
	} else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
	    copyUntil("*/");
	} else if (ch == '"' || ch == '`' || ch == '[') {
	    // A doubled closing quote inside a name is two steps of this loop.
	    out += ch;
	    i++;
	    copyUntil(ch == '[' ? "]" : std::string(1, ch));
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
