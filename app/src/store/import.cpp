/*
 * Loads an exported connections file: read the bytes, check the encoding, parse, then drop
 * profiles whose id is empty. The job wrapper sends that outcome and afterwards requests a
 * repaint.
 */
#include "lumvar/app/store/import.hpp"

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/platform/folders.hpp"

namespace lumvar::app::store {

ImportResult import_connections(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  // The JSON parser copies string bytes unchecked, so bad encoding has to stop here.
  if (!platform::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto file = read_export_file(*text);
  if (!file) return std::unexpected(file.error());
  std::vector<Profile> kept;
  for (auto& profile : file->profiles)
    if (!profile.id.empty()) kept.push_back(std::move(profile));
  return kept;
}

void import_connections_job(const std::filesystem::path& path, const Reply<ImportResult>::Sender& result,
                            const Repaint& repaint) {
  result.send(import_connections(path));
  // Comes after the send; an empty callback is skipped.
  if (repaint) repaint();
}

}  // namespace lumvar::app::store
