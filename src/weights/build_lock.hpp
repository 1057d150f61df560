// The cross-process claim on building one cache file. The lock file sits next
// to the cache ("<name>.bin.lock") and holds the builder's process id in
// decimal, as other tools may expect. The builder also holds an exclusive
// flock on it for as long as the file exists: the kernel drops that claim the
// moment the builder dies, so a dead builder is noticed even when its process
// id is not visible here (another PID namespace) or has been reused. A lock
// file is never visible without its flock held: it is created and locked
// under a private name first and then linked into place.
//
// Holders release on every exit path (the destructor unlinks the file before
// closing it). Waiters poll the lock and the cache: a finished file ends the
// wait; a holder that vanished without one (it died, failed or was
// cancelled) is cleaned up after and the waiter builds the file itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/progress.hpp"

namespace talvek {

class BuildLock {
 public:
  BuildLock(BuildLock&& o) noexcept;
  BuildLock& operator=(BuildLock&& o) noexcept;
  BuildLock(const BuildLock&) = delete;
  ~BuildLock();

  // Creates and locks `lock_path`; nothing when another process holds it.
  // The text of a failure to create it otherwise.
  static Result<std::optional<BuildLock>> try_acquire(const std::string& lock_path);
  const std::string& path() const { return path_; }
  // Releases now (the destructor does the same). `log_name` names the cache
  // in the release line ("Releasing {} cache build lock: {}").
  void release(const char* log_name = nullptr);

 private:
  BuildLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// What a lock file says about its holder.
enum class Holder { Gone, Alive, Stale, Unknown };
struct HolderState {
  Holder holder;
  std::string text;  // the trimmed lock text ("" when unreadable)
  std::optional<uint32_t> pid;
  bool pid_alive = false;  // a process of that id exists (whatever it is)
};
// Alive: the flock is held. Stale: nobody holds it, whatever process its
// text names (a builder killed in another PID namespace leaves "1", a
// reused id names an unrelated live process). Unknown: the file system
// cannot tell (flock unsupported) and the process id it names exists, or the
// text is not a process id. Gone: no lock file (or it was replaced while we
// looked).
HolderState probe_lock(const std::string& lock_path);
// Removes a stale lock file (only the one probed, never a held one).
void remove_stale_lock(const std::string& lock_path);
// The reason a stale lock is cleaned up, for the log line.
std::string stale_reason(const HolderState& st);

// Identity of a file found invalid: a rebuild replaces it, and only a new file
// under its name counts as finished.
struct FileId {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  static std::optional<FileId> of(const std::string& path);
  bool operator==(const FileId&) const = default;
};
// Whether `path` exists and is none of the files in `invalid`.
bool fresh_file(const std::string& path, const std::vector<FileId>& invalid);

// One cache's build under its lock, with the waiting protocol around it.
struct LockedBuild {
  std::string target;     // the cache file; its lock is target with ".bin.lock"
  std::string name;       // "Marlin", "CPU": in the release, ready, failure and timeout lines
  std::string what;       // "Marlin INT4": in the acquire and waiting lines
  uint64_t layers = 0;    // for the acquired line
  uint64_t requested_group_size = 0;
  // Files the caller found invalid: they do not count as finished.
  std::vector<FileId> invalid;
  // The group size of a finished cache if one is in place (the target or a
  // file renamed to its effective group size); `fresh_file` tells them apart
  // from the invalid ones.
  std::function<std::optional<uint64_t>()> ready;
  // Runs with the lock held; returns the effective group size.
  std::function<Result<uint64_t>(BuildLock&)> build;
  // The load's hook: a cancelled load stops waiting within 50 ms (kCancelled).
  ProgressHook progress = {};
};
Result<uint64_t> run_locked_build(const LockedBuild& b);

// Creates the cache directory if needed; an error naming the directory and
// the load option that moves the caches when it cannot be written.
Result<void> writable_cache_dir(const std::string& dir);

// Seconds between polls of a waiting builder and the longest wait; tests
// shorten them.
struct LockTiming {
  double poll_seconds = 0.2;
  double timeout_seconds = 7200.0;
};
void set_lock_timing(LockTiming t);

}  // namespace talvek
