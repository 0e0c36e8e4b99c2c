// The page embedded in the program: index.html, its scripts and style sheets
// under content-hashed names, and the hosts' bridge scripts. Generated from
// the frontend folder at build time.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel::page_assets {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app-<hash>.js", "/host/web-bridge-<hash>.js"
  std::string_view contentType;
  std::string_view body;
};

// The page file served at `path`: "/" and "/index.html" give the document,
// "/assets/<hashed name>" a script or style sheet. Exact paths only (no query
// string, no unhashed names); nullptr when there is none.
const Asset* find(std::string_view path);

// Every page file, the document first.
std::span<const Asset> all();

// A host's bridge script by its file name in frontend/host ("web-bridge.js"),
// with a hashed path of its own; nullptr when there is none.
const Asset* hostScript(std::string_view name);

// True for the page's content-hashed files, which never change under their
// name and may be cached for good.
bool isImmutable(const Asset& asset);

// The content security policy both hosts send with the page: scripts, style
// sheets and fonts from the page's own origin, plus exactly what the page
// loads from elsewhere (the web fonts, and the login's reCAPTCHA with its
// frame); connections to the page's own origin and `connectSource` when
// given (the browser host's WebSocket address); no plugins, no base or form
// targets, and no page may frame ours.
std::string contentSecurityPolicy(std::string_view connectSource = {});

}  // namespace quorvel::page_assets
