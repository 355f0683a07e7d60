/*
 * Builds a ConfigRecord in layers: field defaults, then the YAML files found, then environment
 * variables. Static tables describe each setting by its names, its default and a function that
 * yields a typed pointer into the record; the type of that pointer selects the decoder, so the
 * three sources share most of their rules. Load creates a Loader, and its Run drives the steps and
 * stops at the first failure, which travels back as a Status. All layers write into the same
 * record in place, so the order in which they run is what gives the later ones precedence.
 */
#include "config/loader.hpp"
#include "config/secrets.hpp"

#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include "config/peer_lists.hpp"
#include "platform/flags/values.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <sstream>
#include <variant>
#include <vector>

namespace tidewell::config {
namespace {

using Duration = std::chrono::nanoseconds;
using Properties = std::map<std::string, std::string>;
using KeyList = std::vector<ApiKeyDigest>;
using Target = std::variant<std::string*, bool*, int*, Duration*, Properties*,
                            std::vector<SmsGateway>*, std::vector<SmtpServer>*, KeyList*>;

// One setting, as a row of the tables below. The alternative that target returns picks the branch
// in decodeField, applyVariable, clearField and dump, so a new member type needs a look at each of
// these.
struct Field {
  std::string_view name;     // declared spelling, used for derived variable names
  std::string_view yamlKey;  // exact key in a file
  std::string_view envVar;   // explicit variable; empty: derived names; for a map the
                             // prefix of one variable per entry
  std::string_view defaultValue;
  // Read by dump, for texts alone: key lists print just names whatever this says, and a map is
  // judged entry by entry through SecretKafkaProperty.
  bool secret;
  // Points into the record passed in, so the result is good only while that record stays where it
  // is. A lambda without captures converts to this plain function pointer.
  Target (*target)(ConfigRecord&);
  // Applies to int targets alone. Fields where 0 has a meaning of its own, such as Retries, pass 0
  // explicitly, since a minimum of 1 would refuse it.
  int minimum = 1;  // smallest value a count takes
  // Split at single blanks and compared with case: Docs.Assets takes cdn but not CDN. The field's
  // default must be one of the words too, as it passes through the same test.
  std::string_view choices = {};  // the words a text takes, blank-separated; empty: any
  // A text that must have a form: what it takes, and the test of that form.
  std::string_view takes = {};
  // Runs after the choices test; null lets the text pass. The text in takes merely words the error
  // message, so change the two together.
  bool (*accepts)(std::string_view text) = nullptr;
};

// The yamlKey is matched exactly in files, while name goes into the derived variable names and the
// output. The span does not own its fields; it views the static arrays below, which live as long
// as the process.
struct Group {
  std::string_view name;
  std::string_view yamlKey;
  std::span<const Field> fields;
};

// clang-format off
const std::array kKeycloak{
    Field{"PubkeyPath", "pubkeypath", "", "config/local_rsa.pub", false, [](ConfigRecord& c) -> Target { return &c.Keycloak.PubkeyPath; }},
};
// The topic rows have no explicit variable, so they are reached through derived names. In the
// Properties row the variable column holds a prefix, not a full name: each matching variable sets
// one entry of the map.
const std::array kKafka{
    Field{"BootstrapServers", "bootstrapServers", "KAFKA_BOOTSTRAP_SERVERS", "", false, [](ConfigRecord& c) -> Target { return &c.Kafka.BootstrapServers; }},
    Field{"CertifyTopic", "certifyTopic", "", "certify", false, [](ConfigRecord& c) -> Target { return &c.Kafka.CertifyTopic; }},
    Field{"CertifiedTopic", "certifiedTopic", "", "certified", false, [](ConfigRecord& c) -> Target { return &c.Kafka.CertifiedTopic; }},
    Field{"NotifyTopic", "notifyTopic", "", "notify", false, [](ConfigRecord& c) -> Target { return &c.Kafka.NotifyTopic; }},
    Field{"Enable", "enable", "KAFKA_ENABLED", "true", false, [](ConfigRecord& c) -> Target { return &c.Kafka.Enable; }},
    Field{"MaxInFlight", "maxInFlight", "KAFKA_MAX_IN_FLIGHT", "1", false, [](ConfigRecord& c) -> Target { return &c.Kafka.MaxInFlight; }},
    Field{"DeadLetterTopic", "deadLetterTopic", "KAFKA_DEAD_LETTER_TOPIC", "", false, [](ConfigRecord& c) -> Target { return &c.Kafka.DeadLetterTopic; }},
    Field{"Properties", "properties", "KAFKA_PROPERTY_", "", false, [](ConfigRecord& c) -> Target { return &c.Kafka.Properties; }},
    Field{"RecoverAfter", "recoverAfter", "KAFKA_RECOVER_AFTER", "60s", false, [](ConfigRecord& c) -> Target { return &c.Kafka.RecoverAfter; }},
    Field{"KeyIsIdempotencyKey", "keyIsIdempotencyKey", "KAFKA_KEY_IS_IDEMPOTENCY_KEY", "false", false, [](ConfigRecord& c) -> Target { return &c.Kafka.KeyIsIdempotencyKey; }},
};
const std::array kSmsAPI{
    Field{"URL", "url", "SMS_URL", "https://control.msg91.com/api/v2/sendsms", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.URL; }},
    Field{"AuthKey", "authKey", "SMS_AUTH_KEY", "", true, [](ConfigRecord& c) -> Target { return &c.SmsAPI.AuthKey; }},
    Field{"Enable", "enable", "ENABLE_SMS", "false", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.Enable; }},
    Field{"RequestTemplate", "requestTemplate", "SMS_REQUEST_TEMPLATE", "", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.RequestTemplate; }},
    Field{"Fallbacks", "fallbacks", "SMS_FALLBACK_URLS", "", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.Fallbacks; }},
    Field{"RateLimit", "rateLimit", "SMS_RATE_LIMIT", "", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.RateLimit; }},
    Field{"RateWait", "rateWait", "SMS_RATE_WAIT", "5s", false, [](ConfigRecord& c) -> Target { return &c.SmsAPI.RateWait; }},
};
const std::array kEmailSMTP{
    Field{"FromAddress", "fromAddress", "SENDER_EMAIL", "", false, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.FromAddress; }},
    Field{"Password", "password", "SENDER_PASSWORD", "", true, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.Password; }},
    Field{"Enable", "enable", "ENABLE_EMAIL", "false", false, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.Enable; }},
    Field{"Host", "host", "SMTP_HOST", "smtp.gmail.com", false, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.Host; }},
    Field{"Port", "port", "SMTP_PORT", "587", false, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.Port; }},
    Field{"Fallbacks", "fallbacks", "SMTP_FALLBACK_SERVERS", "", false, [](ConfigRecord& c) -> Target { return &c.EmailSMTP.Fallbacks; }},
};
const std::array kDelivery{
    Field{"Retries", "retries", "DELIVERY_RETRIES", "0", false, [](ConfigRecord& c) -> Target { return &c.Delivery.Retries; }, 0},
    Field{"RetryBackoff", "retryBackoff", "DELIVERY_RETRY_BACKOFF", "1s", false, [](ConfigRecord& c) -> Target { return &c.Delivery.RetryBackoff; }},
    Field{"RetryBackoffMax", "retryBackoffMax", "DELIVERY_RETRY_BACKOFF_MAX", "30s", false, [](ConfigRecord& c) -> Target { return &c.Delivery.RetryBackoffMax; }},
    Field{"BreakerFailures", "breakerFailures", "DELIVERY_BREAKER_FAILURES", "0", false, [](ConfigRecord& c) -> Target { return &c.Delivery.BreakerFailures; }, 0},
    Field{"BreakerCooldown", "breakerCooldown", "DELIVERY_BREAKER_COOLDOWN", "30s", false, [](ConfigRecord& c) -> Target { return &c.Delivery.BreakerCooldown; }},
};
const std::array kMetrics{
    Field{"Listen", "listen", "METRICS_LISTEN", "", false, [](ConfigRecord& c) -> Target { return &c.Metrics.Listen; }},
};
// The 1 only fills the place of minimum so that choices can follow; a text ignores it.
const std::array kDocs{
    Field{"Assets", "assets", "DOCS_ASSETS", "cdn", false, [](ConfigRecord& c) -> Target { return &c.Docs.Assets; }, 1, "cdn embedded"},
};
// In the RateLimit row, 1 and {} fill the places of minimum and choices; the lambda then decides
// by ParseRate, and the sentence before it is what a refusal shows.
const std::array kAuth{
    Field{"ApiKeys", "apiKeys", "AUTH_API_KEYS", "", true, [](ConfigRecord& c) -> Target { return &c.Auth.ApiKeys; }},
    Field{"Jwt", "jwt", "AUTH_JWT", "false", false, [](ConfigRecord& c) -> Target { return &c.Auth.Jwt; }},
    Field{"JwtIssuer", "jwtIssuer", "AUTH_JWT_ISSUER", "", false, [](ConfigRecord& c) -> Target { return &c.Auth.JwtIssuer; }},
    Field{"JwtAudience", "jwtAudience", "AUTH_JWT_AUDIENCE", "", false, [](ConfigRecord& c) -> Target { return &c.Auth.JwtAudience; }},
    Field{"JwtScope", "jwtScope", "AUTH_JWT_SCOPE", "", false, [](ConfigRecord& c) -> Target { return &c.Auth.JwtScope; }},
    Field{"RateLimit", "rateLimit", "AUTH_RATE_LIMIT", "", false, [](ConfigRecord& c) -> Target { return &c.Auth.RateLimit; }, 1, {}, "a rate such as 20/s, 600/m or 1000/h, or nothing", [](std::string_view t) { return ParseRate(t).has_value(); }},
    Field{"RateBurst", "rateBurst", "AUTH_RATE_BURST", "0", false, [](ConfigRecord& c) -> Target { return &c.Auth.RateBurst; }, 0},
    Field{"TrustUnixSocket", "trustUnixSocket", "AUTH_TRUST_UNIX_SOCKET", "false", false, [](ConfigRecord& c) -> Target { return &c.Auth.TrustUnixSocket; }},
};
// Redis is marked secret as a whole because its URL may hold a password: dump hides the full value
// instead of only the password within it.
const std::array kIdempotency{
    Field{"Enable", "enable", "IDEMPOTENCY_ENABLE", "false", false, [](ConfigRecord& c) -> Target { return &c.Idempotency.Enable; }},
    Field{"Window", "window", "IDEMPOTENCY_WINDOW", "24h", false, [](ConfigRecord& c) -> Target { return &c.Idempotency.Window; }},
    Field{"MaxKeys", "maxKeys", "IDEMPOTENCY_MAX_KEYS", "1000000", false, [](ConfigRecord& c) -> Target { return &c.Idempotency.MaxKeys; }},
    Field{"Redis", "redis", "IDEMPOTENCY_REDIS", "", true, [](ConfigRecord& c) -> Target { return &c.Idempotency.Redis; }},
    Field{"RedisPassword", "redisPassword", "IDEMPOTENCY_REDIS_PASSWORD", "", true, [](ConfigRecord& c) -> Target { return &c.Idempotency.RedisPassword; }},
    Field{"RedisCaFile", "redisCaFile", "IDEMPOTENCY_REDIS_CA_FILE", "", false, [](ConfigRecord& c) -> Target { return &c.Idempotency.RedisCaFile; }},
    Field{"OnStoreError", "onStoreError", "IDEMPOTENCY_ON_STORE_ERROR", "refuse", false, [](ConfigRecord& c) -> Target { return &c.Idempotency.OnStoreError; }},
};
// The fields outside any group, in declaration order.
const std::array kTopLevel{
    Field{"TrackNotifications", "tracknotifications", "TRACK_NOTIFICATIONS", "false", false, [](ConfigRecord& c) -> Target { return &c.TrackNotifications; }},
    Field{"TrackNotificationsMax", "trackNotificationsMax", "TRACK_NOTIFICATIONS_MAX", "10000", false, [](ConfigRecord& c) -> Target { return &c.TrackNotificationsMax; }},
};
// clang-format on

const std::array kGroups{
    Group{"Keycloak", "keycloak", kKeycloak},
    Group{"Kafka", "kafka", kKafka},
    Group{"SmsAPI", "smsapi", kSmsAPI},
    Group{"EmailSMTP", "emailsmtp", kEmailSMTP},
    Group{"Delivery", "delivery", kDelivery},
    Group{"Metrics", "metrics", kMetrics},
    Group{"Docs", "docs", kDocs},
    Group{"Auth", "auth", kAuth},
    Group{"Idempotency", "idempotency", kIdempotency},
};

// Relative names, resolved against the working directory of the inputs. The full name must stay
// equal to the stem plus the extension, because the environment and example variants are built
// from those two parts.
constexpr std::string_view kFileName = "./config/application-default.yml";
constexpr std::string_view kFileStem = "./config/application-default";
constexpr std::string_view kFileExtension = ".yml";

// Two readings of a flag. In a file it is one of YAML 1.1's boolean words below, anything else
// (1, a quoted word) being an error; in a variable, where every value is text, only "0", "f"
// and "false" in any case are false and every other text is true.
constexpr std::array<std::string_view, 11> kTrueWords{"y",    "Y",    "yes", "Yes", "YES", "true",
                                                      "True", "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 11> kFalseWords{
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

// Exact comparison, so a spelling such as tRUE is in neither list and a file that uses it for a
// flag is refused.
bool contains(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words a node for error messages. Null and undefined nodes both read as nothing.
std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar: {
      // Shortened: a whole file read as one scalar must not flood the output.
      const std::string& text = node.Scalar();
      return "the scalar '" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "'";
    }
    default:
      return "nothing";
  }
}

std::string where(const YAML::Node& node) {
  // yaml-cpp counts lines and columns from zero, so one is added for the reader. A node that did
  // not come from parsed text has a null mark, and the message then goes without a position.
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

// Opening of the errors that name a setting whose value is refused; the loader shows them
// even without debug output, as the start fails on them with no other hint.
constexpr std::string_view kRefusedValue = "Invalid value ";

std::string refusedValue(std::string_view shown, const Field& field, std::string_view path,
                         std::string_view takes) {
  return std::string(kRefusedValue) + std::string(shown) + " for " + std::string(path) + " (" +
         std::string(field.envVar) + "): it takes " + std::string(takes);
}

std::string refusedCount(std::string_view shown, const Field& field, std::string_view path) {
  return refusedValue(shown, field, path,
                      "a whole number of at least " + std::to_string(field.minimum));
}

std::string refusedDuration(std::string_view shown, const Field& field, std::string_view path) {
  return refusedValue(shown, field, path, "a duration such as 500ms or 1s, not negative");
}

// A count takes a whole number of at least its minimum, in a file or a variable alike.
Status decodeCount(std::string_view text, const Field& field, std::string_view path, int& count) {
  // from_chars skips no blanks and takes no plus sign. A number too large for int comes back as an
  // error, and the test on end refuses trailing characters, so 12x fails instead of being read as
  // 12. On refusal count keeps its old value, which clearField relies on.
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && value >= field.minimum) {
    count = value;
    return {};
  }
  return Fail(refusedCount("'" + std::string(text) + "'", field, path));
}

// A duration as the command line writes them ("500ms", "1m30s"), in a file or a variable.
Status decodeDuration(std::string_view text, const Field& field, std::string_view path,
                      Duration& duration) {
  auto value = platform::flags::ParseDuration(text);
  // Zero passes, since it can carry a meaning: a RecoverAfter of 0 stands for never. On refusal
  // duration is left as it was.
  if (value && value->count() >= 0) {
    duration = *value;
    return {};
  }
  return Fail(refusedDuration("'" + std::string(text) + "'", field, path));
}

// A text limited to its field's choices takes one of them exactly; a text with a form of
// its own is refused when it does not have it.
Status decodeText(std::string_view text, const Field& field, std::string_view path,
                  std::string& out) {
  // With the choices "cdn embedded" the split gives two words, and the text must equal one of
  // them. An empty text equals neither and is refused. Doubling the blank in a table row would add
  // an empty word and let the empty text through.
  if (!field.choices.empty()) {
    bool listed = false;
    for (auto word : std::views::split(field.choices, ' '))
      listed = listed || std::string_view(word.begin(), word.end()) == text;
    if (!listed)
      return Fail(refusedValue("'" + std::string(text) + "'", field, path,
                               "one of: " + std::string(field.choices)));
  }
  if (field.accepts != nullptr && !field.accepts(text))
    return Fail(refusedValue("'" + std::string(text) + "'", field, path, field.takes));
  out = text;
  return {};
}

// A map's variable names the entry: KAFKA_PROPERTY_SSL_CA_LOCATION sets ssl.ca.location.
std::string entryOfVariable(std::string_view rest) {
  // Each underscore becomes a dot and capitals are lost, so an entry whose name holds an
  // underscore or a capital cannot be set by its own variable; a file or the group's variable can
  // set it.
  std::string name = platform::text::ToLower(rest);
  std::replace(name.begin(), name.end(), '_', '.');
  return name;
}

// A map takes scalar values under scalar keys, entry by entry; a later source adds to it.
Status decodeMap(const YAML::Node& node, std::string_view path, Properties& map) {
  // Entries are written straight into the map, so those ahead of a bad one stay in the record.
  // That does no harm to callers, because the failure makes Run return an error instead of the
  // record.
  if (!node.IsMap())
    return Fail("cannot use " + kindName(node) + " as the map " + std::string(path) + where(node));
  for (const auto& entry : node) {
    if (!entry.first.IsScalar() || !entry.second.IsScalar())
      return Fail("cannot use " + kindName(entry.second) + " as a value of " + std::string(path) +
                  where(entry.second) + ": it takes texts under names");
    // Scalar() gives the text as written, so an unquoted 1 or true is stored as that text. A key
    // with nothing after its colon has a null value, not a scalar, and has been refused above.
    map[entry.first.Scalar()] = entry.second.Scalar();
  }
  return {};
}

// Empties a field; a count, a duration or a text of fixed choices goes back to its default.
void clearField(const Field& field, ConfigRecord& record) {
  // Reached when a YAML source gives a field or its whole group as null. It sets the field without
  // reporting a failure, so the table defaults must satisfy their own decoders.
  Target target = field.target(record);
  // An empty text is not among the choices, so emptying such a field would leave a value that
  // decodeText itself would refuse.
  if (auto* text = std::get_if<std::string*>(&target); text && !field.choices.empty()) {
    **text = field.defaultValue;
    return;
  }
  if (auto* count = std::get_if<int*>(&target)) {
    **count = 0;  // a count without a default stays unset
    // decodeCount leaves the number alone when it fails, so an empty default keeps the 0 set just
    // before. The status is dropped on purpose of that fallback.
    decodeCount(field.defaultValue, field, field.name, **count);
    return;
  }
  if (auto* duration = std::get_if<Duration*>(&target)) {
    decodeDuration(field.defaultValue, field, field.name, **duration);
    return;
  }
  // Here the default is not restored: flags become false, texts and lists empty. For example, a
  // bare enable key under kafka switches Kafka.Enable off although its table default is true.
  std::visit([](auto* value) { *value = {}; }, target);
}

// A decoded list into its field.
template <class T>
Status assignList(std::expected<std::vector<T>, Error> decoded, std::vector<T>& list) {
  // The list is replaced as a whole, and only once decoding has succeeded. This differs from a
  // map, where a later source adds to what is there.
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  list = std::move(*decoded);
  return {};
}

// The API keys: a caller's name and the SHA-256 of its key in hex. Only the name is ever
// shown: a digest is as much a secret as the key for whoever reads the output.
Status addKey(std::string name, std::string digest, const Field& field, std::string_view path,
              KeyList& keys) {
  constexpr std::string_view kTakes =
      "entries of a caller's name and the SHA-256 of its key, 64 hex digits";
  // A SHA-256 is 32 bytes, hence 64 hex digits. The length is tested first, so an empty digest
  // fails here, although all_of is true for an empty range.
  const bool hex =
      digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (name.empty()) return Fail(refusedValue("(an entry without a name)", field, path, kTakes));
  if (!hex) return Fail(refusedValue("(the digest of '" + name + "')", field, path, kTakes));
  // Digits may come in either case but are stored in lower case, the form that ApiKeyDigest
  // promises to its readers.
  keys.push_back({std::move(name), platform::text::ToLower(digest)});
  return {};
}

// In a file: a sequence of mappings {name: <caller>, sha256: <hex digest>}.
Status decodeKeys(const YAML::Node& node, const Field& field, std::string_view path,
                  KeyList& keys) {
  if (!node.IsSequence())
    return Fail("cannot use " + kindName(node) + " as the list " + std::string(path) + where(node));
  // Collected apart and moved over at the end, so one bad entry leaves the previous keys
  // untouched, and a good list replaces them instead of adding to them.
  KeyList read;
  for (const auto& entry : node) {
    // Subscripting a scalar node by name throws in yaml-cpp, so an entry that is not a mapping
    // gets two null nodes instead. These are not scalars and lead to the error below, which gives
    // the position of the entry.
    const YAML::Node name = entry.IsMap() ? entry["name"] : YAML::Node();
    const YAML::Node digest = entry.IsMap() ? entry["sha256"] : YAML::Node();
    if (!name.IsScalar() || !digest.IsScalar())
      return Fail("an entry of " + std::string(path) + " needs the texts name and sha256" +
                  where(entry));
    if (auto added = addKey(name.Scalar(), digest.Scalar(), field, path, read); !added)
      return added;
  }
  keys = std::move(read);
  return {};
}

// In a variable: "name:hexdigest,name2:hexdigest".
Status decodeKeyText(std::string_view text, const Field& field, std::string_view path,
                     KeyList& keys) {
  KeyList read;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // Without a comma the rest becomes empty and the loop ends after this entry. A single trailing
    // comma has the same effect and adds no entry, while two commas in a row make an empty entry,
    // which addKey refuses for its missing name.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // The last colon divides the entry, so a name may itself hold colons: team:ann:<digest> yields
    // the name team:ann. An entry without a colon gets an empty digest and is refused by addKey.
    std::size_t colon = entry.rfind(':');
    std::string name(entry.substr(0, colon == std::string_view::npos ? entry.size() : colon));
    std::string digest(colon == std::string_view::npos ? "" : entry.substr(colon + 1));
    if (auto added = addKey(std::move(name), std::move(digest), field, path, read); !added)
      return added;
  }
  keys = std::move(read);
  return {};
}

// One value into one field. A null empties the field; a flag takes only the boolean words.
Status decodeField(const YAML::Node& node, const Field& field, std::string_view path,
                   ConfigRecord& record) {
  // Null is handled before the type is looked at, so the decoders below do not meet it as the
  // value of a field.
  if (node.IsNull()) {
    clearField(field, record);
    return {};
  }
  Target target = field.target(record);
  if (auto* text = std::get_if<std::string*>(&target)) {
    if (!node.IsScalar())
      return Fail("cannot use " + kindName(node) + " as the text " + std::string(path) +
                  where(node));
    return decodeText(node.Scalar(), field, path, **text);
  }
  if (auto* map = std::get_if<Properties*>(&target)) return decodeMap(node, path, **map);
  if (auto* keys = std::get_if<KeyList*>(&target)) return decodeKeys(node, field, path, **keys);
  if (auto* count = std::get_if<int*>(&target)) {
    // A mapping or sequence has no text to quote, so its kind and position stand in for the value
    // in the message.
    if (!node.IsScalar()) return Fail(refusedCount(kindName(node) + where(node), field, path));
    return decodeCount(node.Scalar(), field, path, **count);
  }
  if (auto* duration = std::get_if<Duration*>(&target)) {
    if (!node.IsScalar()) return Fail(refusedDuration(kindName(node) + where(node), field, path));
    return decodeDuration(node.Scalar(), field, path, **duration);
  }
  if (auto* gateways = std::get_if<std::vector<SmsGateway>*>(&target))
    return assignList(DecodeSmsGateways(node, path), **gateways);
  if (auto* servers = std::get_if<std::vector<SmtpServer>*>(&target))
    return assignList(DecodeSmtpServers(node, path), **servers);
  // The flag is the only alternative left at this point. For a new alternative without a branch
  // above, std::get would throw std::bad_variant_access.
  bool* flag = std::get<bool*>(target);
  // Quoted words and other explicit tags are texts, not booleans.
  const bool plain = node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:bool";
  if (node.IsScalar() && plain && contains(kTrueWords, node.Scalar())) {
    *flag = true;
  } else if (node.IsScalar() && plain && contains(kFalseWords, node.Scalar())) {
    *flag = false;
  } else {
    return Fail("cannot use " + kindName(node) + " as the flag " + std::string(path) + where(node));
  }
  return {};
}

Status decodeGroup(const YAML::Node& node, const Group& group, ConfigRecord& record) {
  // A group key with nothing under it clears the whole group, which is not the same as leaving the
  // key out: without the key, the values of earlier layers stay.
  if (node.IsNull()) {
    for (const auto& field : group.fields) clearField(field, record);
    return {};
  }
  if (!node.IsMap())
    return Fail("cannot use " + kindName(node) + " as the group " + std::string(group.yamlKey) +
                where(node));
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    for (const auto& field : group.fields) {
      // Keys are compared with case, and one that matches no field is passed over without a
      // message, so a misspelled key leaves its setting at the earlier value.
      if (entry.first.Scalar() != field.yamlKey) continue;
      std::string path = std::string(group.yamlKey) + "." + std::string(field.yamlKey);
      if (auto decoded = decodeField(entry.second, field, path, record); !decoded) return decoded;
    }
  }
  return {};
}

Status decodeDocument(const YAML::Node& node, ConfigRecord& record) {
  if (!node.IsDefined() || node.IsNull()) return {};  // an empty document changes nothing
  if (!node.IsMap())
    return Fail("the document is " + kindName(node) + ", not a mapping" + where(node));
  for (const auto& entry : node) {
    // Keys that are not scalars, or that name neither a group nor a top-level field, are ignored,
    // so a file may carry sections meant for others.
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    for (const auto& group : kGroups)
      if (key == group.yamlKey)
        if (auto decoded = decodeGroup(entry.second, group, record); !decoded) return decoded;
    for (const auto& field : kTopLevel)
      if (key == field.yamlKey)
        if (auto decoded = decodeField(entry.second, field, key, record); !decoded) return decoded;
  }
  return {};
}

// Turns the exceptions of yaml-cpp into an Error, so callers have one way to test for failure.
// YAML::Load reads the first document of the text; anything after a further document marker is not
// seen.
std::expected<YAML::Node, Error> parseYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

bool isRegularFile(const std::filesystem::path& path) {
  // With the error_code overload a failed lookup does not throw but gives false, so a path that
  // cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows symbolic links
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Serves a single load: the constructor reads the SETTINGS_ switches and Run does the rest. It
// keeps a reference to the inputs and to the output stream, so both must outlive it.
class Loader {
 public:
  explicit Loader(const LoaderInputs& inputs)
      : inputs_(inputs), out_(inputs.out != nullptr ? *inputs.out : std::cout) {
    // These switches test only for a non-empty value: SETTINGS_DEBUG_MODE=0 turns debug output on
    // as well. They are read first because the later steps consult them before they print.
    debug_ = !variable("SETTINGS_DEBUG_MODE").empty();
    verbose_ = !variable("SETTINGS_VERBOSE_MODE").empty();
    silent_ = !variable("SETTINGS_SILENT_MODE").empty();
    prefix_ = variable("SETTINGS_ENV_PREFIX");
    if (prefix_.empty()) prefix_ = "Settings";
  }

  std::expected<ConfigRecord, Error> Run() {
    std::string environment = environmentName();
    if (debug_ || verbose_) out_ << "Current environment: '" << environment << "'\n";
    std::vector<std::string> files = chooseFiles(environment);

    ConfigRecord record;
    // applied holds the first failure, and each later step runs only while it is good. Files are
    // applied in the order of chooseFiles, so the last one wins where both set a field.
    Status applied = applyDefaults(record);
    for (const auto& file : files) {
      if (!applied) break;
      applied = applyFile(file, record);
    }
    if (applied) applied = applyEnvironment(record);
    // Comes last because it takes the finished record, after all sources have had their say.
    if (applied) applied = CheckRates(record);

    const std::string& failure = MessageOf(applied);
    // Printed even in silent mode. The opening is searched for anywhere in the text, not just at
    // its start, because applyFile and applyEnvironment put the name of the file or group in front
    // of it.
    if (!applied && failure.find(kRefusedValue) != std::string::npos) out_ << failure << "\n";
    if (debug_ || verbose_) {
      if (!applied)
        out_ << "Failed to load configuration from [" << kFileName << "], got " << failure << "\n";
      // Runs after a failure too, and then shows the record as far as it had been filled.
      dump(record);
    }
    // Initialize leaves through _Exit when the load fails, which would lose messages still held in
    // the stream.
    out_.flush();
    if (!applied) return std::unexpected(std::move(applied.error()));
    return record;
  }

 private:
  // An unset variable and an empty one look the same to callers, so setting a variable to nothing
  // cannot empty a field; a null in a file can.
  std::string variable(const std::string& name) const {
    auto it = inputs_.environment.find(name);
    return it == inputs_.environment.end() ? std::string() : it->second;
  }

  std::string environmentName() const {
    std::string name = variable("SETTINGS_ENV");
    if (!name.empty()) return name;
    const std::string& program = inputs_.programName;
    // The mark _test counts anywhere in the name, directories included, while .test must be its
    // end. A program named bin/loader_test thus runs in the environment test, unless SETTINGS_ENV
    // says otherwise.
    if (program.find("_test") != std::string::npos || program.ends_with(".test")) return "test";
    return "development";
  }

  // Used when touching the disk; messages keep the short relative name.
  std::filesystem::path resolve(std::string_view name) const {
    return inputs_.workingDirectory / name;
  }

  std::vector<std::string> chooseFiles(const std::string& environment) {
    std::vector<std::string> files;
    const std::string base(kFileName);
    const std::string forEnvironment =
        std::string(kFileStem) + "." + environment + std::string(kFileExtension);
    // The general file goes first so that the one for the environment, such as
    // ./config/application-default.development.yml, is applied on top of it.
    if (isRegularFile(resolve(base))) files.push_back(base);
    if (isRegularFile(resolve(forEnvironment))) files.push_back(forEnvironment);
    // Either file alone is enough. The example is a last resort and is not mixed with real
    // settings.
    if (!files.empty()) return files;
    const std::string example = std::string(kFileStem) + ".example" + std::string(kFileExtension);
    if (isRegularFile(resolve(example))) {
      if (!silent_)
        out_ << "Failed to find configuration " << base << ", using example file " << example
             << "\n";
      files.push_back(example);
    } else if (!silent_) {
      // Finding no file is not an error: the empty list lets Run go on with defaults and variables
      // alone.
      out_ << "Failed to find configuration " << base << "\n";
    }
    return files;
  }

  Status applyDefaults(ConfigRecord& record) {
    auto apply = [&](const Field& field) -> Status {
      Target target = field.target(record);
      // Compares with the zero value of the member's type. A member that its declaration already
      // sets to something else, such as MaxInFlight at 1 or RecoverAfter at 60 seconds, keeps that
      // and skips its table default, which clearField still uses. To change such a default, change
      // both places. Kafka.Enable starts false, counts as empty and so becomes true.
      bool empty = std::visit(
          [](auto* value) { return *value == std::remove_pointer_t<decltype(value)>{}; }, target);
      if (!empty || field.defaultValue.empty()) return {};
      // Going through YAML lets one decoder serve defaults and files: the text true arrives as a
      // plain boolean word, and 587 for the port still ends up as text.
      auto node = parseYaml(std::string(field.defaultValue));
      if (!node) return Fail("default of " + std::string(field.name) + ": " + node.error().message);
      return decodeField(*node, field, field.name, record);
    };
    for (const auto& group : kGroups)
      for (const auto& field : group.fields)
        if (auto applied = apply(field); !applied) return applied;
    for (const auto& field : kTopLevel)
      if (auto applied = apply(field); !applied) return applied;
    return {};
  }

  Status applyFile(const std::string& file, ConfigRecord& record) {
    if (debug_ || verbose_) out_ << "Loading configurations from file '" << file << "'...\n";
    std::ifstream in(resolve(file), std::ios::binary);
    // A file that chooseFiles saw but that cannot be opened fails the load; skipping it would
    // start the service without its settings.
    if (!in) return Fail("cannot read " + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("cannot read " + file);
    auto node = parseYaml(text);
    if (!node) return Fail(file + ": " + node.error().message);
    if (auto decoded = decodeDocument(*node, record); !decoded)
      return Fail(file + ": " + decoded.error().message);
    return {};
  }

  // The variable that sets a field (or a group): its explicit name, else the derived ones.
  std::optional<std::string> pick(std::string_view label, std::vector<std::string> candidates) {
    if (verbose_)
      out_ << "Trying to load field `" << label << "` from environment " << joined(candidates, ", ")
           << "\n";
    // The first candidate with a non-empty value wins. The output names the variable but not its
    // value, which may be a secret.
    for (const auto& name : candidates) {
      std::string value = variable(name);
      if (value.empty()) continue;
      if (debug_ || verbose_)
        out_ << "Loading configuration for field `" << label << "` from environment variable '"
             << name << "'\n";
      return value;
    }
    return std::nullopt;
  }

  std::vector<std::string> derived(std::vector<std::string_view> path) const {
    // With the prefix Settings, the path Kafka, CertifyTopic gives Settings_Kafka_CertifyTopic and
    // then SETTINGS_KAFKA_CERTIFYTOPIC, tried in that order. A prefix of "-" stands for none and
    // gives Kafka_CertifyTopic and its upper-case form.
    std::string name = prefix_ == "-" ? "" : prefix_;
    for (auto part : path) {
      if (!name.empty()) name += "_";
      name += part;
    }
    return {name, platform::text::ToUpper(name)};
  }

  // "smsapi.fallbacks (SMS_FALLBACK_URLS)": a setting as errors name it.
  static std::string settingOf(std::string_view group, const Field& field) {
    return platform::text::ToLower(group) + "." + std::string(field.yamlKey) + " (" +
           std::string(field.envVar) + ")";
  }

  Status applyVariable(const Field& field, std::string_view group, ConfigRecord& record) {
    std::string label = group.empty() ? std::string(field.name)
                                      : std::string(group) + "." + std::string(field.name);
    std::vector<std::string> candidates;
    // An explicit variable replaces the derived names instead of joining them: with KAFKA_ENABLED
    // declared, Settings_Kafka_Enable is not looked at.
    if (!field.envVar.empty()) {
      candidates.emplace_back(field.envVar);
    } else if (group.empty()) {
      candidates = derived({field.name});
    } else {
      candidates = derived({group, field.name});
    }
    Target target = field.target(record);
    // Must come before pick, which would look up the prefix as if it were the full name of a
    // variable.
    if (auto* map = std::get_if<Properties*>(&target)) {
      applyEntryVariables(field, label, **map);
      return {};
    }
    auto value = pick(label, candidates);
    if (!value) return {};
    // For each group in kGroups the lower-cased name equals its yamlKey, so a refused value is
    // reported under the same path whether it came from a file or a variable.
    const std::string path = platform::text::ToLower(group) + "." + std::string(field.yamlKey);
    if (auto* text = std::get_if<std::string*>(&target)) {
      return decodeText(*value, field, path, **text);
    } else if (auto* keys = std::get_if<KeyList*>(&target)) {
      return decodeKeyText(*value, field, path, **keys);
    } else if (auto* count = std::get_if<int*>(&target)) {
      return decodeCount(*value, field, path, **count);
    } else if (auto* duration = std::get_if<Duration*>(&target)) {
      return decodeDuration(*value, field, path, **duration);
    } else if (auto* gateways = std::get_if<std::vector<SmsGateway>*>(&target)) {
      return assignList(ParseSmsGatewayUrls(*value, settingOf(group, field)), **gateways);
    } else if (auto* servers = std::get_if<std::vector<SmtpServer>*>(&target)) {
      return assignList(ParseSmtpServers(*value, settingOf(group, field)), **servers);
    } else {
      // The word lists for files play no part here: off in a variable switches the flag on,
      // whereas in a file it switches it off.
      std::string word = platform::text::ToLower(*value);
      *std::get<bool*>(target) = !(word == "0" || word == "f" || word == "false");
    }
    return {};
  }

  // One variable per entry, named after it: the prefix and the entry's name in upper case
  // with dots as underscores.
  void applyEntryVariables(const Field& field, std::string_view label, Properties& map) {
    if (verbose_)
      out_ << "Trying to load field `" << label << "` from environment " << field.envVar
           << "<NAME>\n";
    for (const auto& [name, value] : inputs_.environment) {
      // Skips the bare prefix, which would set an entry without a name, and empty values, which
      // count as unset here as in pick.
      if (!name.starts_with(field.envVar) || name.size() == field.envVar.size() || value.empty())
        continue;
      if (debug_ || verbose_)
        out_ << "Loading configuration for field `" << label << "` from environment variable '"
             << name << "'\n";
      // Overwrites an entry of the same name from a file and leaves the other entries in place.
      map[entryOfVariable(std::string_view(name).substr(field.envVar.size()))] = value;
    }
  }

  Status applyEnvironment(ConfigRecord& record) {
    for (const auto& group : kGroups) {
      // A variable may carry a whole group as YAML, with the same keys as in a file:
      // SETTINGS_KAFKA={maxInFlight: 4} sets that one field and leaves the rest of the group
      // alone.
      if (auto value = pick(group.name, derived({group.name}))) {
        auto node = parseYaml(*value);
        if (!node)
          return Fail("variable for " + std::string(group.name) + ": " + node.error().message);
        // A null document leaves the group as it is; a mapping sets the keys it holds.
        if (node->IsDefined() && !node->IsNull())
          if (auto decoded = decodeGroup(*node, group, record); !decoded)
            return Fail("variable for " + std::string(group.name) + ": " + decoded.error().message);
      }
      // Single variables come after the group's own, so KAFKA_MAX_IN_FLIGHT overrides a
      // maxInFlight given inside SETTINGS_KAFKA.
      for (const auto& field : group.fields)
        if (auto applied = applyVariable(field, group.name, record); !applied) return applied;
    }
    for (const auto& field : kTopLevel)
      if (auto applied = applyVariable(field, "", record); !applied) return applied;
    return {};
  }

  void dump(ConfigRecord& record) {
    auto line = [&](const Field& field, std::string_view indent) {
      // The table functions take a mutable record, which is why dump does too, although it changes
      // nothing.
      Target target = field.target(record);
      if (auto* map = std::get_if<Properties*>(&target)) {
        out_ << indent << field.name << ((*map)->empty() ? ": {}\n" : ":\n");
        for (const auto& [name, value] : **map)
          out_ << indent << "  " << name << ": "
               << (SecretKafkaProperty(name) ? std::string("xxxxx") : '"' + value + '"') << "\n";
        return;
      }
      out_ << indent << field.name << ": ";
      if (auto* text = std::get_if<std::string*>(&target)) {
        // An empty secret is printed as an empty text, so the output shows whether one is set
        // without showing what it is.
        if (field.secret && !(*text)->empty()) {
          out_ << "<masked>\n";
        } else {
          out_ << '"' << MaskUrlPassword(**text) << "\"\n";  // a URL may hold a password
        }
      } else if (auto* count = std::get_if<int*>(&target)) {
        out_ << **count << "\n";
      } else if (auto* duration = std::get_if<Duration*>(&target)) {
        out_ << platform::flags::FormatDuration(**duration) << "\n";
      } else if (auto* gateways = std::get_if<std::vector<SmsGateway>*>(&target)) {
        out_ << ShownGateways(**gateways) << "\n";
      } else if (auto* servers = std::get_if<std::vector<SmtpServer>*>(&target)) {
        out_ << ShownServers(**servers) << "\n";
      } else if (auto* keys = std::get_if<KeyList*>(&target)) {
        out_ << "[";  // the callers' names; never a digest
        for (std::size_t i = 0; i < (*keys)->size(); ++i)
          out_ << (i > 0 ? ", " : "") << '"' << (**keys)[i].Name << '"';
        out_ << "]\n";
      } else {
        out_ << (*std::get<bool*>(target) ? "true" : "false") << "\n";
      }
    };
    out_ << "Configuration:\n";
    for (const auto& group : kGroups) {
      out_ << "  " << group.name << ":\n";
      for (const auto& field : group.fields) line(field, "    ");
    }
    for (const auto& field : kTopLevel) line(field, "  ");
  }

  const LoaderInputs& inputs_;
  // The stream given in the inputs, or std::cout when that pointer is null.
  std::ostream& out_;
  bool debug_ = false;
  bool verbose_ = false;
  bool silent_ = false;
  // First part of the derived variable names; Settings when SETTINGS_ENV_PREFIX is unset or empty.
  std::string prefix_;
};

}  // namespace

std::expected<ConfigRecord, Error> Load(const LoaderInputs& inputs) {
  // Run reports expected failures through its result. Exceptions that still escape, for example
  // from yaml-cpp node access or a failed allocation, are turned into the same Error here, so the
  // caller has a single outcome to test.
  try {
    return Loader(inputs).Run();
  } catch (const std::exception& e) {
    return Fail(std::string("configuration loader failed: ") + e.what());
  }
}

}  // namespace tidewell::config
