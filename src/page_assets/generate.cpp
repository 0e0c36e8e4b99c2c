// Build-time tool: turns the page folder into one C++ source that embeds it.
//
//   quorvel-page-assets-gen <frontend-dir> <output.cpp>
//
// Every file under <frontend-dir>/assets gets a content-hashed name
// ("app.js" -> "app-3f2a9c41d07e.js"). A file's hash covers its own bytes and
// the bytes of everything it references, directly or through other files, so
// a change deep in the module graph renames every module that leads to it and
// cached copies are never mixed. Relative module specifiers in scripts, url()
// references in style sheets and the assets/ references of index.html are
// rewritten to the hashed names, so the page's relative imports keep
// resolving. Scripts under <frontend-dir>/host (the hosts' bridge scripts) are
// hashed on their own bytes and left as they are.
//
// A reference to a file that does not exist, or that leaves the assets
// folder, fails the build: a broken import is caught here, not in a browser.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Reference {
  std::size_t begin = 0;  // offset of the specifier text in the file
  std::size_t length = 0;
  std::string target;  // path under assets/, normalised
};

struct File {
  std::string rel;  // path under assets/ ("app.js", "img/logo.svg")
  std::string bytes;
  std::vector<Reference> refs;
  std::string hashedRel;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "page assets: %s\n", message.c_str());
  std::exit(1);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("sha256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string extensionOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  auto dot = rel.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return rel.substr(dot);
}

std::string hashedName(const std::string& rel, const std::string& hash) {
  std::string ext = extensionOf(rel);
  return rel.substr(0, rel.size() - ext.size()) + "-" + hash.substr(0, 12) + ext;
}

std::string contentType(const std::string& rel) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto it = types.find(extensionOf(rel));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Resolves `specifier` (relative to the folder of `from`) to a path under assets/.
std::string resolve(const std::string& from, const std::string& specifier) {
  std::vector<std::string> parts;
  auto slash = from.rfind('/');
  std::string base = slash == std::string::npos ? "" : from.substr(0, slash);
  std::string joined = base.empty() ? specifier : base + "/" + specifier;
  std::stringstream ss(joined);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) die(from + ": reference \"" + specifier + "\" leaves the assets folder");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool isRelativeSpecifier(const std::string& s) {
  return s.rfind("./", 0) == 0 || s.rfind("../", 0) == 0;
}

// Relative specifiers of static imports and exports, side-effect imports and
// dynamic imports with a literal argument.
void findScriptReferences(File& f) {
  static const std::regex re(R"((\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])([^'"\n]*)\2)");
  for (auto it = std::sregex_iterator(f.bytes.begin(), f.bytes.end(), re); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string specifier = m[3].str();
    if (!isRelativeSpecifier(specifier)) continue;
    f.refs.push_back({static_cast<std::size_t>(m.position(3)), specifier.size(), resolve(f.rel, specifier)});
  }
}

// url(...) references of a style sheet that point at our own files.
void findStyleReferences(File& f) {
  static const std::regex re(R"re(url\(\s*(['"]?)([^'")\s]+)\1\s*\))re");
  for (auto it = std::sregex_iterator(f.bytes.begin(), f.bytes.end(), re); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string specifier = m[2].str();
    if (specifier.find(':') != std::string::npos || specifier[0] == '/' || specifier[0] == '#') continue;
    std::string clean = specifier.substr(0, specifier.find_first_of("?#"));
    f.refs.push_back({static_cast<std::size_t>(m.position(2)), clean.size(), resolve(f.rel, clean)});
  }
}

// Replaces the references' text from the back so earlier offsets stay valid.
std::string rewrite(const std::string& bytes, std::vector<Reference> refs,
                    const std::map<std::string, std::string>& renamed, const std::string& from) {
  std::sort(refs.begin(), refs.end(), [](const Reference& a, const Reference& b) { return a.begin > b.begin; });
  std::string out = bytes;
  for (const auto& r : refs) {
    auto it = renamed.find(r.target);
    if (it == renamed.end()) die(from + ": reference to missing file \"" + r.target + "\"");
    std::string specifier = out.substr(r.begin, r.length);
    // Keep the specifier's own folder part and swap only the file name.
    auto slash = specifier.rfind('/');
    std::string newName = it->second.substr(it->second.rfind('/') + 1);
    out.replace(r.begin, r.length, specifier.substr(0, slash + 1) + newName);
  }
  return out;
}

// The bytes as adjacent C++ string literals: printable ASCII as it is,
// everything else as three-digit octal escapes (which never run on into the
// next character).
std::string cppLiteral(const std::string& bytes) {
  std::string out = "    \"";
  std::size_t lineLen = 0;
  for (unsigned char c : bytes) {
    if (lineLen >= 100 || (lineLen > 0 && c == '\n')) {
      if (c == '\n') {
        out += "\\n\"\n    \"";
        lineLen = 0;
        continue;
      }
      out += "\"\n    \"";
      lineLen = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      lineLen += 2;
    } else if (c == '?') {
      out += "\\?";  // no trigraph can ever form
      lineLen += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      lineLen += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      lineLen += 4;
    }
  }
  out += "\"";
  return out;
}

struct Entry {
  std::string path, type, body;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: quorvel-page-assets-gen <frontend-dir> <output.cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const fs::path assetsDir = root / "assets";

  std::map<std::string, File> files;
  if (fs::is_directory(assetsDir)) {
    for (const auto& e : fs::recursive_directory_iterator(assetsDir)) {
      if (!e.is_regular_file()) continue;
      File f;
      f.rel = fs::relative(e.path(), assetsDir).generic_string();
      f.bytes = readFile(e.path());
      std::string ext = extensionOf(f.rel);
      if (ext == ".js" || ext == ".mjs") findScriptReferences(f);
      if (ext == ".css") findStyleReferences(f);
      files.emplace(f.rel, std::move(f));
    }
  }
  for (const auto& [rel, f] : files) {
    for (const auto& r : f.refs) {
      if (!files.count(r.target)) die("assets/" + rel + ": reference to missing file \"" + r.target + "\"");
    }
  }

  // Each file's hash covers everything reachable from it (cycles included).
  std::map<std::string, std::string> renamed;
  for (auto& [rel, f] : files) {
    std::set<std::string> seen{rel};
    std::vector<std::string> todo{rel};
    while (!todo.empty()) {
      std::string cur = todo.back();
      todo.pop_back();
      for (const auto& r : files.at(cur).refs) {
        if (seen.insert(r.target).second) todo.push_back(r.target);
      }
    }
    std::string material = rel + '\0' + f.bytes;  // the file itself first
    for (const auto& dep : seen) {
      if (dep == rel) continue;
      material += '\0' + dep + '\0' + files.at(dep).bytes;
    }
    f.hashedRel = hashedName(rel, sha256Hex(material));
    renamed[rel] = f.hashedRel;
  }

  std::vector<Entry> page;
  // index.html: its assets/ references become the hashed names.
  {
    std::string html = readFile(root / "index.html");
    static const std::regex re(R"(((?:src|href)\s*=\s*)(["'])(\./)?assets/([^"'?#]+)\2)");
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      std::string target = resolve("", m[4].str());
      auto found = renamed.find(target);
      if (found == renamed.end()) die("index.html: reference to missing file \"assets/" + target + "\"");
      out += html.substr(last, m.position(0) - last);
      out += m[1].str() + m[2].str() + m[3].str() + "assets/" + found->second + m[2].str();
      last = m.position(0) + m.length(0);
    }
    out += html.substr(last);
    page.push_back({"/index.html", contentType("index.html"), out});
  }
  for (const auto& [rel, f] : files) {
    page.push_back({"/assets/" + f.hashedRel, contentType(rel), rewrite(f.bytes, f.refs, renamed, "assets/" + rel)});
  }

  // The hosts' bridge scripts, looked up by their plain names.
  std::vector<std::pair<std::string, Entry>> hostScripts;
  const fs::path hostDir = root / "host";
  if (fs::is_directory(hostDir)) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(hostDir)) {
      if (e.is_regular_file() && e.path().extension() == ".js") paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::string name = p.filename().string();
      std::string bytes = readFile(p);
      hostScripts.push_back({name, {"/host/" + hashedName(name, sha256Hex(bytes)), contentType(name), bytes}});
    }
  }

  std::ostringstream src;
  src << "// Generated by quorvel-page-assets-gen from the page folder. Do not edit.\n"
      << "#include \"page_assets/generated.h\"\n\n"
      << "namespace quorvel::page_assets::generated {\n\n"
      << "using namespace std::string_view_literals;\n\n"
      << "const Asset kPage[] = {\n";
  for (const auto& e : page) {
    src << "  {\"" << e.path << "\"sv, \"" << e.type << "\"sv,\n" << cppLiteral(e.body) << "sv},\n";
  }
  src << "};\nconst std::size_t kPageCount = " << page.size() << ";\n\n";
  src << "const NamedAsset kHostScripts[] = {\n";
  for (const auto& [name, e] : hostScripts) {
    src << "  {\"" << name << "\"sv, {\"" << e.path << "\"sv, \"" << e.type << "\"sv,\n"
        << cppLiteral(e.body) << "sv}},\n";
  }
  if (hostScripts.empty()) src << "  {\"\"sv, {}},\n";
  src << "};\nconst std::size_t kHostScriptCount = " << hostScripts.size() << ";\n\n"
      << "}  // namespace quorvel::page_assets::generated\n";

  // Write only when the text changed, so an unchanged page rebuilds nothing.
  std::string text = src.str();
  if (fs::exists(output) && readFile(output) == text) return 0;
  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, output);
  return 0;
}
