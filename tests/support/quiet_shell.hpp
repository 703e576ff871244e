// Shell services without a window, for tests and benchmarks that run the
// command layer: dialogs are cancelled, opening and showing in a folder succeed, and
// events go nowhere (QuietShell) or are kept in order (RecordingShell).
// Derive and override what a test needs to see.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/dispatch/shell_services.hpp"

namespace support {

class QuietShell : public app::ShellServices {
 public:
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> choose_file(const std::string&, const std::string&,
                                         const std::vector<std::string>&) override {
    return std::nullopt;
  }
  uc::Status open_uri(const std::string&) override { return {}; }
  uc::Status show_in_folder(const std::string&) override { return {}; }
  void emit(const std::string&, const uc::Json&) override {}
};

class RecordingShell : public QuietShell {
 public:
  // Callable from any thread, as the real shell's.
  void emit(const std::string& event, const uc::Json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, payload);
  }
  // Every event so far, oldest first.
  std::vector<std::pair<std::string, uc::Json>> taken() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, uc::Json>> events_;
};

}  // namespace support
