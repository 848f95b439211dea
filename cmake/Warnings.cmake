# SPDX-License-Identifier: Apache-2.0
# spkg_warnings: the warning set every target of the project compiles with.
add_library(spkg_warnings INTERFACE)
target_compile_options(spkg_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${SPKG_WARNINGS_AS_ERRORS}>:-Werror>)
