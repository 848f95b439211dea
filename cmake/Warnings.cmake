# SPDX-License-Identifier: Apache-2.0
# spkg_warnings: the warning set every target of the project compiles with. Beyond the usual set:
# conversions that change a value or its sign, dereferences of a pointer the compiler sees may be
# null, and (GCC only; the clang builds are the instrumented ones, which GCC's builds check) a
# local hiding another, a condition repeated in an else-if chain, or a logical operator whose
# operands make it always true or false. GCC's note that a parameter's passing changed in GCC 7.1
# (on 32-bit ARM) concerns only code linked with objects built before it, which no build has.
add_library(spkg_warnings INTERFACE)
target_compile_options(spkg_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                       -Wnull-dereference
                       $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wduplicated-cond -Wlogical-op -Wno-psabi>
                       $<$<BOOL:${SPKG_WARNINGS_AS_ERRORS}>:-Werror>)
