/* Command line of the flag store:
 *   stowage get KEY          prints the value (0 when unset)
 *   stowage set KEY VALUE    stores a signed 32-bit value durably
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stowage.h"

static int usage(void) {
    fprintf(stderr,
            "usage: stowage get KEY\n"
            "       stowage set KEY VALUE\n"
            "KEY: 1-%d characters from A-Z a-z 0-9 _; VALUE: signed 32-bit integer\n"
            "root directory: $STOWAGE_DIR, else /var/lib/stowage\n",
            STOWAGE_MAX_KEY_LENGTH);
    return 2;
}

static int keyOk(const char* key) {
    size_t n = strlen(key);
    if (n == 0 || n > STOWAGE_MAX_KEY_LENGTH) {
        return 0;
    }
    return strspn(key, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == n;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const char* command = argv[1];
    const char* key = argv[2];
    if (!keyOk(key)) {
        fprintf(stderr, "stowage: invalid key '%s'\n", key);
        return 2;
    }
    if (strcmp(command, "get") == 0 && argc == 3) {
        printf("%d\n", (int)retrieveFlag(key, STOWAGE_DURABLE));
        return 0;
    }
    if (strcmp(command, "set") == 0 && argc == 4) {
        const char* text = argv[3];
        char* end = NULL;
        errno = 0;
        long value = strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
            fprintf(stderr, "stowage: invalid value '%s'\n", text);
            return 2;
        }
        if (storeFlag(key, (int32_t)value, STOWAGE_DURABLE) != 0) {
            fprintf(
                stderr, "stowage: could not store %s: %s\n", key,
                errno == EEXIST ? "its path in the store is not a regular file" : strerror(errno));
            return 1;
        }
        return 0;
    }
    return usage();
}
