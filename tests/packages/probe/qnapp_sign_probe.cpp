// Packs and signs an app project folder into a .qnapp with the signing identity of a base
// folder (made when it has none), as a program on that base would trust it: the interface
// tests make their packages with it.
//
//   qnapp_sign_probe <base folder> <project folder> <output .qnapp> [import password]
#include <cstdio>
#include <string>

#include "packages/signer.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <base> <project> <out.qnapp> [password]\n", argv[0]);
    return 2;
  }
  quarnel::packages::QNAppSignerService signer(argv[1]);
  if (!signer.resolveSigningIdentity()) {
    auto made = signer.CreateIdentity(false);
    if (!made) {
      std::fprintf(stderr, "identity: %s\n", made.error().text().c_str());
      return 1;
    }
  }
  auto saved = signer.SignPackage(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (!saved) {
    std::fprintf(stderr, "sign: %s\n", saved.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", argv[3]);
  return 0;
}
