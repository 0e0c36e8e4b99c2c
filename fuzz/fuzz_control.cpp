// Control frames straight from the relay server: decode the frame, then its
// payload as every record the client reads, and re-encode what decoded.
// Inputs nested deeper than the decoder allows must be refused, not
// recursed into.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/control.h"

using namespace quorvel::protocol;

namespace {

template <typename T>
void decodeAs(std::string_view raw) {
  auto rec = DecodePayload<T>(raw);
  if (rec) {
    auto again = EncodeControl("x", "", *rec);
    if (!again) __builtin_trap();  // a decoded record must always encode
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = DecodeControl(text);
  // Payload decoding is fed both the frame's payload and the raw input.
  std::string_view raw = frame ? std::string_view(frame->Payload) : text;
  decodeAs<AuthOKPayload>(raw);
  decodeAs<ErrorPayload>(raw);
  decodeAs<RelayRegisteredPayload>(raw);
  decodeAs<TCPOpenPayload>(raw);
  decodeAs<TCPClosePayload>(raw);
  decodeAs<ReauthRequiredPayload>(raw);
  // The raw payload is one whole JSON value cut from the message.
  if (frame && !frame->Payload.empty() && !nlohmann::json::accept(frame->Payload)) __builtin_trap();
  if (frame) {
    auto encoded = EncodeControl(frame->Type, frame->RequestID);
    if (!encoded) __builtin_trap();
    auto back = DecodeControl(*encoded);
    if (!back || back->Type != frame->Type || back->RequestID != frame->RequestID) __builtin_trap();
  }
  return 0;
}
