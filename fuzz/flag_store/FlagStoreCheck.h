#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input through the flag store's library calls, with keys, values
// and options from the input, on a store of its own (see StoreSandbox.h).
//
// Rules: a key of 1 to 64 letters, digits and underscores is stored with
// option 0 or 1 and reads back as stored, with either option; every other
// key or option is refused on store and reads 0. The store's fixtures, a
// symbolic link to a value outside the root, a dangling symbolic link, a
// FIFO and a directory, read 0 and are refused on store (errno EEXIST), and
// stay as they are. After the calls, nothing outside the root has been
// created, changed or removed, and the root holds the fixtures and one file
// per stored key, no temporary file.
//
// Input format: records of
//   [call u8][key length u8][key bytes][value i32 big-endian]
// call bit 0: 1 store, 0 retrieve; bits 1-2: the option, 0 to 3 (2 and 3
// are not options). The key is the bytes up to the first zero byte. The
// last record may be short: missing bytes read 0.
class FlagStoreCheck {
  public:
    enum Call : uint8_t { kRetrieve = 0, kStore = 1 };

    static void appendCall(std::vector<uint8_t>* input, Call call, int32_t option,
                           const std::string& key, int32_t value);

    // An empty string when every rule held; else what went wrong.
    static std::string run(const uint8_t* data, size_t size);
};
