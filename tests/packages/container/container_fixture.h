// Containers for the container tests: ZIP archives made by Python's zipfile, and containers
// written by our writer around them, signed with keys the tests make.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/crypto.h"
#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "packages/archive/package_files.h"
#include "packages/container/package.h"
#include "packages/container/payload.h"
#include "packages/container/writer.h"
#include "packages/package_test_support.h"

namespace quarnel::packages::testing {

// Makes a ZIP archive at `out` holding the files (name to bytes) with mode 0644, or 0755 for
// names containing "server".
inline void MakeZip(const quarnel::testing::TempDir& tmp, const std::string& out,
                    const std::map<std::string, std::string>& files) {
  std::string spec;
  // One line per file: name and data in Base64, split by a space. Base64 uses neither spaces nor
  // newlines, so both may hold any bytes; "a" holding "hi" becomes "YQ== aGk=".
  for (const auto& [name, data] : files) spec += Base64Encode(name) + " " + Base64Encode(data) + "\n";
  quarnel::testing::WriteFileOrDie(tmp.Sub("zip-spec.txt"), spec);
  // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr are
  // the file mode; 0o100755 is a regular file with mode 0755. The compression is set on each
  // ZipInfo because its own default is to store.
  auto r = RunPython(tmp.path(), R"PY(
import base64, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for line in open(sys.argv[2]).read().splitlines():
        name, data = (base64.b64decode(x) for x in line.split(' '))
        name = name.decode()
        zi = zipfile.ZipInfo(name)
        zi.create_system = 3
        zi.external_attr = (0o100755 if 'server' in name else 0o100644) << 16
        zi.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(zi, data)
)PY", ShellQuote(out) + " " + ShellQuote(tmp.Sub("zip-spec.txt")));
  ASSERT_EQ(r.status, 0) << r.output;
}

struct ContainerSpec {
  std::string zipPath;
  std::string password;  // empty: scrambled
  std::string keyId = "k1";
  std::string createdAt = "2026-01-02T03:04:05Z";
  // Applied to the records before they are encoded and signed.
  std::function<void(QNAppHeader&, QNAppMeta&)> edit;
  // Applied to the payload file before it is written (after encryption).
  std::function<void(std::string& payloadPath)> editPayload;
};

// Writes a signed container the way the packer does.
inline void WriteContainer(const std::string& out, const SecretBytes& key, const ContainerSpec& spec) {
  auto archive = fileSHA256Hex(spec.zipPath);
  ASSERT_TRUE(archive);
  QNAppHeader header;
  header.container = "qnapp";
  header.formatVersion = 2;
  header.createdAt = spec.createdAt;
  header.byteOrder = "big-endian";
  std::string payloadPath = spec.zipPath;
  // A scrambled payload keeps the digest of the original ZIP even if editPayload changes it, while
  // the size is taken again below. An encrypted payload is hashed again after the edit.
  std::string payloadSHA = archive->hex;
  if (spec.password.empty()) {
    header.payloadMode = kPayloadModeScrambled;
  } else {
    auto enc = encryptPayloadToTempFile(spec.zipPath, spec.password, archive->hex, static_cast<uint64_t>(archive->size));
    ASSERT_TRUE(enc) << enc.error().message();
    header.payloadMode = kPayloadModeEncrypted;
    header.encryption = enc->encryption;
    payloadPath = enc->path;
  }
  // Without a password the path is the caller's own ZIP, so an edit in place changes that file.
  // The path is passed by reference and can be pointed at another file instead.
  if (spec.editPayload) spec.editPayload(payloadPath);
  if (!spec.password.empty()) {
    auto d = fileSHA256Hex(payloadPath);
    ASSERT_TRUE(d);
    payloadSHA = d->hex;
  }
  auto size = fileSHA256Hex(payloadPath);
  ASSERT_TRUE(size);
  QNAppMeta meta;
  meta.schemaVersion = 2;
  meta.appId = "demo.app";
  meta.name = "Demo";
  meta.version = "1.0.0";
  meta.entry = "index.html";
  meta.payload = {header.payloadMode, static_cast<uint64_t>(size->size), payloadSHA, "zip"};
  meta.signature = {"Ed25519", "SHA-256", spec.keyId, qnappSignedFields()};
  // Runs before encoding and signing, so a changed field is covered by a valid signature and a
  // reader has to refuse it for the field itself.
  if (spec.edit) spec.edit(header, meta);
  // The records are encoded once, and the same bytes are signed and written; encoding them again
  // could break the signature.
  const std::string headerBytes = EncodeRecordJSON(header, -1);
  const std::string metaBytes = EncodeRecordJSON(meta, -1);
  // The digest and size come from meta, so changes made by edit are signed too.
  auto sig = Ed25519Sign(key, qnappSigningMessage(headerBytes, metaBytes, meta.payload.sha256, meta.payload.size));
  ASSERT_TRUE(sig);
  auto written = writeQNAppContainer(out, headerBytes, metaBytes, payloadPath, header.payloadMode, *sig);
  ASSERT_TRUE(written) << written.error().message();
}

// A reader finds the key when keyId equals the keyId of the ContainerSpec. The map is returned by
// value, so a test can alter the status or the key.
inline TrustedKeyMap KeysFor(const std::string& keyId, std::string_view publicKey) {
  TrustedSigningKey k;
  k.keyId = keyId;
  k.algorithm = "Ed25519";
  k.publicKeyBase64 = Base64Encode(publicKey);
  k.status = "active";
  return TrustedKeyMap{{keyId, k}};
}

// Success gives "", so a test can compare with the expected text in one step.
inline std::string ErrorOf(const Status& st) { return st ? std::string() : st.error().message(); }
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace quarnel::packages::testing
