// Per-target filtering happens in one sink in front of the outputs: loggers are clones of the
// default logger made by each library on first use, so their own level is only the cheap first
// cut (info, the lowest level any target allows) and the sink applies the table.
#include "quib/app_client/logging.hpp"

#include <array>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quib::app_client {
namespace {

using spdlog::level::level_enum;

constexpr std::array<LogFilter, 13> kFilters{{
    {"plugin_runtime", level_enum::info},
    {"cookie_store", level_enum::info},
    {"event_source::parser", level_enum::info},
    {"http2", level_enum::info},
    {"http", level_enum::info},
    {"http::util", level_enum::info},
    {"http::tls", level_enum::info},
    {"http_client", level_enum::info},
    {"window_loop", level_enum::info},
    {"runtime_util", level_enum::info},
    {"grpc", level_enum::info},
    {"service_middleware", level_enum::info},
    {"tracing", level_enum::warn},
}};

bool covers(std::string_view filter, std::string_view target) {
  if (!target.starts_with(filter)) return false;
  return target.size() == filter.size() || target.substr(filter.size()).starts_with("::");
}

std::string_view level_name(level_enum level) {
  switch (level) {
    case level_enum::trace: return "TRACE";
    case level_enum::debug: return "DEBUG";
    case level_enum::info: return "INFO";
    case level_enum::warn: return "WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(level_enum level) {
  switch (level) {
    case level_enum::warn: return "\x1b[33m";
    case level_enum::err:
    case level_enum::critical: return "\x1b[31m";
    default: return "\x1b[37m";
  }
}

class ColouredLevel : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto append = [&](std::string_view text) { dest.append(text.data(), text.data() + text.size()); };
    append(level_colour(msg.level));
    append(level_name(msg.level));
    append("\x1b[0m");
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ColouredLevel>();
  }
};

// Drops what the target table filters out, then hands the record to the outputs.
class TargetFilterSink : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (msg.level < level_for_target(target)) return;
    spdlog::sinks::dist_sink_mt::sink_it_(msg);
  }
};

class WebviewSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WebviewSink(std::function<void(std::string_view, std::string_view)> deliver)
      : deliver_(std::move(deliver)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    if (text.ends_with('\n')) text.remove_suffix(1);
    deliver_(level_name(msg.level), text);
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view, std::string_view)> deliver_;
};

}  // namespace

std::span<const LogFilter> log_filters() { return kFilters; }

level_enum level_for_target(std::string_view target) {
  level_enum level = kDefaultLogLevel;
  std::size_t best = 0;
  for (const auto& filter : kFilters) {
    if (covers(filter.target, target) && filter.target.size() >= best) {
      best = filter.target.size();
      level = filter.level;
    }
  }
  return level;
}

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<ColouredLevel>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
  return formatter;
}

void setup_logging(LogOutputs outputs) {
  auto filter = std::make_shared<TargetFilterSink>();
  if (outputs.to_stdout) filter->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (outputs.file) {
    std::error_code ec;
    std::filesystem::create_directories(outputs.file->parent_path(), ec);
    try {
      filter->add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          outputs.file->string(), 10 * 1024 * 1024, 3));
    } catch (const spdlog::spdlog_ex& error) {
      std::fprintf(stderr, "cannot open the log file %s: %s\n", outputs.file->c_str(), error.what());
    }
  }
  if (outputs.to_webview) filter->add_sink(std::make_shared<WebviewSink>(std::move(outputs.to_webview)));
  filter->set_formatter(make_log_formatter());

  auto logger = std::make_shared<spdlog::logger>("quib_app_client", filter);
  logger->set_level(level_enum::info);
  logger->flush_on(level_enum::info);
  spdlog::set_default_logger(std::move(logger));
}

spdlog::logger& app_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_app_client");
  return *logger;
}

}  // namespace quib::app_client
