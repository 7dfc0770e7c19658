// The C interface: handles and results in C terms, nothing thrown across it.
#include <tembrolink.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tembrolink/Deadline.h"
#include "tembrolink/MonitorCounters.h"
#include "tembrolink/TembroLink.h"

// The header's numbers are the link's vocabulary's.
static_assert(TEMBROLINK_MAX_PAYLOAD == tembro::frame::kMaxPayloadLength, "largest payload");
// Callers work out reply types with the header's macro while the library uses its own constant; a
// difference between the two stops the build here.
static_assert(TEMBROLINK_REPLY_BIT == tembro::frame::kReplyBit, "reply bit");
static_assert(TEMBROLINK_BORDER_ROUTER_REQUEST == tembro::message::kBorderRouterRequest,
              "border router request type");
static_assert(TEMBROLINK_BORDER_ROUTER_DATA == tembro::message::kBorderRouterData,
              "border router data type");
static_assert(TEMBROLINK_KVP_STANDING == tembro::clients::kKvp.standingType, "kvp's standing type");
static_assert(TEMBROLINK_OTBR_STANDING == tembro::clients::kOtbr.standingType,
              "the border router's standing type");
// A standing type of 0 is how the client table says that a client has none.
static_assert(tembro::clients::kC1.standingType == 0 && tembro::clients::kArq.standingType == 0 &&
                  tembro::clients::kSys.standingType == 0,
              "c1, arq and sys have no standing type");

// What a C caller holds as an opaque pointer. It owns the TembroLink that does the work; the
// options stay out here because they only shape the status returned. They are atomic since
// tembrolink_set_options may run beside other calls on the handle.
struct tembrolink {
    std::unique_ptr<TembroLink> link;
    std::atomic<unsigned> options{0};
};

namespace {

// How long tembrolink_counters gives the monitor.
constexpr int kCountersWaitMs = 5000;
// Bits outside this mask make tembrolink_set_options fail, so a new option has to be added here as
// well.
constexpr unsigned kKnownOptions = TEMBROLINK_OPTION_FLAGS;

// A status as the handle's options want it: flags, or 0.
int statusOf(const tembrolink* link, int result) {
    // Errors pass through whatever the options are. A result of 2 (TEMBROLINK_FLAG_STANDING_TYPE)
    // stays 2 with the option set and becomes 0 without it. Relaxed order is enough, as the option
    // guards no other data.
    if (result < 0 || (link->options.load(std::memory_order_relaxed) & TEMBROLINK_OPTION_FLAGS)) {
        return result;
    }
    return 0;
}

// Translates a received datagram into the C struct in one of three shapes: a bare payload, a
// malformed datagram copied from its first byte, or a whole frame whose header is taken off.
// Payload bytes beyond message->length keep what they held before.
void toMessage(const TembroLink& link, const Datagram& datagram, tembrolink_message* message) {
    const uint8_t* bytes = datagram.bytes.data();
    size_t length = datagram.length;
    message->kind = datagram.kind;
    if (link.speaksPayloads()) {
        // A bare payload has no header to read a type from, so the type is fixed.
        message->type = tembro::message::kBorderRouterData;
    } else if (datagram.kind == TEMBROLINK_MALFORMED) {
        message->type = 0;
    } else {
        message->type = tembro::frame::readType(bytes);
        bytes += tembro::frame::kHeaderLength;
        // Relies on every datagram that is not malformed holding at least a whole header: a
        // shorter length would wrap round to a huge unsigned value.
        length -= tembro::frame::kHeaderLength;
    }
    // Keeps the copy inside message->payload and the cast to 16 bits lossless: a length of 1300 is
    // cut to 1280.
    if (length > TEMBROLINK_MAX_PAYLOAD) {
        length = TEMBROLINK_MAX_PAYLOAD;
    }
    message->length = static_cast<uint16_t>(length);
    if (length > 0) {
        std::memcpy(message->payload, bytes, length);
    }
}

// A whole frame of `type` around `length` bytes of `payload` in `frame`
// (which holds a frame of the largest payload); its length.
size_t encode(uint16_t type, const void* payload, size_t length,
              uint8_t (&frame)[tembro::frame::kMaxLength]) {
    // The cast loses nothing because the callers have already refused a length over
    // TEMBROLINK_MAX_PAYLOAD, which is also what keeps the copy below within the frame.
    tembro::frame::writeHeader(frame, type, static_cast<uint16_t>(length));
    // The payload may be NULL when the length is 0, and memcpy must not be given a null pointer
    // even for no bytes.
    if (length > 0) {
        std::memcpy(frame + tembro::frame::kHeaderLength, payload, length);
    }
    return tembro::frame::kHeaderLength + length;
}

// strerror_r is the GNU one (returning the text) or the POSIX one
// (returning a status, the text in the buffer), as the C library has it.
[[maybe_unused]] const char* errorText(const char* text, const char* /*buffer*/) {
    return text;
}
// Overload resolution on the result type of strerror_r picks one of the two functions, so no
// feature macro needs testing. The other is then unused, hence the attributes.
[[maybe_unused]] const char* errorText(int /*status*/, const char* buffer) {
    return buffer;
}

// Runs the body of a C function and turns an exception into a negative errno, since none may
// unwind into a C caller. Calls that can allocate belong inside it.
template <class Call>
int guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

}  // namespace

extern "C" {

int tembrolink_open(const char* client, const char* socket_dir, tembrolink** link) {
    if (client == nullptr || link == nullptr) {
        return -EINVAL;
    }
    return guarded([&] {
        // Owned here until the open has succeeded, so a failure or an exception frees the handle
        // and leaves *link untouched.
        std::unique_ptr<tembrolink> handle(new tembrolink);
        const int opened = TembroLink::open(
            client, socket_dir != nullptr ? socket_dir : TEMBRO_SOCKET_DIR, handle->link);
        if (opened == 0) {
            *link = handle.release();
        }
        return opened;
    });
}

void tembrolink_close(tembrolink* link) {
    // Deleting the handle destroys the TembroLink it owns; deleting NULL does nothing.
    delete link;
}

int tembrolink_request(tembrolink* link, uint16_t type, const void* payload, size_t length,
                       int timeout_ms, tembrolink_message* reply) {
    // The order matters: link is tested for NULL before it is followed to speaksPayloads, which
    // turns away the client that sends bare payloads instead of frames.
    if (link == nullptr || reply == nullptr || (payload == nullptr && length > 0) ||
        length > TEMBROLINK_MAX_PAYLOAD || link->link->speaksPayloads()) {
        return -EINVAL;
    }
    return guarded([&] {
        uint8_t frame[tembro::frame::kMaxLength];
        const size_t size = encode(type, payload, length, frame);
        Datagram answer;
        const int result =
            link->link->request(frame, size, tembro::frame::replyType(type), timeout_ms, answer);
        // Only a result that is no error fills the caller's reply; after a timeout or a refused
        // send it is left as it was.
        if (result >= 0) {
            toMessage(*link->link, answer, reply);
        }
        return statusOf(link, result);
    });
}

int tembrolink_request_datagram(tembrolink* link, const void* payload, size_t length,
                                int timeout_ms, tembrolink_message* reply) {
    // A NULL reply is accepted only with a timeout of 0, where nothing is awaited and so nothing
    // would be written to it.
    if (link == nullptr || (payload == nullptr && length > 0) ||
        (reply == nullptr && timeout_ms != 0) || length > TEMBROLINK_MAX_PAYLOAD ||
        !link->link->speaksPayloads()) {
        return -EINVAL;
    }
    return guarded([&] {
        const uint8_t* bytes = static_cast<const uint8_t*>(payload);
        // Sending alone takes the send path with kNoReply, so the call does not become a request
        // and *reply is not written.
        if (timeout_ms == 0) {
            return statusOf(link, link->link->send(bytes, length, TembroLink::kNoReply, 0));
        }
        Datagram answer;
        // Bare payloads carry no type to match a reply by, so the next datagram of any kind is
        // asked for.
        const int result =
            link->link->request(bytes, length, TembroLink::kAnyDatagram, timeout_ms, answer);
        if (result >= 0) {
            toMessage(*link->link, answer, reply);
        }
        return statusOf(link, result);
    });
}

int tembrolink_send(tembrolink* link, uint16_t type, const void* payload, size_t length,
                    int timeout_ms) {
    if (link == nullptr || (payload == nullptr && length > 0) || length > TEMBROLINK_MAX_PAYLOAD ||
        link->link->speaksPayloads()) {
        return -EINVAL;
    }
    return guarded([&] {
        uint8_t frame[tembro::frame::kMaxLength];
        const size_t size = encode(type, payload, length, frame);
        // The reply type goes along although no reply is awaited, because a send must still wait
        // while a request of the same type is out or held.
        return statusOf(link,
                        link->link->send(frame, size, tembro::frame::replyType(type), timeout_ms));
    });
}

int tembrolink_receive(tembrolink* link, int timeout_ms, tembrolink_message* message) {
    if (link == nullptr || message == nullptr) {
        return -EINVAL;
    }
    return guarded([&] {
        Datagram datagram;
        const int result = link->link->receive(timeout_ms, datagram);
        if (result >= 0) {
            toMessage(*link->link, datagram, message);
        }
        return statusOf(link, result);
    });
}

int tembrolink_dispatch(tembrolink* link, const tembrolink_handlers* handlers) {
    if (link == nullptr || handlers == nullptr) {
        return -EINVAL;
    }
    return guarded([&] {
        int taken = 0;
        Datagram datagram;
        tembrolink_message message;
        // The bound lets the call return even when frames arrive as fast as the handlers take
        // them.
        while (taken < TEMBROLINK_MAX_KEPT) {
            const int result = link->link->receive(0, datagram);
            if (result < 0) {
                // An error must not hide messages already handed out: after three messages,
                // -ECANCELED returns 3, and the next call reports the error if it meets it first.
                // Running dry is no error, so -EAGAIN with nothing taken gives 0.
                return result == -EAGAIN || taken > 0 ? taken : result;
            }
            // Counted before a handler is looked up, so a message dropped for want of one counts
            // as taken too.
            ++taken;
            tembrolink_handler handler = nullptr;
            switch (datagram.kind) {
                case TEMBROLINK_STANDING:
                    handler = handlers->standing;
                    break;
                case TEMBROLINK_LATE_REPLY:
                    handler = handlers->late_reply;
                    break;
                case TEMBROLINK_MALFORMED:
                    handler = handlers->malformed;
                    break;
                // No reply is expected from receive, but naming the kind keeps the switch complete
                // without a default, so compilers can warn when a kind is added.
                case TEMBROLINK_REPLY:
                case TEMBROLINK_OTHER:
                    handler = handlers->other;
                    break;
            }
            if (handler != nullptr) {
                // The same message struct is refilled on each round, which is why a handler may
                // not keep the pointer after it returns.
                toMessage(*link->link, datagram, &message);
                // The raw result is passed rather than statusOf's, so handlers see the flags even
                // when the handle's options leave them out.
                handler(link, &message, result, handlers->context);
            }
        }
        return taken;
    });
}

size_t tembrolink_kept(tembrolink* link) {
    return link != nullptr ? link->link->kept() : 0;
}

int tembrolink_descriptor(const tembrolink* link) {
    return link != nullptr ? link->link->descriptor() : -EINVAL;
}

int tembrolink_wake(tembrolink* link) {
    if (link == nullptr) {
        return -EINVAL;
    }
    // Only forwards, taking no lock and allocating nothing here, because the call may come from a
    // signal handler.
    link->link->wake();
    return 0;
}

uint64_t tembrolink_get_count(const tembrolink* link, enum tembrolink_count which) {
    return link != nullptr ? link->link->count(which) : 0;
}

int tembrolink_set_options(tembrolink* link, unsigned options) {
    // One unknown bit refuses the whole set: 0x3 leaves 0x2 after the mask, so nothing is stored
    // and the old options stay.
    if (link == nullptr || (options & ~kKnownOptions) != 0) {
        return -EINVAL;
    }
    link->options.store(options, std::memory_order_relaxed);
    return 0;
}

int tembrolink_presence(tembrolink* link, const char* monitor_dir, int timeout_ms,
                        int64_t* started_ms) {
    if (link == nullptr) {
        return -EINVAL;
    }
    return guarded([&] {
        // The last argument says whether the caller wants the start time; with a NULL started_ms
        // the monitor need not be asked.
        const TembroLink::Presence presence =
            link->link->presence(monitor_dir != nullptr ? monitor_dir : TEMBRO_MONITOR_DIR,
                                 timeout_ms, started_ms != nullptr);
        if (started_ms != nullptr && presence.result >= 0) {
            *started_ms = presence.started_ms;
        }
        // Not passed through statusOf: 1 and 0 are the answer here, not flags, and without the
        // option a 1 would turn into 0.
        return presence.result;
    });
}

int tembrolink_counters_timed(const char* monitor_dir, tembrolink_counter* counters,
                              size_t capacity, int timeout_ms) {
    // NULL counters with a capacity of 0 are allowed, which lets a caller ask for the number
    // alone. The timeout is checked before a deadline is made from it.
    if ((counters == nullptr && capacity > 0) || !Deadline::isValidTimeout(timeout_ms)) {
        return -EINVAL;
    }
    return guarded([&] {
        std::vector<MonitorCounters::Counter> fetched;
        const int result = MonitorCounters::fetch(
            tembro::monitor::socketPath(monitor_dir != nullptr ? monitor_dir : TEMBRO_MONITOR_DIR),
            Deadline::after(timeout_ms), fetched);
        if (result != 0) {
            return result;
        }
        for (size_t i = 0; i < fetched.size() && i < capacity; ++i) {
            // copy adds no terminator, so the cleared array supplies it; a name longer than 63
            // characters is cut there.
            std::memset(counters[i].name, 0, sizeof counters[i].name);
            fetched[i].first.copy(counters[i].name, sizeof counters[i].name - 1);
            counters[i].value = fetched[i].second;
        }
        // The full number, not the number copied: with 40 counters and a capacity of 16, 16 are
        // filled and 40 is returned, so the caller can tell that more room is needed.
        return static_cast<int>(fetched.size());
    });
}

int tembrolink_counters(const char* monitor_dir, tembrolink_counter* counters, size_t capacity) {
    return tembrolink_counters_timed(monitor_dir, counters, capacity, kCountersWaitMs);
}

const char* tembrolink_strerror(int result) {
    // The cases are errors that mean something particular for this library; any other error falls
    // through to the system's own text.
    switch (result) {
        case -EINVAL:
            return "invalid argument (a client the daemon does not serve, a payload over 1280 "
                   "bytes, a timeout below -1, or a call the client does not speak)";
        case -EPERM:
            return "not trusted: the directory or socket belongs to someone other than root, "
                   "the daemon's user or this user, or anybody may replace what is in it";
        case -EADDRINUSE:
            return "another process is bound to the client's socket";
        case -ETIMEDOUT:
            return "no reply in time (the request went out)";
        case -EAGAIN:
            return "nothing in time: not sent (the daemon's socket was full, or another request "
                   "of the handle or a late reply of the type was still awaited), or nothing "
                   "received";
        case -ECANCELED:
            return "the handle was woken (tembrolink_wake)";
        case -ENOENT:
        case -ECONNREFUSED:
            return "the daemon is not listening (is tembrocommd running?)";
        case -EACCES:
            return "permission denied (the daemon admits its own user and group tembro)";
        case -EBUSY:
            return "the daemon's monitor is busy";
        case -EPROTO:
            return "the daemon's monitor answered out of shape";
        case -ENAMETOOLONG:
            return "socket path too long (a socket address holds at most 107 characters)";
        default:
            // Covers sets of flags and counts as well as 0.
            if (result >= 0) {
                return "success";
            }
            // -INT_MIN is no int.
            if (result == INT_MIN) {
                return "unknown error";
            }
            // Per thread: strerror's own buffer may be shared.
            thread_local char buffer[128];
            // Emptied first, so the POSIX variant still yields a terminated string if it fails
            // without writing.
            buffer[0] = '\0';
            return errorText(strerror_r(-result, buffer, sizeof buffer), buffer);
    }
}

unsigned tembrolink_version(void) {
    // For 1.1.0 this is 0x010100. It is fixed when the library is built, whereas a caller's macros
    // give the version of the header it was compiled with.
    return TEMBROLINK_VERSION_NUMBER(TEMBROLINK_VERSION_MAJOR, TEMBROLINK_VERSION_MINOR,
                                     TEMBROLINK_VERSION_PATCH);
}

}  // extern "C"
