// The page files the window serves and the bridge script it injects.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::host_gtk {

struct PageFile {
  std::string_view contentType;
  std::string_view body;
};

// The page file at `path` ("/" is the document); none when there is none.
std::optional<PageFile> pageFile(std::string_view path);

// The window's bridge script (frontend/host/gtk-bridge.js).
std::string_view bridgeScript();

}  // namespace quorvel::host_gtk
