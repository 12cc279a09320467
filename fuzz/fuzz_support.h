// fuzz_support.h --
//
//	What the fuzz targets share: a check that fails as loudly as a crash
//	(so that libFuzzer keeps the input), and a private temp directory
//	that goes, with the files in it, when the target exits.

#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#define CHECK(cond)							\
    do {								\
	if (!(cond)) {							\
	    std::fprintf(stderr, "check failed: %s (%s line %d)\n", #cond, \
			 __FILE__, __LINE__);				\
	    std::abort();						\
	}								\
    } while (0)

// TempDir --
//	A fresh directory /tmp/PREFIXxxxxxx: short enough for a UNIX
//	socket's path.  Holds files only; they and the directory are removed
//	when the object goes, at exit for a static one.
class TempDir {
  public:
    explicit TempDir(const char *prefix)
    {
	std::string name = std::string("/tmp/") + prefix + "XXXXXX";
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back('\0');
	CHECK(mkdtemp(buf.data()) != nullptr);
	path_ = buf.data();
    }
    ~TempDir()
    {
	clear();
	rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // clear --
    //	Removes every file in the directory.
    void clear() const
    {
	DIR *d = opendir(path_.c_str());
	CHECK(d != nullptr);
	while (struct dirent *e = readdir(d)) {
	    if (e->d_name[0] != '.') {
		unlink(file(e->d_name).c_str());
	    }
	}
	closedir(d);
    }

  private:
    std::string path_;
};

#endif
