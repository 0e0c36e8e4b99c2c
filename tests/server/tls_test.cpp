// The service over TLS: https and wss on the one listener with a test CA,
// certificates reloaded on SIGHUP without touching open connections, and a
// clear refusal to start with files that cannot serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "program.h"
#include "test_pki.h"

namespace quorvel::server::test {
namespace {

// Clients of this process trust the test CA (the account client and the
// relay client both read SSL_CERT_FILE).
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TestCA ca;
};

// Puts `issued` where the server reads its certificate, as a renewal by an
// ACME client does: whole files renamed into place.
void install(const TestCA::Issued& issued, const std::string& certFile, const std::string& keyFile) {
  for (auto [from, to] : {std::pair{issued.certFile, certFile}, std::pair{issued.keyFile, keyFile}}) {
    std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to + ".new", to);
  }
}

bool echoes(std::int64_t port, const std::string& probe) {
  TcpConn c(static_cast<std::uint16_t>(port));
  return c.ok() && c.sendAll(probe) && c.recvN(probe.size()) == probe;
}

TEST_F(TlsTest, ClientsSignInAndPublishOverTLS) {
  auto issued = ca.issue("server", {"localhost", "127.0.0.1"}, 1001);
  TempFile users(usersTOML({}));
  ServiceOptions o = testOptions();
  o.UsersFile = users.path;
  o.TLSCertFile = issued.certFile;
  o.TLSKeyFile = issued.keyFile;
  auto svc = startService(o);
  ASSERT_TRUE(svc->tls());
  EXPECT_TRUE(svc->accountBaseURL().starts_with("https://")) << svc->accountBaseURL();
  EXPECT_TRUE(svc->relayURL().starts_with("wss://")) << svc->relayURL();

  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  Publication pub(*svc, relayToken(*account), echo.port(), "tcp_udp");
  ASSERT_TRUE(pub.waitStarted());
  EXPECT_TRUE(echoes(pub.publicPort(), randomBytes(100000, 7)));
  UdpPeer udp(static_cast<std::uint16_t>(pub.publicPort()));
  EXPECT_TRUE(udp.roundTrip("ping over a TLS publication"));

  // The session cookie is marked Secure, and plain HTTP gets no answer.
  auto answer = tlsExchange(svc->port(), ca.caFile(), "localhost",
                            "GET /api/auth/csrf HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.serial, 1001);
  EXPECT_NE(answer.text.find("HTTP/1.1 200"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("; Secure"), std::string::npos) << answer.text;
  EXPECT_EQ(rawHTTP(svc->port(), "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\n\r\n").status, 0);

  // A client that does not trust the certificate gets nowhere.
  TestCA stranger;
  EXPECT_EQ(presentedSerial(svc->port(), stranger.caFile()), -1);
}

TEST_F(TlsTest, SIGHUPServesTheNewCertificateAndKeepsOpenPublications) {
  const std::string certFile = ca.dir() + "/live.pem", keyFile = ca.dir() + "/live.key";
  install(ca.issue("first", {"localhost", "127.0.0.1"}, 1001), certFile, keyFile);
  TempFile users(usersTOML({}));
  ServerProcess server({"--listen", "127.0.0.1:0", "--users", users.path, "--tls-cert", certFile, "--tls-key",
                        keyFile, "--public-host", "localhost"});
  ASSERT_TRUE(server.started().is_object()) << server.log();
  EXPECT_EQ(server.accountBaseURL(), "https://localhost:" + std::to_string(server.port()));
  EXPECT_EQ(presentedSerial(server.port(), ca.caFile()), 1001);

  EchoServer echo;
  auto made = accountclient::Client::New(server.accountBaseURL(), 10s);
  ASSERT_TRUE(made) << made.error().text();
  auto account = *made;
  ASSERT_TRUE(account->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  auto token = account->IssueRelayToken(Context::background());
  ASSERT_TRUE(token) << token.error().text();
  Publication pub(server.accountBaseURL(), server.relayURL(), token->Token, echo.port(), "tcp_only");
  ASSERT_TRUE(pub.waitStarted());
  TcpConn held(static_cast<std::uint16_t>(pub.publicPort()));
  ASSERT_TRUE(held.sendAll("before") && held.recvN(6) == "before");

  install(ca.issue("second", {"localhost", "127.0.0.1"}, 1002), certFile, keyFile);
  server.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return presentedSerial(server.port(), ca.caFile()) == 1002; }));
  EXPECT_NE(server.log().find("TLS certificate reloaded"), std::string::npos) << server.log();

  // The publication, its open stream and the account session go on.
  EXPECT_TRUE(held.sendAll("after") && held.recvN(5) == "after");
  EXPECT_TRUE(echoes(pub.publicPort(), "a new player"));
  EXPECT_TRUE(account->IssueRelayToken(Context::background()));
  EXPECT_FALSE(pub.ended());

  // A broken renewal leaves the certificate in use as it is.
  std::ofstream(keyFile, std::ios::trunc) << "not a key\n";
  server.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return server.log().find("not reloaded") != std::string::npos; })) << server.log();
  EXPECT_EQ(presentedSerial(server.port(), ca.caFile()), 1002);
  EXPECT_TRUE(server.running());
}

TEST_F(TlsTest, FilesThatCannotServeStopTheStart) {
  auto good = ca.issue("good", {"localhost"}, 1001);
  auto other = ca.issue("other", {"localhost"}, 1002);
  const std::string garbage = ca.dir() + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string missing = ca.dir() + "/missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"missing certificate", {"--tls-cert", missing, "--tls-key", good.keyFile}, missing + ": No such file"},
      {"certificate not PEM", {"--tls-cert", garbage, "--tls-key", good.keyFile}, "certificate " + garbage},
      {"key not PEM", {"--tls-cert", good.certFile, "--tls-key", garbage}, "key " + garbage},
      {"key of another certificate",
       {"--tls-cert", good.certFile, "--tls-key", other.keyFile},
       "does not match the certificate " + good.certFile},
      {"certificate without key", {"--tls-cert", good.certFile}, "--tls-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile users(usersTOML({}));
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--users", users.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess server(args);
    EXPECT_EQ(server.wait(20s), 1);
    EXPECT_NE(server.log().find(c.says), std::string::npos) << server.log();
  }
}

}  // namespace
}  // namespace quorvel::server::test
