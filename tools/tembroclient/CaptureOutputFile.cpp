#include "tools/tembroclient/CaptureOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CaptureOutputFile::~CaptureOutputFile() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool CaptureOutputFile::open(const std::string& path, std::string& error) {
    // Without O_TRUNC: what is there is looked at before anything is lost.
    // O_NONBLOCK: a FIFO without a reader is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // ENXIO: a FIFO or socket nobody reads.
        error = "will not write " + path + ": " +
                (errno == ELOOP   ? "it is a symbolic link"
                 : errno == ENXIO ? "it is not a regular file"
                                  : std::strerror(errno));
        return false;
    }
    struct stat st;
    const char* refusal = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        refusal = "it belongs to another user";
    } else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        refusal = std::strerror(errno);
    }
    if (refusal == nullptr) {
        file = fdopen(fd, "wb");
        if (file != nullptr) {
            return true;
        }
        refusal = std::strerror(errno);
    }
    ::close(fd);
    error = "will not write " + path + ": " + refusal;
    return false;
}
