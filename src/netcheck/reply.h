// How the self-test judges what came back from the public address (pure,
// no I/O): the bytes read so far against the answer that this very
// publication sends for our nonce.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::netcheck {

enum class ReplyVerdict {
  Incomplete,  // no whole line yet: keep reading
  Ours,        // our answer, with our nonce
  Other,       // a whole line (or a full probe's worth of bytes) that is not our answer
};

// `bytes` is everything read from the TCP stream so far.
ReplyVerdict judgeStreamReply(std::string_view bytes, std::string_view nonce);
// `datagram` is one whole datagram.
ReplyVerdict judgeDatagramReply(std::string_view datagram, std::string_view nonce);

// What a foreign answer started with, safe to show in a log line: at most
// 40 characters, anything outside printable ASCII as '?'.
std::string replyExcerpt(std::string_view bytes);

}  // namespace quorvel::netcheck
