/*
 * Maps files read-only and keeps reads of a truncated file from killing the process. Each
 * MappedFile registers its address range in a fixed table of slots that a SIGBUS handler scans
 * without locks. On a fault inside a registered range, the handler replaces the rest of that
 * mapping with anonymous zero pages and flags the slot damaged, which damaged() and check_intact()
 * report later. Taking a slot first installs the handler, or puts it back in front. release()
 * frees the slot before unmapping. ReadOnlyFile reads with pread instead, so a shrinking file
 * gives an error rather than a fault.
 */
#include "core/mmap.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvek {

namespace {

// The mappings whose faults the SIGBUS handler repairs: slots read by the
// handler without locks (a slot is filled before its `hi` is published and
// cleared by `hi` first), written under a mutex.
constexpr int kSlots = 4096;
// A slot covers [lo, hi); hi == 0 means free. damaged is set only by the handler.
struct FaultSlot {
  std::atomic<std::uintptr_t> lo{0}, hi{0};
  std::atomic<bool> damaged{false};
};
FaultSlot g_slots[kSlots];
std::mutex g_slots_mu;
struct sigaction g_previous{};
// The handler reads the page size from here rather than calling page_size(); it stays 4096 until
// ensure_handler stores the real value.
std::atomic<std::uintptr_t> g_page{4096};

// Takes no lock, since it may interrupt a thread that holds g_slots_mu; it scans all kSlots
// entries.
void on_sigbus(int, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t page = g_page.load(std::memory_order_relaxed);
  for (FaultSlot& s : g_slots) {
    const std::uintptr_t hi = s.hi.load(std::memory_order_acquire);
    // The acquire load of hi pairs with the release store in take_slot, so lo is already filled
    // when hi is nonzero.
    if (hi == 0 || addr >= hi || addr < s.lo.load(std::memory_order_relaxed)) continue;
    // Zero pages from the faulting one to the end: one fault per damaged file.
    const std::uintptr_t start = addr / page * page;
    void* p = mmap(reinterpret_cast<void*>(start), hi - start, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    if (p != MAP_FAILED) {
      s.damaged.store(true, std::memory_order_release);
      return;
    }
    // The zero mapping failed, so the fault is passed on like a foreign one.
    break;
  }
  // Not ours: the handler that was there before, which sees the fault again
  // when the instruction repeats, as it would have without this one (the
  // next mapping puts this one back in front).
  sigaction(SIGBUS, &g_previous, nullptr);
}

// Installs the handler, or puts it back in front if something replaced it
// since (it then chains to that).
void ensure_handler() {
  std::lock_guard lock(g_slots_mu);
  struct sigaction current{};
  sigaction(SIGBUS, nullptr, &current);
  // Already installed and in front, so nothing is saved or replaced.
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_sigbus) return;
  struct sigaction sa{};
  sa.sa_sigaction = &on_sigbus;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  g_page.store(static_cast<std::uintptr_t>(page_size()), std::memory_order_relaxed);
  // Saved so on_sigbus can hand faults outside its table to this handler.
  g_previous = current;
  sigaction(SIGBUS, &sa, nullptr);
}

int take_slot(const void* p, std::size_t n) {
  ensure_handler();
  std::lock_guard lock(g_slots_mu);
  for (int i = 0; i < kSlots; ++i)
    if (g_slots[i].hi.load(std::memory_order_relaxed) == 0) {
      // Cleared before hi is published, so a flag left by the slot's previous mapping is never
      // reported for this one.
      g_slots[i].damaged.store(false);
      g_slots[i].lo.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_relaxed);
      g_slots[i].hi.store(reinterpret_cast<std::uintptr_t>(p) + n, std::memory_order_release);
      return i;
    }
  return -1;  // more files mapped than slots: this one is unguarded
}

void free_slot(int i) {
  if (i < 0) return;
  std::lock_guard lock(g_slots_mu);
  // Clearing hi first makes the handler skip the slot before lo changes.
  g_slots[i].hi.store(0, std::memory_order_release);
  g_slots[i].lo.store(0, std::memory_order_relaxed);
}

}  // namespace

std::size_t page_size() {
  static const std::size_t ps = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return ps;
}

std::string errno_text(int err) {
  char buf[256];
  // This is the GNU form, which returns the text; the text may not be in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, err);
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(o.data_), size_(o.size_), path_(std::move(o.path_)), slot_(o.slot_) {
  o.data_ = nullptr;
  o.size_ = 0;
  o.slot_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    path_ = std::move(o.path_);
    slot_ = o.slot_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.slot_ = -1;
  }
  return *this;
}

void MappedFile::release() {
  // The slot is freed before munmap, so the handler stops matching the range before that address
  // space can be reused.
  free_slot(slot_);
  slot_ = -1;
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::damaged() const {
  // The acquire load pairs with the handler's release store of the flag.
  return slot_ >= 0 && g_slots[slot_].damaged.load(std::memory_order_acquire);
}

Result<void> MappedFile::check_intact(std::string_view what) const {
  if (!damaged()) return {};
  return fail(fmt::format("{} {} was cut short while it was being read", what, path_));
}

Result<MappedFile> MappedFile::open(const std::string& path, bool* at_mmap) {
  if (at_mmap != nullptr) *at_mmap = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  // The file size must fit in ptrdiff_t.
  if (st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) >
          static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max())) {
    ::close(fd);
    return fail("memory map length overflows isize");
  }
  MappedFile m;
  m.size_ = static_cast<std::size_t>(st.st_size);
  // An empty file is not mapped, so data_ stays null and no slot is taken; damaged() is then
  // false.
  if (m.size_ > 0) {
    void* p = mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      if (at_mmap != nullptr) *at_mmap = true;
      ::close(fd);
      m.size_ = 0;
      return fail(errno_text(e));
    }
    m.data_ = static_cast<unsigned char*>(p);
    // take_slot returns -1 when all slots are taken, and this mapping is then not guarded.
    m.slot_ = take_slot(p, m.size_);
  }
  m.path_ = path;
  ::close(fd);
  return m;
}

void MappedFile::advise(Advice a, std::size_t offset, std::size_t len) const {
  if (data_ == nullptr || offset >= size_) return;
  // Clamps the range to the mapping, e.g. size 100, offset 90, len 50 gives len 10.
  if (len > size_ - offset) len = size_ - offset;
  const std::size_t ps = page_size();
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data_) + offset;
  // The mapping is page-aligned, so rounding the address down stays inside it. E.g. with 4096-byte
  // pages and offset 5000, the start moves back 904 bytes and len grows by 904.
  std::uintptr_t aligned = start & ~(static_cast<std::uintptr_t>(ps) - 1);
  len += start - aligned;
  if (a == Advice::PopulateRead) {
    constexpr int kMadvPopulateRead = 22;  // Linux 5.14
    // On any failure, such as a kernel without this advice, it falls back to WillNeed.
    if (madvise(reinterpret_cast<void*>(aligned), len, kMadvPopulateRead) == 0) return;
    a = Advice::WillNeed;
  }
  int adv = a == Advice::Sequential ? MADV_SEQUENTIAL : a == Advice::WillNeed ? MADV_WILLNEED : MADV_DONTNEED;
  (void)madvise(reinterpret_cast<void*>(aligned), len, adv);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", path, errno_text(errno)));
  ReadOnlyFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Result<void> ReadOnlyFile::read_at(uint64_t offset, std::span<unsigned char> dst) const {
  std::size_t done = 0;
  while (done < dst.size()) {
    // Short reads are looped over, and EINTR is retried.
    const ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to read {} at byte {}: {}", path_, offset + done, errno_text(errno)));
    }
    // A return of 0 is end of file, reached before dst was filled.
    if (n == 0)
      return fail(fmt::format("{} ends at byte {}, before the {} bytes at {}: the file was cut short while in use",
                              path_, offset + done, dst.size(), offset));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool ReadOnlyFile::same_file_as(const std::string& path) const {
  struct stat a, b;
  // Returns false when no file is open or when either stat fails.
  if (fd_ < 0 || ::fstat(fd_, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void ReadOnlyFile::drop_cache() const {
  // An offset and length of 0 cover the whole file.
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace talvek
