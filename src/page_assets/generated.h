// The tables written by the page asset generator; only page_assets.cpp and
// the generated source include this.
#pragma once

#include <cstddef>
#include <string_view>

#include "page_assets/page_assets.h"

namespace quorvel::page_assets::generated {

struct NamedAsset {
  std::string_view name;
  Asset asset;
};

extern const Asset kPage[];
extern const std::size_t kPageCount;
extern const NamedAsset kHostScripts[];
extern const std::size_t kHostScriptCount;

}  // namespace quorvel::page_assets::generated
