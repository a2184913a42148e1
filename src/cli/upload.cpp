#include "cli/upload.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "net/http_client.h"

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

struct directUploadInitiateResponse {
  std::string AttachmentID;
  std::string ObjectKey;
  std::string UploadURL;
  std::map<std::string, std::string> Headers;
  std::string UploadToken;
  std::string ExpiresAt;
};

Error FromJSON(const Json& j, directUploadInitiateResponse& out) {
  if (Error e = ReadField(j, "attachment_id", out.AttachmentID)) return e;
  if (Error e = ReadField(j, "object_key", out.ObjectKey)) return e;
  if (Error e = ReadField(j, "upload_url", out.UploadURL)) return e;
  if (Error e = ReadField(j, "headers", out.Headers)) return e;
  if (Error e = ReadField(j, "upload_token", out.UploadToken)) return e;
  return ReadField(j, "expires_at", out.ExpiresAt);
}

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
  if (const Json* parts = FindKey(j, "parts"); parts && !parts->is_null()) {
    DecodeInto into(&out.Parts);
    if (Error e = into.Decode(*parts)) return e;
  }
  return ReadField(j, "expires_at", out.ExpiresAt);
}

struct multipartCompletedPart {
  std::int32_t PartNumber = 0;
  std::string ETag;
  std::int64_t SizeBytes = 0;
};

void to_json(OrderedJson& j, const multipartCompletedPart& v) {
  j = OrderedJson{{"part_number", v.PartNumber}, {"etag", v.ETag}, {"size_bytes", v.SizeBytes}};
}

OrderedJson nullOr(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

// The fields both initiate calls share.
OrderedJson initiateBody(std::string_view data, std::string_view fileName,
                         std::string_view issueID) {
  return OrderedJson{{"filename", PathBase(fileName)},
                     {"content_type", uploadContentType(fileName)},
                     {"size_bytes", static_cast<std::int64_t>(data.size())},
                     {"issue_id", nullOr(issueID)},
                     {"comment_id", nullptr},
                     {"chat_session_id", nullptr}};
}

// A PUT of bytes to a storage URL: only the headers the server handed out, never the
// client's own, since the token must not reach another host.
net::HttpRequest storagePut(const std::string& url,
                            const std::map<std::string, std::string>& headers,
                            std::string_view body) {
  net::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  req.body = std::string(body);
  req.body_limit = kStorageAnswerBytes;
  return req;
}

Result<AttachmentResponse> decodeFormAnswer(const net::HttpResponse& resp) {
  AttachmentResponse out;
  if (Error err = decodeJSONBody(resp.body, &out)) return Fail(Wrap(err, "decode upload response"));
  return out;
}

// A server answer that leaves part of the file out (or points past its end) would
// store a truncated attachment; such a plan is refused before any byte is sent.
Error checkPartPlan(std::int64_t size, std::int64_t partSize, std::int32_t partCount) {
  bool covers = false;
  if (partSize > 0) {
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
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(ToLower(fileName.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

Result<AttachmentResponse> uploadFileDirect(const APIClient& client, const Context& ctx,
                                            std::string_view data, std::string_view fileName,
                                            std::string_view issueID) {
  if (client.WorkspaceID.empty()) {
    return Fail(newHTTPError("POST", std::string(kDirectInitiatePath), 501,
                             "direct upload requires workspace attachment context"));
  }
  directUploadInitiateResponse init;
  if (Error err = client.PostJSON(ctx, kDirectInitiatePath, initiateBody(data, fileName, issueID),
                                  &init)) {
    return Fail(err);
  }
  net::HttpRequest put = storagePut(init.UploadURL, init.Headers, data);
  auto resp = client.send(ctx, client.stretchedClient(ctx), put);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(client.httpError(put.method, put.url, *resp));

  AttachmentResponse out;
  if (Error err = client.PostJSON(ctx, kDirectCompletePath,
                                  OrderedJson{{"upload_token", init.UploadToken}}, &out)) {
    return Fail(err);
  }
  return out;
}

Result<std::string> uploadMultipartPart(const APIClient& client, const Context& ctx,
                                        const std::string& url,
                                        const std::map<std::string, std::string>& headers,
                                        std::string_view part) {
  net::HttpRequest req = storagePut(url, headers, part);
  Error last;
  for (int attempt = 0; attempt < multipartUploadMaxRetries; ++attempt) {
    // Transport failures come back as NetworkErrors so a dead network ends the
    // process with the network exit code, as every other request does.
    auto resp = client.send(ctx, client.stretchedClient(ctx), req);
    if (!resp) {
      if (!As<NetworkError>(resp.error())) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    if (resp->status < 400) {
      std::string etag = resp->headers.Get("ETag");
      if (!etag.empty()) return etag;
      last = NewError("multipart upload part missing ETag");
      continue;
    }
    last = Errorf("multipart upload part returned {}: {}", resp->status, TrimSpace(resp->body));
  }
  return Fail(last);
}

void abortMultipartUpload(const APIClient& client, const Context& ctx,
                          const std::string& sessionID) {
  (void)client.PostJSON(ctx, kMultipartAbortPath, OrderedJson{{"session_id", sessionID}});
}

Result<AttachmentResponse> uploadFileMultipartDirect(const APIClient& client, const Context& ctx,
                                                     std::string_view data,
                                                     std::string_view fileName,
                                                     std::string_view issueID) {
  if (client.WorkspaceID.empty()) {
    return Fail(newHTTPError("POST", std::string(kMultipartInitiatePath), 501,
                             "multipart upload requires workspace attachment context"));
  }
  OrderedJson body = initiateBody(data, fileName, issueID);
  body["part_size_bytes"] = multipartUploadPartSizeBytes;
  multipartUploadInitiateResponse init;
  if (Error err = client.PostJSON(ctx, kMultipartInitiatePath, body, &init)) return Fail(err);

  auto failed = [&](Error err) -> Result<AttachmentResponse> {
    abortMultipartUpload(client, ctx, init.SessionID);
    return Fail(std::move(err));
  };

  const auto size = static_cast<std::int64_t>(data.size());
  if (Error err = checkPartPlan(size, init.PartSizeBytes, init.PartCount)) return failed(err);

  std::vector<multipartCompletedPart> done;
  for (std::int32_t number = 1; number <= init.PartCount; ++number) {
    multipartUploadSignPartsResponse signed_;
    OrderedJson sign{{"session_id", init.SessionID}, {"part_numbers", OrderedJson::array({number})}};
    if (Error err = client.PostJSON(ctx, kMultipartSignPath, sign, &signed_)) return failed(err);
    if (signed_.Parts.empty()) return failed(NewError("multipart upload signing returned no part URL"));

    // The plan was checked to cover the file, so every part starts inside it.
    std::int64_t start = static_cast<std::int64_t>(number - 1) * init.PartSizeBytes;
    std::int64_t end = std::min(start + init.PartSizeBytes, size);
    std::string_view bytes = data.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(end - start));
    const multipartSignedPart& target = signed_.Parts.front();
    auto etag = uploadMultipartPart(client, ctx, target.UploadURL, target.Headers, bytes);
    if (!etag) return failed(etag.error());
    done.push_back({number, std::move(*etag), end - start});
  }

  AttachmentResponse out;
  OrderedJson complete{{"session_id", init.SessionID}, {"parts", OrderedJson::array()}};
  for (const auto& p : done) complete["parts"].push_back(p);
  if (Error err = client.PostJSON(ctx, kMultipartCompletePath, complete, &out)) return failed(err);
  return out;
}

Result<AttachmentResponse> uploadFileMultipart(const APIClient& client, const Context& ctx,
                                               std::string_view data, std::string_view fileName,
                                               std::string_view issueID) {
  net::MultipartForm form;
  form.AddFile("file", PathBase(fileName), std::string(data), "application/octet-stream");
  if (!issueID.empty()) form.AddField("issue_id", std::string(issueID));
  // The ordinary time-out applies: this path is the fall-back for small servers.
  auto resp = client.postForm(ctx, client.HTTPClient, kFormUploadPath, std::move(form));
  if (!resp) return Fail(resp.error());
  return decodeFormAnswer(*resp);
}

Result<AttachmentResponse> uploadFile(const APIClient& client, const Context& ctx,
                                      std::string_view data, std::string_view fileName,
                                      std::string_view issueID, bool requireID) {
  Result<AttachmentResponse> att =
      static_cast<std::int64_t>(data.size()) >= multipartUploadThresholdBytes
          ? uploadFileMultipartDirect(client, ctx, data, fileName, issueID)
          : uploadFileDirect(client, ctx, data, fileName, issueID);
  if (!att && isNotImplemented(att.error())) {
    att = uploadFileMultipart(client, ctx, data, fileName, issueID);
  }
  if (!att) return att;
  if (att->URL.empty()) return Fail(NewError(kMissingURL));
  if (requireID && att->ID.empty()) return Fail(NewError(kMissingID));
  return att;
}

Result<std::string> UploadFile(const APIClient& client, const Context& ctx, std::string_view data,
                               std::string_view fileName, std::string_view issueID) {
  auto att = uploadFile(client, ctx, data, fileName, issueID, true);
  if (!att) return Fail(att.error());
  if (att->ID.empty()) return Fail(NewError(kMissingID));
  return std::move(att->ID);
}

Result<UploadedFile> UploadFileToIssue(const APIClient& client, const Context& ctx,
                                       std::string_view data, std::string_view fileName,
                                       std::string_view issueID) {
  auto att = uploadFile(client, ctx, data, fileName, issueID, true);
  if (!att) return Fail(att.error());
  return UploadedFile{std::move(att->ID), std::move(att->URL)};
}

Result<UploadedFile> UploadFileWithURL(const APIClient& client, const Context& ctx,
                                       std::string_view data, std::string_view fileName) {
  auto att = uploadFile(client, ctx, data, fileName, "", false);
  if (!att) return Fail(att.error());
  return UploadedFile{std::move(att->ID), std::move(att->URL)};
}

Result<AttachmentResponse> UploadFileToIssueWithResponse(const APIClient& client,
                                                         const Context& ctx,
                                                         std::string_view data,
                                                         std::string_view fileName,
                                                         std::string_view issueID) {
  return uploadFile(client, ctx, data, fileName, issueID, true);
}

Result<AttachmentResponse> UploadChatAttachment(const APIClient& client, const Context& ctx,
                                                std::string_view data, std::string_view fileName,
                                                std::string_view taskID) {
  net::MultipartForm form;
  form.AddFile("file", PathBase(fileName), std::string(data), "application/octet-stream");
  if (!taskID.empty()) form.AddField("task_id", std::string(taskID));
  auto resp = client.postForm(ctx, client.stretchedClient(ctx), kFormUploadPath, std::move(form));
  if (!resp) return Fail(resp.error());
  auto att = decodeFormAnswer(*resp);
  if (!att) return att;
  if (att->ID.empty()) return Fail(NewError(kMissingID));
  return att;
}

}  // namespace tavix::cli
