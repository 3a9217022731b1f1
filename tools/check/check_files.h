// SPDX-License-Identifier: MIT
// drel-check: the file to send, a run's directories, and the programs it starts.
#pragma once

#include <cstdint>
#include <string>

// Where the program that is named lives: next to this executable, in the
// build tree's sibling folders, then on PATH. "" when nowhere.
std::string check_find_program(const char *name);

// libfaketime's library: $DREL_CHECK_FAKETIME when set, else where Debian
// installs it. "" when it cannot be read there.
std::string check_find_faketime();

// The file's bytes: the same for the same seed and size.
int check_write_file(const char *path, std::uint64_t size, std::uint64_t seed);

// Removes path and everything under it. 0, or -1.
int check_remove_tree(const char *path);
