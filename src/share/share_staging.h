// The share hand-in: the files a user shares with Quarnel (from a file manager's "Open with",
// or from the command line) are copied into a new delivery of the share inbox, which the
// desktop program reads at start and when "quarnel://wechat-share" reaches it.
//
// Layout below the inbox root (the container's "Library/Application Support/Quarnel/WeChatInbox"):
// "incoming/<delivery id>/items/<staged id>.zip" for each staged archive and
// "incoming/<delivery id>/delivery.json", whose presence commits the delivery. Ids are random
// version-4 UUIDs in lower case. Folders made here are 0700, staged files 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::share {

// Largest file the desktop program imports; a larger item fails before or while it is copied.
inline constexpr uint64_t kShareImportLimit = 5'502'926'848;

inline constexpr const char* kShareNoContainer = "无法访问 Quarnel 共享收件箱，请重新安装正式签名的应用。";
inline constexpr const char* kShareCannotCreateInbox = "无法创建 Quarnel 分享收件箱：";
inline constexpr const char* kShareNothingReceived = "没有收到可导入的文件。";
inline constexpr const char* kShareNoZIP = "分享内容中没有 ZIP 文件。";
inline constexpr const char* kShareCannotSave = "无法保存分享任务：";
inline constexpr const char* kShareInvalidFile = "无法读取分享文件。";
inline constexpr const char* kShareUnsupportedItem = "分享内容不是可读取的文件。";
inline constexpr const char* kShareNotZIP = "Quarnel 微信画布只接收 ZIP 文件。";
inline constexpr const char* kShareTooLarge = "文件超过 Quarnel 可导入的大小（5.125 GiB）。";
inline constexpr const char* kShareDefaultName = "聊天记录.zip";

// One staged archive of a delivery.
struct DeliveryItem {
  std::string originalName;
  std::string stagedRelativePath;
  bool operator==(const DeliveryItem&) const = default;
};

// The record of delivery.json.
struct Delivery {
  int schemaVersion = 1;
  std::string deliveryId;
  std::string createdAt;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<DeliveryItem> items;
};

// delivery.json's text: pretty-printed, members of every object in sorted key order.
std::string encodeDelivery(const Delivery& d);

// True when the first four bytes of the open file are a ZIP signature (50 4B 03 04,
// 50 4B 05 06 or 50 4B 07 08); shorter files and read failures are not.
bool isZIP(int fd);

// The name shown for a shared file: the suggested name, else "聊天记录.zip"; trimmed of white
// space and line breaks; "聊天记录.zip" when that leaves nothing. No extension is added.
std::string originalName(const std::optional<std::string>& suggested);

// The file's path below the root, both cleaned ("." and ".." removed, links not resolved),
// without a "/" at either end.
std::string relativePath(std::string_view file, std::string_view root);

// One shared item as the command line gives it: a path or a local "file:" URL is a file; "-"
// is the data of standard input (named by `--name`); another URL cannot be read.
struct ShareItem {
  enum class Kind { kFile, kStandardInput, kUnsupported };
  Kind kind = Kind::kFile;
  std::string path;                          // kFile: the local path
  std::optional<std::string> suggestedName;  // the name to show, when one was given
};
std::vector<ShareItem> shareItemsOfArguments(const std::vector<std::string>& args,
                                             const std::optional<std::string>& standardInputName);

// The inbox root of this user's container, or the text the run ends with.
Result<std::string> shareInboxRoot();

// One staging run: prepare() makes the delivery folder (the caller's thread), stageAll()
// copies the items (any thread; progress texts are handed to onStatus in order), finish()
// commits the delivery or discards it. cancel() may come from any thread at any time: the
// copy in progress stops, and discard() then removes the delivery folder.
class StagingRun {
 public:
  StagingRun(std::string inboxRoot, std::vector<ShareItem> items, int standardInput = 0);
  ~StagingRun();
  StagingRun(const StagingRun&) = delete;
  StagingRun& operator=(const StagingRun&) = delete;

  // Chooses the delivery id, makes the items folder; with no items the folder goes again and
  // the run fails with "没有收到可导入的文件。". The error text is the run's final message.
  Status prepare();
  // The delivery folder once prepare() has chosen it ("" before).
  const std::string& deliveryRoot() const { return deliveryRoot_; }
  // Stages every item in order; onStatus gets "正在接收 N 个文件，请稍候…" and then
  // "正在处理 k/N 个文件，请稍候…" after each item, failed ones included.
  void stageAll(const std::function<void(const std::string&)>& onStatus);
  // Commits the staged items (flushed, then delivery.json, then the folder flushed); answers
  // the delivery id. With nothing staged, or when the commit fails, the folder is removed and
  // the error carries the message to show.
  Result<std::string> finish();
  // Stops the run; stageAll returns soon after.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // Removes the delivery folder (committed or not); failures are ignored.
  void discard();

  // One item staged into the items folder (exposed for tests).
  Result<DeliveryItem> stage(const ShareItem& item);

 private:
  Result<DeliveryItem> stageFromFD(int src, const std::optional<std::string>& suggested, const std::string& shown);

  std::string inboxRoot_;
  std::vector<ShareItem> items_;
  int standardInput_;
  std::string deliveryID_;
  std::string deliveryRoot_;
  std::string itemsDir_;
  int itemsFD_ = -1;
  std::vector<DeliveryItem> staged_;
  std::vector<std::string> failures_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace quarnel::share
