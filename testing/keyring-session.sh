#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with its own unlocked
# gnome-keyring (Secret Service only), under a throw-away home folder, so
# keychain tests use the real libsecret stack and never the user's keyring.
#   testing/keyring-session.sh <command> [args...]
set -euo pipefail
if [ "${VANTLE_KEYRING_SESSION:-}" != "inner" ]; then
  export VANTLE_KEYRING_SESSION=inner
  # The bus and the services it starts write to standard error; standard
  # output stays the command's (a benchmark's report, say), on fd 3 meanwhile.
  exec 3>&1
  exec dbus-run-session -- "$0" "$@" >&2
fi
unset VANTLE_KEYRING_SESSION
exec 1>&3 3>&-
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantle-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p -m 0700 "$HOME" "$XDG_RUNTIME_DIR"
# --unlock reads the login keyring's password from standard input and creates
# the keyring (the default collection) when it does not exist.
printf 'vantle-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon may take its bus name only after it has gone to the background.
# A call before that would have the bus start another daemon, with the
# bus's own home folder and a locked keyring; so wait for the name (asking
# whether it has an owner starts nothing).
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done
"$@"
