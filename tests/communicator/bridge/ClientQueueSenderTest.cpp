#include "bridge/ClientQueueSender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "protocol/ClientTable.h"
#include "tests/communicator/support/ClientBridgeFixture.h"

namespace clients = tembro::clients;

using ClientQueueSenderTest = ClientBridgeFixture;

// A stop that comes while the thread still handles another wake-up must end
// it. The thread once cleared the stop's wake-up with the other and slept
// for ever, so the stop never returned. Serves wake the thread while it is
// stopped, many times over, which makes that narrow window likely to be hit.
TEST_F(ClientQueueSenderTest, AStopAmongWakeUpsEndsTheThread) {
    TembroClient client(destPath(clients::kKvp), bindPath(clients::kKvp), communicator);
    for (int round = 0; round < 500; ++round) {
        ClientQueueSender sender;
        sender.start();
        std::thread serving([&] {
            for (int i = 0; i < 20; ++i) {
                sender.serve(client.outlet());
            }
        });
        std::future<void> stopped = std::async(std::launch::async, [&] { sender.stop(); });
        const bool ended =
            stopped.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
        serving.join();
        if (!ended) {
            ADD_FAILURE() << "the sender's thread did not end in round " << round;
            // The thread sleeps for ever; nothing after this could join it.
            std::_Exit(1);
        }
    }
    client.outlet().setQueueWakeup(nullptr);
}
