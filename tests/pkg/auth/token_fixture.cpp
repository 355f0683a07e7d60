/*
 * Makes real keys and tokens with outside tools, so the code under test is checked against other
 * implementations and not against itself. The first call of Keys runs the openssl command for
 * every pair and keeps the paths for the rest of the process. MakeTokens relies on that directory
 * for its request file, passes it to a Python script and reads one token per line. The remaining
 * helpers stand alone.
 */
#include "pkg/auth/token_fixture.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tidewell::auth::testing {
namespace {

namespace fs = std::filesystem;

// The tool's output is discarded, so the command in the exception is the only hint at what failed.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

KeyFiles makeKeys() {
  std::string pattern = (fs::temp_directory_path() / "tw-auth-keys-XXXXXX").string();
  KeyFiles k;
  // mkdtemp writes the final name over the X's in place, hence the writable string, and creates
  // the directory for its owner only.
  k.dir = mkdtemp(pattern.data());
  // The public file is derived from the private one, so the two belong together.
  auto pair = [&](const std::string& name, const std::string& genpkeyArgs, std::string& priv,
                  std::string& pub) {
    priv = k.dir + "/" + name + ".pem";
    pub = k.dir + "/" + name + ".pub";
    run("openssl genpkey " + genpkeyArgs + " -out " + priv);
    run("openssl pkey -in " + priv + " -pubout -out " + pub);
  };
  pair("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", k.rsaPrivate, k.rsaPublic);
  pair("other", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", k.otherRsaPrivate,
       k.otherRsaPublic);
  pair("ec256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", k.ec256Private, k.ec256Public);
  pair("ec384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", k.ec384Private, k.ec384Public);
  // The path is dropped because no test signs with this key.
  std::string edPrivate;
  pair("ed25519", "-algorithm ED25519", edPrivate, k.ed25519Public);
  // An atexit handler takes no captures, so the path has to be static.
  static std::string removeAtExit;
  removeAtExit = k.dir;
  std::atexit([] {
    // With an error code a failed removal is ignored. An exception leaving the handler would end
    // the process.
    std::error_code ec;
    fs::remove_all(removeAtExit, ec);
  });
  return k;
}

}  // namespace

const KeyFiles& Keys() {
  // If makeKeys throws, nothing is stored and the next call tries again.
  static const KeyFiles keys = makeKeys();
  return keys;
}

std::vector<std::string> MakeTokens(const boost::json::array& requests) {
  // The process id keeps test programs apart. Calls within one process reuse the name.
  const std::string input = Keys().dir + "/requests-" + std::to_string(::getpid()) + ".json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(input) << boost::json::serialize(requests);
  const std::string command =
      "/usr/bin/python3 " TIDEWELL_SOURCE_DIR "/tests/pkg/auth/make_tokens.py < " + input;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run make_tokens.py");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("make_tokens.py failed");
  std::vector<std::string> tokens;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  // Callers match tokens to requests by index, so a missing line must not go unnoticed.
  if (tokens.size() != requests.size()) throw std::runtime_error("make_tokens.py: short output");
  return tokens;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HexSha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xa3 gives "a", then "3".
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tidewell::auth::testing
