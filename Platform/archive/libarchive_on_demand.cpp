// The libarchive functions the self-updater's packages use, each forwarding
// to libarchive, which is opened the first time one of them is called: a
// service that never installs an update never loads libarchive and the XML,
// Unicode and compression libraries it needs.
//
// Without libarchive nothing is made (no archive, no entry), every step fails
// with ARCHIVE_FATAL and the error text says why, so callers report a failed
// expansion or packing.

#include <archive.h>
#include <archive_entry.h>

#include "Platform/library_loader/library_loader.h"

namespace {

// Gives every forwarder below the same loader. As a static inside a function it is constructed by
// the first call and not at program start, and a second thread calling meanwhile waits until
// construction is done. The sharing matters for error texts: archive_error_string answers with
// this loader's OpenError() when it has no real function, so the text has to come from the loader
// that the other lookups went through.
brenmoor::platform::LibraryLoader& Libarchive() {
  // BRENMOOR_LIBARCHIVE_FILE is not defined here, so the build or an included header has to supply
  // it. The loader stays until the process exits, which suits the forwarders: each one keeps the
  // pointer it found in a static of its own and calls it from then on without asking the loader
  // again.
  static brenmoor::platform::LibraryLoader library(BRENMOOR_LIBARCHIVE_FILE);
  // Returned by reference, so callers work on the one loader and never on a copy.
  return library;
}

}  // namespace

// Defines `name` with the declared signature: parameters `params`, passed on
// as `args`; `fallback` is the answer when libarchive is missing.
#define BRENMOOR_ARCHIVE_FUNCTION(result, name, params, args, fallback)                                    \
  result name params {                                                                                     \
    static const auto real = brenmoor::platform::FindFunction<decltype(&name)>(Libarchive(), #name);       \
    if (!real) return fallback;                                                                            \
    return real args;                                                                                      \
  }

extern "C" {

// Each use defines a function that archive.h or archive_entry.h declares, so its signature must
// match the header; extern "C" keeps the names the callers link against. The lookup runs once per
// function, and a null result is kept too, so a failed lookup is not repeated before the process
// restarts. Here the fallback is nullptr: OpenReader then reports "cannot start the archive
// reader" and ExtractArchive fails before it writes anything. Functions returning nothing pass
// void() as fallback, since the macro always writes a return with an expression. A further
// libarchive function needs its own entry here to be loaded this way.
BRENMOOR_ARCHIVE_FUNCTION(struct archive*, archive_read_new, (void), (), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_support_filter_all, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_support_format_all, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_open_fd, (struct archive * a, int fd, size_t block_size),
                          (a, fd, block_size), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry),
                          (a, entry), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_data_block,
                          (struct archive * a, const void** buffer, size_t* size, la_int64_t* offset),
                          (a, buffer, size, offset), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)

BRENMOOR_ARCHIVE_FUNCTION(struct archive*, archive_write_new, (void), (), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(struct archive*, archive_write_disk_new, (void), (), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags),
                          ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_disk_set_standard_lookup, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_set_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_open_filename, (struct archive * a, const char* file), (a, file),
                          ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_header, (struct archive * a, struct archive_entry* entry),
                          (a, entry), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(la_ssize_t, archive_write_data, (struct archive * a, const void* data, size_t size),
                          (a, data, size), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(la_ssize_t, archive_write_data_block,
                          (struct archive * a, const void* data, size_t size, la_int64_t offset),
                          (a, data, size, offset), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_finish_entry, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)

BRENMOOR_ARCHIVE_FUNCTION(const char*, archive_error_string, (struct archive * a), (a),
                          Libarchive().OpenError())

BRENMOOR_ARCHIVE_FUNCTION(struct archive_entry*, archive_entry_new, (void), (), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry), 0)
BRENMOOR_ARCHIVE_FUNCTION(__LA_MODE_T, archive_entry_perm, (struct archive_entry * entry), (entry), 0)
BRENMOOR_ARCHIVE_FUNCTION(la_int64_t, archive_entry_size, (struct archive_entry * entry), (entry), 0)
BRENMOOR_ARCHIVE_FUNCTION(int, archive_entry_size_is_set, (struct archive_entry * entry), (entry), 0)
BRENMOOR_ARCHIVE_FUNCTION(const char*, archive_entry_pathname, (struct archive_entry * entry), (entry), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(const char*, archive_entry_hardlink, (struct archive_entry * entry), (entry), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(const char*, archive_entry_symlink, (struct archive_entry * entry), (entry), nullptr)
BRENMOOR_ARCHIVE_FUNCTION(void, archive_entry_set_filetype, (struct archive_entry * entry, unsigned int type),
                          (entry, type), void())
BRENMOOR_ARCHIVE_FUNCTION(void, archive_entry_set_pathname, (struct archive_entry * entry, const char* name),
                          (entry, name), void())
BRENMOOR_ARCHIVE_FUNCTION(void, archive_entry_set_perm, (struct archive_entry * entry, __LA_MODE_T mode),
                          (entry, mode), void())
BRENMOOR_ARCHIVE_FUNCTION(void, archive_entry_set_size, (struct archive_entry * entry, la_int64_t size),
                          (entry, size), void())
BRENMOOR_ARCHIVE_FUNCTION(void, archive_entry_free, (struct archive_entry * entry), (entry), void())

}  // extern "C"
