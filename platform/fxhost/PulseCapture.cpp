/*
 * Records mono sound from a PulseAudio source and hands it to a reader on another thread.
 * PulseAudio's loop thread runs the callbacks, which queue samples in `waiting` under `mutex` and
 * write to `wakeFd`; read() sleeps on that descriptor and on the caller's stop descriptor. When
 * the connection or the stream ends, the callbacks set `lost`, and read() then drops the
 * connection, gives silence at the pace of real sound and tries to connect again from time to
 * time. open() comes before read(), as it sets the source and the rate that these later tries use.
 */
#include "platform/fxhost/PulseCapture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace fxhost {

namespace {

// Samples kept for a reader that has fallen behind, in seconds of sound.
constexpr int kMaxWaitingSeconds = 5;
// The server hands samples over in pieces of about this many milliseconds.
constexpr int kFragmentMs = 10;
// The pause between two tries to connect again while silence is given.
constexpr auto kLookAgain = std::chrono::seconds(1);

// Adds 1 to the event counter, which keeps the descriptor readable until drain() empties it, so
// several wakes before one drain count as one.
void wake(int fd) {
    const uint64_t one = 1;
    // A full counter still wakes the reader: nothing to do on failure.
    if (write(fd, &one, sizeof one) < 0) {
        return;
    }
}

// One read sets the whole counter back to 0. The descriptor does not block, so with nothing to
// take this returns at once.
void drain(int fd) {
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) {
        return;
    }
}

// Waits, with the loop's lock held, until `operation` has run.
void await(pa_threaded_mainloop* mainloop, pa_operation* operation) {
    if (operation == nullptr) {
        return;
    }
    // The wait gives up the loop's lock while it sleeps, which lets the callbacks run. A signal
    // only means "look again", so the state is tested each time.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(mainloop);
    }
    pa_operation_unref(operation);
}

// What the callbacks of listSources() write to. It points at that call's own variables, which last
// long enough because await() returns only when the operation has ended.
struct Listing {
    pa_threaded_mainloop* mainloop;
    std::vector<PulseCapture::Source>* sources;
    std::string* defaultSource;
};

}  // namespace

PulseCapture::PulseCapture() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PulseCapture::~PulseCapture() {
    // Stops the loop's thread first, since its callbacks write to `wakeFd`.
    disconnect();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

// Wakes both kinds of waiter: the signal is for connect(), which waits on the loop, and the event
// is for read(), which sleeps in poll.
void PulseCapture::onContextState(pa_context* context, void* self) {
    PulseCapture& capture = *static_cast<PulseCapture*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        capture.lost = true;
        wake(capture.wakeFd);
    }
    pa_threaded_mainloop_signal(capture.mainloop, 0);
}

void PulseCapture::onStreamState(pa_stream* stream, void* self) {
    PulseCapture& capture = *static_cast<PulseCapture*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // With PA_STREAM_DONT_MOVE the server ends the stream when its source
    // goes, instead of moving it to another source.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        capture.lost = true;
        wake(capture.wakeFd);
    }
    pa_threaded_mainloop_signal(capture.mainloop, 0);
}

void PulseCapture::onReadable(pa_stream* stream, size_t /*bytes*/, void* self) {
    PulseCapture& capture = *static_cast<PulseCapture*>(self);
    // At 44100 samples a second this is 220500; beyond it the oldest samples go, so a slow reader
    // loses old sound rather than new.
    const size_t limit = static_cast<size_t>(capture.rate) * kMaxWaitingSeconds;
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 &&
           length > 0) {
        if (data != nullptr) {
            const size_t count = length / sizeof(float);
            std::lock_guard<std::mutex> lock(capture.mutex);
            for (size_t i = 0; i < count; ++i) {
                float sample;
                std::memcpy(&sample, static_cast<const char*>(data) + i * sizeof sample,
                            sizeof sample);
                capture.waiting.push_back(sample);
            }
            while (capture.waiting.size() > limit) {
                capture.waiting.pop_front();
            }
        }
        // A hole (data null) is skipped as the server asks.
        pa_stream_drop(stream);
    }
    wake(capture.wakeFd);
}

// Uses a short-lived capture of its own, connected without a stream, whose destructor disconnects
// it. `defaultSource` keeps its old value if the server names none.
bool PulseCapture::listSources(std::vector<Source>& sources, std::string& defaultSource,
                               std::string& error) {
    sources.clear();
    PulseCapture capture;
    capture.rate = 44100;
    if (!capture.connect(false, error)) {
        return false;
    }
    Listing listing{capture.mainloop, &sources, &defaultSource};
    pa_threaded_mainloop_lock(capture.mainloop);
    await(capture.mainloop, pa_context_get_server_info(
                                capture.context,
                                [](pa_context*, const pa_server_info* info, void* data) {
                                    Listing& into = *static_cast<Listing*>(data);
                                    if (info != nullptr && info->default_source_name != nullptr) {
                                        *into.defaultSource = info->default_source_name;
                                    }
                                    pa_threaded_mainloop_signal(into.mainloop, 0);
                                },
                                &listing));
    await(capture.mainloop,
          pa_context_get_source_info_list(
              capture.context,
              [](pa_context*, const pa_source_info* info, int end, void* data) {
                  Listing& into = *static_cast<Listing*>(data);
                  // The callback runs once for each source and once more with `end` set and no
                  // source.
                  if (end == 0 && info != nullptr) {
                      into.sources->push_back(
                          Source{info->name, info->description ? info->description : ""});
                  }
                  pa_threaded_mainloop_signal(into.mainloop, 0);
              },
              &listing));
    pa_threaded_mainloop_unlock(capture.mainloop);
    return true;
}

bool PulseCapture::open(const std::string& source, int sampleRate, std::string& error) {
    disconnect();
    name = source;
    rate = sampleRate;
    if (wakeFd < 0) {
        error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    return connect(true, error);
}

// Connects to the server and, when `record`, records from `name` (the default
// source's name when empty, which then stays this capture's source).
bool PulseCapture::connect(bool record, std::string& error) {
    lost = false;
    mainloop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "fxhost");
    pa_context_set_state_callback(context, &PulseCapture::onContextState, this);
    // Held from before the loop's thread starts, so no state change can slip in between a test of
    // the state and the wait for its signal.
    pa_threaded_mainloop_lock(mainloop);
    bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
              pa_threaded_mainloop_start(mainloop) >= 0;
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    while (ok && (contextState = pa_context_get_state(context)) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(contextState)) {
            ok = false;
            break;
        }
        pa_threaded_mainloop_wait(mainloop);
    }
    if (!ok) {
        // The text is made before disconnect() releases the context it comes from.
        error =
            std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(context));
        // The lock must be released before disconnect(), which waits for the loop's thread to end,
        // and that thread may need the lock to get there.
        pa_threaded_mainloop_unlock(mainloop);
        disconnect();
        return false;
    }
    if (!record) {
        pa_threaded_mainloop_unlock(mainloop);
        return true;
    }
    if (name.empty()) {
        struct Default {
            pa_threaded_mainloop* mainloop;
            std::string name;
        } found{mainloop, ""};
        await(mainloop, pa_context_get_server_info(
                            context,
                            [](pa_context*, const pa_server_info* info, void* data) {
                                Default& into = *static_cast<Default*>(data);
                                if (info != nullptr && info->default_source_name != nullptr) {
                                    into.name = info->default_source_name;
                                }
                                pa_threaded_mainloop_signal(into.mainloop, 0);
                            },
                            &found));
        // Kept in the member, so a later reconnection looks for this same source even if the
        // server's default has changed by then.
        name = found.name;
        if (name.empty()) {
            error = "the sound server has no default source";
            pa_threaded_mainloop_unlock(mainloop);
            disconnect();
            return false;
        }
    }
    // The server converts to one channel of floats at `rate`, so onReadable() can queue the
    // samples as they come.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 1};
    stream = pa_stream_new(context, "fxhost capture", &spec, nullptr);
    pa_stream_set_state_callback(stream, &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(stream, &PulseCapture::onReadable, this);
    pa_buffer_attr buffer;
    std::memset(&buffer, 0xff, sizeof buffer);  // every field: the server's choice
    // At 44100 samples a second: 44100 / 100 = 441 samples of 4 bytes, or 1764 bytes a piece.
    buffer.fragsize = static_cast<uint32_t>(rate / (1000 / kFragmentMs) * sizeof(float));
    pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;
    ok = pa_stream_connect_record(
             stream, name.c_str(), &buffer,
             static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) >= 0;
    while (ok && (streamState = pa_stream_get_state(stream)) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(streamState)) {
            ok = false;
            break;
        }
        pa_threaded_mainloop_wait(mainloop);
    }
    if (!ok) {
        error = "cannot record from source " + name + ": " + pa_strerror(pa_context_errno(context));
        pa_threaded_mainloop_unlock(mainloop);
        disconnect();
        return false;
    }
    lost = false;
    pa_threaded_mainloop_unlock(mainloop);
    return true;
}

// The loop's thread is stopped first, so the stream and the context can be released without the
// lock; the loop goes last because both use it. Does nothing when already disconnected.
void PulseCapture::disconnect() {
    if (mainloop == nullptr) {
        return;
    }
    pa_threaded_mainloop_stop(mainloop);
    if (stream != nullptr) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (context != nullptr) {
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // Otherwise old sound would be read as new after the next connection.
    waiting.clear();
}

bool PulseCapture::usable() const {
    return stream != nullptr && !lost;
}

// Gives `count` samples from the queue or, with no usable stream, as many zeros. Samples short of
// `count` when the source goes are dropped with the connection.
PulseCapture::Result PulseCapture::read(size_t count, std::vector<float>& out, int stopFd) {
    using Clock = std::chrono::steady_clock;
    while (usable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waiting.size() >= count) {
                out.insert(out.end(), waiting.begin(), waiting.begin() + static_cast<long>(count));
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(count));
                samples += count;
                return Result::Samples;
            }
        }
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            // A failing poll is treated like a lost source, which ends this loop instead of
            // spinning in it.
            lost = true;
        }
        if (fds[1].revents != 0 && stopFd >= 0) {
            return Result::Stopped;
        }
        // Drained before the queue is looked at again: samples that come after this bring a new
        // wake, so none are left unnoticed.
        drain(wakeFd);
    }
    // The source is gone: silence, at the pace of sound, until it is back.
    if (mainloop != nullptr) {
        disconnect();
    }
    // The zero time point means no silence is running, so this starts its clock on the first
    // silent call.
    if (silenceClock == Clock::time_point{}) {
        silenceClock = Clock::now();
        nextLook = silenceClock + kLookAgain;
    }
    // Moves on from the last due time, not from now, so small delays do not add up. 735 samples at
    // 44100 a second move it by 1/60 second.
    silenceClock += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(count) / rate));
    pollfd stop = {stopFd, POLLIN, 0};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(silenceClock - Clock::now());
    // A reader that is already late waits 0 ms and so catches up. Without a stop descriptor the
    // poll is a plain sleep.
    if (poll(&stop, stopFd >= 0 ? 1 : 0, static_cast<int>(std::max<long>(0, wait.count()))) > 0) {
        return Result::Stopped;
    }
    out.insert(out.end(), count, 0.0f);
    samples += count;
    // Comes after the zeros are in `out`, so this call gives its full count whether or not the
    // source is back. Time spent connecting in vain puts the clock behind, and the next calls make
    // up for it.
    if (Clock::now() >= nextLook) {
        std::string ignored;
        if (connect(true, ignored)) {
            silenceClock = Clock::time_point{};
        } else {
            // Counted from the end of the try, so a slow one is not followed by another at once.
            nextLook = Clock::now() + kLookAgain;
        }
    }
    return Result::NoSignal;
}

// False while silence is given for any `count` above 0, as disconnect() has emptied the queue.
bool PulseCapture::holds(size_t count) const {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting.size() >= count;
}

}  // namespace fxhost
