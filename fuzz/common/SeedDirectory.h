#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The directory a seed generator writes its target's inputs into, one file a
// case, named last on its command line.
class SeedDirectory {
  public:
    explicit SeedDirectory(std::string dir);

    // The directory of `PROGRAM [INPUT...] DIR`, where `inputs` names the
    // arguments before DIR; prints the usage and gives none if the count is
    // off.
    static std::optional<SeedDirectory> fromArguments(int argc, char** argv,
                                                      const std::vector<const char*>& inputs = {});

    // Writes `input` to the file `name`; false, with the reason on stderr,
    // if it could not. A failure is remembered for exitStatus().
    bool write(const std::string& name, const std::vector<uint8_t>& input);

    // 0 once every file is written, 1 if any was not.
    int exitStatus() const { return allWritten ? 0 : 1; }

    // What main returns when fromArguments gave no directory.
    static constexpr int kUsageStatus = 2;

  private:
    std::string directory;
    bool allWritten = true;
};
