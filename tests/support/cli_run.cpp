/*
 * Puts the program's path, fixed when the tests are built, in front of the arguments and leaves
 * the run to RunCommand.
 */
#include "tests/support/cli_run.h"

namespace tonmerle::test {

const std::string& CliPath() {
  static const std::string path = TONMERLE_CLI_PATH;
  return path;
}

CommandResult RunCli(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CliPath());
  return RunCommand(arguments);
}

}  // namespace tonmerle::test
