/*
 * Builds the attachment command group and hangs the download and upload verbs under it, each with
 * its normal run.
 */
#include "cmd/attachment/attachment.h"

#include "cmd/attachment/manage.h"

namespace tavix::cmd {

std::unique_ptr<cmdkit::Command> newAttachmentCmd() {
  auto group = std::make_unique<cmdkit::Command>("attachment", "Work with attachments");
  group->groupID = "additional";
  group->AddCommand(newAttachmentDownloadCmd());
  group->AddCommand(newAttachmentUploadCmd());
  return group;
}

}  // namespace tavix::cmd
