// Per-target filtering happens in one sink in front of the outputs: loggers are clones of the
// default logger made by each library on first use, so their own level is only the cheap first
// cut (info, the lowest level any target allows) and the sink applies the table.
//
// Each output has its own formatter: colour codes go to a terminal and to the windows, never to
// the file or a pipe. A log file that cannot be written (a full disk) is reported once and then
// left alone for a minute at a time, instead of failing, and being reported, on every line.
#include "quib/app_client/logging.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "quib/checks/checks.hpp"
#include "quib/log/log.hpp"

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

class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto append = [&](std::string_view text) { dest.append(text.data(), text.data() + text.size()); };
    if (colour_) append(level_colour(msg.level));
    append(level_name(msg.level));
    if (colour_) append("\x1b[0m");
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(colour_);
  }

 private:
  bool colour_;
};

bool stdout_is_terminal() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && !(no_colour && *no_colour);
}

}  // namespace

bool quiet_console() {
  const char* all = std::getenv("QUIB_CONSOLE_LOG");
  return ::isatty(STDOUT_FILENO) == 1 && !(all && std::string_view(all) == "all");
}

namespace {

// The rotating log file. A failed write or flush (spdlog throws) stops the file for a minute;
// the first failure of a run of them is kept for the filter to report once.
class LogFileSink : public spdlog::sinks::sink {
 public:
  LogFileSink(const std::string& path, std::size_t max_size, std::size_t max_files)
      : file_(std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, max_size, max_files)) {}

  void log(const spdlog::details::log_msg& msg) override {
    guarded([&] { file_->log(msg); });
  }
  void flush() override {
    guarded([&] { file_->flush(); });
  }
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(mutex_);
    file_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    file_->set_formatter(std::move(formatter));
  }

  // The failure to report, once per outage.
  std::optional<std::string> take_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(unreported_, std::nullopt);
  }

 private:
  template <class Write>
  void guarded(Write write) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (failing_ && now < retry_at_) return;
    try {
      write();
      failing_ = false;
    } catch (const spdlog::spdlog_ex& error) {
      retry_at_ = now + std::chrono::minutes(1);
      if (!failing_) unreported_ = error.what();
      failing_ = true;
    }
  }

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point retry_at_;
  std::optional<std::string> unreported_;
};

// Drops what the target table filters out, then hands the record to the outputs. An output
// that fails does not keep the record from the others.
class TargetFilterSink : public spdlog::sinks::dist_sink_mt {
 public:
  void set_file(std::shared_ptr<LogFileSink> file) { file_ = std::move(file); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A log line under one of our locks can come back for it (the windows' output takes the
    // server's lock), and the program freezes: the checking builds stop at the line instead.
    checks::expect_no_tracked_lock("a log line was written while a tracked lock is held");
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (msg.level < level_for_target(target)) return;
    deliver(msg);
    report_file_failure();
  }
  void flush_() override {
    for (auto& output : sinks_) {
      try {
        output->flush();
      } catch (const std::exception&) {
        // A flush that fails here has nowhere better to be reported than the next line.
      }
    }
    report_file_failure();
  }

 private:
  void deliver(const spdlog::details::log_msg& msg) {
    for (auto& output : sinks_) {
      if (!output->should_log(msg.level)) continue;
      try {
        output->log(msg);
      } catch (const std::exception&) {
        // As above: one failing output must not silence the others.
      }
    }
  }
  // Tells the other outputs, and standard error, that the file stopped taking lines.
  void report_file_failure() {
    if (!file_) return;
    auto failure = file_->take_failure();
    if (!failure) return;
    std::string text = "The log file cannot be written (" + *failure +
                       "): its lines are dropped, and the file is tried again each minute";
    std::fprintf(stderr, "%s\n", text.c_str());
    spdlog::details::log_msg notice("quib_app_client", spdlog::level::warn, text);
    for (auto& output : sinks_) {
      if (output == file_ || !output->should_log(notice.level)) continue;
      try {
        output->log(notice);
        output->flush();
      } catch (const std::exception&) {
      }
    }
  }

  std::shared_ptr<LogFileSink> file_;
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

std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*', colour).set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
  return formatter;
}

void setup_logging(LogOutputs outputs) {
  auto filter = std::make_shared<TargetFilterSink>();
  if (outputs.to_stdout) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_log_formatter(stdout_is_terminal()));
    if (quiet_console()) out->set_level(level_enum::warn);
    filter->add_sink(std::move(out));
  }
  if (outputs.file) {
    std::error_code ec;
    std::filesystem::create_directories(outputs.file->parent_path(), ec);
    try {
      auto file = std::make_shared<LogFileSink>(outputs.file->string(), 10 * 1024 * 1024, 3);
      file->set_formatter(make_log_formatter(false));
      filter->add_sink(file);
      filter->set_file(std::move(file));
    } catch (const spdlog::spdlog_ex& error) {
      std::fprintf(stderr, "cannot open the log file %s: %s\n", outputs.file->c_str(), error.what());
    }
  }
  if (outputs.to_webview) {
    // The windows get the level coloured, as the front end expects.
    auto webview = std::make_shared<WebviewSink>(std::move(outputs.to_webview));
    webview->set_formatter(make_log_formatter(true));
    filter->add_sink(std::move(webview));
  }

  auto logger = std::make_shared<spdlog::logger>("quib_app_client", filter);
  logger->set_level(level_enum::info);
  logger->flush_on(level_enum::info);
  spdlog::set_default_logger(std::move(logger));
}

spdlog::logger& app_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client");
  return *logger;
}

}  // namespace quib::app_client
