// One named logger per module, on spdlog. The changes engine also logs at the
// levels 7 and 5, below debug; both map to spdlog's trace level.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace folvane::utils {

// The logger of the named module, created on first use with the process-wide
// level and sinks (standard error unless logtofile() was called).
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Sets the level of every logger, present and future.
void setloglevel(spdlog::level::level_enum level);

// Sends every logger, present and future, to the given file (appending) instead
// of standard error.
void logtofile(const std::string& path);

// Numeric levels as Python's logging module counts them (10 debug, 20 info, ...);
// anything below 10 is trace.
spdlog::level::level_enum levelfromnumber(int level);

}  // namespace folvane::utils
