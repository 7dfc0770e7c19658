/* Flag store: small named integers shared between processes.
 *
 * One file per key under a root directory: $STOWAGE_DIR when set, otherwise
 * /var/lib/stowage. Keys are 1 to 64 characters from [A-Za-z0-9_]; any other
 * key never touches the file system (it reads 0 and is refused on store).
 * A value is stored as decimal text and replaced atomically (temporary file,
 * then rename), so a reader never sees half a value.
 *
 * The last argument of both calls is the durability option:
 *   STOWAGE_VOLATILE (0)  the value only has to be seen by other processes;
 *   STOWAGE_DURABLE  (1)  the value must also survive a power cut: a store
 *                         syncs the file and the directory before it returns,
 *                         a retrieve reads it the same way (the option makes
 *                         no difference to what a read returns).
 * Both options address the same value: a key has one value whatever option
 * it was stored or is read with.
 */
#ifndef STOWAGE_H
#define STOWAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STOWAGE_VOLATILE 0
#define STOWAGE_DURABLE 1
#define STOWAGE_MAX_KEY_LENGTH 64

/* The stored value of `key`; 0 when the key is unset, unreadable, not a
 * valid key, or when its path holds anything but a regular file (links are
 * not followed, and the call never waits on a FIFO). */
__attribute__((visibility("default"))) int32_t retrieveFlag(const char* key, int32_t option);

/* Stores `value` under `key`. 0 on success, -1 when the key is not valid, the
 * option is unknown or the value could not be written; errno then says why,
 * EEXIST meaning that something other than a regular file (a directory, a
 * FIFO, a symbolic link) is at the key's path: it is neither replaced nor
 * written through. A missing root directory is created with mode 0775. */
__attribute__((visibility("default"))) int32_t storeFlag(const char* key, int32_t value,
                                                         int32_t option);

#ifdef __cplusplus
}
#endif

#endif
