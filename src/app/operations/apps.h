// Package imports and market installs of the Apps area: the temporary package file that
// dropped data and downloads are staged in, the market download with its address rules and
// limits, and the texts of their failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

inline constexpr const char* kImportFileNameEmpty = "文件名不能为空";
inline constexpr const char* kImportOnlyQNApp = "仅支持导入 .qnapp 文件";
inline constexpr const char* kImportDataInvalid = "应用包数据无效";
inline constexpr const char* kImportCancelled = "已取消导入";
inline constexpr const char* kImportDialogTitle = "导入 .qnapp 应用包";
inline constexpr const char* kMarketAppIDEmpty = "appId 不能为空";
inline constexpr const char* kMarketSkillIDEmpty = "skillId 不能为空";
inline constexpr const char* kMarketAppCodeEmpty = "应用码不能为空";
inline constexpr const char* kMarketDownloadURLInvalid = "下载地址无效";
inline constexpr const char* kMarketDownloadFailed = "下载失败";
inline constexpr const char* kMarketAppHashMismatch = "应用包校验失败，请稍后重试";
inline constexpr const char* kMarketSkillHashMismatch = "Skill 包校验失败，请稍后重试";
inline constexpr const char* kMarketSkillTooLarge = "Skill 包超过 64 MB 限制";
inline constexpr const char* kMarketAppNeedsPassword = "当前市场应用包需要导入密码，暂不支持一键安装";
inline constexpr const char* kAppCodeNeedsPassword = "当前专属应用包需要导入密码，暂不支持一键安装";

// The folder below the engine's base directory that holds temporary packages, and the name
// pattern of one (mkstemps replaces the X's).
inline constexpr const char* kTempPackageDir = "tmp";
inline constexpr const char* kTempPackagePattern = "drag-import-XXXXXX.qnapp";

// Download limits: what is read of a package at most (the rest is left unread, without
// error), and the largest skill archive accepted.
inline constexpr uint64_t kMarketPackageReadLimit = 536870912;  // 512 MiB
inline constexpr uint64_t kMarketSkillLimit = 67108864;         // 64 MiB
inline constexpr std::chrono::seconds kMarketDownloadTimeout{90};

// One temporary package file in <base>/tmp (folder made 0755 when missing, file 0600 with a
// fresh random name), open for writing until Close, and removed when the object goes: every
// way out of an operation removes it.
class TempPackage {
 public:
  TempPackage() = default;
  TempPackage(TempPackage&& o) noexcept;
  TempPackage& operator=(TempPackage&& o) noexcept;
  TempPackage(const TempPackage&) = delete;
  TempPackage& operator=(const TempPackage&) = delete;
  ~TempPackage();

  static Result<TempPackage> Create(const std::string& baseDir);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file after writing; its error is the file's write error.
  Status Close();

 private:
  void release();
  std::string path_;
  int fd_ = -1;
};

// The dropped file's name checks: "文件名不能为空" for a blank name, "仅支持导入 .qnapp 文件"
// unless the lower-cased (untrimmed) name ends in ".qnapp".
Status checkDroppedPackageName(std::string_view fileName);

// The download address against the cloud API base: the base must pass normalizeRemoteURL
// (its error returned); the address, trimmed, must parse as a URL reference ("下载地址无效");
// an absolute address stands, a relative one is resolved against the base (RFC 3986).
Result<std::string> resolveMarketDownloadURL(std::string_view baseURL, std::string_view downloadURL);

// What a download left in its file: the bytes received (at most the read limit) and their
// SHA-256 in lower-case hexadecimal.
struct MarketDownload {
  uint64_t size = 0;
  std::string sha256;
};

// One GET of the address (normalizeRemoteURL first; its error returned) with User-Agent
// "Quarnel/<version> MarketInstaller" and no other header, bounded by kMarketDownloadTimeout
// and `stop`; the body is written to `fd` as it arrives while hashed, up to `readLimit` bytes
// (the rest is left unread, without error). Fails with "下载失败" (the transport failure as its
// cause) or "下载失败（<status>）" for a status of 400 or above.
Result<MarketDownload> downloadMarketPackage(std::string_view address, std::stop_token stop, int fd,
                                             const std::string& fileName,
                                             uint64_t readLimit = kMarketPackageReadLimit,
                                             std::chrono::milliseconds timeout = kMarketDownloadTimeout);

// The market User-Agent.
std::string marketUserAgent();

// True when the expected hash, trimmed, equals the computed one ignoring letter case.
bool marketHashMatches(std::string_view expected, std::string_view computedHex);

// The dropped-data imports as streamed operations: the package's base64 text is decoded into
// the temporary file as the request body arrives (the import password follows it).
class App;
void bindAppImportStreamedOperations(App& app, StreamedOperationTable& table);

}  // namespace quarnel::app
