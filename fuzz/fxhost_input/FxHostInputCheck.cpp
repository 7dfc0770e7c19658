/*
 * Splits each input on the low bit of its first byte: clear passes the rest as text to the layout
 * loader and the slice cutter, set passes it as PCM to two streams whose results must agree. Both
 * checks stop at the first broken rule and return it as text, so an empty string means success.
 * The layout path goes through the host's shared state and resets it on both sides of the cut,
 * while the PCM path keeps its state in local streams. The two input builders write the formats
 * that run() reads back, so the sides must change together.
 */
#include "fuzz/fxhost_input/FxHostInputCheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "platform/fxhost/HostLayout.h"
#include "platform/fxhost/PcmStream.h"
#include "platform/fxhostutils/FxHostUtils.h"

namespace {

using fxhost::PcmStream;

// The order is part of the input format: checkPcm indexes this table with the number pcmInput
// stores, so reordering it changes what existing inputs mean.
const PcmStream::Format kFormats[FxHostInputCheck::kFormats] = {
    PcmStream::Format::U8, PcmStream::Format::S16LE, PcmStream::Format::S16BE,
    PcmStream::Format::S32LE, PcmStream::Format::F32LE};

bool finite(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

std::string checkLayout(const std::string& text) {
    fxhost::HostLayout layout;
    std::string error;
    if (!layout.loadText(text, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            return "a refused layout has no one-line reason: \"" + error + "\"";
        }
        if (layout.data()->nPanels != 0 || layout.data()->panels != nullptr) {
            return "a refused layout was not left empty";
        }
        return "";
    }
    const LayoutData& data = *layout.data();
    if (data.nPanels <= 0 || data.panels == nullptr) {
        return "a layout was taken without panels";
    }
    // Collects the ids to catch duplicates here, and later serves as the reference for both the
    // listed slices and the cut ones.
    std::set<int> ids;
    for (int p = 0; p < data.nPanels; ++p) {
        const LayoutPanel& panel = data.panels[p];
        if (!ids.insert(panel.panelId).second) {
            return "id " + std::to_string(panel.panelId) + " taken twice";
        }
        // The null test must come first, since it keeps getCentroid from being called through a
        // null shape.
        if (panel.shape == nullptr || !finite(panel.shape->getCentroid())) {
            return "panel " + std::to_string(panel.panelId) + " has no finite shape";
        }
        for (int v = 0; v < Shape::kVertexCount; ++v) {
            if (!finite(panel.shape->getVertex(v))) {
                return "panel " + std::to_string(panel.panelId) + " has a corner out of reach";
            }
        }
    }
    for (const FrameSlice_t& slice : layout.slices()) {
        for (int id : slice.panelIds) {
            if (ids.count(id) == 0) {
                return "a slice names panel " + std::to_string(id) + ", not one of the layout";
            }
        }
    }
    for (const RGB_t& c : layout.palette()) {
        for (int component : {c.red, c.green, c.blue}) {
            if (component < 0 || component > 255) {
                return "a colour component of " + std::to_string(component);
            }
        }
    }
    // Cut as a plug-in's set-up has the host cut it.
    fxhost::resetHost();
    // Starting from no slices means a cut that sets nothing fails below, with the first panel
    // landing in 0 slices.
    FrameSlice_t* slices = nullptr;
    int nSlices = 0;
    getFrameSlicesFromLayoutForTriangle(layout.data(), &slices, &nSlices, data.rotation);
    std::map<int, int> placed;
    for (int k = 0; k < nSlices; ++k) {
        for (int id : slices[k].panelIds) {
            ++placed[id];
        }
    }
    fxhost::resetHost();
    // Looking up a missing id inserts it with count 0, which fails at once. Past this loop every
    // layout id is in `placed`, so a size difference can only come from a foreign id: ids {1, 2}
    // against placed {1, 2, 9} gives 3 != 2.
    for (int id : ids) {
        if (placed[id] != 1) {
            return "cut into columns, panel " + std::to_string(id) + " lands in " +
                   std::to_string(placed[id]) + " slices";
        }
    }
    if (placed.size() != ids.size()) {
        return "cut into columns, a slice names a panel that is not in the layout";
    }
    return "";
}

// With `what` 3 the format is (3 >> 1) % 5 = 1, S16LE; a first data byte of 1 then means 2
// channels and 4-byte frames. Empty data gives one channel and no records.
std::string checkPcm(uint8_t what, const uint8_t* data, size_t size) {
    const PcmStream::Format format = kFormats[(what >> 1) % FxHostInputCheck::kFormats];
    const int channels = (size > 0 ? data[0] % 8 : 0) + 1;
    const size_t frameBytes = static_cast<size_t>(PcmStream::bytesPerSample(format)) * channels;

    PcmStream pieces(-1, format, channels);
    std::vector<float> samples;
    std::vector<uint8_t> all;
    for (size_t pos = 1; pos < size;) {
        // Clamps the last record to the bytes left: at size 10 and pos 6, a length byte of 200
        // yields 3. The loop condition keeps the subtraction from wrapping.
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        const uint8_t* bytes = data + pos + 1;
        const size_t before = samples.size();
        const size_t taken = pieces.feed(bytes, length, samples);
        all.insert(all.end(), bytes, bytes + length);
        // The division rounds down, so a partial frame must not count yet. With 4-byte frames,
        // reads of 7 and 7 bytes must give 1 and then 2 samples, as 14 / 4 is 3.
        if (taken != samples.size() - before || pieces.samplesRead() != samples.size() ||
            samples.size() != all.size() / frameBytes) {
            return "after " + std::to_string(all.size()) + " bytes of " +
                   PcmStream::formatName(format) + ", " + std::to_string(samples.size()) +
                   " samples, not one per whole frame of " + std::to_string(frameBytes) + " bytes";
        }
        pos += 1 + length;
    }

    PcmStream whole(-1, format, channels);
    std::vector<float> wholeSamples;
    whole.feed(all.data(), all.size(), wholeSamples);
    // Compares bits, not values, because F32LE input can hold NaN, which never equals itself. The
    // empty test keeps memcmp away from vectors without storage.
    if (wholeSamples.size() != samples.size() ||
        (!samples.empty() &&
         std::memcmp(wholeSamples.data(), samples.data(), samples.size() * sizeof(float)) != 0)) {
        return "the bytes of " + PcmStream::formatName(format) +
               " in pieces gave other samples than fed whole";
    }
    if (format != PcmStream::Format::F32LE) {
        for (float s : samples) {
            // Written as a negated range so that NaN fails too.
            if (!(s >= -1.0f && s <= 1.0f)) {
                return "a sample of " + PcmStream::formatName(format) + " outside -1 .. 1";
            }
        }
    }
    return "";
}

}  // namespace

std::vector<uint8_t> FxHostInputCheck::layoutInput(const std::string& text) {
    // The leading zero byte keeps bit 0 clear, which selects the layout check.
    std::vector<uint8_t> input(1 + text.size(), 0);
    std::copy(text.begin(), text.end(), input.begin() + 1);
    return input;
}

std::vector<uint8_t> FxHostInputCheck::pcmInput(int format, int channels,
                                                const std::vector<uint8_t>& bytes,
                                                size_t readSize) {
    // Inverse of the decoding in checkPcm: format 1 with 2 channels becomes the bytes 3 and 1.
    // Channels must be 1 to 8, as the reader takes the stored byte modulo 8.
    std::vector<uint8_t> input{static_cast<uint8_t>(format << 1 | 1),
                               static_cast<uint8_t>(channels - 1)};
    // A read size of 0 would never advance the loop, and one above 255 would not fit the length
    // byte.
    readSize = std::max<size_t>(1, std::min<size_t>(readSize, 255));
    for (size_t pos = 0; pos < bytes.size(); pos += readSize) {
        const size_t n = std::min(readSize, bytes.size() - pos);
        input.push_back(static_cast<uint8_t>(n));
        input.insert(input.end(), bytes.begin() + pos, bytes.begin() + pos + n);
    }
    return input;
}

std::string FxHostInputCheck::run(const uint8_t* data, size_t size) {
    if (size == 0) {
        return "";
    }
    if (data[0] & 1) {
        return checkPcm(data[0], data + 1, size - 1);
    }
    return checkLayout(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
}
