#pragma once

#include <sys/types.h>

// Who may use the daemon's monitor socket: root, the daemon's own user, and
// every process that holds the client group (tembro::kClientGroupName), as
// its primary group or as a supplementary one.
//
// A peer is judged from the connecting process itself, as the kernel took
// its credentials when it connected (SO_PEERCRED, SO_PEERGROUPS), never from
// the user database: a process that has dropped the group is refused, one
// that was given it is admitted, whatever the database says of its user.
// That also holds in a private user namespace such as the service unit's
// (PrivateUsers=yes), where every user but root and the daemon's shows as
// the overflow user: the unit's group is mapped there, so a peer that holds
// it is still seen to.
//
// A kernel that cannot tell a peer's supplementary groups (SO_PEERGROUPS
// came with Linux 4.13) leaves the primary group alone to count.
class PeerAccess {
  public:
    static constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

    // `group`: the group whose members are admitted; kNoGroup for none.
    PeerAccess(uid_t daemonUser, gid_t group) : daemonUser(daemonUser), admittedGroup(group) {}
    // This process's effective user, and the client group if the system
    // has one.
    static PeerAccess ofThisProcess();

    gid_t group() const { return admittedGroup; }
    // Whether the process at the other end of the connected unix socket
    // `fd` may be served.
    bool admits(int fd) const;

  private:
    bool holdsGroup(int fd, gid_t primary) const;

    uid_t daemonUser;
    gid_t admittedGroup;
};
