/*
 * Carries out the administrative commands that change, list or copy the account database.
 * RunCommand hands the parsed command line to Commands, whose run() checks the number of words and
 * passes the rest to one method per command; each method opens the store for itself. Results go to
 * standard output, while a failure travels back as an Outcome that RunCommand prints to standard
 * error and turns into the exit status. The methods check their arguments before they open the
 * database, and the port ranges before they write. ReadPassword and CommandUsageText can also be
 * called on their own.
 */
#include "commands.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <set>

#include "base/strings.h"
#include "passwords.h"
#include "sqlite_store.h"
#include "users.h"

namespace quorvel::server {
namespace {

// What a command step gives: done, a failure, or a usage error.
struct Outcome {
  // The default is success, so a command that is done returns {}.
  int status = kExitOK;
  std::string error;
};

Outcome failed(const Err& e) {
  return {kExitFailed, e.text()};
}
Outcome failed(std::string text) {
  return {kExitFailed, std::move(text)};
}
// For what was typed wrongly, a password that is empty or repeated differently included; failed()
// is for what the database, a file or the port ranges refuse.
Outcome usage(std::string text) {
  return {kExitUsage, std::move(text)};
}

std::string portsText(const std::vector<std::int64_t>& ports) {
  // The dash keeps the column filled, so each line of `user list` has four fields.
  if (ports.empty()) return "-";
  std::string out;
  for (auto p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

std::string statusText(const User& u) {
  if (u.Status == "active") return "active";
  return u.Reason.empty() ? u.Status : u.Status + " (" + u.Reason + ")";
}

std::string describe(const User& u) {
  return u.Email + ": plan " + u.UserPlan->Name + ", fixed ports " + portsText(u.FixedPorts) + ", " + statusText(u);
}

// "N,N,...": fixed ports named for a user (an empty text names none).
std::optional<std::vector<std::int64_t>> parsePortList(std::string_view text) {
  // Ports stay in the order typed; `seen` serves only to catch a repeat.
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The number must fill the whole part: for "80x" from_chars stops at the x, so ptr is short of
    // the end and the list is refused. The insert comes last, so only ports in range reach `seen`,
    // and the second 80 of "80,80" fails there.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || v < 1 || v > 65535 ||
        !seen.insert(v).second) {
      return std::nullopt;
    }
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    // "7001,7002" leaves "7002" for the next round, which finds no comma and ends the loop.
    // "7001," leaves nothing, and the loop condition alone would accept that.
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;  // a trailing comma
  }
  return out;
}

// The e-mail argument of a user command, checked.
std::optional<Outcome> checkEmailArg(const std::string& email) {
  // An empty result means the address passed; otherwise the caller returns the outcome as its own.
  if (auto s = CheckEmail(email); !s) return usage("user " + email + ": " + s.error().text());
  return std::nullopt;
}

// Holds references into the command line, which must outlive the object.
class Commands {
 public:
  explicit Commands(const CommandLine& cl) : cl_(cl), words_(cl.Command) {}

  Outcome run() {
    if (words_.empty()) return usage("no command");
    // Checked once for all commands, so the methods below can rely on a database path being set.
    if (cl_.Service.Database.empty()) {
      return usage("the " + words_[0] +
                   " command needs --database PATH, or --config FILE with users.database (before the command)");
    }
    if (words_[0] == "backup") {
      if (words_.size() != 2) return usage("usage: quorvel-server --database PATH backup NEW-FILE");
      return backup(words_[1]);
    }
    // The first word is not compared with "user" here: whatever is not "backup" is read as a user
    // command, so a new top-level command has to be dispatched above this point.
    if (words_.size() < 2)
      return usage("usage: quorvel-server --database PATH user add|passwd|plan|remove|list|import");
    const std::string& verb = words_[1];
    // The words after the verb: "user plan EMAIL pro" leaves {EMAIL, "pro"}. The size check above
    // makes the offset of 2 valid.
    std::vector<std::string> rest(words_.begin() + 2, words_.end());
    if (verb == "add") return add(rest);
    if (verb == "passwd") {
      if (rest.size() != 1) return usage("usage: quorvel-server --database PATH user passwd EMAIL");
      return passwd(trimSpace(rest[0]));
    }
    if (verb == "plan") {
      if (rest.size() != 2) return usage("usage: quorvel-server --database PATH user plan EMAIL free|standard|pro");
      return plan(trimSpace(rest[0]), rest[1]);
    }
    if (verb == "remove") {
      if (rest.size() != 1) return usage("usage: quorvel-server --database PATH user remove EMAIL");
      return remove(trimSpace(rest[0]));
    }
    if (verb == "list") {
      if (!rest.empty()) return usage("usage: quorvel-server --database PATH user list");
      return list();
    }
    if (verb == "import") {
      if (rest.size() != 1) return usage("usage: quorvel-server --database PATH user import FILE");
      return import(rest[0]);
    }
    return usage("unknown user command \"" + verb + "\" (add, passwd, plan, remove, list, import)");
  }

 private:
  // Opens the database: created by the commands that add users, else it
  // must exist. Every commit of a command is on the disk when it returns.
  Result<std::unique_ptr<SqliteStore>> open(bool create) {
    return SqliteStore::Open(cl_.Service.Database, SqliteOpenOptions{.Create = create, .Durable = true});
  }

  // Options may stand before or after the e-mail, and one given twice takes its last value. All
  // arguments are checked before the store is opened, and the password is read last, just before
  // the write.
  Outcome add(const std::vector<std::string>& args) {
    UserEntry entry;
    User& u = entry.Record;
    std::string planName = "free";
    std::optional<std::string> name;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string arg = args[i], value;
      bool hasValue = false;
      // Only words that start with "--" are split at '=', so an e-mail address containing one
      // stays whole. hasValue is kept apart from the value so that "--name=" counts as an empty
      // name, refused below, and does not swallow the next word.
      if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
      if (arg == "--plan" || arg == "--name" || arg == "--fixed-ports") {
        if (!hasValue) {
          if (i + 1 >= args.size()) return usage("user add: " + arg + " needs a value");
          // Steps over the value, so that the loop does not take it for a further argument.
          value = args[++i];
        }
        if (arg == "--plan") {
          planName = value;
        } else if (arg == "--name") {
          name = value;
        } else {
          auto ports = parsePortList(value);
          if (!ports) return usage("user add: --fixed-ports: expected different ports 1-65535 as N,N,...");
          if (ports->size() > 9) return usage("user add: --fixed-ports: at most 9 ports");
          u.FixedPorts = *ports;
          // Set for an empty list too, so "--fixed-ports=" asks for no ports, which differs from
          // leaving the option out.
          entry.PortsGiven = true;
        }
      } else if (arg.starts_with("-")) {
        return usage("user add: unknown option " + arg + " (--plan, --name, --fixed-ports)");
      } else {
        // Collected rather than refused at once, so that one check after the loop covers both a
        // missing and a surplus e-mail.
        positional.push_back(arg);
      }
    }
    if (positional.size() != 1) {
      return usage(
          "usage: quorvel-server --database PATH user add EMAIL [--plan NAME] [--name DISPLAY] [--fixed-ports N,N]");
    }
    u.Email = trimSpace(positional[0]);
    if (auto bad = checkEmailArg(u.Email)) return *bad;
    u.UserPlan = FindPlan(planName);
    if (!u.UserPlan) return usage("user add: unknown plan \"" + planName + "\" (free, standard, pro)");
    // Ports named by hand are compared with the random range one list at a time. Without them the
    // ports come from the --fixed-ports range, so that whole range must be clear of the random
    // one.
    if (entry.PortsGiven) {
      if (auto s = CheckFixedPortsOutside(u.Email, u.FixedPorts, cl_.Service.RandomPorts); !s) return failed(s.error());
    } else if (auto bad = rangesApart()) {
      return *bad;
    }
    u.AccountID = AccountIDForEmail(u.Email);
    // Without --name the display name is what precedes the '@'. A name of spaces only is trimmed
    // to nothing and refused.
    u.DisplayName = name ? trimSpace(*name) : u.Email.substr(0, u.Email.find('@'));
    if (u.DisplayName.empty()) return usage("user add: --name must not be empty");

    // This may create the file, so it waits until the arguments have passed; a mistyped option
    // leaves no new database behind.
    auto store = open(true);
    if (!store) return failed(store.error());
    // Refused before the password is asked for; AddUser checks again.
    auto existing = (*store)->FindUser(u.Email);
    if (!existing) return failed(existing.error());
    if (*existing) return failed("user " + u.Email + ": already exists");
    if (auto bad = newPasswordHash(u.Email, u.PasswordHash)) return *bad;
    auto added = (*store)->AddUser(entry, cl_.Service.FixedPorts);
    if (!added) return failed(added.error());
    // Printed from the record the store returns and not from u, whose port list is empty when none
    // were given.
    std::printf("added %s\n", describe(*added).c_str());
    return {};
  }

  Outcome passwd(const std::string& email) {
    if (auto bad = checkEmailArg(email)) return *bad;
    auto store = open(false);
    if (!store) return failed(store.error());
    // Looked up before the prompt, so an unknown address fails without asking for a password. The
    // record also supplies the stored spelling of the address for the messages.
    auto existing = (*store)->FindUser(email);
    if (!existing) return failed(existing.error());
    if (!*existing) return failed("user " + email + ": no such user");
    std::string hash;
    if (auto bad = newPasswordHash((*existing)->Email, hash)) return *bad;
    if (auto s = (*store)->SetPasswordHash(email, hash); !s) return failed(s.error());
    std::printf("changed the password of %s; its sessions and relay tokens have ended\n", (*existing)->Email.c_str());
    return {};
  }

  Outcome plan(const std::string& email, const std::string& planName) {
    if (auto bad = checkEmailArg(email)) return *bad;
    const Plan* p = FindPlan(planName);
    if (!p) return usage("user plan: unknown plan \"" + planName + "\" (free, standard, pro)");
    auto store = open(false);
    if (!store) return failed(store.error());
    auto existing = (*store)->FindUser(email);
    if (!existing) return failed(existing.error());
    if (!*existing) return failed("user " + email + ": no such user");
    // Needs the ports the user holds now, hence the lookup above; a refusal here leaves the plan
    // unchanged.
    if (auto bad = checkKeptPorts(**existing, *p)) return *bad;
    auto changed = (*store)->SetPlan(email, *p, cl_.Service.FixedPorts);
    if (!changed) return failed(changed.error());
    std::printf("%s\n", describe(*changed).c_str());
    return {};
  }

  // Looks nothing up first, unlike passwd and plan: whatever error RemoveUser gives is the answer.
  Outcome remove(const std::string& email) {
    if (auto bad = checkEmailArg(email)) return *bad;
    auto store = open(false);
    if (!store) return failed(store.error());
    if (auto s = (*store)->RemoveUser(email); !s) return failed(s.error());
    std::printf("removed %s with its sessions and relay tokens\n", email.c_str());
    return {};
  }

  Outcome list() {
    auto store = open(false);
    if (!store) return failed(store.error());
    auto users = (*store)->ListUsers();
    if (!users) return failed(users.error());
    // One line per user, tab-separated: e-mail, plan, fixed ports, status.
    for (const auto& u : *users) {
      std::printf("%s\t%s\t%s\t%s\n", u.Email.c_str(), u.UserPlan->Name.c_str(), portsText(u.FixedPorts).c_str(),
                  statusText(u).c_str());
    }
    return {};
  }

  // All entries are checked before PutUsers is called, so an entry refused by the port checks
  // leaves the users already stored as they were.
  Outcome import(const std::string& file) {
    auto entries = LoadUsersFile(file);
    if (!entries) return failed(entries.error());
    auto store = open(true);
    if (!store) return failed(store.error());
    for (const auto& e : *entries) {
      std::optional<Outcome> bad;
      if (e.PortsGiven) {
        if (auto s = CheckFixedPortsOutside(e.Record.Email, e.Record.FixedPorts, cl_.Service.RandomPorts); !s) {
          bad = failed(s.error());
        }
      } else {
        auto existing = (*store)->FindUser(e.Record.Email);
        if (!existing) return failed(existing.error());
        // For a user already stored, the ports that count are the ones held in the database, set
        // against the plan in the file. For a new user the entry's own record is used.
        bad = *existing ? checkKeptPorts(**existing, *e.Record.UserPlan) : checkKeptPorts(e.Record, *e.Record.UserPlan);
      }
      if (bad) return failed("users file " + file + ": " + bad->error);
    }
    auto put = (*store)->PutUsers(*entries, cl_.Service.FixedPorts);
    if (!put) return failed("users file " + file + ": " + put.error().text());
    std::printf("users file %s: %zu added, %zu updated\n", file.c_str(), put->Added, put->Updated);
    return {};
  }

  Outcome backup(const std::string& path) {
    // Read as it is: a backup never upgrades the schema under a server that
    // may be older than this program.
    auto store = SqliteStore::Open(cl_.Service.Database, SqliteOpenOptions{.Create = false, .Migrate = false});
    if (!store) return failed(store.error());
    if (auto s = (*store)->Backup(path); !s) return failed(s.error());
    std::printf("backed up %s to %s\n", cl_.Service.Database.c_str(), path.c_str());
    return {};
  }

  // Ports given out from --fixed-ports must never be ones a publication can
  // draw at random.
  std::optional<Outcome> rangesApart() const {
    const auto& o = cl_.Service;
    // Reached only from commands that may hand out ports from the range, so overlapping ranges do
    // not stop list, remove or passwd. For example, 20000-20099 and 20050-30000 share 50 ports and
    // are refused.
    if (!o.FixedPorts.overlaps(o.RandomPorts)) return std::nullopt;
    return failed("--fixed-ports " + RangeText(o.FixedPorts) + " overlaps --random-ports " + RangeText(o.RandomPorts) +
                  ": a port drawn at random could be an account's fixed port");
  }

  // `held` moved to `plan` keeps its first ports up to the plan's number and
  // gets the rest from --fixed-ports: refused when a port it keeps, or the
  // range the rest come from, reaches into the random-port range.
  std::optional<Outcome> checkKeptPorts(const User& held, const Plan& plan) const {
    // A negative count becomes 0; cast directly to an unsigned type it would turn into a huge
    // number.
    const auto want = static_cast<std::size_t>(std::max(plan.FixedPortCount, 0));
    std::vector<std::int64_t> kept = held.FixedPorts;
    // With {7001, 7002, 7003} held and a plan of two ports, only 7001 and 7002 are checked, as
    // 7003 is given up. A plan of five keeps all three and needs two more, so the ranges are
    // compared as well. The cut is made on a copy; `held` stays as it is.
    if (kept.size() > want) kept.resize(want);
    if (auto s = CheckFixedPortsOutside(held.Email, kept, cl_.Service.RandomPorts); !s) return failed(s.error());
    if (kept.size() < want) return rangesApart();
    return std::nullopt;
  }

  // Reads the new password of `email` and hashes it into `hash`; the
  // outcome when that fails.
  std::optional<Outcome> newPasswordHash(const std::string& email, std::string& hash) {
    // Asks for the password twice, though ReadPassword does so only on a terminal. `hash` is
    // written only once everything has succeeded.
    auto password = ReadPassword("Password for " + email + ": ", true);
    if (!password) return usage("user " + email + ": " + password.error().text());
    auto h = HashPassword(*password);
    if (!h) return failed(h.error());
    hash = std::move(*h);
    return std::nullopt;
  }

  const CommandLine& cl_;
  const std::vector<std::string>& words_;
};

// One line of standard input, without echo when it is a terminal.
std::optional<std::string> readLine(const std::string& prompt, bool tty) {
  termios old{};
  // Echo is switched off only if the current settings could be read, since `old` is what restores
  // the terminal afterwards.
  const bool quiet = tty && ::tcgetattr(STDIN_FILENO, &old) == 0;
  // The prompt goes to standard error, so redirected standard output holds only the command's
  // result.
  if (tty) std::fputs(prompt.c_str(), stderr);
  if (quiet) {
    termios noEcho = old;
    // Clears the echo bit alone and leaves the other modes as they were. TCSAFLUSH also discards
    // input typed before the prompt that has not been read yet.
    noEcho.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Comes before any return, so that end of input does not leave the terminal without echo.
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  if (tty) std::fputs("\n", stderr);
  // Only end of input with nothing read gives no value. An empty line comes back as "", and a last
  // line without a newline is still taken.
  if (!got && line.empty()) return std::nullopt;
  // Piped text with Windows line endings would otherwise carry the '\r' into the password:
  // "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> ReadPassword(const std::string& prompt, bool confirm) {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  auto first = readLine(prompt, tty);
  if (!first || first->empty()) return fail("the password is empty");
  // Piped input supplies the password as a single line, so the repeat is asked for only on a
  // terminal. End of input at the repeat counts as a difference.
  if (tty && confirm) {
    auto again = readLine("Again: ", tty);
    if (!again || *again != *first) return fail("the passwords differ");
  }
  return *first;
}

std::string CommandUsageText(const std::vector<std::string>& command) {
  struct Usage {
    const char* verb;
    const char* text;
  };
  // The verbs match the ones Commands::run dispatches; a new user command needs an entry here as
  // well as a branch there.
  static const Usage users[] = {
      {"add",
       "quorvel-server --database PATH [--fixed-ports FIRST-LAST] [--random-ports FIRST-LAST] user add EMAIL\n"
       "                      [--plan NAME] [--name DISPLAY] [--fixed-ports N,N]\n"
       "    adds a user (plan free unless given; display name: the part before @); its fixed\n"
       "    ports are the ones given, else its plan's number from the --fixed-ports range\n"},
      {"passwd",
       "quorvel-server --database PATH user passwd EMAIL\n"
       "    sets a new password (from the terminal, or one line of standard input); the\n"
       "    user's sessions and relay tokens end\n"},
      {"plan",
       "quorvel-server --database PATH [--fixed-ports FIRST-LAST] [--random-ports FIRST-LAST] user plan EMAIL "
       "free|standard|pro\n"
       "    changes the plan; the user keeps its fixed ports up to the new plan's number\n"},
      {"remove",
       "quorvel-server --database PATH user remove EMAIL\n"
       "    removes the user with its sessions and relay tokens\n"},
      {"list",
       "quorvel-server --database PATH user list\n"
       "    one line per user: e-mail, plan, fixed ports, status (tab-separated)\n"},
      {"import",
       "quorvel-server --database PATH [--fixed-ports FIRST-LAST] [--random-ports FIRST-LAST] user import FILE\n"
       "    imports a users file (TOML), as --users does at start\n"},
  };
  static const char* const tail =
      "\nThe commands take --config FILE instead of --database: the database and\n"
      "port ranges of the service's config file. A fixed port inside --random-ports\n"
      "is refused. They change the database while the server runs; the server sees\n"
      "a change at once.\n";
  if (!command.empty() && command[0] == "backup") {
    return std::string(
               "usage: quorvel-server --database PATH backup NEW-FILE\n"
               "    copies the database, consistent while the server runs, to NEW-FILE\n") +
           tail;
  }
  // An unknown verb matches no entry and falls through to the list of all user commands, as does a
  // command without a verb.
  if (command.size() >= 2) {
    for (const auto& u : users) {
      if (command[1] == u.verb) return std::string("usage: ") + u.text + tail;
    }
  }
  std::string out = "usage:\n";
  for (const auto& u : users) out += std::string("  ") + u.text;
  return out + tail;
}

int RunCommand(const CommandLine& cl) {
  Outcome o = Commands(cl).run();
  // Nothing is printed here on success, because each command has already reported its own result.
  if (o.status != kExitOK) std::fprintf(stderr, "quorvel-server: %s\n", o.error.c_str());
  return o.status;
}

}  // namespace quorvel::server
