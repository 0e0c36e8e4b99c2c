// The operator's commands: users in the database (`user add`, `passwd`,
// `plan`, `remove`, `list`, `import`) and `backup`. They work on the
// database while the server runs on it; the server sees a change at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "options.h"

namespace quorvel::server {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the command in `cl.Command` on the database `cl.Service.Database`;
// results on standard output, errors (naming the e-mail or file concerned)
// on standard error. Gives the exit status.
int RunCommand(const CommandLine& cl);

// The help of a command (`command`: its words, as in CommandLine::Command,
// "user" or "backup" first): the usage of the subcommand named, else of
// them all.
std::string CommandUsageText(const std::vector<std::string>& command);

// Reads a password: from the terminal without echo, after `prompt` (and a
// second time to confirm, when `confirm`), else one line of standard input.
// Never empty.
Result<std::string> ReadPassword(const std::string& prompt, bool confirm);

}  // namespace quorvel::server
