#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input through the plug-in as the effect host drives it: a layout,
// its slices and a palette from the input are handed over through the host
// utilities library, initPlugin runs, then frames whose bins come from the
// input. The plug-in is the built shared library, linked as it is; its
// state lives on from one input to the next, as in a host that sets it up
// again and again (only the very first frame of a process is the all-black
// one).
//
// Rules, on every frame: the count lies within 0 .. nPanels; every record
// below it names a panel of the layout and carries either the colour and
// time the host put there (a panel that stays dark), black with time 1,
// black with time 5 or a colour of the palette with time 1; every record at
// or past the count, and the guard records past the room the host gave, are
// as the host left them. Reads and writes outside what the host handed over
// are for the sanitizers to catch: every array handed over is a heap block
// of exactly its size.
//
// Input format (bytes past the end read 0):
//   [panels u8, modulo 129][flags u8][rotation i16 big-endian]
//   per panel: [id i16 big-endian, -32768 and 32767 standing for the least
//     and the greatest int] and three corners, each two coordinates
//     of [kind u8][value i16 big-endian]: kind modulo 8 gives NaN, +inf,
//     -inf, ±1e300 (by the value's sign), the value / 2^20, else the value
//     / 256 (so panels tile, overlap and collapse)
//   flags bit 0: the slices come from the input, else the host cuts the
//     layout into columns: [slices u8, modulo 48], per slice [ids u8,
//     modulo 8] and per id [u8, an index into the layout modulo nPanels]
//   [colours u8, modulo 41] then 3 bytes per colour
//   [frames u8, modulo 9], then 32 bins per frame.
// Ids are 16-bit so that the plug-in's flag per panel id, which it keeps for
// every id it has seen, stays bounded over millions of inputs.
class PluginFramesCheck {
  public:
    // Coordinate kinds of the input format.
    enum Kind : uint8_t { kNaN, kInfinity, kMinusInfinity, kHuge, kTiny, kScaled };

    // An empty string when every rule held; else what went wrong.
    static std::string run(const uint8_t* data, size_t size);
};
