#define _GNU_SOURCE
#include <stowage.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define STOWAGE_DEFAULT_ROOT "/var/lib/stowage"
/* Storing replaces a key's file by rename, which needs write access to the
 * root only: the daemon's user and the processes of its group that ask for
 * pauses may store; anyone may read, as the flag files are 0644. */
#define STOWAGE_ROOT_MODE 0775

static const char* stowageRoot(void) {
    const char* root = getenv("STOWAGE_DIR");
    return (root != NULL && root[0] != '\0') ? root : STOWAGE_DEFAULT_ROOT;
}

/* Only plain names: no separator, no dot, so a key can never leave the root
 * nor collide with the temporary files, which start with a dot. */
static int validKey(const char* key) {
    if (key == NULL || key[0] == '\0') {
        return 0;
    }
    size_t n = 0;
    for (const char* p = key; *p != '\0'; ++p, ++n) {
        char c = *p;
        int ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || n >= STOWAGE_MAX_KEY_LENGTH) {
            return 0;
        }
    }
    return 1;
}

static int keyPath(char* out, size_t size, const char* root, const char* key) {
    int n = snprintf(out, size, "%s/%s", root, key);
    return n > 0 && (size_t)n < size;
}

int32_t retrieveFlag(const char* key, int32_t option) {
    (void)option;
    if (!validKey(key)) {
        return 0;
    }
    char path[PATH_MAX];
    if (!keyPath(path, sizeof path, stowageRoot(), key)) {
        return 0;
    }
    /* Whatever sits at the path is opened without following a link, without
     * waiting for a FIFO's writer and without taking a terminal, so that the
     * caller's thread never blocks here; only a regular file holds a flag. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    char text[32];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX ||
        (*end != '\0' && *end != '\n')) {
        return 0;
    }
    return (int32_t)value;
}

static int writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

static int syncDirectory(const char* root) {
    int dfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    int rc = fsync(dfd);
    close(dfd);
    return rc;
}

/* Creates a missing root (one level) with STOWAGE_ROOT_MODE whatever the
 * caller's umask, so that who stores first does not decide who may store
 * later. An existing root keeps the mode it was given. */
static int makeRoot(const char* root) {
    if (mkdir(root, STOWAGE_ROOT_MODE) != 0) {
        return errno == EEXIST ? 0 : -1;
    }
    int dfd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    int rc = fchmod(dfd, STOWAGE_ROOT_MODE);
    close(dfd);
    return rc;
}

/* 0 when the key's path is free or holds a regular file. Anything else was
 * put there by someone other than the store and is left alone. Should one
 * appear after this check, the rename below replaces a FIFO or a link itself
 * (never what it leads to) and fails on a directory: nothing is written
 * through it. */
static int keyPathTakesAFlag(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int32_t storeFlag(const char* key, int32_t value, int32_t option) {
    if (!validKey(key) || (option != STOWAGE_VOLATILE && option != STOWAGE_DURABLE)) {
        errno = EINVAL;
        return -1;
    }
    const char* root = stowageRoot();
    char path[PATH_MAX];
    char tmp[PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.XXXXXX", root, key);
    if (!keyPath(path, sizeof path, root, key) || n <= 0 || (size_t)n >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (makeRoot(root) != 0 || keyPathTakesAFlag(path) != 0) {
        return -1;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[16];
    int len = snprintf(text, sizeof text, "%d\n", (int)value);
    int rc = writeAll(fd, text, (size_t)len);
    if (rc == 0 && fchmod(fd, 0644) != 0) {
        rc = -1;
    }
    if (rc == 0 && option == STOWAGE_DURABLE && fsync(fd) != 0) {
        rc = -1;
    }
    if (close(fd) != 0) {
        rc = -1;
    }
    if (rc == 0 && rename(tmp, path) != 0) {
        rc = -1;
    }
    if (rc != 0) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    if (option == STOWAGE_DURABLE && syncDirectory(root) != 0) {
        return -1;
    }
    return 0;
}
