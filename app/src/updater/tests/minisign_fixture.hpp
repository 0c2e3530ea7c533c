#pragma once
// Keys and signatures made at test time with Debian's `minisign`, in the forms the
// update facility reads: the public key file and each signature file, in base64, as the
// configuration and the manifest carry them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::updater::testing {

/// Standard base64 with padding, for writing the test's configuration and manifest.
inline std::string encode_base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

/// Runs a program with its arguments (no shell), its output dropped; the exit status.
inline int run_program(const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class SignatureForm { prehashed, legacy };

/// One minisign key pair in a folder of its own.
class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    const int status = run_program({"minisign", "-G", "-W", "-f", "-p", public_path(), "-s", secret_path()});
    if (status != 0) ADD_FAILURE() << "minisign -G failed (" << status << "): is minisign installed (scripts/bootstrap)?";
  }

  /// The public key file's text in base64: the configuration's "pubkey".
  std::string pubkey_base64() const { return encode_base64(ovik_kl::testing::read_file(public_path())); }

  /// The signature file of `bytes` with `trusted_comment`, in base64: a manifest's
  /// "signature".
  std::string sign(std::string_view bytes, const std::string& trusted_comment,
                   SignatureForm form = SignatureForm::prehashed) const {
    const std::string file = dir_.file("signed" + std::to_string(++signed_));
    ovik_kl::testing::write_file(file, bytes);
    std::vector<std::string> arguments{"minisign", "-S", "-s", secret_path(), "-m", file, "-x", file + ".minisig",
                                       "-t", trusted_comment};
    if (form == SignatureForm::legacy) arguments.insert(arguments.begin() + 2, "-l");
    const int status = run_program(arguments);
    if (status != 0) ADD_FAILURE() << "minisign -S failed (" << status << ")";
    return encode_base64(ovik_kl::testing::read_file(file + ".minisig"));
  }

  /// The signature file's text itself (not in base64).
  std::string sign_text(std::string_view bytes, const std::string& trusted_comment,
                        SignatureForm form = SignatureForm::prehashed) const {
    sign(bytes, trusted_comment, form);
    return ovik_kl::testing::read_file(dir_.file("signed" + std::to_string(signed_)) + ".minisig");
  }

  std::string public_path() const { return dir_.file("key.pub"); }
  std::string secret_path() const { return dir_.file("key.sec"); }

 private:
  ovik_kl::testing::TempDir dir_;
  mutable int signed_ = 0;
};

/// The trusted comment a release is signed with.
inline std::string release_comment(std::string_view version) {
  return "timestamp:1765000000\tfile:Zelto.AppImage\tversion:" + std::string(version);
}

}  // namespace zelto::updater::testing
