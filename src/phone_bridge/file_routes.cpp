/*
 * Turns phone requests into files in the receive folder and answers questions about those files
 * and about tasks. Uploads and texts or links both end as PhoneBridgeFile records, and their ids
 * go into the session's UploadedFileIDs, which the preview route consults later. The access check
 * happens before a handler runs, so routes that use s.session_ check again under s.mu_ that the
 * session is still active. The storing routes read the request body before they take the lock
 * exclusively, and they emit events and answer only after releasing it.
 */
#include "phone_bridge/file_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/net/multipart.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

constexpr std::string_view kSessionGone = "会话不存在或已失效";

// The first 512 bytes of a part (fewer when it is shorter), for its MIME type.
Result<std::string> readHead(net::FormFileReader& r) {
  // One Read may return less than asked, so the loop goes on until the buffer is full or a read
  // gives 0. A 300-byte part read as 200 and then 100 leaves got at 300, the next read ends the
  // loop, and resize drops the unused zero bytes.
  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = r.Read(head.data() + got, head.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return head;
}

}  // namespace

bool phoneBridgeLinkAcceptable(std::string_view link) {
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
  // would be negative and fall under the 0x20 test. A space (0x20) also passes here and is left to
  // ParseURL.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  auto parsed = net::ParseURL(link);
  if (!parsed) return false;
  // Any scheme is enough. Without one the link must start with a slash: "/notes/1" is accepted,
  // "notes/1" is not.
  if (!parsed->scheme.empty()) return true;
  return !link.empty() && link.front() == '/';
}

Result<std::string> ensurePhoneBridgeStagingDir(const std::string& receiveDir) {
  if (auto st = MkdirAll(receiveDir, 0700); !st) return Fail(st.error());
  const std::string dir = path::Join({receiveDir, std::string(kPhoneBridgeStagingDirName)});
  // An existing entry is no error here, so repeated or simultaneous calls work; the check below
  // decides whether that entry is usable. The mode applies only to a folder created now.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::System("mkdir", dir, errno));
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it points
  // to a folder. With stat it would pass.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::System("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("staging folder " + dir + " is not a folder");
  return dir;
}

void PhoneBridgeFileRoutes::handleUpload(PhoneBridgeService& s, const net::HttpRequest& req,
                                         const SessionAuthorization& auth, net::ResponseWriter& w) {
  std::string receiveDir;
  {
    // The path is copied so the lock can go before the slow body read. The setting may change
    // meanwhile, which is why it is compared again when each part is stored.
    std::shared_lock lock(s.mu_);
    receiveDir = s.config_.receiveDir;
  }
  // The body is parsed before the service lock is taken: the network never holds it.
  auto boundary = net::MultipartBoundary(req.headers.Get("Content-Type"));
  if (!boundary) {
    writePhoneBridgeError(w, 400, "上传内容解析失败");
    return;
  }
  // Parts past the memory budget are written once, straight into the receive folder under
  // temporary names, and renamed to their own names under the lock.
  if (auto st = MkdirAll(receiveDir, 0700); !st) {
    writePhoneBridgeError(w, 500, st.error().text());
    return;
  }
  // This descriptor stays open for the whole call. Temporary files, their flush, the final placing
  // and the folder sync all go through it and so mean the same folder, even if the path is renamed
  // meanwhile.
  UniqueFD folder(::open(receiveDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    writePhoneBridgeError(w, 500, Error::System("open", receiveDir, errno).text());
    return;
  }
  net::MultipartOptions options;
  options.fileFields = {"files", "file"};
  options.maxMemoryBytes = kPhoneBridgeUploadMemoryBytes;
  options.tempDir = receiveDir;
  options.tempPrefix = std::string(kPhoneBridgeReceiveTempPrefix);
  options.tempDirFd = folder.get();
  net::BodyRead read;
  size_t offset = 0;
  if (req.body_reader) {
    // Streamed and already buffered bodies share one limit: a streamed one is capped as it is
    // read, a buffered one is refused by its size before parsing.
    req.body_reader->SetLimit(static_cast<uint64_t>(kPhoneBridgeLegacyUploadLimit));
    read = [&](char* buf, size_t n) { return req.body_reader->Read(buf, n); };
  } else {
    if (req.body.size() > static_cast<size_t>(kPhoneBridgeLegacyUploadLimit)) {
      writePhoneBridgeError(w, 400, "上传内容解析失败");
      return;
    }
    // offset lives outside the lambda, so each call continues where the last one stopped. For a
    // 10-byte body and n = 4 the calls return 4, 4, 2 and then 0, which marks the end.
    read = [&](char* buf, size_t n) -> Result<size_t> {
      const size_t take = std::min(n, req.body.size() - offset);
      std::copy_n(req.body.data() + offset, take, buf);
      offset += take;
      return take;
    };
  }
  auto form = net::ReadMultipartForm(read, *boundary, options);
  if (!form) {
    writePhoneBridgeError(w, 400, "上传内容解析失败");
    return;
  }
  // Parts named "files" come first and those named "file" after them, whatever their order in the
  // body. The pointers refer into form, so they are valid only until it is cleared.
  std::vector<const net::FormFile*> parts = form->Files("files");
  for (const auto* f : form->Files("file")) parts.push_back(f);
  // Every answer below comes after the form's temporary files are gone, so a client that
  // has its answer never finds them left in the staging folder.
  if (parts.empty()) {
    form->Clear();
    writePhoneBridgeError(w, 400, "请至少选择一个文件");
    return;
  }
  // A MaxFiles of zero or less means no limit on the count.
  if (auth.session->MaxFiles > 0 && static_cast<int>(parts.size()) > auth.session->MaxFiles) {
    form->Clear();
    writePhoneBridgeError(w, 400, fmt::format("当前会话最多允许上传 {} 个文件", auth.session->MaxFiles));
    return;
  }

  // The content of the parts in files reaches the disk before the lock (one flush per part:
  // a few large files, whose flush does not wait on the rest of the file system); the names
  // they get under it, with one sync of the folder after it.
  for (const auto* part : parts) {
    // Parts held in memory have no temporary file yet; their content is flushed after the lock,
    // through writtenUnderLock.
    if (!part->inFile()) continue;
    UniqueFD fd(::openat(folder.get(), part->tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Status synced = Ok();
    if (!fd.ok()) {
      synced = Fail(Error::System("open", part->tempPath, errno));
    } else if (::fdatasync(fd.get()) != 0) {
      synced = Fail(Error::System("sync", part->tempPath, errno));
    }
    // A failed flush ends the request before any part has a final name or a record, so clearing
    // the form is all the cleanup needed.
    if (!synced) {
      form->Clear();
      writePhoneBridgeError(w, 500, synced.error().text());
      return;
    }
  }

  std::vector<PhoneBridgeFile> collected;
  bool writtenUnderLock = false;  // a part held in memory was written into the folder
  int failStatus = 0;
  std::string failText;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(s.mu_);
    // The session may have ended while the body was read, so this check must come before
    // s.session_ is dereferenced. The lock is released before the cleanup and the answer, so a
    // slow client cannot hold it.
    if (!s.messageSessionActiveLocked(*auth.session)) {
      lock.unlock();
      form->Clear();
      writePhoneBridgeError(w, 410, kSessionGone);
      return;
    }
    phoneBridgeSessionState& session = *s.session_;
    // The smaller of the configured size and the fixed limit applies to each part on its own.
    const int64_t limit = std::min(phoneBridgeMaxFileBytes(s.config_), kPhoneBridgeWholeFileLimit);
    const std::string sourceType =
        normalizePhoneBridgeDeviceType(session.DeviceType) == "desktop" ? "device" : "phone";
    const std::string targetApp = session.TargetAppID;
    const bool sentToApp = !TrimSpace(targetApp).empty();
    // The first failure stops the loop and keeps what is already stored. With three parts and the
    // second too large, the first stays, the third is never tried, and the answer is 400.
    for (const net::FormFile* part : parts) {
      if (part->size > limit) {
        failStatus = 400, failText = "旧上传接口上限为200MiB，请刷新手机页面以使用大文件传输";
        break;
      }
      const std::string mime = TrimSpace(part->headers.Get("Content-Type"));
      if (!phoneBridgeAcceptsUpload(mime, part->rawFilename, session.AcceptTypes)) {
        failStatus = 400, failText = "当前会话不接受该文件类型";
        break;
      }
      auto opened = net::FormFileReader::Open(*part);
      if (!opened) {
        failStatus = 500, failText = opened.error().text();
        break;
      }
      Result<PhoneBridgeFile> made;
      // Only a part already on disk in the current receive folder can simply be given its final
      // name. If the setting changed since the body was read, folder is the old location and the
      // content has to be copied.
      if (part->inFile() && s.config_.receiveDir == receiveDir) {
        auto head = readHead(*opened);
        if (head) {
          made = s.placeReceivedFileLocked(folder.get(), part->tempName, part->rawFilename, mime, *head, part->size,
                                           sentToApp, session.DeviceName, sourceType, targetApp);
        } else {
          made = Fail(head.error());
        }
        // The temporary file has become the stored file, so the form gives it up before Clear
        // runs. On failure it stays with the form and is cleaned up there.
        if (made) form->Release(*part);
      } else {
        // Held in memory, or the receive folder changed while the body was read: written
        // (or copied) into the folder now.
        PhoneBridgeReadFn partRead = [&](char* buf, size_t n) { return opened->Read(buf, n); };
        writtenUnderLock = true;
        made = s.addFileFromReaderLocked(part->rawFilename, mime, part->size, partRead, sentToApp,
                                         session.DeviceName, sourceType, targetApp);
      }
      if (!made) {
        failStatus = 500, failText = made.error().text();
        break;
      }
      // Adding the id is what later lets this session preview the file. Both calls need made->id,
      // so they come before the move into collected.
      session.UploadedFileIDs.insert(made->id);
      s.markFileTransferTimeLocked(made->id);
      collected.push_back(std::move(*made));
    }
    // The snapshot must be taken under the lock. It is skipped only when the request failed with
    // nothing stored, the same condition that guards emitState below.
    if (failStatus == 0 || !collected.empty()) snap = s.snapshotLockedWithoutPreviews();
  }
  // The pointers are dropped before Clear, which would leave them dangling.
  parts.clear();
  form->Clear();
  if (!collected.empty()) {
    // Parts written under the lock are many small files at most (the memory budget): one
    // flush of the file system takes their content and every new name; otherwise the
    // folder's own sync takes the names.
    Status synced = Ok();
    // The flush runs after the lock is released, so a slow disk does not hold up other users of
    // the service.
    if (writtenUnderLock) {
      synced = SyncFileSystemOf(folder.get(), receiveDir);
    } else if (::fsync(folder.get()) != 0) {
      synced = Fail(Error::System("sync", receiveDir, errno));
    }
    // An earlier failure keeps its own status and text; a sync error is reported only when nothing
    // else went wrong.
    if (!synced && failStatus == 0) failStatus = 500, failText = synced.error().text();
  }
  // Records stored before a failure stay, and the interface hears of them before the
  // error is answered.
  json received = json::array();
  // Encoding and parsing again turns the record into the json type of the event list, while the
  // answer below keeps ordered_json and its key order.
  for (const auto& f : collected) received.push_back(json::parse(EncodeJSON(f.toJSON(), -1)));
  if (failStatus == 0 || !collected.empty()) s.emitState(snap);
  if (!collected.empty()) s.emit("phone-bridge:files-received", received);
  if (failStatus != 0) {
    writePhoneBridgeError(w, failStatus, failText);
    return;
  }
  ordered_json answer = ordered_json::object();
  answer["files"] = ordered_json::array();
  for (const auto& f : collected) answer["files"].push_back(f.toJSON());
  writePhoneBridgeJSON(w, 200, answer);
}

// Builds the file's content in memory and stores it through addFileFromReaderLocked, the same call
// that uploads use for parts held in memory. Apart from the content and the default name, texts
// and links are treated alike.
void PhoneBridgeFileRoutes::handleText(PhoneBridgeService& s, const net::HttpRequest& req,
                                       const SessionAuthorization& auth, net::ResponseWriter& w, bool link) {
  auto body = readPhoneBridgeJSON(req);
  if (!body) {
    writePhoneBridgeError(w, 400, body.error().text());
    return;
  }
  // A missing key and a value that is not a string both give an empty string, so {"text": 5} is
  // answered like a blank text. It is called only after the body is known to be an object.
  auto field = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!body->is_object()) {
    writePhoneBridgeError(w, 400, "请求格式不正确");
    return;
  }
  std::string content;
  std::string defaultName;
  if (link) {
    // Trimming comes first, so a line break pasted around the link does not fail the control
    // character check.
    const std::string target = TrimSpace(field("link"));
    if (target.empty()) {
      writePhoneBridgeError(w, 400, "链接不能为空");
      return;
    }
    if (!phoneBridgeLinkAcceptable(target)) {
      writePhoneBridgeError(w, 400, "链接格式不正确");
      return;
    }
    content = "[InternetShortcut]\nURL=" + target + "\n";
    defaultName = "phone-link.url";
  } else {
    content = TrimSpace(field("text"));
    if (content.empty()) {
      writePhoneBridgeError(w, 400, "文本内容不能为空");
      return;
    }
    defaultName = "phone-note.txt";
  }
  const std::string title = TrimSpace(field("title"));

  Result<PhoneBridgeFile> made;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(s.mu_);
    // The session may have ended since the access check, and s.session_ is used right below.
    if (!s.messageSessionActiveLocked(*auth.session)) {
      lock.unlock();
      writePhoneBridgeError(w, 410, kSessionGone);
      return;
    }
    phoneBridgeSessionState& session = *s.session_;
    const std::string sourceType =
        normalizePhoneBridgeDeviceType(session.DeviceType) == "desktop" ? "device" : "phone";
    size_t offset = 0;
    PhoneBridgeReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
      const size_t take = std::min(n, content.size() - offset);
      std::copy_n(content.data() + offset, take, buf);
      offset += take;
      return take;
    };
    // A blank title falls back to the default name. The size is in bytes, not characters, and
    // matches exactly what read delivers before it returns 0.
    made = s.addFileFromReaderLocked(title.empty() ? defaultName : title, "text/plain; charset=utf-8",
                                     static_cast<int64_t>(content.size()), read,
                                     !TrimSpace(session.TargetAppID).empty(), session.DeviceName, sourceType,
                                     session.TargetAppID);
    // Only a stored file changes the session and needs a snapshot; on failure the handler answers
    // 500 without emitting anything.
    if (made) {
      session.UploadedFileIDs.insert(made->id);
      s.markFileTransferTimeLocked(made->id);
      snap = s.snapshotLockedWithoutPreviews();
    }
  }
  if (!made) {
    writePhoneBridgeError(w, 500, made.error().text());
    return;
  }
  s.emitState(snap);
  json received = json::array();
  received.push_back(json::parse(EncodeJSON(made->toJSON(), -1)));
  s.emit("phone-bridge:files-received", received);
  ordered_json answer = ordered_json::object();
  answer["file"] = made->toJSON();
  writePhoneBridgeJSON(w, 200, answer);
}

void PhoneBridgeFileRoutes::handleTask(PhoneBridgeService& s, const net::HttpRequest& req,
                                       const SessionAuthorization& auth, net::ResponseWriter& w) {
  // The path must be at least as long as the prefix, because substr throws when the start lies
  // past the end.
  const std::string id = TrimSpace(std::string_view(req.path).substr(std::string_view("/api/phone-bridge/tasks/").size()));
  ordered_json answer;
  {
    std::shared_lock lock(s.mu_);
    auto it = s.tasks_.find(id);
    // A task of another session gets the same 404 as an unknown id, so the answer does not reveal
    // that it exists.
    if (it != s.tasks_.end() && auth.session && it->second.sessionId == auth.session->SessionID) {
      answer = it->second.toJSON();
    }
  }
  // A default ordered_json is null, so null here means no matching task was copied under the lock.
  if (answer.is_null()) {
    writePhoneBridgeError(w, 404, "任务不存在");
    return;
  }
  writePhoneBridgeJSON(w, 200, answer);
}


void PhoneBridgeFileRoutes::handleMobileFilePreview(PhoneBridgeService& s, const net::HttpRequest& req,
                                                    const SessionAuthorization& auth, net::ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/api/phone-bridge/preview/";
  // The offset is capped at the path's length, so a shorter path gives an empty id instead of an
  // exception.
  const std::string id = TrimSpace(std::string_view(req.path).substr(std::min(req.path.size(), kPrefix.size())));
  bool active = false;
  bool allowed = false;
  {
    std::shared_lock lock(s.mu_);
    active = s.messageSessionActiveLocked(*auth.session);
    // active is tested first because s.session_ may be dereferenced only for an active session.
    // Being in either set is enough: files offered to the phone or files it uploaded.
    allowed = active && (s.session_->DownloadableFileIDs.count(id) > 0 || s.session_->UploadedFileIDs.count(id) > 0);
  }
  if (!active) {
    writePhoneBridgeError(w, 410, kSessionGone);
    return;
  }
  if (!allowed) {
    writePhoneBridgeError(w, 403, "当前会话没有该文件的下载权限");
    return;
  }
  // The lock is already released, so this handler does not hold it while the preview is read.
  auto preview = s.ReadPreview(id);
  if (!preview) {
    writePhoneBridgeError(w, 400, preview.error().text());
    return;
  }
  net::HttpResponse resp;
  // An encoding failure comes back as a result and becomes a plain 500, before any of the response
  // is sent.
  auto body = TryEncodeJSON(preview->toJSON(), -1);
  if (!body) {
    writePlainText(w, 500, "internal server error");
    return;
  }
  resp.status = 200;
  resp.body = *body;
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  // Tells the browser and any cache on the way not to keep a copy of the preview.
  resp.headers.Set("Cache-Control", "private, no-store");
  (void)w.Send(resp);
}

}  // namespace quarnel::phone_bridge
