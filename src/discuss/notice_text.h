// The texts a discussion draws between the provider's output: the Issue-created
// notice and the two-row footer at the bottom of the terminal. Title, key and URL
// come from the server and are drawn without control characters of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::discuss {

std::string localDiscussionIssueCreatedMessage(std::string_view title, std::string_view key);
// The message, then CR LF and the URL when there is one (in bright blue with colour).
std::string formatLocalDiscussionIssueCreatedNotice(std::string_view title, std::string_view key,
                                                    std::string_view url, bool colour);
// Save the cursor, draw the message on row height-1 and the URL on row height (each
// cut to width-1 cells; a cut URL links to the whole one), restore. None below 2x2.
std::optional<std::string> localDiscussionIssueCreatedNoticeFooterSequence(std::string_view title,
                                                                           std::string_view key,
                                                                           std::string_view url, int width,
                                                                           int height, bool colour);
std::optional<std::string> localDiscussionIssueCreatedNoticeFooterClearSequence(int height);

}  // namespace tavix::discuss
