/*
 * Uploads a file as an attachment and returns the server's record of it. uploadFile picks the
 * route by size: one PUT to storage, or a PUT for each part from the threshold on. When that route
 * answers 501, it falls back to a form post to the server itself. Both storage routes first ask
 * the server for a plan, then send the bytes, then report completion, in that order. UploadSource
 * supplies the bytes from memory or disk, and sendTransfer carries every request that holds them.
 * Chat attachments go by the form route directly.
 */
#include "cli/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "net/http_client.h"
#include "net/url.h"

namespace tavix::cli {

namespace {

constexpr std::string_view kDirectInitiatePath = "/api/attachments/upload/initiate";
constexpr std::string_view kDirectCompletePath = "/api/attachments/upload/complete";
constexpr std::string_view kMultipartInitiatePath = "/api/attachments/upload/multipart/initiate";
constexpr std::string_view kMultipartSignPath = "/api/attachments/upload/multipart/sign-parts";
constexpr std::string_view kMultipartCompletePath = "/api/attachments/upload/multipart/complete";
constexpr std::string_view kMultipartAbortPath = "/api/attachments/upload/multipart/abort";
constexpr std::string_view kFormUploadPath = "/api/upload-file";
// How much of a storage answer is read; only its status, ETag and a short text matter.
constexpr std::size_t kStorageAnswerBytes = 4096;

const char* const kMissingURL = "upload response missing attachment url";
const char* const kMissingID = "upload response missing attachment id";

// UploadToken joins the two calls to the server: it arrives with the initiate answer and is all
// that the complete call hands back.
struct directUploadInitiateResponse {
  std::string AttachmentID;
  std::string ObjectKey;
  std::string UploadURL;
  std::map<std::string, std::string> Headers;
  std::string UploadToken;
  std::string ExpiresAt;
};

// Fields are read in turn and the first failure ends the reading, so `out` may be partly filled
// when an error comes back.
Error FromJSON(const Json& j, directUploadInitiateResponse& out) {
  if (Error e = ReadField(j, "attachment_id", out.AttachmentID)) return e;
  if (Error e = ReadField(j, "object_key", out.ObjectKey)) return e;
  if (Error e = ReadField(j, "upload_url", out.UploadURL)) return e;
  if (Error e = ReadField(j, "headers", out.Headers)) return e;
  if (Error e = ReadField(j, "upload_token", out.UploadToken)) return e;
  return ReadField(j, "expires_at", out.ExpiresAt);
}

// SessionID names the upload in the later sign, complete and abort calls. PartSizeBytes and
// PartCount are the server's plan, which the client follows even if it asked for another part
// size; left at 0, the plan is refused by checkPartPlan.
struct multipartUploadInitiateResponse {
  std::string SessionID;
  std::string AttachmentID;
  std::string ObjectKey;
  std::string UploadID;
  std::map<std::string, std::string> Headers;
  std::int64_t PartSizeBytes = 0;
  std::int32_t PartCount = 0;
  std::string ExpiresAt;
};

Error FromJSON(const Json& j, multipartUploadInitiateResponse& out) {
  if (Error e = ReadField(j, "session_id", out.SessionID)) return e;
  if (Error e = ReadField(j, "attachment_id", out.AttachmentID)) return e;
  if (Error e = ReadField(j, "object_key", out.ObjectKey)) return e;
  if (Error e = ReadField(j, "upload_id", out.UploadID)) return e;
  if (Error e = ReadField(j, "headers", out.Headers)) return e;
  if (Error e = ReadField(j, "part_size_bytes", out.PartSizeBytes)) return e;
  if (Error e = ReadField(j, "part_count", out.PartCount)) return e;
  return ReadField(j, "expires_at", out.ExpiresAt);
}

// Each part has its own URL and headers, which are used for that part's PUT and its retries.
struct multipartSignedPart {
  std::int32_t PartNumber = 0;
  std::string UploadURL;
  std::map<std::string, std::string> Headers;
};

Error FromJSON(const Json& j, multipartSignedPart& out) {
  if (Error e = ReadField(j, "part_number", out.PartNumber)) return e;
  if (Error e = ReadField(j, "upload_url", out.UploadURL)) return e;
  return ReadField(j, "headers", out.Headers);
}

struct multipartUploadSignPartsResponse {
  std::vector<multipartSignedPart> Parts;
  std::string ExpiresAt;
};

Error FromJSON(const Json& j, multipartUploadSignPartsResponse& out) {
  // A missing or null "parts" leaves the list empty instead of failing here; the caller then
  // reports that no part URL came back.
  if (const Json* parts = FindKey(j, "parts"); parts && !parts->is_null()) {
    DecodeInto into(&out.Parts);
    if (Error e = into.Decode(*parts)) return e;
  }
  return ReadField(j, "expires_at", out.ExpiresAt);
}

// What the complete call lists for each part: the ETag storage answered with and the part's real
// length, which for the last part may be less than the part size.
struct multipartCompletedPart {
  std::int32_t PartNumber = 0;
  std::string ETag;
  std::int64_t SizeBytes = 0;
};

void to_json(OrderedJson& j, const multipartCompletedPart& v) {
  j = OrderedJson{{"part_number", v.PartNumber}, {"etag", v.ETag}, {"size_bytes", v.SizeBytes}};
}

// An empty ID becomes JSON null, not "".
OrderedJson nullOr(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

// The fields both initiate calls share.
OrderedJson initiateBody(const UploadSource& data, std::string_view fileName,
                         std::string_view issueID) {
  // Only the last element of the path is sent as the name, and the content type comes from the
  // name's extension; the file's contents are not looked at.
  return OrderedJson{{"filename", PathBase(fileName)},
                     {"content_type", uploadContentType(fileName)},
                     {"size_bytes", static_cast<std::int64_t>(data.Size())},
                     {"issue_id", nullOr(issueID)},
                     {"comment_id", nullptr},
                     {"chat_session_id", nullptr}};
}

// A PUT of bytes to a storage URL: only the headers the server handed out, never the
// client's own, since the token must not reach another host.
net::HttpRequest storagePut(const std::string& url,
                            const std::map<std::string, std::string>& headers,
                            const UploadSource& data, std::uint64_t offset, std::uint64_t length) {
  net::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  // Set one by one from the server's list; client.setHeaders, which the form upload uses, must not
  // be called for these requests.
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  data.SetBody(req, offset, length);
  req.body_limit = kStorageAnswerBytes;
  return req;
}

// Sends a request that carries the file: bounded by the idle time only, its progress
// (from `base`, the bytes before this request's) into `line`; a failure part of the way
// says how far the file got.
Result<net::HttpResponse> sendTransfer(const APIClient& client, const Context& ctx, net::HttpRequest& req,
                                       ProgressLine& line, std::uint64_t base, std::uint64_t total) {
  req.idle_timeout = client.TransferIdle;
  // The request counts its own bytes from zero, so `base` is added: with 8 MiB in earlier parts
  // and 2 MiB of this one sent, the line shows 10 MiB. A retried part falls back to its `base`.
  // The callback holds `line` by reference, so the line must live until the send is over.
  req.on_progress = [&line, base](const net::TransferCounts& c) { line.Update(base + c.sent); };
  auto resp = client.send(ctx, client.HTTPClient.WithTimeout(Duration::zero()), req);
  // Done() includes earlier parts, so a connection lost at the start of the second part is still
  // reported as a transfer cut part of the way.
  if (!resp) return Fail(transferFailure(resp.error(), TransferWay::kUpload, line.Done(), total, client.TransferIdle));
  return resp;
}

// The form upload to the server, as a transfer of the file. The form's bytes are a
// little more than the file's, so the line shows the file's size as its total.
Result<net::HttpResponse> postFormTransfer(const APIClient& client, const Context& ctx, net::MultipartForm form,
                                           const std::string& label, std::uint64_t size) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = net::JoinURLPath(client.BaseURL, kFormUploadPath);
  req.form = std::move(form);
  client.setHeaders(req.headers);
  ProgressLine line(client.ProgressOut, label, size);
  auto resp = sendTransfer(client, ctx, req, line, 0, size);
  if (!resp) return resp;
  // sendTransfer fails only when no answer came; an answer with an error status is a success to
  // it, so each caller has to check the status itself.
  if (resp->status >= 400) return Fail(client.httpError(req.method, kFormUploadPath, *resp));
  line.Finish();
  return resp;
}

// Used for both form uploads, whose answers have the same shape. Whether the needed fields are
// filled is left to the callers.
Result<AttachmentResponse> decodeFormAnswer(const net::HttpResponse& resp) {
  AttachmentResponse out;
  if (Error err = decodeJSONBody(resp.body, &out)) return Fail(Wrap(err, "decode upload response"));
  return out;
}

// A server answer that leaves part of the file out (or points past its end) would
// store a truncated attachment; such a plan is refused before any byte is sent.
Error checkPartPlan(std::int64_t size, std::int64_t partSize, std::int32_t partCount) {
  bool covers = false;
  // Guards the division: a part size of zero or less never covers the file.
  if (partSize > 0) {
    // Rounds up: 25 bytes in parts of 10 give 2 and a remainder of 5, so 3 parts are needed.
    // Dividing first also avoids the overflow that adding the part size to `size` could cause. The
    // count must match exactly, since a surplus part would start past the end.
    std::int64_t need = size / partSize + (size % partSize != 0 ? 1 : 0);
    covers = need == partCount;
  }
  if (covers) return {};
  return Errorf("multipart upload plan does not cover the file: {} parts of {} bytes for {} bytes",
                partCount, partSize, size);
}

// A bare 501, not one wrapped in another failure: the server offers no direct uploads.
bool isNotImplemented(const Error& err) {
  auto* h = dynamic_cast<const HTTPError*>(err.get());
  return h && h->StatusCode == 501;
}

}  // namespace

// A regular file is only noted by path and size, and its bytes are read when they are sent.
// Anything else, such as a pipe, is read into memory at once, because stat gives no usable size
// for it and a retry could not read it again.
Result<UploadSource> UploadSource::File(const std::string& path, const std::string& shown) {
  // `shown` replaces the path in the errors built here; the file is still opened by `path`.
  const std::string& name = shown.empty() ? path : shown;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("open", name, errno));
  UploadSource src;
  if (!S_ISREG(st.st_mode)) {
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    // bytes_ is taken from the string that owned_ holds, so owned_ has to be set first.
    src.owned_ = std::make_shared<const std::string>(std::move(*bytes));
    src.bytes_ = *src.owned_;
    return src;
  }
  // An unreadable file is refused here, before any request announces it to the server.
  if (::access(path.c_str(), R_OK) != 0) return Fail(PathErr("open", name, errno));
  src.path_ = path;
  src.size_ = static_cast<std::uint64_t>(st.st_size);
  return src;
}

// An empty path_ marks a source held in memory; File cannot produce one for a disk file, as stat
// fails on an empty path. Memory bytes are copied into the request, while a disk file is named by
// path and range and not loaded here. The offset must not lie past the end: substr throws for
// that.
void UploadSource::SetBody(net::HttpRequest& req, std::uint64_t offset, std::uint64_t length) const {
  if (path_.empty()) {
    req.body = std::string(bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    return;
  }
  req.body_file = path_;
  req.body_file_offset = offset;
  req.body_file_length = length;
}

// Makes the same choice between memory and disk as SetBody, but for the whole file. The form part
// is always marked as plain bytes, whatever the name's extension.
void UploadSource::AddToForm(net::MultipartForm& form, const std::string& name, const std::string& filename) const {
  if (path_.empty()) {
    form.AddFile(name, filename, std::string(bytes_), "application/octet-stream");
  } else {
    form.AddFileFromDisk(name, path_, filename, "application/octet-stream");
  }
}

Error FromJSON(const Json& j, AttachmentResponse& out) {
  if (Error e = ReadField(j, "id", out.ID)) return e;
  if (Error e = ReadField(j, "url", out.URL)) return e;
  if (Error e = ReadField(j, "download_url", out.DownloadURL)) return e;
  if (Error e = ReadField(j, "markdown_url", out.MarkdownURL)) return e;
  if (Error e = ReadField(j, "filename", out.Filename)) return e;
  if (Error e = ReadField(j, "content_type", out.ContentType)) return e;
  if (Error e = ReadField(j, "size_bytes", out.SizeBytes)) return e;
  return ReadField(j, "created_at", out.CreatedAt);
}

// Writes the keys FromJSON reads, in a fixed order. Empty fields are written too, so the set of
// keys never varies.
void to_json(OrderedJson& j, const AttachmentResponse& v) {
  j = OrderedJson{{"id", v.ID},
                  {"url", v.URL},
                  {"download_url", v.DownloadURL},
                  {"markdown_url", v.MarkdownURL},
                  {"filename", v.Filename},
                  {"content_type", v.ContentType},
                  {"size_bytes", v.SizeBytes},
                  {"created_at", v.CreatedAt}};
}

// The table is built on the first call and shared afterwards. Its keys are lower case and include
// the dot, so a new entry must be written the same way to be found.
std::string uploadContentType(std::string_view fileName) {
  // The types a browser needs to show an attachment inline, and the common document
  // and archive formats; anything else is plain bytes.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::size_t dot = fileName.rfind('.');
  std::size_t slash = fileName.rfind('/');
  // The last dot counts only when it comes after the last slash: "v1.2/notes" has no extension,
  // "a.tar.gz" is looked up as ".gz" and "PHOTO.JPG" as ".jpg". An extension missing from the
  // table falls through to plain bytes.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(ToLower(fileName.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// The single PUT is tried once, without the retries that parts get. The token goes with the calls
// to the server, not with the PUT to storage.
Result<AttachmentResponse> uploadFileDirect(const APIClient& client, const Context& ctx,
                                            const UploadSource& data, std::string_view fileName,
                                            std::string_view issueID) {
  // Without a workspace no request is made. The failure is built as a 501 so that uploadFile takes
  // it for a server without direct uploads and falls back to the form.
  if (client.WorkspaceID.empty()) {
    return Fail(newHTTPError("POST", std::string(kDirectInitiatePath), 501,
                             "direct upload requires workspace attachment context"));
  }
  directUploadInitiateResponse init;
  // Returned without a prefix on purpose of the fallback: isNotImplemented sees only an unwrapped
  // HTTPError, so wrapping this one would turn a 501 into a final failure.
  if (Error err = client.PostJSON(ctx, kDirectInitiatePath, initiateBody(data, fileName, issueID),
                                  &init)) {
    return Fail(err);
  }
  net::HttpRequest put = storagePut(init.UploadURL, init.Headers, data, 0, data.Size());
  ProgressLine line(client.ProgressOut, PathBase(fileName), data.Size());
  auto resp = sendTransfer(client, ctx, put, line, 0, data.Size());
  if (!resp) return Fail(resp.error());
  line.Finish();
  // Checked before the complete call, so the server is not told that a file has arrived which
  // storage refused.
  if (resp->status >= 400) return Fail(client.httpError(put.method, put.url, *resp));

  AttachmentResponse out;
  if (Error err = client.PostJSON(ctx, kDirectCompletePath,
                                  OrderedJson{{"upload_token", init.UploadToken}}, &out)) {
    return Fail(err);
  }
  return out;
}

// Sends one part, up to multipartUploadMaxRetries times with no pause between, and returns its
// ETag. Network failures, error statuses and answers without an ETag are tried again; other
// failures and a finished context end it at once. When the attempts run out, the caller gets the
// last one's error.
Result<std::string> uploadMultipartPart(const APIClient& client, const Context& ctx,
                                        const std::string& url,
                                        const std::map<std::string, std::string>& headers,
                                        const UploadSource& data, std::uint64_t offset, std::uint64_t length,
                                        ProgressLine* progress) {
  // Stands in when the caller wants no progress: with a null stream it draws nothing but still
  // counts, and sendTransfer needs the count for its errors.
  ProgressLine quiet(nullptr, "");
  ProgressLine& line = progress ? *progress : quiet;
  Error last;
  for (int attempt = 0; attempt < multipartUploadMaxRetries; ++attempt) {
    // Built anew for each attempt, so that every retry sends the full range from `offset` again.
    net::HttpRequest req = storagePut(url, headers, data, offset, length);
    // Transport failures come back as NetworkErrors so a dead network ends the
    // process with the network exit code, as every other request does.
    auto resp = sendTransfer(client, ctx, req, line, offset, data.Size());
    if (!resp) {
      // A cancelled command or an expired deadline can also look like a network failure, so the
      // context is asked before another attempt.
      if (!As<NetworkError>(resp.error()) || ctx.Done()) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    if (resp->status < 400) {
      std::string etag = resp->headers.Get("ETag");
      // The complete call has to name each part by its ETag, so a part accepted without one is of
      // no use and is sent again.
      if (!etag.empty()) return etag;
      last = NewError("multipart upload part missing ETag");
      continue;
    }
    last = Errorf("multipart upload part returned {}: {}", resp->status, TrimSpace(resp->body));
  }
  return Fail(last);
}

// Runs on a context of its own, because the caller's may be the one that was cancelled and would
// stop this request too. The deadline keeps a dead server from holding up the exit. The result is
// dropped: the caller is already returning the failure that led here.
void abortMultipartUpload(const APIClient& client, const std::string& sessionID) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMultipartAbortDeadline);
  (void)client.PostJSON(ctx, kMultipartAbortPath, OrderedJson{{"session_id", sessionID}});
  cancel();
}

// Sends the parts one after another and in order, so a part's start offset is also the number of
// bytes that came before it, which is what the progress line needs as its base.
Result<AttachmentResponse> uploadFileMultipartDirect(const APIClient& client, const Context& ctx,
                                                     const UploadSource& data,
                                                     std::string_view fileName,
                                                     std::string_view issueID) {
  // The same built 501 as in uploadFileDirect, for the same fallback.
  if (client.WorkspaceID.empty()) {
    return Fail(newHTTPError("POST", std::string(kMultipartInitiatePath), 501,
                             "multipart upload requires workspace attachment context"));
  }
  OrderedJson body = initiateBody(data, fileName, issueID);
  // Only a request: the offsets below are computed from the part size in the answer.
  body["part_size_bytes"] = multipartUploadPartSizeBytes;
  multipartUploadInitiateResponse init;
  // No session exists yet if this fails, so there is nothing to abort, and the error stays
  // unwrapped for the 501 check in uploadFile.
  if (Error err = client.PostJSON(ctx, kMultipartInitiatePath, body, &init)) return Fail(err);

  // From here on every failure must return through this, or the session would stay open on the
  // server. The abort is sent before the error is returned.
  auto failed = [&](Error err) -> Result<AttachmentResponse> {
    abortMultipartUpload(client, init.SessionID);
    return Fail(std::move(err));
  };

  const auto size = static_cast<std::int64_t>(data.Size());
  ProgressLine line(client.ProgressOut, PathBase(fileName), data.Size());
  if (Error err = checkPartPlan(size, init.PartSizeBytes, init.PartCount)) return failed(err);

  std::vector<multipartCompletedPart> done;
  // Part numbers start at 1. Each URL is requested just before its part is sent, so it does not
  // have to stay valid while the other parts go out.
  for (std::int32_t number = 1; number <= init.PartCount; ++number) {
    multipartUploadSignPartsResponse signed_;
    OrderedJson sign{{"session_id", init.SessionID}, {"part_numbers", OrderedJson::array({number})}};
    if (Error err = client.PostJSON(ctx, kMultipartSignPath, sign, &signed_)) return failed(err);
    if (signed_.Parts.empty()) return failed(NewError("multipart upload signing returned no part URL"));

    // The plan was checked to cover the file, so every part starts inside it.
    std::int64_t start = static_cast<std::int64_t>(number - 1) * init.PartSizeBytes;
    // Cuts the last part to the file's end: 25 bytes in parts of 10 give 0 to 10, 10 to 20 and 20
    // to 25.
    std::int64_t end = std::min(start + init.PartSizeBytes, size);
    // One part number was asked for, so the first entry is taken as its answer.
    const multipartSignedPart& target = signed_.Parts.front();
    auto etag = uploadMultipartPart(client, ctx, target.UploadURL, target.Headers, data,
                                    static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start), &line);
    if (!etag) return failed(etag.error());
    // Records the length really sent, so the sizes in the complete call add up to the file's size.
    done.push_back({number, std::move(*etag), end - start});
  }

  AttachmentResponse out;
  OrderedJson complete{{"session_id", init.SessionID}, {"parts", OrderedJson::array()}};
  for (const auto& p : done) complete["parts"].push_back(p);
  // A failure here aborts the session as well, although all parts have been sent; none of them is
  // kept for a later run.
  if (Error err = client.PostJSON(ctx, kMultipartCompletePath, complete, &out)) return failed(err);
  line.Finish();
  return out;
}

// The fallback route: the server receives the bytes itself in one request. An empty issue ID
// leaves the field out, where the initiate calls send null.
Result<AttachmentResponse> uploadFileMultipart(const APIClient& client, const Context& ctx,
                                               const UploadSource& data, std::string_view fileName,
                                               std::string_view issueID) {
  net::MultipartForm form;
  data.AddToForm(form, "file", PathBase(fileName));
  if (!issueID.empty()) form.AddField("issue_id", std::string(issueID));
  auto resp = postFormTransfer(client, ctx, std::move(form), PathBase(fileName), data.Size());
  if (!resp) return Fail(resp.error());
  return decodeFormAnswer(*resp);
}

// The common path of the issue and URL uploads. `requireID` is for callers that go on to refer to
// the attachment by its ID.
Result<AttachmentResponse> uploadFile(const APIClient& client, const Context& ctx,
                                      const UploadSource& data, std::string_view fileName,
                                      std::string_view issueID, bool requireID) {
  // A file of exactly the threshold size already goes in parts.
  Result<AttachmentResponse> att =
      static_cast<std::int64_t>(data.Size()) >= multipartUploadThresholdBytes
          ? uploadFileMultipartDirect(client, ctx, data, fileName, issueID)
          : uploadFileDirect(client, ctx, data, fileName, issueID);
  // Only a 501 leads to the form; any other failure is final, so a refused or broken upload is not
  // sent a second time. The fallback starts from the first byte, which works because `data` can be
  // read repeatedly.
  if (!att && isNotImplemented(att.error())) {
    att = uploadFileMultipart(client, ctx, data, fileName, issueID);
  }
  if (!att) return att;
  // These checks follow whichever route succeeded. The URL is demanded of every upload, the ID
  // only on request.
  if (att->URL.empty()) return Fail(NewError(kMissingURL));
  if (requireID && att->ID.empty()) return Fail(NewError(kMissingID));
  return att;
}

// Adds to the user's message that the files are already on the server, with their IDs, so they
// need not be uploaded again. The original error stays underneath. With no IDs nothing was
// uploaded, and the error passes through untouched.
Error notPostedAfterUpload(const Env& env, Error err, std::string_view what,
                           const std::vector<std::string>& attachmentIDs) {
  if (attachmentIDs.empty()) return err;
  const Language lang = DetectLanguage(env);
  std::string ids;
  for (const auto& id : attachmentIDs) ids += (ids.empty() ? "" : ", ") + TerminalSafe(id);
  std::string sentence = userMessage(err, lang);
  if (lang == LangZH) {
    // Only "comment" has its own Chinese word; any other `what` is called a message. The English
    // text inserts `what` as given.
    sentence += "\n" + std::string(what == "comment" ? "评论" : "消息") + "未发布；文件已上传（附件 ID：" + ids +
                "）。";
  } else {
    // With "comment" and the IDs a1 and b2 this reads: The comment was not posted; the files were
    // uploaded already (attachment IDs: a1, b2).
    sentence += "\nThe " + std::string(what) + " was not posted; the file" + (attachmentIDs.size() > 1 ? "s were" : " was") +
                " uploaded already (attachment ID" + (attachmentIDs.size() > 1 ? "s" : "") + ": " + ids + ").";
  }
  return WithUserMessage(std::move(sentence), std::move(err));
}

Result<std::string> UploadFile(const APIClient& client, const Context& ctx, const UploadSource& data,
                               std::string_view fileName, std::string_view issueID) {
  auto att = uploadFile(client, ctx, data, fileName, issueID, true);
  if (!att) return Fail(att.error());
  if (att->ID.empty()) return Fail(NewError(kMissingID));
  return std::move(att->ID);
}

Result<UploadedFile> UploadFileToIssue(const APIClient& client, const Context& ctx,
                                       const UploadSource& data, std::string_view fileName,
                                       std::string_view issueID) {
  auto att = uploadFile(client, ctx, data, fileName, issueID, true);
  if (!att) return Fail(att.error());
  return UploadedFile{std::move(att->ID), std::move(att->URL)};
}

// The upload belongs to no issue, and a missing ID is accepted, so the ID in the result may be
// empty while the URL is not.
Result<UploadedFile> UploadFileWithURL(const APIClient& client, const Context& ctx,
                                       const UploadSource& data, std::string_view fileName) {
  auto att = uploadFile(client, ctx, data, fileName, "", false);
  if (!att) return Fail(att.error());
  return UploadedFile{std::move(att->ID), std::move(att->URL)};
}

Result<AttachmentResponse> UploadFileToIssueWithResponse(const APIClient& client,
                                                         const Context& ctx,
                                                         const UploadSource& data,
                                                         std::string_view fileName,
                                                         std::string_view issueID) {
  return uploadFile(client, ctx, data, fileName, issueID, true);
}

// Goes straight to the form at any size, since the initiate calls have no field for a task ID.
// Only the ID is demanded of the answer; the URL may be empty here, unlike in uploadFile.
Result<AttachmentResponse> UploadChatAttachment(const APIClient& client, const Context& ctx,
                                                const UploadSource& data, std::string_view fileName,
                                                std::string_view taskID) {
  net::MultipartForm form;
  data.AddToForm(form, "file", PathBase(fileName));
  if (!taskID.empty()) form.AddField("task_id", std::string(taskID));
  auto resp = postFormTransfer(client, ctx, std::move(form), PathBase(fileName), data.Size());
  if (!resp) return Fail(resp.error());
  auto att = decodeFormAnswer(*resp);
  if (!att) return att;
  if (att->ID.empty()) return Fail(NewError(kMissingID));
  return att;
}

}  // namespace tavix::cli
