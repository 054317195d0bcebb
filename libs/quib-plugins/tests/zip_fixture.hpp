// Zip archives made in memory for the install tests (libarchive's writer): files, directories,
// links and entries with any name, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace quib::plugins::test_support {

// Builds zip bytes in memory from a plain list of entries. A list, written by hand or returned by
// plugin_files, goes to make_zip, which writes the entries in list order and hands back the whole
// archive as a string. Names are passed on unchanged, so a test can use one that an installer
// should refuse. An entry given without a kind is a regular file.
struct ZipEntry {
  std::string name;
  std::string content;  // the link target for a link
  enum Kind { File, Directory, Symlink } kind = File;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Without this the last block is padded with zeros to the full block size, leaving bytes after
  // the zip's end record.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
        // Called once per output block, so the archive grows in `out`, which has to outlive the
        // writer.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::Directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ZipEntry::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size belongs to the header, so it is set before the header is written and equals the
      // bytes that follow.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    // A link's target already went into its entry, and a directory's content is ignored.
    if (e.kind == ZipEntry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory and flushes the last block through the callback; `out` is
  // complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A plugin whose template function `<prefix>.version` answers `version`.
inline std::vector<ZipEntry> plugin_files(const std::string& name, const std::string& version,
                                          const std::string& prefix) {
  // Values are pasted in unescaped, so they must hold no quotes or backslashes: "p" and "1.0.0"
  // give {"name":"p","version":"1.0.0"}.
  return {{"package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})"},
          {"lib/", "", ZipEntry::Directory},
          {"index.js", "module.exports.plugin = { templateFunctions: [{ name: '" + prefix +
                           ".version', args: [], onRender: () => '" + version + "' }] };\n"}};
}

}  // namespace quib::plugins::test_support
