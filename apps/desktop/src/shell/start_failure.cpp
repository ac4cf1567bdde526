// The words and the window of a start that failed.
#include "start_failure.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <vantle/store/error.hpp>

namespace vantle::desktop {

namespace fs = std::filesystem;

// Turns a failed start into words a desktop user can act on, and shows them. The explaining
// functions keep the error's message as it came and add advice; a core failure is sorted first by
// the store's typed error and, where that decides nothing, by the wording of the message. The
// result goes to the dialog, which offers to set the database aside when the flag for it is set.
// Part of the sorting matches text, so rewording one of those messages sends it on to the general
// advice.
StartFailure explain_core_failure(const core::CoreError& error, const fs::path& profile) {
  const fs::path db = profile / "vantle.db";
  StartFailure out{error.message(), {}, false};
  // Refers into `out`, so the checks below read the very message that will be shown; `out.message`
  // must stay as it is until the last of them.
  const std::string& text = out.message;
  if (const store::StoreError* e = error.store()) {
    const store::MigrationError* m = e->migration();
    // Decided before the fault is looked at, so this case returns with `can_set_aside` still false
    // whatever `fault_of` would say. A migration error that carries a cause goes on to the switch.
    if (m && !m->cause && text.find("is newer than") != std::string::npos) {
      out.advice = fmt::format(
          "The database {} was written by a newer version of Vantle. Install that version again to go on using "
          "it. Vantle has not changed the file.",
          db.string());
      return out;
    }
    // Each named fault returns with its own advice. `none` leaves the switch for the text checks
    // below, where an error without a store part arrives as well.
    switch (store::fault_of(*e)) {
      case store::StoreFault::damaged:
        out.advice = fmt::format(
            "The database {} is damaged, cut short, or not a Vantle database at all. Vantle can set it aside (it is "
            "renamed, not deleted) and start with a new one: your mail is then downloaded again from the server, and "
            "what can still be read of your drafts, queued changes and outbox is kept.",
            db.string());
        // Set for this fault alone: the other failures can be mended with the database left in
        // place.
        out.can_set_aside = true;
        return out;
      case store::StoreFault::disk_full:
        out.advice = fmt::format("The disk that holds {} is full. Free some space on it, then start Vantle again.",
                                 profile.string());
        return out;
      case store::StoreFault::read_only:
        out.advice = fmt::format(
            "Vantle must be able to write to {} and to the folder it is in. Give them back their write permission, "
            "then start Vantle again.",
            db.string());
        return out;
      case store::StoreFault::io_error:
        out.advice = fmt::format("Reading or writing {} failed. Check the disk, then start Vantle again.", db.string());
        return out;
      case store::StoreFault::index_damaged:
        // The open builds a damaged index anew by itself: this is damage
        // met again by the build.
        out.advice = fmt::format(
            "The search index in {} is damaged and could not be built anew. Start Vantle again to build it once "
            "more; your mail, drafts and queued changes are not touched.",
            db.string());
        return out;
      case store::StoreFault::none: break;
    }
  }
  if (text.starts_with("the database ") && text.find(" is read-only") != std::string::npos) {
    out.advice = fmt::format(
        "Vantle keeps your mail in this file and must be able to write to it. Give it back its owner's write "
        "permission (chmod u+w \"{}\"), or move it away to start with a new one.",
        db.string());
  } else if (text.starts_with("cannot make ") || text.starts_with("cannot create profile dir")) {
    // Builds a whole new result from a copy of the message; its flag is false, as it is in `out`
    // here.
    return explain_profile_failure(text, profile);
  } else if (text.starts_with("cannot set the damaged ")) {
    out.advice = fmt::format(
        "A start before this one found the database damaged, and it could not be renamed. Make sure the folder {} "
        "is yours and writable, then start Vantle again.",
        profile.string());
  } else {
    // Takes over just the advice, since `out.message` already holds the same words.
    out.advice = explain_other_failure(text).advice;
  }
  return out;
}

// The flag is false because setting aside concerns the database, while this failure lies in a
// settings file; the dialog then offers Quit alone.
StartFailure explain_settings_failure(std::string message, const fs::path& profile) {
  return StartFailure{
      std::move(message),
      fmt::format("The agent-access settings in {} cannot be read or written. Correct the file, or move it away: "
                  "Vantle then writes the default settings (agent access off).",
                  (profile / "mcp.json").string()),
      false};
}

StartFailure explain_profile_failure(std::string message, const fs::path& profile) {
  return StartFailure{
      std::move(message),
      fmt::format("Vantle keeps your mail in {}, where no other user may read it. Make sure that folder and what is "
                  "in it belong to you and can be written, and that no file stands in its place.",
                  profile.string()),
      false};
}

StartFailure explain_other_failure(std::string message) {
  return StartFailure{std::move(message),
                      "Start Vantle again. If it fails the same way, its log (on standard output, more with "
                      "VANTLE_LOG=debug) says more.",
                      false};
}

bool show_start_failure(const StartFailure& failure) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             "Vantle cannot start");
  gtk_window_set_title(GTK_WINDOW(dialog), "Vantle cannot start");
  // Message and advice go in as arguments of a fixed format, so a percent sign in a path is shown
  // as it stands and not read as a conversion.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", failure.message.c_str(),
                                           failure.advice.c_str());
  if (failure.can_set_aside)
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Set It Aside and Start Again", GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_CLOSE);
  // Enter quits; setting the database aside takes a deliberate choice of the other button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // `gtk_dialog_run` has ended its own loop by now, so the pending events are worked off here to
  // let the window really leave the screen before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the window by its frame or with Escape gives another response and so counts as Quit.
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace vantle::desktop
