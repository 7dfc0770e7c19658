#pragma once

#include <sys/types.h>

#include <string>

// Whom a client process believes. The socket directory is shared with other
// users, so a socket or directory is only taken for the daemon's when it
// belongs to root, the daemon's user or this process's own user: anybody
// else may have put it there to read what the client sends.
class Trust {
  public:
    // Root, the daemon's user (tembro::kDaemonUserName) or this user.
    static bool trustedOwner(uid_t uid);
    // 0, or -EPERM for a directory of another owner or one that anybody may
    // write to without the sticky bit (anybody could replace the sockets in
    // it), or the negative errno of looking at it.
    static int checkDirectory(const std::string& dir);
    // 0 when `path` is a socket of a trusted owner, -EPERM when it is
    // something else, or the negative errno of looking at it (-ENOENT: the
    // daemon is not running).
    static int checkDaemonSocket(const std::string& path);
};
