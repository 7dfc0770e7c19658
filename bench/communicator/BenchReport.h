#pragma once

#include <string>

#include "bench/communicator/BenchSettings.h"

// How the daemon benchmark prints a device's figures: a table per device,
// the daemon beside the direct line and the line's limit, with the targets.

// `value` as "1.23x OF"; "-" when not measured.
std::string ratio(double value, const char* of);
const char* met(bool yes);
// One row of a device's table; `overruns` and `queue` only for standing frames.
void printRow(const std::string& what, const std::string& line, const std::string& direct,
              const std::string& daemon, const std::string& ratioText, const std::string& overruns,
              const std::string& queue, const std::string& target, const char* metText);
std::string standingLabel(const StandingCase& how);
void printStanding(const Device& device, const Figures& direct, const Figures& daemon);
void printRequests(const Device& device, const Figures& direct, const Figures& daemon);
void printIdle(const Device& device, const IdleCost& idle);
void printTableHead(const Device& device, bool idleOnly);
void printLosses(const Device& device, const Figures& direct, const Figures& daemon);
void printColumnNotes();
