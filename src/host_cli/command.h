// The terminal commands (login, logout, status, slot): their arguments, the
// one-line JSON form in which they travel to a running copy over the control
// socket, and how they are carried out on an App. The running copy and a
// command that finds no copy run the same code on their own App, so the
// answer reads the same either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/result.h"

namespace quorvel::app {
class App;
}

namespace quorvel::host_cli {

// Exit statuses of the program.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// The changes of a slot command; what is not given stays as it is.
struct SlotChanges {
  std::optional<std::string> name;
  std::optional<std::int64_t> localPort;
  std::optional<std::string> mode;        // app::ModeTCPOnly, ModeUDPOnly, ModeTCPUDP
  std::optional<std::string> portKind;    // app::PortKindFixed, PortKindRandom
  std::optional<std::int64_t> portIndex;  // with a fixed port: the fixed port chosen
  std::optional<bool> autoStart;
  std::optional<std::string> proxyProtocol;  // app::ProxyProtocolOff, V1, V2
  // Block list entries to add and to remove, in canonical form
  // (protocol::AddressRange::text()); the removals are applied first.
  std::vector<std::string> block;
  std::vector<std::string> unblock;

  // Whether a slot's settings change (the block list may change while the
  // slot is published; its settings may not).
  bool changesSettings() const {
    return name || localPort || mode || portKind || portIndex || autoStart || proxyProtocol;
  }

  bool operator==(const SlotChanges&) const = default;
};

// ShowWindow is no terminal command: a second launch sends it to the running
// copy, which shows its window or page again (the page's address, with its
// token, never leaves that copy).
enum class Op { Status, Login, Logout, Slot, ShowWindow };

struct Request {
  Op op = Op::Status;
  // login: the e-mail (empty: ask for it) and whether the password comes
  // from standard input. The password is filled in only after reading it.
  std::string email;
  bool passwordFromStdin = false;
  std::string password;
  // status: run the reachability self-test of every published slot first.
  bool check = false;
  // slot: the slot's number as the user counts (1 is the first).
  std::int64_t slot = 0;
  SlotChanges changes;

  bool operator==(const Request&) const = default;
};

// What a command prints and how it ends.
struct Reply {
  int exitCode = ExitOk;
  std::string out;  // for standard output
  std::string err;  // for standard error

  bool operator==(const Reply&) const = default;
};

// The names of the commands, for the program's argument reading.
bool isCommandName(std::string_view word);

// Reads a command's words (argv after the program name, the command word
// first). Fails with the usage text to print on bad usage.
Result<Request> parseCommand(const std::vector<std::string>& words);

// The request as one JSON line (without the newline; the password included,
// for the control socket only), and back.
std::string requestToJSON(const Request& request);
Result<Request> requestFromJSON(std::string_view json);
std::string replyToJSON(const Reply& reply);
Result<Reply> replyFromJSON(std::string_view json);

// The slot's settings with the changes applied, as App takes them. A fixed
// port without a choice keeps the slot's own, or takes `defaultFixedIndex`
// when the slot used a random one.
app::SlotInput mergeSlotChanges(const app::SlotState& slot, const SlotChanges& changes, std::int64_t defaultFixedIndex);

// The status text: whether signed in, then one line per slot, each with
// the lines of its players, block list and notes under it when it has any.
std::string formatStatus(const app::DesktopState& state);

// Carries out the request on `app`, which has been started. A login is
// remembered (saved for the next start). ShowWindow is the running mode's
// own to answer; here it fails (no window).
Reply execute(app::App& app, const Request& request);

}  // namespace quorvel::host_cli
