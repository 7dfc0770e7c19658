// Writes the effect host input target's seed inputs (format in
// FxHostInputCheck.h): the example layout files as they are, a few layouts
// the host refuses, and a tone in every PCM format, mono and stereo, in
// reads that split frames, one file per case.
//   make_fxhost_input_seeds LAYOUT_DIR DIR
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/common/SeedDirectory.h"
#include "fuzz/fxhost_input/FxHostInputCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kFormatNames[FxHostInputCheck::kFormats] = {"u8", "s16le", "s16be", "s32le",
                                                              "f32le"};

// One sample in format `format`, from a value in -1 .. 1.
void appendSample(Bytes* out, int format, double value) {
    switch (format) {
        case 0:
            out->push_back(static_cast<uint8_t>(std::lround(value * 127.0) + 128));
            return;
        case 1:
        case 2: {
            const uint16_t bits = static_cast<uint16_t>(std::lround(value * 32767.0));
            const uint8_t low = bits & 0xFF;
            const uint8_t high = bits >> 8;
            out->insert(out->end(), format == 1 ? std::initializer_list<uint8_t>{low, high}
                                                : std::initializer_list<uint8_t>{high, low});
            return;
        }
        case 3: {
            const uint32_t bits = static_cast<uint32_t>(std::lround(value * 2147483647.0));
            for (int shift = 0; shift < 32; shift += 8) {
                out->push_back(static_cast<uint8_t>(bits >> shift));
            }
            return;
        }
        default: {
            const float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            for (int shift = 0; shift < 32; shift += 8) {
                out->push_back(static_cast<uint8_t>(bits >> shift));
            }
            return;
        }
    }
}

// A 1 kHz tone at 44.1 kHz at full scale, the second channel at half.
Bytes tone(int format, int channels, int frames) {
    Bytes bytes;
    for (int i = 0; i < frames; ++i) {
        const double value = std::sin(2.0 * M_PI * 1000.0 * i / 44100.0);
        for (int c = 0; c < channels; ++c) {
            appendSample(&bytes, format, c == 0 ? value : value / 2);
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<SeedDirectory> seeds = SeedDirectory::fromArguments(argc, argv, {"LAYOUT_DIR"});
    if (!seeds) {
        return SeedDirectory::kUsageStatus;
    }
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        seeds->write("layout_" + entry.path().stem().string(), FxHostInputCheck::layoutInput(text));
    }
    const char* const refused[][2] = {
        {"refused_duplicate_ids",
         R"({"panels": [{"id": 1, "centroid": [0, 0]}, {"id": 1, "centroid": [1, 0]}]})"},
        {"refused_unknown_slice_id",
         R"({"panels": [{"id": 1, "vertices": [[0, 0], [1, 0], [0.5, 0.87]]}], "slices": [[2]]})"},
        {"refused_not_finite", R"({"panels": [{"id": 1, "centroid": [1e999, 0]}]})"},
        {"refused_no_panels", R"({"panels": [], "palette": ["#ff0000"]})"},
        {"huge_coordinates",
         R"({"rotation": 45, "panels": [{"id": 1, "centroid": [1e308, -1e308], "side": 1e308},
             {"id": 2, "centroid": [-1e308, 1e308], "orientation": 180}]})"},
    };
    for (const auto& layout : refused) {
        seeds->write(layout[0], FxHostInputCheck::layoutInput(layout[1]));
    }
    for (int format = 0; format < FxHostInputCheck::kFormats; ++format) {
        for (int channels : {1, 2}) {
            // Reads of 7 bytes split frames of every format but u8 mono.
            seeds->write(
                std::string("tone_") + kFormatNames[format] + "_" + std::to_string(channels) + "ch",
                FxHostInputCheck::pcmInput(format, channels, tone(format, channels, 96), 7));
        }
    }
    return seeds->exitStatus();
}
