/*
 * Hands out spdlog loggers by module name and keeps their level and destination uniform. Changes
 * are applied to the loggers already registered and stored in the shared state, from which
 * logger() equips later ones.
 */
#include "utils/logging.h"

#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace folvane::utils {

namespace {

// Loggers are created lazily from any module; the registry, its level and its
// sink are the only shared state and are guarded by one mutex.
struct LogState {
    std::mutex lock;
    spdlog::level::level_enum level = spdlog::level::warn;
    spdlog::sink_ptr sink;
};

LogState& state() {
    static LogState s;
    return s;
}

// The caller must hold the lock, since the standard error sink is created here on first need.
spdlog::sink_ptr currentsink(LogState& s) {
    if (!s.sink)
        s.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    return s.sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::string name(module);
    // Lookup and registration happen under one lock, because register_logger throws when the name
    // is already taken.
    if (auto existing = spdlog::get(name))
        return existing;
    auto log = std::make_shared<spdlog::logger>(name, currentsink(s));
    log->set_level(s.level);
    spdlog::register_logger(log);
    return log;
}

void setloglevel(spdlog::level::level_enum level) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void logtofile(const std::string& path) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // The false means append. If the file cannot be opened, the constructor throws before the
    // assignment, so the previous sink stays in use.
    s.sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto sink = s.sink;
    spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks().clear();
        l->sinks().push_back(sink);
    });
}

// Values between the named levels fall to the lower one: 25 gives info.
spdlog::level::level_enum levelfromnumber(int level) {
    if (level < 10) return spdlog::level::trace;
    if (level < 20) return spdlog::level::debug;
    if (level < 30) return spdlog::level::info;
    if (level < 40) return spdlog::level::warn;
    if (level < 50) return spdlog::level::err;
    return spdlog::level::critical;
}

}  // namespace folvane::utils
