// What a plain HTTP request to the browser host gets, decided without any
// network code: the refusal of a request that names another host or comes
// from a foreign page, and the page's files, with the bridge script put in
// front of the page's modules. web_host.cpp puts these answers on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::host_web {

// One HTTP answer: its status, its headers in this order, and its body.
struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer that no cache keeps.
PageAnswer textAnswer(int status, std::string text);

// Nullopt when a request may go on; otherwise the refusal to send.
// `hostNames`: what Host may say for this address; `origin`: the Origin
// header, when the request has one; `websocket`: an upgrade request.
std::optional<PageAnswer> refusal(const std::vector<std::string>& hostNames, std::string_view host,
                                  std::optional<std::string_view> origin, bool websocket);

// The answer to a request that passed the checks above: `getOrHead` says
// whether its method is GET or HEAD, `path` is its target without the
// query, `host` its Host header. `bridgePath` is where the bridge script is
// served (empty: nowhere).
PageAnswer pageAnswer(std::string_view bridgePath, bool getOrHead, std::string_view path, std::string_view host);

}  // namespace quorvel::host_web
