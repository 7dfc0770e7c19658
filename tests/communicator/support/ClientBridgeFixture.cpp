/*
 * Runs a dispatcher on a pseudo-terminal and plays one request and its reply through a client
 * endpoint. The flag directory is made and put in the environment while the dispatcher's
 * constructor argument is evaluated. SetUp starts the dispatcher before the sender, and TearDown
 * stops them in that order.
 */
#include "tests/communicator/support/ClientBridgeFixture.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// The flag store of the test: empty, so the default line rate applies.
std::string flagsIn(const tembro::test::TempDir& scratch, const CoprocessorPty& pty) {
    const std::string flags = scratch.file("flags");
    mkdir(flags.c_str(), 0700);
    setenv("STOWAGE_DIR", flags.c_str(), 1);
    return pty.devicePath();
}

}  // namespace

ClientBridgeFixture::ClientBridgeFixture() : communicator(flagsIn(scratch, pty)) {}

void ClientBridgeFixture::SetUp() {
    ASSERT_FALSE(scratch.path().empty());
    communicator.startTembroCommunicator();
    queueSender.start();
}

void ClientBridgeFixture::TearDown() {
    communicator.stopTembroCommunicator();
    queueSender.stop();
}

std::vector<uint8_t> ClientBridgeFixture::exchange(TembroClient& client, size_t requestLength,
                                                   const std::vector<uint8_t>& reply,
                                                   std::string& output) {
    std::vector<uint8_t> request;
    // The client's process call occupies the test thread, so the co-processor's side runs beside
    // it. The join must precede the return, as this thread fills request.
    std::thread coprocessor([&] {
        request = pty.readBytes(requestLength, kWaitMs);
        if (!reply.empty()) {
            pty.write(reply);
        }
    });
    testing::internal::CaptureStdout();
    client.process();
    coprocessor.join();
    output = testing::internal::GetCapturedStdout();
    return request;
}
