/* libtembrolink: the client side of tembrocommd's local sockets.
 *
 * A client process (c1, kvp, arq, sys or the border router otbr) opens its
 * client by name, sends requests and waits for their replies, and receives
 * the frames the daemon routes to it unasked (its standing type). Frames that
 * arrive while a request waits for its reply are kept, in order, for the
 * next tembrolink_receive; a reply that comes after its request has given up
 * is told apart from other frames.
 *
 * Results: a status >= 0, or a negative errno (tembrolink_strerror says it in
 * words). No call blocks longer than its timeout; a signal ends a wait with
 * -EINTR. A handle may be used by several threads at once where a function
 * says so; tembrolink_open and tembrolink_close never race with other calls on
 * the same handle.
 */
#ifndef TEMBROLINK_H
#define TEMBROLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported from the shared library; everything else in it stays inside. */
#define TEMBROLINK_API __attribute__((visibility("default")))

/* The most payload bytes a frame carries. */
#define TEMBROLINK_MAX_PAYLOAD 1280

typedef struct tembrolink tembrolink;

/* What a received message is. */
enum tembrolink_kind {
    TEMBROLINK_REPLY = 0,  /* the reply to the request that waited for it */
    TEMBROLINK_STANDING,   /* a frame of the client's standing type (otbr: any payload) */
    TEMBROLINK_LATE_REPLY, /* the reply to a request that had given up on it */
    TEMBROLINK_OTHER,      /* a whole frame of another type */
    TEMBROLINK_MALFORMED   /* a datagram that is no whole frame; its bytes are in payload */
};

typedef struct tembrolink_message {
    enum tembrolink_kind kind;
    /* The frame's message type; 0x8901 for the border router's payloads; 0
     * for a malformed datagram. */
    uint16_t type;
    /* Payload bytes in payload. */
    uint16_t length;
    uint8_t payload[TEMBROLINK_MAX_PAYLOAD];
} tembrolink_message;

/* One of the daemon's counters, e.g. "kvp.standing_delivered". */
typedef struct tembrolink_counter {
    char name[64];
    /* -1 where the daemon has no value yet. */
    int64_t value;
} tembrolink_counter;

/* Opens `client` (c1, kvp, arq, sys, otbr) in `socket_dir` (NULL: the daemon's
 * own), binding the client's socket for the daemon's user and group alone;
 * 0 and *link set, or -EINVAL (no such client), -EPERM (a directory someone
 * else could have put sockets in), -EADDRINUSE (another process has the
 * client), -ENAMETOOLONG, -ENOENT, -EACCES. Thread-safe. */
TEMBROLINK_API int tembrolink_open(const char* client, const char* socket_dir, tembrolink** link);

/* Closes the socket and removes it from its path while it is still this
 * handle's; NULL is ignored. Not while another thread uses the handle. */
TEMBROLINK_API void tembrolink_close(tembrolink* link);

/* Sends a frame of `type` with `length` bytes of `payload` and waits up to
 * `timeout_ms` for its reply (type ^ 0x8000), which fills *reply; frames
 * that come first are kept for tembrolink_receive. 0, or -ETIMEDOUT (a reply
 * that comes later is received as TEMBROLINK_LATE_REPLY), -EINVAL (payload
 * too long, or otbr), -ENOENT/-ECONNREFUSED (daemon not running), -EACCES,
 * -EPERM (the daemon's socket is not the daemon's), -EINTR. Thread-safe;
 * requests of several threads go one after another. */
TEMBROLINK_API int tembrolink_request(tembrolink* link, uint16_t type, const void* payload,
                                      size_t length, int timeout_ms, tembrolink_message* reply);

/* otbr only: sends a bare payload; with timeout_ms > 0 also waits that long
 * for the next payload, which fills *reply (the daemon does not forward the
 * request's own reply). 0, or the errors of tembrolink_request (-EINVAL for
 * a client other than otbr). Thread-safe, as tembrolink_request. */
TEMBROLINK_API int tembrolink_request_datagram(tembrolink* link, const void* payload, size_t length,
                                               int timeout_ms, tembrolink_message* reply);

/* The next frame kept or arriving that no request waits for (standing, late
 * reply, other, malformed), waiting up to `timeout_ms` (0: does not wait,
 * -1: no limit); 0 and *message filled, or -EAGAIN (none in time), -EINTR.
 * Thread-safe, also beside a request of another thread. */
TEMBROLINK_API int tembrolink_receive(tembrolink* link, int timeout_ms,
                                      tembrolink_message* message);

/* How many frames are kept for tembrolink_receive (the oldest beyond 1024 are
 * dropped). Thread-safe. */
TEMBROLINK_API size_t tembrolink_kept(tembrolink* link);

/* The socket's descriptor, for the caller's poll (POLLIN) or event loop;
 * then tembrolink_receive(link, 0, ...) until -EAGAIN. Frames kept during a
 * request do not show on it: look at tembrolink_kept after a request.
 * Thread-safe; do not read from or close it. */
TEMBROLINK_API int tembrolink_descriptor(const tembrolink* link);

/* The daemon's counters from its monitor socket in `monitor_dir` (NULL: the
 * daemon's own), served only by root, the daemon's user or this user: up to
 * `capacity` of them in `counters`; the number the daemon has (may exceed
 * capacity), or -ENOENT/-ECONNREFUSED (daemon not running), -EACCES (not
 * allowed), -EPERM (served by someone else), -EBUSY, -ETIMEDOUT, -EPROTO.
 * Thread-safe. */
TEMBROLINK_API int tembrolink_counters(const char* monitor_dir, tembrolink_counter* counters,
                                       size_t capacity);

/* A result in words; never NULL, valid until this thread calls it again.
 * Thread-safe. */
TEMBROLINK_API const char* tembrolink_strerror(int result);

#ifdef __cplusplus
}
#endif

#endif
