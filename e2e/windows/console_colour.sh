#!/usr/bin/env bash
# The Windows console's colours, end to end under Wine: with neither TERM
# nor MSYSCON set, a run of the demo suite with a failing case and
# `--color always` colours its words through the console's text attributes.
# On a pseudo-terminal Wine's console shows them as ESC[3Xm sequences; with
# standard output on a pipe or a file there is no console, and the output
# holds no escape sequence at all.
#
# Wine draws the console by itself: it hides and shows the cursor around
# each character (ESC[?25l, ESC[?25h), writes a space as ESC[K ESC[1C and
# ends lines with CR CR LF. The checks undo exactly that and then compare
# colour sequences and words, never raw bytes.
#
# Usage: e2e/windows/console_colour.sh [PROGRAM.exe]
#   (default build/windows/demo_suite.exe; needs `script` from util-linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/windows/demo_suite.exe}
[ -f "$program" ] || { echo "console_colour: $program not found" >&2; exit 2; }
command -v script >/dev/null || { echo "console_colour: script (util-linux) is not installed" >&2; exit 2; }
arguments=(--color always --exact passes check_eq_fails)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
esc=$'\e'
failures=0
fail() { echo "console_colour: $*" >&2; failures=$((failures + 1)); }

# The run, with the two variables that would choose another colour handle
# unset; a run that hangs is ended after two minutes and then fails the checks.
run() { env -u TERM -u MSYSCON timeout 120 scripts/wine-run "$program" "${arguments[@]}"; }

# Wine's drawing undone, lines joined: colour sequences and words remain.
flatten() {
  sed -e "s/${esc}\[?25[lh]//g" -e "s/${esc}\[K${esc}\[1C/ /g" "$1" | tr -d '\r\n'
}

# --- On a pseudo-terminal: Wine's console ---------------------------------------
printf -v command '%q ' env -u TERM -u MSYSCON timeout 120 scripts/wine-run "$program" "${arguments[@]}"
: > "$work/empty-input"
script -qc "$command" "$work/typescript" > "$work/pty.raw" < "$work/empty-input" || true
flatten "$work/pty.raw" > "$work/pty.txt"
# Each word in its colour and the reset right after it, before the next text.
for expected in "${esc}[32mok${esc}[m" "${esc}[31mFAILED${esc}[m"; do
  grep -qF -- "$expected" "$work/pty.txt" || fail "the pseudo-terminal lacks $(printf '%q' "$expected")"
done
grep -qF "test result: ${esc}[31mFAILED${esc}[m." "$work/pty.txt" ||
  fail "the summary's FAILED is not red on the pseudo-terminal"
# Nothing the report writes itself may reach the terminal as a sequence: the
# only colour sequences are the console's.
if grep -qF "${esc}[0m" "$work/pty.txt"; then fail "an escape sequence of a terminal description reached the console"; fi

# --- Standard output on a pipe and on a file: no console, no colour -------------------
status=0
run > "$work/file.txt" 2>"$work/file.err" || status=$?
[ "$status" -ne 0 ] || fail "a run with a failing case ended successfully"
run 2>"$work/pipe.err" | cat > "$work/pipe.txt" || true
for where in file pipe; do
  if grep -qF "$esc" "$work/$where.txt"; then fail "the output into a $where holds an escape sequence"; fi
  tr -d '\r' < "$work/$where.txt" > "$work/$where.lf"
  for line in "test passes ... ok" "test check_eq_fails ... FAILED" "test result: FAILED. 1 passed; 1 failed;"; do
    grep -qF -- "$line" "$work/$where.lf" || fail "the output into a $where lacks '$line'"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "--- pseudo-terminal, Wine's drawing undone:" >&2
  sed "s/${esc}/<ESC>/g" "$work/pty.txt" >&2
  echo >&2
  exit 1
fi
echo "console_colour: ok (colours on the console, none in a pipe or a file)"
