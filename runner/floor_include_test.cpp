// Includes the one header FLOOR_HEADER names. Built against one floor's
// library, it shows which headers that floor sees (runner/CMakeLists.txt).
#include FLOOR_HEADER
