/*
 * Turns the fallback gateways, mail servers and send rates of the configuration from YAML or text
 * into records, or into an error for the caller. The YAML decoders share decodeList, giving it a
 * function that stores one key at a time and then judges the whole entry; the parsers of
 * comma-separated text share items. The first fault ends the work, so a caller gets the full list
 * or none of it. Rates stay text in the records and decoding does not judge them: CheckRates has
 * to run on the finished record to refuse a bad one.
 */
#include "config/peer_lists.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tidewell::config {
namespace {

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The items of a comma-separated list, trimmed; an empty item is refused.
std::expected<std::vector<std::string>, Error> items(const std::string_view list,
                                                     std::string_view path) {
  std::vector<std::string> out;
  // Each round takes the text up to the next comma and the last one takes the rest, so "a, b"
  // gives a and b. An empty list or a trailing comma leaves an empty item, which is refused.
  for (std::string_view text = list;;) {
    const std::size_t comma = text.find(',');
    std::string_view item = trimmed(text.substr(0, comma));
    if (item.empty())
      return Fail("Invalid value '" + std::string(list) + "' for " + std::string(path) +
                  ": an empty entry; it takes entries separated by commas");
    out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// The entries of a list setting: each a mapping, its keys read by `entry`.
template <class T, class Entry>
std::expected<std::vector<T>, Error> decodeList(const YAML::Node& node, std::string_view path,
                                                Entry entry) {
  std::vector<T> out;
  // A setting written without a value is an empty list, not an error.
  if (node.IsNull()) return out;
  auto refused = [&](const std::string& at, const YAML::Node& place, std::string_view takes) {
    return Fail("Invalid value for " + at + where(place) + ": it takes " + std::string(takes));
  };
  if (!node.IsSequence()) return refused(std::string(path), node, "a list of entries");
  for (std::size_t i = 0; i < node.size(); ++i) {
    const YAML::Node item = node[i];
    const std::string at = std::string(path) + "[" + std::to_string(i) + "]";
    if (!item.IsMap()) return refused(at, item, "a mapping");
    T value;
    for (const auto& member : item) {
      if (!member.first.IsScalar()) continue;
      if (!member.second.IsScalar() && !member.second.IsNull())
        return refused(at + "." + member.first.Scalar(), member.second, "a text");
      (void)entry(value, member.first.Scalar(), member.second);
    }
    if (auto complete = entry(value, "", YAML::Node()); !complete)
      return refused(at, item, complete.error().message);
    out.push_back(std::move(value));
  }
  return out;
}

bool validPort(std::string_view text) {
  int port = 0;
  // from_chars stops at the first character that is no digit, so the end test refuses "25x". Empty
  // or overflowing text sets ec, and the range test refuses 0 and negative numbers.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// A key with no value reads as empty text, so `url:` alone counts as missing.
std::string text(const YAML::Node& value) { return value.IsNull() ? "" : value.Scalar(); }

// host:port, the host bracketed when it is an IPv6 address.
std::expected<SmtpServer, Error> splitServer(std::string_view item, std::string_view path) {
  SmtpServer server;
  const bool bracketed = item.starts_with('[');
  const std::size_t close = bracketed ? item.find(']') : 0;
  // For "[::1]:2525" close is 4 and colon is 5, giving host ::1 and port 2525. An unbracketed item
  // splits at its last colon.
  const std::size_t colon = bracketed ? close + 1 : item.rfind(':');
  if (close != std::string_view::npos && colon < item.size() && item[colon] == ':') {
    server.Host = bracketed ? item.substr(1, close - 1) : item.substr(0, colon);
    server.Port = item.substr(colon + 1);
  }
  // A missing bracket or colon has left the host empty by now. An unbracketed "::1:25" has split
  // into ::1 and 25, and the colon left in its host gets it refused.
  if (server.Host.empty() || (!bracketed && server.Host.find(':') != std::string::npos) ||
      !validPort(server.Port))
    return Fail("Invalid value '" + std::string(item) + "' for " + std::string(path) +
                ": it takes host:port, an IPv6 host in brackets");
  return server;
}

}  // namespace

std::expected<std::vector<SmsGateway>, Error> DecodeSmsGateways(const YAML::Node& node,
                                                                std::string_view path) {
  return decodeList<SmsGateway>(
      node, path,
      [](SmsGateway& gateway, const std::string& key, const YAML::Node& value) -> Status {
        if (key.empty()) {  // the entry is read whole
          if (gateway.URL.empty()) return Fail("a url");
          return {};
        }
        // Keys other than these four are ignored. AuthKey and RequestTemplate are set only when
        // their key is present, so an empty value stays distinct from none.
        if (key == "url") gateway.URL = text(value);
        if (key == "authKey") gateway.AuthKey = text(value);
        if (key == "requestTemplate") gateway.RequestTemplate = text(value);
        if (key == "rateLimit") gateway.RateLimit = text(value);
        return {};
      });
}

// Sets nothing but the URL. A comma always separates, so a URL that holds one has to go in the
// YAML list.
std::expected<std::vector<SmsGateway>, Error> ParseSmsGatewayUrls(std::string_view list,
                                                                  std::string_view path) {
  auto urls = items(list, path);
  if (!urls) return std::unexpected(urls.error());
  std::vector<SmsGateway> gateways;
  for (auto& url : *urls) {
    SmsGateway gateway;
    gateway.URL = std::move(url);
    gateways.push_back(std::move(gateway));
  }
  return gateways;
}

std::expected<std::vector<SmtpServer>, Error> DecodeSmtpServers(const YAML::Node& node,
                                                                std::string_view path) {
  return decodeList<SmtpServer>(
      node, path,
      [](SmtpServer& server, const std::string& key, const YAML::Node& value) -> Status {
        if (key.empty()) {
          // Judged after all keys are read, so host and port may come in either order. An IPv6
          // host needs no brackets here, having a key of its own.
          if (server.Host.empty() || !validPort(server.Port))
            return Fail("a host and a port from 1 to 65535");
          return {};
        }
        if (key == "host") server.Host = text(value);
        if (key == "port") server.Port = text(value);
        return {};
      });
}

std::expected<std::vector<SmtpServer>, Error> ParseSmtpServers(std::string_view list,
                                                               std::string_view path) {
  auto entries = items(list, path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<SmtpServer> servers;
  for (const auto& item : *entries) {
    auto server = splitServer(item, path);
    if (!server) return std::unexpected(server.error());
    servers.push_back(std::move(*server));
  }
  return servers;
}

std::expected<double, Error> ParseRate(std::string_view rate) {
  rate = trimmed(rate);
  if (rate.empty()) return 0.0;
  const std::size_t slash = rate.find('/');
  std::string_view count = rate.substr(0, slash);
  // Without a slash the unit is empty, so a bare "50" is refused like an unknown unit.
  std::string_view unit = slash == std::string_view::npos ? "" : rate.substr(slash + 1);
  double value = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
  // The unit must match exactly. "600/m" gives 600 / 60 = 10 per second and "36/h" gives 0.01; 0
  // marks an unknown unit and is refused before the division.
  const double seconds = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  // from_chars also reads "inf" and "nan" as numbers, hence isfinite: a NaN would get past value
  // <= 0.
  if (ec != std::errc{} || end != count.data() + count.size() || !std::isfinite(value) ||
      value <= 0 || seconds == 0)
    return Fail("'" + std::string(rate) + "'");
  return value / seconds;
}

// Only validity is judged; the parsed numbers are dropped. An empty rate passes, because ParseRate
// reads it as 0.
Status CheckRates(const ConfigRecord& record) {
  auto check = [](const std::string& rate, const std::string& setting) -> Status {
    if (auto parsed = ParseRate(rate); !parsed)
      return Fail("Invalid value " + parsed.error().message + " for " + setting +
                  ": it takes a count per second, minute or hour, such as 50/s or 600/m");
    return {};
  };
  if (auto checked = check(record.SmsAPI.RateLimit, "smsapi.rateLimit (SMS_RATE_LIMIT)"); !checked)
    return checked;
  for (std::size_t i = 0; i < record.SmsAPI.Fallbacks.size(); ++i)
    if (auto checked = check(record.SmsAPI.Fallbacks[i].RateLimit,
                             "smsapi.fallbacks[" + std::to_string(i) + "].rateLimit");
        !checked)
      return checked;
  return {};
}

std::string ShownGateways(const std::vector<SmsGateway>& gateways) {
  std::string out = "[";
  for (const auto& g : gateways) {
    if (out.size() > 1) out += ", ";
    out += "{url: \"" + g.URL + "\"";
    // An unset key is left out, an empty one shows as "" and any other as <masked>, so the output
    // tells the three cases apart.
    if (g.AuthKey) out += g.AuthKey->empty() ? ", authKey: \"\"" : ", authKey: <masked>";
    if (g.RequestTemplate) out += ", requestTemplate: \"" + *g.RequestTemplate + "\"";
    if (!g.RateLimit.empty()) out += ", rateLimit: \"" + g.RateLimit + "\"";
    out += "}";
  }
  return out + "]";
}

std::string ShownServers(const std::vector<SmtpServer>& servers) {
  std::string out = "[";
  for (const auto& s : servers) {
    if (out.size() > 1) out += ", ";
    // A host with a colon gets its brackets back: ::1 and 2525 show as "[::1]:2525", the form
    // ParseSmtpServers reads.
    out += "\"" + (s.Host.find(':') == std::string::npos ? s.Host : "[" + s.Host + "]") + ":" +
           s.Port + "\"";
  }
  return out + "]";
}

}  // namespace tidewell::config
