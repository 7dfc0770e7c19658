#pragma once

#include <string>

// A fresh directory under /tmp (short, for socket paths), removed with its
// contents at the end of the test.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};
