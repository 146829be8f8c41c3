#!/usr/bin/env bash
# Adding a case to the live suite needs only the case, its registration and
# its golden files. Run from the project root:
#   e2e/new_case_check.sh
# Copies the project, adds a throw-away fifteenth case there in exactly those
# three places, builds it (debug) and runs the end-to-end tests, the per-case
# CTest tests and the CTest discovery check against it: all must pass.
set -euo pipefail
work=$(mktemp -d)
# The checks that run the suite as an ordinary user must reach the copy.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
tree=$work/tree

fail() { echo "new case check: $*" >&2; exit 1; }

mkdir "$tree"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
  [ -e "$file" ] && printf '%s\0' "$file"
done | tar --null -T - -cf - | tar -xf - -C "$tree"

suite=$tree/tests/live_tests.cpp
case_name=golden_zz_throwaway_list_psyches
grep -q '^constexpr auto records = runner::test_records($' "$suite" || fail "no registry in $suite"
grep -q '^    RUNNER_RECORD(golden_unknown_cmd),$' "$suite" || fail "no record of golden_unknown_cmd in $suite"
# 1. The case, before the registry.
sed -i "/^constexpr auto records = runner::test_records(\$/i\\
RUNNER_CASE($case_name) {\\
    const SandboxHome home = make_home();\\
    const CommandOutput output =\\
        runner::expect(live_command(home).arg(\"list-psyches\").output(), \"failed to run list-psyches\");\\
    runner::check_eq(output.exit_code(), read_golden_exitcode(\"zz_throwaway_list_psyches\"));\\
}\\
" "$suite"
# 2. Its registration, in name order.
sed -i "s/^    RUNNER_RECORD(golden_unknown_cmd),\$/&\\n    RUNNER_RECORD($case_name),/" "$suite"
# 3. Its golden file.
printf '0\n' > "$tree/tests/golden/live/zz_throwaway_list_psyches.exitcode"

cd "$tree"
cmake --preset debug > /dev/null
cmake --build --preset debug --target live_tests kivo e2e_tests
build/debug/live_tests --list | grep -qx "$case_name: test" || fail "the new case is not listed"
[ "$(build/debug/live_tests --list | grep -c ': test$')" -eq 15 ] || fail "the suite does not list fifteen cases"
# Less the two that compare whole reports of the fourteen cases with the
# README's example, whose "13 filtered out" a fifteenth case changes.
build/debug/e2e_tests --gtest_brief=1 --gtest_filter=-Explain.ReadmeExamplesAreRealRuns:JunitFileE2e.FailingRun
ctest --test-dir build/debug -L '^live$' --output-on-failure
e2e/ctest_discovery.sh build/debug
echo "new case check: ok"
