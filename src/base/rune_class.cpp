/*
 * Classifies single code points without keeping state: digits by comparison or utf8proc category,
 * Han by scanning a fixed range table.
 */
#include "base/rune_class.h"

#include <utf8proc.h>

#include <utility>

namespace tavix {

bool IsDigit(char32_t r) {
  // Superscripts such as U+00B2 are not decimal digits, so they give false here without a lookup.
  if (r < 0x100) return r >= '0' && r <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsHan(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
      {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
      {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
      {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
      {0x31350, 0x323AF}};
  // Both ends count: U+3005 matches its one-value range, while U+2E9A falls between the first two.
  for (auto [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

}  // namespace tavix
