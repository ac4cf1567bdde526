// Why the application cannot start, told to a desktop user in a window and
// not only on standard error: the error's own words, what the user can do,
// and whether the database may be set aside so the next start begins anew.
#pragma once

#include <filesystem>
#include <string>

#include <vantle/core/error.hpp>

namespace vantle::desktop {

struct StartFailure {
  std::string message;  // the error's own words, as standard error has them
  std::string advice;   // what the user can do about it
  // The database is damaged, cut short or another program's file: the
  // window offers to set it aside (renamed, never deleted) and start again.
  bool can_set_aside = false;
  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

// The failure of opening the core on `profile`. A database of a newer
// version is never offered to be set aside: it is that version's to open.
StartFailure explain_core_failure(const core::CoreError& error, const std::filesystem::path& profile);

// The agent-access settings file that cannot be read or written.
StartFailure explain_settings_failure(std::string message, const std::filesystem::path& profile);

// The profile folder that cannot be made (or made private).
StartFailure explain_profile_failure(std::string message, const std::filesystem::path& profile);

// Any other failure of the start: its words and the general advice.
StartFailure explain_other_failure(std::string message);

// Shows the failure in a modal message dialog titled "Vantle cannot start"
// and waits until the user closes it. True when the user chose to set the
// database aside. REQUIRES: GTK is initialised; the main thread.
bool show_start_failure(const StartFailure& failure);

}  // namespace vantle::desktop
