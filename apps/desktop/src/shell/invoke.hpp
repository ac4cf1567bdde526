// One command call from the page: its name, its arguments as JSON text and
// the way back. The answer is either the result's JSON text or the error's
// display text, which the page shows unchanged.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vantle::desktop {

using InvokeAnswer = std::expected<std::string, std::string>;

struct Invoke {
  std::string cmd;
  std::string args;  // a JSON value's text; "{}" when the page sent none
  // Call exactly once, from any thread. Dropping it unanswered answers the
  // page with an error, so no call of the page waits for ever.
  std::move_only_function<void(InvokeAnswer)> reply;
};

}  // namespace vantle::desktop
