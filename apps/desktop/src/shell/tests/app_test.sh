#!/usr/bin/env bash
# The real executable under Xvfb on a demo profile: it signs in to the fake
# mail service and turns agent access on; a second start on the same profile
# brings the first window forward; without bubblewrap it does not start; a
# terminating signal shuts agent access down (its discovery file goes) and
# ends the process cleanly.
#   app_test.sh <vantle> <fake_mail_serve>
set -euo pipefail
app=$1
fake_serve=$2
work=$(mktemp -d /tmp/vantle-app-test-XXXXXX)
fake=""
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null || true
  [ -n "$fake" ] && kill "$fake" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "app_test: $*" >&2; cat "$work/first.log" >&2 2>/dev/null || true; exit 1; }

"$fake_serve" --with-jmap --emails 50 --email demo@example.test --password demo >"$work/url" 2>"$work/fake.log" &
fake=$!
for _ in $(seq 1 300); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n1 "$work/url")
[ -n "$url" ] || fail "the fake mail service did not start"

export XDG_DATA_HOME="$work/data"
profile="$XDG_DATA_HOME/app.vantle.desktop"

# Without bubblewrap the web process could not be sandboxed: the start stops
# with the reason (the check now answers while the window is made) and no
# page is loaded.
if XDG_DATA_HOME="$work/no-bwrap" VANTLE_LOG=debug PATH=/nonexistent "$app" >"$work/no-bwrap.log" 2>&1; then
  fail "a start without bubblewrap went on"
fi
grep -q "the web view's sandbox needs bubblewrap" "$work/no-bwrap.log" || fail "no reason for stopping without bubblewrap: $(cat "$work/no-bwrap.log")"
! grep -q "page load" "$work/no-bwrap.log" || fail "the page was loaded without the sandbox"

# A database of a newer version: the start stops, a window says why (the
# words standard error has too), and the file stays as it was.
newer="$work/newer/app.vantle.desktop"
mkdir -p "$newer"
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("PRAGMA user_version = 999"); c.commit()' "$newer/vantle.db"
newer_sum=$(sha256sum "$newer/vantle.db")
XDG_DATA_HOME="$work/newer" "$app" >"$work/newer.log" 2>&1 &
newer_pid=$!
for _ in $(seq 1 600); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Vantle cannot start"' && break
  kill -0 "$newer_pid" 2>/dev/null || break
  sleep 0.1
done
xwininfo -root -tree 2>/dev/null | grep -q '"Vantle cannot start"' || fail "no window says why the start stopped: $(cat "$work/newer.log")"
kill "$newer_pid"
wait "$newer_pid" || true
grep -q "is newer than the supported version" "$work/newer.log" || fail "no reason on standard error: $(cat "$work/newer.log")"
[ "$(sha256sum "$newer/vantle.db")" = "$newer_sum" ] || fail "the newer version's database was changed"

# The demo refuses anything but this machine.
if "$app" --demo-server https://mail.example.com >"$work/refused.log" 2>&1; then fail "a remote demo server was accepted"; fi
grep -q "only signs in to a fake mail service on this machine" "$work/refused.log" || fail "no reason for the refusal"

"$app" --demo-server "$url" >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 1 600); do [ -s "$profile/mcp-server.json" ] && break; sleep 0.1; done
[ -s "$profile/mcp-server.json" ] || fail "agent access did not start on the demo profile"
grep -q '"url": "http://127.0.0.1:' "$profile/mcp-server.json" || fail "the discovery file names no server"

# An agent finds the server through the file and sees the mail tools of the
# demo's scopes (read and modify, not send).
mcp_url=$(sed -n 's/.*"url": "\([^"]*\)".*/\1/p' "$profile/mcp-server.json")
token=$(sed -n 's/.*"token": "\([^"]*\)".*/\1/p' "$profile/mcp-server.json")
tools=$(curl -s --max-time 20 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}' "$mcp_url") || fail "the agent server did not answer"
case "$tools" in *'"list_accounts"'*) ;; *) fail "the agent server lists no mail tools: $tools" ;; esac
case "$tools" in *'"send_draft"'*|*'"send_email"'*) fail "the send tools are on in the demo: $tools" ;; esac

second=$("$app" 2>&1) || fail "the second start failed: $second"
[ "$second" = "vantle is already running with this profile; its window was brought forward." ] || fail "second start said: $second"

kill -TERM "$first"
status=0
wait "$first" || status=$?
first=""
[ "$status" = 0 ] || fail "the application ended with status $status"
[ ! -e "$profile/mcp-server.json" ] || fail "the discovery file outlived the application"
echo "app_test: ok"
