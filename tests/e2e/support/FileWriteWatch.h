#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tembro::test {

// Counts the completed writes of each file in one directory from the moment
// the watch is made: a file closed after writing, or one renamed into place
// (how a value replaced atomically arrives). Counts are exact whatever the
// timing, since the kernel queues every event in order.
class FileWriteWatch {
  public:
    explicit FileWriteWatch(const std::string& directory);
    ~FileWriteWatch();

    FileWriteWatch(const FileWriteWatch&) = delete;
    FileWriteWatch& operator=(const FileWriteWatch&) = delete;

    // False when the directory could not be watched.
    bool ok() const { return watch_ >= 0; }
    // Writes of `name` completed before this call.
    size_t writes(const std::string& name);

  private:
    void collect();

    int fd_ = -1;
    int watch_ = -1;
    std::map<std::string, size_t> writes_;
};

}  // namespace tembro::test
