// files.cpp --
//
//	Reading the files the server is given (a load file), for every
//	engine.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "msqlgate.h"

// readWholeFile --
//	Reads a file with the system calls themselves, so that a failure can
//	say why (missing, not permitted, a directory).  Returns true, or
//	false with *err set.
bool
readWholeFile(const std::string &path, std::string *text, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int readErrno = fd < 0 ? errno : 0;
    char buf[65536];
    while (readErrno == 0) {
	ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0) {
	    text->append(buf, (size_t) n);
	} else if (n == 0) {
	    break;
	} else if (errno != EINTR) {
	    readErrno = errno;
	}
    }
    if (fd >= 0) {
	close(fd);
    }
    if (readErrno != 0) {
	*err = "Can't read " + path + ": " + strerror(readErrno);
	return false;
    }
    return true;
}
