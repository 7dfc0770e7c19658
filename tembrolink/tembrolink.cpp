// The C interface: handles and results in C terms, nothing thrown across it.
#include <tembrolink.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tembrolink/MonitorCounters.h"
#include "tembrolink/TembroLink.h"

struct tembrolink {
    std::unique_ptr<TembroLink> link;
};

namespace {

// How long the monitor has to give its counters.
constexpr int kCountersWaitMs = 5000;

void toMessage(const TembroLink& link, const TembroLink::Datagram& datagram,
               tembrolink_message* message) {
    const uint8_t* bytes = datagram.bytes.data();
    size_t length = datagram.bytes.size();
    message->kind = datagram.kind;
    if (link.speaksPayloads()) {
        message->type = tembro::message::kBorderRouterData;
    } else if (datagram.kind == TEMBROLINK_MALFORMED) {
        message->type = 0;
    } else {
        message->type = tembro::frame::readType(bytes);
        bytes += tembro::frame::kHeaderLength;
        length -= tembro::frame::kHeaderLength;
    }
    if (length > TEMBROLINK_MAX_PAYLOAD) {
        length = TEMBROLINK_MAX_PAYLOAD;
    }
    message->length = static_cast<uint16_t>(length);
    if (length > 0) {
        std::memcpy(message->payload, bytes, length);
    }
}

// strerror_r is the GNU one (returning the text) or the POSIX one
// (returning a status, the text in the buffer), as the C library has it.
[[maybe_unused]] const char* errorText(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* errorText(int /*status*/, const char* buffer) {
    return buffer;
}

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
    delete link;
}

int tembrolink_request(tembrolink* link, uint16_t type, const void* payload, size_t length,
                       int timeout_ms, tembrolink_message* reply) {
    if (link == nullptr || reply == nullptr || (payload == nullptr && length > 0) ||
        length > TEMBROLINK_MAX_PAYLOAD || link->link->speaksPayloads()) {
        return -EINVAL;
    }
    return guarded([&] {
        const std::vector<uint8_t> frame =
            tembro::frame::encode(type, static_cast<const uint8_t*>(payload), length);
        TembroLink::Datagram answer;
        const int result = link->link->request(frame.data(), frame.size(),
                                               type ^ tembro::frame::kReplyBit, timeout_ms, answer);
        if (result == 0) {
            toMessage(*link->link, answer, reply);
        }
        return result;
    });
}

int tembrolink_request_datagram(tembrolink* link, const void* payload, size_t length,
                                int timeout_ms, tembrolink_message* reply) {
    if (link == nullptr || (payload == nullptr && length > 0) ||
        (reply == nullptr && timeout_ms != 0) || length > TEMBROLINK_MAX_PAYLOAD ||
        !link->link->speaksPayloads()) {
        return -EINVAL;
    }
    return guarded([&] {
        TembroLink::Datagram answer;
        const int awaited = timeout_ms == 0 ? TembroLink::kNoReply : TembroLink::kAnyDatagram;
        const int result = link->link->request(static_cast<const uint8_t*>(payload), length,
                                               awaited, timeout_ms, answer);
        if (timeout_ms == 0) {
            return result == -ETIMEDOUT ? 0 : result;
        }
        if (result == 0) {
            toMessage(*link->link, answer, reply);
        }
        return result;
    });
}

int tembrolink_receive(tembrolink* link, int timeout_ms, tembrolink_message* message) {
    if (link == nullptr || message == nullptr) {
        return -EINVAL;
    }
    return guarded([&] {
        TembroLink::Datagram datagram;
        const int result = link->link->receive(timeout_ms, datagram);
        if (result == 0) {
            toMessage(*link->link, datagram, message);
        }
        return result;
    });
}

size_t tembrolink_kept(tembrolink* link) {
    return link != nullptr ? link->link->kept() : 0;
}

int tembrolink_descriptor(const tembrolink* link) {
    return link != nullptr ? link->link->descriptor() : -EINVAL;
}

int tembrolink_counters(const char* monitor_dir, tembrolink_counter* counters, size_t capacity) {
    if (counters == nullptr && capacity > 0) {
        return -EINVAL;
    }
    return guarded([&] {
        std::vector<MonitorCounters::Counter> fetched;
        const int result = MonitorCounters::fetch(
            tembro::monitor::socketPath(monitor_dir != nullptr ? monitor_dir : TEMBRO_MONITOR_DIR),
            kCountersWaitMs, fetched);
        if (result != 0) {
            return result;
        }
        for (size_t i = 0; i < fetched.size() && i < capacity; ++i) {
            std::memset(counters[i].name, 0, sizeof counters[i].name);
            fetched[i].first.copy(counters[i].name, sizeof counters[i].name - 1);
            counters[i].value = fetched[i].second;
        }
        return static_cast<int>(fetched.size());
    });
}

const char* tembrolink_strerror(int result) {
    switch (result) {
        case -EINVAL:
            return "invalid argument (a client the daemon does not serve, a payload over 1280 "
                   "bytes, or a call the client does not speak)";
        case -EPERM:
            return "not trusted: the directory or socket belongs to someone other than root, "
                   "the daemon's user or this user, or anybody may replace what is in it";
        case -EADDRINUSE:
            return "another process is bound to the client's socket";
        case -ETIMEDOUT:
            return "no reply in time";
        case -EAGAIN:
            return "nothing received in time";
        case -ENOENT:
        case -ECONNREFUSED:
            return "the daemon is not listening (is tembrocommd running?)";
        case -EACCES:
            return "permission denied (the daemon admits its own user and group tembro)";
        case -EBUSY:
            return "the daemon's monitor is busy";
        case -EPROTO:
            return "the daemon's monitor answered out of shape";
        default:
            if (result >= 0) {
                return "success";
            }
            // Per thread: strerror's own buffer may be shared.
            thread_local char buffer[128];
            buffer[0] = '\0';
            return errorText(strerror_r(-result, buffer, sizeof buffer), buffer);
    }
}

}  // extern "C"
