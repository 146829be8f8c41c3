#!/usr/bin/python3
"""Reads the JUnit file for CI servers as a CI server's importer does, with
Debian's python3-junitparser, and checks it against what the run should
have given.

Usage: check_junit_file.py FILE EXPECTATIONS_JSON

EXPECTATIONS_JSON is an object:
  suite        the suite's name, and every test case's class name
  cases        {name: outcome}, every test case the file must hold and no
               other; outcome is "passed", "skipped", {"skipped": message},
               or an object {"failure" or "error": message, "text":
               [fragments]}: the element's message exactly, and fragments
               its text holds in that order; such a failure may add
               "reruns": [tries], the failed tries before it, and a case
               that passed only on a later try is {"flaky": [tries]}. A try
               is {"message": message, "text": [fragments of its
               stackTrace], "output": [fragments of its system-out]}; a
               case has no try elements but those named
  properties   {name: value} the suite's properties, exactly
Prints what is wrong and exits with status 1, else exits with 0.
"""

import json
import math
import re
import sys

from junitparser import Error, Failure, JUnitXml, Skipped, TestSuite
from junitparser.junitparser import Result

problems = []


# The elements of the failed tries of a case that ran more than once, with
# the failure text and the output inside each; this version of junitparser
# does not know them.
class FlakyFailure(Result):
    _tag = "flakyFailure"


class RerunFailure(Result):
    _tag = "rerunFailure"


class StackTrace(Result):
    _tag = "stackTrace"


class TryOutput(Result):
    _tag = "system-out"


def check(condition, what):
    if not condition:
        problems.append(what)


def holds_in_order(text, fragments):
    at = 0
    for fragment in fragments:
        found = text.find(fragment, at)
        if found < 0:
            return False
        at = found + len(fragment)
    return True


def check_tries(name, case, element, expected):
    tries = list(case.iterchildren(element))
    what = element._tag
    check(len(tries) == len(expected), f"{name}: {len(tries)} {what}, not {len(expected)}")
    for number, (found, wanted) in enumerate(zip(tries, expected), 1):
        check(found.message == wanted["message"],
              f"{name}: {what} {number} has the message {found.message!r}, not {wanted['message']!r}")
        check(found.type in ("assert", "timeout"), f"{name}: {what} {number} has the type {found.type!r}")
        trace = found.child(StackTrace)
        text = (trace.text if trace is not None else None) or ""
        output_element = found.child(TryOutput)
        output = (output_element.text if output_element is not None else None) or ""
        check(holds_in_order(text, wanted.get("text", [])),
              f"{name}: {what} {number}'s text lacks {wanted.get('text')}: {text!r}")
        check(holds_in_order(output, wanted.get("output", [])),
              f"{name}: {what} {number}'s output lacks {wanted.get('output')}: {output!r}")
        check(text.startswith(output), f"{name}: {what} {number}'s text does not start with its output")


def main():
    path, expected_text = sys.argv[1], sys.argv[2]
    expected = json.loads(expected_text)
    document = JUnitXml.fromfile(path)
    suites = [document] if isinstance(document, TestSuite) else list(document)
    check(len(suites) == 1, f"{len(suites)} suites, not one")
    suite = suites[0]
    check(suite.name == expected["suite"], f"suite named {suite.name!r}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", suite.timestamp or "") is not None,
          f"timestamp {suite.timestamp!r} is not ISO 8601 in UTC")
    check(bool(suite.hostname), "no host name")
    properties = {p.name: p.value for p in suite.properties()}
    check(properties == expected["properties"], f"properties {properties}")

    suite_time = suite.time
    check(isinstance(suite_time, float) and math.isfinite(suite_time) and suite_time > 0,
          f"suite time {suite_time!r}")
    counts = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    seen = set()
    for case in suite:
        name = case.name
        seen.add(name)
        counts["tests"] += 1
        check(case.classname == expected["suite"], f"{name}: class name {case.classname!r}")
        # Each case's own measured time, within the run's.
        check(isinstance(case.time, float) and 0 <= case.time <= suite_time,
              f"{name}: time {case.time!r} against the suite's {suite_time!r}")
        outcome = expected["cases"].get(name)
        if outcome is None:
            problems.append(f"{name}: not expected in the file")
            continue
        results = case.result
        flaky = outcome.get("flaky", []) if isinstance(outcome, dict) else []
        reruns = outcome.get("reruns", []) if isinstance(outcome, dict) else []
        check_tries(name, case, FlakyFailure, flaky)
        check_tries(name, case, RerunFailure, reruns)
        if outcome == "passed" or "flaky" in outcome:
            check(results == [], f"{name}: {results} instead of a pass")
            check(case.time > 0, f"{name}: ran, yet its time is {case.time!r}")
            continue
        if outcome == "skipped" or "skipped" in outcome:
            counts["skipped"] += 1
            check(len(results) == 1 and isinstance(results[0], Skipped), f"{name}: {results} instead of skipped")
            if results and outcome != "skipped":
                check(results[0].message == outcome["skipped"],
                      f"{name}: skipped with {results[0].message!r}, not {outcome['skipped']!r}")
            continue
        kind = "failure" if "failure" in outcome else "error"
        counts["failures" if kind == "failure" else "errors"] += 1
        wanted = Failure if kind == "failure" else Error
        if len(results) != 1 or not isinstance(results[0], wanted):
            problems.append(f"{name}: {results} instead of one {kind}")
            continue
        result = results[0]
        check(result.message == outcome[kind], f"{name}: message {result.message!r}, not {outcome[kind]!r}")
        text = result.text or ""
        check(holds_in_order(text, outcome.get("text", [])),
              f"{name}: the {kind}'s text lacks {outcome.get('text')}: {text!r}")
        # The failure's text is the whole report: the captured output, then
        # what follows it.
        if case.system_out is not None:
            check(text.startswith(case.system_out), f"{name}: the {kind}'s text does not start with the output")

    missing = set(expected["cases"]) - seen
    check(not missing, f"missing cases: {sorted(missing)}")
    for attribute, count in counts.items():
        value = getattr(suite, attribute)
        check(value == count, f"suite's {attribute} is {value!r}, the cases give {count}")

    for problem in problems:
        print(f"{path}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
