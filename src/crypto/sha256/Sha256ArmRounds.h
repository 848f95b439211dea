// SPDX-License-Identifier: Apache-2.0
/// The SHA-256 rounds in Thumb-2 assembly, as assembler macros shared by the 32-bit ARM block
/// functions that run the rounds on the integer unit (ArmScalarCompress.cpp, NeonCompress.cpp).
///
/// Registers: r4..r11 hold the working variables a..h (their roles move one register on per
/// round), r3 and r12 b ^ c for the majority function, lr the address of the round constants, r0..r2
/// the round's scratch. Each rotation sum takes three instructions, its outer rotation folded into
/// the add: Σ1(e) = ror(e ^ ror(e ^ ror(e, 14), 5), 6) and Σ0(a) = ror(a ^ ror(a ^ ror(a, 9), 11), 2);
/// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), where this round's a ^ b is the next round's b ^ c.
///
/// A block function's stack frame holds, at FRAME, FRAME + 4 and FRAME + 8, the state pointer, the
/// block pointer and the number of blocks left; its assembly begins with SPKG_ARM_ROUND_MACROS and
/// ends with SPKG_ARM_ROUND_MACROS_END.
#pragma once

#if defined(__arm__)

// clang-format off
#define SPKG_ARM_ROUND_MACROS                                                                          \
    "@ One round; r0 holds W[t] + K[t]. Leaves a ^ b in \\xnew, and \\h is the next round's a.\n"      \
    ".macro spkg_round a, b, c, d, e, f, g, h, xprev, xnew\n"                                          \
    "add     \\h, \\h, r0\n"                                                                           \
    "eor     r1, \\e, \\e, ror #14\n"                                                                  \
    "eor     r2, \\f, \\g\n"                                                                           \
    "eor     r1, \\e, r1, ror #5\n"                                                                    \
    "and     r2, r2, \\e\n"                                                                            \
    "add     \\h, \\h, r1, ror #6\n"                                                                   \
    "eor     r2, r2, \\g\n"                                                                            \
    "eor     r1, \\a, \\a, ror #9\n"                                                                   \
    "add     \\h, \\h, r2\n"                                                                           \
    "eor     r1, \\a, r1, ror #11\n"                                                                   \
    "add     \\d, \\d, \\h\n"                                                                          \
    "eor     \\xnew, \\a, \\b\n"                                                                       \
    "add     \\h, \\h, r1, ror #2\n"                                                                   \
    "and     \\xprev, \\xprev, \\xnew\n"                                                               \
    "eor     \\xprev, \\xprev, \\b\n"                                                                  \
    "add     \\h, \\h, \\xprev\n"                                                                      \
    ".endm\n"                                                                                          \
    "@ Eight rounds from round t, after which every variable is back in its first register.\n"         \
    ".macro spkg_eight_rounds word, t\n"                                                               \
    "\\word   (\\t)\n"                                                                                 \
    "spkg_round r4, r5, r6, r7, r8, r9, r10, r11, r3, r12\n"                                           \
    "\\word   (\\t)+1\n"                                                                               \
    "spkg_round r11, r4, r5, r6, r7, r8, r9, r10, r12, r3\n"                                           \
    "\\word   (\\t)+2\n"                                                                               \
    "spkg_round r10, r11, r4, r5, r6, r7, r8, r9, r3, r12\n"                                           \
    "\\word   (\\t)+3\n"                                                                               \
    "spkg_round r9, r10, r11, r4, r5, r6, r7, r8, r12, r3\n"                                           \
    "\\word   (\\t)+4\n"                                                                               \
    "spkg_round r8, r9, r10, r11, r4, r5, r6, r7, r3, r12\n"                                           \
    "\\word   (\\t)+5\n"                                                                               \
    "spkg_round r7, r8, r9, r10, r11, r4, r5, r6, r12, r3\n"                                           \
    "\\word   (\\t)+6\n"                                                                               \
    "spkg_round r6, r7, r8, r9, r10, r11, r4, r5, r3, r12\n"                                           \
    "\\word   (\\t)+7\n"                                                                               \
    "spkg_round r5, r6, r7, r8, r9, r10, r11, r4, r12, r3\n"                                           \
    ".endm\n"                                                                                          \
    "@ Saves the callee-saved registers, makes a frame of FRAME + 12 bytes and loads the state:\n"     \
    "@ called with r0 = state, r1 = blocks, r2 = count (not 0), r3 = the round constants.\n"           \
    ".macro spkg_enter frame\n"                                                                        \
    "push    {r4-r11, lr}\n"                                                                           \
    "sub     sp, sp, #(\\frame) + 12\n"                                                                \
    "str     r0, [sp, #(\\frame)]\n"                                                                   \
    "strd    r1, r2, [sp, #(\\frame) + 4]\n"                                                           \
    "mov     lr, r3\n"                                                                                 \
    "ldm     r0, {r4-r11}\n"                                                                           \
    ".endm\n"                                                                                          \
    "@ Adds the block's result into the state, and goes back to label 1 for the next block, if any;\n" \
    "@ else returns.\n"                                                                                \
    ".macro spkg_next_block frame\n"                                                                   \
    "ldr     r0, [sp, #(\\frame)]\n"                                                                   \
    "ldm     r0, {r1, r2, r3, r12}\n"                                                                  \
    "add     r4, r4, r1\n"                                                                             \
    "add     r5, r5, r2\n"                                                                             \
    "add     r6, r6, r3\n"                                                                             \
    "add     r7, r7, r12\n"                                                                            \
    "ldrd    r1, r2, [r0, #16]\n"                                                                      \
    "ldrd    r3, r12, [r0, #24]\n"                                                                     \
    "add     r8, r8, r1\n"                                                                             \
    "add     r9, r9, r2\n"                                                                             \
    "add     r10, r10, r3\n"                                                                           \
    "add     r11, r11, r12\n"                                                                          \
    "stm     r0, {r4-r11}\n"                                                                           \
    "ldrd    r1, r2, [sp, #(\\frame) + 4]\n"                                                           \
    "sub     lr, lr, #256\n"                                                                           \
    "adds    r1, r1, #64\n"                                                                            \
    "subs    r2, r2, #1\n"                                                                             \
    "strd    r1, r2, [sp, #(\\frame) + 4]\n"                                                           \
    "bne     1b\n"                                                                                     \
    "add     sp, sp, #(\\frame) + 12\n"                                                                \
    "pop     {r4-r11, pc}\n"                                                                           \
    ".endm\n"

// Takes the four macros out of the assembler again. A macro name stays defined for the rest of the
// assembler's input, and defining it a second time is an error, so two functions that both begin
// with SPKG_ARM_ROUND_MACROS could not share one input without this. It belongs after the last use
// of the macros, spkg_next_block included, because a purged name no longer expands. A macro added
// to SPKG_ARM_ROUND_MACROS needs its own .purgem here. What a block function defines for itself,
// such as the macro it passes as `word`, is not removed and stays its own business.
#define SPKG_ARM_ROUND_MACROS_END \
    ".purgem spkg_next_block\n"   \
    ".purgem spkg_enter\n"        \
    ".purgem spkg_eight_rounds\n" \
    ".purgem spkg_round\n"
// clang-format on

#endif
