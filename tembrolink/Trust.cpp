/*
 * Accepts a directory or daemon socket by its type and owner, who must be root, this process's
 * effective user or the daemon's user.
 */
#include "tembrolink/Trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/ClientTable.h"

bool Trust::trustedOwner(uid_t uid) {
    if (uid == 0 || uid == geteuid()) {
        return true;
    }
    passwd entry{};
    passwd* found = nullptr;
    char storage[1024];
    return getpwnam_r(tembro::kDaemonUserName, &entry, storage, sizeof storage, &found) == 0 &&
           found != nullptr && found->pw_uid == uid;
}

int Trust::checkDirectory(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        return -errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return -ENOTDIR;
    }
    if (!trustedOwner(st.st_uid)) {
        return -EPERM;
    }
    // World-writable needs the sticky bit: mode 1777 passes, 0777 does not.
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return -EPERM;
    }
    return 0;
}

int Trust::checkDaemonSocket(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket gives -EPERM.
    if (lstat(path.c_str(), &st) != 0) {
        return -errno;
    }
    return S_ISSOCK(st.st_mode) && trustedOwner(st.st_uid) ? 0 : -EPERM;
}
