// sqltext.h --
//
//	The rewriting of the clients' SQL text that SQLite needs.

#ifndef SQLTEXT_H
#define SQLTEXT_H

#include <string>

std::string translateLiterals(const std::string &sql);

#endif // SQLTEXT_H
