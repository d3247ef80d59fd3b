#pragma once
// The control commands: `corvane-aoip status | stop | start`, for the service on this machine.
// Each prints its line and returns the process's exit status.

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::control {

int status();
int stop();
int start();

// The process numbers in pgrep's output (one per line, blanks around them ignored, "+" allowed),
// without `own_pid`. Lines that are not a number from 0 to 4294967295 are skipped.
std::vector<std::uint32_t> listed_pids(std::string_view pgrep_output, std::uint32_t own_pid);

} // namespace corvane::control
