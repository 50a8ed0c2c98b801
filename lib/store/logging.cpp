#include "store/logging.hpp"

#include <utility>

namespace loomstave_store::logging {
namespace {

// The installed subscriber: the process's one piece of logging state.
struct Subscriber {
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
};

Subscriber& subscriber() {
  static Subscriber installed;
  return installed;
}

}  // namespace

void install(std::shared_ptr<spdlog::logger> logger, Filter filter) {
  subscriber() = Subscriber{std::move(logger), std::move(filter)};
}

bool default_filter(spdlog::level::level_enum level, std::string_view target) {
  return target.starts_with("loomstave") && level >= spdlog::level::warn && level < spdlog::level::off;
}

bool enabled(spdlog::level::level_enum level, std::string_view target) {
  const Subscriber& s = subscriber();
  return s.filter ? s.filter(level, target) : default_filter(level, target);
}

void event(spdlog::level::level_enum level, std::string_view target, const std::string& message) {
  if (!enabled(level, target)) {
    return;
  }
  const Subscriber& s = subscriber();
  spdlog::logger* logger = s.logger ? s.logger.get() : spdlog::default_logger_raw();
  if (logger == nullptr) {
    return;
  }
  // Passed as a plain view: the message is never a format string.
  logger->log(level, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace loomstave_store::logging
