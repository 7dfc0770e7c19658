/* Command line of the flag store:
 *   stowage get KEY          prints the value (0 when unset)
 *   stowage set KEY VALUE    stores a signed 32-bit value durably
 *   stowage --help | --version
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stowage.h>

static void help(void) {
    printf(
        "Usage: stowage get KEY\n"
        "       stowage set KEY VALUE\n"
        "Reads or stores a value of the flag store (set stores it durably).\n"
        "KEY: 1-%d characters from A-Z a-z 0-9 _; VALUE: signed 32-bit integer.\n"
        "Root directory: $STOWAGE_DIR, else /var/lib/stowage.\n"
        "Options:\n"
        "  -h,--help   Print this help message and exit\n"
        "  --version   Print the version and exit\n"
        "Exit status: 0 done, 1 the value could not be stored, 2 bad use.\n",
        STOWAGE_MAX_KEY_LENGTH);
}

/* Shared by the two refusals of a malformed command line: too few arguments, and an unknown
   command or a wrong argument count. */
static const char kExpected[] = "expected 'get KEY' or 'set KEY VALUE'";

/* Bad use: one line, the same way as the other tools. `what`, when given, is
 * the argument refused. */
static int refuse(const char* reason, const char* what) {
    if (what != NULL) {
        fprintf(stderr, "stowage: %s '%s' (try stowage --help)\n", reason, what);
    } else {
        fprintf(stderr, "stowage: %s (try stowage --help)\n", reason);
    }
    /* The exit status for bad use, returned so that main can end with `return refuse(...)`. */
    return 2;
}

/* Repeats the store's key rule up front, because retrieveFlag() returns 0 for an invalid key and
   `get` could not tell that from a stored 0. strspn counts the leading allowed characters, so
   "a.b" gives 1 against a length of 3 and is refused. */
static int keyOk(const char* key) {
    size_t n = strlen(key);
    if (n == 0 || n > STOWAGE_MAX_KEY_LENGTH) {
        return 0;
    }
    return strspn(key, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == n;
}

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        help();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("stowage %s\n", TEMBRO_VERSION);
        return 0;
    }
    if (argc < 3) {
        return refuse(kExpected, NULL);
    }
    const char* command = argv[1];
    const char* key = argv[2];
    /* The key is checked before the command word, so an unknown command with a bad key is reported
       as an invalid key. */
    if (!keyOk(key)) {
        return refuse("invalid key", key);
    }
    if (strcmp(command, "get") == 0 && argc == 3) {
        printf("%d\n", (int)retrieveFlag(key, STOWAGE_DURABLE));
        return 0;
    }
    if (strcmp(command, "set") == 0 && argc == 4) {
        const char* text = argv[3];
        char* end = NULL;
        /* strtol sets errno on overflow but never clears it, so an old value would make a good
           number look invalid. */
        errno = 0;
        long value = strtol(text, &end, 10);
        /* Each test catches a different input: "" converts nothing, "12x" leaves a rest, and
           2147483648 fits a 64-bit long without an error but exceeds INT32_MAX. */
        if (end == text || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
            return refuse("invalid value", text);
        }
        /* A failed store exits with 1, which lets scripts tell it from bad use, 2. */
        if (storeFlag(key, (int32_t)value, STOWAGE_DURABLE) != 0) {
            fprintf(
                stderr, "stowage: could not store %s: %s\n", key,
                errno == EEXIST ? "its path in the store is not a regular file" : strerror(errno));
            return 1;
        }
        return 0;
    }
    return refuse(kExpected, NULL);
}
