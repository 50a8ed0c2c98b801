// The small logging facade the libraries emit their events through. The
// command line installs its logger and filter once; until then events are
// filtered by the default directive "loomstave=warn" (a target matches every
// event target it is a prefix of) and go to spdlog's default logger.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace loomstave_store::logging {

// Decides whether an event of this level from this target is emitted.
using Filter = std::function<bool(spdlog::level::level_enum, std::string_view target)>;

// Replaces the logger and the filter for every later event. A null logger
// means spdlog's default logger; a null filter means the default filter.
void install(std::shared_ptr<spdlog::logger> logger, Filter filter);

// The filter of the single directive "loomstave=warn".
bool default_filter(spdlog::level::level_enum level, std::string_view target);

// Whether an event would be emitted (lets callers skip formatting).
bool enabled(spdlog::level::level_enum level, std::string_view target);

// Emits one event: the message goes to the logger unformatted when the
// filter admits the level for the target.
void event(spdlog::level::level_enum level, std::string_view target, const std::string& message);

}  // namespace loomstave_store::logging

namespace loomstave_store::logging {

// A DEBUG event of what an engine did (a pass, its files and bytes, its
// threads, its time): formatted only when the filter admits it.
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(spdlog::level::debug, target)) return;
  event(spdlog::level::debug, target, fmt::format(format, std::forward<A>(args)...));
}

// Milliseconds since `start`, for those events.
inline double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace loomstave_store::logging

namespace loomstave_store {

// Same as logging::event.
inline void log_event(spdlog::level::level_enum level, std::string_view target, const std::string& message) {
  logging::event(level, target, message);
}

}  // namespace loomstave_store
