// The command-line program of this build, run by a test as a user runs it: its path and a
// run with arguments, its output captured.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tonmerle::test {

// The path of the tonmerle-cli program this build made.
const std::string& CliPath();

// Runs tonmerle-cli with `arguments` (no shell) and waits; stdout and stderr together.
CommandResult RunCli(std::vector<std::string> arguments);

}  // namespace tonmerle::test
