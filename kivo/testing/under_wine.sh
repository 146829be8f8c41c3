#!/usr/bin/env bash
# The Windows build of the tool, run under Wine from this machine's side:
#   kivo/testing/under_wine.sh KIVO.exe WINE-RUN
# Wine 8 makes no symbolic links or junctions for a Windows program, so the
# tool's own tests cannot plant any there; it shows this machine's symbolic
# links to its programs, though. These checks plant them here and run the
# tool on them, and check what only the built program shows: its arguments
# and environment in UTF-8 and its output byte for byte.
set -euo pipefail
kivo_exe=$(realpath "$1")
wine_run=$(realpath "$2")

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The Windows name of a path of this machine: Wine shows its root as Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

state=$sandbox/state
tracked=$state/psyches/tracked
outside=$sandbox/outside
# kivo ARG...: runs the tool with ZEB_HOME at $state; its exit code, standard
# output and standard error land in $code, $sandbox/out and $sandbox/err.
kivo() {
  code=0
  ZEB_HOME=$(windows_path "$state") "$wine_run" "$kivo_exe" "$@" >"$sandbox/out" 2>"$sandbox/err" || code=$?
}
fresh() {
  rm -rf "$state" "$outside"
  mkdir -p "$tracked" "$outside/dir"
  printf 'outside' >"$outside/file.txt"
  printf 'source' >"$tracked/src.md"
}
unchanged_outside() {
  [ "$(cat "$outside/file.txt")" = outside ] || fail "$1: the file outside was written"
  [ "$(ls -A "$outside" | tr '\n' ' ')" = "dir file.txt " ] || fail "$1: a file appeared outside"
  [ -z "$(ls -A "$outside/dir")" ] || fail "$1: a file appeared in the directory outside"
}

# --- Links planted in the tracked directory ---

fresh
ln -s "$outside/file.txt" "$tracked/testid.md"
kivo live context-save testid summary
[ "$code" = 0 ] || fail "save over a link: exit $code: $(cat "$sandbox/err")"
unchanged_outside "save over a link"
[ -f "$tracked/testid.md" ] && [ ! -L "$tracked/testid.md" ] || fail "save over a link: the link is still there"
grep -q summary "$tracked/testid.md" || fail "save over a link: the summary is not in the context"

fresh
ln -s "$outside/dir" "$tracked/testid.md"
kivo live context-save testid summary
unchanged_outside "save over a link to a directory"

fresh
ln -s "$outside/planted.txt" "$tracked/testid.md.partial"
kivo live context-save testid summary
[ "$code" = 0 ] || fail "save beside a planted fixed name: exit $code"
[ ! -e "$outside/planted.txt" ] || fail "save beside a planted fixed name: wrote through it"

for target in "$outside/file.txt" "$outside/nothing.txt" "$outside/dir"; do
  fresh
  ln -s "$target" "$tracked/new.md"
  kivo live fork src new
  [ "$code" = 1 ] || fail "fork onto a link to $target: exit $code"
  unchanged_outside "fork onto a link to $target"
  [ ! -e "$outside/nothing.txt" ] || fail "fork onto a link to $target: created its target"
done

# --- Names, arguments and output bytes ---

state=$sandbox/$'h\u00f6m\u00e9 \u65e5\u672c'/.zeb
tracked=$state/psyches/tracked
summary=$'r\u00e9sum\u00e9 \u2014 \u65e5\u672c\nsecond line'
kivo live context-save testid "$summary"
[ "$code" = 0 ] || fail "save under a non-ASCII home: exit $code: $(cat "$sandbox/err")"
printf '# Context of testid\n\n%s\n' "$summary" >"$sandbox/expected"
cmp -s "$sandbox/expected" "$tracked/testid.md" || fail "save under a non-ASCII home: the context differs"
grep -qF "to $(windows_path "$tracked/testid.md")." "$sandbox/err" || fail "save: the note names another path: $(cat "$sandbox/err")"
kivo live psyche-download testid
cmp -s "$sandbox/expected" "$sandbox/out" || fail "download: the output differs from the file"
kivo live list-psyches
[ "$(od -An -c "$sandbox/out" | tr -s ' ')" = " t e s t i d \n" ] || fail "list: $(od -c "$sandbox/out")"

mkdir -p "$sandbox/repo/.claude"
printf '{"version":2,"ids":[{"id":"fenwit","last_active":"2026-05-10T14:00:00Z"}]}' >"$sandbox/repo/.claude/LIVE_AGENT_IDS.json"
(cd "$sandbox/repo" && kivo live pick-spec --resolve grumbo && cp "$sandbox/out" "$sandbox/answer")
expected='{"kind":"resolve","error":"unknown agent id: '\''grumbo'\'' is not in .claude/LIVE_AGENT_IDS.json"}'
[ "$(cat "$sandbox/answer")" = "$expected" ] && [ "$(tail -c 2 "$sandbox/answer" | od -An -c | tr -d ' ')" = '}\n' ] ||
  fail "pick-spec answer: $(od -c "$sandbox/answer" | tail -3)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
