// The connector credential store: one file per instance in the "secure" folder of the
// connectors directory, sealed with AES-256-GCM under a 32-byte key of that instance that
// lives in the secret store outside the Canvas data. A copy of the connectors folder alone
// therefore opens nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_store.h"

namespace quarnel::connectors {

// The secret of one connector instance: an SSH password or private key, or a bearer token
// (authMode "bearer", the token in password).
struct canvasSSHCredential {
  std::string AuthMode;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;

  bool operator==(const canvasSSHCredential&) const = default;
};

// Compact JSON, keys authMode, password, privateKey, privateKeyPassphrase (the last three
// left out when empty).
std::string encodeCanvasSSHCredential(const canvasSSHCredential& c);
Result<canvasSSHCredential> decodeCanvasSSHCredential(std::string_view text);

// The service under which every item of the store is kept.
inline constexpr const char* kConnectorCredentialService = "dev.quarnel.connector-credentials";

class canvasConnectorSecureCredentialStore {
 public:
  virtual ~canvasConnectorSecureCredentialStore() = default;
  // Removes the file, the key and the older plain item; what does not exist is skipped.
  virtual Status Delete(std::string_view instanceID) = 0;
  virtual Result<canvasSSHCredential> Get(std::string_view instanceID) = 0;
  // The token of a bearer record; "Connector 安全凭据不是 Bearer Token" for any other.
  virtual Result<std::string> GetToken(std::string_view instanceID) = 0;
  virtual Status Set(std::string_view instanceID, const canvasSSHCredential& credential) = 0;
  // Stores {bearer, trimmed token}; a blank token fails with "Bearer Token 不能为空".
  virtual Status SetToken(std::string_view instanceID, std::string_view token) = 0;
};

// The temporary file of a credential write in the store's folder (".ssh-credential-<hex>"),
// left there when a kill cut the write short.
bool isCanvasConnectorCredentialTemporaryFile(std::string_view entry);

class canvasConnectorOSCredentialStore final : public canvasConnectorSecureCredentialStore {
 public:
  // `rootDir` is the "secure" folder (made 0700 on the first write); `secrets` keeps the keys.
  canvasConnectorOSCredentialStore(std::string rootDir, SecretStore secrets)
      : rootDir_(std::move(rootDir)), secrets_(std::move(secrets)) {}

  Status Delete(std::string_view instanceID) override;
  Result<canvasSSHCredential> Get(std::string_view instanceID) override;
  Result<std::string> GetToken(std::string_view instanceID) override;
  Status Set(std::string_view instanceID, const canvasSSHCredential& credential) override;
  Status SetToken(std::string_view instanceID, std::string_view token) override;

  // The instance's file: the hex SHA-256 of its account text + ".credential".
  std::string credentialPath(std::string_view instanceID) const;
  const std::string& rootDir() const { return rootDir_; }

 private:
  // The instance's key; with `create`, a missing key is made and stored.
  Result<std::string> encryptionKey(const std::string& account, bool create);

  const std::string rootDir_;
  const SecretStore secrets_;
};

// "connector:" + the instance id trimmed and lower-cased ("unknown" when blank).
std::string canvasConnectorCredentialAccount(std::string_view instanceID);

// Checks what the chosen SSH authentication mode needs.
Status validateCanvasSSHCredential(std::string_view authMode, std::string_view password,
                                   std::string_view privateKey, std::string_view passphrase);

}  // namespace quarnel::connectors
