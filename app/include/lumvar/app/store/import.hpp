#pragma once
// Reading a connections export file for the import dialog. Nothing of the workspace changes:
// the dialog adds what the user picks.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lumvar/app/store/profile.hpp"
#include "lumvar/app/store/reply.hpp"

namespace lumvar::app::store {

using ImportResult = std::expected<std::vector<Profile>, std::string>;

// The file's records with a non-empty id, in file order, or why there are none.
ImportResult import_connections(const std::filesystem::path& path);

// The background job's body: one result, then one repaint.
void import_connections_job(const std::filesystem::path& path, const Reply<ImportResult>::Sender& result,
                            const Repaint& repaint);

}  // namespace lumvar::app::store
