#pragma once
// Native open and save panels. Each runs on a thread of its own ("opc-file-dialog") and answers
// once over a reply the GUI polls without waiting. On Linux the panel is the desktop portal's
// file chooser when one answers on the session bus, else zenity, run with an argument list and
// never through a shell; without a display there is no panel and the answer says so.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumvar/app/store/reply.hpp"

namespace lumvar::app::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; empty: no filter
};

struct FileDialogRequest {
  std::string title;
  std::optional<std::string> file_name;  // present: a save panel proposing it
  std::optional<std::string> folder;     // used only when it names an existing folder
  FileFilter filter;
};

namespace file_dialog {
struct Chosen {
  std::string path;
};
struct Cancelled {};
struct Failed {
  std::string text;
};
}  // namespace file_dialog
using FileDialogOutcome = std::variant<file_dialog::Chosen, file_dialog::Cancelled, file_dialog::Failed>;

inline constexpr std::string_view kFileDialogFailed = "The file dialog failed";

class PendingFileDialog {
 public:
  PendingFileDialog() = default;
  explicit PendingFileDialog(store::Reply<FileDialogOutcome> reply) : reply_(std::move(reply)) {}
  // Never blocks: nothing while the panel is open, then its outcome once ("The file dialog
  // failed" when the thread ended without answering).
  std::optional<FileDialogOutcome> poll();

 private:
  store::Reply<FileDialogOutcome> reply_;
  bool done_ = false;
};

// How a panel is shown; the real one picks the portal or zenity, tests give their own.
using FileDialogRunner = std::function<FileDialogOutcome(const FileDialogRequest&)>;

// The request as the panel gets it: a folder only when it is an existing folder, a filter only
// when it has extensions.
FileDialogRequest prepare_file_dialog(FileDialogRequest request);

PendingFileDialog spawn_file_dialog(FileDialogRequest request, std::function<void()> repaint,
                                    FileDialogRunner runner = {});

// The desktop portal's file chooser on the session bus (org.freedesktop.portal.FileChooser).
// None when no portal answers the call, so another panel can be tried; otherwise the user's
// answer, or a failure when the panel stays open past `limit`.
std::optional<FileDialogOutcome> run_portal_file_dialog(const FileDialogRequest& request,
                                                        std::chrono::milliseconds limit);

// zenity's argument list for a prepared request.
std::vector<std::string> zenity_arguments(const FileDialogRequest& request);
// The platform's panel: portal, zenity, or the reason there is none.
FileDialogOutcome run_native_file_dialog(const FileDialogRequest& request);

// The user's home folder joined with the name; "." joined with it when there is no home.
std::string default_export_path(std::string_view file_name);

}  // namespace lumvar::app::platform
