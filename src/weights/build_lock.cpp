#include "weights/build_lock.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/mmap.hpp"
#include "weights/cache_io.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

std::atomic<double> g_poll_seconds{LockTiming{}.poll_seconds};
std::atomic<double> g_timeout_seconds{LockTiming{}.timeout_seconds};
std::atomic<uint64_t> g_private_names{0};

std::string trim(std::string s) {
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

std::optional<uint32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool pid_alive(uint32_t pid) {
  std::error_code ec;
  return fs::exists(fmt::format("/proc/{}", pid), ec);
}

std::string read_fd_text(int fd) {
  std::string s;
  char buf[64];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0 && s.size() < 4096) {
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return trim(s);
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}


}  // namespace

std::optional<FileId> FileId::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool fresh_file(const std::string& path, const std::vector<FileId>& invalid) {
  const auto id = FileId::of(path);
  if (!id) return false;
  for (const auto& bad : invalid)
    if (*id == bad) return false;
  return true;
}

void set_lock_timing(LockTiming t) {
  g_poll_seconds = t.poll_seconds;
  g_timeout_seconds = t.timeout_seconds;
}

BuildLock::BuildLock(BuildLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

BuildLock& BuildLock::operator=(BuildLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

BuildLock::~BuildLock() { release(); }

void BuildLock::release(const char* log_name) {
  if (fd_ < 0) return;
  if (log_name != nullptr) log::debug(log::kWeights, "Releasing {} cache build lock: {}", log_name, path_);
  // Unlinked while the flock is still held: a waiter that sees the file
  // unlocked then knows its holder is gone.
  remove_quietly(path_);
  ::close(fd_);
  fd_ = -1;
}

Result<std::optional<BuildLock>> BuildLock::try_acquire(const std::string& lock_path) {
  const std::string priv =
      fmt::format("{}.{}.{}", lock_path, static_cast<uint32_t>(::getpid()), g_private_names.fetch_add(1));
  const int fd = ::open(priv.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return failf("Failed to create cache lock file: {}", errno_text(errno));
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else can hold it
  const std::string pid = std::to_string(static_cast<uint32_t>(::getpid()));
  (void)!::write(fd, pid.data(), pid.size());
  if (::link(priv.c_str(), lock_path.c_str()) == 0) {
    ::unlink(priv.c_str());
    return std::optional<BuildLock>(BuildLock(lock_path, fd));
  }
  const int err = errno;
  ::unlink(priv.c_str());
  ::close(fd);
  if (err == EEXIST) return std::optional<BuildLock>();
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP)
    return failf("Failed to create cache lock file: {}", errno_text(err));
  // A file system without hard links: exclusive creation, then the flock.
  const int fd2 = ::open(lock_path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
  if (fd2 < 0) {
    if (errno == EEXIST) return std::optional<BuildLock>();
    return failf("Failed to create cache lock file: {}", errno_text(errno));
  }
  // Between its creation and the flock the file was visible unheld: a waiter
  // may have removed it as stale. Only a file still in place is ours.
  struct stat a {}, b {};
  if (::flock(fd2, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd2, &a) != 0 || ::stat(lock_path.c_str(), &b) != 0 ||
      a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
    ::close(fd2);
    return std::optional<BuildLock>();
  }
  (void)!::write(fd2, pid.data(), pid.size());
  return std::optional<BuildLock>(BuildLock(lock_path, fd2));
}

HolderState probe_lock(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Holder::Gone, "", std::nullopt};
  HolderState st{Holder::Unknown, read_fd_text(fd), std::nullopt};
  st.pid = parse_pid(st.text);
  st.pid_alive = st.pid && pid_alive(*st.pid);
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) {
      st.holder = Holder::Alive;
    } else if (st.pid && !st.pid_alive) {
      // No flock on this file system: the process id is all there is.
      st.holder = Holder::Stale;
    }
  } else {
    struct stat a {}, b {};
    const bool same = ::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                      a.st_dev == b.st_dev;
    // Every builder holds the flock for as long as its lock file exists: an
    // unheld one is left over, whatever its text names.
    st.holder = same ? Holder::Stale : Holder::Gone;  // Gone: released (or replaced) while we looked
  }
  ::close(fd);
  return st;
}

std::string stale_reason(const HolderState& st) {
  if (st.pid && !st.pid_alive) return fmt::format("PID {} is dead", *st.pid);
  if (st.pid) return fmt::format("nobody holds it; PID {} is not its builder", *st.pid);
  if (st.text.empty()) return "nobody holds it";
  return fmt::format("nobody holds it; '{}' is not a process id", st.text);
}

void remove_stale_lock(const std::string& lock_path) {
  // Only the probed file: a new holder's lock is held, and is left alone.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      ::unlink(lock_path.c_str());
  }
  ::close(fd);
}

Result<void> writable_cache_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A model directory the user cannot write to (a shared or read-only hub
  // cache) is the usual cause: say which option moves the caches.
  const auto unwritable = [&](const std::string& why) {
    return failf("Cannot write the cache directory {}: {}. Pass load(..., cache_dir=...) a directory you can write to",
                 dir, why);
  };
  if (ec) return unwritable(ec.message());
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return unwritable(std::strerror(errno));
  return {};
}

Result<uint64_t> run_locked_build(const LockedBuild& b) {
  const std::string L = with_extension(b.target, ".bin.lock");
  const std::string tmp = with_extension(b.target, ".bin.tmp");
  // A holder that leaves without a finished file (it failed or was
  // cancelled) hands the build to the waiters; each tries it itself at most
  // a few times, then reports its own error.
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    if (fresh_file(b.target, b.invalid)) {
      log::info(log::kWeights, "{} cache appeared while preparing to build (another rank finished)", b.name);
      return b.requested_group_size;
    }
    if (auto w = writable_cache_dir(fs::path(b.target).parent_path().string()); !w) return std::unexpected(w.error());
    log::debug(log::kWeights, "Acquiring {} cache build lock: {}", b.what, L);
    auto lock = BuildLock::try_acquire(L);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) {
      log::debug(log::kWeights, "Acquired {} cache build lock (PID {}), building {} MoE layers...", b.what,
                static_cast<uint32_t>(::getpid()), b.layers);
      // What a dead holder half wrote goes only now, under the lock: a waiter
      // that removed it after finding the lock stale could take the file of
      // a builder that took the lock in between.
      remove_quietly(tmp);
      auto built = b.build(**lock);
      (*lock)->release(b.name.c_str());
      return built;
    }

    HolderState st = probe_lock(L);
    if (st.holder == Holder::Stale) {
      log::warn(log::kWeights, "Stale {} cache lock detected ({}), cleaning up...", b.name, stale_reason(st));
      remove_stale_lock(L);
      continue;
    }
    if (st.holder == Holder::Gone) continue;
    log::info(log::kWeights, "Another process (PID {}) is building {} cache, waiting... Lock: {}",
              st.text.empty() ? std::string("unknown") : st.text, b.what, L);

    const auto wait_start = Clock::now();
    double next_note = 60.0;
    bool restart = false;
    while (!restart) {
      // Slices of 50 ms at most, so that a cancelled load stops waiting at
      // once; sleep_until resumes after signals.
      const Clock::time_point until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_poll_seconds.load()));
      for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (b.progress.cancelled()) return fail(kCancelled);
        std::this_thread::sleep_until(std::min<Clock::time_point>(until, now + std::chrono::milliseconds(50)));
      }
      if (b.progress.cancelled()) return fail(kCancelled);
      const double elapsed = secs_since(wait_start);
      if (auto g = b.ready()) {
        log::info(log::kWeights, "{} cache ready after {}s wait (gs={})", b.name, static_cast<uint64_t>(elapsed), *g);
        return *g;
      }
      st = probe_lock(L);
      if (st.holder == Holder::Stale) {
        log::warn(log::kWeights, "Lock holder {} died during build, cleaning up and retrying...",
                  st.pid ? fmt::format("PID {}", *st.pid) : fmt::format("'{}'", st.text));
        remove_stale_lock(L);
        restart = true;
      } else if (st.holder == Holder::Gone) {
        if (attempt >= 2) return failf("{} cache build by another process failed", b.name);
        log::warn(log::kWeights, "{} cache build by another process failed — building it here", b.name);
        restart = true;
      } else if (elapsed > g_timeout_seconds.load()) {
        return failf("Timed out waiting for {} cache build (2 hours)", b.name);
      } else if (elapsed >= next_note) {
        next_note += 60.0;
        log::info(log::kWeights, "Still waiting for {} cache build ({}s)...", b.name, static_cast<uint64_t>(elapsed));
      }
    }
  }
}

}  // namespace talvek
