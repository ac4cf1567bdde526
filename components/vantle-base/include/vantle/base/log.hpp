// Structured logging: one Logger per target, events with a level, a message
// and named fields rendered key=value. Any thread may log.
//
//   static const auto& log = vantle::base::logger("vantle_sync::engine");
//   log.warn("sync pass failed", {{"account", id}, {"error", err}});
//
// Field values are rendered only when the event is enabled. A value whose
// type is marked secret (is_secret_v) does not compile as a field.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include <vantle/base/log_filter.hpp>
#include <vantle/base/secret.hpp>

namespace vantle::base {

namespace detail {
// Appends `text` as a field value: bare when it is a plain word, otherwise
// quoted with escapes, so a value from a server can never forge a field or
// start a new line.
void append_field_text(std::string& out, std::string_view text);

template <class T>
concept HasMessageString = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
};
}  // namespace detail

class Field {
 public:
  template <class T>
  requires(!is_secret_v<std::remove_cvref_t<T>>) Field(std::string_view key, const T& value)
      : key_(key), value_(&value), render_(&render<T>) {}

  template <class T>
  requires(is_secret_v<std::remove_cvref_t<T>>) Field(std::string_view key, const T& value)
  = delete;

  Field(std::string_view key, const char* value) : key_(key), text_(value ? value : ""), render_(&render_text) {}

  std::string_view key() const { return key_; }
  void append_value(std::string& out) const { render_(out, *this); }

 private:
  static void render_text(std::string& out, const Field& f) { detail::append_field_text(out, f.text_); }

  template <class T>
  static void render(std::string& out, const Field& f) {
    const T& v = *static_cast<const T*>(f.value_);
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
      fmt::format_to(std::back_inserter(out), "{}", v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      detail::append_field_text(out, std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::error_code>) {
      detail::append_field_text(out, v.message());
    } else if constexpr (detail::HasMessageString<T>) {
      detail::append_field_text(out, std::string(v.message()));
    } else if constexpr (requires { typename T::value_type; } &&
                         std::is_same_v<T, std::optional<typename T::value_type>>) {
      if (v) {
        Field inner(f.key_, *v);
        inner.append_value(out);
      } else {
        out += "none";
      }
    } else {
      static_assert(fmt::is_formattable<T>::value, "log field value has no text form");
      detail::append_field_text(out, fmt::format("{}", v));
    }
  }

  std::string_view key_;
  const void* value_ = nullptr;
  std::string_view text_;
  void (*render_)(std::string&, const Field&);
};

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  explicit Logger(std::string target);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& target() const { return target_; }
  bool enabled(Level level) const { return static_cast<int>(level) >= max_level_.load(std::memory_order_relaxed); }

  void log(Level level, std::string_view message, Fields fields = {}) const;
  void trace(std::string_view message, Fields fields = {}) const { log(Level::trace, message, fields); }
  void debug(std::string_view message, Fields fields = {}) const { log(Level::debug, message, fields); }
  void info(std::string_view message, Fields fields = {}) const { log(Level::info, message, fields); }
  void warn(std::string_view message, Fields fields = {}) const { log(Level::warn, message, fields); }
  void error(std::string_view message, Fields fields = {}) const { log(Level::error, message, fields); }

 private:
  friend class LoggerRegistry;
  std::string target_;
  // The filter's LevelFilter for this target; the registry rewrites it when a
  // new filter is installed.
  std::atomic<int> max_level_{static_cast<int>(LevelFilter::off)};
};

// The logger of a target; the reference stays valid for the life of the process.
const Logger& logger(std::string_view target);

// Where enabled events go. The default writes one line per event to standard
// output, coloured unless NO_COLOR is set to a non-empty value.
using LineSink = std::function<void(Level, std::string_view line)>;

// Replaces the process-wide filter, and the sink when one is given. Until the
// first call, the filter comes from VANTLE_LOG and the sink is standard output.
void install_logging(const LogFilter& filter, LineSink sink = nullptr);
void install_logging_from_env();

// "target: message key=value ...": an event as it follows the time and level
// on its line.
std::string render_event(std::string_view target, std::string_view message, Fields fields);

}  // namespace vantle::base
