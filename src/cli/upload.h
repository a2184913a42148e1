// Attachment uploads of the command line's REST client. The bytes are held by the
// caller or read from a file as they are sent; one of three ways moves them to the
// server:
//   - direct: the server hands out one pre-signed storage URL, the file goes there
//     with a single PUT, then the upload is confirmed;
//   - multipart direct, for files of 64 MiB and more: a session, one pre-signed URL
//     per part, parts sent one after another, then the session is completed (or
//     aborted when anything fails);
//   - form: the file travels to the server itself as a multipart form, used when the
//     server answers 501 to a direct path and for chat attachments.
//
//   auto att = UploadFileToIssue(*client, ctx, bytes, "docs/report.pdf", issueID);
//   if (!att) return att.error();
//
// Storage URLs are absolute and may belong to another host, so the requests to them
// carry the headers the server handed out and never the client's token. The requests
// that carry the file are transfers (cli/transfer.h): bounded by a pause of the
// client's TransferIdle rather than by their length, with a progress line on the
// client's ProgressOut.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/transfer.h"
#include "net/http_client.h"

namespace tavix::cli {

// Files of this size or larger take the multipart path.
inline constexpr std::int64_t multipartUploadThresholdBytes = 67'108'864;
// The part size the client proposes; the server's answer decides.
inline constexpr std::int64_t multipartUploadPartSizeBytes = 16'777'216;
// Attempts per part.
inline constexpr int multipartUploadMaxRetries = 3;

// The server's answer after every upload.
struct AttachmentResponse {
  std::string ID;
  std::string URL;
  std::string DownloadURL;
  std::string MarkdownURL;
  std::string Filename;
  std::string ContentType;
  std::int64_t SizeBytes = 0;
  std::string CreatedAt;
};
Error FromJSON(const Json& j, AttachmentResponse& out);
void to_json(OrderedJson& j, const AttachmentResponse& v);

// The bytes of an upload: held in memory by the caller, or a file that is read from
// disk piece by piece as it is sent, so that an upload's memory does not grow with the
// file. Built implicitly from bytes.
class UploadSource {
 public:
  UploadSource(std::string_view bytes) : bytes_(bytes) {}
  UploadSource(const std::string& bytes) : bytes_(bytes) {}
  UploadSource(const char* bytes) : bytes_(bytes) {}
  // The file at `path`, its size taken now; a failure names `shown` (the path as the
  // user typed it) when given. What is not a regular file (a pipe, say) is read whole.
  static Result<UploadSource> File(const std::string& path, const std::string& shown = {});

  std::uint64_t Size() const { return path_.empty() ? bytes_.size() : size_; }
  // Sets `req`'s body to the bytes [offset, offset + length).
  void SetBody(net::HttpRequest& req, std::uint64_t offset, std::uint64_t length) const;
  // Adds the whole source as a file part "name" named `filename`.
  void AddToForm(net::MultipartForm& form, const std::string& name, const std::string& filename) const;

 private:
  UploadSource() = default;
  std::string_view bytes_;
  std::shared_ptr<const std::string> owned_;  // what bytes_ views when the source read it
  std::string path_;
  std::uint64_t size_ = 0;
};

// The id and URL of an uploaded file.
struct UploadedFile {
  std::string ID;
  std::string URL;
};

// By size, with the form fall-back; the answer must carry a URL and an id. An empty
// issue id uploads without an issue.
Result<std::string> UploadFile(const APIClient& client, const Context& ctx, const UploadSource& data,
                               std::string_view fileName, std::string_view issueID);
Result<UploadedFile> UploadFileToIssue(const APIClient& client, const Context& ctx,
                                       const UploadSource& data, std::string_view fileName,
                                       std::string_view issueID);
// Only a URL is required; the id may come back empty.
Result<UploadedFile> UploadFileWithURL(const APIClient& client, const Context& ctx,
                                       const UploadSource& data, std::string_view fileName);
Result<AttachmentResponse> UploadFileToIssueWithResponse(const APIClient& client,
                                                         const Context& ctx,
                                                         const UploadSource& data,
                                                         std::string_view fileName,
                                                         std::string_view issueID);
// Always the form upload, with the field "task_id" when `taskID` is non-empty; the
// answer must carry an id.
Result<AttachmentResponse> UploadChatAttachment(const APIClient& client, const Context& ctx,
                                                const UploadSource& data, std::string_view fileName,
                                                std::string_view taskID);

// The failure of the request that was to post `what` ("comment", "message") with the
// files already uploaded as `attachmentIDs`: the sentence of `err`, then that the
// files are on the server (their ids) and the post is not. Nothing is added without
// ids. The exit status stays that of `err`.
Error notPostedAfterUpload(const Env& env, Error err, std::string_view what,
                           const std::vector<std::string>& attachmentIDs);

// The steps the operations above are made of.

// The MIME type registered for the file name's lower-cased extension, else
// "application/octet-stream".
std::string uploadContentType(std::string_view fileName);

// Direct or multipart by size; a bare HTTPError of status 501 sends the file again
// by the form upload. The answer must have a URL, and an id when `requireID`.
Result<AttachmentResponse> uploadFile(const APIClient& client, const Context& ctx,
                                      const UploadSource& data, std::string_view fileName,
                                      std::string_view issueID, bool requireID);
Result<AttachmentResponse> uploadFileDirect(const APIClient& client, const Context& ctx,
                                            const UploadSource& data, std::string_view fileName,
                                            std::string_view issueID);
Result<AttachmentResponse> uploadFileMultipartDirect(const APIClient& client, const Context& ctx,
                                                     const UploadSource& data,
                                                     std::string_view fileName,
                                                     std::string_view issueID);
// PUTs one part (the bytes [offset, offset + length) of `data`), up to
// multipartUploadMaxRetries attempts; the part's ETag. `progress`, when given, follows
// the bytes of the whole file sent.
Result<std::string> uploadMultipartPart(const APIClient& client, const Context& ctx,
                                        const std::string& url,
                                        const std::map<std::string, std::string>& headers,
                                        const UploadSource& data, std::uint64_t offset, std::uint64_t length,
                                        ProgressLine* progress = nullptr);
// How long an abort may take: it is sent with a deadline of its own, since the
// upload's context may be what ended (a time-out, the user's interrupt).
inline constexpr Duration kMultipartAbortDeadline = std::chrono::seconds(5);
// Best effort: the answer and any failure are ignored.
void abortMultipartUpload(const APIClient& client, const std::string& sessionID);
// The form upload to "/api/upload-file" with the field "issue_id" when non-empty.
Result<AttachmentResponse> uploadFileMultipart(const APIClient& client, const Context& ctx,
                                               const UploadSource& data, std::string_view fileName,
                                               std::string_view issueID);

}  // namespace tavix::cli
