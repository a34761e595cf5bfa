// yastel-stamp as the benchmark runs it, in a child process of its own so
// that it is measured exactly as qpdf is: the program's whole command line
// (plug-in, key, stamping, signing), with the key's PIN taken from
// VZ_BENCH_PIN instead of the PIN window. Tells on standard error how often
// the PIN was asked for.
//   yastel_stamp_pdf ARGUMENTS OF yastel-stamp...
//   yastel_stamp_pdf --c-sign   the time of the key's login with its first C_Sign, then of one
//                               C_Sign with the signing key (best of 20), in ms, on one line
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "plugin/stamp/cms_signature.h"
#include "plugin/stamp/stamp_tool.h"
#include "plugin/stamp/token_signer.h"
#include "plugin/stamp/yastel_host.h"
#include "ui/application_scope.h"

namespace {

int timeOneSign(const vz::pellix::PinPrompt& pin) {
  const vz::ui::ApplicationScope windows;
  vz::stamp::SealMaterial seal;
  {
    vz::stamp::YastelHost host;
    seal = host.takeSeal();
  }
  vz::stamp::TokenSigner signer(seal.certificate, pin);
  const std::vector<std::uint8_t> digestInfo(51, 0x5A);  // the size of a SHA-256 DigestInfo
  const auto loginStart = std::chrono::steady_clock::now();
  signer.sign(digestInfo);  // finds the key and logs in
  const double login = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loginStart).count();
  double best = 1e9;
  for (int run = 0; run < 20; ++run) {
    const auto start = std::chrono::steady_clock::now();
    signer.sign(digestInfo);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::cout << login << " " << best << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pinText = std::getenv("VZ_BENCH_PIN");
  if (pinText == nullptr) {
    std::cerr << "yastel_stamp_pdf: set VZ_BENCH_PIN\n";
    return 2;
  }
  int asked = 0;
  const vz::pellix::PinPrompt pin = [&](const vz::pellix::PinRequest&) {
    ++asked;
    return std::optional<vz::pellix::SecretPin>(vz::pellix::SecretPin(pinText));
  };
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args == std::vector<std::string>{"--c-sign"}) return timeOneSign(pin);
  } catch (const std::exception& e) {
    std::cerr << "yastel_stamp_pdf: " << e.what() << "\n";
    return 1;
  }
  const int status = vz::stamp::runStampTool(args, std::cout, std::cerr, pin);
  std::cout << "PIN asked " << asked << " times\n";
  return status;
}
