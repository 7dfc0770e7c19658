#pragma once

#include <cstdio>
#include <string>

// Where `tembroclient capture -w FILE` writes. A capture holds what the
// daemon's monitor shows only to its group, so the file is made for its
// owner alone (mode 0600 whatever the umask), never through a symbolic link
// at the path, and an existing file is written over only when it is a
// regular file of this user's (it keeps its mode). Anything else at the
// path (a link, a directory, a FIFO or device, another user's file) is left
// as it is and refused.
class CaptureOutputFile {
  public:
    CaptureOutputFile() = default;
    ~CaptureOutputFile();

    CaptureOutputFile(const CaptureOutputFile&) = delete;
    CaptureOutputFile& operator=(const CaptureOutputFile&) = delete;

    // False with `error` set, one line: why nothing was written.
    bool open(const std::string& path, std::string& error);
    std::FILE* stream() const { return file; }

  private:
    std::FILE* file = nullptr;
};
