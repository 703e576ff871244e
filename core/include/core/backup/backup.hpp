// Card backup: which files of a memory card are copied, where the copies may
// go, and the copy itself, which counts a file as backed up only once every
// copy of it has been read back from its drive and found equal to the card.
//
// Paths are the file system's bytes throughout; they become text (invalid
// UTF-8 replaced by U+FFFD) only where they are shown: in messages and JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace uc::backup {

// Names on cards that a backup never copies, nor walks into.
inline constexpr const char* kManifestName = "tarvix-backup.sha256";
inline constexpr const char* kPartSuffix = ".tarvix-part";
inline constexpr size_t kChunk = 1 << 20;  // 1 MiB

// One file that a backup copies.
struct CardFile {
  std::string rel;    // path below the card folder, "/" between components
  uint64_t size = 0;  // as the directory listing reports it
  bool operator==(const CardFile&) const = default;
};

// Whether a walk skips an entry of this name (a housekeeping file of a camera
// or an operating system, or a leftover of an earlier backup).
bool is_skipped_name(std::string_view name);

// Every regular file below `card`, housekeeping names left out, sorted
// component by component in code-point order. Links, folders, FIFOs and
// devices are never listed. A walk that fails anywhere gives no list.
Result<std::vector<CardFile>> list_card_files(const std::string& card);

// Checks the card and the one or two destination folders without writing
// anything; gives the destinations in canonical form, in the given order. A
// destination on a drive mounted read-only is refused ("{drive} cannot be
// written: it is read-only").
Result<std::vector<std::string>> check_backup_destinations(const std::string& card,
                                                           const std::vector<std::string>& destinations);

// What `backup_preview` answers for a card.
struct CardPreview {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
Result<CardPreview> preview_card(const std::string& card);
Json to_json(const CardPreview& p);

// The folder that receives the copy on each drive, from what the user typed.
std::string backup_folder_name(std::string_view name);
// Each drive that holds more than white space, exactly as given, joined with
// the folder name.
std::vector<std::string> backup_destinations(const std::vector<std::string>& drives, const std::string& folder);

struct BackupProgress {
  uint64_t done_files = 0;
  uint64_t total_files = 0;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  bool operator==(const BackupProgress&) const = default;
};

struct BackupFailure {
  std::string file;    // relative path, "/" between components
  std::string reason;  // the error chain's text, first character upper-cased
  bool operator==(const BackupFailure&) const = default;
};

// A checksum list that could not be written (or flushed) in one destination.
struct ManifestFailure {
  std::string destination;
  std::string reason;
  bool operator==(const ManifestFailure&) const = default;
};

struct BackupReport {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t copies = 0;
  uint64_t verified = 0;
  uint64_t already_there = 0;
  std::vector<BackupFailure> failures;
  std::vector<std::string> destinations;
  std::vector<ManifestFailure> manifest_failures;
};

// The whole state of the current or last backup job.
struct BackupStatus {
  bool running = false;
  std::optional<BackupProgress> progress;
  std::optional<BackupReport> report;
  bool stopped = false;
  std::optional<std::string> error;
};

Json to_json(const BackupProgress& p);
Json to_json(const BackupFailure& f);
Json to_json(const BackupReport& r);
Json to_json(const BackupStatus& s);

struct ManifestEntry {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string rel;     // bytes of the relative path, "/" between components
};

// One line of the checksum list as GNU sha256sum writes it: a name holding a
// backslash, line feed or carriage return gets a leading "\" and those three
// escaped; every other byte (invalid UTF-8 included) is written as it is.
std::string manifest_line(std::string_view sha256_hex, std::string_view rel);

// The text of an error chain with its first character upper-cased by the
// Unicode rule (one character may become several).
std::string upper_first(std::string_view text);

// The error a stopped backup ends with; told by its kind, never its text.
Error stopped_error();

// Points where tests step in. No two calls of these, or of the progress
// callback, overlap; each is called on the backup's thread, but for
// `before_read_back`.
struct BackupHooks {
  // After a chunk of the card file `source` went to every new copy.
  std::function<void(const std::string& source)> after_chunk;
  // Before a copy (part file) or a present target is read back, on the
  // thread of the target's drive, which meanwhile may be copying later
  // files from the card.
  std::function<void(const std::string& path)> before_read_back;
  // Before a verified part file is moved to `target`.
  std::function<void(const std::string& target)> before_publish;
  // Before the checksum lists are written.
  std::function<void()> before_manifests;
};

using ProgressFn = std::function<void(const BackupProgress&)>;

// Backs the card up into every destination. Gives the report, or an error
// chain that is of kind Stopped when the stop flag ended the job. Progress
// is reported on the caller's thread, in listing order; the job reads,
// hashes, writes, flushes and reads back with helper threads of its own
// ("card-backup-io"), all ended before it returns, whether it finished,
// stopped or a callback threw. "could not start: {reason}" when they cannot
// be started.
Result<BackupReport> back_up_card(const std::string& card, const std::vector<std::string>& destinations,
                                  const std::atomic<bool>& stop, const ProgressFn& progress,
                                  const BackupHooks* hooks = nullptr);

// The digest of a file read past the page cache, polling the stop flag before
// the first read and after every chunk.
Result<std::string> sha256_file(const std::string& path, const std::atomic<bool>& stop);

// A target's part file: its name with ".tarvix-part" appended.
std::string part_path(const std::string& target);

}  // namespace uc::backup
