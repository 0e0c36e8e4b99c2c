// The self-test's verdict on an answer.
#include "netcheck/reply.h"

#include "protocol/probe.h"

namespace quorvel::netcheck {

ReplyVerdict judgeStreamReply(std::string_view bytes, std::string_view nonce) {
  const auto newline = bytes.find('\n');
  if (newline == std::string_view::npos) {
    // A peer that sent a whole probe's worth without a line end is not us.
    return bytes.size() >= protocol::kProbeMaxBytes ? ReplyVerdict::Other : ReplyVerdict::Incomplete;
  }
  return judgeDatagramReply(bytes.substr(0, newline + 1), nonce);
}

ReplyVerdict judgeDatagramReply(std::string_view datagram, std::string_view nonce) {
  const auto answered = protocol::ParseProbeAnswer(datagram);
  return answered && *answered == nonce ? ReplyVerdict::Ours : ReplyVerdict::Other;
}

std::string replyExcerpt(std::string_view bytes) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : bytes.substr(0, kMax)) {
    if (c == '\n' || c == '\r') break;
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (bytes.size() > kMax) out += "...";
  return out;
}

}  // namespace quorvel::netcheck
