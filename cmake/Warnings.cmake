# SPDX-License-Identifier: Apache-2.0
# spkg_warnings: the warning set every target of the project compiles with. Beyond the usual set:
# locals that hide one another, conversions that change a value or its sign, dereferences of a
# pointer the compiler sees may be null, and (GCC) a condition repeated in an else-if chain or a
# logical operator whose operands make it always true or false.
add_library(spkg_warnings INTERFACE)
target_compile_options(spkg_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                       -Wnull-dereference
                       $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wduplicated-cond -Wlogical-op>
                       $<$<CXX_COMPILER_ID:Clang>:-Wshadow>
                       $<$<BOOL:${SPKG_WARNINGS_AS_ERRORS}>:-Werror>)
