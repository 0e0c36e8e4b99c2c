/*
 * Tests the page files built into the program from two sides. The first group looks entries up
 * with find, all and hostScript and compares them with the sources under QUORVEL_FRONTEND_DIR. The
 * Generator group writes small page folders to a temporary directory, runs the generator program
 * on them and reads the C++ text it produces. There a test calls page first, then generate, and
 * only then bodyOf, which searches the text kept from the last successful run.
 */
#include "page_assets/page_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;
namespace pa = quorvel::page_assets;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Relative module specifiers of a script, as the browser would see them.
std::vector<std::string> importsOf(std::string_view body) {
  // Matches static imports, re-exports and import() calls alike. Group 2 is the opening quote,
  // which \2 demands again at the end; group 3 is the specifier. Bare package names are passed
  // over.
  static const std::regex re(R"((\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])(\.\.?/[^'"\n]*)\2)");
  std::vector<std::string> out;
  std::string text(body);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[3].str());
  }
  return out;
}

std::string hashedPattern() {
  return R"(-[0-9a-f]{12}\.)";
}

TEST(PageAssets, DocumentAtRootAndIndex) {
  const pa::Asset* root = pa::find("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, pa::find("/index.html"));
  EXPECT_EQ(root->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(&pa::all().front(), root);
  EXPECT_FALSE(pa::isImmutable(*root));
}

TEST(PageAssets, UnknownAndUnhashedPathsAreNotServed) {
  // Lookup is by exact path: a query string is not cut off, dot segments are not resolved, and a
  // missing leading slash is not added.
  for (const char* path : {"", "/assets/app.js", "/assets/app.css", "/assets/", "/index.html?x=1", "/../index.html",
                           "/host/web-bridge.js", "index.html"}) {
    EXPECT_EQ(pa::find(path), nullptr) << path;
  }
}

// Everything the document names, and everything those scripts import, is
// served under a hashed name with the right type: the page loads whole.
TEST(PageAssets, DocumentAndModuleGraphResolve) {
  std::string html(pa::find("/")->body);
  static const std::regex ref(R"re((?:src|href)="(assets/[^"]+)")re");
  std::set<std::string> todo;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    todo.insert("/" + (*it)[1].str());
  }
  ASSERT_EQ(todo.size(), 2u) << html;  // one script, one style sheet
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string path = *todo.begin();
    todo.erase(todo.begin());
    if (!seen.insert(path).second) continue;
    const pa::Asset* a = pa::find(path);
    ASSERT_NE(a, nullptr) << "not served: " << path;
    EXPECT_TRUE(std::regex_search(path, std::regex(hashedPattern()))) << path;
    EXPECT_TRUE(pa::isImmutable(*a));
    if (path.ends_with(".js")) {
      EXPECT_EQ(a->contentType, "text/javascript; charset=utf-8");
      for (const auto& specifier : importsOf(a->body)) {
        // Dropping the first two characters turns ./x.js into /assets/x.js. That holds only for
        // importers lying directly in the assets folder, and a ../ specifier would resolve
        // wrongly.
        ASSERT_TRUE(specifier.starts_with("./")) << specifier;
        todo.insert("/assets/" + specifier.substr(2));
      }
    } else {
      EXPECT_EQ(a->contentType, "text/css; charset=utf-8") << path;
    }
  }
  // Every served file is reachable from the document.
  EXPECT_EQ(seen.size() + 1, pa::all().size());
}

// The served bytes are the source bytes (Japanese texts included), with only
// the specifiers renamed.
TEST(PageAssets, BodiesMatchSourcesExceptForNames) {
  const fs::path dir = fs::path(QUORVEL_FRONTEND_DIR) / "assets";
  int compared = 0;
  for (const auto& a : pa::all()) {
    // The document's references start with assets/, which the undoing pattern below does not
    // match, and its path has no /assets/ prefix to cut off.
    if (a.path == "/index.html") continue;
    std::string served(a.body);
    std::string name(a.path.substr(std::string_view("/assets/").size()));
    std::string plain = std::regex_replace(name, std::regex(hashedPattern()), ".");
    // Undo the renaming of every specifier.
    std::string undone = std::regex_replace(served, std::regex(R"((\./[A-Za-z0-9_.-]+)-[0-9a-f]{12}(\.js))"), "$1$2");
    EXPECT_EQ(undone, readFile(dir / plain)) << plain;
    ++compared;
  }
  // Keeps the test from passing on a list without assets, where the loop compares nothing.
  EXPECT_GE(compared, 2);
}

TEST(PageAssets, BridgeScriptsByName) {
  const pa::Asset* bridge = pa::hostScript("web-bridge.js");
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(std::regex_match(std::string(bridge->path), std::regex(R"(/host/web-bridge-[0-9a-f]{12}\.js)")))
      << bridge->path;
  EXPECT_EQ(bridge->body, readFile(fs::path(QUORVEL_FRONTEND_DIR) / "host" / "web-bridge.js"));
  EXPECT_EQ(pa::hostScript("missing.js"), nullptr);
  EXPECT_EQ(pa::hostScript(""), nullptr);
}

// The generator on small page folders of its own.
class Generator : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. Leftovers go first, since a process id
  // can be reused after a run that never reached TearDown.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-page-gen-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the generator; the served names by plain name, or nothing on failure.
  std::optional<std::map<std::string, std::string>> generate() {
    // Output and error text lie beside the page folder, not in it, so they do not become input. On
    // failure only error_ changes; generated_ keeps its earlier text.
    fs::path out = dir_ / "out.cpp";
    std::string cmd = std::string("'") + QUORVEL_PAGE_ASSETS_GEN + "' '" + (dir_ / "page").string() + "' '" +
                      out.string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      error_ = readFile(dir_ / "err.txt");
      return std::nullopt;
    }
    generated_ = readFile(out);
    std::map<std::string, std::string> names;
    // For "/assets/lib/c-0123456789ab.js" the groups are lib/c, the hash and .js, giving the key
    // lib/c.js and the value lib/c-0123456789ab.js. The document is not under /assets/, so it is
    // not counted.
    static const std::regex re(R"re("/assets/([A-Za-z0-9_/.-]+)-([0-9a-f]{12})(\.[a-z0-9]+)")re");
    for (auto it = std::sregex_iterator(generated_.begin(), generated_.end(), re); it != std::sregex_iterator(); ++it) {
      names[(*it)[1].str() + (*it)[3].str()] = (*it)[1].str() + "-" + (*it)[2].str() + (*it)[3].str();
    }
    return names;
  }
  void page(const std::string& rel, const std::string& text) { writeFile(dir_ / "page" / rel, text); }

  // The body of the first generated entry whose path starts with `prefix`,
  // with the C++ escapes undone.
  std::string bodyOf(const std::string& prefix) {
    // An entry is expected as {"path"sv, "type"sv, then a line break and the body's string
    // literals up to sv}. The first search steps over the path, the second over the content type,
    // each adding the four characters it matched. A test body must not contain sv} itself, or it
    // would be cut there.
    auto at = generated_.find("{\"" + prefix);
    if (at == std::string::npos) return "<no entry " + prefix + ">";
    auto start = generated_.find("sv,\n", generated_.find("sv, ", at) + 4) + 4;
    auto end = generated_.find("sv}", start);
    std::string literal = generated_.substr(start, end - start);
    std::string decoded;
    bool inString = false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
      char ch = literal[i];
      if (!inString) {
        if (ch == '"') inString = true;
        continue;
      }
      if (ch == '"') {
        inString = false;
      } else if (ch == '\\') {
        char n = literal[++i];
        // Takes exactly three octal digits, so \0001 gives a NUL and then the character 1. The
        // index moves by two here and once more in the loop.
        if (n >= '0' && n <= '7') {
          decoded += static_cast<char>(std::stoi(literal.substr(i, 3), nullptr, 8));
          i += 2;
        } else if (n == 'n') {
          decoded += '\n';
        } else {
          decoded += n;
        }
      } else {
        decoded += ch;
      }
    }
    return decoded;
  }

  fs::path dir_;
  std::string error_;
  std::string generated_;
};

TEST_F(Generator, ChangeDeepInTheGraphRenamesEveryImporter) {
  page("index.html", "<script type=module src=\"assets/a.js\"></script><link href='./assets/s.css'>");
  page("assets/a.js", "import { b } from './b.js';\n");
  page("assets/b.js", "export { c as b } from \"./lib/c.js\";\n");
  page("assets/lib/c.js", "export const c = 1;\nconst later = () => import('../d.js');\n");
  page("assets/d.js", "export default 4;\n");
  page("assets/s.css", "body { background: url(img/x.svg); }\n");
  page("assets/img/x.svg", "<svg/>");
  page("assets/other.js", "export const o = 0;\n");
  auto first = generate();
  ASSERT_TRUE(first) << error_;
  ASSERT_EQ(first->size(), 7u);
  EXPECT_EQ(bodyOf("/index.html"), "<script type=module src=\"assets/" + first->at("a.js") +
                                       "\"></script><link href='./assets/" + first->at("s.css") + "'>");
  EXPECT_EQ(bodyOf("/assets/a-"), "import { b } from './" + first->at("b.js") + "';\n");
  EXPECT_EQ(bodyOf("/assets/b-"), "export { c as b } from \"./lib/" + first->at("lib/c.js").substr(4) + "\";\n");
  EXPECT_EQ(bodyOf("/assets/lib/c-"),
            "export const c = 1;\nconst later = () => import('../" + first->at("d.js") + "');\n");
  EXPECT_EQ(bodyOf("/assets/s-"), "body { background: url(img/" + first->at("img/x.svg").substr(4) + "); }\n");

  page("assets/d.js", "export default 5;\n");
  auto second = generate();
  ASSERT_TRUE(second) << error_;
  // c.js names d.js, b.js names c.js and a.js names b.js. Each body holds the hashed name of the
  // next, so one edit must rename the whole chain; otherwise an importer would keep its name with
  // different content.
  for (const char* changed : {"a.js", "b.js", "lib/c.js", "d.js"}) {
    EXPECT_NE(first->at(changed), second->at(changed)) << changed;
  }
  for (const char* same : {"s.css", "img/x.svg", "other.js"}) {
    EXPECT_EQ(first->at(same), second->at(same)) << same;
  }
}

TEST_F(Generator, ImportCyclesAreFine) {
  page("index.html", "<script type=module src=\"assets/a.js\"></script>");
  // Each script names the other, so neither name can simply wait for the other's finished text.
  page("assets/a.js", "import './b.js';\n");
  page("assets/b.js", "import './a.js';\n");
  auto names = generate();
  ASSERT_TRUE(names) << error_;
  EXPECT_EQ(names->size(), 2u);
}

TEST_F(Generator, BrokenReferencesFailTheBuild) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* message;
  };
  // In the last case the document is empty: a style sheet's references must be checked even when
  // nothing links to it.
  const Case cases[] = {
      {"missing import",
       {{"index.html", "<script src=\"assets/a.js\"></script>"}, {"assets/a.js", "import x from './nope.js';"}},
       "missing file \"nope.js\""},
      {"import leaving the folder",
       {{"index.html", "<script src=\"assets/a.js\"></script>"}, {"assets/a.js", "import x from '../../x.js';"}},
       "leaves the assets folder"},
      {"document names a missing asset", {{"index.html", "<link href=\"assets/gone.css\">"}}, "assets/gone.css"},
      {"style sheet names a missing image",
       {{"index.html", ""}, {"assets/s.css", "a { background: url('x.png'); }"}},
       "missing file \"x.png\""},
  };
  for (const auto& c : cases) {
    // Files from the case before could otherwise cause the failure. dir_ itself must stay, because
    // the error text is written there.
    fs::remove_all(dir_ / "page");
    for (const auto& [rel, text] : c.files) page(rel, text);
    EXPECT_FALSE(generate()) << c.name;
    EXPECT_NE(error_.find(c.message), std::string::npos) << c.name << ": " << error_;
  }
}

// Bytes that need escaping in C++ survive: quotes, backslashes, NUL, UTF-8,
// octal-looking digits after an escape.
TEST_F(Generator, EscapesEveryByte) {
  using namespace std::string_literals;
  // The s suffix keeps the full length past the NUL. The literal is split after \0 because \01 in
  // one piece would be a single octal escape.
  const std::string tricky =
      "a\"b\\c\0"
      "1\n\t日本?=\x7f\xff"s;
  page("index.html", "");
  page("assets/t.txt", tricky);
  ASSERT_TRUE(generate()) << error_;
  EXPECT_EQ(bodyOf("/assets/t-"), tricky);
}

}  // namespace
