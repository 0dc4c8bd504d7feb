/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into one error that
 * names the line at fault where it is known. loadWebConfig reads the file and hands its text to
 * parseWebConfig, which refuses a second document and then lets fill walk the sections. Mappings
 * go through entries, which settles unknown and repeated keys, so the section readers can simply
 * match on the key. Errors travel back as values and the first one ends the work; a config filled
 * in part is dropped.
 */
#include "platform/web/web_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <sstream>

#include "platform/http/message.h"
#include "platform/log/log.h"
#include "platform/tls/file_text.h"
#include "platform/tls/tls_context.h"

namespace tessellon::http {
namespace {

// Keeps the key's node beside its text, so an error about the name can point at the key's line and
// one about the content at the value's line.
struct Entry {
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

Error at(const YAML::Mark& mark, const std::string& text) {
  if (mark.is_null()) return Error{text};
  return Error{"line " + std::to_string(mark.line + 1) + ": " + text};
}

Error at(const YAML::Node& node, const std::string& text) {
  return at(node.Mark(), text);
}

std::string joined(std::initializer_list<std::string_view> names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Text of the file quoted for an error, with anything shaped like a bcrypt
// hash masked: a quoted scalar can run over several lines and take a user's
// hash into a key or a value that an error then shows.
std::string shown(std::string_view text) {
  static constexpr std::string_view hashChars =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz$";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    // The length test comes first because rest[2] and rest[3] are read directly. Nothing after the
    // second dollar is checked, so a hash cut short is masked as well: "ab$2b$10$xy!" becomes
    // "ab<hash>!" before quoting.
    const bool hash = rest.size() >= 4 && rest.starts_with("$2") && rest[3] == '$' &&
                      (rest[2] == 'a' || rest[2] == 'b' || rest[2] == 'y');
    if (!hash) {
      out += text[i++];
      continue;
    }
    // The dollar is among hashChars, so the inner loop moves i on by at least one place for each
    // mask and the outer loop is sure to end.
    out += "<hash>";
    while (i < text.size() && hashChars.find(text[i]) != std::string_view::npos) ++i;
  }
  return log::quote(out);
}

// The entries of a mapping, each key one of the allowed and given once. A
// null node (the key written with no value) has none.
Result<std::vector<Entry>> entries(const YAML::Node& node, const std::string& where,
                                   std::initializer_list<std::string_view> allowed) {
  std::vector<Entry> found;
  if (node.IsNull()) return {std::move(found), std::nullopt};
  if (!node.IsMap()) return {{}, at(node, where + " must be a mapping")};
  for (const auto& pair : node) {
    // Copies: the pair is a proxy the iteration makes for each entry.
    const YAML::Node key = pair.first;
    if (!key.IsScalar()) return {{}, at(key, "a key of " + where + " is not a plain name")};
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a copy, not yaml-cpp's
    const std::string name = key.Scalar();
    // An empty list of allowed names lets any key through, as for header names and user names,
    // which addHeader and basicAuthUsers judge themselves.
    if (allowed.size() > 0 && std::ranges::find(allowed, name) == allowed.end()) {
      return {{},
              at(key, "unknown key " + shown(name) + " in " + where +
                          " (known: " + joined(allowed) + ")")};
    }
    // Compares the exact text, so two spellings of one header pass here and are left to addHeader.
    if (std::ranges::any_of(found, [&](const Entry& e) { return e.key == name; })) {
      return {{}, at(key, "key " + shown(name) + " appears twice in " + where)};
    }
    found.push_back({name, key, pair.second});
  }
  return {std::move(found), std::nullopt};
}

// A key written with no value reads as an empty text, not as an error: cert_file is then reported
// as missing, while named finds no match for it. Numbers and words such as true are scalars too
// and come back as written. The key goes into the message unmasked because the callers have
// matched it against a fixed list first.
Result<std::string> text(const Entry& entry) {
  if (entry.value.IsNull()) return {"", std::nullopt};
  if (!entry.value.IsScalar()) return {"", at(entry.value, entry.key + " must be a text")};
  return {entry.value.Scalar(), std::nullopt};
}

// Unlike in text and texts, a key with no value is refused. yaml-cpp's decoder takes yes, no, on
// and off besides true and false.
Result<bool> boolean(const Entry& entry) {
  bool value = false;
  if (!entry.value.IsScalar() || !YAML::convert<bool>::decode(entry.value, value)) {
    return {false, at(entry.value, entry.key + " must be true or false")};
  }
  return {value, std::nullopt};
}

// No value means an empty list, but a single name must still be written as a list, and one item
// that is not a scalar refuses the whole list.
Result<std::vector<std::string>> texts(const Entry& entry) {
  std::vector<std::string> values;
  if (entry.value.IsNull()) return {std::move(values), std::nullopt};
  if (!entry.value.IsSequence()) {
    return {{}, at(entry.value, entry.key + " must be a list of names")};
  }
  for (const YAML::Node& item : entry.value) {
    if (!item.IsScalar()) return {{}, at(item, entry.key + " must be a list of names")};
    values.push_back(item.Scalar());
  }
  return {std::move(values), std::nullopt};
}

// Matches the exact text, so "tls12" is refused with "(one of TLS12, TLS13)". The list in known
// grows with each name passed over, so it is complete when nothing matched, which is when the
// error needs it.
template <class T, std::size_t N>
Result<T> named(const Entry& entry, const std::array<std::pair<std::string_view, T>, N>& names) {
  auto value = text(entry);
  if (value.error) return {T{}, value.error};
  std::string known;
  for (const auto& [name, meaning] : names) {
    if (name == value.value) return {meaning, std::nullopt};
    known += (known.empty() ? "" : ", ") + std::string(name);
  }
  return {T{}, at(entry.value,
                  "unknown " + entry.key + " " + shown(value.value) + " (one of " + known + ")")};
}

// named takes both the matches and the list in its error from this table, and the array's size is
// deduced, so a new row needs no other change here.
constexpr std::array clientAuthNames{
    std::pair{std::string_view("NoClientCert"), ClientAuth::NoClientCert},
    std::pair{std::string_view("RequestClientCert"), ClientAuth::RequestClientCert},
    std::pair{std::string_view("RequireAnyClientCert"), ClientAuth::RequireAnyClientCert},
    std::pair{std::string_view("VerifyClientCertIfGiven"), ClientAuth::VerifyClientCertIfGiven},
    std::pair{std::string_view("RequireAndVerifyClientCert"),
              ClientAuth::RequireAndVerifyClientCert},
};

// A version without a row, such as "TLS11", is refused as an unknown name.
constexpr std::array versionNames{
    std::pair{std::string_view("TLS12"), TlsVersion::Tls12},
    std::pair{std::string_view("TLS13"), TlsVersion::Tls13},
};

// With baseDir "/etc/app", "tls/cert.pem" becomes "/etc/app/tls/cert.pem" and "/srv/cert.pem"
// stays as it is. An empty path must stay empty: joined to the directory, it would no longer look
// missing to the cert_file and key_file tests in tlsSettings.
std::string relativeTo(const std::string& baseDir, const std::string& path) {
  if (path.empty() || path.front() == '/' || baseDir.empty()) return path;
  return baseDir + "/" + path;
}

Result<TlsSettings> tlsSettings(const YAML::Node& node, const std::string& baseDir) {
  auto fields =
      entries(node, "tls_server_config",
              {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
               "max_version", "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"});
  if (fields.error) return {{}, fields.error};
  TlsSettings tls;
  for (const Entry& field : fields.value) {
    // Fresh for each field. The helpers below set it by reference, so the one test at the end of
    // the loop body covers every branch. A target may be overwritten before that test, which does
    // no harm because tls is dropped on error.
    MaybeError err;
    auto takeText = [&](std::string& target) {
      auto value = text(field);
      err = value.error;
      target = relativeTo(baseDir, value.value);
    };
    auto takeTexts = [&](std::vector<std::string>& target) {
      auto value = texts(field);
      err = value.error;
      target = std::move(value.value);
    };
    auto takeNamed = [&](auto& target, const auto& names) {
      auto value = named(field, names);
      err = value.error;
      target = value.value;
    };
    if (field.key == "cert_file") takeText(tls.certFile);
    if (field.key == "key_file") takeText(tls.keyFile);
    if (field.key == "client_ca_file") takeText(tls.clientCaFile);
    if (field.key == "client_auth_type") takeNamed(tls.clientAuth, clientAuthNames);
    if (field.key == "min_version") takeNamed(tls.minVersion, versionNames);
    if (field.key == "max_version") takeNamed(tls.maxVersion, versionNames);
    // Cipher and curve names are taken as plain text, with no table here to match them against.
    if (field.key == "cipher_suites") takeTexts(tls.cipherSuites);
    if (field.key == "curve_preferences") takeTexts(tls.curvePreferences);
    if (field.key == "prefer_server_cipher_suites") {
      auto value = boolean(field);
      err = value.error;
      tls.preferServerCipherSuites = value.value;
    }
    if (err) return {{}, err};
  }
  // An absent key and one with an empty value look alike here. An absent key has no entry to point
  // at, so the error gives the line of the whole mapping.
  if (tls.certFile.empty()) return {{}, at(node, "tls_server_config needs cert_file")};
  if (tls.keyFile.empty()) return {{}, at(node, "tls_server_config needs key_file")};
  return {std::move(tls), std::nullopt};
}

// The headers the format lets one set, with the values it allows (none
// listed: any value).
struct SettableHeader {
  std::string_view name;
  std::initializer_list<std::string_view> values;
};

// The array is static, so the pointer addHeader takes into it stays valid. Its spelling of a name
// is the one stored in WebConfig, whatever spelling the file uses.
const std::array<SettableHeader, 5>& settableHeaders() {
  static const std::array<SettableHeader, 5> headers{{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  }};
  return headers;
}

// A line break in a value would end the header line and let the rest pass for further headers. A
// tab, 0x09, is refused as well. Reading bytes as unsigned lets UTF-8 text through: 0xC3 as a
// signed char would be -61, below 0x20.
bool fitsInHeader(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The name is settled first, since the rules for the value depend on the header. config is touched
// last, once every test has passed.
MaybeError addHeader(const Entry& entry, WebConfig& config) {
  const SettableHeader* settable = nullptr;
  std::string names;
  for (const SettableHeader& header : settableHeaders()) {
    if (sameHeaderName(header.name, entry.key)) settable = &header;
    names += (names.empty() ? "" : ", ") + std::string(header.name);
  }
  if (!settable) {
    return at(entry.keyNode,
              "header " + shown(entry.key) + " cannot be configured (only " + names + ")");
  }
  auto value = text(entry);
  if (value.error) return value.error;
  if (!fitsInHeader(value.value)) {
    return at(entry.value, "the value of header " + shown(entry.key) +
                               " holds a line break or another control character");
  }
  if (settable->values.size() > 0 &&
      std::ranges::none_of(settable->values,
                           [&](std::string_view v) { return sameHeaderName(v, value.value); })) {
    return at(entry.value, "header " + std::string(settable->name) + " must be one of " +
                               joined(settable->values) + ", not " + shown(value.value));
  }
  // Stored names have the table's spelling, so plain equality finds a header given under two
  // spellings, which entries does not see as a repeat.
  if (std::ranges::any_of(config.headers,
                          [&](const auto& h) { return h.first == settable->name; })) {
    return at(entry.keyNode, "header " + std::string(settable->name) + " is given twice");
  }
  config.headers.emplace_back(settable->name, value.value);
  return std::nullopt;
}

MaybeError httpServerConfig(const YAML::Node& node, WebConfig& config) {
  auto fields = entries(node, "http_server_config", {"headers", "http2"});
  if (fields.error) return fields.error;
  for (const Entry& field : fields.value) {
    if (field.key == "http2") {
      // HTTP/2 is never offered, so either value leaves the server as it is.
      if (auto value = boolean(field); value.error) return value.error;
      continue;
    }
    // entries lets through just "headers" and "http2", so what is left here is "headers". Written
    // with no value, it adds nothing.
    auto headers = entries(field.value, "headers", {});
    if (headers.error) return headers.error;
    for (const Entry& header : headers.value) {
      if (MaybeError err = addHeader(header, config)) return err;
    }
  }
  return std::nullopt;
}

bool isBcryptHash(std::string_view hash) {
  // $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, then 22 characters of
  // salt and 31 of hash in bcrypt's base-64 alphabet.
  if (hash.size() != 60 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  // The digits "12" give 1 * 10 + 2 = 12, while "03" gives 3 and is refused.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::ranges::all_of(
      hash.substr(7), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '/'; });
}

MaybeError basicAuthUsers(const YAML::Node& node, WebConfig& config) {
  auto users = entries(node, "basic_auth_users", {});
  if (users.error) return users.error;
  for (const Entry& user : users.value) {
    // Basic credentials are split at the first colon, so user "a:b" with password "c" would arrive
    // as user "a" with password "b:c".
    if (user.key.find(':') != std::string::npos) {
      return at(user.keyNode, "basic_auth_users: user name " + shown(user.key) +
                                  " holds a colon, which basic authentication cannot carry");
    }
    if (!user.value.IsScalar() || !isBcryptHash(user.value.Scalar())) {
      // The value itself is never shown.
      return at(user.value,
                "basic_auth_users: the password of user " + shown(user.key) +
                    " is not a bcrypt hash ($2a$, $2b$ or $2y$ with a cost of 04 to 31)");
    }
    config.basicAuthUsers.push_back({user.key, user.value.Scalar()});
  }
  return std::nullopt;
}

// Each section fills its own part of config, so their order in the file does not matter. An empty
// file has a null root and so no sections, which leaves plain HTTP, no extra headers and no users.
MaybeError fill(const YAML::Node& root, const std::string& baseDir, WebConfig& config) {
  auto sections =
      entries(root, "the file", {"tls_server_config", "http_server_config", "basic_auth_users"});
  if (sections.error) return sections.error;
  for (const Entry& section : sections.value) {
    MaybeError err;
    // Written with no value, the section is skipped and tls stays absent. An empty mapping, {}, is
    // not null: it reaches tlsSettings and fails for want of cert_file.
    if (section.key == "tls_server_config" && !section.value.IsNull()) {
      auto tls = tlsSettings(section.value, baseDir);
      err = tls.error;
      config.tls = std::move(tls.value);
    }
    if (section.key == "http_server_config") err = httpServerConfig(section.value, config);
    if (section.key == "basic_auth_users") err = basicAuthUsers(section.value, config);
    if (err) return err;
  }
  return std::nullopt;
}

// "/etc/app/web.yml" gives "/etc/app" and "/web.yml" gives "/". A bare "web.yml" gives an empty
// text, with which relativeTo leaves paths unchanged.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Sees where each document of a text starts and where its first node is,
// building nothing.
class DocumentMarks : public YAML::EventHandler {
 public:
  YAML::Mark start, firstNode;

  void OnDocumentStart(const YAML::Mark& mark) override {
    start = mark;
    // node keeps the first mark it is given, so without this reset a second document would be
    // reported at the first one's line.
    firstNode = YAML::Mark::null_mark();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

 private:
  void node(const YAML::Mark& mark) {
    if (firstNode.is_null()) firstNode = mark;
  }
};

// Whether the text holds more than one document. yaml-cpp 0.7 hands out the
// same empty document over and over when the top level holds a token no
// document takes (a lone ","), so loading all documents never ends and
// takes all memory: a document that starts where the last one did is
// refused here instead.
MaybeError oneDocumentAtMost(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentMarks marks;
  int documents = 0;
  int lastStart = -1;
  while (parser.HandleNextDocument(marks)) {
    // For a lone "," the first and second documents both start at offset 0, so the loop ends on
    // its second turn. The test must precede the count, or stray text would be reported as a
    // second document.
    if (marks.start.pos == lastStart) return at(marks.start, "not valid YAML: unexpected text");
    lastStart = marks.start.pos;
    if (++documents > 1) {
      return at(marks.firstNode, "more than one YAML document");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<WebConfig> parseWebConfig(std::string_view yamlText, const std::string& baseDir) {
  WebConfig config;
  try {
    const std::string text(yamlText);
    // Must come before YAML::Load, which reads just the first document and would ignore the rest
    // without a word.
    if (MaybeError err = oneDocumentAtMost(text)) return {{}, err};
    if (MaybeError err = fill(YAML::Load(text), baseDir, config)) return {{}, err};
  } catch (const YAML::Exception& e) {
    // e.msg is the bare message without a position, so the line is put in front in the same form
    // that at uses.
    const std::string where =
        e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return {{}, Error{where + "not valid YAML: " + e.msg}};
  }
  return {std::move(config), std::nullopt};
}

Result<WebConfig> loadWebConfig(const std::string& path) {
  auto named = [&](const Error& err) {
    return Error{"web config file " + log::quote(path) + ": " + err.message};
  };
  auto text = readFileText(path);
  if (text.error) return {{}, named(*text.error)};
  auto config = parseWebConfig(text.value, directoryOf(path));
  if (config.error) return {{}, named(*config.error)};
  if (config.value.tls) {
    // Parsing does not open the certificate and key files, so a context is built here as a trial.
    // It is then dropped, and the settings alone are returned.
    if (auto context = makeTlsContext(*config.value.tls); context.error) {
      return {{}, named(Error{"tls_server_config: " + context.error->message})};
    }
  }
  return config;
}

}  // namespace tessellon::http
