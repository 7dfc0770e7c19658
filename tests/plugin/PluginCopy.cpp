/*
 * Loads the built plug-in as a private instance and looks up its functions and its table by name.
 * The constructor copies the library to a temporary file, opens that copy, removes the file and
 * then resolves each symbol. Any failure leaves the handle null and a message in loadError, so
 * callers check loaded() before they use a pointer.
 */
#include "tests/plugin/PluginCopy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Copies the built library to a file of its own, so that the dynamic loader
// maps a new instance instead of handing back the one already loaded.
bool copyToFreshFile(const std::string& from, std::string* to, std::string* error) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        *error = "cannot read " + from;
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the copy would land in the root
    // directory.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/retrobarspectrum-test-XXXXXX";
    // mkstemp creates the file and overwrites the six X in place, so afterwards `pattern` is the
    // real path.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *error = "cannot create a copy in " + pattern;
        return false;
    }
    size_t done = 0;
    // A write may take only part of the data, so it is repeated from where it stopped. An error
    // just ends the loop; the size comparison after it detects the short copy and removes the
    // file.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != bytes.size()) {
        unlink(pattern.c_str());
        *error = "cannot write " + pattern;
        return false;
    }
    *to = pattern;
    return true;
}

}  // namespace

std::string PluginCopy::builtPath() {
    return std::string(TEMBRO_TEST_LIB_DIR) + "/libretrobarspectrum.so";
}

// Serves functions and the binMapping table alike, as dlsym returns a plain address for both. The
// type of `target` is taken on trust: a signature that does not match the library goes unnoticed
// here.
template <typename T>
bool PluginCopy::resolve(const char* name, T* target) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        loadError = std::string("missing symbol ") + name;
        return false;
    }
    *target = reinterpret_cast<T>(symbol);
    return true;
}

PluginCopy::PluginCopy() {
    std::string copy;
    if (!copyToFreshFile(builtPath(), &copy, &loadError)) {
        return;
    }
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the symbols of one copy out of the lookups of libraries loaded later.
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Once mapped the file is no longer needed.
    unlink(copy.c_str());
    if (handle == nullptr) {
        const char* why = dlerror();
        loadError = why != nullptr ? why : "dlopen failed";
        return;
    }
    // The helpers have C++ linkage, so they are looked up under their mangled names, which encode
    // the parameter types; a changed signature needs a new name here. The chain stops at the first
    // missing symbol, and that is the one loadError names.
    const bool complete =
        resolve("registerPlugin", &registerPlugin) && resolve("initPlugin", &initPlugin) &&
        resolve("getPluginFrame", &getPluginFrame) && resolve("pluginCleanup", &pluginCleanup) &&
        resolve("_Z13getPanelForIdi", &getPanelForId) &&
        resolve("_Z18compPanelYPositionRKiS0_", &compPanelYPosition) &&
        resolve("_Z18getSlicePercentageiib", &getSlicePercentage) &&
        resolve("_Z15addToRunningMaxiii", &addToRunningMax) &&
        resolve("_Z21getColorForPanelSliceiPiS_S_", &getColorForPanelSlice) &&
        resolve("binMapping", &binMapping);
    // An incomplete library is closed again, so loaded() is true only when every pointer has been
    // set.
    if (!complete) {
        dlclose(handle);
        handle = nullptr;
    }
}

// Unmapping the library invalidates the pointers taken from it, so none may be called after this
// object is gone.
PluginCopy::~PluginCopy() {
    if (handle != nullptr) {
        dlclose(handle);
    }
}
