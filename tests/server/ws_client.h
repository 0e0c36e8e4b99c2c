// A bare WebSocket client for feeding the relay endpoint whatever a test
// wants, well-formed or not. Blocking, with a time-out on every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::server::test {

struct WsMessage {
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Opens ws://127.0.0.1:port/path, from the source address `from` when
  // given; false on failure.
  bool connect(std::uint16_t port, const std::string& path = "/v1/client", const char* from = nullptr);
  bool sendText(const std::string& s);
  bool sendBinary(const std::string& s);
  // The next message, or none when the connection ends or the time-out
  // passes (which closes the connection).
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the connection ends; true when it ended in time.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The close code the server sent, or 0.
  int closeCode() const;
  // Sends "auth" with the token and returns the answer's type.
  std::string auth(const std::string& token);
  // Sends "relay_register" and returns the answer (type and raw text).
  std::optional<WsMessage> registerRelay(const std::string& mode, std::int64_t localPort, std::int64_t publicPort);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The type of a control frame's JSON text ("" when it is not one).
std::string controlType(const std::string& json);
// A field of the payload of a control frame's JSON text, as JSON text.
std::string payloadField(const std::string& json, const std::string& key);

}  // namespace quorvel::server::test
