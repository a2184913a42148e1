// libarchive, opened at first use: it and what it pulls in (the compressors, libxml2,
// ICU) stay out of the start of every command that unpacks or packs nothing. Include
// this only in the few files that read or write archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace tavix {

#define TAVIX_LIBARCHIVE_CALLS(X)                                                                                  \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip) X(archive_read_support_format_tar)   \
  X(archive_read_open_fd) X(archive_read_open_memory) X(archive_read_next_header) X(archive_read_data)             \
  X(archive_error_string) X(archive_entry_pathname) X(archive_entry_filetype) X(archive_entry_hardlink)            \
  X(archive_entry_symlink) X(archive_entry_size) X(archive_entry_perm) X(archive_write_new) X(archive_write_free)   \
  X(archive_write_add_filter_gzip) X(archive_write_set_format_pax_restricted) X(archive_write_open)                \
  X(archive_write_header) X(archive_write_data) X(archive_write_close) X(archive_write_set_bytes_in_last_block)    \
  X(archive_entry_new) X(archive_entry_free) X(archive_entry_copy_stat) X(archive_entry_set_pathname)              \
  X(archive_entry_set_mtime) X(archive_entry_set_uname) X(archive_entry_set_gname) X(archive_entry_set_size)

struct LibArchiveCalls {
#define TAVIX_DECLARE(name) decltype(&::name) name = nullptr;
  TAVIX_LIBARCHIVE_CALLS(TAVIX_DECLARE)
#undef TAVIX_DECLARE
};

// Loaded once, by the first caller; a failure to load stays the answer.
const Result<LibArchiveCalls>& LibArchive();

// The library's message for the last error on `a` (only once LibArchive() loaded).
Error LibArchiveError(struct archive* a);

}  // namespace tavix
