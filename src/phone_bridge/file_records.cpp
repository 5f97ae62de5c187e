// The file records of the bridge: adding them (from a path, base64 data or a stream, or by
// registering a desktop file in place), and the desktop's operations on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

// A missing key and a value of another type both read as empty, so a malformed request does not
// throw here.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds and nanoseconds folded into one integer: 5 s and 7 ns give 5000000007.
int64_t modifiedNS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The code and the 413 status stay fixed while the message varies, as both the base64 upload and
// ReadFile answer with this error.
Error fileTooLargeUsePath(std::string_view message) { return phoneTransferError{"FILE_TOO_LARGE_USE_PATH", std::string(message), 413}.toError(); }

}  // namespace

PhoneBridgeAddFileRequest PhoneBridgeAddFileRequest::fromJSON(const json& j) {
  PhoneBridgeAddFileRequest r;
  if (!j.is_object()) return r;
  r.name = text(j, "name");
  r.mimeType = text(j, "mimeType");
  r.dataBase64 = text(j, "dataBase64");
  r.sourcePath = text(j, "sourcePath");
  r.source = text(j, "source");
  r.sourceType = text(j, "sourceType");
  r.targetAppId = text(j, "targetAppId");
  auto it = j.find("referenceSource");
  // Only a real JSON true turns this on; the string "true" or the number 1 counts as false.
  r.referenceSource = it != j.end() && it->is_boolean() && it->get<bool>();
  return r;
}

PhoneBridgeSendRequest PhoneBridgeSendRequest::fromJSON(const json& j) {
  PhoneBridgeSendRequest r;
  if (!j.is_object()) return r;
  if (auto it = j.find("fileIds"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      // Entries that are not strings are skipped. Trimming and removing repeats is left to
      // SendToPhone.
      if (v.is_string()) r.fileIds.push_back(v.get<std::string>());
    }
  }
  r.sessionId = text(j, "sessionId");
  r.createdBy = text(j, "createdBy");
  auto it = j.find("requireUserConfirm");
  r.requireUserConfirm = it != j.end() && it->is_boolean() && it->get<bool>();
  return r;
}

ordered_json PhoneBridgeFilePayload::toJSON() const {
  ordered_json j = ordered_json::object();
  j["fileId"] = fileId;
  j["name"] = name;
  j["mimeType"] = mimeType;
  j["uri"] = uri;
  j["createdAt"] = createdAt;
  // The one key left out when empty; the others are written even when blank.
  if (!targetAppId.empty()) j["targetAppId"] = targetAppId;
  j["dataUrl"] = dataUrl;
  return j;
}

// ---- Making and placing records ----------------------------------------------------------

int64_t PhoneBridgeService::currentMaxFileSizeBytes() {
  // Takes mu_ itself, so it must not be called by a thread that already holds the lock;
  // registerReferencedFile calls it before locking.
  std::shared_lock lock(mu_);
  return phoneBridgeMaxFileBytes(config_);
}

// Finds a free name but does not create the file, so the name can be taken before the caller uses
// it. Callers therefore create or rename without overwriting and come back here on EEXIST. Answers
// the full path and its last part. Reads config_, so mu_ must be held.
Result<std::pair<std::string, std::string>> PhoneBridgeService::prepareManagedPathLocked(const std::string& name) {
  std::string clean = sanitizePhoneBridgeFileName(name);
  if (clean.empty()) {
    // The fallback for a name with nothing usable left: a clock at 1700000000 seconds gives
    // phone-bridge-1700000000.bin.
    clean = fmt::format("phone-bridge-{}.bin",
                        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  }
  // Run on each call, so a receive folder removed in the meantime is made again.
  if (auto st = MkdirAll(config_.receiveDir, 0700); !st) return Fail(st.error());
  auto p = uniquePhoneBridgeFilePath(config_.receiveDir, clean);
  if (!p) return Fail(p.error());
  return std::make_pair(*p, path::Base(*p));
}

// Builds the value without registering it in files_. When no id can be made the id stays empty and
// no error is raised here; insertFileLocked and registerReferencedFile refuse such a record.
PhoneBridgeFile PhoneBridgeService::newPhoneBridgeFile(const std::string& name, const std::string& realPath,
                                                       const std::string& mimeType, int64_t size,
                                                       const std::string& source, const std::string& sourceType,
                                                       const std::string& targetAppID, bool sentToApp) {
  PhoneBridgeFile f;
  f.id = randomID("pb_file").value_or("");
  f.name = name;
  f.type = classifyPhoneBridgeFile(name, mimeType);
  f.mimeType = TrimSpace(mimeType);
  f.size = size;
  f.source = TrimSpace(source);
  f.sourceType = TrimSpace(sourceType);
  if (f.sourceType.empty()) f.sourceType = "local";
  f.targetAppId = TrimSpace(targetAppID);
  // The address is derived from the id, not from the path, so it does not reveal where the file
  // lies.
  f.uri = std::string(kPhoneBridgeFileURIPrefix) + f.id;
  f.realPath = realPath;
  f.createdAt = phoneBridgeRecordTime(clock_.Now());
  f.sentToApp = sentToApp;
  return f;
}

// Puts the record in front of the order, newest first, then saves. Needs mu_ held exclusively. If
// the save fails, both the map entry and the order entry are taken back, so the record does not
// linger in memory; the caller still has to remove any file it made.
Status PhoneBridgeService::insertFileLocked(const PhoneBridgeFile& f) {
  if (f.id.empty()) return Fail("无法生成文件编号");
  files_[f.id] = f;
  fileOrder_.insert(fileOrder_.begin(), f.id);
  if (auto st = saveFilesLocked(); !st) {
    files_.erase(f.id);
    std::erase(fileOrder_, f.id);
    return st;
  }
  // A record made while linked as a terminal belongs to the link's list.
  if (peer_) peer_->VisibleFileIDs.insert(f.id);
  return Ok();
}

// The name is placed in the receive folder and the copy made new there (never through a
// link planted at a free-looking name; a name taken in between moves on to the next one).
Result<PhoneBridgeFile> PhoneBridgeService::addFileFromPathLocked(const std::string& sourcePath,
                                                                  const std::string& name,
                                                                  const std::string& mimeType,
                                                                  const std::string& source,
                                                                  const std::string& sourceType,
                                                                  const std::string& targetAppID, bool sentToApp) {
  // Copies the source into the receive folder and records the copy; the source is left as it is.
  // The whole copy runs under mu_, so other users of the lock wait for it.
  auto abs = path::Abs(TrimSpace(sourcePath));
  if (!abs) return Fail(abs.error());
  std::string wanted = TrimSpace(name);
  if (wanted.empty()) wanted = path::Base(*abs);
  // Opened before a destination is sought, so a missing source fails without touching the receive
  // folder. The retries below go on using this open file even if its path is renamed.
  UniqueFD in(::open(abs->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Fail(Error::System("open", *abs, errno));
  std::string dest;
  for (;;) {
    auto placed = prepareManagedPathLocked(wanted);
    if (!placed) return Fail(placed.error());
    dest = placed->first;
    // Exclusive creation makes a taken name fail with EEXIST instead of being overwritten.
    auto copied = copyFromFD(in.get(), *abs, dest, 0600, CopyCreate::kExclusive);
    if (copied) break;
    if (copied.error().HasErrno(EEXIST)) continue;  // taken since it was found free
    // A copy that failed after making its file leaves no partial copy behind.
    const std::string& msg = copied.error().message();
    // The start of the error text tells whether the copy got past creating its file. With any
    // other error dest is left alone, since it may not be this call's file. The cleanup depends on
    // these words, so they must keep matching the texts of copyFromFD.
    if (HasPrefix(msg, "read ") || HasPrefix(msg, "write ") || HasPrefix(msg, "close ")) ::unlink(dest.c_str());
    return Fail(copied.error());
  }
  std::string mime = TrimSpace(mimeType);
  if (mime.empty()) mime = mimeFromPathAndData(dest);
  struct stat st;
  // The size is taken from the finished copy, so the record matches what was stored even if the
  // source changed during copying.
  if (::stat(dest.c_str(), &st) != 0) {
    // Kept aside because the unlink that follows may change errno.
    const int err = errno;
    ::unlink(dest.c_str());
    return Fail(Error::System("stat", dest, err));
  }
  // The name comes from dest, as the wanted name may have been cleaned or altered to be free.
  PhoneBridgeFile f = newPhoneBridgeFile(path::Base(dest), dest, mime, st.st_size, source, sourceType, targetAppID,
                                         sentToApp);
  // Without a saved record the copy would stay in the folder with nothing pointing to it, so it is
  // removed.
  if (auto saved = insertFileLocked(f); !saved) {
    ::unlink(dest.c_str());
    return Fail(saved.error());
  }
  return f;
}

Result<PhoneBridgeFile> PhoneBridgeService::addFileFromDataLocked(const std::string& name, const std::string& mimeType,
                                                                  const std::string& data, const std::string& source,
                                                                  const std::string& sourceType,
                                                                  const std::string& targetAppID, bool sentToApp) {
  // Accepts plain base64 or a whole data URL. The text is trimmed through a view, so the large
  // string is not copied.
  std::string_view payload = data;
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t' || payload.front() == '\n' ||
                              payload.front() == '\r' || payload.front() == '\v' || payload.front() == '\f')) {
    payload.remove_prefix(1);
  }
  while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t' || payload.back() == '\n' ||
                              payload.back() == '\r' || payload.back() == '\v' || payload.back() == '\f')) {
    payload.remove_suffix(1);
  }
  if (payload.empty()) return Fail("文件内容不能为空");
  // Drops a data URL's head: "data:text/plain;base64,QUJD" leaves "QUJD". Standard base64 has no
  // comma, so plain data passes unchanged.
  if (const size_t comma = payload.find(','); comma != std::string_view::npos) payload.remove_prefix(comma + 1);
  constexpr std::string_view kTooLarge = "文件超过200MiB，请选择原文件或使用分片上传";
  // Refuses oversized data before memory is spent on decoding. Four characters stand for up to
  // three bytes and padding can hide two of them: "QUJDRA==" estimates 6 but decodes to 4, hence
  // the allowance of 2.
  if (static_cast<int64_t>(payload.size() / 4) * 3 > kPhoneBridgeWholeFileLimit + 2) {
    return Fail(fileTooLargeUsePath(kTooLarge));
  }
  auto decoded = Base64Decode(payload);
  if (!decoded) return Fail(Error::Wrap("解析文件内容失败: ", decoded.error()));
  // The exact check, needed because the estimate lets through up to two bytes over the limit.
  if (static_cast<int64_t>(decoded->size()) > kPhoneBridgeWholeFileLimit) return Fail(fileTooLargeUsePath(kTooLarge));
  size_t offset = 0;
  const std::string& bytes = *decoded;
  // Hands out the decoded bytes piece by piece. At the end take is 0, which the reading side
  // understands as end of data, and it stays 0 on further calls. It refers to local variables, so
  // it must not outlive this call.
  PhoneBridgeReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t take = std::min(n, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, take, buf);
    offset += take;
    return take;
  };
  return addFileFromReaderLocked(name, mimeType, static_cast<int64_t>(bytes.size()), read, sentToApp, source,
                                 sourceType, targetAppID);
}

// Creates a new file under a random name, relative to the open folder, and answers its descriptor
// and name. The caller owns both and must rename or unlink the file.
Result<std::pair<UniqueFD, std::string>> PhoneBridgeService::makeReceiveTempFile(int folderFd,
                                                                                  const std::string& folder) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto token = RandomHexToken(12);
    if (!token) return Fail(token.error());
    std::string name = std::string(kPhoneBridgeReceiveTempPrefix) + *token;
    UniqueFD fd(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) return std::make_pair(std::move(fd), std::move(name));
    // A name clash is worth another random name, up to 16 tries; any other error would just
    // repeat, so it ends the loop.
    if (errno != EEXIST) return Fail(Error::System("open", path::Join({folder, name}), errno));
  }
  return Fail("无法生成唯一文件名");
}

// Gives a fully written temporary file its final name and records it. Needs mu_ held. When it
// fails before the rename, the temporary file is still there and is the caller's to remove; when
// the record cannot be saved after the rename, the renamed file is removed here.
Result<PhoneBridgeFile> PhoneBridgeService::placeReceivedFileLocked(int folderFd, const std::string& tempName,
                                                                    const std::string& name,
                                                                    const std::string& mimeType, std::string_view head,
                                                                    int64_t size, bool sentToApp,
                                                                    const std::string& source,
                                                                    const std::string& sourceType,
                                                                    const std::string& targetAppID) {
  std::string dest;
  for (;;) {
    auto placed = prepareManagedPathLocked(name);
    if (!placed) return Fail(placed.error());
    dest = placed->first;
    // Never over an existing name: one made since the name was found free sends the file on
    // to the next free one.
    if (::renameat2(folderFd, tempName.c_str(), folderFd, placed->second.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST) continue;
    return Fail(Error::System("rename", path::Join({config_.receiveDir, tempName}) + " " + dest, errno));
  }
  std::string mime = TrimSpace(mimeType);
  // Without a declared type, the type is worked out from the final name and the first bytes the
  // caller kept.
  if (mime.empty()) mime = mimeFromPathAndData(dest, head);
  PhoneBridgeFile f = newPhoneBridgeFile(path::Base(dest), dest, mime, size, source, sourceType, targetAppID, sentToApp);
  if (auto saved = insertFileLocked(f); !saved) {
    (void)::unlinkat(folderFd, path::Base(dest).c_str(), 0);
    return Fail(saved.error());
  }
  return f;
}

// Stores a stream in two stages, a temporary file and then the placing. The unnamed size parameter
// is not used: the recorded size is the number of bytes written. The reader answers 0 at the end
// and must keep doing so, since a stream shorter than 512 bytes is asked once more after its end.
Result<PhoneBridgeFile> PhoneBridgeService::addFileFromReaderLocked(const std::string& name,
                                                                    const std::string& mimeType, int64_t,
                                                                    const PhoneBridgeReadFn& read, bool sentToApp,
                                                                    const std::string& source,
                                                                    const std::string& sourceType,
                                                                    const std::string& targetAppID) {
  // The first 512 bytes are looked at before anything is written.
  std::string head;
  std::vector<char> buf(256 * 1024);
  // A reader may give less than asked, so it is asked again for the rest: pieces of 200 and 200
  // are followed by a request for 112.
  while (head.size() < 512) {
    auto n = read(buf.data(), 512 - head.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    head.append(buf.data(), *n);
  }
  const std::string folder = config_.receiveDir;
  if (auto st = MkdirAll(folder, 0700); !st) return Fail(st.error());
  // The creating, renaming and unlinking go through this descriptor, so they act on the same
  // folder even if its path is changed meanwhile.
  UniqueFD dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", folder, errno));
  // Written under a temporary name and renamed once whole: a kill never leaves a cut file
  // under a received file's name.
  auto temp = makeReceiveTempFile(dir.get(), folder);
  if (!temp) return Fail(temp.error());
  UniqueFD out = std::move(temp->first);
  const std::string tempName = temp->second;
  const std::string shown = path::Join({folder, tempName});
  int64_t written = 0;
  // The bytes already taken for the look at the type go out first, or the file would lack its
  // beginning.
  Status copy = WriteAllFD(out.get(), head, shown);
  if (copy) written += static_cast<int64_t>(head.size());
  while (copy) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      copy = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    copy = WriteAllFD(out.get(), std::string_view(buf.data(), *n), shown);
    if (copy) written += static_cast<int64_t>(*n);
  }
  // Released and closed by hand because some write errors show only at close, and a destructor
  // could not report them. An earlier copy error is kept in preference to this one.
  const int closeErr = ::close(out.release()) == 0 ? 0 : errno;
  if (copy && closeErr != 0) copy = Fail(Error::System("close", shown, closeErr));
  if (!copy) {
    (void)::unlinkat(dir.get(), tempName.c_str(), 0);
    return Fail(copy.error());
  }
  auto made = placeReceivedFileLocked(dir.get(), tempName, name, mimeType, head, written, sentToApp, source,
                                      sourceType, targetAppID);
  // After a successful rename the temporary name no longer exists, so this has work only when
  // placing failed before that.
  if (!made) (void)::unlinkat(dir.get(), tempName.c_str(), 0);
  return made;
}

// Records a desktop file where it lies, without copying it. Stat, type detection and the size
// check run before mu_ is taken exclusively. With persist false the record enters memory without a
// save or a state event from this call.
Result<PhoneBridgeFile> PhoneBridgeService::registerReferencedFile(const std::string& sourcePath,
                                                                   const std::string& name,
                                                                   const std::string& mimeType, bool persist) {
  if (auto st = ensureConfigured(); !st) return Fail(st.error());
  auto abs = path::Abs(sourcePath);
  if (!abs) return Fail(abs.error());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return Fail(Error::System("stat", *abs, errno));
  // stat follows symbolic links, so a link to a regular file is accepted, while folders and
  // devices are refused.
  if (!S_ISREG(st.st_mode)) return Fail("请选择普通文件");
  if (st.st_size > currentMaxFileSizeBytes()) return Fail(phoneTransferError{"FILE_TOO_LARGE", "文件超过当前单文件大小上限", 413}.toError());
  std::string display = name.empty() ? path::Base(*abs) : name;
  std::string mime = mimeType.empty() ? mimeFromPathAndData(*abs) : mimeType;
  PhoneBridgeFile f = newPhoneBridgeFile(display, *abs, mime, st.st_size, "", "local", "", false);
  // Marks the path as the user's own file, which makes ClearFiles drop the record without
  // unlinking the file.
  f.externalSource = true;
  // Taken from the same stat as the size, so size, time and identity describe one moment of the
  // file.
  f.sourceModifiedNS = modifiedNS(st);
  f.sourceIdentity = phoneBridgeSourceIdentity(st.st_dev, st.st_ino);
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    if (f.id.empty()) return Fail("无法生成文件编号");
    if (persist) {
      if (auto saved = insertFileLocked(f); !saved) return Fail(saved.error());
      snap = snapshotLockedWithoutPreviews();
    } else {
      files_[f.id] = f;
      fileOrder_.insert(fileOrder_.begin(), f.id);
    }
  }
  // Emitted after the lock is released, as in the operations below, so mu_ is not held while the
  // event is handled.
  if (persist) emitState(snap);
  return f;
}

// ---- Desktop operations --------------------------------------------------------------------

Result<PhoneBridgeFile> PhoneBridgeService::AddFile(const PhoneBridgeAddFileRequest& req) {
  // A reference is registered in place and needs no copy. Otherwise a path takes precedence over
  // base64 data when a request carries both.
  if (req.referenceSource && !req.sourcePath.empty()) {
    return registerReferencedFile(req.sourcePath, req.name, req.mimeType, true);
  }
  if (auto st = ensureConfigured(); !st) return Fail(st.error());
  std::string sourceType = TrimSpace(req.sourceType);
  if (sourceType.empty()) sourceType = "local";
  Result<PhoneBridgeFile> made;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    if (!TrimSpace(req.sourcePath).empty()) {
      made = addFileFromPathLocked(req.sourcePath, req.name, req.mimeType, req.source, sourceType, req.targetAppId,
                                   false);
    } else if (!TrimSpace(req.dataBase64).empty()) {
      made = addFileFromDataLocked(req.name, req.mimeType, req.dataBase64, req.source, sourceType, req.targetAppId,
                                   false);
    } else {
      return Fail("请提供 sourcePath 或 dataBase64");
    }
    if (!made) return made;
    // Taken under the same lock as the change, so the emitted state includes the new record and no
    // later change slips in between.
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return made;
}

Result<std::vector<PhoneBridgeFile>> PhoneBridgeService::ImportFiles(const std::vector<std::string>& paths) {
  if (auto st = ensureConfigured(); !st) return Fail(st.error());
  std::vector<PhoneBridgeFile> out;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    // The batch runs under one lock, so its records are inserted without others between them. The
    // first path that fails ends it with that error; records made before it stay in place.
    for (const auto& p : paths) {
      auto made = addFileFromPathLocked(p, "", "", "", "local", "", false);
      if (!made) return Fail(made.error());
      out.push_back(std::move(*made));
    }
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return out;
}

Result<PhoneBridgeFilePayload> PhoneBridgeService::ReadFile(const std::string& fileID) {
  PhoneBridgeFile f;
  {
    std::shared_lock lock(mu_);
    auto it = files_.find(TrimSpace(fileID));
    if (it == files_.end()) return Fail("未找到对应文件");
    // Copied out so that the slow file access below runs without the lock. A file removed in
    // between shows up as a stat error.
    f = it->second;
  }
  struct stat st;
  if (::stat(f.realPath.c_str(), &st) != 0) return Fail(Error::System("stat", f.realPath, errno));
  // Tested before the read, because the data URL holds the whole file in memory, about a third
  // larger as base64.
  if (st.st_size > kPhoneBridgeWholeFileLimit) {
    return Fail(fileTooLargeUsePath("文件超过200MiB，请从接收目录处理原文件，避免整文件读取"));
  }
  auto dataURL = ResultDataURL(f.realPath);
  if (!dataURL) return Fail(dataURL.error());
  PhoneBridgeFilePayload p;
  p.fileId = f.id;
  p.name = f.name;
  p.mimeType = f.mimeType;
  p.uri = f.uri;
  p.createdAt = f.createdAt;
  p.targetAppId = f.targetAppId;
  p.dataUrl = std::move(*dataURL);
  return p;
}

Result<std::vector<PhoneBridgeFile>> PhoneBridgeService::SendToPhone(const PhoneBridgeSendRequest& req) {
  // Repeats and stray blanks go first, so an id is marked once and a list of blanks counts as
  // empty.
  const std::vector<std::string> ids = uniqueTrimmedStrings(req.fileIds);
  if (ids.empty()) return Fail("请选择要发送的文件");
  // Linked to another desktop as its terminal: the files go to that host.
  if (auto peer = sendFilesToPeerDevice(ids, TrimSpace(req.sessionId)); !peer) {
    return Fail(peer.error());
  } else if (peer->second) {
    // The flag says that the peer link took the files, so the local session and tasks are left
    // untouched.
    return std::move(peer->first);
  }
  std::vector<PhoneBridgeFile> sent;
  std::string sessionID;
  PhoneBridgeSnapshot snap;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    const std::string wantSession = TrimSpace(req.sessionId);
    // An empty session id means the current session. A given one must still match, or files chosen
    // for one device would go to whichever connected next.
    if (!wantSession.empty() && (!session_ || session_->SessionID != wantSession)) return Fail("会话已变更，请重新发送");
    if (!config_.enabled) return Fail("Phone Bridge 尚未启用");
    if (!session_ || !session_->bound()) return Fail("当前还没有已连接的设备，请先扫码或输入连接码连接。");
    for (const auto& id : ids) {
      auto it = files_.find(id);
      // Unknown ids are skipped, as a file may have been deleted since it was chosen; the send
      // fails only if none is left.
      if (it == files_.end()) continue;
      it->second.sentToPhone = true;
      session_->DownloadableFileIDs.insert(id);
      markFileTransferTimeLocked(id);
      // Copied after the flag is set, so the caller and the outgoing transfers see sentToPhone as
      // true.
      sent.push_back(it->second);
    }
    if (sent.empty()) return Fail("未找到对应文件");
    PhoneBridgeSendTask task;
    task.taskId = randomID("pb_send").value_or("");
    if (task.taskId.empty()) return Fail("无法生成任务编号");
    task.sessionId = session_->SessionID;
    task.fileIds = ids;
    task.status = "pending";
    task.createdBy = TrimSpace(req.createdBy);
    if (task.createdBy.empty()) task.createdBy = "user";
    const SystemTime now = clock_.Now();
    task.createdAt = FormatRFC3339(now);
    task.expiresAt = FormatRFC3339(sendTaskExpiryLocked());
    tasks_[task.taskId] = task;
    session_->TransferUntil = now + std::chrono::milliseconds(1200);
    // Kept for use after the lock is released, when session_ may already be another one.
    sessionID = session_->SessionID;
    saved = saveFilesLocked();
    if (saved) snap = snapshotLockedWithoutPreviews();
  }
  if (!saved) return Fail(saved.error());
  emitState(snap);
  // Runs without mu_ and after the state event. An error here reaches the caller with the files
  // already marked and the task already entered.
  if (auto st = ensureOutgoing(sent, sessionID); !st) return Fail(st.error());
  return sent;
}

Status PhoneBridgeService::ensureOutgoing(const std::vector<PhoneBridgeFile>& records, const std::string& sessionID) {
  // Without a transfer part there is nothing to queue, which counts as success.
  if (!transfers_) return Ok();
  auto made = transfers_->ensureOutgoing(records, sessionID);
  if (!made) return Fail(made.error());
  return Ok();
}

// Notes in the records that files went to an app; the app itself is not contacted here. Unknown
// ids are skipped, and it fails when none is known.
Result<std::vector<PhoneBridgeFile>> PhoneBridgeService::MarkSentToApp(const std::vector<std::string>& fileIDs,
                                                                       const std::string& appID) {
  const std::vector<std::string> ids = uniqueTrimmedStrings(fileIDs);
  if (ids.empty()) return Fail("请选择要发送的文件");
  std::vector<PhoneBridgeFile> marked;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    const std::string app = TrimSpace(appID);
    for (const auto& id : ids) {
      auto it = files_.find(id);
      if (it == files_.end()) continue;
      it->second.sentToApp = true;
      // An empty app id leaves the earlier target in place instead of clearing it.
      if (!app.empty()) it->second.targetAppId = app;
      marked.push_back(it->second);
    }
    if (marked.empty()) return Fail("未找到对应文件");
    if (auto st = saveFilesLocked(); !st) return Fail(st.error());
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return marked;
}

// Removes the record and the references to it in tasks and the session. The file on disk is not
// unlinked here, unlike the copies in ClearFiles.
Status PhoneBridgeService::DeleteFile(const std::string& fileID) {
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    const std::string id = TrimSpace(fileID);
    if (files_.find(id) == files_.end()) return Fail("未找到对应文件");
    files_.erase(id);
    std::erase(fileOrder_, id);
    // A task that loses its last file is dropped. erase answers the next position, so the iterator
    // advances by hand only when the task stays.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      std::erase(it->second.fileIds, id);
      if (it->second.fileIds.empty()) it = tasks_.erase(it);
      else ++it;
    }
    if (session_) {
      session_->DownloadableFileIDs.erase(id);
      session_->UploadedFileIDs.erase(id);
      session_->FileTransferTimes.erase(id);
    }
    if (auto st = saveFilesLocked(); !st) return st;
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return Ok();
}

// Forgets the records first and deletes the copied files afterwards. Refused while linked to a
// host as its terminal.
Status PhoneBridgeService::ClearFiles() {
  std::vector<std::string> remove;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    if (peer_) return Fail("连接端仅支持本次会话，请在主机管理历史记录");
    for (const auto& id : fileOrder_) {
      auto it = files_.find(id);
      // Referenced originals belong to the user and keep their files; a record without a path has
      // nothing to delete.
      if (it == files_.end() || it->second.externalSource || TrimSpace(it->second.realPath).empty()) continue;
      remove.push_back(it->second.realPath);
    }
    files_.clear();
    fileOrder_.clear();
    tasks_.clear();
    if (session_) {
      session_->DownloadableFileIDs.clear();
      session_->UploadedFileIDs.clear();
      session_->FileTransferTimes.clear();
    }
    // Saved before the unlinking, so a failed save returns with the files still on disk.
    if (auto st = saveFilesLocked(); !st) return st;
    snap = snapshotLockedWithoutPreviews();
  }
  // Works from the collected paths, as the records are gone by now, and outside the lock. A file
  // that is already missing is passed over.
  for (const auto& p : remove) ::unlink(p.c_str());
  emitState(snap);
  return Ok();
}

}  // namespace quarnel::phone_bridge
