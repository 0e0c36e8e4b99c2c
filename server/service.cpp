// The service as a whole: the account store set up, the listeners (the
// account API's and the metrics') and the network threads started, stop,
// and reload. The account API and GET /metrics live in http_servers.cpp,
// the relay connections in relay_connection.cpp.
#include "service.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "config_file.h"
#include "http_servers.h"
#include "service_core.h"
#include "sqlite_store.h"

namespace quorvel::server {

namespace detail {

void ServiceCore::log(const std::string& line, const LogFields& fields) const {
  if (!logging.load(std::memory_order_relaxed)) return;
  // One write a line: lines of several threads never interleave.
  std::fputs(FormatLogLine(startup.LogForm, std::chrono::system_clock::now(), line, fields).c_str(), stderr);
}

}  // namespace detail

using namespace detail;
using boost::system::error_code;

namespace {

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Every connection is a descriptor: take all the kernel allows, and share
// what the limit leaves after a reserve: half for connections to the
// service, half for publications' public streams (their listeners live on
// the reserve), so that idle peers on either side cannot use up the
// descriptors a token request or a new player needs. Returns a note for the
// log when that lowers a cap.
std::string fitToFileLimit(ServiceOptions& options) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return {};
  constexpr rlim_t reserve = 64;
  const rlim_t room = rl.rlim_cur > 2 * reserve ? (rl.rlim_cur - reserve) / 2 : rl.rlim_cur / 4;
  const std::size_t cap = std::max<std::size_t>(static_cast<std::size_t>(room), 4);
  if (cap >= options.MaxConnections && cap >= options.MaxPublicStreams) return {};
  options.MaxConnections = std::min(options.MaxConnections, cap);
  options.MaxPublicStreams = std::min(options.MaxPublicStreams, cap);
  return "open-files limit " + std::to_string(rl.rlim_cur) + ": at most " + std::to_string(options.MaxConnections) +
         " connections and " + std::to_string(options.MaxPublicStreams) + " public streams";
}

}  // namespace

struct Server::Impl {
  // Destroyed last: the state every connection refers to.
  std::unique_ptr<ServiceCore> core;
  std::optional<DemoCredentials> demoCredentials;
  std::size_t users = 0;  // at start
  std::string urlHost;
  // The settings as last read (at start or by the last reload), before the
  // open-files limit lowers any: what the next reload is compared with.
  ServiceOptions lastRead;

  net::io_context ioc;
  // Destroyed before the io_context, whose handlers they post; what the
  // connections still hold of them when it destroys them is shared.
  std::unique_ptr<ApiServer> api;
  // GET /metrics, when asked for.
  std::unique_ptr<MetricsServer> metricsServer;
  std::vector<std::thread> threads;

  std::mutex stopMu;
  bool stopped = false;

  ~Impl() { stop(); }

  void stop();
};

void Server::Impl::stop() {
  {
    std::lock_guard lock(stopMu);
    if (stopped) return;
    stopped = true;
  }
  // The network threads run until the relay connections are done, even
  // once the acceptors are closed.
  auto work = net::make_work_guard(ioc);
  // No relay connection starts from here on.
  core->relayTasks.cancel();
  // Each listener is closed on its own strand, where its accept loop runs.
  if (api) api->close(!threads.empty());
  if (metricsServer) metricsServer->close(!threads.empty());
  // The cancelled relay connections say goodbye; give the relay clients a
  // moment to read their close frames, then end whatever is left (idle HTTP
  // connections, unanswered close handshakes).
  if (!threads.empty()) {
    std::promise<void> finished;
    net::co_spawn(net::make_strand(ioc), core->relayTasks.wait(std::chrono::seconds(2)),
                  [&finished](std::exception_ptr, bool) { finished.set_value(); });
    finished.get_future().wait();
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  if (api) api->join();
  // The io_context, destroyed with this object, destroys the suspended
  // coroutines and with them every socket.
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) {
    impl_->stop();
  }
}

void Server::Stop() {
  impl_->stop();
}

namespace {

// The account store the service runs on, with the users file and the demo
// user put in it.
struct OpenedStore {
  std::shared_ptr<AccountStore> store;
  std::size_t users = 0;
  std::optional<DemoCredentials> demo;
  std::vector<std::string> notes;  // lines for the log
};

Result<OpenedStore> openStore(const ServiceOptions& o) {
  OpenedStore out;
  const bool memory = o.Database.empty();
  auto opened = SqliteStore::Open(memory ? ":memory:" : o.Database);
  if (!opened) return fail(opened.error());
  if (!memory && (*opened)->foundVersion() > 0 && (*opened)->foundVersion() < SqliteStore::SchemaVersion()) {
    out.notes.push_back("database " + o.Database + ": schema upgraded from version " +
                        std::to_string((*opened)->foundVersion()) + " to " +
                        std::to_string(SqliteStore::SchemaVersion()));
  }
  out.store = std::move(*opened);
  if (!o.UsersFile.empty()) {
    auto entries = LoadUsersFile(o.UsersFile);
    if (!entries) return fail(entries.error());
    if (auto put = out.store->PutUsers(*entries, o.FixedPorts); !put) {
      return failWrap("users file " + o.UsersFile, put.error());
    }
  }
  if (o.Demo) {
    auto entry = DemoUser(o.DemoEmail, o.DemoPassword, o.DemoPlan);
    if (!entry) return fail(entry.error());
    if (auto put = out.store->PutUsers({*entry}, o.FixedPorts); !put) return failWrap("demo user", put.error());
    out.demo = DemoCredentials{o.DemoEmail, o.DemoPassword, o.DemoPlan};
  }
  // A fixed port inside the random-port range (given before such ports were
  // refused, or the range moved since) is skipped by every random draw, so
  // it is harmless: named in the log for the operator to move, not a reason
  // to keep the service down.
  auto users = out.store->ListUsers();
  if (!users) return fail(users.error());
  for (const auto& u : *users) {
    for (auto p : u.FixedPorts) {
      if (!o.RandomPorts.contains(p)) continue;
      out.notes.push_back("warning: user " + u.Email + " holds fixed port " + std::to_string(p) +
                          " inside --random-ports " + RangeText(o.RandomPorts) +
                          "; random draws skip it, but give the user a port outside that range");
    }
  }
  auto count = out.store->CountUsers();
  if (!count) return fail(count.error());
  out.users = *count;
  if (out.users == 0) {
    out.notes.push_back(memory ? "no users: start with --demo for a demo user, or keep users in a database: "
                                 "quorvel-server --database PATH user add EMAIL, then start with --database PATH"
                               : "no users: add one with quorvel-server --database " + o.Database +
                                     " user add EMAIL (it counts at once, no restart needed)");
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServiceOptions options) {
  const ServiceOptions asRead = options;
  if (options.Threads < 1) options.Threads = 1;
  const std::string limitNote = fitToFileLimit(options);
  AccountSettings settings;
  settings.LoginFailures = options.LoginFailures;
  settings.TokenLifetime = std::chrono::duration_cast<std::chrono::seconds>(options.TokenLifetime);
  if (settings.TokenLifetime < std::chrono::seconds(1)) settings.TokenLifetime = std::chrono::seconds(1);

  // A port drawn at random must never be a port some account owns.
  if (options.RandomPorts.First <= options.FixedPorts.Last && options.FixedPorts.First <= options.RandomPorts.Last) {
    return fail("--random-ports " + std::to_string(options.RandomPorts.First) + "-" +
                std::to_string(options.RandomPorts.Last) + " overlaps --fixed-ports " +
                std::to_string(options.FixedPorts.First) + "-" + std::to_string(options.FixedPorts.Last));
  }

  auto store = openStore(options);
  if (!store) return fail(store.error());

  error_code ec;
  auto publicAddress = net::ip::make_address(options.PublicBind, ec);
  if (ec) return fail("--public-bind: not an IP address: " + options.PublicBind);
  auto listenAddress = net::ip::make_address(options.ListenHost, ec);
  if (ec) return fail("--listen: not an IP address: " + options.ListenHost);

  auto impl = std::make_unique<Impl>();
  impl->core = std::make_unique<ServiceCore>(options, std::move(store->store), settings);
  if (!options.TLSCertFile.empty() || !options.TLSKeyFile.empty()) {
    if (options.TLSCertFile.empty() || options.TLSKeyFile.empty()) {
      return fail("TLS needs both a certificate chain (--tls-cert) and its key (--tls-key)");
    }
    auto cert = TlsCertificate::Load(options.TLSCertFile, options.TLSKeyFile);
    if (!cert) return fail(Err::Wrap("TLS", cert.error()));
    impl->core->tls = std::move(*cert);
    impl->core->log("TLS certificate " + impl->core->tls->describe());
  }
  impl->api = std::make_unique<ApiServer>(*impl->core, impl->ioc);
  if (!limitNote.empty()) impl->core->log(limitNote);
  for (const auto& note : store->notes) impl->core->log(note);
  impl->lastRead = asRead;
  impl->demoCredentials = store->demo;
  impl->users = store->users;
  ServiceCore& core = *impl->core;
  if (!options.PublicHost.empty()) {
    core.publicHost = options.PublicHost;
  } else if (publicAddress.is_unspecified()) {
    core.publicHost = publicAddress.is_v6() ? "::1" : "127.0.0.1";
  } else {
    core.publicHost = publicAddress.to_string();
  }

  if (auto listening = impl->api->listen(listenAddress, options.ListenPort); !listening) {
    return fail("listen on " + hostForURL(options.ListenHost) + ":" + std::to_string(options.ListenPort) + ": " +
                listening.error().text());
  }
  impl->urlHost = listenAddress.is_unspecified() ? (listenAddress.is_v6() ? "[::1]" : "127.0.0.1")
                                                 : hostForURL(listenAddress.to_string());
  // Under TLS the clients must use the name the certificate is for: the
  // public host name when one is given.
  if (core.tls && !options.PublicHost.empty()) impl->urlHost = hostForURL(options.PublicHost);

  if (!options.MetricsHost.empty()) {
    auto metricsAddress = net::ip::make_address(options.MetricsHost, ec);
    if (ec) return fail("--metrics: not an IP address: " + options.MetricsHost);
    impl->metricsServer = std::make_unique<MetricsServer>(core, impl->ioc, options.HTTPIdleTimeout);
    if (auto listening = impl->metricsServer->listen(metricsAddress, options.MetricsPort); !listening) {
      return fail("metrics listen on " + hostForURL(options.MetricsHost) + ":" + std::to_string(options.MetricsPort) +
                  ": " + listening.error().text());
    }
  }

  Impl* self = impl.get();
  impl->api->start();
  if (impl->metricsServer) impl->metricsServer->start();
  for (int i = 0; i < options.Threads; ++i) {
    impl->threads.emplace_back([self] {
      for (;;) {
        try {
          self->ioc.run();
          return;
        } catch (const std::exception& e) {
          self->core->log(std::string("network thread: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  return impl_->api->port();
}

std::uint16_t Server::metricsPort() const {
  return impl_->metricsServer ? impl_->metricsServer->port() : 0;
}

const Metrics& Server::metrics() const {
  return impl_->core->refreshMetrics();
}

Status Server::ReloadCertificate() {
  ServiceCore& core = *impl_->core;
  if (!core.tls) return {};
  if (auto s = core.tls->Reload(); !s) {
    core.log("TLS certificate not reloaded, the old one stays in use: " + s.error().text());
    return s;
  }
  core.log("TLS certificate reloaded: " + core.tls->describe());
  return {};
}

namespace {

// What a reload changed, by the config file's keys, as one log line; empty
// when nothing changed. The keys only a restart applies (the start-up
// settings, the database and the demo user) are named a second time.
std::string reloadChanges(const ServiceOptions& before, const ServiceOptions& after) {
  const auto changed = ChangedConfigKeys(before, after);
  if (changed.empty()) return {};
  // `after` with everything a restart applies as before: the keys that
  // still differ are the ones this reload applies.
  ServiceOptions applied = after;
  static_cast<StartupOptions&>(applied) = before;
  applied.Database = before.Database;
  applied.Demo = before.Demo;
  const auto live = ChangedConfigKeys(before, applied);
  std::string all, later;
  for (const auto& key : changed) {
    all += (all.empty() ? "" : ", ") + key;
    if (std::find(live.begin(), live.end(), key) == live.end()) later += (later.empty() ? "" : ", ") + key;
  }
  std::string line = "reload: changed " + all;
  if (!later.empty()) line += " (" + later + ": at the next start)";
  return line;
}

}  // namespace

Status Server::Reload(ServiceOptions next) {
  ServiceCore& core = *impl_->core;
  if (auto s = ReloadCertificate(); !s) return s;
  const StartupOptions& started = core.startup;
  // Once per reload, against the settings read last time: a change is
  // named when it is made, not again at every later reload.
  if (auto line = reloadChanges(impl_->lastRead, next); !line.empty()) core.log(line);
  impl_->lastRead = next;
  // What only a restart changes stays as started; the rest applies to new
  // connections, streams and requests from now on.
  ServiceOptions live = std::move(next);
  static_cast<StartupOptions&>(live) = started;
  if (auto note = fitToFileLimit(live); !note.empty()) core.log(note);
  impl_->api->setPerAddressCap(live.MaxConnectionsPerAddress);
  core.logging.store(live.Log);
  core.accounts.loginLimiter().SetLimits(live.LoginFailures);
  core.accounts.setTokenLifetime(std::chrono::duration_cast<std::chrono::seconds>(live.TokenLifetime));
  core.replaceSettings(std::make_shared<const ServiceOptions>(std::move(live)));
  core.log("settings reloaded");
  return {};
}

bool Server::tls() const {
  return impl_->core->tls != nullptr;
}

std::string Server::accountBaseURL() const {
  return (tls() ? "https://" : "http://") + impl_->urlHost + ":" + std::to_string(port());
}

std::string Server::relayURL() const {
  return (tls() ? "wss://" : "ws://") + impl_->urlHost + ":" + std::to_string(port()) + "/v1/client";
}

const std::optional<DemoCredentials>& Server::demo() const {
  return impl_->demoCredentials;
}

std::string Server::startLine() const {
  const ServiceCore& core = *impl_->core;
  nlohmann::ordered_json j;
  j["event"] = "started";
  j["account_base_url"] = accountBaseURL();
  j["relay_url"] = relayURL();
  j["listen_port"] = port();
  if (metricsPort() != 0) j["metrics_port"] = metricsPort();
  j["public_bind"] = core.startup.PublicBind;
  j["public_host"] = core.publicHost;
  j["token_lifetime_seconds"] = core.accounts.tokenLifetime().count();
  j["users"] = impl_->users;
  if (impl_->demoCredentials) {
    j["demo_user"] = {{"email", impl_->demoCredentials->Email},
                      {"password", impl_->demoCredentials->Password},
                      {"plan", impl_->demoCredentials->Plan}};
  }
  return j.dump();
}

std::string Server::clientConfigTOML() const {
  // Written by hand: two quoted URLs that hold no quote or backslash.
  return "# Written by quorvel-server: points the client at this service.\n"
         "[account]\n"
         "base_url = \"" +
         accountBaseURL() +
         "\"\n\n"
         "[relay]\n"
         "url = \"" +
         relayURL() + "\"\n";
}

Status WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + path + ": " + std::strerror(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(code));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(code));
  }
  return {};
}

}  // namespace quorvel::server
