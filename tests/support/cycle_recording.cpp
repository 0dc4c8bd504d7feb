#include "support/cycle_recording.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "collector/collector.h"
#include "collector/database_size.h"
#include "support/connection_sources.h"
#include "support/vector_sink.h"

namespace tessellon::testing {
namespace {

std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The start-up message's parameters after its length and protocol version:
// NUL-ended names and values, closed by an empty name.
std::map<std::string, std::string> startupParameters(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty() && body.front() != '\0') {
    const std::size_t nameEnd = body.find('\0');
    const std::size_t valueEnd = body.find('\0', nameEnd + 1);
    if (valueEnd == std::string_view::npos) break;
    out[std::string(body.substr(0, nameEnd))] =
        std::string(body.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    body.remove_prefix(valueEnd + 1);
  }
  return out;
}

// One client connection's frontend messages, read as their bytes come.
struct Connection {
  std::string pending;
  bool started = false;
  std::string database;
};

constexpr std::uint32_t protocol3 = 196608;

// Takes the complete messages off conn.pending, adding its queries to out.
void readMessages(Connection& conn, bool main, std::vector<SentStatement>& out) {
  for (;;) {
    std::string_view rest(conn.pending);
    if (!conn.started) {
      // Untyped: length, then a code (a protocol version, or a request for
      // encryption that is answered before the real start-up message).
      if (rest.size() < 8 || rest.size() < bigEndian32(rest)) return;
      const std::uint32_t length = bigEndian32(rest);
      if (bigEndian32(rest.substr(4)) == protocol3) {
        const auto parameters = startupParameters(rest.substr(8, length - 8));
        const auto database = parameters.find("database");
        const auto user = parameters.find("user");
        // The server's own default: the database named like the user.
        conn.database = database != parameters.end() ? database->second
                        : user != parameters.end()   ? user->second
                                                     : "";
        conn.started = true;
      }
      conn.pending.erase(0, length);
      continue;
    }
    if (rest.size() < 5) return;
    const std::size_t length = 1 + bigEndian32(rest.substr(1));
    if (rest.size() < length) return;
    if (rest.front() == 'Q') {
      const std::string_view text = rest.substr(5, length - 5);
      out.push_back({std::string(text.substr(0, text.find('\0'))), main ? "" : conn.database});
    }
    conn.pending.erase(0, length);
  }
}

struct ConninfoOptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// dsn's settings with the host and port of the proxy and the transport
// unencrypted, so the proxy sees the messages; empty when dsn does not parse.
// The port is the one dsn names, or libpq's default.
std::string throughProxy(const std::string& dsn, int proxyPort, int& serverPort) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoOptionsFree> options(
      PQconninfoParse(dsn.c_str(), &error));
  PQfreemem(error);
  if (!options) return "";
  serverPort = 5432;
  std::string out;
  auto add = [&](std::string_view key, std::string_view value) {
    out += std::string(key) + "='";
    for (char c : value) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += "' ";
  };
  for (const auto* o = options.get(); o->keyword != nullptr; ++o) {
    const std::string_view key = o->keyword;
    if (o->val == nullptr || key == "host" || key == "hostaddr" || key == "sslmode" ||
        key == "gssencmode") {
      continue;
    }
    if (key == "port") {
      serverPort = std::atoi(o->val);
      continue;
    }
    add(key, o->val);
  }
  add("host", "127.0.0.1");
  add("port", std::to_string(proxyPort));
  add("sslmode", "disable");
  add("gssencmode", "disable");
  return out;
}

}  // namespace

std::vector<SentStatement> sentStatements(const std::vector<RecordingProxy::Piece>& sent) {
  std::vector<SentStatement> out;
  std::map<std::size_t, Connection> connections;
  for (const auto& piece : sent) {
    Connection& conn = connections[piece.connection];
    conn.pending += piece.bytes;
    readMessages(conn, piece.connection == 0, out);
  }
  return out;
}

std::optional<std::vector<SentStatement>> recordCycle(
    const std::string& dsn, const std::vector<const collector::Scraper*>& scrapers) {
  // The proxy's port is known once it listens; the server's once dsn is read.
  int serverPort = 0;
  if (throughProxy(dsn, 1, serverPort).empty()) return std::nullopt;
  RecordingProxy proxy(serverPort);
  if (proxy.port() == 0) return std::nullopt;
  const collector::ConnectionSource source =
      fixedSource(throughProxy(dsn, proxy.port(), serverPort));
  const collector::databaseSizeScraper databaseSize(source);
  const auto collector = collector::NewCollector(withDatabaseSize(scrapers, databaseSize), source);
  VectorSink sink;
  collector->Collect(sink);
  const auto up = sink.family("greenplum_up");
  if (up.empty() || up.back().value != 1) return std::nullopt;
  return sentStatements(proxy.sentInOrder());
}

}  // namespace tessellon::testing
