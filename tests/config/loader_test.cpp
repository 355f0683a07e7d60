#include "config/loader.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace tidewell::config {
namespace {

namespace fs = std::filesystem;

// A private working directory with an optional config/ folder, and the loader's inputs.
class ConfigDir {
 public:
  ConfigDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-config-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    inputs.workingDirectory = dir_;
    inputs.programName = "/usr/bin/tidewell";
    inputs.out = &out;
  }
  ~ConfigDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / name, std::ios::binary) << text;
  }
  fs::path path(const std::string& name) const { return dir_ / "config" / name; }

  std::expected<ConfigRecord, Error> load() {
    out.str("");
    return Load(inputs);
  }

  LoaderInputs inputs;
  std::ostringstream out;

 private:
  fs::path dir_;
};

constexpr const char* kBase = "application-default.yml";

TEST(ConfigLoad, DefaultsWithoutFilesOrVariables) {
  ConfigDir d;
  auto c = d.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Keycloak.PubkeyPath, "config/local_rsa.pub");
  EXPECT_EQ(c->Kafka.BootstrapServers, "");
  EXPECT_EQ(c->Kafka.CertifyTopic, "certify");
  EXPECT_EQ(c->Kafka.CertifiedTopic, "certified");
  EXPECT_EQ(c->Kafka.NotifyTopic, "notify");
  EXPECT_TRUE(c->Kafka.Enable);
  EXPECT_EQ(c->Kafka.MaxInFlight, 1);
  EXPECT_EQ(c->SmsAPI.URL, "https://control.msg91.com/api/v2/sendsms");
  EXPECT_EQ(c->SmsAPI.AuthKey, "");
  EXPECT_FALSE(c->SmsAPI.Enable);
  EXPECT_EQ(c->SmsAPI.RequestTemplate, "");
  EXPECT_EQ(c->EmailSMTP.FromAddress, "");
  EXPECT_EQ(c->EmailSMTP.Password, "");
  EXPECT_FALSE(c->EmailSMTP.Enable);
  EXPECT_EQ(c->EmailSMTP.Host, "smtp.gmail.com");
  EXPECT_EQ(c->EmailSMTP.Port, "587");
  EXPECT_FALSE(c->TrackNotifications);
  EXPECT_EQ(d.out.str(), "Failed to find configuration ./config/application-default.yml\n");

  d.inputs.environment["SETTINGS_SILENT_MODE"] = "1";
  ASSERT_TRUE(d.load());
  EXPECT_EQ(d.out.str(), "");
}

TEST(ConfigLoad, FileChoice) {
  {  // the environment file overrides the base file key by key
    ConfigDir d;
    d.write(kBase, "kafka:\n  notifyTopic: base\n  certifyTopic: base-only\n");
    d.write("application-default.development.yml", "kafka:\n  notifyTopic: dev\n");
    d.write("application-default.example.yml", "kafka:\n  bootstrapServers: example\n");
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "dev");
    EXPECT_EQ(c->Kafka.CertifyTopic, "base-only");
    EXPECT_EQ(c->Kafka.BootstrapServers, "");
    EXPECT_EQ(d.out.str(), "");
  }
  {  // the environment's name: the variable, then the program name, then "development"
    struct Case {
      const char* settingsEnv;
      const char* program;
      const char* topic;
    };
    for (auto c : {Case{"prod", "tidewell", "prod"}, Case{"", "./build/config_test", "test"},
                   Case{"", "tidewell.test", "test"}, Case{"", "tidewell", "dev"},
                   Case{"", "tidewell.tests", "dev"}}) {
      ConfigDir d;
      d.write("application-default.prod.yml", "kafka: {notifyTopic: prod}");
      d.write("application-default.test.yml", "kafka: {notifyTopic: test}");
      d.write("application-default.development.yml", "kafka: {notifyTopic: dev}");
      if (*c.settingsEnv) d.inputs.environment["SETTINGS_ENV"] = c.settingsEnv;
      d.inputs.programName = c.program;
      auto r = d.load();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->Kafka.NotifyTopic, c.topic) << c.program;
    }
  }
  {  // the example file only when neither of the others exists
    ConfigDir d;
    d.write("application-default.example.yml", "kafka:\n  notifyTopic: example\n");
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "example");
    EXPECT_EQ(d.out.str(),
              "Failed to find configuration ./config/application-default.yml, using example file "
              "./config/application-default.example.yml\n");
    d.write("application-default.development.yml", "tracknotifications: yes\n");
    c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "notify");
    EXPECT_TRUE(c->TrackNotifications);
  }
  {  // a directory does not count; a link to a regular file does
    ConfigDir d;
    fs::create_directories(d.path(kBase));
    EXPECT_TRUE(d.load());
    EXPECT_EQ(d.out.str(), "Failed to find configuration ./config/application-default.yml\n");
    fs::remove(d.path(kBase));
    d.write("real.yml", "kafka: {notifyTopic: linked}");
    fs::create_symlink(d.path("real.yml"), d.path(kBase));
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "linked");
  }
}

TEST(ConfigLoad, FileDecoding) {
  using Check = std::function<void(const ConfigRecord&)>;
  struct Case {
    const char* file;
    Check check;  // null: the file is an error
  };
  const Case cases[] = {
      {"", [](const ConfigRecord& c) { EXPECT_EQ(c.Kafka.NotifyTopic, "notify"); }},
      {"# only a comment\n", [](const ConfigRecord& c) { EXPECT_TRUE(c.Kafka.Enable); }},
      {"kafka:\n",
       [](const ConfigRecord& c) {
         EXPECT_FALSE(c.Kafka.Enable);
         EXPECT_EQ(c.Kafka.NotifyTopic, "");
         EXPECT_EQ(c.Kafka.CertifyTopic, "");
         EXPECT_EQ(c.SmsAPI.URL, "https://control.msg91.com/api/v2/sendsms");
       }},
      {"kafka: ~\nsmsapi: NULL\n",
       [](const ConfigRecord& c) {
         EXPECT_FALSE(c.Kafka.Enable);
         EXPECT_EQ(c.SmsAPI.URL, "");
       }},
      {"kafka:\n  notifyTopic: null\n  enable: Null\n",
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Kafka.NotifyTopic, "");
         EXPECT_FALSE(c.Kafka.Enable);
         EXPECT_EQ(c.Kafka.CertifyTopic, "certify");
       }},
      {"smsapi:\n  enable: no\n", [](const ConfigRecord& c) { EXPECT_FALSE(c.SmsAPI.Enable); }},
      {"smsapi: {enable: Yes}\nemailsmtp: {enable: ON}\ntracknotifications: y\nkafka: {enable: "
       "OFF}",
       [](const ConfigRecord& c) {
         EXPECT_TRUE(c.SmsAPI.Enable);
         EXPECT_TRUE(c.EmailSMTP.Enable);
         EXPECT_TRUE(c.TrackNotifications);
         EXPECT_FALSE(c.Kafka.Enable);
       }},
      {"smsAPI:\n  enable: yes\nKafka: {enable: false}\nother: {deep: [1, {x: y}]}\n",
       [](const ConfigRecord& c) {
         EXPECT_FALSE(c.SmsAPI.Enable);
         EXPECT_TRUE(c.Kafka.Enable);
       }},
      {"smsapi:\n  url: 123\n  authKey: 'yes'\n  requestTemplate: |\n    {\"to\": \"{{.n}}\"}\n"
       "  extra: [1]\nemailsmtp:\n  fromAddress: \"a@b.c\"\n  password: \"p: w\"\n"
       "  host: mail.test\n  port: 2525\nkeycloak: {pubkeypath: k.pub}\n",
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.SmsAPI.URL, "123");
         EXPECT_EQ(c.SmsAPI.AuthKey, "yes");
         EXPECT_EQ(c.SmsAPI.RequestTemplate, "{\"to\": \"{{.n}}\"}\n");
         EXPECT_EQ(c.EmailSMTP.FromAddress, "a@b.c");
         EXPECT_EQ(c.EmailSMTP.Password, "p: w");
         EXPECT_EQ(c.EmailSMTP.Host, "mail.test");
         EXPECT_EQ(c.EmailSMTP.Port, "2525");
         EXPECT_EQ(c.Keycloak.PubkeyPath, "k.pub");
       }},
      {"smsapi:\n  enable: 1\n", nullptr},
      {"smsapi:\n  enable: \"yes\"\n", nullptr},
      {"smsapi:\n  enable: enabled\n", nullptr},
      {"tracknotifications: [true]\n", nullptr},
      {"smsapi:\n  url: [a, b]\n", nullptr},
      {"smsapi:\n  url: {a: b}\n", nullptr},
      {"kafka: notify\n", nullptr},
      {"kafka: [a]\n", nullptr},
      {"- a\n- b\n", nullptr},
      {"just text\n", nullptr},
      {"kafka: {notifyTopic: [\n", nullptr},
      {"kafka:\n  notifyTopic: a\n bad indent: b\n", nullptr},
  };
  for (const auto& c : cases) {
    ConfigDir d;
    d.write(kBase, c.file);
    auto r = d.load();
    if (c.check == nullptr) {
      EXPECT_FALSE(r) << "accepted: " << c.file;
      continue;
    }
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    c.check(*r);
  }
}

TEST(ConfigLoad, ErrorStopsBeforeTheSecondFile) {
  ConfigDir d;
  d.write(kBase, "kafka: {enable: 1}");
  d.write("application-default.development.yml", "kafka: [");
  d.inputs.environment["SETTINGS_DEBUG_MODE"] = "true";
  ASSERT_FALSE(d.load());
  std::string out = d.out.str();
  EXPECT_NE(out.find("Loading configurations from file './config/application-default.yml'...\n"),
            std::string::npos);
  EXPECT_EQ(out.find("development.yml'..."), std::string::npos) << out;
  EXPECT_NE(
      out.find("\nFailed to load configuration from [./config/application-default.yml], got "),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nConfiguration:\n"), std::string::npos);
}

TEST(ConfigLoad, EnvironmentVariables) {
  using Env = std::map<std::string, std::string>;
  using Check = std::function<void(const ConfigRecord&)>;
  struct Case {
    Env env;
    Check check;
  };
  const Case cases[] = {
      {{{"ENABLE_SMS", "no"}, {"ENABLE_EMAIL", "off"}, {"TRACK_NOTIFICATIONS", "1"}},
       [](const ConfigRecord& c) {
         EXPECT_TRUE(c.SmsAPI.Enable);
         EXPECT_TRUE(c.EmailSMTP.Enable);
         EXPECT_TRUE(c.TrackNotifications);
       }},
      {{{"KAFKA_ENABLED", "FaLsE"}}, [](const ConfigRecord& c) { EXPECT_FALSE(c.Kafka.Enable); }},
      {{{"KAFKA_ENABLED", "F"}}, [](const ConfigRecord& c) { EXPECT_FALSE(c.Kafka.Enable); }},
      {{{"KAFKA_ENABLED", "0"}}, [](const ConfigRecord& c) { EXPECT_FALSE(c.Kafka.Enable); }},
      {{{"KAFKA_ENABLED", ""}}, [](const ConfigRecord& c) { EXPECT_TRUE(c.Kafka.Enable); }},
      {{{"KAFKA_BOOTSTRAP_SERVERS", " h:9092 "},
        {"SMS_URL", "http://127.0.0.1:1/x"},
        {"SMS_AUTH_KEY", "k"},
        {"SMS_REQUEST_TEMPLATE", "{}"},
        {"SENDER_EMAIL", "me@example.com"},
        {"SENDER_PASSWORD", "pw"},
        {"SMTP_HOST", "127.0.0.1"},
        {"SMTP_PORT", "2525"}},
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Kafka.BootstrapServers, " h:9092 ");
         EXPECT_EQ(c.SmsAPI.URL, "http://127.0.0.1:1/x");
         EXPECT_EQ(c.SmsAPI.AuthKey, "k");
         EXPECT_EQ(c.SmsAPI.RequestTemplate, "{}");
         EXPECT_EQ(c.EmailSMTP.FromAddress, "me@example.com");
         EXPECT_EQ(c.EmailSMTP.Password, "pw");
         EXPECT_EQ(c.EmailSMTP.Host, "127.0.0.1");
         EXPECT_EQ(c.EmailSMTP.Port, "2525");
       }},
      // derived names: declared spelling first, then upper case
      {{{"Settings_Kafka_NotifyTopic", "mixed"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "upper"},
        {"SETTINGS_KAFKA_CERTIFYTOPIC", "c"},
        {"Settings_Keycloak_PubkeyPath", "k"}},
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Kafka.NotifyTopic, "mixed");
         EXPECT_EQ(c.Kafka.CertifyTopic, "c");
         EXPECT_EQ(c.Keycloak.PubkeyPath, "k");
       }},
      {{{"Settings_Kafka_NotifyTopic", ""}, {"SETTINGS_KAFKA_NOTIFYTOPIC", "upper"}},
       [](const ConfigRecord& c) { EXPECT_EQ(c.Kafka.NotifyTopic, "upper"); }},
      // a field variable beats its group variable
      {{{"SETTINGS_KAFKA", "{notifyTopic: group, enable: false, certifyTopic: g}"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "field"}},
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Kafka.NotifyTopic, "field");
         EXPECT_EQ(c.Kafka.CertifyTopic, "g");
         EXPECT_FALSE(c.Kafka.Enable);
       }},
      {{{"Settings_SmsAPI", "url: http://127.0.0.1/\nenable: true\n"}},
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.SmsAPI.URL, "http://127.0.0.1/");
         EXPECT_TRUE(c.SmsAPI.Enable);
       }},
      {{{"SETTINGS_ENV_PREFIX", "-"},
        {"KAFKA_NOTIFYTOPIC", "bare"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "ignored"},
        {"KAFKA", "{certifyTopic: g}"}},
       [](const ConfigRecord& c) {
         EXPECT_EQ(c.Kafka.NotifyTopic, "bare");
         EXPECT_EQ(c.Kafka.CertifyTopic, "g");
       }},
      {{{"SETTINGS_ENV_PREFIX", "App"},
        {"APP_KAFKA_NOTIFYTOPIC", "app"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "ignored"}},
       [](const ConfigRecord& c) { EXPECT_EQ(c.Kafka.NotifyTopic, "app"); }},
      {{{"SETTINGS_KAFKA", "[a, b]"}}, nullptr},
      {{{"SETTINGS_KAFKA", "{enable: 1}"}}, nullptr},
      {{{"SETTINGS_EMAILSMTP", "{host: ["}}, nullptr},
      {{{"SETTINGS_KEYCLOAK", "text"}}, nullptr},
  };
  for (const auto& c : cases) {
    ConfigDir d;
    d.write(kBase, "kafka:\n  notifyTopic: file\n");
    d.inputs.environment = c.env;
    auto r = d.load();
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    if (c.check == nullptr) {
      EXPECT_FALSE(r) << "accepted: " << vars;
      continue;
    }
    ASSERT_TRUE(r) << vars << ": " << r.error();
    c.check(*r);
  }
}

// One case of a table: the file text (none when empty) and the variables, loaded silently.
struct CaseLoad {
  std::expected<ConfigRecord, Error> result;
  std::string out;    // the loader's messages
  std::string label;  // names the case in failure messages
};

CaseLoad loadCase(const std::string& file, const std::map<std::string, std::string>& env) {
  ConfigDir d;
  if (!file.empty()) d.write(kBase, file);
  d.inputs.environment = env;
  d.inputs.environment["SETTINGS_SILENT_MODE"] = "1";
  CaseLoad loaded{d.load(), "", file};
  loaded.out = d.out.str();
  for (const auto& [k, v] : env) loaded.label += " " + k + "=" + v;
  return loaded;
}

// kafka.maxInFlight: a whole number of at least 1 from a file, a group variable or its own
// variable; anything else stops the load with a message that names the setting, shown even
// without debug output.
TEST(ConfigLoad, MaxInFlightTakesWholeNumbersOfAtLeastOne) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    int want;  // 0: the load fails
  };
  const Case cases[] = {
      {"", {}, 1},
      {"kafka:\n  maxInFlight: 64\n", {}, 64},
      {"kafka:\n  maxInFlight: '8'\n", {}, 8},
      {"kafka:\n  maxInFlight: 64\n", {{"KAFKA_MAX_IN_FLIGHT", "256"}}, 256},
      {"kafka:\n  maxInFlight: 64\n", {{"KAFKA_MAX_IN_FLIGHT", ""}}, 64},
      {"", {{"SETTINGS_KAFKA", "{maxInFlight: 16}"}}, 16},
      {"", {{"SETTINGS_KAFKA", "{maxInFlight: 16}"}, {"KAFKA_MAX_IN_FLIGHT", "2"}}, 2},
      {"kafka:\n  maxInFlight: 64\n  enable: yes\nkafka2: x\n", {}, 64},
      {"kafka:\n  maxInFlight:\n", {}, 1},  // empty: back to one at a time
      {"kafka:\n", {}, 1},                  // an emptied group too
      {"kafka:\n  maxInFlight: 0\n", {}, 0},
      {"kafka:\n  maxInFlight: -3\n", {}, 0},
      {"kafka:\n  maxInFlight: 1.5\n", {}, 0},
      {"kafka:\n  maxInFlight: many\n", {}, 0},
      {"kafka:\n  maxInFlight: 99999999999\n", {}, 0},
      {"kafka:\n  maxInFlight: [4]\n", {}, 0},
      {"", {{"KAFKA_MAX_IN_FLIGHT", "0"}}, 0},
      {"", {{"KAFKA_MAX_IN_FLIGHT", " 4"}}, 0},
      {"", {{"KAFKA_MAX_IN_FLIGHT", "4x"}}, 0},
      {"", {{"SETTINGS_KAFKA", "{maxInFlight: no}"}}, 0},
  };
  for (const auto& c : cases) {
    auto [r, out, label] = loadCase(c.file, c.env);
    if (c.want == 0) {
      EXPECT_FALSE(r) << "accepted: " << label;
      EXPECT_NE(out.find("kafka.maxInFlight (KAFKA_MAX_IN_FLIGHT)"), std::string::npos)
          << label << ": " << out;
      EXPECT_NE(out.find("whole number of at least 1"), std::string::npos) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(r->Kafka.MaxInFlight, c.want) << label;
    EXPECT_EQ(out, "") << label;
  }
}

// The delivery retry settings: a count of at least 0 and two durations as the command line
// writes them, from a file, the group variable or their own variables; a refused value
// stops the load with a message that names the setting.
TEST(ConfigLoad, DeliveryRetrySettings) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    bool ok;
    int retries = 0;
    std::chrono::nanoseconds backoff = seconds(1);
    std::chrono::nanoseconds max = seconds(30);
    std::string refused = "";  // the setting named when the load fails
  };
  const Case cases[] = {
      {"", {}, true},
      {"delivery:\n  retries: 3\n  retryBackoff: 500ms\n  retryBackoffMax: 1m30s\n", {}, true, 3,
       milliseconds(500), seconds(90)},
      {"delivery:\n  retries: 3\n", {{"DELIVERY_RETRIES", "5"}}, true, 5},
      {"", {{"DELIVERY_RETRY_BACKOFF", "250ms"}, {"DELIVERY_RETRY_BACKOFF_MAX", "2s"}}, true, 0,
       milliseconds(250), seconds(2)},
      {"", {{"SETTINGS_DELIVERY", "{retries: 2, retryBackoff: 0}"}}, true, 2, seconds(0)},
      {"delivery:\n  retries: 4\n  retryBackoff: 2s\n", {}, true, 4, seconds(2)},
      {"delivery:\n", {}, true},  // an emptied group is back at its defaults
      {"delivery:\n  retries: -1\n", {}, false, 0, {}, {}, "delivery.retries (DELIVERY_RETRIES)"},
      {"", {{"DELIVERY_RETRIES", "two"}}, false, 0, {}, {}, "delivery.retries (DELIVERY_RETRIES)"},
      {"delivery:\n  retryBackoff: 5\n", {}, false, 0, {}, {},
       "delivery.retryBackoff (DELIVERY_RETRY_BACKOFF)"},
      {"", {{"DELIVERY_RETRY_BACKOFF", "-1s"}}, false, 0, {}, {},
       "delivery.retryBackoff (DELIVERY_RETRY_BACKOFF)"},
      {"delivery:\n  retryBackoffMax: [1s]\n", {}, false, 0, {}, {},
       "delivery.retryBackoffMax (DELIVERY_RETRY_BACKOFF_MAX)"},
  };
  for (const auto& c : cases) {
    auto [r, out, label] = loadCase(c.file, c.env);
    if (!c.ok) {
      EXPECT_FALSE(r) << "accepted: " << label;
      EXPECT_NE(out.find("Invalid value "), std::string::npos) << label << out;
      EXPECT_NE(out.find(c.refused), std::string::npos) << label << ": " << out;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(r->Delivery.Retries, c.retries) << label;
    EXPECT_EQ(r->Delivery.RetryBackoff, c.backoff) << label;
    EXPECT_EQ(r->Delivery.RetryBackoffMax, c.max) << label;
    EXPECT_EQ(out, "") << label;
  }
}

TEST(ConfigLoad, DeadLetterTopicIsATextOffByDefault) {
  ConfigDir d;
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "");
  d.write(kBase, "kafka:\n  deadLetterTopic: notify-dlq\n");
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "notify-dlq");
  d.inputs.environment["KAFKA_DEAD_LETTER_TOPIC"] = "other";
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "other");
}

TEST(ConfigLoad, DebugDumpShowsTheRetryDurations) {
  ConfigDir d;
  d.inputs.environment = {{"SETTINGS_DEBUG_MODE", "1"}, {"DELIVERY_RETRY_BACKOFF", "1500ms"}};
  ASSERT_TRUE(d.load());
  EXPECT_NE(d.out.str().find("  Delivery:\n    Retries: 0\n    RetryBackoff: 1.5s\n"
                             "    RetryBackoffMax: 30s\n"),
            std::string::npos)
      << d.out.str();
}

TEST(ConfigLoad, FileFlagWordsDifferFromVariableWords) {
  ConfigDir d;
  d.write(kBase, "smsapi:\n  enable: no\n");
  d.inputs.environment["ENABLE_SMS"] = "no";
  auto c = d.load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SmsAPI.Enable);  // any variable value but 0/f/false means true
}

TEST(ConfigLoad, DebugAndVerboseOutputMaskSecrets) {
  for (const char* mode : {"SETTINGS_DEBUG_MODE", "SETTINGS_VERBOSE_MODE"}) {
    ConfigDir d;
    d.write(kBase, "smsapi:\n  authKey: file-secret-1\n");
    d.inputs.environment = {
        {mode, "1"}, {"SENDER_PASSWORD", "env-secret-2"}, {"SETTINGS_KAFKA_NOTIFYTOPIC", "t"}};
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->SmsAPI.AuthKey, "file-secret-1");
    std::string out = d.out.str();
    EXPECT_EQ(out.rfind("Current environment: 'development'\n", 0), 0u) << out;
    EXPECT_NE(out.find("Loading configurations from file './config/application-default.yml'...\n"),
              std::string::npos);
    EXPECT_NE(out.find("SETTINGS_KAFKA_NOTIFYTOPIC"), std::string::npos);
    EXPECT_NE(out.find("\nConfiguration:\n"), std::string::npos);
    EXPECT_NE(out.find("NotifyTopic: \"t\""), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    // Only verbose output lists the candidate names of fields that no variable sets.
    bool listsCandidates = out.find("SETTINGS_KAFKA_CERTIFIEDTOPIC") != std::string::npos;
    EXPECT_EQ(listsCandidates, std::string(mode) == "SETTINGS_VERBOSE_MODE") << out;
  }
}

// Random files are the fuzz target fuzz/config_loader.cpp; these are the shapes it is unlikely
// to build by itself.
TEST(ConfigLoad, HostileFilesAreErrors) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"binary", std::string("\x00\xff\xfe kafka: \x01", 12)},
      {"deep nesting", std::string(100000, '[')},
      {"deep mappings",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(i, ' ') + "k:\n";
         return s;
       }()},
      {"huge unknown list", "other:\n" +
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 200000; ++i) s += "  - item\n";
                                  return s;
                                }() +
                                "kafka: text\n"},
  };
  for (const auto& c : cases) {
    ConfigDir d;
    d.write(kBase, c.file);
    EXPECT_FALSE(d.load()) << c.name;
  }
}

TEST(ConfigExample, DocumentsEveryKeyWithItsDefault) {
  const fs::path example = fs::path(TIDEWELL_SOURCE_DIR) / "config/application-default.example.yml";
  YAML::Node doc = YAML::LoadFile(example.string());
  const std::map<std::string, std::vector<std::string>> keys = {
      {"keycloak", {"pubkeypath"}},
      {"kafka",
       {"bootstrapServers", "certifyTopic", "certifiedTopic", "notifyTopic", "enable",
        "maxInFlight", "deadLetterTopic", "keyIsIdempotencyKey"}},
      {"smsapi", {"url", "authKey", "enable", "requestTemplate"}},
      {"emailsmtp", {"fromAddress", "password", "enable", "host", "port"}},
      {"delivery", {"retries", "retryBackoff", "retryBackoffMax"}},
      {"metrics", {"listen"}},
      {"idempotency",
       {"enable", "window", "maxKeys", "redis", "redisPassword", "onStoreError"}},
  };
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), keys.size() + 1);
  EXPECT_TRUE(doc["tracknotifications"].IsScalar());
  for (const auto& [group, fields] : keys) {
    ASSERT_TRUE(doc[group].IsMap()) << group;
    EXPECT_EQ(doc[group].size(), fields.size()) << group;
    for (const auto& field : fields)
      EXPECT_TRUE(doc[group][field].IsScalar()) << group << "." << field;
  }

  ConfigDir plain, withExample;
  withExample.write("application-default.example.yml", [&] {
    std::ifstream in(example);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }());
  auto a = plain.load();
  auto b = withExample.load();
  ASSERT_TRUE(a && b) << MessageOf(b);
  EXPECT_NE(withExample.out.str().find("using example file"), std::string::npos);
  EXPECT_EQ(a->Keycloak.PubkeyPath, b->Keycloak.PubkeyPath);
  EXPECT_EQ(a->Kafka.BootstrapServers, b->Kafka.BootstrapServers);
  EXPECT_EQ(a->Kafka.CertifyTopic, b->Kafka.CertifyTopic);
  EXPECT_EQ(a->Kafka.CertifiedTopic, b->Kafka.CertifiedTopic);
  EXPECT_EQ(a->Kafka.NotifyTopic, b->Kafka.NotifyTopic);
  EXPECT_EQ(a->Kafka.Enable, b->Kafka.Enable);
  EXPECT_EQ(a->Kafka.MaxInFlight, b->Kafka.MaxInFlight);
  EXPECT_EQ(a->SmsAPI.URL, b->SmsAPI.URL);
  EXPECT_EQ(a->SmsAPI.AuthKey, b->SmsAPI.AuthKey);
  EXPECT_EQ(a->SmsAPI.Enable, b->SmsAPI.Enable);
  EXPECT_EQ(a->SmsAPI.RequestTemplate, b->SmsAPI.RequestTemplate);
  EXPECT_EQ(a->EmailSMTP.FromAddress, b->EmailSMTP.FromAddress);
  EXPECT_EQ(a->EmailSMTP.Password, b->EmailSMTP.Password);
  EXPECT_EQ(a->EmailSMTP.Enable, b->EmailSMTP.Enable);
  EXPECT_EQ(a->EmailSMTP.Host, b->EmailSMTP.Host);
  EXPECT_EQ(a->EmailSMTP.Port, b->EmailSMTP.Port);
  EXPECT_EQ(a->TrackNotifications, b->TrackNotifications);
  EXPECT_EQ(a->Metrics.Listen, b->Metrics.Listen);
  EXPECT_EQ(a->Kafka.KeyIsIdempotencyKey, b->Kafka.KeyIsIdempotencyKey);
  EXPECT_EQ(a->Idempotency.Enable, b->Idempotency.Enable);
  EXPECT_EQ(a->Idempotency.Window, b->Idempotency.Window);
  EXPECT_EQ(a->Idempotency.MaxKeys, b->Idempotency.MaxKeys);
  EXPECT_EQ(a->Idempotency.Redis, b->Idempotency.Redis);
  EXPECT_EQ(a->Idempotency.OnStoreError, b->Idempotency.OnStoreError);
}

TEST(ConfigMetrics, ListenFromFileGroupVariableAndVariable) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::string listen;
  };
  const Case cases[] = {
      {"default", "", {}, ""},
      {"file", "metrics:\n  listen: 127.0.0.1:9464\n", {}, "127.0.0.1:9464"},
      {"variable beats file",
       "metrics:\n  listen: 127.0.0.1:9464\n",
       {{"METRICS_LISTEN", ":1"}},
       ":1"},
      {"group variable", "", {{"SETTINGS_METRICS", "{listen: '[::1]:2'}"}}, "[::1]:2"},
      {"empty group in file", "metrics:\n", {}, ""},
      {"other capitals are another key", "Metrics:\n  listen: :3\n", {}, ""},
  };
  for (const auto& c : cases) {
    ConfigDir d;
    if (!c.file.empty()) d.write("application-default.yml", c.file);
    d.inputs.environment = c.env;
    auto loaded = d.load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->Metrics.Listen, c.listen) << c.name;
  }
}

TEST(ConfigIdempotency, DefaultsFilesAndVariables) {
  ConfigDir plain;
  auto defaults = plain.load();
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_FALSE(defaults->Idempotency.Enable);
  EXPECT_EQ(defaults->Idempotency.Window, std::chrono::hours(24));
  EXPECT_EQ(defaults->Idempotency.MaxKeys, 1'000'000);
  EXPECT_EQ(defaults->Idempotency.Redis, "");
  EXPECT_EQ(defaults->Idempotency.OnStoreError, "refuse");
  EXPECT_FALSE(defaults->Kafka.KeyIsIdempotencyKey);

  ConfigDir set;
  set.write("application-default.yml",
            "idempotency:\n  enable: yes\n  window: 10m\n  maxKeys: 5\n"
            "  redis: redis://r:6379/2\n");
  set.inputs.environment = {{"IDEMPOTENCY_WINDOW", "90s"},
                            {"IDEMPOTENCY_REDIS_PASSWORD", "pw"},
                            {"IDEMPOTENCY_ON_STORE_ERROR", "deliver"},
                            {"KAFKA_KEY_IS_IDEMPOTENCY_KEY", "true"}};
  auto loaded = set.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->Idempotency.Enable);
  EXPECT_EQ(loaded->Idempotency.Window, std::chrono::seconds(90));
  EXPECT_EQ(loaded->Idempotency.MaxKeys, 5);
  EXPECT_EQ(loaded->Idempotency.Redis, "redis://r:6379/2");
  EXPECT_EQ(loaded->Idempotency.RedisPassword, "pw");
  EXPECT_EQ(loaded->Idempotency.OnStoreError, "deliver");
  EXPECT_TRUE(loaded->Kafka.KeyIsIdempotencyKey);

  for (auto [name, value] : {std::pair{"IDEMPOTENCY_MAX_KEYS", "0"},
                             std::pair{"IDEMPOTENCY_WINDOW", "-1s"},
                             std::pair{"IDEMPOTENCY_WINDOW", "a day"}}) {
    ConfigDir refused;
    refused.inputs.environment = {{name, value}};
    EXPECT_FALSE(refused.load()) << name << "=" << value;
  }
}

}  // namespace
}  // namespace tidewell::config
