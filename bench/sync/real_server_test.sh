#!/usr/bin/env bash
# The benchmark's real-server mode end to end against the standalone fake
# server: a first sync into a kept profile stores every mailbox, e-mail and
# thread; a second run on that profile only follows changes; a wrong key
# is refused by the server and stores nothing.
#   real_server_test.sh FAKE_JMAP_SERVE BENCH_SYNC
set -euo pipefail

serve=$1
bench=$2
emails=1200
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The value of `name` in a run's output ("emails 1200" and the like).
value() {
  awk -v k="$1" '$1 == k { print $2 }' "$2"
}

printf 'bench-key-%s\n' "$RANDOM$RANDOM" >"$work/token"
"$serve" --emails "$emails" --token-file "$work/token" >"$work/url" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/url ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server did not start: $(cat "$work/serve.err")"
  sleep 0.1
done
url=$(head -n1 "$work/url")
[[ $url == http://127.0.0.1:*/jmap/session ]] || fail "no session URL printed: '$url'"

run() {  # run NAME [bench flags…]: the output goes to $work/NAME
  local name=$1
  shift
  "$bench" --session-url "$url" "$@" >"$work/$name" 2>"$work/$name.err" ||
    fail "$name exited with $?: $(cat "$work/$name.err")"
}

run first --token-file "$work/token" --profile "$work/profile"
[[ $(value mailboxes "$work/first") == 5 ]] || fail "first run: mailboxes $(value mailboxes "$work/first")"
[[ $(value emails "$work/first") == "$emails" ]] || fail "first run: emails $(value emails "$work/first")"
[[ $(value threads "$work/first") == 750 ]] || fail "first run: threads $(value threads "$work/first")"
first_requests=$(value requests "$work/first")
# Three windows of 500 at least, besides the session and the states.
((first_requests >= 4)) || fail "first run made only $first_requests requests"

run second --token-file "$work/token" --profile "$work/profile"
for k in mailboxes emails threads; do
  [[ $(value "$k" "$work/second") == $(value "$k" "$work/first") ]] ||
    fail "second run: $k $(value "$k" "$work/second"), first $(value "$k" "$work/first")"
done
second_requests=$(value requests "$work/second")
# The session and one changes call for each of Mailbox, Email and Thread:
# no window is fetched again.
((second_requests <= 4)) || fail "second run made $second_requests requests (first: $first_requests)"
first_bytes=$(value bytes "$work/first")
second_bytes=$(value bytes "$work/second")
((second_bytes * 20 < first_bytes)) || fail "second run read $second_bytes bytes (first: $first_bytes)"

printf 'some-other-key\n' >"$work/wrong"
if "$bench" --session-url "$url" --token-file "$work/wrong" >"$work/wrong.out" 2>"$work/wrong.err"; then
  fail "a wrong key was accepted"
fi
grep -q 401 "$work/wrong.err" || fail "a wrong key failed otherwise: $(cat "$work/wrong.err")"
echo "ok: first run $first_requests requests, second run $second_requests"
