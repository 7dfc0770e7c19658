/*
 * Replays an input as a series of storeFlag and retrieveFlag calls and compares each result with a
 * map of what should be stored. The root is cleared first, so every input starts from an empty map
 * and the fixtures alone. After the last call it also checks that nothing outside the root changed
 * and that the root holds exactly the expected files. appendCall writes the record format that run
 * reads.
 */
#include "fuzz/flag_store/FlagStoreCheck.h"

#include <cerrno>
#include <iterator>
#include <map>

#include <stowage.h>
#include "fuzz/flag_store/StoreSandbox.h"

namespace {

StoreSandbox& sandbox() {
    // Made once per process and removed at its exit.
    static StoreSandbox store;
    return store;
}

bool validKey(const std::string& key) {
    if (key.empty() || key.size() > STOWAGE_MAX_KEY_LENGTH) {
        return false;
    }
    for (char c : key) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Reads records of the input; bytes past its end read 0.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool done() const { return pos >= size; }
    // The position moves on even past the end, so a truncated last record is completed with zeros
    // and the loop in run still ends.
    uint8_t byte() { return pos < size ? data[pos++] : (pos++, 0); }

  private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

}  // namespace

void FlagStoreCheck::appendCall(std::vector<uint8_t>* input, Call call, int32_t option,
                                const std::string& key, int32_t value) {
    // The option sits in bits 1 and 2, beside the call: option 2 adds 4 to the byte. run undoes
    // this with a shift and a mask.
    input->push_back(static_cast<uint8_t>(call | (option & 3) << 1));
    // One byte holds the length, so a key may have at most 255 bytes.
    input->push_back(static_cast<uint8_t>(key.size()));
    input->insert(input->end(), key.begin(), key.end());
    // Shifting is done on the unsigned form, high byte first: -2 is written as FF FF FF FE.
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) {
        input->push_back(static_cast<uint8_t>(bits >> shift));
    }
}

std::string FlagStoreCheck::run(const uint8_t* data, size_t size) {
    StoreSandbox& store = sandbox();
    if (!store.failure().empty()) {
        return "set-up: " + store.failure();
    }
    store.clearRoot();
    std::map<std::string, int32_t> stored;

    Reader in(data, size);
    while (!in.done()) {
        const uint8_t call = in.byte();
        const int32_t option = (call >> 1) & 3;
        std::string bytes(in.byte(), '\0');
        for (char& c : bytes) {
            c = static_cast<char>(in.byte());
        }
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            bits = bits << 8 | in.byte();
        }
        const int32_t value = static_cast<int32_t>(bits);
        // What a C caller passes: the bytes up to the first zero.
        const std::string key = bytes.c_str();
        const bool flag = validKey(key) && !StoreSandbox::isFixture(key);

        if (call & kStore) {
            // Cleared so that an EEXIST left by an earlier call cannot pass for this one's reason.
            errno = 0;
            const int32_t rc = storeFlag(key.c_str(), value, option);
            const bool accepted = flag && (option == STOWAGE_VOLATILE || option == STOWAGE_DURABLE);
            if (rc != (accepted ? 0 : -1)) {
                return "storing \"" + key + "\" with option " + std::to_string(option) + " gave " +
                       std::to_string(rc);
            }
            if (accepted) {
                // The map ignores the option: a later store of the same key replaces the value,
                // whether volatile or durable. Only a refusal caused by the fixture alone has its
                // errno checked, since a bad key or option may be refused for another reason.
                stored[key] = value;
            } else if (validKey(key) && !flag && errno != EEXIST &&
                       (option == STOWAGE_VOLATILE || option == STOWAGE_DURABLE)) {
                return "storing over the fixture \"" + key + "\" was refused with errno " +
                       std::to_string(errno) + ", not EEXIST";
            }
        } else {
            const auto it = stored.find(key);
            // A key that was never stored, is invalid or names a fixture should read 0, whatever
            // option is passed.
            const int32_t expected = it != stored.end() ? it->second : 0;
            const int32_t got = retrieveFlag(key.c_str(), option);
            if (got != expected) {
                return "\"" + key + "\" read " + std::to_string(got) + ", not " +
                       std::to_string(expected);
            }
        }
    }

    std::string changed = store.outsideChanges();
    if (!changed.empty()) {
        return changed;
    }
    std::set<std::string> expected(std::begin(StoreSandbox::kFixtures),
                                   std::end(StoreSandbox::kFixtures));
    // Repeated stores of a key count as one file, and a refused store adds none, so a leftover
    // file of any other name shows up as a difference.
    for (const auto& entry : stored) {
        expected.insert(entry.first);
    }
    if (store.rootEntries() != expected) {
        return "the root holds other files than the fixtures and one per stored key";
    }
    return "";
}
