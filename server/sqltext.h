// sqltext.h --
//
//	The rewriting of the clients' SQL text that the engines need, and the
//	text the engines send values as.  Pure functions: no engine is called.

#ifndef SQLTEXT_H
#define SQLTEXT_H

#include <stddef.h>

#include <string>
#include <vector>

std::string translateLiterals(const std::string &sql);

// The longest text realTextTo writes, its terminating zero included.
enum { REAL_TEXT_SIZE = 32 };
// The text a real value is sent as: the fewest digits that read back as
// the same double, laid out as "%!.15g" does ("3.0", "0.1", "1.0e+20").
std::string realText(double v);
// The same into buf (REAL_TEXT_SIZE bytes), zero-terminated; returns its
// length.
size_t realTextTo(double v, char *buf);

// The longest decimal of an unsigned 64-bit integer.
enum { DECIMAL_TEXT_SIZE = 20 };
// The decimal of u into buf (DECIMAL_TEXT_SIZE bytes), not terminated;
// returns its length.
size_t decimalTo(unsigned long long u, char *buf);

// The statements of a file, split at the semicolons outside literals
// (written the clients' way), quoted names and comments; each without
// its semicolon and the blanks around it.  Empty ones are dropped.
std::vector<std::string> splitStatements(const std::string &text);

enum SqlDialect { DIALECT_SQLITE, DIALECT_POSTGRESQL };
// A create table or alter table ... add statement (literals in the
// engines' form, a quote doubled) with its column types made to behave
// alike on every engine; any other statement comes back unchanged.
std::string rewriteColumnTypes(const std::string &sql, SqlDialect d);

#endif // SQLTEXT_H
