// The service log: one entry per event on standard error.
#pragma once

#include <initializer_list>
#include <string_view>

namespace servicelog {

/// Writes one entry: the local date and time as "YYYY/MM/DD HH:MM:SS ", the operands joined by
/// single blanks, and a line feed. Operands are written as they are, so a line feed inside one
/// makes the entry span several lines. Entries from concurrent threads never interleave.
void write(std::initializer_list<std::string_view> operands);

}  // namespace servicelog
