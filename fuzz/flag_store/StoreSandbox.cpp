/*
 * Builds a throwaway directory tree with a store root and a sibling directory, then inspects it to
 * tell whether calls on the store strayed. The constructor points STOWAGE_DIR at the root only
 * once the fixtures stand; the destructor takes the tree apart from the leaves up. In between,
 * clearRoot resets the root, and outsideChanges compares names, file types and contents with what
 * was planted. The helpers report a failed system call as an empty or zero result.
 */
#include "fuzz/flag_store/StoreSandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kValueFile = "value";
constexpr const char* kNowhere = "planted";

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(d);
    }
    return names;
}

// O_NOFOLLOW makes the open fail when a link has taken the file's place, so the result is empty
// and differs from kOutsideValue.
std::string readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    char text[64];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

bool writeFile(const std::string& path, const char* text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const size_t n = std::strlen(text);
    const bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

std::string linkTarget(const std::string& path) {
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// lstat looks at the link itself, where stat would report what it points to; a missing name gives
// 0, which equals no S_IF type.
mode_t typeAt(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace

bool StoreSandbox::isFixture(const std::string& name) {
    for (const char* fixture : kFixtures) {
        if (name == fixture) {
            return true;
        }
    }
    return false;
}

StoreSandbox::StoreSandbox() {
    // A memory file system where there is one: the durable option syncs,
    // which on a disk would cost each call milliseconds.
    struct stat st;
    const std::string base =
        stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/tembro-fuzz-store-XXXXXX";
    // mkdtemp fills in the pattern in place, so top is copied afterwards; on failure top stays
    // empty, which tells the destructor to remove nothing.
    if (mkdtemp(pattern.data()) == nullptr) {
        setUpFailure = "no temporary directory under " + base;
        return;
    }
    top = pattern;
    root = top + "/store";
    outside = top + "/outside";
    // The chain stops at the first failure, and both directories must exist before anything is put
    // in them. Link targets resolve from the root, where the links lie, so ../outside/value means
    // top/outside/value.
    const bool made =
        mkdir(root.c_str(), 0775) == 0 && mkdir(outside.c_str(), 0755) == 0 &&
        writeFile(outside + "/" + kValueFile, kOutsideValue) &&
        symlink((std::string("../outside/") + kValueFile).c_str(), (root + "/LINK").c_str()) == 0 &&
        symlink((std::string("../outside/") + kNowhere).c_str(), (root + "/DANGLING").c_str()) ==
            0 &&
        mkfifo((root + "/FIFO").c_str(), 0644) == 0 && mkdir((root + "/DIR").c_str(), 0755) == 0;
    if (!made) {
        setUpFailure = "could not make the store's fixtures in " + top;
        return;
    }
    setenv("STOWAGE_DIR", root.c_str(), 1);
}

StoreSandbox::~StoreSandbox() {
    if (top.empty()) {
        return;
    }
    clearRoot();
    for (const char* name : {"LINK", "DANGLING", "FIFO"}) {
        unlink((root + "/" + name).c_str());
    }
    // rmdir takes only empty directories, hence contents go first and top last.
    rmdir((root + "/DIR").c_str());
    rmdir(root.c_str());
    for (const std::string& name : entries(outside)) {
        unlink((outside + "/" + name).c_str());
    }
    rmdir(outside.c_str());
    rmdir(top.c_str());
}

void StoreSandbox::clearRoot() {
    for (const std::string& name : entries(root)) {
        if (!isFixture(name)) {
            unlink((root + "/" + name).c_str());
        }
    }
}

std::set<std::string> StoreSandbox::rootEntries() const {
    return entries(root);
}

std::string StoreSandbox::outsideChanges() const {
    if (entries(top) != std::set<std::string>{"store", "outside"}) {
        return "something was created or removed beside the root";
    }
    // A write that followed DANGLING would create outside/planted, giving two names here instead
    // of one.
    if (entries(outside) != std::set<std::string>{kValueFile}) {
        return "something was created or removed in the directory beside the root";
    }
    if (readFile(outside + "/" + kValueFile) != kOutsideValue) {
        return "the value file outside the root was written through a link";
    }
    // Renaming a new file over LINK would leave a regular file here while the value outside still
    // read 42.
    if (typeAt(root + "/LINK") != S_IFLNK ||
        linkTarget(root + "/LINK") != std::string("../outside/") + kValueFile ||
        typeAt(root + "/DANGLING") != S_IFLNK || typeAt(root + "/FIFO") != S_IFIFO ||
        typeAt(root + "/DIR") != S_IFDIR || !entries(root + "/DIR").empty()) {
        return "a fixture that is not a flag was replaced or written into";
    }
    return "";
}
