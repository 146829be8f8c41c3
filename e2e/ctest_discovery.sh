#!/usr/bin/env bash
# CTest sees every case of the live suite as a test of its own. Run from the
# project root after the debug preset has been built and tested:
#   e2e/ctest_discovery.sh [build-dir]
# Checks that `ctest -N` names each listed case, that `-R` picks exactly one,
# that a faulty tool fails that case and only it (also in --output-junit and
# for --rerun-failed), that KIVO_TEST_JUNIT=<dir>/ gives each process its own
# file with every failure counted, and that ignored cases are registered
# disabled.
set -euo pipefail
build=${1:-build/debug}
suite=$build/live_tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "ctest discovery: $*" >&2; exit 1; }

# The cases, as the suite lists them.
"$suite" --list | sed -n 's/: test$//p' | sort > "$work/cases"
count=$(wc -l < "$work/cases")
[ "$count" -gt 1 ] || fail "the suite lists $count cases"

# ctest -N names each of them under the live label, and nothing else.
ctest --test-dir "$build" -N -L '^live$' | sed -n 's/^ *Test *#[0-9]*: //p' | sort > "$work/registered"
diff -u "$work/cases" "$work/registered" || fail "the tests labelled live are not the suite's cases"

# -R picks one case and runs exactly that one test.
ctest --test-dir "$build" -R '^golden_list_empty$' > "$work/one.out" ||
  fail "golden_list_empty failed: $(cat "$work/one.out")"
grep -q '^100% tests passed, 0 tests failed out of 1$' "$work/one.out" || fail "-R ran more than one test: $(cat "$work/one.out")"

# A tool whose `live list` is wrong fails golden_list_empty and nothing else.
real_tool=$(cd "$build" && pwd)/kivo
printf '#!/bin/sh\ncase "$2" in list) exit 7 ;; esac\nexec "%s" "$@"\n' "$real_tool" > "$work/faulty-kivo"
chmod +x "$work/faulty-kivo"
if KIVO_BINARY=$work/faulty-kivo ctest --test-dir "$build" -L '^live$' --output-junit "$work/junit.xml" > "$work/faulty.out" 2>&1; then
  fail "the faulty tool passed every case"
fi
grep -q ", 1 tests failed out of $count\$" "$work/faulty.out" || fail "unexpected counts: $(cat "$work/faulty.out")"
sed -n '/^The following tests FAILED:/,$p' "$work/faulty.out" | grep -c ' - ' | grep -qx 1 || fail "more than one test failed"
grep -Eq '^[[:space:]]+[0-9]+ - golden_list_empty \(Failed\)' "$work/faulty.out" || fail "golden_list_empty not reported failed"

# The JUnit document names every case, and only golden_list_empty fails.
xmllint --xpath '//testcase/@name' "$work/junit.xml" | sed 's/^ *name="\(.*\)"$/\1/' | sort > "$work/junit-cases"
diff -u "$work/cases" "$work/junit-cases" || fail "--output-junit does not name every case"
[ "$(xmllint --xpath 'string(//testcase[@status="fail"]/@name)' "$work/junit.xml")" = golden_list_empty ] ||
  fail "--output-junit does not show golden_list_empty alone as failed"

# --rerun-failed runs only what failed, which now passes.
ctest --test-dir "$build" --rerun-failed > "$work/rerun.out" || fail "rerun failed: $(cat "$work/rerun.out")"
grep -q '^100% tests passed, 0 tests failed out of 1$' "$work/rerun.out" || fail "rerun ran more than the failed test"

# One process per case, each writing its JUnit file into one directory: a
# file per case, named after it, none replacing another, every failure
# counted. Two cases fail.
printf '#!/bin/sh\ncase "$2" in list) exit 7 ;; pulse-wait) kill -SEGV $$ ;; esac\nexec "%s" "$@"\n' "$real_tool" > "$work/two-faults-kivo"
chmod +x "$work/two-faults-kivo"
if KIVO_BINARY=$work/two-faults-kivo KIVO_TEST_JUNIT=$work/reports/ ctest --test-dir "$build" -L '^live$' -j2 > "$work/two.out" 2>&1; then
  fail "the tool with two faults passed every case"
fi
sed 's/^/live_tests./; s/$/.xml/' "$work/cases" > "$work/expected-reports"
(cd "$work/reports" && ls) | sort > "$work/reports.list"
diff -u "$work/expected-reports" "$work/reports.list" || fail "KIVO_TEST_JUNIT=<dir>/ did not give one file per case"
failures=0
for report in "$work"/reports/*.xml; do
  xmllint --noout --schema e2e/schemas/junit-10.xsd "$report" 2> "$work/schema.err" ||
    fail "$report is not valid: $(cat "$work/schema.err")"
  [ "$(xmllint --xpath 'string(//testsuite/@tests)' "$report")" = 1 ] || fail "$report does not hold one case"
  failures=$((failures + $(xmllint --xpath 'string(//testsuite/@failures)' "$report")))
done
[ "$failures" -eq 2 ] || fail "the reports count $failures failures, not 2"
for case in golden_list_empty golden_pulse_wait_too_short; do
  [ "$(xmllint --xpath 'count(//testcase/failure)' "$work/reports/live_tests.$case.xml")" = 1 ] ||
    fail "live_tests.$case.xml does not hold its failure"
done

# Ignored cases are registered disabled: the discovery script on the runner's
# demonstration suite, which has two, read by CTest in a directory of its own.
cat > "$work/params.cmake" <<PARAMS
set(suite [==[$(cd "$build" && pwd)/demo_suite]==])
set(output [==[$work/demo/demo_cases.cmake]==])
set(labels [==[demo;runner]==])
set(extra_args [==[--test-threads;1]==])
PARAMS
mkdir "$work/demo"
cmake "-Dparams=$work/params.cmake" -P cmake/KivoDiscoverTestsScript.cmake
echo 'include(demo_cases.cmake)' > "$work/demo/CTestTestfile.cmake"
ctest --test-dir "$work/demo" -R '^(passes|ignored_with_message|ignored_without_message)$' -L '^runner$' > "$work/demo.out" ||
  fail "demo tests failed: $(cat "$work/demo.out")"
grep -Eq 'passes \.+ +Passed' "$work/demo.out" || fail "passes did not pass: $(cat "$work/demo.out")"
[ "$(grep -Ec 'ignored_with(out)?_message \.+\*+Not Run \(Disabled\)' "$work/demo.out")" -eq 2 ] ||
  fail "ignored cases are not disabled: $(cat "$work/demo.out")"
echo "ctest discovery: ok"
