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

#endif // SELECTTEXT_H
