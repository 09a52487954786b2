#pragma once
// What the update tests and benchmark share: a minisign key pair made at test time with the real
// minisign, and a local HTTPS server on 127.0.0.1 whose certificate comes from a test CA made with
// openssl at test time.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/process.h"
#include "support/temp_dir.h"

namespace quvo::test {

inline int run_shell(const std::string& command) { return std::system(command.c_str()); }

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A minisign key pair without a password, in a folder of its own.
class SigningKey {
 public:
  SigningKey() {
    if (run_shell("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec") +
                  " >/dev/null 2>&1") != 0)
      throw std::runtime_error("minisign -G failed");
  }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path public_key_file() const { return dir_ / "key.pub"; }
  // The Base64 text of the public-key file, as the key table and the updater hold it.
  std::string public_key() const { return base64(file_text(dir_ / "key.pub")); }
  // The signature file of `file`, made by minisign with this trusted comment.
  std::string sign_file(const std::filesystem::path& file, const std::string& trusted_comment,
                        bool legacy = false) const {
    const auto sig = dir_ / "last.minisig";
    if (run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir_ / "key.sec") + " -m " +
                  quoted(file) + " -x " + quoted(sig) + " -t '" + trusted_comment + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("minisign -S failed");
    return file_text(sig);
  }
  std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
    dir_.write("payload", bytes);
    return sign_file(dir_ / "payload", trusted_comment, legacy);
  }

 private:
  TempDir dir_;
};

// The HTTPS server of tests/fixtures/update-server.mjs, serving `folder()`.
class UpdateServer {
 public:
  UpdateServer() {
    if (run_shell(std::string(QUVO_FIXTURES_DIR) + "/make-test-ca.sh " + quoted(certs_.path())) != 0)
      throw std::runtime_error("cannot make the test CA");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    platform::Command command{
        "node",
        {std::string(QUVO_FIXTURES_DIR) + "/update-server.mjs", files_.path().string(), certs_.path().string()}};
    command.out = platform::Stdio::from(out[1]);
    command.err = platform::Stdio::inherit();
    auto child = platform::Child::spawn(command);
    ::close(out[1]);
    if (!child) throw std::runtime_error("cannot start node");
    child_.emplace(std::move(*child));
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the update server did not start");
  }
  ~UpdateServer() {
    child_->signal(SIGKILL);
    (void)child_->wait();
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::filesystem::path ca_file() const { return certs_ / "ca.pem"; }
  const TempDir& folder() const { return files_; }
  void routes(const Json& table) const { files_.write("routes.json", table.dump()); }
  // The requests so far, one {"path", "accept"} object each.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(file_text(files_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  TempDir certs_, files_;
  std::optional<platform::Child> child_;
  int port_ = 0;
};

}  // namespace quvo::test
