/*
 * Builds the messages a live viewer receives: a JSON text that describes the run, then a binary
 * message per frame. A frame message is built once for all viewers with its dropped count left at
 * zero; each viewer's sender then writes its own count into a copy.
 */
#include "platform/fxhost/LiveMessages.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "platform/fxhost/Palette.h"

namespace fxhost {

namespace {

// Shifts rather than copies, so the result does not depend on the machine's byte order: 0x0102 in
// two bytes becomes 02 01.
void putLittleEndian(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Clamps instead of wrapping: 300 becomes 255, -3 becomes 0.
uint8_t channel(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace

std::string LiveMessages::setup(const LayoutData& layout, const std::string& name,
                                const std::string& source, double fps,
                                const std::vector<RGB_t>& palette, const int* binMapping,
                                int slots) {
    // Every panel must have a shape here, and a non-null `binMapping` must point to kBins ints.
    nlohmann::json panels = nlohmann::json::array();
    for (int p = 0; p < layout.nPanels; ++p) {
        const LayoutPanel& panel = layout.panels[p];
        nlohmann::json vertices = nlohmann::json::array();
        for (int v = 0; v < Shape::kVertexCount; ++v) {
            const Point& point = panel.shape->getVertex(v);
            vertices.push_back({point.x, point.y});
        }
        // A braced list of pairs that start with a string becomes a JSON object; the two
        // coordinates above become an array.
        panels.push_back({{"id", panel.panelId}, {"vertices", vertices}});
    }
    nlohmann::json colours = nlohmann::json::array();
    for (const RGB_t& colour : palette) {
        colours.push_back(formatColour(colour));
    }
    nlohmann::json mapping = nullptr;
    if (binMapping != nullptr) {
        mapping = std::vector<int>(binMapping, binMapping + kBins);
    }
    const nlohmann::json message = {
        {"name", name},       {"source", source},      {"fps", fps},    {"panels", panels},
        {"palette", colours}, {"binMapping", mapping}, {"slots", slots}};
    return message.dump();
}

std::vector<uint8_t> LiveMessages::frame(const Frame& frame, const FrameApplier& applier,
                                         int panels, const uint8_t* bins) {
    // 9 panels make 20 + 27 + 32 = 79 bytes. The vector starts zeroed, which covers the dropped
    // count.
    std::vector<uint8_t> message(kHeaderBytes + 3 * static_cast<size_t>(panels) + kBins);
    message[0] = kFrameKind;
    message[1] = frame.noSignal ? kNoSignal : 0;
    // Two bytes hold at most 65535 panels.
    putLittleEndian(&message[2], static_cast<uint64_t>(panels), 2);
    putLittleEndian(&message[4], frame.sequence, 4);
    uint64_t timeBits;
    static_assert(sizeof timeBits == sizeof frame.time, "an IEEE double");
    // The shifts need an integer, and memcpy takes the double's bits without breaking the aliasing
    // rules.
    std::memcpy(&timeBits, &frame.time, sizeof timeBits);
    putLittleEndian(&message[12], timeBits, 8);
    uint8_t* colour = &message[kHeaderBytes];
    for (int p = 0; p < panels; ++p, colour += 3) {
        const FrameApplier::Colour c = applier.target(p);
        colour[0] = channel(c.red);
        colour[1] = channel(c.green);
        colour[2] = channel(c.blue);
    }
    // `colour` now stands just past the last panel, at 20 + 3N, also when there are none.
    std::memcpy(colour, bins, kBins);
    return message;
}

void LiveMessages::setDropped(uint8_t* message, uint32_t dropped) {
    putLittleEndian(message + kDroppedOffset, dropped, 4);
}

}  // namespace fxhost
