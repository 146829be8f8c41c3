# kivo_target_warnings(<target> [BASIC])
#
# Sets the project's compiler warnings on one target, and makes them errors
# when KIVO_WARNINGS_AS_ERRORS is on. The full set also catches implicit
# narrowing and sign changes, shadowed names, C casts and hidden virtual
# overloads. BASIC gives only -Wall -Wextra -Wpedantic, for code not yet
# clean under the full set.
#
# The options are PRIVATE: they apply to the target's own sources and are not
# passed on to what links it. Headers of imported libraries (GoogleTest,
# nlohmann_json) are included as system headers and so raise none of them.
function(kivo_target_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BASIC" "" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivo_target_warnings: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(options -Wall -Wextra -Wpedantic)
  if(NOT arg_BASIC)
    list(APPEND options -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Woverloaded-virtual)
  endif()
  if(KIVO_WARNINGS_AS_ERRORS)
    list(APPEND options -Werror)
  endif()
  target_compile_options(${target} PRIVATE ${options})
endfunction()

# kivo_directory_warnings(<directory> [BASIC])
#
# kivo_target_warnings for every target that compiles sources in <directory>
# and the directories below it. Call it after add_subdirectory(<directory>).
function(kivo_directory_warnings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      kivo_target_warnings(${target} ${ARGN})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kivo_directory_warnings(${subdirectory} ${ARGN})
  endforeach()
endfunction()
