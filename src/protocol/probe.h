// The reachability self-test's probe: the client connects to its own public
// address and sends this line first (TCP) or as one datagram (UDP). The
// publication that receives it recognises it by the nonce it armed, answers
// with the matching answer line, and does not hand it to the local server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::protocol {

// "QUORVEL-PROBE <nonce>\n" and "QUORVEL-PROBE-OK <nonce>\n". A nonce is
// 1 to 64 characters of [0-9a-zA-Z]; a probe is never longer than 80 bytes,
// so one read or datagram holds it whole.
inline constexpr std::string_view kProbePrefix = "QUORVEL-PROBE ";
inline constexpr std::string_view kProbeAnswerPrefix = "QUORVEL-PROBE-OK ";
inline constexpr std::size_t kProbeMaxBytes = 96;

inline bool ValidProbeNonce(std::string_view nonce) {
  if (nonce.empty() || nonce.size() > 64) return false;
  for (char c : nonce) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

inline std::string EncodeProbe(std::string_view nonce) {
  return std::string(kProbePrefix).append(nonce).append("\n");
}
inline std::string EncodeProbeAnswer(std::string_view nonce) {
  return std::string(kProbeAnswerPrefix).append(nonce).append("\n");
}

namespace probe_detail {
inline std::optional<std::string_view> parseLine(std::string_view bytes, std::string_view prefix) {
  if (bytes.size() > kProbeMaxBytes || !bytes.starts_with(prefix) || !bytes.ends_with('\n')) return std::nullopt;
  std::string_view nonce = bytes.substr(prefix.size(), bytes.size() - prefix.size() - 1);
  if (!ValidProbeNonce(nonce)) return std::nullopt;
  return nonce;
}
}  // namespace probe_detail

// The nonce of a probe line, or none when the bytes are anything else.
inline std::optional<std::string_view> ParseProbe(std::string_view bytes) {
  return probe_detail::parseLine(bytes, kProbePrefix);
}
inline std::optional<std::string_view> ParseProbeAnswer(std::string_view bytes) {
  return probe_detail::parseLine(bytes, kProbeAnswerPrefix);
}

}  // namespace quorvel::protocol
