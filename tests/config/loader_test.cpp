#include "config/loader.hpp"
#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "config/peer_lists.hpp"

namespace tidewell::config {
namespace {

namespace fs = std::filesystem;

// A private working directory with an optional config/ folder, and the loader's inputs.
class ConfigDir {
 public:
  // Points inputs.out at the member stream, so each load's messages land in out. The stream cannot
  // be copied, which makes ConfigDir uncopyable too and keeps that pointer valid for the object's
  // whole life.
  ConfigDir() {
    // mkdtemp replaces the six X's in place, so it needs a named, writable string rather than a
    // temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "tw-config-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    inputs.workingDirectory = dir_;
    // Ends in neither "_test" nor ".test", so a load picks the development file unless a case sets
    // SETTINGS_ENV or another program name.
    inputs.programName = "/usr/bin/tidewell";
    inputs.out = &out;
  }
  ~ConfigDir() {
    // With the error_code overload a failed removal is reported in ec instead of thrown; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates config/ on the first call, so a ConfigDir that is never written to has no such folder
  // at all. Writing the same name again replaces the old text.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "config");
    // The temporary stream is flushed and closed at the end of this statement, so the next load
    // sees the complete file.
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

// Finding no file is reported but is no error: the record holds the built-in defaults. The message
// gives the path relative to the working directory, so the expected text does not depend on the
// random directory name.
TEST(ConfigLoad, DefaultsWithoutFilesOrVariables) {
  ConfigDir d;
  auto c = d.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Keycloak.PubkeyPath, "config/local_rsa.pub");
  EXPECT_EQ(c->Kafka.BootstrapServers, "");
  EXPECT_EQ(c->Kafka.CertifyTopic, "certify");
  EXPECT_EQ(c->Kafka.CertifiedTopic, "certified");
  EXPECT_EQ(c->Kafka.NotifyTopic, "notify");
  // Of the flags checked here this is the one that starts out true, which is why later cases use
  // it to tell an emptied group from an absent one.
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

  // Silent mode drops the missing-file message; the load itself still succeeds.
  d.inputs.environment["SETTINGS_SILENT_MODE"] = "1";
  ASSERT_TRUE(d.load());
  EXPECT_EQ(d.out.str(), "");
}

TEST(ConfigLoad, FileChoice) {
  {  // the environment file overrides the base file key by key
    ConfigDir d;
    d.write(kBase, "kafka:\n  notifyTopic: base\n  certifyTopic: base-only\n");
    d.write("application-default.development.yml", "kafka:\n  notifyTopic: dev\n");
    // Sets a key that the other two files leave out, so an empty BootstrapServers below shows that
    // the example file was not read.
    d.write("application-default.example.yml", "kafka:\n  bootstrapServers: example\n");
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "dev");
    EXPECT_EQ(c->Kafka.CertifyTopic, "base-only");
    EXPECT_EQ(c->Kafka.BootstrapServers, "");
    EXPECT_EQ(d.out.str(), "");
  }
  {  // the environment's name: the variable, then the program name, then "development"
    // An empty settingsEnv means that the variable is not set; topic tells which of the three
    // files won.
    struct Case {
      const char* settingsEnv;
      const char* program;
      const char* topic;
    };
    // Both the "_test" and the ".test" ending select the test file, also behind a directory path.
    // "tidewell.tests" has neither ending and falls through to development.
    for (auto c : {Case{"prod", "tidewell", "prod"}, Case{"", "./build/config_test", "test"},
                   Case{"", "tidewell.test", "test"}, Case{"", "tidewell", "dev"},
                   Case{"", "tidewell.tests", "dev"}}) {
      ConfigDir d;
      d.write("application-default.prod.yml", "kafka: {notifyTopic: prod}");
      d.write("application-default.test.yml", "kafka: {notifyTopic: test}");
      d.write("application-default.development.yml", "kafka: {notifyTopic: dev}");
      // Looks at the first character: an empty string adds no entry to the map, rather than an
      // entry with an empty value.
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
    // The example file is still there, yet NotifyTopic returns to the built-in "notify": once the
    // environment file exists, nothing from the example is merged in.
    d.write("application-default.development.yml", "tracknotifications: yes\n");
    c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "notify");
    EXPECT_TRUE(c->TrackNotifications);
  }
  {  // a directory does not count; a link to a regular file does
    ConfigDir d;
    // A directory takes the base file's name, and the load goes on as if no file were there.
    fs::create_directories(d.path(kBase));
    EXPECT_TRUE(d.load());
    EXPECT_EQ(d.out.str(), "Failed to find configuration ./config/application-default.yml\n");
    // The name must be free again before the link can be created; remove works here because the
    // directory is empty.
    fs::remove(d.path(kBase));
    d.write("real.yml", "kafka: {notifyTopic: linked}");
    fs::create_symlink(d.path("real.yml"), d.path(kBase));
    auto c = d.load();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Kafka.NotifyTopic, "linked");
  }
}

// Pins how YAML values become fields. An absent key keeps its default, while a null one empties
// the field or, for these groups, all the fields checked. Flags take only unquoted words such as
// yes, no, ON or y; text fields take any scalar but no list or mapping.
TEST(ConfigLoad, FileDecoding) {
  using Check = std::function<void(const ConfigRecord&)>;
  struct Case {
    const char* file;
    Check check;  // null: the file is an error
  };
  // Rows with a check come first, rows that must fail after them. The failing ones cover flags of
  // the wrong kind, lists or mappings where text belongs, groups that are not mappings, documents
  // that are not mappings, and broken syntax.
  const Case cases[] = {
      {"", [](const ConfigRecord& c) { EXPECT_EQ(c.Kafka.NotifyTopic, "notify"); }},
      {"# only a comment\n", [](const ConfigRecord& c) { EXPECT_TRUE(c.Kafka.Enable); }},
      {"kafka:\n",
       [](const ConfigRecord& c) {
         // "kafka:" without a value is a null group, not an absent one: Enable drops from its
         // default true to false and the topics from their defaults to empty. The smsapi group,
         // absent from the file, keeps its URL.
         EXPECT_FALSE(c.Kafka.Enable);
         EXPECT_EQ(c.Kafka.NotifyTopic, "");
         EXPECT_EQ(c.Kafka.CertifyTopic, "");
         EXPECT_EQ(c.SmsAPI.URL, "https://control.msg91.com/api/v2/sendsms");
       }},
      {"kafka: ~\nsmsapi: NULL\n",
       [](const ConfigRecord& c) {
         // "~" and "NULL" count as null just like a missing value.
         EXPECT_FALSE(c.Kafka.Enable);
         EXPECT_EQ(c.SmsAPI.URL, "");
       }},
      {"kafka:\n  notifyTopic: null\n  enable: Null\n",
       [](const ConfigRecord& c) {
         // A null field empties only itself; CertifyTopic, absent from the same group, keeps its
         // default.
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
         // Keys are case-sensitive: "smsAPI" and "Kafka" are unknown here and ignored, like the
         // nested "other". Both flags therefore keep their defaults, false and true, instead of
         // the values written in the file.
         EXPECT_FALSE(c.SmsAPI.Enable);
         EXPECT_TRUE(c.Kafka.Enable);
       }},
      {"smsapi:\n  url: 123\n  authKey: 'yes'\n  requestTemplate: |\n    {\"to\": \"{{.n}}\"}\n"
       "  extra: [1]\nemailsmtp:\n  fromAddress: \"a@b.c\"\n  password: \"p: w\"\n"
       "  host: mail.test\n  port: 2525\nkeycloak: {pubkeypath: k.pub}\n",
       [](const ConfigRecord& c) {
         // Text fields keep the scalar as written, so the unquoted 123 and 2525 become strings and
         // 'yes' is not taken for a flag. The unknown key extra is skipped even though it holds a
         // list.
         EXPECT_EQ(c.SmsAPI.URL, "123");
         EXPECT_EQ(c.SmsAPI.AuthKey, "yes");
         // A "|" block loses its indentation but keeps its final line break, hence the "\n" at the
         // end.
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
    // A std::function made from nullptr compares equal to nullptr. The continue is needed because
    // a failed load has no record to hand to a check.
    if (c.check == nullptr) {
      EXPECT_FALSE(r) << "accepted: " << c.file;
      continue;
    }
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    c.check(*r);
  }
}

// Both files are bad: the base file by its flag value, the development file by its syntax. Only
// the base file may show up in the messages, which proves that the load stopped there.
TEST(ConfigLoad, ErrorStopsBeforeTheSecondFile) {
  ConfigDir d;
  d.write(kBase, "kafka: {enable: 1}");
  d.write("application-default.development.yml", "kafka: [");
  // The "Loading configurations" lines and the final dump appear only with debug or verbose
  // output, so without this there would be nothing to search.
  d.inputs.environment["SETTINGS_DEBUG_MODE"] = "true";
  ASSERT_FALSE(d.load());
  std::string out = d.out.str();
  EXPECT_NE(out.find("Loading configurations from file './config/application-default.yml'...\n"),
            std::string::npos);
  // Looks for the end of the loading line that the second file would have produced.
  EXPECT_EQ(out.find("development.yml'..."), std::string::npos) << out;
  EXPECT_NE(
      out.find("\nFailed to load configuration from [./config/application-default.yml], got "),
      std::string::npos)
      << out;
  // The dump is printed even though the load failed.
  EXPECT_NE(out.find("\nConfiguration:\n"), std::string::npos);
}

// Covers fixed names such as KAFKA_ENABLED, names derived from the prefix, group and field, and
// group variables that hold a YAML mapping. An empty variable counts as unset wherever it is tried
// here.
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
         // Variables do not use the YAML flag words: "no" and "off" are neither 0, f nor false, so
         // they switch the flags on. The false words are matched in any mix of capitals, as
         // "FaLsE" shows.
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
         // Text variables are taken as they are, with the blanks around them.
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
         // Both spellings of the NotifyTopic variable are set and the declared one wins.
         // CertifyTopic is set only in upper case and is still found. In the next case the
         // declared spelling is empty, so the search moves on to the upper-case one.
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
         // The group variable sets three fields, and the field variable then replaces just one of
         // them.
         EXPECT_EQ(c.Kafka.NotifyTopic, "field");
         EXPECT_EQ(c.Kafka.CertifyTopic, "g");
         EXPECT_FALSE(c.Kafka.Enable);
       }},
      {{{"Settings_SmsAPI", "url: http://127.0.0.1/\nenable: true\n"}},
       [](const ConfigRecord& c) {
         // A group variable may hold block-style YAML as well as the braces form.
         EXPECT_EQ(c.SmsAPI.URL, "http://127.0.0.1/");
         EXPECT_TRUE(c.SmsAPI.Enable);
       }},
      {{{"SETTINGS_ENV_PREFIX", "-"},
        {"KAFKA_NOTIFYTOPIC", "bare"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "ignored"},
        {"KAFKA", "{certifyTopic: g}"}},
       [](const ConfigRecord& c) {
         // The prefix "-" means no prefix at all: KAFKA_NOTIFYTOPIC and the group name KAFKA are
         // read, while the SETTINGS_ spelling is ignored. Another prefix, such as "App" in the
         // next case, takes the place of SETTINGS and is also tried in upper case.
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
    // Gives NotifyTopic a value that no check expects, so each check of that field also shows a
    // variable beating the file.
    d.write(kBase, "kafka:\n  notifyTopic: file\n");
    d.inputs.environment = c.env;
    auto r = d.load();
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    // The rows that must fail hold a group variable that is a list, has a bad flag, is broken YAML
    // or is plain text: the value is held to the same rules as a group in a file.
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

// Runs one table row in a directory of its own, which is gone again on return; the result
// therefore carries the record, the messages and a label with it.
CaseLoad loadCase(const std::string& file, const std::map<std::string, std::string>& env) {
  ConfigDir d;
  if (!file.empty()) d.write(kBase, file);
  d.inputs.environment = env;
  // Set after the row's own variables, so it applies to every row. It hides the missing-file
  // message, which lets callers demand empty output on success, while the message about a refused
  // value still comes through.
  d.inputs.environment["SETTINGS_SILENT_MODE"] = "1";
  CaseLoad loaded{d.load(), "", file};
  // Has to be read after load(), which clears the stream and then fills it.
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
  // The variable beats the file (64, then 256 gives 256), an empty variable leaves the file's 64,
  // and the own variable beats the group variable (16, then 2 gives 2). A quoted '8' is accepted,
  // unlike a quoted flag. Among the refused values, 99999999999 does not fit a 32-bit int, and "
  // 4" and "4x" show that blanks and trailing text are not skipped.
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
      // The message has to give both the file key and the variable, whichever of the two held the
      // bad value.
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

// The bound of the sent-message log (a top-level count of at least 1) and the intake's
// recovery time (a duration, 0 for never), from a file or their variables.
TEST(ConfigLoad, TrackingBoundAndRecoverySettings) {
  using std::chrono::seconds;
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    bool ok;
    int trackMax = 10000;
    std::chrono::nanoseconds recoverAfter = seconds(60);
  };
  const Case cases[] = {
      {"", {}, true},
      {"trackNotificationsMax: 50\nkafka:\n  recoverAfter: 2m\n", {}, true, 50, seconds(120)},
      {"trackNotificationsMax: 50\n", {{"TRACK_NOTIFICATIONS_MAX", "7"}}, true, 7},
      {"", {{"KAFKA_RECOVER_AFTER", "0s"}}, true, 10000, seconds(0)},
      {"", {{"SETTINGS_KAFKA", "{recoverAfter: 5s}"}}, true, 10000, seconds(5)},
      {"", {{"TRACK_NOTIFICATIONS_MAX", "0"}}, false},
      {"trackNotificationsMax: lots\n", {}, false},
      {"", {{"KAFKA_RECOVER_AFTER", "-1s"}}, false},
  };
  for (const auto& c : cases) {
    auto [r, out, label] = loadCase(c.file, c.env);
    if (!c.ok) {
      EXPECT_FALSE(r) << "accepted: " << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(r->TrackNotificationsMax, c.trackMax) << label;
    EXPECT_EQ(r->Kafka.RecoverAfter, c.recoverAfter) << label;
  }
}

// The delivery retry settings: a count of at least 0 and two durations as the command line
// writes them, from a file, the group variable or their own variables; a refused value
// stops the load with a message that names the setting.
TEST(ConfigLoad, DeliveryRetrySettings) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The member initializers are the settings' defaults, so a row lists only what it changes: {"",
  // {}, true} expects 0 retries, 1 s and 30 s. Because refused comes last, failing rows must fill
  // the places before it with 0, {} and {}.
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    bool ok;
    int retries = 0;
    std::chrono::nanoseconds backoff = seconds(1);
    std::chrono::nanoseconds max = seconds(30);
    std::string refused = "";  // the setting named when the load fails
  };
  // Durations need a unit: "1m30s" gives 90 s and "500ms" half a second, while a plain 5 is
  // refused. A plain 0 is the exception and gives a zero backoff. Negative counts and durations
  // are refused, as is a list.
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
      // The setting's name is checked as well, so a row cannot pass because some other setting was
      // refused.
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

// The further peers and the breaker and pacing settings: lists from a file (an entry keeps
// what it leaves out absent, so it takes the primary's) or comma-separated variables that
// beat the file; refused values name the setting, even without debug output.
TEST(ConfigLoad, FailoverSettings) {
  using std::chrono::seconds;
  using Gateways = std::vector<SmsGateway>;
  using Servers = std::vector<SmtpServer>;
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string refused = "";  // non-empty: the load fails naming this
    Gateways gateways = {};
    Servers servers = {};
    std::string rate = "";
    std::chrono::nanoseconds rateWait = seconds(5);
    int breakerFailures = 0;
    std::chrono::nanoseconds cooldown = seconds(30);
  };
  const Case cases[] = {
      {"", {}},
      {"smsapi:\n  fallbacks:\n    - url: http://b:8080/send\n      authKey: kb\n"
       "      rateLimit: 10/s\n    - {url: 'http://c/send', requestTemplate: '{}'}\n"
       "  rateLimit: 50/s\n  rateWait: 2s\n"
       "emailsmtp:\n  fallbacks:\n    - {host: mx2, port: 2525}\n"
       "delivery:\n  breakerFailures: 5\n  breakerCooldown: 1m\n",
       {},
       "",
       {{"http://b:8080/send", "kb", std::nullopt, "10/s"},
        {"http://c/send", std::nullopt, "{}", ""}},
       {{"mx2", "2525"}},
       "50/s",
       seconds(2),
       5,
       seconds(60)},
      {"smsapi:\n  fallbacks:\n    - url: http://b/\n",
       {{"SMS_FALLBACK_URLS", "http://x/a, https://y:8443/b"},
        {"SMTP_FALLBACK_SERVERS", "mx1:25,[::1]:2525"},
        {"DELIVERY_BREAKER_FAILURES", "3"},
        {"DELIVERY_BREAKER_COOLDOWN", "500ms"},
        {"SMS_RATE_LIMIT", "600/m"}},
       "",
       {{"http://x/a", std::nullopt, std::nullopt, ""},
        {"https://y:8443/b", std::nullopt, std::nullopt, ""}},
       {{"mx1", "25"}, {"::1", "2525"}},
       "600/m",
       seconds(5),
       3,
       std::chrono::milliseconds(500)},
      {"smsapi:\n  fallbacks:\n", {}},  // emptied
      {"smsapi:\n  fallbacks: http://b/\n", {}, "smsapi.fallbacks"},
      {"smsapi:\n  fallbacks:\n    - authKey: k\n", {}, "smsapi.fallbacks[0]"},
      {"smsapi:\n  fallbacks:\n    - url: [a]\n", {}, "smsapi.fallbacks[0].url"},
      {"", {{"SMS_FALLBACK_URLS", "http://x/,,http://y/"}}, "SMS_FALLBACK_URLS"},
      {"emailsmtp:\n  fallbacks:\n    - host: mx2\n", {}, "emailsmtp.fallbacks[0]"},
      {"emailsmtp:\n  fallbacks:\n    - {host: mx2, port: 70000}\n", {}, "emailsmtp.fallbacks[0]"},
      {"", {{"SMTP_FALLBACK_SERVERS", "mx1"}}, "SMTP_FALLBACK_SERVERS"},
      {"", {{"SMTP_FALLBACK_SERVERS", "::1:25"}}, "SMTP_FALLBACK_SERVERS"},
      {"", {{"SMTP_FALLBACK_SERVERS", "mx1:25x"}}, "SMTP_FALLBACK_SERVERS"},
      {"", {{"SMS_RATE_LIMIT", "50"}}, "smsapi.rateLimit (SMS_RATE_LIMIT)"},
      {"", {{"SMS_RATE_LIMIT", "0/s"}}, "smsapi.rateLimit (SMS_RATE_LIMIT)"},
      {"", {{"SMS_RATE_LIMIT", "5/d"}}, "smsapi.rateLimit (SMS_RATE_LIMIT)"},
      {"smsapi:\n  fallbacks:\n    - {url: http://b/, rateLimit: fast}\n",
       {},
       "smsapi.fallbacks[0].rateLimit"},
      {"", {{"SMS_RATE_WAIT", "-1s"}}, "smsapi.rateWait (SMS_RATE_WAIT)"},
      {"", {{"DELIVERY_BREAKER_FAILURES", "-1"}}, "delivery.breakerFailures"},
  };
  for (const auto& c : cases) {
    auto [r, out, label] = loadCase(c.file, c.env);
    if (!c.refused.empty()) {
      EXPECT_FALSE(r) << "accepted: " << label;
      EXPECT_NE(out.find("Invalid value "), std::string::npos) << label << out;
      EXPECT_NE(out.find(c.refused), std::string::npos) << label << ": " << out;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(r->SmsAPI.Fallbacks, c.gateways) << label;
    EXPECT_EQ(r->EmailSMTP.Fallbacks, c.servers) << label;
    EXPECT_EQ(r->SmsAPI.RateLimit, c.rate) << label;
    EXPECT_EQ(r->SmsAPI.RateWait, c.rateWait) << label;
    EXPECT_EQ(r->Delivery.BreakerFailures, c.breakerFailures) << label;
    EXPECT_EQ(r->Delivery.BreakerCooldown, c.cooldown) << label;
    EXPECT_EQ(out, "") << label;
  }
}

TEST(ConfigLoad, RatesReadAsSendsPerSecond) {
  EXPECT_EQ(ParseRate("").value(), 0);
  EXPECT_EQ(ParseRate("50/s").value(), 50);
  EXPECT_EQ(ParseRate("90/m").value(), 1.5);
  EXPECT_EQ(ParseRate("1800/h").value(), 0.5);
  EXPECT_EQ(ParseRate("2.5/s").value(), 2.5);
  for (const char* bad : {"50", "/s", "-1/s", "x/s", "1/ s", "inf/s"})
    EXPECT_FALSE(ParseRate(bad)) << bad;
}

TEST(ConfigLoad, DebugDumpMasksTheKeysOfFallbacks) {
  ConfigDir d;
  d.write(kBase, "smsapi:\n  fallbacks:\n    - {url: 'http://b/', authKey: fallback-secret}\n");
  d.inputs.environment = {{"SETTINGS_DEBUG_MODE", "1"}, {"SMTP_FALLBACK_SERVERS", "[::1]:25"}};
  ASSERT_TRUE(d.load());
  const std::string out = d.out.str();
  EXPECT_NE(out.find("    Fallbacks: [{url: \"http://b/\", authKey: <masked>}]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    Fallbacks: [\"[::1]:25\"]\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("fallback-secret"), std::string::npos) << out;
}

// Three loads from one directory, each adding a source: nothing, then the file, then a variable
// that beats the file.
TEST(ConfigLoad, DeadLetterTopicIsATextOffByDefault) {
  ConfigDir d;
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "");
  d.write(kBase, "kafka:\n  deadLetterTopic: notify-dlq\n");
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "notify-dlq");
  d.inputs.environment["KAFKA_DEAD_LETTER_TOPIC"] = "other";
  EXPECT_EQ(d.load()->Kafka.DeadLetterTopic, "other");
}

// The dump writes durations in its own form rather than as entered: 1500ms comes out as 1.5s. The
// other two lines show the defaults, 0 retries and 30s.
TEST(ConfigLoad, DebugDumpShowsTheRetryDurations) {
  ConfigDir d;
  d.inputs.environment = {{"SETTINGS_DEBUG_MODE", "1"}, {"DELIVERY_RETRY_BACKOFF", "1500ms"}};
  ASSERT_TRUE(d.load());
  EXPECT_NE(d.out.str().find("  Delivery:\n    Retries: 0\n    RetryBackoff: 1.5s\n"
                             "    RetryBackoffMax: 30s\n"),
            std::string::npos)
      << d.out.str();
}

// The same word has opposite meanings in the two sources: the file's "no" sets the flag to false,
// then the variable's "no" sets it to true.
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
        {mode, "1"},
        {"SENDER_PASSWORD", "env-secret-2"},
        {"SETTINGS_KAFKA_NOTIFYTOPIC", "t"},
        {"SMS_URL", "http://user:url-secret-3@127.0.0.1:1/x"}};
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
    EXPECT_NE(out.find("URL: \"http://user:xxxxx@127.0.0.1:1/x\""), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    // Only verbose output lists the candidate names of fields that no variable sets.
    bool listsCandidates = out.find("SETTINGS_KAFKA_CERTIFIEDTOPIC") != std::string::npos;
    EXPECT_EQ(listsCandidates, std::string(mode) == "SETTINGS_VERBOSE_MODE") << out;
  }
}

// Random files are the fuzz target fuzz/config_loader.cpp; these are the shapes it is unlikely
// to build by itself.
TEST(ConfigLoad, HostileFilesAreErrors) {
  // Failures print the name, since some of these files are far too large to show.
  struct Case {
    const char* name;
    std::string file;
  };
  // The explicit length 12 keeps the bytes after the leading zero byte, where a plain C string
  // would end at once. The second file opens 100000 lists and closes none.
  const Case cases[] = {
      {"binary", std::string("\x00\xff\xfe kafka: \x01", 12)},
      {"deep nesting", std::string(100000, '[')},
      {"deep mappings",
       [] {
         // Line i is indented by i blanks, so each "k:" sits inside the one before it, 5000 levels
         // deep and about 12.5 million characters in all.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(i, ' ') + "k:\n";
         return s;
       }()},
      {"huge unknown list", "other:\n" +
                                [] {
                                  // The long list is valid and under an unknown key, which alone
                                  // is no error. The fault is the "kafka: text" after it, so the
                                  // load must get past 200000 items to refuse the file.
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
        "maxInFlight", "deadLetterTopic", "properties", "recoverAfter",
        "keyIsIdempotencyKey"}},
      {"smsapi",
       {"url", "authKey", "enable", "requestTemplate", "fallbacks", "rateLimit", "rateWait"}},
      {"emailsmtp", {"fromAddress", "password", "enable", "host", "port", "fallbacks"}},
      {"delivery",
       {"retries", "retryBackoff", "retryBackoffMax", "breakerFailures", "breakerCooldown"}},
      {"metrics", {"listen"}},
      {"docs", {"assets"}},
      {"auth",
       {"apiKeys", "jwt", "jwtIssuer", "jwtAudience", "jwtScope", "rateLimit", "rateBurst",
        "trustUnixSocket"}},
      {"idempotency",
       {"enable", "window", "maxKeys", "redis", "redisPassword", "redisCaFile", "onStoreError"}},
  };
  const std::set<std::string> maps = {"kafka.properties"};
  const std::set<std::string> lists = {"smsapi.fallbacks", "emailsmtp.fallbacks", "auth.apiKeys"};
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), keys.size() + 2);
  EXPECT_TRUE(doc["tracknotifications"].IsScalar());
  EXPECT_TRUE(doc["trackNotificationsMax"].IsScalar());
  for (const auto& [group, fields] : keys) {
    ASSERT_TRUE(doc[group].IsMap()) << group;
    EXPECT_EQ(doc[group].size(), fields.size()) << group;
    for (const auto& field : fields)  // a list setting is an empty list, a map an empty map
      EXPECT_TRUE(maps.contains(group + "." + field) ? doc[group][field].IsMap()
                  : lists.contains(group + "." + field) ? doc[group][field].IsSequence()
                                                     : doc[group][field].IsScalar())
          << group << "." << field;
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
  EXPECT_EQ(a->SmsAPI.Fallbacks, b->SmsAPI.Fallbacks);
  EXPECT_EQ(a->SmsAPI.RateLimit, b->SmsAPI.RateLimit);
  EXPECT_EQ(a->SmsAPI.RateWait, b->SmsAPI.RateWait);
  EXPECT_EQ(a->EmailSMTP.Fallbacks, b->EmailSMTP.Fallbacks);
  EXPECT_EQ(a->Delivery.BreakerFailures, b->Delivery.BreakerFailures);
  EXPECT_EQ(a->Delivery.BreakerCooldown, b->Delivery.BreakerCooldown);
  EXPECT_EQ(a->TrackNotifications, b->TrackNotifications);
  EXPECT_EQ(a->Metrics.Listen, b->Metrics.Listen);
  EXPECT_EQ(a->Kafka.Properties, b->Kafka.Properties);
  EXPECT_EQ(a->Docs.Assets, b->Docs.Assets);
  EXPECT_EQ(a->Auth.ApiKeys, b->Auth.ApiKeys);
  EXPECT_EQ(a->Auth.Jwt, b->Auth.Jwt);
  EXPECT_EQ(a->Auth.JwtIssuer, b->Auth.JwtIssuer);
  EXPECT_EQ(a->Auth.JwtAudience, b->Auth.JwtAudience);
  EXPECT_EQ(a->Auth.JwtScope, b->Auth.JwtScope);
  EXPECT_EQ(a->Auth.RateLimit, b->Auth.RateLimit);
  EXPECT_EQ(a->Auth.RateBurst, b->Auth.RateBurst);
  EXPECT_EQ(a->Auth.TrustUnixSocket, b->Auth.TrustUnixSocket);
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
  // The address in the group variable is quoted because a bare "[" would start a YAML list. The
  // key "Metrics" differs from "metrics" only in its capital, so it is ignored and the address
  // stays empty.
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
    // A row without text gets no file at all, so the default is tested on a missing file and not
    // on an empty one.
    if (!c.file.empty()) d.write("application-default.yml", c.file);
    d.inputs.environment = c.env;
    auto loaded = d.load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->Metrics.Listen, c.listen) << c.name;
  }
}

// kafka.properties: a map from the files (merged entry by entry, the environment file's
// last), the group variable and one KAFKA_PROPERTY_<NAME> variable per property.
TEST(ConfigKafkaProperties, MergedFromFilesAndVariables) {
  ConfigDir d;
  d.write(kBase,
          "kafka:\n  properties:\n    security.protocol: SASL_SSL\n"
          "    sasl.mechanism: PLAIN\n    socket.timeout.ms: 5000\n");
  d.write("application-default.development.yml",
          "kafka:\n  properties:\n    sasl.mechanism: SCRAM-SHA-512\n");
  d.inputs.environment = {{"KAFKA_PROPERTY_SASL_USERNAME", "ann"},
                          {"KAFKA_PROPERTY_SSL_CA_LOCATION", "/etc/ssl/kafka-ca.pem"},
                          {"KAFKA_PROPERTY_SOCKET_TIMEOUT_MS", "9000"},
                          {"KAFKA_PROPERTY_", "no name"},
                          {"KAFKA_PROPERTY_CLIENT_ID", ""},
                          {"SETTINGS_KAFKA", "{properties: {client.rack: r1}}"}};
  auto c = d.load();
  ASSERT_TRUE(c) << c.error();
  const std::map<std::string, std::string> want = {
      {"security.protocol", "SASL_SSL"},     {"sasl.mechanism", "SCRAM-SHA-512"},
      {"socket.timeout.ms", "9000"},         {"sasl.username", "ann"},
      {"ssl.ca.location", "/etc/ssl/kafka-ca.pem"}, {"client.rack", "r1"}};
  EXPECT_EQ(c->Kafka.Properties, want);

  // An empty key or an empty group drops them all.
  for (const char* file : {"kafka:\n  properties:\n", "kafka:\n", "kafka:\n  properties: {}\n"}) {
    d.inputs.environment.clear();
    d.write("application-default.development.yml", file);
    auto cleared = d.load();
    ASSERT_TRUE(cleared) << file << cleared.error();
    if (std::string(file) == "kafka:\n  properties: {}\n") {
      // {} adds nothing to the base file's
      EXPECT_EQ(cleared->Kafka.Properties.size(), 3u);
    } else {
      EXPECT_TRUE(cleared->Kafka.Properties.empty()) << file;
    }
  }
}

TEST(ConfigKafkaProperties, ShapesOtherThanAMapOfTextsAreErrors) {
  const char* files[] = {
      "kafka:\n  properties: SASL_SSL\n",
      "kafka:\n  properties:\n    - security.protocol\n",
      "kafka:\n  properties:\n    ssl:\n      ca.location: /x\n",
      "kafka:\n  properties:\n    sasl.username: [a, b]\n",
  };
  for (const char* file : files) {
    auto loaded = loadCase(file, {{"SETTINGS_DEBUG_MODE", "1"}});
    ASSERT_FALSE(loaded.result) << file;
    EXPECT_NE(MessageOf(loaded.result).find("kafka.properties"), std::string::npos)
        << MessageOf(loaded.result);
  }
}

// The secrets among the properties never show; the others do, in the dump.
TEST(ConfigKafkaProperties, DumpMasksSecretProperties) {
  ConfigDir d;
  d.write(kBase,
          "kafka:\n  properties:\n    sasl.password: file-secret-1\n"
          "    security.protocol: SASL_SSL\n");
  d.inputs.environment = {{"SETTINGS_VERBOSE_MODE", "1"},
                          {"KAFKA_PROPERTY_SSL_KEY_PASSWORD", "env-secret-2"},
                          {"KAFKA_PROPERTY_SASL_OAUTHBEARER_CLIENT_SECRET", "env-secret-3"}};
  auto c = d.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Kafka.Properties.at("ssl.key.password"), "env-secret-2");
  const std::string out = d.out.str();
  EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
  EXPECT_NE(out.find("    Properties:\n"
                     "      sasl.oauthbearer.client.secret: xxxxx\n"
                     "      sasl.password: xxxxx\n"
                     "      security.protocol: \"SASL_SSL\"\n"
                     "      ssl.key.password: xxxxx\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("KAFKA_PROPERTY_<NAME>"), std::string::npos) << out;
}

// docs.assets takes cdn (the default) or embedded, from a file or DOCS_ASSETS; any other
// word stops the load with a message naming the setting, shown without debug output.
TEST(ConfigDocs, AssetsTakeCdnOrEmbedded) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string want;  // empty: the load fails
  };
  const Case cases[] = {
      {"", {}, "cdn"},
      {"docs:\n  assets: embedded\n", {}, "embedded"},
      {"docs:\n  assets: embedded\n", {{"DOCS_ASSETS", "cdn"}}, "cdn"},
      {"", {{"SETTINGS_DOCS", "{assets: embedded}"}}, "embedded"},
      {"docs:\n  assets: local\n", {}, ""},
      {"", {{"DOCS_ASSETS", "Embedded"}}, ""},
      {"docs:\n  assets:\n", {}, "cdn"},  // emptied: back to the default
      {"docs:\n", {}, "cdn"},
  };
  for (const auto& c : cases) {
    auto loaded = loadCase(c.file, c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(loaded.result) << loaded.label << c.file;
      EXPECT_NE(loaded.out.find("for docs.assets (DOCS_ASSETS): it takes one of: cdn embedded"),
                std::string::npos)
          << loaded.out;
      continue;
    }
    ASSERT_TRUE(loaded.result) << loaded.label << c.file << MessageOf(loaded.result);
    EXPECT_EQ(loaded.result->Docs.Assets, c.want) << loaded.label << c.file;
  }
}

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

// The auth group: off by default; the key list from a file (a sequence of mappings) or its
// variable (name:digest,...), digests kept in lower case; the other fields as any others.
TEST(ConfigAuth, SettingsFromFileAndVariables) {
  using Keys = std::vector<ApiKeyDigest>;
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    Keys keys;
    std::string rate;
    int burst;
    bool jwt;
  };
  const std::string lower = platform::text::ToLower(kDigestB);
  const Case cases[] = {
      {"default", "", {}, {}, "", 0, false},
      {"file",
       "auth:\n  apiKeys:\n    - name: alice\n      sha256: " + kDigestA +
           "\n    - {name: bob, sha256: " + kDigestB + "}\n  rateLimit: 20/s\n  rateBurst: 5\n"
           "  jwt: true\n",
       {},
       {{"alice", kDigestA}, {"bob", lower}},
       "20/s",
       5,
       true},
      {"variables",
       "",
       {{"AUTH_API_KEYS", "alice:" + kDigestA + ",bob:" + kDigestB},
        {"AUTH_RATE_LIMIT", "600/m"},
        {"AUTH_JWT", "1"}},
       {{"alice", kDigestA}, {"bob", lower}},
       "600/m",
       0,
       true},
      {"variable replaces the file's list",
       "auth:\n  apiKeys: [{name: alice, sha256: " + kDigestA + "}]\n",
       {{"AUTH_API_KEYS", "carol:" + kDigestB}},
       {{"carol", lower}},
       "",
       0,
       false},
      {"group variable", "", {{"SETTINGS_AUTH", "{rateLimit: 1/s, rateBurst: 3}"}}, {}, "1/s", 3, false},
      {"empty list and null burst", "auth:\n  apiKeys: []\n  rateBurst:\n", {}, {}, "", 0, false},
  };
  for (const auto& c : cases) {
    auto loaded = loadCase(c.file, c.env);
    ASSERT_TRUE(loaded.result) << c.name << ": " << loaded.result.error();
    EXPECT_EQ(loaded.result->Auth.ApiKeys, c.keys) << c.name;
    EXPECT_EQ(loaded.result->Auth.RateLimit, c.rate) << c.name;
    EXPECT_EQ(loaded.result->Auth.RateBurst, c.burst) << c.name;
    EXPECT_EQ(loaded.result->Auth.Jwt, c.jwt) << c.name;
  }
}

// Refused values stop the load with a message that names the setting, shown without debug
// output, and that never repeats a digest.
TEST(ConfigAuth, RefusedValuesNameTheSettingAndHideDigests) {
  const std::string shortDigest(63, 'a');
  const std::string notHex = std::string(63, 'a') + "g";
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string names;  // in the message
  };
  const Case cases[] = {
      {"", {{"AUTH_API_KEYS", "alice:" + shortDigest}}, "auth.apiKeys (AUTH_API_KEYS)"},
      {"", {{"AUTH_API_KEYS", "alice:" + notHex}}, "auth.apiKeys (AUTH_API_KEYS)"},
      {"", {{"AUTH_API_KEYS", "alice"}}, "auth.apiKeys (AUTH_API_KEYS)"},
      {"", {{"AUTH_API_KEYS", ":" + kDigestA}}, "auth.apiKeys (AUTH_API_KEYS)"},
      {"auth:\n  apiKeys:\n    - {name: alice, sha256: " + notHex + "}\n", {},
       "auth.apiKeys (AUTH_API_KEYS)"},
      {"auth:\n  rateLimit: 20/x\n", {}, "auth.rateLimit (AUTH_RATE_LIMIT)"},
      {"", {{"AUTH_RATE_LIMIT", "0/s"}}, "auth.rateLimit (AUTH_RATE_LIMIT)"},
      {"", {{"AUTH_RATE_LIMIT", "fast"}}, "auth.rateLimit (AUTH_RATE_LIMIT)"},
      {"", {{"AUTH_RATE_LIMIT", "20/ s"}}, "auth.rateLimit (AUTH_RATE_LIMIT)"},
      {"", {{"AUTH_RATE_BURST", "-1"}}, "auth.rateBurst (AUTH_RATE_BURST)"},
  };
  for (const auto& c : cases) {
    auto loaded = loadCase(c.file, c.env);
    ASSERT_FALSE(loaded.result) << loaded.label;
    EXPECT_NE(loaded.out.find("Invalid value "), std::string::npos) << loaded.label << loaded.out;
    EXPECT_NE(loaded.out.find(c.names), std::string::npos) << loaded.label << loaded.out;
    EXPECT_EQ(loaded.out.find(shortDigest), std::string::npos) << loaded.out;
  }
  // A list that is not one of mappings is refused too.
  EXPECT_FALSE(loadCase("auth:\n  apiKeys: alice\n", {}).result);
  EXPECT_FALSE(loadCase("auth:\n  apiKeys: [alice]\n", {}).result);
}

TEST(ConfigAuth, DebugDumpShowsCallerNamesOnly) {
  ConfigDir d;
  d.inputs.environment = {{"SETTINGS_DEBUG_MODE", "1"},
                          {"AUTH_API_KEYS", "alice:" + kDigestA + ",bob:" + kDigestB}};
  auto c = d.load();
  ASSERT_TRUE(c) << c.error();
  const std::string out = d.out.str();
  EXPECT_NE(out.find("ApiKeys: [\"alice\", \"bob\"]"), std::string::npos) << out;
  EXPECT_EQ(out.find(kDigestA), std::string::npos) << out;
  EXPECT_EQ(platform::text::ToLower(out).find(platform::text::ToLower(kDigestB)), std::string::npos);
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
                            {"IDEMPOTENCY_REDIS_CA_FILE", "/etc/redis/ca.pem"},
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
  EXPECT_EQ(loaded->Idempotency.RedisCaFile, "/etc/redis/ca.pem");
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
