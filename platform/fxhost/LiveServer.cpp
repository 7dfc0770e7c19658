#include "platform/fxhost/LiveServer.h"

#include <civetweb.h>

#include <cstring>

#include "platform/fxhost/LiveMessages.h"

namespace fxhost {

namespace {

// A viewer may fall this many frames behind (unacknowledged, then waiting)
// before its frames are dropped: a second at 30 frames/s, enough for a page
// on a busy machine; a page that keeps up is never more than a frame or two
// behind.
constexpr size_t kQueueDepth = 6;
constexpr int kAckWindow = 24;
// Every open WebSocket holds one of civetweb's worker threads; the others
// serve the page's files (a browser loads a page over up to six connections
// at once) and the refusals.
constexpr int kSpareWorkers = 8;
constexpr const char* kWebSocketPath = "/live";
// A write to a viewer that its connection does not take within this time
// fails, and that viewer gets no more frames. Far longer than a busy
// browser holds a page up; the viewer's page does not wait that long (it
// is never sent more than kAckWindow frames ahead of its answers).
constexpr const char* kWebSocketTimeoutMs = "30000";
// The close code of a WebSocket refused for want of room: try again later.
constexpr uint16_t kTryAgainLater = 1013;

}  // namespace

struct LiveServer::Viewer {
    Viewer() : queue(kQueueDepth, kAckWindow) {}
    mg_connection* connection = nullptr;
    ViewerQueue queue;
    std::thread sender;
};

LiveServer::LiveServer() = default;

LiveServer::~LiveServer() {
    stop();
}

bool LiveServer::start(const std::string& listenAddress, int listenPort,
                       const std::vector<EmbeddedFile>& files, std::string setup,
                       std::string& error) {
    stop();
    address = listenAddress;
    pages = files;
    setupMessage = std::move(setup);
    mg_init_library(0);
    const std::string ports = address + ":" + std::to_string(listenPort);
    const std::string workers = std::to_string(kMaxViewers + kSpareWorkers);
    const std::string requestTimeout = std::to_string(kRequestTimeoutMs);
    const char* options[] = {"listening_ports",      ports.c_str(),        "num_threads",
                             workers.c_str(),        "request_timeout_ms", requestTimeout.c_str(),
                             "websocket_timeout_ms", kWebSocketTimeoutMs,  nullptr};
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    mg_init_data init;
    std::memset(&init, 0, sizeof init);
    init.callbacks = &callbacks;
    init.configuration_options = options;
    mg_error_data failure;
    std::memset(&failure, 0, sizeof failure);
    char why[256] = "";
    failure.text = why;
    failure.text_buffer_size = sizeof why;
    context = mg_start2(&init, &failure);
    if (context == nullptr) {
        error = "cannot serve the live view on " + ports + ": " +
                (why[0] != '\0' ? why : "the web server did not start");
        mg_exit_library();
        return false;
    }
    mg_server_port bound[1];
    std::memset(bound, 0, sizeof bound);
    port = mg_get_server_ports(context, 1, bound) == 1 ? bound[0].port : listenPort;
    origin = std::make_unique<LiveOrigin>(address, port);
    for (const EmbeddedFile& asset : pages) {
        mg_set_request_handler(context, asset.path, &LiveServer::serveAsset, this);
    }
    mg_set_websocket_handler(context, kWebSocketPath, &LiveServer::onConnect, &LiveServer::onReady,
                             &LiveServer::onData, &LiveServer::onClose, this);
    return true;
}

void LiveServer::stop() {
    if (context == nullptr) {
        return;
    }
    {
        // A sender may be waiting for an acknowledgement that will not come.
        std::lock_guard<std::mutex> lock(viewersMutex);
        for (auto& entry : viewerOf) {
            entry.second->queue.close();
        }
    }
    // Closes the connections; each one's close handler joins its sender.
    mg_stop(context);
    context = nullptr;
    mg_exit_library();
}

std::string LiveServer::url() const {
    return "http://" + address + ":" + std::to_string(port) + "/";
}

std::string LiveServer::warning() const {
    if (LiveOrigin::loopback(address)) {
        return "";
    }
    return "warning: the live view on " + address + ":" + std::to_string(port) +
           " is open to other machines: whoever reaches it sees the spectrum of the input";
}

bool LiveServer::admitted(const mg_connection* connection) const {
    if (origin->admits(mg_get_header(connection, "Host"), mg_get_header(connection, "Origin"))) {
        return true;
    }
    // Written whole here: civetweb's error page leaves out the status line
    // before a WebSocket's handshake.
    const char* const why =
        "the live view answers its own page only: Host and Origin must be this server's "
        "address, localhost or 127.0.0.1, with its port\n";
    mg_connection* writable = const_cast<mg_connection*>(connection);
    mg_printf(writable,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
              std::strlen(why));
    mg_write(writable, why, std::strlen(why));
    return false;
}

void LiveServer::publish(std::vector<uint8_t> message) {
    const ViewerQueue::Frame frame =
        std::make_shared<const std::vector<uint8_t>>(std::move(message));
    std::lock_guard<std::mutex> lock(viewersMutex);
    for (auto& entry : viewerOf) {
        entry.second->queue.push(frame);
    }
}

int LiveServer::viewers() const {
    std::lock_guard<std::mutex> lock(viewersMutex);
    return static_cast<int>(viewerOf.size());
}

int LiveServer::serveAsset(mg_connection* connection, void* server) {
    const LiveServer& self = *static_cast<LiveServer*>(server);
    if (!self.admitted(connection)) {
        return 403;
    }
    const mg_request_info* request = mg_get_request_info(connection);
    for (const EmbeddedFile& asset : self.pages) {
        // Handlers match by prefix: only the exact path is the asset.
        if (std::strcmp(request->local_uri, asset.path) == 0) {
            mg_printf(connection,
                      "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                      asset.contentType, asset.size);
            mg_write(connection, asset.bytes, asset.size);
            return 200;
        }
    }
    mg_send_http_error(connection, 404, "%s", "not found");
    return 404;
}

int LiveServer::onConnect(const mg_connection* connection, void* server) {
    return static_cast<LiveServer*>(server)->admitted(connection) ? 0 : 1;
}

void LiveServer::onReady(mg_connection* connection, void* server) {
    LiveServer& self = *static_cast<LiveServer*>(server);
    auto viewer = std::make_shared<Viewer>();
    viewer->connection = connection;
    bool room = false;
    {
        std::lock_guard<std::mutex> lock(self.viewersMutex);
        room = self.viewerOf.size() < static_cast<size_t>(kMaxViewers);
        if (room) {
            self.viewerOf[connection] = viewer;
        }
    }
    if (room) {
        viewer->sender = std::thread([&self, viewer] { self.send(*viewer); });
        return;
    }
    // Refused over the WebSocket itself, so that the page can say why; the
    // page's answer to the close ends the connection.
    std::string close{static_cast<char>(kTryAgainLater >> 8),
                      static_cast<char>(kTryAgainLater & 0xFF)};
    close += "the live view has " + std::to_string(kMaxViewers) +
             " viewers, its most: try again when one leaves";
    mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, close.data(),
                       close.size());
}

int LiveServer::onData(mg_connection* connection, int /*bits*/, char* /*data*/, size_t /*length*/,
                       void* server) {
    LiveServer& self = *static_cast<LiveServer*>(server);
    std::shared_ptr<Viewer> viewer;
    {
        std::lock_guard<std::mutex> lock(self.viewersMutex);
        const auto found = self.viewerOf.find(connection);
        if (found != self.viewerOf.end()) {
            viewer = found->second;
        }
    }
    // Any message from the page acknowledges one frame.
    if (viewer) {
        viewer->queue.acknowledge();
    }
    return 1;
}

void LiveServer::onClose(const mg_connection* connection, void* server) {
    LiveServer& self = *static_cast<LiveServer*>(server);
    std::shared_ptr<Viewer> viewer;
    {
        std::lock_guard<std::mutex> lock(self.viewersMutex);
        const auto found = self.viewerOf.find(connection);
        if (found == self.viewerOf.end()) {
            return;
        }
        viewer = found->second;
        self.viewerOf.erase(found);
    }
    viewer->queue.close();
    if (viewer->sender.joinable()) {
        viewer->sender.join();
    }
}

void LiveServer::send(Viewer& viewer) {
    if (mg_websocket_write(viewer.connection, MG_WEBSOCKET_OPCODE_TEXT, setupMessage.data(),
                           setupMessage.size()) <= 0) {
        return;
    }
    ViewerQueue::Frame frame;
    uint32_t dropped = 0;
    std::vector<uint8_t> copy;
    while (viewer.queue.next(frame, dropped)) {
        copy.assign(frame->begin(), frame->end());
        LiveMessages::setDropped(copy.data(), dropped);
        const int written =
            mg_websocket_write(viewer.connection, MG_WEBSOCKET_OPCODE_BINARY,
                               reinterpret_cast<const char*>(copy.data()), copy.size());
        if (written <= 0) {
            return;
        }
        sentBytes += copy.size();
    }
}

}  // namespace fxhost
