/*
 * Answers lookups in the generated tables by comparing exact names one entry after another, and
 * builds the page's content security policy. The pointers handed out refer to those tables, so
 * callers own nothing.
 */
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

// Matches the plain file name; the hashed path to serve the script under is in the returned asset.
const Asset* hostScript(std::string_view name) {
  for (std::size_t i = 0; i < generated::kHostScriptCount; ++i) {
    if (generated::kHostScripts[i].name == name) return &generated::kHostScripts[i].asset;
  }
  return nullptr;
}

bool isImmutable(const Asset& asset) {
  // The document keeps one fixed name while its content changes between builds, so it is the
  // exception.
  return asset.path != "/index.html";
}

std::string contentSecurityPolicy(std::string_view connectSource) {
  std::string connect = "'self'";
  // The space separates the extra source from 'self' within the one connect-src list.
  if (!connectSource.empty()) connect.append(" ").append(connectSource);
  return "default-src 'none'; "
         "script-src 'self' https://www.google.com/recaptcha/ https://www.gstatic.com/recaptcha/ "
         "https://www.recaptcha.net/recaptcha/; "
         "style-src 'self' https://fonts.googleapis.com; "
         "font-src 'self' https://fonts.gstatic.com; "
         "img-src 'self' data:; "
         "connect-src " +
         connect +
         "; "
         "frame-src https://www.google.com/recaptcha/ https://recaptcha.google.com/recaptcha/ "
         "https://www.recaptcha.net/recaptcha/; "
         "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace quorvel::page_assets
