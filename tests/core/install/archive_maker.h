// Builds ZIP and 7z archives for the tests with libarchive's writer, so that names no honest
// packer would produce ("../x", "/abs", "C:\x", links) can be put in on purpose.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zyv::test {

// Turns a list of entries into an archive on disk. The small builders set the kind of each entry,
// and make_archive passes the entries through one libarchive writer in list order, each as a
// header followed by its data. The first refusal stops the loop, but the writer is still closed
// and freed.
struct ArchiveItem {
  enum class Kind { file, dir, symlink };
  std::string name;
  std::string data;  // file contents, or the link target
  Kind kind = Kind::file;
};

inline ArchiveItem file_item(std::string name, std::string data) {
  return {std::move(name), std::move(data), ArchiveItem::Kind::file};
}
inline ArchiveItem dir_item(std::string name) {
  return {std::move(name), {}, ArchiveItem::Kind::dir};
}
inline ArchiveItem link_item(std::string name, std::string target) {
  return {std::move(name), std::move(target), ArchiveItem::Kind::symlink};
}

// The stored variants pack without compression, so a file's bytes appear unchanged inside the
// archive.
enum class ArchiveFormat { zip, zip_stored, sevenzip, sevenzip_stored };

// Writes the items in order; false when libarchive refuses.
inline bool make_archive(const std::filesystem::path& path, ArchiveFormat format,
                         const std::vector<ArchiveItem>& items) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::sevenzip || format == ArchiveFormat::sevenzip_stored) {
    archive_write_set_format_7zip(a);
    archive_write_set_format_option(a, "7zip", "compression",
                                    format == ArchiveFormat::sevenzip ? "lzma2" : "store");
  } else {
    archive_write_set_format_zip(a);
    if (format == ArchiveFormat::zip_stored)
      archive_write_set_format_option(a, "zip", "compression", "store");
  }
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& it : items) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, it.name.c_str());
    switch (it.kind) {
      case ArchiveItem::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size goes into the header, so it must be set before archive_write_header runs.
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case ArchiveItem::Kind::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case ArchiveItem::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_copy_symlink(e, it.data.c_str());
        break;
    }
    archive_entry_set_mtime(e, 1700000000, 0);
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    // Only a non-empty file has a body to write. A short count fails the archive as an error does,
    // since the header already promised the full size.
    if (ok && it.kind == ArchiveItem::Kind::file && !it.data.empty())
      ok = archive_write_data(a, it.data.data(), it.data.size()) ==
           static_cast<la_ssize_t>(it.data.size());
    archive_entry_free(e);
  }
  // The close call stands left of && so that it runs even when ok is already false. It also writes
  // the archive's closing index, so a failure here means an unusable file.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace zyv::test
