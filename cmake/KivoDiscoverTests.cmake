# kivo_discover_tests(<target> [LABELS <label>...] [EXTRA_ARGS <arg>...])
#
# Registers one CTest test per test case of the runner-based suite <target>.
# The cases are read from the built suite itself (`--list`, and
# `--list --ignored` for the ignored ones) after every build of it, so a case
# added to the suite needs no change here. Each test runs
# `<suite> --exact <case> <extra args>` under the case's own name, with the
# given labels; an ignored case is registered disabled, so CTest shows it as
# not run rather than as passing.
#
# A suite that cannot list its cases fails the build. Before the first build
# CTest shows one failing placeholder test instead.

set(_kivo_discover_script "${CMAKE_CURRENT_LIST_DIR}/KivoDiscoverTestsScript.cmake")

function(kivo_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;EXTRA_ARGS")
  set(prefix "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(cases_file "${prefix}_cases.cmake")
  set(include_file "${prefix}_include.cmake")
  set(params_file "${prefix}_discovery_params.cmake")

  # Bracket arguments keep every byte of a value as it is (semicolons
  # included); the level is chosen so that no value can close it early.
  set(level "==")
  foreach(value IN LISTS arg_LABELS arg_EXTRA_ARGS)
    while(value MATCHES "]${level}]")
      string(APPEND level "=")
    endwhile()
  endforeach()
  file(GENERATE OUTPUT "${params_file}" CONTENT
"set(suite [${level}[$<TARGET_FILE:${target}>]${level}])
set(output [${level}[${cases_file}]${level}])
set(labels [${level}[${arg_LABELS}]${level}])
set(extra_args [${level}[${arg_EXTRA_ARGS}]${level}])
set(emulator [${level}[${CMAKE_CROSSCOMPILING_EMULATOR}]${level}])
")

  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${cases_file}"
    COMMAND "${CMAKE_COMMAND}" "-Dparams=${params_file}" -P "${_kivo_discover_script}"
    COMMENT "Listing the cases of ${target} for CTest"
    VERBATIM)

  file(WRITE "${include_file}"
"if(EXISTS \"${cases_file}\")
  include(\"${cases_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
