// The configuration loader on any YAML text, as the base file and as a group variable:
// it returns a record or an error, never throws or crashes. A record that loads is written
// back as a YAML file of every key, which loads to the same record.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "fuzz_check.hpp"
#include "platform/json/json_writer.hpp"

namespace fs = std::filesystem;
using tidewell::config::ConfigRecord;

namespace {

// A private working directory under $TMPDIR, which fuzz/run.sh empties after the run
// (libFuzzer ends without running exit handlers).
const fs::path& workingDirectory() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tw-fuzz-config-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    fs::create_directories(fs::path(pattern) / "config");
    return fs::path(pattern);
  }();
  return dir;
}

std::expected<ConfigRecord, tidewell::Error> loadFile(std::string_view text,
                                                      std::map<std::string, std::string> env) {
  {
    std::ofstream file(workingDirectory() / "config/application-default.yml",
                       std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::ostringstream out;
  tidewell::config::LoaderInputs inputs{.environment = std::move(env),
                                        .programName = "tidewell",
                                        .workingDirectory = workingDirectory(),
                                        .out = &out};
  auto loaded = tidewell::config::Load(inputs);
  if (!loaded) FUZZ_CHECK(!loaded.error().message.empty());
  return loaded;
}

// A double-quoted YAML scalar of valid UTF-8 text: printable ASCII as it is, every other
// character as its \U escape, so that no line break is folded and no byte is reinterpreted.
std::string yamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t code = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) code = code << 6 | (text[i + k] & 0x3F);
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\U%08X", code);
    out += escape;
    i += n;
  }
  return out + "\"";
}

// Every string field, in one list, for the UTF-8 test and the comparison.
std::vector<const std::string*> texts(const ConfigRecord& c) {
  return {&c.Keycloak.PubkeyPath,  &c.Kafka.BootstrapServers, &c.Kafka.CertifyTopic,
          &c.Kafka.CertifiedTopic, &c.Kafka.NotifyTopic,      &c.SmsAPI.URL,
          &c.SmsAPI.AuthKey,       &c.SmsAPI.RequestTemplate, &c.EmailSMTP.FromAddress,
          &c.EmailSMTP.Password,   &c.EmailSMTP.Host,         &c.EmailSMTP.Port};
}

std::vector<bool> flags(const ConfigRecord& c) {
  return {c.Kafka.Enable, c.SmsAPI.Enable, c.EmailSMTP.Enable, c.TrackNotifications};
}

std::string written(const ConfigRecord& c) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += "keycloak:\n  pubkeypath: " + yamlQuoted(c.Keycloak.PubkeyPath) + "\n";
  out += "kafka:\n  bootstrapServers: " + yamlQuoted(c.Kafka.BootstrapServers) +
         "\n  certifyTopic: " + yamlQuoted(c.Kafka.CertifyTopic) +
         "\n  certifiedTopic: " + yamlQuoted(c.Kafka.CertifiedTopic) +
         "\n  notifyTopic: " + yamlQuoted(c.Kafka.NotifyTopic) +
         "\n  enable: " + flag(c.Kafka.Enable) + "\n";
  out += "smsapi:\n  url: " + yamlQuoted(c.SmsAPI.URL) +
         "\n  authKey: " + yamlQuoted(c.SmsAPI.AuthKey) + "\n  enable: " + flag(c.SmsAPI.Enable) +
         "\n  requestTemplate: " + yamlQuoted(c.SmsAPI.RequestTemplate) + "\n";
  out += "emailsmtp:\n  fromAddress: " + yamlQuoted(c.EmailSMTP.FromAddress) +
         "\n  password: " + yamlQuoted(c.EmailSMTP.Password) +
         "\n  enable: " + flag(c.EmailSMTP.Enable) + "\n  host: " + yamlQuoted(c.EmailSMTP.Host) +
         "\n  port: " + yamlQuoted(c.EmailSMTP.Port) + "\n";
  out += std::string("tracknotifications: ") + flag(c.TrackNotifications) + "\n";
  return out;
}

bool same(const ConfigRecord& a, const ConfigRecord& b) {
  const auto ta = texts(a), tb = texts(b);
  for (std::size_t i = 0; i < ta.size(); ++i) {
    if (*ta[i] != *tb[i]) return false;
  }
  return flags(a) == flags(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tidewell::fuzz::AsText(data, size);

  // The debug dump runs too: it prints every field of whatever was loaded.
  const auto loaded = loadFile(text, {{"SETTINGS_DEBUG_MODE", "1"}});
  if (loaded) {
    bool utf8 = true;
    for (const auto* t : texts(*loaded)) {
      utf8 = utf8 && tidewell::platform::json::ReplaceInvalidUtf8(*t) == *t;
    }
    if (utf8) {
      const auto again = loadFile(written(*loaded), {});
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(same(*again, *loaded));
    }
  }

  // The same text as the value of a group variable, over an empty base file.
  (void)loadFile("", {{"SETTINGS_SMSAPI", std::string(text)}, {"SETTINGS_SILENT_MODE", "1"}});
  return 0;
}
