#pragma once

// Why a frame was lost.
enum class Cause { Paused, NotReading, Stalled, Other };
constexpr int kCauses = 4;
