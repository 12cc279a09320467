// selectnames.h --
//
//	What an engine other than SQLite needs to read off a select's text
//	to answer it as SQLite does: its columns' names, its NULLs' order.

#ifndef SELECTTEXT_H
#define SELECTTEXT_H

#include <string>
#include <vector>

std::vector<std::string> selectNames(const std::string &sql);
std::string nullsOrderedFirst(const std::string &sql);
std::vector<std::string> leadingWords(const std::string &sql, int count);
bool plainSelect(const std::string &sql);
bool leavesSessionState(const std::string &sql);

// A plain select with its integer literals that follow a comparison taken
// out as parameters: text with $1, $2 ... in their places, each value's
// text, and each one's type as PostgreSQL would have read the literal
// (int4, else int8).
struct BoundSelect {
    std::string text;
    std::vector<std::string> values;
    std::vector<unsigned> types;
};
bool boundSelect(const std::string &sql, BoundSelect *out);

#endif // SELECTTEXT_H
