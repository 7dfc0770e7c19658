#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace fxhost {

// Live sound from a PulseAudio (or PipeWire) source, read as mono samples in
// -1 .. 1 at the rate asked for (the server converts). The source is named
// when opened, the server's default source if none is given, and stays that
// source: when it goes away the capture reports no signal and only ever
// connects to the same source again, never silently to another.
class PulseCapture {
  public:
    enum class Result { Samples, NoSignal, Stopped };
    struct Source {
        std::string name;
        std::string description;
    };

    // The server's sources and its default; false with a one-line reason.
    static bool listSources(std::vector<Source>& sources, std::string& defaultSource,
                            std::string& error);

    PulseCapture();
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Connects to `source` (empty: the default source of this moment).
    bool open(const std::string& source, int rate, std::string& error);
    const std::string& sourceName() const { return name; }

    // Waits until `count` more samples have come and appends them: Samples.
    // While the source is gone, waits as long as `count` samples would take,
    // appends silence and gives NoSignal; once a second it looks for the
    // same source again. Stopped: `stopFd` became readable first.
    Result read(size_t count, std::vector<float>& out, int stopFd);

    // True when at least `count` samples wait to be read.
    bool holds(size_t count) const;
    uint64_t samplesRead() const { return samples; }

  private:
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onReadable(pa_stream* stream, size_t bytes, void* self);

    bool connect(bool record, std::string& error);
    void disconnect();
    bool usable() const;

    std::string name;
    int rate = 0;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Written by the server's thread, read by read().
    mutable std::mutex mutex;
    std::deque<float> waiting;
    std::atomic<bool> lost{false};
    int wakeFd = -1;  // an eventfd: samples came, or the source went
    uint64_t samples = 0;
    // While the source is gone: when to look for it again, and when the
    // silence handed out so far ends (zero while there is a signal).
    std::chrono::steady_clock::time_point nextLook;
    std::chrono::steady_clock::time_point silenceClock;
};

}  // namespace fxhost
