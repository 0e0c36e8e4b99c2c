#include "page_assets/page_assets.h"

#include "page_assets/generated.h"

namespace quorvel::page_assets {

std::span<const Asset> all() {
  return {generated::kPage, generated::kPageCount};
}

const Asset* find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : all()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

const Asset* hostScript(std::string_view name) {
  for (std::size_t i = 0; i < generated::kHostScriptCount; ++i) {
    if (generated::kHostScripts[i].name == name) return &generated::kHostScripts[i].asset;
  }
  return nullptr;
}

bool isImmutable(const Asset& asset) {
  return asset.path != "/index.html";
}

}  // namespace quorvel::page_assets
