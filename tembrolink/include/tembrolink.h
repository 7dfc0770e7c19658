/* libtembrolink: the client side of tembrocommd's local sockets.
 *
 * A client process (c1, kvp, arq, sys or the border router otbr) opens its
 * client by name, sends requests and waits for their replies, and receives
 * the frames the daemon routes to it unasked (its standing type). Frames that
 * arrive while a request waits for its reply are kept, in order, for the
 * next tembrolink_receive or tembrolink_dispatch.
 *
 * How replies are paired, and where that fails. The daemon knows a reply
 * only by its type (the request's type ^ TEMBROLINK_REPLY_BIT), and keeps
 * one route per type. So:
 *
 *   - A handle has one request out at a time; the requests of other threads
 *     wait their turn, within their own timeouts.
 *   - A request that gave up after it was sent (timeout, tembrolink_wake, a
 *     signal) may still be answered: the daemon forwards a reply whenever it
 *     comes. Until that late reply has come, or for TEMBROLINK_LATE_HOLD_MS
 *     after the request gave up, a request or send of the same type on the
 *     handle is held: it waits (the late reply is then received as
 *     TEMBROLINK_LATE_REPLY) and goes out when the hold is over, or returns
 *     -EAGAIN, not sent, at its own timeout. Holding is the only safe
 *     answer: once a second request of the type is out, the daemon hands the
 *     first reply of that type to it and drops the other one, and no frame
 *     says which request it answers. A reply later than the hold is still
 *     taken for the answer to the next request of its type.
 *   - A request whose reply type is a standing type, from any client (0x1401,
 *     answered by TEMBROLINK_KVP_STANDING; 0x0901, answered by
 *     TEMBROLINK_BORDER_ROUTER_DATA), is answered by the first frame of that
 *     type the daemon forwards once it has taken the request, which may be a
 *     standing frame sent before the reply. The daemon puts the standing
 *     route back after that one frame: the real reply then reaches kvp (or
 *     the border router) as a standing frame, and another client never sees
 *     it; the standing client misses the frame that was taken. The library
 *     cannot tell such frames apart; TEMBROLINK_FLAG_STANDING_TYPE marks
 *     these replies. The border router's replies are always of this kind:
 *     the daemon never forwards the reply to its request, so the next
 *     payload answers.
 *
 * Results: a status >= 0, or a negative errno (tembrolink_strerror says it in
 * words). -EAGAIN from a call that sends means "not sent" (the daemon's
 * socket had no room, the handle's turn or a hold did not come, within the
 * timeout): the kernel's own word for a send that could not go out without
 * waiting, and unlike -ETIMEDOUT it promises that nothing left. With
 * TEMBROLINK_OPTION_FLAGS set (tembrolink_set_options), a status is a set of
 * TEMBROLINK_FLAG_* bits; without it, 0.
 *
 * Timeouts are in milliseconds: 0 does not wait, -1 has no limit, other
 * negative values are -EINVAL. No call blocks longer than its timeout,
 * whatever the daemon does; the calls without one do not wait for the
 * daemon (tembrolink_counters waits at most 5 s). A signal that comes to a
 * waiting thread ends its wait with -EINTR; tembrolink_wake ends every wait
 * on a handle with -ECANCELED.
 *
 * A handle may be used by several threads at once where a function says so;
 * tembrolink_open and tembrolink_close never race with other calls on the
 * same handle. A handle belongs to the process that opened it: after fork,
 * the other process may only close it (which then leaves the client's socket
 * to the opener).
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

/* This header's version; tembrolink_version() gives the library's. */
#define TEMBROLINK_VERSION_MAJOR 1
#define TEMBROLINK_VERSION_MINOR 1
#define TEMBROLINK_VERSION_PATCH 0
/* A version as one number, 0xMMmmpp, which orders as versions do (also in
 * #if). */
#define TEMBROLINK_VERSION_NUMBER(major, minor, patch) ((major)*0x10000u + (minor)*0x100u + (patch))
/* Whether this header is at least version major.minor.patch. */
#define TEMBROLINK_CHECK_VERSION(major, minor, patch)                              \
    (TEMBROLINK_VERSION_NUMBER(TEMBROLINK_VERSION_MAJOR, TEMBROLINK_VERSION_MINOR, \
                               TEMBROLINK_VERSION_PATCH) >=                        \
     TEMBROLINK_VERSION_NUMBER(major, minor, patch))

/* The most payload bytes a frame carries. */
#define TEMBROLINK_MAX_PAYLOAD 1280
/* The reply to a frame of type T has type T ^ TEMBROLINK_REPLY_BIT (since 1.1). */
#define TEMBROLINK_REPLY_BIT 0x8000
/* The border router's bare payloads travel in requests of this type, whose
 * own reply (TEMBROLINK_BORDER_ROUTER_REQUEST ^ TEMBROLINK_REPLY_BIT) the
 * daemon never forwards... (since 1.1) */
#define TEMBROLINK_BORDER_ROUTER_REQUEST 0x0900
/* ...and the payloads it is sent in frames of this type, its standing type
 * (the reply type of 0x0901; since 1.1). */
#define TEMBROLINK_BORDER_ROUTER_DATA 0x8901
/* Each client's standing type; c1, arq and sys have none (since 1.1). */
#define TEMBROLINK_KVP_STANDING 0x9401
#define TEMBROLINK_OTBR_STANDING TEMBROLINK_BORDER_ROUTER_DATA
/* Frames kept at most for tembrolink_receive; the oldest beyond are dropped
 * and counted (TEMBROLINK_COUNT_KEPT_DROPPED; since 1.1). */
#define TEMBROLINK_MAX_KEPT 1024
/* How long at most, after it gave up, a request holds the next request of
 * its type (see above; since 1.1). The daemon may take a request up to 1.5 s
 * after it was sent (300 ms for each of the other clients' requests ahead of
 * it, then its own 300 ms wait), so a reply that still comes on time by the
 * daemon's count comes within this. */
#define TEMBROLINK_LATE_HOLD_MS 2000

/* Result flags (since 1.1), with TEMBROLINK_OPTION_FLAGS. */
/* The daemon was seen restarted since the handle's last result: requests
 * that were out are lost with it, and no late reply comes for them. Seen
 * when the daemon's socket refused a send and a new daemon took it, or by
 * tembrolink_presence; given once, on the next result of the handle. */
#define TEMBROLINK_FLAG_RESTARTED 0x1
/* The reply's type is a standing type: the frame may be a standing frame
 * that came first (see above). */
#define TEMBROLINK_FLAG_STANDING_TYPE 0x2

/* Options of a handle (since 1.1). */
/* Results >= 0 are sets of TEMBROLINK_FLAG_* bits instead of 0. */
#define TEMBROLINK_OPTION_FLAGS 0x1

typedef struct tembrolink tembrolink;

/* What a received message is. */
enum tembrolink_kind {
    TEMBROLINK_REPLY = 0,  /* the reply to the request that waited for it */
    TEMBROLINK_STANDING,   /* a frame of the client's standing type (otbr: any payload) */
    TEMBROLINK_LATE_REPLY, /* the reply to a request of the handle that had given up on it */
    TEMBROLINK_OTHER,      /* a whole frame of another type */
    TEMBROLINK_MALFORMED   /* a datagram that is no whole frame (otbr: a payload over
                              TEMBROLINK_MAX_PAYLOAD); its first bytes are in payload */
};

typedef struct tembrolink_message {
    enum tembrolink_kind kind;
    /* The frame's message type; TEMBROLINK_BORDER_ROUTER_DATA for the border
     * router's payloads; 0 for a malformed datagram. */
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

/* What a handle counts of its own (since 1.1). */
enum tembrolink_count {
    /* Kept frames dropped beyond TEMBROLINK_MAX_KEPT, oldest first. */
    TEMBROLINK_COUNT_KEPT_DROPPED = 0,
    /* Frames received as TEMBROLINK_LATE_REPLY. */
    TEMBROLINK_COUNT_LATE_REPLIES,
    /* Requests, datagrams and sends that returned -EAGAIN, not sent. */
    TEMBROLINK_COUNT_NOT_SENT
};

/* Called by tembrolink_dispatch with one message, the flags of its result
 * (TEMBROLINK_FLAG_*, whatever the handle's options) and the context of the
 * handlers. `message` is valid during the call only. A handler may call the
 * library, on this handle too (not tembrolink_close). Since 1.1. */
typedef void (*tembrolink_handler)(tembrolink* link, const tembrolink_message* message, int flags,
                                   void* context);

/* The handlers of tembrolink_dispatch, one per kind of message (no reply
 * ever comes through it); NULL drops messages of that kind. A later version
 * that has more kinds hands them to `other`. Since 1.1. */
typedef struct tembrolink_handlers {
    tembrolink_handler standing;
    tembrolink_handler late_reply;
    tembrolink_handler other;
    tembrolink_handler malformed;
    void* context;
} tembrolink_handlers;

/* Opens `client` (c1, kvp, arq, sys, otbr) in `socket_dir` (NULL: the daemon's
 * own), binding the client's socket for the daemon's user and group alone;
 * the daemon need not run yet. 0 and *link set, or -EINVAL (no such client,
 * NULL arguments), -EPERM (a directory someone else could have put sockets
 * in), -EADDRINUSE (another process has the client), -ENAMETOOLONG (a
 * socket path over 107 characters), -ENOENT, -ENOTDIR, -EACCES (the
 * directory), -EMFILE, -ENFILE, -ENOMEM. Thread-safe. */
TEMBROLINK_API int tembrolink_open(const char* client, const char* socket_dir, tembrolink** link);

/* Closes the handle's descriptors and, in the process that opened it,
 * removes the client's socket from its path while it is still this
 * handle's; kept frames are dropped. NULL is ignored. Not while another
 * thread uses the handle: tembrolink_wake, then join those threads. */
TEMBROLINK_API void tembrolink_close(tembrolink* link);

/* Sends a frame of `type` with `length` bytes of `payload` and waits up to
 * `timeout_ms` for its reply (type ^ TEMBROLINK_REPLY_BIT), which fills
 * *reply; frames that come first are kept for tembrolink_receive, and
 * nothing that had come before the request went out is taken for its reply.
 * A status (see Results), or:
 *   -ETIMEDOUT     sent, no reply in time (a reply that comes later is
 *                  received as TEMBROLINK_LATE_REPLY, and holds the type)
 *   -EAGAIN        not sent: no room in the daemon's socket, no turn, or
 *                  the type held (see above), within the timeout
 *   -EINVAL        a NULL argument, a payload over TEMBROLINK_MAX_PAYLOAD,
 *                  a bad timeout, or the border router (which has
 *                  tembrolink_request_datagram)
 *   -ENOENT, -ECONNREFUSED  the daemon is not running
 *   -EACCES        not allowed to send to the daemon
 *   -EPERM         the daemon's socket is not the daemon's
 *   -ENAMETOOLONG  the daemon's socket path is over 107 characters
 *   -EINTR         a signal came to this thread while it waited
 *   -ECANCELED     the handle was woken (tembrolink_wake)
 * After -ETIMEDOUT, -EINTR or -ECANCELED the request went out; after the
 * others, nothing did. Thread-safe; requests of several threads go one
 * after another. */
TEMBROLINK_API int tembrolink_request(tembrolink* link, uint16_t type, const void* payload,
                                      size_t length, int timeout_ms, tembrolink_message* reply);

/* otbr only: sends a bare payload; with timeout_ms != 0 also waits that long
 * for the next payload, which fills *reply (the daemon does not forward the
 * request's own reply, so any payload answers: TEMBROLINK_FLAG_STANDING_TYPE).
 * With timeout_ms 0 it only sends, at once, beside another thread's
 * request. A status, or the errors of tembrolink_request (-EINVAL for a
 * client other than otbr, or a NULL reply with a wait; -ETIMEDOUT: no
 * payload in time). Thread-safe, as tembrolink_request. */
TEMBROLINK_API int tembrolink_request_datagram(tembrolink* link, const void* payload, size_t length,
                                               int timeout_ms, tembrolink_message* reply);

/* Frame clients only: sends a frame of `type` and awaits no reply, for
 * messages the co-processor does not answer. It goes out at once, beside
 * another thread's request, unless a request of the same type is out or
 * held: then it waits, as a request would. `timeout_ms` bounds the wait for
 * that and for room in the daemon's socket. No late reply is looked for: a
 * reply that comes anyway is received as TEMBROLINK_OTHER, or taken for the
 * answer to the next request of its type. A status, or the errors of
 * tembrolink_request but -ETIMEDOUT (-EINVAL for otbr). Thread-safe. Since
 * 1.1. */
TEMBROLINK_API int tembrolink_send(tembrolink* link, uint16_t type, const void* payload,
                                   size_t length, int timeout_ms);

/* The next frame kept or arriving that no request waits for (standing, late
 * reply, other, malformed), waiting up to `timeout_ms`; a status and *message
 * filled, or -EAGAIN (none in time), -EINVAL, -EINTR, -ECANCELED.
 * Thread-safe, also beside a request of another thread. */
TEMBROLINK_API int tembrolink_receive(tembrolink* link, int timeout_ms,
                                      tembrolink_message* message);

/* Takes every message that is kept or waiting in the socket, without
 * waiting, and hands each to the handler of its kind, in order, for a poll
 * loop: poll tembrolink_descriptor, then dispatch. At most
 * TEMBROLINK_MAX_KEPT in one call; the descriptor stays readable while more
 * wait. The number of messages taken (handled or dropped), or -EINVAL,
 * -ECANCELED. Thread-safe. Since 1.1. */
TEMBROLINK_API int tembrolink_dispatch(tembrolink* link, const tembrolink_handlers* handlers);

/* How many frames are kept for tembrolink_receive (the oldest beyond
 * TEMBROLINK_MAX_KEPT are dropped); 0 for NULL. Thread-safe. */
TEMBROLINK_API size_t tembrolink_kept(tembrolink* link);

/* A descriptor for the caller's poll (POLLIN) or event loop: readable while
 * a frame waits in the client's socket or is kept by the handle (so a poll
 * loop never needs tembrolink_kept), and once the handle has been woken;
 * then tembrolink_receive(link, 0, ...) until -EAGAIN, or
 * tembrolink_dispatch. -EINVAL for NULL. Thread-safe; do not read from or
 * close it. */
TEMBROLINK_API int tembrolink_descriptor(const tembrolink* link);

/* Ends every wait on the handle, now and from now on, with -ECANCELED: for
 * shutting down threads that wait in tembrolink_receive(link, -1, ...) or a
 * request. A request that was out by then gives up on its reply as on a
 * timeout. tembrolink_kept, the counts and the descriptor (which stays
 * readable) still answer; tembrolink_close remains to be called. 0, or
 * -EINVAL for NULL. Thread-safe, and safe in a signal handler. Since 1.1. */
TEMBROLINK_API int tembrolink_wake(tembrolink* link);

/* The handle's count of `which`; 0 for NULL or an unknown count. Counts
 * start at 0 at open. Thread-safe. Since 1.1. */
TEMBROLINK_API uint64_t tembrolink_get_count(const tembrolink* link, enum tembrolink_count which);

/* Sets the handle's options (TEMBROLINK_OPTION_*, or 0 for none); 0, or
 * -EINVAL for NULL or an unknown option. Best set right after open.
 * Thread-safe. Since 1.1. */
TEMBROLINK_API int tembrolink_set_options(tembrolink* link, unsigned options);

/* Whether the daemon is there for this client: 1 when a live socket of a
 * trusted owner is at the daemon's path for it, 0 when none is (not
 * running). With `started_ms`, also asks the daemon's monitor in
 * `monitor_dir` (NULL: the daemon's own), within `timeout_ms`, since when it
 * runs: its start on CLOCK_MONOTONIC in milliseconds, to within the time the
 * monitor took to answer, or -1 when the monitor cannot tell (not running,
 * not allowed, too slow). A start or socket other than the last one the
 * handle saw means a restart, which the next result's
 * TEMBROLINK_FLAG_RESTARTED also says. Otherwise -EINVAL, -EPERM (the
 * socket is not the daemon's), -EACCES, -ENAMETOOLONG. Thread-safe. Since
 * 1.1. */
TEMBROLINK_API int tembrolink_presence(tembrolink* link, const char* monitor_dir, int timeout_ms,
                                       int64_t* started_ms);

/* The daemon's counters from its monitor socket in `monitor_dir` (NULL: the
 * daemon's own), served only by root, the daemon's user or this user: up to
 * `capacity` of them in `counters`, within 5 s; the number the daemon has
 * (may exceed capacity), or -ENOENT/-ECONNREFUSED (daemon not running),
 * -EACCES (not allowed), -EPERM (served by someone else), -EBUSY (too many
 * peers), -ETIMEDOUT (no answer in time, e.g. a stopped daemon), -EPROTO (an
 * answer out of shape), -EINVAL (NULL counters with a capacity),
 * -ENAMETOOLONG, -EINTR. Thread-safe. */
TEMBROLINK_API int tembrolink_counters(const char* monitor_dir, tembrolink_counter* counters,
                                       size_t capacity);

/* tembrolink_counters within `timeout_ms` instead of 5 s. Since 1.1. */
TEMBROLINK_API int tembrolink_counters_timed(const char* monitor_dir, tembrolink_counter* counters,
                                             size_t capacity, int timeout_ms);

/* A result in words; never NULL, valid until this thread calls it again.
 * Thread-safe. */
TEMBROLINK_API const char* tembrolink_strerror(int result);

/* The library's version, as TEMBROLINK_VERSION_NUMBER gives it: compare with
 * TEMBROLINK_VERSION_NUMBER(1, 1, 0) before calling what came with 1.1.
 * Since 1.1. */
TEMBROLINK_API unsigned tembrolink_version(void);

#ifdef __cplusplus
}
#endif

#endif
