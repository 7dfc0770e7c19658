/* kvpwatch: an example client process of tembrocommd, built against the
 * installed libtembrolink. It plays the key-value store's client (kvp): asks
 * the co-processor one thing, then prints the frames of kvp's standing type
 * as they come, from its own poll loop, until it has seen COUNT of them.
 *
 *   kvpwatch [-d DIR] [-n COUNT] [-w MS]
 *
 * Exit status: 0 the reply and COUNT frames came, 2 one of them did not come
 * within MS milliseconds (or bad use), 1 an error. */
/* getopt and poll are POSIX's. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tembrolink.h>
#include <unistd.h>

/* A request of the key-value store's client; the co-processor answers it
 * with its type ^ 0x8000. */
#define KVP_STATUS_REQUEST 0x1402

static void print(const char* what, const tembrolink_message* message) {
    printf("%s 0x%04X, %u bytes:", what, (unsigned)message->type, (unsigned)message->length);
    for (unsigned i = 0; i < message->length; ++i) {
        printf(" %02x", message->payload[i]);
    }
    printf("\n");
    fflush(stdout);
}

static const char* kind_name(enum tembrolink_kind kind) {
    switch (kind) {
        case TEMBROLINK_STANDING:
            return "standing";
        case TEMBROLINK_LATE_REPLY:
            return "late reply";
        case TEMBROLINK_MALFORMED:
            return "malformed";
        default:
            return "frame";
    }
}

static int usage(FILE* out, int status) {
    fprintf(out, "usage: kvpwatch [-d DIR] [-n COUNT] [-w MS]\n");
    return status;
}

int main(int argc, char* argv[]) {
    const char* dir = NULL; /* the daemon's own socket directory */
    long count = 1;
    long wait_ms = 5000;
    int option;
    opterr = 0; /* one line of our own instead */
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        return usage(stdout, 0);
    }
    while ((option = getopt(argc, argv, "d:n:w:")) != -1) {
        char* end = NULL;
        switch (option) {
            case 'd':
                dir = optarg;
                break;
            case 'n':
                count = strtol(optarg, &end, 10);
                if (*end != '\0' || count < 0) {
                    return usage(stderr, 2);
                }
                break;
            case 'w':
                wait_ms = strtol(optarg, &end, 10);
                if (*end != '\0' || wait_ms < 0 || wait_ms > 3600000) {
                    return usage(stderr, 2);
                }
                break;
            default:
                return usage(stderr, 2);
        }
    }
    if (optind != argc) {
        return usage(stderr, 2);
    }

    tembrolink* link = NULL;
    int result = tembrolink_open("kvp", dir, &link);
    if (result != 0) {
        fprintf(stderr, "kvpwatch: cannot open kvp: %s\n", tembrolink_strerror(result));
        return 1;
    }
    int status = 0;
    tembrolink_message message;
    const char question[] = "status";
    result = tembrolink_request(link, KVP_STATUS_REQUEST, question, sizeof question - 1,
                                (int)wait_ms, &message);
    if (result == 0) {
        print("reply", &message);
    } else {
        fprintf(stderr, "kvpwatch: request: %s\n", tembrolink_strerror(result));
        status = result == -ETIMEDOUT ? 2 : 1;
    }

    if (status == 0) {
        printf("listening\n");
        fflush(stdout);
    }
    long seen = 0;
    struct pollfd readable = {tembrolink_descriptor(link), POLLIN, 0};
    while (status == 0 && seen < count) {
        /* Frames kept while the request waited come first, then whatever
         * the descriptor shows. */
        while (seen < count && tembrolink_receive(link, 0, &message) == 0) {
            print(kind_name(message.kind), &message);
            seen += message.kind == TEMBROLINK_STANDING;
        }
        if (seen == count) {
            break;
        }
        const int ready = poll(&readable, 1, (int)wait_ms);
        if (ready == 0) {
            fprintf(stderr, "kvpwatch: no standing frame within %ld ms\n", wait_ms);
            status = 2;
        } else if (ready < 0) {
            fprintf(stderr, "kvpwatch: poll: %s\n", strerror(errno));
            status = 1;
        }
    }
    tembrolink_close(link);
    return status;
}
