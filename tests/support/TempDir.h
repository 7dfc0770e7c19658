#pragma once

#include <string>

namespace tembro::test {

// A fresh directory under /tmp (short paths: unix socket paths are limited
// to 107 characters), removed with its contents when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tembro");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// mkdir -p; true when the directory exists afterwards.
bool makeDirs(const std::string& path);
// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);
// Removes a file or a directory tree; missing paths are fine.
void removeTree(const std::string& path);

}  // namespace tembro::test
