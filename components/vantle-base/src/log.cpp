// The logger registry, event rendering and the spdlog-backed output.
#include <vantle/base/log.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <vantle/base/mutex.hpp>

namespace vantle::base {

namespace detail {

// Text goes out bare only when it is non-empty and holds no blank, control byte, quote, equals
// sign, backslash or DEL; anything else is quoted and escaped. So abc stays abc, a=b becomes
// "a=b", and empty text becomes "" so that the value can still be seen.
void append_field_text(std::string& out, std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Taking the bytes as unsigned char keeps those of UTF-8 letters, 0x80 and up, out of this
        // branch, so they pass through unchanged. A control byte such as 0x1B comes out as \x1b.
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace detail

namespace {

// Each text is five characters wide, so the targets that follow line up.
constexpr std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The levels of spdlog with no counterpart here, critical and off, count as error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

// "2026-12-15T03:54:15.123456Z  INFO target: message k=v", with the level
// marked as spdlog's colour range.
class LineFormatter final : public spdlog::formatter {
 public:
  // The payload arrives as a finished line from render_event; only the time, the level and the
  // newline are added here.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    // What remains after the whole seconds are taken off is below one second, so it fits the six
    // digits of the format.
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    // The range fields are mutable in spdlog's message, so they can be set through the const
    // reference. The colour sink reads them after formatting and colours only those bytes.
    msg.color_range_start = dest.size();
    auto level = level_text(from_spdlog(msg.level));
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter has no state, so a new one is as good as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Hands each formatted line to a callback. base_sink holds its mutex around sink_it_, so the
// callback gets one line at a time, and it must not log through this output itself, as that mutex
// is not recursive.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(LineSink sink) : sink_(std::move(sink)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    // The newline is meant for the console. The view handed on points into buf and is valid only
    // during the call.
    if (line.ends_with('\n')) line.remove_suffix(1);
    sink_(from_spdlog(msg.level), line);
  }
  void flush_() override {}

 private:
  LineSink sink_;
};

// A callback becomes the output if one is given, otherwise the console does. Both get the same
// formatter, so a line reads the same either way.
std::shared_ptr<spdlog::logger> make_output(LineSink sink) {
  spdlog::sink_ptr out;
  if (sink) {
    out = std::make_shared<CallbackSink>(std::move(sink));
  } else {
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it is set and not empty; otherwise spdlog decides by whether
    // stdout is a terminal.
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  }
  out->set_formatter(std::make_unique<LineFormatter>());
  auto lg = std::make_shared<spdlog::logger>("vantle", std::move(out));
  lg->set_level(spdlog::level::trace);  // our own filter decides
  // Each line is flushed as it is logged, so none waits in a buffer if the process dies.
  lg->flush_on(spdlog::level::trace);
  return lg;
}

}  // namespace

// Holds the one Logger per target, the filter that sets their levels, and the output they write
// to. The filter's answer is cached in each logger, so a level check needs neither the lock nor a
// match against the directives.
class LoggerRegistry {
 public:
  static LoggerRegistry& get() {
    // Leaked on purpose: loggers are used from static destructors and detached
    // threads until the very end of the process.
    static auto* registry = new LoggerRegistry();
    return *registry;
  }

  // The same target gives the same Logger. No logger is ever removed, so callers may keep the
  // reference.
  const Logger& find_or_add(std::string_view target) {
    MutexLock lock(mutex_);
    for (auto& l : loggers_)
      if (l.target() == target) return l;
    auto& l = loggers_.emplace_back(std::string(target));
    // Relaxed order is enough: the level is a number on its own and no other data is published
    // through it.
    l.max_level_.store(static_cast<int>(filter_.max_level(target)), std::memory_order_relaxed);
    return l;
  }

  void install(const LogFilter& filter, LineSink sink) {
    // The output is built before the lock is taken, which keeps the locked part short.
    auto output = sink ? make_output(std::move(sink)) : nullptr;
    MutexLock lock(mutex_);
    filter_ = filter;
    // Without a sink only the filter changes: an output installed earlier, callback or console,
    // stays in place.
    if (output) {
      std::atomic_store(&output_, std::move(output));
    } else if (!std::atomic_load(&output_)) {
      std::atomic_store(&output_, make_output(nullptr));
    }
    // References handed out before this call must follow the new filter too, so each cached level
    // is worked out again.
    for (auto& l : loggers_)
      l.max_level_.store(static_cast<int>(filter_.max_level(l.target())), std::memory_order_relaxed);
  }

  // The local shared_ptr keeps the output alive until the line is written, even if install swaps
  // it meanwhile.
  void write(Level level, std::string_view line) {
    auto output = std::atomic_load(&output_);
    if (output) output->log(to_spdlog(level), line);
  }

 private:
  // The environment's filter and the console are in place from the first use, so logging works
  // before any install.
  LoggerRegistry() : filter_(LogFilter::from_env_value(std::getenv("VANTLE_LOG"))), output_(make_output(nullptr)) {}

  Mutex mutex_;
  std::deque<Logger> loggers_ VANTLE_GUARDED_BY(mutex_);  // deque: references stay valid as it grows
  LogFilter filter_ VANTLE_GUARDED_BY(mutex_);
  // Swapped under mutex_, read without it (atomically) by every write.
  std::shared_ptr<spdlog::logger> output_;
};

Logger::Logger(std::string target) : target_(std::move(target)) {}

std::string render_event(std::string_view target, std::string_view message, Fields fields) {
  std::string line;
  // This is only a first guess at the size; a longer line still grows as needed.
  line.reserve(64 + message.size());
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key();
    line += '=';
    f.append_value(line);
  }
  return line;
}

void Logger::log(Level level, std::string_view message, Fields fields) const {
  // The level is tested before rendering, so a disabled event builds no string.
  if (!enabled(level)) return;
  LoggerRegistry::get().write(level, render_event(target_, message, fields));
}

const Logger& logger(std::string_view target) { return LoggerRegistry::get().find_or_add(target); }

void install_logging(const LogFilter& filter, LineSink sink) { LoggerRegistry::get().install(filter, std::move(sink)); }

void install_logging_from_env() { install_logging(LogFilter::from_env_value(std::getenv("VANTLE_LOG"))); }

}  // namespace vantle::base
