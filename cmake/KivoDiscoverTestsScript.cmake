# Run by kivo_discover_tests after a build of the suite (cmake -P): lists the
# suite's cases and writes the CTest file that registers one test per case.
# Input: -Dparams=<file> setting `suite`, `output`, `labels`, `extra_args`
# and `emulator` (what runs the suite in a cross build, else empty).

cmake_policy(VERSION 3.25)
include("${params}")

# The names of the cases the suite lists with `args`: one "<name>: test" line
# each, then a blank line and the count.
function(list_cases out_var)
  execute_process(
    COMMAND ${emulator} "${suite}" --list ${ARGN}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${suite} --list ${ARGN} ended with ${status}:\n${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+): test$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# `value` as a bracket argument that no byte of it can close.
function(bracket out_var value)
  set(level "=")
  while(value MATCHES "]${level}]")
    string(APPEND level "=")
  endwhile()
  set(${out_var} "[${level}[${value}]${level}]" PARENT_SCOPE)
endfunction()

list_cases(cases)
list_cases(ignored --ignored)
if(NOT cases)
  message(FATAL_ERROR "${suite} --list named no test case")
endif()

set(run_prefix "")
foreach(part IN LISTS emulator)
  bracket(quoted "${part}")
  string(APPEND run_prefix "${quoted} ")
endforeach()
bracket(suite_arg "${suite}")
string(PREPEND suite_arg "${run_prefix}")
set(extra "")
foreach(arg IN LISTS extra_args)
  bracket(quoted "${arg}")
  string(APPEND extra " ${quoted}")
endforeach()
bracket(labels_arg "${labels}")

set(content "# Written by kivo_discover_tests from `${suite} --list`; do not edit.\n")
foreach(name IN LISTS cases)
  bracket(name_arg "${name}")
  string(APPEND content "add_test(${name_arg} ${suite_arg} --exact ${name_arg}${extra})\n")
  string(APPEND content "set_tests_properties(${name_arg} PROPERTIES LABELS ${labels_arg})\n")
  if(name IN_LIST ignored)
    string(APPEND content "set_tests_properties(${name_arg} PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()

# Rewritten only when it changes, so CTest's view is stable between builds.
file(WRITE "${output}.new" "${content}")
file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
file(REMOVE "${output}.new")
