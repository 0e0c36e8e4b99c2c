// The configuration file of quorvel-server: a TOML file holding every setting
// the command line holds, grouped into tables ([listen], [public], [tokens],
// ...; server.toml.example lists every key with its default). Flags given on
// the command line override it (options.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service.h"

namespace quorvel::server {

// The settings in `text` over the built-in defaults. `name` is the file's
// path: every error starts with it and the place of the fault
// ("name:LINE:COLUMN: table.key: reason"), and a relative path in the file
// (users.file) is taken from the file's folder. Unknown tables and keys,
// values of the wrong type and values out of range are errors. The same text
// always gives the same options, so a reload is simply another call.
Result<ServiceOptions> ParseConfigFile(std::string_view text, std::string_view name);

// Reads the file at `path` and parses it as above. Refuses what is not a
// regular file, a file every user may write (it names the users file and may
// hold the demo password), and files over 1 MiB.
Result<ServiceOptions> LoadConfigFile(const std::string& path);

// The keys (as "table.key", in the order of the file's tables) whose
// settings differ between `before` and `after`: what a reload changed.
std::vector<std::string> ChangedConfigKeys(const ServiceOptions& before, const ServiceOptions& after);

// Every key the file knows, as "table.key".
std::vector<std::string> ConfigFileKeys();

}  // namespace quorvel::server
