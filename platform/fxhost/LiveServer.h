#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fxhost/EmbeddedFile.h"
#include "platform/fxhost/LiveOrigin.h"
#include "platform/fxhost/ViewerQueue.h"

struct mg_connection;
struct mg_context;

namespace fxhost {

// The live view's web server (civetweb): serves the page, and sends every
// viewer that opens its WebSocket the set-up, then the frames. Each viewer
// has a sender thread of its own and a ViewerQueue, so a slow viewer only
// loses frames of its own and never holds up the renderer or the others.
//
// Only the server's own page is answered (LiveOrigin): a request with
// another Host, or from a page of another origin, gets 403. At most
// kMaxViewers watch at once; one more is told so by the close of its
// WebSocket (1013, "try again later", with the reason), and may come back
// when one has left. Each viewer holds one of the server's worker threads
// while it watches, and there are more workers than viewers, so that the
// page's own files are still served with every viewer there; a connection
// that sends no request in kRequestTimeoutMs gives its worker back.
class LiveServer {
  public:
    static constexpr int kMaxViewers = 8;
    static constexpr int kRequestTimeoutMs = 5000;
    LiveServer();
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Listens on `address`:`port` (port 0: a free one). False with a
    // one-line reason.
    bool start(const std::string& address, int port, const std::vector<EmbeddedFile>& files,
               std::string setup, std::string& error);
    // Closes every viewer's connection and stops serving.
    void stop();

    // "http://ADDRESS:PORT/"
    std::string url() const;
    // Once started: a warning to show when the address lets other machines
    // in, else "".
    std::string warning() const;

    // Hands a frame message (LiveMessages::frame) to every viewer; never
    // waits for one.
    void publish(std::vector<uint8_t> message);

    int viewers() const;
    // Bytes of frame messages written to viewers so far.
    uint64_t bytesSent() const { return sentBytes.load(); }

  private:
    struct Viewer;

    // Whether the request on `connection` is answered; if not, it has been
    // refused with 403.
    bool admitted(const mg_connection* connection) const;
    static int serveAsset(mg_connection* connection, void* server);
    static int onConnect(const mg_connection* connection, void* server);
    static void onReady(mg_connection* connection, void* server);
    static int onData(mg_connection* connection, int bits, char* data, size_t length, void* server);
    static void onClose(const mg_connection* connection, void* server);
    void send(Viewer& viewer);

    mg_context* context = nullptr;
    std::string address;
    int port = 0;
    std::unique_ptr<LiveOrigin> origin;
    std::vector<EmbeddedFile> pages;
    std::string setupMessage;
    mutable std::mutex viewersMutex;
    std::map<const mg_connection*, std::shared_ptr<Viewer>> viewerOf;
    std::atomic<uint64_t> sentBytes{0};
};

}  // namespace fxhost
